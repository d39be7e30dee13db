// Garbage collection of what writers leave behind: the temporary files of
// writers killed before their rename, and the empty directories deleted
// tags and manifests leave. Each goes only once older than the grace
// period; a temporary file of a writer still alive stays whatever its age.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "fs.h"
#include "layout.h"
#include "reg_storage.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kImage[] = "application/vnd.oci.image.manifest.v1+json";

class GcLeftoversTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("store");
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0) << reg_storage_last_error();
    }

    // A manifest naming one made-up config blob the repository holds,
    // stored under ref; its digest.
    std::string put(const char *repo, const std::string &ref, const std::string &config_bytes)
    {
        const std::string body = std::string(R"({"schemaVersion":2,"mediaType":")") + kImage +
                                 R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                                 digest_of(config_bytes) + R"(","size":1},"layers":[]})";
        hold_named_blobs(repo, body);
        char digest[REG_DIGEST_BUF] = {};
        EXPECT_EQ(reg_manifest_put(repo, ref.c_str(), body.data(), body.size(), kImage, digest), 0)
            << reg_storage_last_error();
        return digest;
    }

    struct run {
        std::set<std::string> temps; // what gc named as temporary files
        reg_gc_result result{};
    };
    static void collect(void *ctx, const char *kind, const char *what, int64_t)
    {
        if (std::string(kind) == "temp")
            static_cast<run *>(ctx)->temps.insert(what);
    }
    run gc(int64_t grace, bool dry = false)
    {
        run r;
        reg_gc_options opt{};
        opt.grace_seconds = grace;
        opt.dry_run = dry;
        opt.report = collect;
        opt.ctx = &r;
        EXPECT_EQ(reg_gc(&opt, &r.result), 0) << reg_storage_last_error();
        return r;
    }

    std::string root_;
};

TEST(TempFileNameTest, OnlyTheWritersOwnNamesCarryAWriter)
{
    struct Case {
        const char *entry;
        long writer;
    };
    const Case kCases[] = {
        {".link.tmp.4242.7", 4242},
        {".0123abcd.tmp.1.1", 1},
        {".x.tmp.99.0", 99},
        {"link.tmp.4242.7", 0},         // no leading dot: a file of the store
        {".tmp.4242.7", 0},             // no name before .tmp
        {".link.tmp.42a.7", 0},         // not a process ID
        {".link.tmp.4242.", 0},         // no counter
        {".link.tmp.4242", 0},          // one number only
        {".link.tmpx.4242.7", 0},       // not ".tmp"
        {".lock", 0},                   // the lock files
        {".link.tmp.12345678901.1", 0}, // no process ID is that long
    };
    for (const Case &c : kCases)
        EXPECT_EQ(temp_file_writer(c.entry), c.writer) << c.entry;
}

// A child stages a file where each kind of writer writes (a tag link, an
// upload's owner record, a blob's fan-out directory) and is killed before
// publishing it, exactly the state a killed request leaves; this process
// stages one of its own and keeps it.
TEST_F(GcLeftoversTest, TemporaryFilesOfKilledWritersGoOnceOldNeverALiveWritersOnes)
{
    const std::string manifest = put("app", "v1", "config");
    const std::string config = digest_of("config");
    const std::string targets[] = {
        root_ + "/repositories/app/_manifests/tags/v1/current/link",
        root_ + "/uploads/owners/11111111-2222-3333-4444-555555555555",
        root_ + "/blobs/sha256/" + config.substr(7, 2) + "/" + config.substr(7),
    };
    fs::create_directories(root_ + "/uploads/owners");
    std::set<std::string> dead;
    ASSERT_TRUE(kill_when_ready([&](int ready) {
        for (const std::string &t : targets) {
            staged_file f;
            if (stage_file(t.c_str(), "half", 4, &f) != 0)
                _exit(1);
        }
        (void)!write(ready, "x", 1);
        pause();
    }));
    for (const auto &e : fs::recursive_directory_iterator(root_))
        if (temp_file_writer(e.path().filename().c_str()) > 0)
            dead.insert(fs::relative(e.path(), root_).string());
    ASSERT_EQ(dead.size(), 3u);

    const std::string live_target = root_ + "/repositories/app/_manifests/tags/v2/current/link";
    fs::create_directories(fs::path(live_target).parent_path());
    staged_file live;
    ASSERT_EQ(stage_file(live_target.c_str(), "mine", 4, &live), 0);

    // Younger than the grace period: all stay, also in a dry run's count.
    run young = gc(3600);
    EXPECT_TRUE(young.temps.empty());
    EXPECT_EQ(young.result.temps, 0);

    run dry = gc(0, true);
    EXPECT_EQ(dry.temps, dead);
    for (const std::string &rel : dead)
        EXPECT_TRUE(fs::exists(root_ + "/" + rel)) << "a dry run removes nothing: " << rel;

    run old = gc(0);
    EXPECT_EQ(old.temps, dead);
    EXPECT_EQ(old.result.temps, 3);
    EXPECT_EQ(old.result.temp_bytes, 12);
    for (const std::string &rel : dead)
        EXPECT_FALSE(fs::exists(root_ + "/" + rel)) << rel;
    EXPECT_TRUE(fs::exists(live.temp)) << "the writer is alive: its file is about to be renamed";
    ASSERT_EQ(sync_staged(&live, 1), 0);
    EXPECT_EQ(publish_staged(&live), 0);

    // What the killed writers would have replaced is whole.
    char type[REG_CONTENT_TYPE_BUF], digest[REG_DIGEST_BUF];
    EXPECT_NE(reg_manifest_get("app", "v1", type, digest), nullptr) << reg_storage_last_error();
    EXPECT_EQ(digest, manifest);
    EXPECT_EQ(reg_blob_get_size(config.c_str()), 1);
}

