// Who may read what the store writes: its owner alone, or also the group of
// a set-group-ID root directory. Every kind of file is made the way its
// writer makes it (blob upload and finish, hold, manifest, tag, lock).
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

class StoreModesTest : public TempDirTest {
protected:
    // One pushed image and an upload left open.
    void fill(const std::string &root)
    {
        ASSERT_EQ(reg_storage_init(root.c_str()), 0) << reg_storage_last_error();
        const std::string bytes = R"({"architecture":"amd64"})";
        const std::string digest = digest_of(bytes);
        char uuid[REG_UUID_BUF] = {}, stored[REG_DIGEST_BUF] = {};
        ASSERT_EQ(reg_blob_start_repo_upload("team/app", uuid), 0) << reg_storage_last_error();
        ASSERT_EQ(reg_blob_append_chunk(uuid, bytes.data(), bytes.size()), 0);
        ASSERT_EQ(reg_blob_finish_repo_upload("team/app", uuid, digest.c_str(), stored), 0);
        ASSERT_EQ(reg_blob_start_repo_upload("team/app", uuid), 0);
        const std::string body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                                 R"("config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                                 digest + R"(","size":1},"layers":[]})";
        char manifest[REG_DIGEST_BUF] = {};
        ASSERT_EQ(reg_manifest_put("team/app", "v1", body.data(), body.size(),
                                   "application/vnd.oci.image.manifest.v1+json", manifest),
                  0)
            << reg_storage_last_error();
        reg_storage_cleanup();
    }

    // Every file and directory below root (and root) whose mode grants more
    // than allowed, or which lacks the set-group-ID bit where wanted.
    static std::vector<std::string> wrong(const std::string &root, mode_t dir_mode, mode_t file_mode, gid_t gid)
    {
        std::vector<std::string> out;
        const auto check = [&](const fs::path &p) {
            struct stat st;
            if (lstat(p.c_str(), &st) != 0)
                return out.push_back(p.string() + ": cannot stat");
            mode_t want = S_ISDIR(st.st_mode) ? dir_mode : file_mode;
            if ((st.st_mode & 07777) != want || st.st_gid != gid) {
                char m[16];
                snprintf(m, sizeof m, "%04o", static_cast<unsigned>(st.st_mode & 07777));
                out.push_back(p.string() + ": " + m + " gid " + std::to_string(st.st_gid));
            }
        };
        check(root);
        for (const auto &e : fs::recursive_directory_iterator(root))
            check(e.path());
        return out;
    }
};

TEST_F(StoreModesTest, TheOwnerAloneReadsAStoreByDefault)
{
    umask(022); // what a shell usually leaves a process
    const std::string root = path("store");
    fill(root);
    EXPECT_EQ(wrong(root, 0700, 0600, getegid()), std::vector<std::string>{});
}

TEST_F(StoreModesTest, ASetGroupIdRootSharesTheStoreWithItsGroupForReading)
{
    umask(0);
    const std::string root = path("shared");
    fs::create_directories(root);
    // A group other than this process's own, where there is one to give.
    gid_t gid = getegid();
    if (geteuid() == 0)
        if (const group *g = getgrnam("nogroup"))
            gid = g->gr_gid;
    ASSERT_EQ(chown(root.c_str(), static_cast<uid_t>(-1), gid), 0);
    ASSERT_EQ(chmod(root.c_str(), 02750), 0);
    fill(root);
    EXPECT_EQ(wrong(root, 02750, 0640, gid), std::vector<std::string>{});
}

} // namespace
