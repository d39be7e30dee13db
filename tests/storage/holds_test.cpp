// Repository holds of shared blobs, each blob's list of its holders (kept
// by the steps that make and give up holds, and by garbage collection),
// upload owners, and the upgrade of a store written before repositories
// held their blobs.
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "sha256.h"
#include "fs.h"
#include "layout.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

class HoldsTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("store");
        ASSERT_EQ(reg_storage_init(root_.c_str()), 0) << reg_storage_last_error();
    }

    // Stores bytes through an upload (of the repository, when one is
    // named), as the upload endpoint does; returns the digest.
    std::string store_blob(const std::string &bytes, const char *repo = nullptr)
    {
        char uuid[REG_UUID_BUF] = {};
        char stored[REG_DIGEST_BUF] = {};
        std::string digest = digest_of(bytes);
        int started = repo ? reg_blob_start_repo_upload(repo, uuid) : reg_blob_start_upload(uuid);
        EXPECT_EQ(started, 0) << reg_storage_last_error();
        EXPECT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0) << reg_storage_last_error();
        EXPECT_EQ(reg_blob_finish_upload(uuid, digest.c_str(), stored), 0) << reg_storage_last_error();
        return digest;
    }

    std::string push_blob(const char *repo, const std::string &bytes)
    {
        std::string digest = store_blob(bytes, repo);
        EXPECT_EQ(reg_repo_blob_link(repo, digest.c_str()), 0) << reg_storage_last_error();
        return digest;
    }

    void put_manifest(const char *repo, const char *tag, const std::string &body)
    {
        char digest[REG_DIGEST_BUF] = {};
        ASSERT_EQ(
            reg_manifest_put(repo, tag, body.data(), body.size(), "application/vnd.oci.image.manifest.v1+json", digest),
            0)
            << reg_storage_last_error();
    }

    static std::string image_manifest(const std::string &config, const std::vector<std::string> &layers)
    {
        std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                           R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                           config + R"(","size":1},"layers":[)";
        for (size_t i = 0; i < layers.size(); ++i)
            body += std::string(i ? "," : "") + R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" +
                    layers[i] + R"(","size":1})";
        return body + "]}";
    }

    // The repositories the blob's list of holders gives, each checked.
    static std::set<std::string> holders(const std::string &digest)
    {
        std::set<std::string> out;
        const auto add = [](const char *name, void *ctx) {
            static_cast<std::set<std::string> *>(ctx)->insert(name);
            return 0;
        };
        EXPECT_EQ(reg_blob_holder_each(digest.c_str(), add, &out), 0) << reg_storage_last_error();
        return out;
    }
    std::string holders_dir(const std::string &digest) const
    {
        return root_ + "/holders/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
    }

    std::string root_;
};

TEST_F(HoldsTest, EachBlobListsTheRepositoriesThatHoldIt)
{
    const std::string d = push_blob("a/app", "shared layer");
    ASSERT_EQ(reg_repo_blob_link("b/app/nested", d.c_str()), 0) << reg_storage_last_error();
    ASSERT_EQ(reg_repo_blob_link("b/app/nested", d.c_str()), 0) << "linking twice is no failure";
    ASSERT_EQ(reg_repo_blob_link("top", d.c_str()), 0) << reg_storage_last_error();
    EXPECT_EQ(holders(d), (std::set<std::string>{"a/app", "b/app/nested", "top"}));
    EXPECT_EQ(tree(holders_dir(d)), (std::set<std::string>{"a+app", "b+app+nested", "top"}));

    ASSERT_EQ(reg_repo_blob_unlink("a/app", d.c_str()), 0) << reg_storage_last_error();
    EXPECT_EQ(holders(d), (std::set<std::string>{"b/app/nested", "top"}));
    EXPECT_EQ(tree(holders_dir(d)), (std::set<std::string>{"b+app+nested", "top"}));

    // A record whose hold is gone (a step cut short), and one of a
    // repository that never held the blob, name no holder; nor does a
    // temporary file.
    put_file(holders_dir(d) + "/a+app", "a/app");
    put_file(holders_dir(d) + "/never", "never");
    put_file(holders_dir(d) + "/.top.tmp.1.1", "top");
    EXPECT_EQ(holders(d), (std::set<std::string>{"b/app/nested", "top"}));

    // The walk stops where its visitor says.
    int visited = 0;
    const auto first = [](const char *, void *ctx) {
        ++*static_cast<int *>(ctx);
        return 1;
    };
    EXPECT_EQ(reg_blob_holder_each(d.c_str(), first, &visited), 1);
    EXPECT_EQ(visited, 1);

    EXPECT_EQ(holders(digest_of("never stored")), std::set<std::string>{});
    EXPECT_EQ(reg_blob_holder_each("sha256:abc", first, &visited), -1);
    EXPECT_STREQ(reg_storage_last_error(), "invalid digest");
}

