// registry-admin verify and stats, run as the built program: help, usage
// and storage errors, the lines printed and the exit status, on stores
// prepared through the storage library's public interface.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using cgitest::Outcome;
using cgitest::sha256_digest;

// Splits text into lines without their newlines; an empty text gives no lines, and "a\n\nb\n"
// gives {"a", "", "b"}. A last piece without a newline gets "<no line end>" appended, so a missing
// final newline makes the comparison with expected lines fail.
std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos) {
            out.push_back(text.substr(pos) + "<no line end>");
            break;
        }
        out.push_back(text.substr(pos, eol - pos));
        pos = eol + 1;
    }
    return out;
}

// The outcome of registry-admin with its log line taken out of standard
// error: a command that ran (and was not asked for help) writes exactly one,
// which names the command, the store and the exit status.
Outcome without_log_line(Outcome o, const std::vector<std::string> &args)
{
    // A log line is a UTC timestamp of the form YYYY-MM-DDTHH:MM:SSZ, then "registry-admin: " and
    // its text. Group 1 is the newline before the line, or nothing at the start of the text; group
    // 2 is the text after the program's name.
    const std::regex line("(^|\n)\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ registry-admin: ([^\n]*)\n");
    std::smatch m;
    // Help is asked for by --help or -h anywhere in the arguments, as in "verify --quarantine q
    // -h".
    const bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
                      std::find(args.begin(), args.end(), "-h") != args.end();
    if (!std::regex_search(o.err, m, line)) {
        // No log line is allowed only for a help request.
        EXPECT_TRUE(help) << "no log line in: " << o.err;
        return o;
    }
    EXPECT_FALSE(help) << "help is logged: " << o.err;
    const std::string text = m[2];
    // args is program, --root, root, then the command, so element 3 is the command the log text
    // must start with; at throws if the command is absent.
    EXPECT_EQ(text.rfind(args.at(3), 0), 0u) << text;
    EXPECT_NE(text.find(" exit=" + std::to_string(o.status)), std::string::npos) << text;
    // The match is removed together with its own trailing newline, and group 1's newline is put
    // back: "A\n<log>\nB" becomes "A\nB", and a log line at the very start leaves only what
    // follows it.
    o.err = o.err.substr(0, static_cast<size_t>(m.position(0))) + m[1].str() + m.suffix().str();
    return o;
}

