// Garbage collection on small prepared stores: what is marked, what is
// swept, what the grace period keeps, and the mark a given-up hold leaves
// for a manifest pushed afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "sha256.h"
#include "fs.h"
#include "layout.h"
#include "manifest.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr const char kImage[] = "application/vnd.oci.image.manifest.v1+json";
constexpr const char kIndex[] = "application/vnd.oci.image.index.v1+json";

// Fixture giving each test a fresh store, "store" under its temporary directory, initialised in
// SetUp; the helpers below push blobs as the upload endpoint does, build manifest bodies as JSON
// text, and run reg_gc while recording every item it reports.
class GcTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("store");
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0) << reg_storage_last_error();
    }

    // An upload of the repository, finished with its hold, as the endpoint does.
    std::string push_blob(const char *repo, const std::string &bytes)
    {
        char uuid[REG_UUID_BUF] = {};
        char stored[REG_DIGEST_BUF] = {};
        std::string digest = digest_of(bytes);
        // The upload is tied to the repository from its start and its bytes go in one chunk; the
        // digest returned is the one computed here, not the one the finish writes into stored, and
        // failures are only EXPECTs, so a test carries on with that digest.
        EXPECT_EQ(reg_blob_start_repo_upload(repo, uuid), 0) << reg_storage_last_error();
        EXPECT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0);
        EXPECT_EQ(reg_blob_finish_repo_upload(repo, uuid, digest.c_str(), stored), 0) << reg_storage_last_error();
        return digest;
    }

    // Builds an image manifest body; config and every layer are declared with size 1 whatever
    // their real bytes, and a non-empty subject adds a "subject" field naming another manifest,
    // which is what keeps a referrer alive in the untagged test.
    static std::string image(const std::string &config, const std::vector<std::string> &layers,
                             const std::string &subject = "")
    {
        std::string body = std::string(R"({"schemaVersion":2,"mediaType":")") + kImage +
                           R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + config +
                           R"(","size":1},"layers":[)";
        // A comma goes before every element except the first, so {a, b} gives
        // "{...a...},{...b...}".
        for (size_t i = 0; i < layers.size(); ++i)
            body += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
                    layers[i] + R"(","size":1})";
        body += "]";
        if (!subject.empty())
            body += R"(,"subject":{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" + subject +
                    R"(","size":1})";
        return body + "}";
    }

    // Builds an index body listing each child digest with the image media type.
    static std::string index(const std::vector<std::string> &children)
    {
        std::string body = std::string(R"({"schemaVersion":2,"mediaType":")") + kIndex + R"(","manifests":[)";
        for (size_t i = 0; i < children.size(); ++i)
            body += std::string(i ? "," : "") + R"({"mediaType":")" + kImage + R"(","digest":")" + children[i] +
                    R"(","size":1})";
        return body + "]}";
    }

    std::string put(const char *repo, const std::string &ref, const std::string &body, const char *type = kImage)
    {
        char digest[REG_DIGEST_BUF] = {};
        // Runs before the store so that any digest the body names is held by repo; blobs pushed
        // earlier keep their real bytes, since the helper writes bytes only where none exist.
        hold_named_blobs(repo, body);
        // An index goes through reg_manifest_put_index, any other type through reg_manifest_put;
        // the digest returned is empty when the store failed, as the buffer is zero-initialised.
        int rc = strcmp(type, kIndex) == 0
                     ? reg_manifest_put_index(repo, ref.c_str(), body.data(), body.size(), type, digest)
                     : reg_manifest_put(repo, ref.c_str(), body.data(), body.size(), type, digest);
        EXPECT_EQ(rc, 0) << reg_storage_last_error();
        return digest;
    }

    struct run_log {
        // Keyed by "<kind> <what>", so a test compares the whole set of removals at once.
        std::map<std::string, int64_t> removed; // "<kind> <what>" -> bytes
    };
    static void collect(void *ctx, const char *kind, const char *what, int64_t bytes)
    {
        // operator[] assignment: a second report of the same item overwrites the first one's bytes
        // rather than adding an entry.
        static_cast<run_log *>(ctx)->removed[std::string(kind) + " " + what] = bytes;
    }

    // Options start zero-initialised and only the grace, delete_untagged and dry-run fields are
    // set; the counters are copied out only when result is given.
    run_log gc(int64_t grace, bool untagged = false, bool dry = false, reg_gc_result *result = nullptr)
    {
        run_log log;
        reg_gc_options opt{};
        opt.grace_seconds = grace;
        opt.delete_untagged = untagged;
        opt.dry_run = dry;
        opt.report = collect;
        opt.ctx = &log;
        reg_gc_result r{};
        EXPECT_EQ(reg_gc(&opt, &r), 0) << reg_storage_last_error();
        if (result)
            *result = r;
        return log;
    }

    bool stored(const std::string &digest) const
    {
        // Blobs fan out by the first two hex characters after the seven-character "sha256:"
        // prefix: "sha256:ab12…" lives at blobs/sha256/ab/ab12….
        return fs::exists(root_ + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7));
    }

    std::string root_;
};