TEST_F(GcLeftoversTest, EmptyDirectoriesOfDeletedTagsAndManifestsGoOnceOld)
{
    const std::string kept = put("app", "kept", "one");
    const std::string removed = put("app", "other", "two");
    ASSERT_EQ(reg_manifest_delete_digest("app", removed.c_str()), 0) << reg_storage_last_error();
    const std::string m = root_ + "/repositories/app/_manifests";
    // Deletions take a tag's directory whole now; older versions left it
    // empty, as the two below.
    fs::create_directories(m + "/tags/gone/current");
    fs::create_directories(m + "/tags/other/current");
    const std::string empties[] = {m + "/tags/gone", m + "/tags/other", m + "/revisions/sha256/" + removed.substr(7)};
    for (const std::string &d : empties)
        ASSERT_TRUE(fs::is_directory(d)) << d;

    EXPECT_EQ(gc(3600).result.dirs, 0) << "younger than the grace period";
    EXPECT_EQ(gc(0, true).result.dirs, 5); // tags/gone, its current, tags/other, its current, a revision
    for (const std::string &d : empties)
        EXPECT_TRUE(fs::exists(d)) << "a dry run removes nothing: " << d;

    EXPECT_EQ(gc(0).result.dirs, 5);
    for (const std::string &d : empties)
        EXPECT_FALSE(fs::exists(d)) << d;
    // The layout's own directories and everything that still holds a file stay.
    for (const char *rel : {"/tags", "/revisions/sha256", "/tags/kept/current/link"})
        EXPECT_TRUE(fs::exists(m + rel)) << rel;
    char type[REG_CONTENT_TYPE_BUF], digest[REG_DIGEST_BUF];
    EXPECT_NE(reg_manifest_get("app", "kept", type, digest), nullptr) << reg_storage_last_error();
    EXPECT_EQ(digest, kept);
    EXPECT_EQ(gc(0).result.dirs, 0) << "a second run finds nothing more";
}

// A manifest store finds a directory in place, the empty-directory sweep
// removes it, then the store stages its file there: the directory is made
// again. Any other writer still fails in a missing directory.
TEST_F(GcLeftoversTest, AStoreMakesAgainTheDirectoryASweepTookUnderIt)
{
    const std::string dir = root_ + "/repositories/app/_manifests/tags/t/current";
    ASSERT_EQ(mkdirs(dir.c_str()), 0);
    fs::remove(dir);
    fs::remove(fs::path(dir).parent_path());
    const std::string link = dir + "/link";
    EXPECT_EQ(write_file(link.c_str(), "sha256:x", 8), -1);
    staged_file f;
    ASSERT_EQ(stage_file_remaking_dir(link.c_str(), "sha256:x", 8, &f), 0) << strerror(errno);
    ASSERT_EQ(sync_staged(&f, 1), 0);
    ASSERT_EQ(publish_staged(&f), 0);
    EXPECT_EQ(slurp(link), "sha256:x");
}

} // namespace
