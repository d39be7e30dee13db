// verify on a repository that holds blobs but stores no manifest (its blobs
// pushed and its manifest not yet, or every manifest deleted): its holds
// are checked like any other repository's.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "temp_root.h"

namespace {

TEST(VerifyHoldsOnlyTest, ARepositoryWithHoldsAndNoManifestIsChecked)
{
    char tmpl[] = "/tmp/reg_verify_holds.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string root = std::string(tmpl) + "/store";
    ASSERT_EQ(reg_storage_init(root.c_str()), 0) << reg_storage_last_error();
    const std::string bytes = "pushed, manifest never came";
    const std::string digest = digest_of(bytes);
    char uuid[REG_UUID_BUF] = {}, stored[REG_DIGEST_BUF] = {};
    ASSERT_EQ(reg_blob_start_repo_upload("lonely", uuid), 0);
    ASSERT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0);
    ASSERT_EQ(reg_blob_finish_repo_upload("lonely", uuid, digest.c_str(), stored), 0) << reg_storage_last_error();
    // The bytes vanish behind the hold's back.
    std::filesystem::remove(root + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7));

    std::vector<std::string> found;
    reg_verify_options opt{};
    opt.ctx = &found;
    opt.report = [](void *ctx, const reg_verify_finding *f) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::string(f->label) + " " + f->path);
    };
    reg_verify_result r{};
    ASSERT_EQ(reg_verify(&opt, &r), 0) << reg_storage_last_error();
    EXPECT_EQ(r.repositories, 1);
    EXPECT_EQ(found, std::vector<std::string>{"hold-dangling repositories/lonely/_layers/" + digest.substr(7)});
    reg_storage_cleanup();
    std::filesystem::remove_all(tmpl);
}

} // namespace
