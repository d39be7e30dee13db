// What the pull-through cache stores: a manifest before the blobs and
// children it names (a push of the same body is refused), which then counts
// like any stored manifest: gc keeps the blobs it names once they are held,
// and digests are still checked.
#include <string>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "temp_root.h"

namespace {

class MirrorStoreTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_EQ(reg_storage_init(path("store").c_str()), 0) << reg_storage_last_error();
    }

    std::string image(const std::string &config, const std::string &layer)
    {
        return R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
               R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
               digest_of(config) + R"(","size":)" + std::to_string(config.size()) +
               R"(},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":")" + digest_of(layer) +
               R"(","size":)" + std::to_string(layer.size()) + "}]}";
    }

    void hold(const char *repo, const std::string &bytes)
    {
        char uuid[REG_UUID_BUF], stored[REG_DIGEST_BUF];
        ASSERT_EQ(reg_blob_start_repo_upload(repo, uuid), 0);
        ASSERT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(reg_blob_finish_repo_upload(repo, uuid, digest_of(bytes).c_str(), stored), 0)
            << reg_storage_last_error();
    }
};

TEST_F(MirrorStoreTest, StoresWhatItNamesBeforeItIsThere)
{
    const std::string body = image("config", "layer");
    char digest[REG_DIGEST_BUF];
    // A push must name what its repository holds; the cache's store need not.
    EXPECT_EQ(reg_manifest_put("hub/app", "v1", body.data(), body.size(), nullptr, digest), -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_BLOB_UNKNOWN);
    ASSERT_EQ(reg_mirror_manifest_put("hub/app", "v1", body.data(), body.size(), nullptr, digest), 0)
        << reg_storage_last_error();
    EXPECT_EQ(std::string(digest), digest_of(body));
    char type[REG_CONTENT_TYPE_BUF], got[REG_DIGEST_BUF];
    EXPECT_NE(reg_manifest_get("hub/app", "v1", type, got), nullptr);

    // An index is stored before its children, and known as an index.
    const std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json",)"
                              R"("manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                              digest_of("absent") + R"(","size":6}]})";
    EXPECT_EQ(reg_manifest_put_index("hub/app", "multi", index.data(), index.size(), nullptr, digest), -1);
    ASSERT_EQ(reg_mirror_manifest_put("hub/app", "multi", index.data(), index.size(), nullptr, digest), 0)
        << reg_storage_last_error();

    // Upstream's bytes must still be what the digest names.
    EXPECT_EQ(reg_mirror_manifest_put("hub/app", digest_of("other").c_str(), body.data(), body.size(), nullptr, digest),
              -1);
    EXPECT_EQ(reg_storage_last_error_kind(), REG_ERR_DIGEST);
}

TEST_F(MirrorStoreTest, GcKeepsTheBlobsACachedManifestNamesOnceHeld)
{
    const std::string body = image("config", "layer");
    char digest[REG_DIGEST_BUF];
    ASSERT_EQ(reg_mirror_manifest_put("hub/app", "v1", body.data(), body.size(), nullptr, digest), 0);
    ASSERT_NO_FATAL_FAILURE(hold("hub/app", "config"));
    ASSERT_NO_FATAL_FAILURE(hold("hub/app", "layer"));
    ASSERT_NO_FATAL_FAILURE(hold("hub/app", "unnamed"));
    reg_gc_options options{};
    reg_gc_result result{};
    ASSERT_EQ(reg_gc(&options, &result), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_repo_blob_held("hub/app", digest_of("config").c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("hub/app", digest_of("layer").c_str()), 1);
    EXPECT_EQ(reg_repo_blob_held("hub/app", digest_of("unnamed").c_str()), 0);
}

TEST_F(MirrorStoreTest, CoordinationFilesLieApartFromTheStore)
{
    char a[4096], b[4096];
    ASSERT_EQ(reg_mirror_path("lease", "sha256:aa", a, sizeof a), 0);
    ASSERT_EQ(reg_mirror_path("lease", "sha256:bb", b, sizeof b), 0);
    EXPECT_NE(std::string(a), std::string(b));
    EXPECT_EQ(std::string(a).rfind(path("store/mirror/lease/"), 0), 0u) << a;
    char small[8];
    EXPECT_EQ(reg_mirror_path("lease", "sha256:aa", small, sizeof small), -1);
}

} // namespace