// Two repositories share a layer; each holds blobs no manifest names.
TEST_F(GcTest, SweepsWhatNoManifestNamesAndKeepsEverythingNamed)
{
    const std::string shared = push_blob("a", "shared layer");
    ASSERT_EQ(reg_repo_blob_link("b", shared.c_str()), 0);
    const std::string ca = push_blob("a", "config a"), la = push_blob("a", "layer a");
    const std::string cb = push_blob("b", "config b");
    const std::string loose_a = push_blob("a", "pushed, never used"); // held by a only
    // Held by a but named only by b's manifest: the bytes stay because a manifest names them,
    // while a's hold goes because no manifest of a names it.
    const std::string named_by_b = push_blob("a", "held by a, named by b");
    put("a", "v1", image(ca, {shared, la}));
    put("b", "v1", image(cb, {shared, named_by_b}));
    // b names a blob it never held: the bytes stay (named), a's hold goes.

    const run_log dry = gc(0, false, true);
    // The dry run comes first, so its list is taken from the same store the real run then sweeps.
    reg_gc_result r{};
    const run_log log = gc(0, false, false, &r);
    EXPECT_EQ(dry.removed, log.removed) << "a dry run lists exactly what the real run removes";

    const std::map<std::string, int64_t> want = {
        {"hold a@" + loose_a, 0},
        {"hold a@" + named_by_b, 0},
        {"blob " + loose_a, 18},
    };
    EXPECT_EQ(log.removed, want);
    EXPECT_EQ(r.blobs, 1);
    EXPECT_EQ(r.blob_bytes, 18);
    EXPECT_EQ(r.holds, 2);
    for (const std::string &d : {shared, ca, la, cb, named_by_b})
        EXPECT_TRUE(stored(d)) << d;
    EXPECT_FALSE(stored(loose_a));
    EXPECT_EQ(reg_repo_blob_held("a", shared.c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("b", shared.c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("a", named_by_b.c_str()), 0);

    // One pass removes everything it can, so nothing is left for a second.
    EXPECT_TRUE(gc(0).removed.empty()) << "a second run finds nothing";
}

// A repository that only holds blobs (a push that never stored its
// manifest), bytes nobody holds, and uploads by their last write.
TEST_F(GcTest, GracePeriodKeepsPushesInProgress)
{
    const std::string half = push_blob("pushing/now", "blob of a push in progress");
    char young[REG_UUID_BUF] = {}, old[REG_UUID_BUF] = {};
    ASSERT_EQ(reg_blob_start_repo_upload("pushing/now", young), 0);
    ASSERT_EQ(reg_blob_append_chunk(young, "abc", 3), 0);
    ASSERT_EQ(reg_blob_start_repo_upload("pushing/now", old), 0);
    ASSERT_EQ(reg_blob_append_chunk(old, "abcdefg", 7), 0);
    char part[REG_PATH_BUF];
    upload_path_for_uuid(old, part, sizeof part);
    // Both access and modification times are set 7200 seconds back, so the upload has been
    // untouched for two hours.
    const struct timespec an_hour_ago[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, part, an_hour_ago, 0), 0);

    // Under the default grace the blob just pushed, its hold and the young upload all stay; only
    // the old upload goes, reported with the 7 bytes "abcdefg".
    EXPECT_TRUE(gc(REG_GC_GRACE_DEFAULT).removed == (std::map<std::string, int64_t>{{std::string("upload ") + old, 7}}))
        << "within the grace period only the upload untouched for two hours goes";
    EXPECT_TRUE(stored(half));
    EXPECT_EQ(reg_repo_blob_held("pushing/now", half.c_str()), 1);
    // A removed upload reports size -1; the young one still has its 3 bytes.
    EXPECT_EQ(reg_blob_upload_size(old), -1);
    EXPECT_EQ(reg_blob_upload_size(young), 3);

    // With grace 0 nothing is protected by age: the hold of a repository with no manifest, its
    // bytes and the young upload all go.
    const run_log log = gc(0);
    EXPECT_EQ(log.removed.count("hold pushing/now@" + half), 1u);
    EXPECT_EQ(log.removed.count("blob " + half), 1u);
    EXPECT_EQ(log.removed.count(std::string("upload ") + young), 1u);
    EXPECT_FALSE(stored(half));
    EXPECT_EQ(tree(root_ + "/uploads"), std::set<std::string>{"owners"}) << "owner records go with their uploads";
}

TEST_F(GcTest, UntaggedManifestsGoUnlessAnIndexOrASubjectKeepsThem)
{
    const std::string c = push_blob("r", "config"), l1 = push_blob("r", "l1"), l2 = push_blob("r", "l2");
    const std::string l3 = push_blob("r", "l3"), l4 = push_blob("r", "l4");
    // tagged is kept by its tag, child by the tagged index "multi", kept_referrer by its subject
    // tagged; orphan is untagged and unreferenced, and orphan_referrer's subject is orphan, so
    // both go and take l4 (2 bytes, "l4") with them.
    const std::string tagged = put("r", "v1", image(c, {l1}));
    const std::string amd = image(c, {l2});
    const std::string child = put("r", digest_of(amd), amd);
    put("r", "multi", index({child}), kIndex);
    const std::string referrer = image(c, {l3}, tagged);
    const std::string kept_referrer = put("r", digest_of(referrer), referrer);
    const std::string orphan_body = image(c, {l4});
    const std::string orphan = put("r", digest_of(orphan_body), orphan_body);
    const std::string orphan_ref_body = image(c, {}, orphan);
    const std::string orphan_referrer = put("r", digest_of(orphan_ref_body), orphan_ref_body);

    // Without delete_untagged every manifest stays, and since every pushed blob is named by one,
    // no hold or blob goes either.
    EXPECT_EQ(gc(0).removed.size(), 0u) << "without --delete-untagged every manifest stays";
    const run_log log = gc(0, true);
    const std::map<std::string, int64_t> want = {
        {"manifest r@" + orphan, static_cast<int64_t>(orphan_body.size())},
        {"manifest r@" + orphan_referrer, static_cast<int64_t>(orphan_ref_body.size())},
        {"hold r@" + l4, 0},
        {"blob " + l4, 2},
    };
    EXPECT_EQ(log.removed, want);
    char type[REG_CONTENT_TYPE_BUF], digest[REG_DIGEST_BUF];
    for (const std::string &d : {tagged, child, kept_referrer})
        EXPECT_NE(reg_manifest_get("r", d.c_str(), type, digest), nullptr) << d;
    EXPECT_EQ(reg_manifest_get("r", orphan.c_str(), type, digest), nullptr);
    for (const std::string &d : {c, l1, l2, l3})
        EXPECT_TRUE(stored(d)) << d;
}

// A hold given up leaves a mark: a manifest naming the blob is refused
// until the blob is pushed again, never stored with the blob gone.
TEST_F(GcTest, AManifestNamingAGivenUpBlobIsRefusedUntilPushedAgain)
{
    const std::string c = push_blob("r", "config"), l = push_blob("r", "layer");
    // No manifest names config or layer, so grace 0 gives up both holds and sweeps both blobs.
    ASSERT_EQ(gc(0).removed.count("blob " + l), 1u);

    char digest[REG_DIGEST_BUF];
    const std::string body = image(c, {l});
    // Stores through reg_manifest_put directly: the put helper would run hold_named_blobs and
    // recreate the bytes and hold this test needs gone.
    EXPECT_EQ(reg_manifest_put("r", "v1", body.data(), body.size(), kImage, digest), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_BLOB_UNKNOWN);
    char type[REG_CONTENT_TYPE_BUF];
    EXPECT_EQ(reg_manifest_get("r", "v1", type, digest), nullptr) << "nothing stored";

    // Nor is it stored where it was never held.
    EXPECT_EQ(reg_manifest_put("other", "v1", body.data(), body.size(), kImage, digest), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_BLOB_UNKNOWN);

    // Both are pushed again, the config too, as it was swept along with the layer.
    push_blob("r", "config");
    push_blob("r", "layer");
    EXPECT_EQ(reg_manifest_put("r", "v1", body.data(), body.size(), kImage, digest), 0) << reg_storage_last_error();
    // After the fresh pushes every blob is named by v1, so a run finds nothing.
    EXPECT_TRUE(gc(0).removed.empty());
}

// What a deletion run between a store's first check and its locks does:
// the check made again under the locks refuses the store, so no manifest
// is stored naming what its repository gave up meanwhile.
TEST_F(GcTest, DeletionsBetweenAStoresCheckAndItsLocksRefuseTheStore)
{
    // Static so the capture-less lambdas below, converted to plain function pointers, can reach
    // the layer digest.
    static std::string s_blob;
    struct Case {
        const char *label;
        void (*between)(const char *name);
        reg_error_kind kind;
    };
    const Case kCases[] = {
        {"gc --delete-untagged takes the listed manifest",
         [](const char *) {
             reg_gc_options opt{};
             opt.delete_untagged = 1;
             reg_gc_result r{};
             EXPECT_EQ(reg_gc(&opt, &r), 0) << reg_storage_last_error();
             EXPECT_EQ(r.manifests, 1);
         },
         REG_ERR_MANIFEST_UNKNOWN},
        {"a blob DELETE gives the layer up",
         [](const char *name) { EXPECT_EQ(reg_repo_blob_unlink(name, s_blob.c_str()), 0); }, REG_ERR_BLOB_UNKNOWN},
    };
    int round = 0;
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // A fresh repository per case (r0, r1), so one case's deletions cannot affect the next.
        const std::string repo = "r" + std::to_string(round++);
        const std::string config = push_blob(repo.c_str(), "config");
        s_blob = push_blob(repo.c_str(), "layer");
        // Pushed by digest: untagged, listed by nothing stored yet.
        const std::string child_body = image(config, {});
        // Pushed by digest and listed by no stored index yet, so a delete-untagged run between the
        // check and the locks removes it.
        const std::string child = put(repo.c_str(), digest_of(child_body), child_body);
        // The manifest case stores an index over child; the blob case stores an image naming
        // s_blob, whose hold the hook gives up.
        const std::string body = c.kind == REG_ERR_MANIFEST_UNKNOWN ? index({child}) : image(config, {s_blob});
        const char *type = c.kind == REG_ERR_MANIFEST_UNKNOWN ? kIndex : kImage;

        // The hook is set only for this one store and cleared right after, before any assertion,
        // so later stores in the test do not run it.
        manifest_store_before_locks = c.between;
        char digest[REG_DIGEST_BUF] = {};
        const int rc = strcmp(type, kIndex) == 0
                           ? reg_manifest_put_index(repo.c_str(), "v1", body.data(), body.size(), type, digest)
                           : reg_manifest_put(repo.c_str(), "v1", body.data(), body.size(), type, digest);
        manifest_store_before_locks = nullptr;
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(reg_storage_last_error_kind(), c.kind) << reg_storage_last_error();
        char ct[REG_CONTENT_TYPE_BUF];
        EXPECT_EQ(reg_manifest_get(repo.c_str(), "v1", ct, digest), nullptr) << "nothing stored";
        // Checked both by tag and by digest: the refused body is stored under neither.
        EXPECT_EQ(reg_manifest_get(repo.c_str(), digest_of(body).c_str(), ct, digest), nullptr);
    }
}

