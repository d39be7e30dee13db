// Test helper for the storage library: a repository made to hold the blobs
// a manifest names, so that tests of what a store writes can name made-up
// digests. Header-only.
#ifndef TESTS_STORAGE_HELD_BLOBS_H
#define TESTS_STORAGE_HELD_BLOBS_H

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "fs.h"
#include "holds.h"
#include "ident.h"
#include "layout.h"
#include "reg_storage.h"

// Makes repo hold every blob a manifest body names, as an upload would: some
// bytes under each digest (what they are does not matter to a manifest
// store), then the hold; and makes every manifest an index lists present,
// as a stand-in body file of its own (no media type, no revision link). For
// tests of what a store writes, whose bodies name made-up digests; the
// storage must be open.
inline void hold_named_blobs(const char *repo, std::string_view body)
{
    manifest_links links;
    // A name the store refuses gets nothing: the store is to report it.
    if (!repo_name_creatable(repo) || manifest_links_read(body.data(), body.size(), &links) != 0)
        return;
    for (const std::string &digest : links.blobs) {
        char path[REG_PATH_BUF];
        blob_path_for_digest(digest.c_str(), path, sizeof path);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        if (!file_exists(path)) {
            ASSERT_EQ(write_file(path, "x", 1), 0) << path;
        }
        ASSERT_EQ(reg_repo_blob_link(repo, digest.c_str()), 0) << reg_storage_last_error();
    }
    for (const std::string &digest : links.manifests) {
        char path[REG_PATH_BUF];
        manifest_body_path(repo, digest.c_str() + DIGEST_PREFIX_LEN, path, sizeof path);
        if (file_exists(path))
            continue;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_EQ(write_file(path, "{}", 2), 0) << path;
    }
}

#endif
