// Deleting a manifest by digest as the registry API means it: the manifest
// and every tag naming it go; other manifests and their tags stay.
#include <gtest/gtest.h>

#include <string>

#include "reg_storage.h"
#include "temp_root.h"

namespace {

// Every body made here has the same config digest, 64 'c' digits, and one layer whose digest is 64
// copies of layer_digit. Two calls with the same digit give the same bytes and so the same
// manifest digest; different digits give different manifests.
std::string manifest_body(char layer_digit)
{
    const std::string d(64, layer_digit);
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" + std::string(64, 'c') +
           "\"},\"layers\":[{\"digest\":\"sha256:" + d + "\"}]}";
}

class PurgeTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // An ASSERT in SetUp ends the test before its body runs, so no test works on storage that
        // failed to initialise.
        ASSERT_EQ(reg_storage_init(path("root").c_str()), 0) << reg_storage_last_error();
    }
    // Returns the whole digest string, "sha256:" and 64 digits. If the put fails, the EXPECT
    // records it and the zeroed buffer makes the result empty.
    std::string put(const std::string &ref, const std::string &body)
    {
        char digest[REG_DIGEST_BUF] = {};
        hold_named_blobs("library/app", body);
        EXPECT_EQ(reg_manifest_put("library/app", ref.c_str(), body.data(), body.size(), nullptr, digest), 0)
            << reg_storage_last_error();
        return digest;
    }
    // True when the tag or digest reference resolves. The media type and digest written into the
    // buffers are ignored.
    bool found(const std::string &ref)
    {
        char ct[REG_CONTENT_TYPE_BUF] = {};
        char digest[REG_DIGEST_BUF] = {};
        return reg_manifest_get("library/app", ref.c_str(), ct, digest) != nullptr;
    }
};

TEST_F(PurgeTest, RemovesTheManifestAndEveryTagNamingIt)
{
    const std::string a = put("v1", manifest_body('1'));
    // Storing the same bytes under a second tag yields the same digest, so "v1" and "latest" both
    // name manifest a.
    EXPECT_EQ(put("latest", manifest_body('1')), a);
    const std::string b = put("v2", manifest_body('2'));

    ASSERT_EQ(reg_manifest_delete_digest("library/app", a.c_str()), 0) << reg_storage_last_error();
    EXPECT_FALSE(found("v1"));
    EXPECT_FALSE(found("latest"));
    EXPECT_FALSE(found(a));
    // Dropping the 7 characters of "sha256:" leaves the 64 digits that name the body file and its
    // revision directory.
    const std::string hex = a.substr(7);
    const std::string dir = path("root/repositories/library/app/_manifests/");
    // Each file the manifest had, whether body, .ct file or revision link, is expected to read
    // back as the "<missing>" marker.
    EXPECT_EQ(slurp(dir + hex), "<missing>");
    EXPECT_EQ(slurp(dir + hex + ".ct"), "<missing>");
    EXPECT_EQ(slurp(dir + "revisions/sha256/" + hex + "/link"), "<missing>");
    // The other manifest and its tag are untouched.
    EXPECT_TRUE(found("v2"));
    EXPECT_TRUE(found(b));
    EXPECT_STREQ(reg_tags_list_json("library/app"), "{\"name\":\"library/app\",\"tags\":[\"v2\"]}");
}

TEST_F(PurgeTest, ManifestStoredByDigestOnlyIsRemoved)
{
    const std::string body = manifest_body('3');
    const std::string d = put("keep", body);
    // Deleting "keep", its only tag, removes the manifest itself, so the digest deletion that
    // follows has nothing to find.
    ASSERT_EQ(reg_manifest_delete("library/app", "keep"), 0);
    // Deleting the last tag already removed it: a second deletion is unknown.
    EXPECT_EQ(reg_manifest_delete_digest("library/app", d.c_str()), -1);
    // Stored by digest alone, without any tag.
    EXPECT_EQ(put(d, body), d);
    EXPECT_TRUE(found(d));
    ASSERT_EQ(reg_manifest_delete_digest("library/app", d.c_str()), 0) << reg_storage_last_error();
    EXPECT_FALSE(found(d));
}

TEST_F(PurgeTest, RefusesWhatIsNotStoredOrMalformed)
{
    const std::string stored = put("v1", manifest_body('4'));
    const std::string absent = "sha256:" + std::string(64, 'e');
    static const struct {
        const char *name;
        std::string digest;
        std::string message;
    } kCases[] = {
        {"library/app", absent, "manifest body not found: library/app@" + absent},
        {"library/app", "sha256:ABC", "invalid digest reference"},
        {"library/app", "latest", "invalid digest reference"},
        {"../escape", stored, "invalid repository name"},
        {"other/repo", stored, "manifest body not found: other/repo@" + stored},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.digest);
        // Each case fails with -1 and one exact message. A tag such as "latest" is not accepted as
        // a digest. "../escape" is refused as a name before any lookup. The stored digest is not
        // found in "other/repo", because repositories keep separate manifests.
        EXPECT_EQ(reg_manifest_delete_digest(c.name, c.digest.c_str()), -1);
        EXPECT_EQ(reg_storage_last_error(), c.message);
    }
    // None of the refused deletions touched the stored manifest.
    EXPECT_TRUE(found("v1"));
    EXPECT_EQ(reg_manifest_delete_digest(nullptr, stored.c_str()), -1);
    EXPECT_STREQ(reg_storage_last_error(), "NULL argument");
}

} // namespace