// Bytes removed are bytes no hold can be made for any more.
TEST_F(GcTest, NoHoldIsMadeForBytesAlreadySwept)
{
    const std::string l = push_blob("r", "layer");
    ASSERT_EQ(gc(0).removed.count("blob " + l), 1u);
    // Once swept, the bytes cannot be held again by linking: the link is refused as not found and
    // no directory for repository s is made.
    EXPECT_EQ(reg_repo_blob_link("s", l.c_str()), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root_ + "/repositories/s"));
}

// A collector looping beside uploads (grace 0: nothing is protected by
// age) never finds bytes between their publishing and their hold: every
// finish succeeds and leaves the blob held or its hold given up with a
// mark, never bytes gone from under a repository told it holds them.
TEST_F(GcTest, UploadsFinishWhileACollectorLoops)
{
    // The child loops the collector 300 times with zeroed options (grace 0, untagged kept) and
    // exits 1 on the first failure.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        reg_gc_options opt{};
        reg_gc_result r{};
        for (int i = 0; i < 300; ++i)
            if (reg_gc(&opt, &r) != 0)
                _exit(1);
        _exit(0);
    }
    int failures = 0;
    for (int i = 0; i < 300; ++i) {
        // New bytes every other round, the same bytes again in between.
        const std::string bytes = "layer " + std::to_string(i / 2);
        const std::string digest = digest_of(bytes);
        char uuid[REG_UUID_BUF] = {};
        char stored[REG_DIGEST_BUF] = {};
        // With no grace an upload may be collected before it finishes:
        // that is no failure of the finish.
        ASSERT_EQ(reg_blob_start_repo_upload("r", uuid), 0);
        if (reg_blob_append_chunk(uuid, bytes.data(), bytes.size()) != 0)
            continue;
        // A finish may fail only because the collector took the upload, matched on the first 16
        // characters of the error; any other failure is recorded, and the loop stops after the
        // sixth.
        if (reg_blob_finish_repo_upload("r", uuid, digest.c_str(), stored) != 0 &&
            strncmp(reg_storage_last_error(), "upload not found", 16) != 0) {
            ADD_FAILURE() << "finish failed: " << reg_storage_last_error();
            if (++failures > 5)
                break;
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The child must exit normally with 0, meaning every collector run beside the uploads
    // succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// reg_gc refuses a negative grace and null options, and refuses a store with no repository-holds
// directory, with an error mentioning "upgrade".
TEST_F(GcTest, RefusesAStoreWithoutHoldsAndBadOptions)
{
    reg_gc_options opt{};
    reg_gc_result r{};
    opt.grace_seconds = -1;
    EXPECT_EQ(reg_gc(&opt, &r), -1);
    EXPECT_EQ(reg_gc(nullptr, &r), -1);
    ASSERT_TRUE(fs::remove(root_ + "/repository-holds"));
    opt.grace_seconds = 0;
    EXPECT_EQ(reg_gc(&opt, &r), -1);
    EXPECT_NE(strstr(reg_storage_last_error(), "upgrade"), nullptr) << reg_storage_last_error();
}

} // namespace
