// Tags published whole: in a store marked for it the tag list takes every
// tag directory for a tag without reading its link, so whatever the store
// does to a tag (a store, a move to another manifest, a deletion by tag or
// by digest, a writer killed halfway) the tags directory holds exactly the
// tags a lookup serves, and nothing a writer left halfway.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "manifest.h"
#include "reg_storage.h"
#include "temp_root.h"

namespace fs = std::filesystem;

namespace {

constexpr char kRepo[] = "library/app";
// Where the killed writer says it has got to the lock.
int s_ready_fd = -1;

std::string manifest_body(char layer_digit)
{
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" + std::string(64, 'c') +
           "\"},\"layers\":[{\"digest\":\"sha256:" + std::string(64, layer_digit) + "\"}]}";
}

class TagPublishTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_EQ(reg_storage_init(path("root").c_str()), 0) << reg_storage_last_error();
        ASSERT_TRUE(fs::exists(path("root/tags-published"))) << "a new store is marked";
    }
    static std::string put(const char *tag, char layer_digit)
    {
        const std::string body = manifest_body(layer_digit);
        hold_named_blobs(kRepo, body);
        char digest[REG_DIGEST_BUF] = {};
        EXPECT_EQ(reg_manifest_put(kRepo, tag, body.data(), body.size(), nullptr, digest), 0)
            << reg_storage_last_error();
        return digest;
    }
    std::string tags_dir() const { return path("root/repositories/library/app/_manifests/tags"); }
    // Every entry of the tags directory, in byte order.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(tags_dir(), ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The entries a lookup by tag serves.
    std::vector<std::string> served() const
    {
        std::vector<std::string> out;
        for (const std::string &tag : entries()) {
            char ct[REG_CONTENT_TYPE_BUF];
            char digest[REG_DIGEST_BUF];
            if (reg_manifest_get(kRepo, tag.c_str(), ct, digest) != nullptr)
                out.push_back(tag);
        }
        return out;
    }
    static std::string listed()
    {
        const char *doc = reg_tags_page_json(kRepo, -1, nullptr, nullptr, 0);
        return doc ? doc : "<failed>";
    }
    static std::string doc_of(const std::vector<std::string> &tags)
    {
        std::string doc = std::string("{\"name\":\"") + kRepo + "\",\"tags\":[";
        for (size_t i = 0; i < tags.size(); ++i)
            doc += (i ? ",\"" : "\"") + tags[i] + "\"";
        return doc + "]}";
    }
};

// After each step the tags directory holds the tags and nothing else, each
// served, and the list names them.
TEST_F(TagPublishTest, EveryChangeLeavesOnlyWholeTags)
{
    std::string first;
    struct Step {
        const char *label;
        std::function<void()> run;
        std::vector<std::string> tags;
    };
    const Step kSteps[] = {
        {"a new tag", [&] { first = put("v1", '1'); }, {"v1"}},
        {"two more",
         [] {
             put("v2", '2');
             put("latest", '1');
         },
         {"latest", "v1", "v2"}},
        {"a tag moved to another manifest", [] { put("latest", '2'); }, {"latest", "v1", "v2"}},
        {"a deletion by tag",
         [] { ASSERT_EQ(reg_manifest_delete(kRepo, "v2"), 0) << reg_storage_last_error(); },
         {"latest", "v1"}},
        {"a deletion by digest takes its tags",
         [&] { ASSERT_EQ(reg_manifest_delete_digest(kRepo, first.c_str()), 0) << reg_storage_last_error(); },
         {"latest"}},
    };
    for (const Step &s : kSteps) {
        SCOPED_TRACE(s.label);
        s.run();
        EXPECT_EQ(entries(), s.tags);
        EXPECT_EQ(served(), s.tags);
        EXPECT_EQ(listed(), doc_of(s.tags));
    }
    char ct[REG_CONTENT_TYPE_BUF];
    char digest[REG_DIGEST_BUF];
    ASSERT_NE(reg_manifest_get(kRepo, "latest", ct, digest), nullptr);
    EXPECT_EQ(std::string(digest), digest_of(manifest_body('2')));
}

// A writer killed after it has written everything but before it takes the
// repository's lock leaves its tag's directory under a staging name: the
// tag is neither listed nor served, and a later store of the tag publishes
// it. Nor is a staging directory served by its own name, counted or listed.
TEST_F(TagPublishTest, AStoreKilledHalfwayLeavesNoTag)
{
    put("v1", '1');
    const std::string body = manifest_body('2');
    hold_named_blobs(kRepo, body);
    ASSERT_TRUE(kill_when_ready([&](int ready) {
        s_ready_fd = ready;
        manifest_store_before_locks = [](const char *) {
            (void)!write(s_ready_fd, "x", 1);
            pause();
        };
        char digest[REG_DIGEST_BUF];
        (void)reg_manifest_put(kRepo, "v2", body.data(), body.size(), nullptr, digest);
    }));
    const std::vector<std::string> left = entries();
    ASSERT_EQ(left.size(), 2u);
    const std::string staging = left[0];
    EXPECT_EQ(staging.rfind(".tag-", 0), 0u) << staging;
    EXPECT_EQ(served(), std::vector<std::string>{"v1"});
    EXPECT_EQ(listed(), doc_of({"v1"}));
    // A deletion killed after its rename leaves the whole tag directory,
    // link and all, under its staging name: no listing takes it either.
    const std::string gone = ".tag-old.1.1.1";
    fs::copy(tags_dir() + "/v1", tags_dir() + "/" + gone, fs::copy_options::recursive);
    char ct[REG_CONTENT_TYPE_BUF];
    char digest[REG_DIGEST_BUF];
    EXPECT_EQ(reg_manifest_get(kRepo, gone.c_str(), ct, digest), nullptr);
    EXPECT_EQ(listed(), doc_of({"v1"}));
    EXPECT_STREQ(reg_tags_list_json(kRepo), doc_of({"v1"}).c_str());
    reg_stats stats{};
    ASSERT_EQ(reg_storage_stats(&stats, nullptr, nullptr), 0) << reg_storage_last_error();
    EXPECT_EQ(stats.tags, 1);

    put("v2", '2');
    EXPECT_EQ(listed(), doc_of({"v1", "v2"}));
    // The upgrade takes what the killed writer left.
    int64_t repos = 0, removed = 0;
    ASSERT_EQ(reg_storage_publish_tags(&repos, &removed), 0) << reg_storage_last_error();
    EXPECT_EQ(removed, 2);
    EXPECT_EQ(entries(), (std::vector<std::string>{"v1", "v2"}));
}

// A store of an older version is listed by the links until the upgrade,
// which removes the tag directories without one and marks the store.
TEST_F(TagPublishTest, UpgradeMarksAnOlderStore)
{
    put("v1", '1');
    ASSERT_TRUE(fs::remove(path("root/tags-published")));
    fs::create_directories(tags_dir() + "/gone/current"); // an older deletion's leftover
    EXPECT_EQ(listed(), doc_of({"v1"}));
    int64_t repos = 0, removed = 0;
    ASSERT_EQ(reg_storage_publish_tags(&repos, &removed), 0) << reg_storage_last_error();
    EXPECT_EQ(repos, 1);
    EXPECT_EQ(removed, 1);
    EXPECT_TRUE(fs::exists(path("root/tags-published")));
    EXPECT_EQ(entries(), std::vector<std::string>{"v1"});
    EXPECT_EQ(listed(), doc_of({"v1"}));
}

} // namespace