TEST_F(HoldsTest, GarbageCollectionTakesTheRecordsWithTheHoldsAndTheBytes)
{
    const std::string kept = push_blob("c/app", "config of c");
    put_manifest("c/app", "v1", image_manifest(kept, {}));
    const std::string free = push_blob("a/app", "named by nothing");
    ASSERT_EQ(reg_repo_blob_link("b/app", free.c_str()), 0);
    ASSERT_EQ(reg_repo_blob_link("b/app", kept.c_str()), 0);

    reg_gc_options opt{};
    opt.grace_seconds = 0;
    reg_gc_result res{};
    ASSERT_EQ(reg_gc(&opt, &res), 0) << reg_storage_last_error();
    EXPECT_EQ(res.holds, 3);
    EXPECT_EQ(res.blobs, 1);
    EXPECT_EQ(holders(kept), std::set<std::string>{"c/app"});
    EXPECT_EQ(tree(holders_dir(kept)), std::set<std::string>{"c+app"}) << "given up with its hold";
    EXPECT_FALSE(fs::exists(holders_dir(free))) << "gone with the bytes";

    // Held again: listed again.
    EXPECT_EQ(push_blob("a/app", "named by nothing"), free);
    EXPECT_EQ(holders(free), std::set<std::string>{"a/app"});
}

TEST_F(HoldsTest, TheUpgradeListsHoldsMadeBeforeBlobsListedTheirHolders)
{
    const std::string one = push_blob("a/app", "one");
    const std::string two = push_blob("b", "two");
    ASSERT_EQ(reg_repo_blob_link("a/app", two.c_str()), 0);
    // A store whose holds were made before the lists existed.
    fs::remove_all(root_ + "/holders");
    EXPECT_EQ(holders(two), std::set<std::string>{});

    int64_t written = -1;
    ASSERT_EQ(reg_storage_rebuild_holders(&written), 0) << reg_storage_last_error();
    EXPECT_EQ(written, 3);
    EXPECT_EQ(holders(one), std::set<std::string>{"a/app"});
    EXPECT_EQ(holders(two), (std::set<std::string>{"a/app", "b"}));
    ASSERT_EQ(reg_storage_rebuild_holders(&written), 0) << reg_storage_last_error();
    EXPECT_EQ(written, 0);
}