// Runs verify and stats against a store under the temporary directory, filled through the storage
// library, and checks what they print.
class VerifyStatsCommandTest : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        cgitest::TempDirTest::SetUp();
        // The root is only named here, not created, so a test that does not call prepare has no
        // store at all.
        root_ = path("store");
    }
    void TearDown() override
    {
        // Releases the library's state even when a test stopped between opening the store and
        // prepare's cleanup.
        reg_storage_cleanup();
        cgitest::TempDirTest::TearDown();
    }

    // No environment variables are passed; the log line is checked and taken out before the
    // outcome is returned.
    Outcome admin(std::vector<std::string> args) const
    {
        args.insert(args.begin(), {REGISTRY_ADMIN_PATH, "--root", root_});
        return without_log_line(cgitest::run_command(args, {}), args);
    }

    // Uploads the bytes as one chunk and finishes the upload with the digest the test computed, so
    // the library has to agree on it. With a repository the upload starts in it and the blob is
    // linked to it; with null the blob is left held by no repository. Returns the test's digest,
    // not the stored buffer.
    std::string store_blob(const std::string &bytes, const char *repo)
    {
        char uuid[REG_UUID_BUF] = {};
        char stored[REG_DIGEST_BUF] = {};
        const std::string digest = sha256_digest(bytes);
        EXPECT_EQ(repo ? reg_blob_start_repo_upload(repo, uuid) : reg_blob_start_upload(uuid), 0);
        EXPECT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0) << reg_storage_last_error();
        EXPECT_EQ(reg_blob_finish_upload(uuid, digest.c_str(), stored), 0) << reg_storage_last_error();
        if (repo) {
            EXPECT_EQ(reg_repo_blob_link(repo, digest.c_str()), 0) << reg_storage_last_error();
        }
        return digest;
    }

    // One repository with an image tagged v1, and a blob nobody holds. The
    // library is closed again: the program is what opens the store.
    void prepare()
    {
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0) << reg_storage_last_error();
        // The config and layer blobs belong to app; the third blob belongs to no repository.
        config_ = store_blob(R"({"architecture":"arm64"})", "app");
        layer_ = store_blob("layer bytes", "app");
        loose_ = store_blob("nobody holds this", nullptr);
        const std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                                 R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                                 config_ +
                                 R"(","size":1},"layers":[{"mediaType":"application/vnd.oci.image.layer.)"
                                 R"(v1.tar","digest":")" +
                                 layer_ + R"(","size":1}]})";
        char digest[REG_DIGEST_BUF] = {};
        // Stores the manifest in app under the tag v1; digest receives the manifest's digest,
        // which is not checked.
        ASSERT_EQ(reg_manifest_put("app", "v1", body.data(), body.size(), "application/vnd.oci.image.manifest.v1+json",
                                   digest),
                  0)
            << reg_storage_last_error();
        reg_storage_cleanup();
    }

    // A digest is "sha256:" followed by hex, so offset 7 skips that prefix, and the first two hex
    // characters name the shard directory: "sha256:ab12…" gives "blobs/sha256/ab/ab12…".
    static std::string blob_rel(const std::string &digest)
    {
        return "blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
    }
    std::string at(const std::string &rel) const { return root_ + "/" + rel; }

    std::string root_;
    std::string config_, layer_, loose_;
};

TEST_F(VerifyStatsCommandTest, HelpNeedsNoStoreAndUsageErrorsExitTwo)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_start; // standard output begins with this
        const char *err_start; // standard error begins with this
    };
    // An empty quarantine value is refused like a missing one, a second --quarantine is an unknown
    // option, and -h after a complete option still asks for help.
    const Case kCases[] = {
        {{"verify", "--help"}, 0, "usage: registry-admin [--root DIR] verify [--quarantine DIR]\n", ""},
        {{"verify", "--quarantine", "q", "-h"}, 0, "usage: registry-admin [--root DIR] verify", ""},
        {{"stats", "--help"}, 0, "usage: registry-admin [--root DIR] stats [--delete-untagged] [--json]\n", ""},
        {{"verify", "--frobnicate"}, 2, "", "registry-admin: unknown verify option\nusage: "},
        {{"verify", "--quarantine"}, 2, "", "registry-admin: --quarantine needs a directory\nusage: "},
        {{"verify", "--quarantine", ""}, 2, "", "registry-admin: --quarantine needs a directory\nusage: "},
        {{"verify", "--quarantine", "a", "--quarantine", "b"}, 2, "", "registry-admin: unknown verify option\n"},
        {{"stats", "--dry-run"}, 2, "", "registry-admin: unknown stats option\nusage: "},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Outcome o = admin(c.args);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.out.rfind(c.out_start, 0), 0u) << o.out;
        EXPECT_EQ(o.err.rfind(c.err_start, 0), 0u) << o.err;
        // Help writes only to standard output; a usage error writes only to standard error, once
        // its log line is taken out.
        if (c.status == 0)
            EXPECT_EQ(o.err, "");
        else
            EXPECT_EQ(o.out, "");
    }
    // prepare is never called here, so the store's directory must still be missing after every
    // command.
    EXPECT_FALSE(fs::exists(root_)) << "neither help nor a usage error opens the store";
}

TEST_F(VerifyStatsCommandTest, StorageErrorsExitTwoWithOneLineOnStandardError)
{
    // A real store is needed at root_ for the quarantine case; the other cases use roots beside
    // it.
    prepare();
    put_file(path("not-a-dir"), "x");
    fs::create_directories(path("empty"));
    struct Case {
        const char *name;
        std::string root;
        std::vector<std::string> args;
        const char *err_start;
    };
    // The overlong root is a slash and 1100 characters, more than the 1023 the message names.
    const Case kCases[] = {
        {"verify on a root that is a file", path("not-a-dir"), {"verify"}, "registry-admin: cannot open the store: "},
        {"stats on a root that is a file", path("not-a-dir"), {"stats"}, "registry-admin: cannot open the store: "},
        {"verify on a missing root",
         path("missing"),
         {"verify"},
         "registry-admin: cannot open the store: no store at "},
        {"stats on a missing root", path("missing"), {"stats"}, "registry-admin: cannot open the store: no store at "},
        {"stats on a directory that holds no store",
         path("empty"),
         {"stats", "--json"},
         "registry-admin: cannot open the store: no store at "},
        {"a root past the programs' limit",
         "/" + std::string(1100, 'r'),
         {"verify"},
         "registry-admin: cannot open the store: storage root too long (max 1023 chars)"},
        {"a quarantine inside the blob store",
         root_,
         {"verify", "--quarantine", root_ + "/blobs/q"},
         "registry-admin: verify failed: quarantine directory "},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {REGISTRY_ADMIN_PATH, "--root", c.root};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Each case has its own root, so the arguments are built here instead of by admin, and the
        // log line is taken out the same way.
        Outcome o = without_log_line(cgitest::run_command(args, {}), args);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, 2);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind(c.err_start, 0), 0u) << o.err;
        // After the log line is taken out, exactly one line is left: the error.
        EXPECT_EQ(lines_of(o.err).size(), 1u) << o.err;
    }
    // The refused quarantine directory is not created inside the blob store.
    EXPECT_FALSE(fs::exists(root_ + "/blobs/q"));
    // A command that only looks leaves nothing where it found no store.
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_TRUE(fs::is_empty(path("empty")));
}