TEST_F(HoldsTest, ARepositorySeesOnlyTheBlobsItHolds)
{
    std::string d = push_blob("a/app", "layer bytes");
    EXPECT_EQ(reg_repo_blob_held("a/app", d.c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("b/app", d.c_str()), 0);
    EXPECT_EQ(reg_repo_blob_held("a", d.c_str()), 0) << "a parent holds nothing of its child";

    // A second holder, then the first gives its hold up: the other hold and
    // the bytes stay.
    ASSERT_EQ(reg_repo_blob_link("b/app", d.c_str()), 0);
    ASSERT_EQ(reg_repo_blob_link("b/app", d.c_str()), 0) << "linking twice is no failure";
    ASSERT_EQ(reg_repo_blob_unlink("a/app", d.c_str()), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_repo_blob_held("a/app", d.c_str()), 0);
    EXPECT_EQ(reg_repo_blob_held("b/app", d.c_str()), 1);
    EXPECT_EQ(reg_blob_exists(d.c_str()), 1);

    EXPECT_EQ(reg_repo_blob_unlink("a/app", d.c_str()), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_NOT_FOUND);
}

// A lookup that fails is no answer: on a cluster file system that lost its
// servers, "not held" would send the client away with 404 for bytes that
// are stored. Each file the answer rests on is made unreadable in turn (a
// symbolic link to itself: stat fails with ELOOP, also for root).
TEST_F(HoldsTest, ALookupThatFailsIsAFaultNotAnAbsence)
{
    const std::string d = push_blob("a/app", "layer bytes");
    const std::string hex = d.substr(7);
    const std::string blob = root_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    char marker[REG_PATH_BUF];
    holds_marker_path(marker, sizeof marker);
    struct Case {
        const char *label;
        const char *repo;
        std::string path;
    };
    const Case kCases[] = {
        {"the hold", "a/app", root_ + "/repositories/a/app/_layers/" + hex},
        {"the holds marker", "b/app", marker},
        {"the blob", "a/app", blob},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string &path = c.path;
        const std::string aside = path + ".aside";
        ASSERT_EQ(rename(path.c_str(), aside.c_str()), 0) << path;
        ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
        EXPECT_EQ(reg_repo_blob_held(c.repo, d.c_str()), -1);
        EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_IO) << reg_storage_last_error();
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(rename(aside.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(reg_repo_blob_held("a/app", d.c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("b/app", d.c_str()), 0);
}

TEST_F(HoldsTest, OnlyStoredBlobsAreLinkedAndOnlyValidArgumentsTaken)
{
    const std::string absent = digest_of("never stored");
    EXPECT_EQ(reg_repo_blob_link("a", absent.c_str()), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_NOT_FOUND);
    EXPECT_FALSE(fs::exists(root_ + "/repositories/a/_layers")) << "a refused link leaves nothing";

    const std::string d = store_blob("some bytes");
    struct Case {
        const char *name;
        const char *digest;
    };
    const Case kCases[] = {
        {"a/../b", d.c_str()}, {"", d.c_str()},   {nullptr, d.c_str()},
        {"a", "sha256:abc"},   {"a", "md5:0123"}, {"a", nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + " " + (c.digest ? c.digest : "(null)"));
        EXPECT_EQ(reg_repo_blob_held(c.name, c.digest), -1);
        EXPECT_EQ(reg_repo_blob_link(c.name, c.digest), -1);
        EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_INVALID);
        EXPECT_EQ(reg_repo_blob_unlink(c.name, c.digest), -1);
    }
}

TEST_F(HoldsTest, AnUploadBelongsToTheRepositoryThatStartedItUntilItIsSpent)
{
    char uuid[REG_UUID_BUF] = {};
    ASSERT_EQ(reg_blob_start_repo_upload("team/app", uuid), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_blob_upload_owned(uuid, "team/app"), 1);
    for (const char *other : {"team", "team/app2", "other/app", "team/app/x"})
        EXPECT_EQ(reg_blob_upload_owned(uuid, other), 0) << other;
    EXPECT_EQ(reg_blob_upload_owned("not-an-id", "team/app"), -1);

    // The owner record is no upload: the statistics count one.
    const char *stats = reg_storage_get_stats_json();
    ASSERT_NE(stats, nullptr);
    EXPECT_NE(strstr(stats, "\"active_uploads\":1,"), nullptr) << stats;

    ASSERT_EQ(reg_blob_cancel_upload(uuid), 0);
    EXPECT_EQ(reg_blob_upload_owned(uuid, "team/app"), 0) << "a cancelled upload belongs to nobody";

    char stored[REG_DIGEST_BUF] = {};
    ASSERT_EQ(reg_blob_start_repo_upload("team/app", uuid), 0);
    ASSERT_EQ(reg_blob_append_chunk(uuid, "x", 1), 0);
    ASSERT_EQ(reg_blob_finish_upload(uuid, digest_of("x").c_str(), stored), 0);
    EXPECT_EQ(reg_blob_upload_owned(uuid, "team/app"), 0) << "a finished upload belongs to nobody";
    EXPECT_EQ(tree(root_ + "/uploads"), std::set<std::string>{"owners"}) << "nothing of a spent upload stays";

    // An upload without an owner (the library's plain interface) is no
    // repository's.
    ASSERT_EQ(reg_blob_start_upload(uuid), 0);
    EXPECT_EQ(reg_blob_upload_owned(uuid, "team/app"), 0);
    EXPECT_EQ(reg_blob_start_repo_upload("a/../b", uuid), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_INVALID);
}

TEST_F(HoldsTest, HoldsDirectoriesAreNoRepositories)
{
    std::string d = push_blob("a", "bytes of a");
    ASSERT_EQ(reg_repo_blob_link("a/b", d.c_str()), 0);
    put_manifest("a", "t", image_manifest(d, {d}));
    put_manifest("a/b", "t", image_manifest(d, {d}));
    const char *json = reg_catalog_page_json(-1, nullptr, nullptr, 0);
    ASSERT_NE(json, nullptr) << reg_storage_last_error();
    EXPECT_STREQ(json, R"({"repositories":["a","a/b"]})");
}

// A store made by the code before holds: blobs and manifests, no holds and
// no marker. Every pull that worked must still work, before and after the
// upgrade, and after it the isolation holds. Only that first upgrade gives
// holds: on a store that enforces them, a manifest proves nothing.
TEST_F(HoldsTest, AnOldStoreServesAsBeforeUntilItsUpgradeLinksWhatManifestsName)
{
    ASSERT_TRUE(fs::remove(root_ + "/repository-holds"));
    ASSERT_EQ(reg_storage_init(root_.c_str()), 0);
    EXPECT_FALSE(fs::exists(root_ + "/repository-holds")) << "opening an old store does not mark it";
    EXPECT_EQ(reg_storage_holds_complete(), 0);

    const std::string config = store_blob("config of app");
    const std::string layer1 = store_blob("layer one");
    const std::string layer2 = store_blob("layer two");
    const std::string loose = store_blob("named by no manifest");
    const std::string missing = digest_of("named but never stored");
    for (const std::string &d : {config, layer1, layer2, loose})
        EXPECT_EQ(reg_repo_blob_held("nobody/pushed/here", d.c_str()), 1) << "not upgraded: served as before";
    EXPECT_EQ(reg_repo_blob_held("lib/app", missing.c_str()), 0);

    put_manifest("lib/app", "v1", image_manifest(config, {layer1, layer2}));
    put_manifest("other", "v1", image_manifest(config, {}));
    // Even here a manifest names only stored blobs.
    char digest[REG_DIGEST_BUF] = {};
    const std::string names_missing = image_manifest(config, {layer1, missing});
    EXPECT_EQ(reg_manifest_put("lib/app", "v2", names_missing.data(), names_missing.size(), nullptr, digest), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_BLOB_UNKNOWN);
    // An index names manifests, which are no blobs to hold.
    const std::string listed = digest_of(image_manifest(config, {}));
    const std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                              R"("manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                              R"("digest":")" +
                              listed + R"(","size":1}]})";
    char index_digest[REG_DIGEST_BUF] = {};
    ASSERT_EQ(reg_manifest_put_index("other", "multi", index.data(), index.size(),
                                     "application/vnd.oci.image.index.v1+json", index_digest),
              0)
        << reg_storage_last_error();

    int64_t repos = -1, linked = -1;
    ASSERT_EQ(reg_storage_upgrade_holds(&repos, &linked), 0) << reg_storage_last_error();
    EXPECT_EQ(repos, 2);
    EXPECT_EQ(linked, 4); // lib/app: config, layer1, layer2; other: config
    EXPECT_EQ(reg_storage_holds_complete(), 1);

    struct Case {
        const char *repo;
        const std::string &digest;
        int held;
    };
    const Case kCases[] = {
        {"lib/app", config, 1}, {"lib/app", layer1, 1},  {"lib/app", layer2, 1},
        {"lib/app", loose, 0},  {"lib/app", missing, 0}, {"other", config, 1},
        {"other", layer1, 0},   {"other", layer2, 0},    {"nobody", config, 0},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(reg_repo_blob_held(c.repo, c.digest.c_str()), c.held) << c.repo << " " << c.digest;

    // A hold given up after the upgrade is not given back by another one,
    // although a stored manifest still names the blob.
    ASSERT_EQ(reg_repo_blob_unlink("lib/app", layer1.c_str()), 0);
    ASSERT_EQ(reg_storage_upgrade_holds(&repos, &linked), 0);
    EXPECT_EQ(linked, 0);
    EXPECT_EQ(reg_repo_blob_held("lib/app", layer1.c_str()), 0);
}

} // namespace