TEST_F(VerifyStatsCommandTest, VerifyPrintsOneLinePerFindingAndExitsByWhatItFound)
{
    prepare();
    // Sums the current file sizes of the three blobs, so the expected summary follows what is on
    // disk.
    const auto blob_bytes = [&] {
        uintmax_t n = 0;
        for (const std::string &d : {config_, layer_, loose_})
            n += fs::file_size(at(blob_rel(d)));
        return std::to_string(n);
    };
    const std::string clean_summary = "registry-admin verify: 1 repositories, 3 blobs (" + blob_bytes() +
                                      " bytes), 1 manifests, 4 links checked; 0 findings";
    Outcome o = admin({"verify"});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, clean_summary + "\n");
    EXPECT_EQ(o.err, "");

    // A blob whose bytes changed (nobody holds it) and a tag naming a
    // manifest that is not stored.
    put_file(at(blob_rel(loose_)), "nobody holds THIS");
    // A digest of bytes that were never uploaded, so the tag names a manifest that is not stored.
    const std::string ghost = sha256_digest("never pushed");
    const std::string tag = "repositories/app/_manifests/tags/ghost/current/link";
    fs::create_directories(fs::path(at(tag)).parent_path());
    put_file(at(tag), ghost);
    const std::string blob_line =
        "blob-corrupt " + blob_rel(loose_) + ": bytes hash to " + sha256_digest("nobody holds THIS");
    const std::string tag_line = "tag-dangling " + tag + ": names " + ghost + ", not stored";
    // The new tag link raises the links checked from 4 to 5; the counts of blobs and manifests
    // stay as they were.
    const std::string summary = "registry-admin verify: 1 repositories, 3 blobs (" + blob_bytes() +
                                " bytes), 1 manifests, 5 links checked; 2 findings";
    o = admin({"verify"});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1) << o.err;
    // The findings come first, blob before tag, and the summary is the last line.
    EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{blob_line, tag_line, summary}));
    EXPECT_EQ(o.err, "");

    // The quarantine takes the blob; the tag is only reported.
    const std::string q = path("quarantine");
    // The corrupt blob is moved under the quarantine directory at the same relative path, its
    // finding line notes where, and the summary ends with the number of files moved.
    o = admin({"verify", "--quarantine", q});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_EQ(lines_of(o.out), (std::vector<std::string>{blob_line + " (moved to " + q + "/" + blob_rel(loose_) + ")",
                                                         tag_line, summary + ", 1 files moved to " + q}));
    EXPECT_TRUE(fs::exists(q + "/" + blob_rel(loose_)));
    EXPECT_FALSE(fs::exists(at(blob_rel(loose_))));

    // With the blob gone only the tag's finding and the summary are left, and the status is still
    // 1.
    o = admin({"verify"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(lines_of(o.out).size(), 2u) << o.out;
    EXPECT_EQ(lines_of(o.out)[0], tag_line);

    fs::remove(at(tag));
    // With no finding left, verify answers 0 and prints the summary only.
    o = admin({"verify"});
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_EQ(lines_of(o.out).size(), 1u) << o.out;
}

TEST_F(VerifyStatsCommandTest, StatsPrintsTheStatisticsAndWhatGcWouldReclaimWithoutRemovingIt)
{
    prepare();
    // An upload abandoned two hours ago and one in progress; more
    // repositories, nested, and more tags.
    ASSERT_EQ(reg_storage_init(root_.c_str()), 0);
    char old_id[REG_UUID_BUF] = {}, new_id[REG_UUID_BUF] = {};
    // Two uploads of 5 and 3 bytes, never finished: the 8 upload bytes of the totals.
    ASSERT_EQ(reg_blob_start_upload(old_id), 0);
    ASSERT_EQ(reg_blob_append_chunk(old_id, "12345", 5), 0);
    ASSERT_EQ(reg_blob_start_upload(new_id), 0);
    ASSERT_EQ(reg_blob_append_chunk(new_id, "123", 3), 0);
    const std::string old_upload = at(std::string("uploads/") + old_id + ".part");
    // Access and modification times are set 7200 seconds back; beyond the 3600-second grace, this
    // 5-byte upload is the one upload that gc would reclaim.
    const timespec two_hours_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, old_upload.c_str(), two_hours_ago, 0), 0);
    // The same bytes are pushed as a/b:v1, a/c:v1 and app:v2, so all three are one manifest of
    // size app_manifest.
    const std::string body = R"({"schemaVersion":2,"config":{"digest":")" + config_ + R"("},"layers":[]})";
    char digest[REG_DIGEST_BUF] = {};
    for (const char *repo : {"a/b", "a/c"}) {
        // Each new repository is given the config blob before its manifest naming it is pushed.
        ASSERT_EQ(reg_repo_blob_link(repo, config_.c_str()), 0) << reg_storage_last_error();
        ASSERT_EQ(reg_manifest_put(repo, "v1", body.data(), body.size(), nullptr, digest), 0);
    }
    ASSERT_EQ(reg_manifest_put("app", "v2", body.data(), body.size(), nullptr, digest), 0);
    reg_storage_cleanup();

    const auto size = [&](const std::string &d) { return static_cast<long long>(fs::file_size(at(blob_rel(d)))); };
    const long long app_manifest =
        static_cast<long long>(fs::file_size(at("repositories/app/_manifests/" + sha256_digest(body).substr(7))));
    // Sums every manifest file of app, named by 64 hex characters: v1's manifest and the shared
    // body.
    long long app_bytes = 0;
    for (const auto &e : fs::directory_iterator(at("repositories/app/_manifests")))
        if (e.is_regular_file() && e.path().filename().string().size() == 64)
            app_bytes += static_cast<long long>(e.file_size());
    const long long blobs = size(config_) + size(layer_) + size(loose_);
    // Four manifests: app's two, plus one each in a/b and a/c, giving app_bytes plus twice
    // app_manifest. Four tags are app's v1 and v2 and the v1 of each other repository; the three
    // blobs are counted once for the whole store.
    const std::string totals = "repositories 3, tags 4, manifests 4 (" + std::to_string(app_bytes + 2 * app_manifest) +
                               " bytes), blobs 3 (" + std::to_string(blobs) + " bytes), uploads 2 (8 bytes)";
    // Repositories are listed by name; app holds the config and layer blobs, and the blob with no
    // repository is in no repository's line.
    const std::vector<std::string> repos = {
        "repository a/b: tags 1, manifests 1 (" + std::to_string(app_manifest) + " bytes), blobs 1 (" +
            std::to_string(size(config_)) + " bytes)",
        "repository a/c: tags 1, manifests 1 (" + std::to_string(app_manifest) + " bytes), blobs 1 (" +
            std::to_string(size(config_)) + " bytes)",
        "repository app: tags 2, manifests 2 (" + std::to_string(app_bytes) + " bytes), blobs 2 (" +
            std::to_string(size(config_) + size(layer_)) + " bytes)",
    };

    struct Case {
        std::vector<std::string> args;
        std::string reclaim;
    };
    // The grace is 3600 seconds, so only the two-hour-old 5-byte upload is counted.
    const std::string reclaim = "gc would reclaim (grace 3600 s): 0 blobs (0 bytes), 0 holds, 1 uploads (5 bytes)";
    const Case kCases[] = {
        {{"stats"}, reclaim},
        {{"stats", "--delete-untagged"}, reclaim + ", 0 manifests (0 bytes)"},
    };
    // The set of every path under the store; comparing it before and after each run shows nothing
    // was created, removed or renamed, though changed file contents would not show.
    const auto tree = [&] {
        std::set<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(root_))
            out.insert(e.path().string());
        return out;
    };
    const std::set<std::string> before = tree();
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args.size());
        Outcome o = admin(c.args);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0) << o.err;
        std::vector<std::string> lines = lines_of(o.out);
        // Six lines: the totals, the file system line, the three repository lines, and what gc
        // would reclaim.
        ASSERT_EQ(lines.size(), 6u) << o.out;
        EXPECT_EQ(lines[0], totals);
        // The file system figures depend on the machine, so only the line's start is checked.
        EXPECT_EQ(lines[1].rfind("file system: ", 0), 0u) << lines[1];
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end() - 1), repos);
        EXPECT_EQ(lines.back(), c.reclaim);
        EXPECT_EQ(o.err, "");
        EXPECT_EQ(tree(), before) << "a dry run changes nothing";
    }

    Outcome o = admin({"stats", "--json"});
    ASSERT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string head = "{\"repositories\":3,\"tags\":4,\"manifests\":4,\"manifest_bytes\":" +
                             std::to_string(app_bytes + 2 * app_manifest) +
                             ",\"blobs\":3,\"blob_bytes\":" + std::to_string(blobs) +
                             ",\"uploads\":2,\"upload_bytes\":8,\"fs_free_bytes\":";
    // Only the head up to fs_free_bytes is fixed, since that value depends on the machine.
    EXPECT_EQ(o.out.rfind(head, 0), 0u) << o.out;
    EXPECT_NE(o.out.find(",\"per_repository\":[{\"name\":\"a/b\",\"tags\":1,\"manifests\":1,"), std::string::npos)
        << o.out;
    // The reclaim object closes the whole JSON document, which ends with a newline.
    EXPECT_NE(o.out.find(",\"gc_would_reclaim\":{\"grace_seconds\":3600,\"blobs\":0,\"blob_bytes\":0,\"holds\":0,"
                         "\"uploads\":1,\"upload_bytes\":5}}\n"),
              std::string::npos)
        << o.out;
    // The whole JSON document is printed on a single line.
    EXPECT_EQ(lines_of(o.out).size(), 1u);
}

} // namespace
