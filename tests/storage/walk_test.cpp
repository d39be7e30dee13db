// The walks of the store: which directories are repositories, which tag
// directories are tags, which files are manifest bodies and holds, over one
// store laid out by hand with nested names, names stored under reserved
// components before the name rule, and symbolic links, dangling or not.
// Then what the walks promise their users: a repository under a reserved
// name is listed, verified and collected like any other.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "state.h"
#include "temp_root.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace {

const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kDigestA = "sha256:" + kHexA;
const std::string kDigestB = "sha256:" + kHexB;

using names = std::vector<std::string>;

names sorted(names v)
{
    std::sort(v.begin(), v.end());
    return v;
}

int collect(const char *name, void *ctx)
{
    static_cast<names *>(ctx)->emplace_back(name);
    return 0;
}

class WalkTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_EQ(reg_storage_init(dir_.c_str()), 0) << reg_storage_last_error();
        outside_ = dir_ + "-outside";
        fs::create_directories(outside_ + "/evil/_manifests");
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(outside_, ec);
        TempDirTest::TearDown();
    }

    std::string repo(const std::string &name) const { return path("repositories/" + name); }
    void manifests(const std::string &name) const { fs::create_directories(repo(name) + "/_manifests"); }
    void tag(const std::string &name, const std::string &t, const std::string &link) const
    {
        std::string dir = repo(name) + "/_manifests/tags/" + t + "/current";
        fs::create_directories(dir);
        put_file(dir + "/link", link);
    }

    // The store every walk case looks at.
    void lay_out() const
    {
        for (const char *r : {"flat", "a/b", "a/b/c", "a/c", "_old/app", "x/_manifests", "x"})
            manifests(r);
        fs::create_directories(repo("held-only/_layers"));                  // holds, no manifests
        fs::create_directories(repo("empty/dir"));                          // neither
        fs::create_directories(repo("bad..name/_manifests"));               // refused by the name rule
        fs::create_directories(repo("x/_manifests/tags/t/_manifests"));     // the layout's own, never a repository
        fs::create_directory_symlink(outside_, repo("linked"));             // not followed
        fs::create_directory_symlink(outside_ + "/evil", repo("a/evil"));   // not followed
        fs::create_directory_symlink(outside_ + "/gone", repo("dangling")); // dangling

        tag("flat", "v1", kDigestA);
        tag("flat", "v2", kDigestB + "\n"); // names its digest, trailing byte and all
        tag("flat", "empty", "");
        tag("flat", "short", "sha256:abc");
        fs::create_directories(repo("flat") + "/_manifests/tags/no-link/current");
        put_file(repo("flat") + "/_manifests/tags/a-file", kDigestA);
        fs::create_directory_symlink(repo("flat") + "/_manifests/tags/v1", repo("flat") + "/_manifests/tags/linked");
        tag("x/_manifests", "old", kDigestA);

        put_file(repo("flat") + "/_manifests/" + kHexA, "{}");
        put_file(repo("flat") + "/_manifests/" + kHexA + ".ct", "type");
        put_file(repo("flat") + "/_manifests/" + kHexA + ".subject", kDigestB);
        put_file(repo("flat") + "/_manifests/" + std::string(63, 'c'), "{}");
        put_file(repo("flat") + "/_manifests/" + std::string(64, 'A'), "{}");
        fs::create_directories(repo("flat") + "/_manifests/" + std::string(64, 'd'));
        fs::create_symlink(outside_ + "/gone", repo("flat") + "/_manifests/" + kHexB); // dangling link

        fs::create_directories(repo("held-only/_layers"));
        put_file(repo("held-only/_layers/") + kHexA, kDigestA);
        put_file(repo("held-only/_layers/") + kHexB + ".released", kDigestB);
        put_file(repo("held-only/_layers/.lock"), "");
    }

    std::string outside_;
};

TEST_F(WalkTest, RepositoriesByFullName)
{
    lay_out();
    struct Case {
        repo_walk_kind kind;
        names want;
    };
    const Case kCases[] = {
        {REPO_WITH_MANIFESTS, {"_old/app", "a/b", "a/b/c", "a/c", "flat", "x", "x/_manifests"}},
        {REPO_WITH_MANIFESTS_OR_HOLDS, {"_old/app", "a/b", "a/b/c", "a/c", "flat", "held-only", "x", "x/_manifests"}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.kind);
        names got;
        ASSERT_EQ(repo_each(c.kind, collect, nullptr, &got), 0);
        EXPECT_EQ(sorted(got), c.want);
    }

    // Pruning a directory passes over everything below it.
    names got;
    const auto prune_a = [](const char *name, void *) { return std::string(name) == "a" ? 1 : 0; };
    ASSERT_EQ(repo_each(REPO_WITH_MANIFESTS, collect, prune_a, &got), 0);
    EXPECT_EQ(sorted(got), (names{"_old/app", "flat", "x", "x/_manifests"}));

    // A visit that stops the walk is what the walk returns.
    const auto stop = [](const char *, void *) { return 7; };
    EXPECT_EQ(repo_each(REPO_WITH_MANIFESTS, stop, nullptr, nullptr), 7);

    fs::remove_all(path("repositories"));
    got.clear();
    EXPECT_EQ(repo_each(REPO_WITH_MANIFESTS, collect, nullptr, &got), 0);
    EXPECT_TRUE(got.empty());
}

// The ordered walk visits what the walk finds, in the catalog's byte order
// ('/' included), from any point on, and stops when told.
TEST_F(WalkTest, OrderedWalkOfTheLaidOutStore)
{
    lay_out();
    manifests("a-b");
    manifests("a.b/c");
    manifests("a0");
    struct Case {
        const char *after;
        names want;
    };
    const Case kCases[] = {
        {nullptr, {"_old/app", "a-b", "a.b/c", "a/b", "a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a", {"a-b", "a.b/c", "a/b", "a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a/", {"a/b", "a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a/b", {"a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a/b/zz", {"a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a.b", {"a.b/c", "a/b", "a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a.b/c", {"a/b", "a/b/c", "a/c", "a0", "flat", "x", "x/_manifests"}},
        {"a/zzz/q", {"a0", "flat", "x", "x/_manifests"}},
        {"x", {"x/_manifests"}},
        {"x/_manifests/tags", {}},
        {"~", {}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.after ? c.after : "(null)");
        names got;
        ASSERT_EQ(repo_each_after(c.after, collect, &got), 0);
        EXPECT_EQ(got, c.want);
    }
    struct stop_after {
        names got;
        size_t left;
    } s{{}, 2};
    const auto take = [](const char *name, void *ctx) {
        stop_after *x = static_cast<stop_after *>(ctx);
        x->got.emplace_back(name);
        return --x->left == 0 ? 9 : 0;
    };
    EXPECT_EQ(repo_each_after("a", take, &s), 9);
    EXPECT_EQ(s.got, (names{"a-b", "a.b/c"}));

    fs::remove_all(path("repositories"));
    names none;
    EXPECT_EQ(repo_each_after(nullptr, collect, &none), 0);
    EXPECT_TRUE(none.empty());
}

// Random trees over components chosen so that '-', '.', '_', digits and
// capitals fall on both sides of '/': the ordered walk from any point must
// give exactly what the unordered walk gives, sorted and cut at that point.
TEST_F(WalkTest, OrderedWalkAgreesWithTheSortedWalk)
{
    static const char *const kParts[] = {"a", "a-b", "a.b", "a_", "ab", "a0", "A", "b", "b-", "_manifests", "0"};
    constexpr size_t kPartCount = sizeof kParts / sizeof kParts[0];
    uint32_t seed = 12345;
    const auto next = [&seed](uint32_t bound) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % bound;
    };
    for (int tree = 0; tree < 25; ++tree) {
        SCOPED_TRACE("tree " + std::to_string(tree));
        fs::remove_all(path("repositories"));
        fs::create_directories(path("repositories"));
        for (int i = 0; i < 40; ++i) {
            std::string name = kParts[next(kPartCount)];
            for (uint32_t depth = next(3); depth > 0; --depth)
                name += std::string("/") + kParts[next(kPartCount)];
            if (next(3) == 0)
                fs::create_directories(repo(name)); // a directory, no repository
            else
                manifests(name);
        }
        names all;
        ASSERT_EQ(repo_each(REPO_WITH_MANIFESTS, collect, nullptr, &all), 0);
        all = sorted(all);
        names afters = {""};
        for (const std::string &n : all) {
            afters.push_back(n);
            afters.push_back(n + "/");
            afters.push_back(n + "-");
            afters.push_back(n.substr(0, n.size() / 2));
        }
        for (int k = 0; k < 20; ++k)
            afters.push_back(std::string(kParts[next(kPartCount)]) + "/" + kParts[next(kPartCount)]);
        for (const std::string &after : afters) {
            names want;
            for (const std::string &n : all)
                if (n > after)
                    want.push_back(n);
            names got;
            ASSERT_EQ(repo_each_after(after.c_str(), collect, &got), 0);
            ASSERT_EQ(got, want) << "after \"" << after << "\"";
        }
    }
}

TEST_F(WalkTest, TagsBodiesAndHolds)
{
    lay_out();
    struct Case {
        const char *repo;
        names tags; // "tag=digest"
        names bodies;
        names holds;
        names hold_entries; // what gc's one listing gives: holds and released marks
    };
    const Case kCases[] = {
        {"flat", {"v1=" + kDigestA, "v2=" + kDigestB}, {kHexA, kHexB + " (link)"}, {}, {}},
        {"x/_manifests", {"old=" + kDigestA}, {}, {}, {}},
        {"x", {}, {}, {}, {}}, // x/_manifests is another repository, not x's body or tag
        {"held-only", {}, {}, {kHexA}, {kHexA + " hold", kHexB + " released"}},
        {"missing/repo", {}, {}, {}, {}},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.repo);
        names tags, bodies, holds;
        const auto on_tag = [](const char *t, const char *digest, void *ctx) {
            static_cast<names *>(ctx)->push_back(std::string(t) + "=" + digest);
            return 0;
        };
        const auto on_body = [](const char *hex, int is_link, void *ctx) {
            static_cast<names *>(ctx)->push_back(std::string(hex) + (is_link ? " (link)" : ""));
            return 0;
        };
        ASSERT_EQ(tag_each(c.repo, on_tag, &tags), 0);
        ASSERT_EQ(manifest_each(c.repo, on_body, &bodies), 0);
        ASSERT_EQ(hold_each(c.repo, collect, &holds), 0);
        names entries;
        const auto on_entry = [](int dir_fd, const char *entry, const char *hex, int released, void *ctx) {
            // The descriptor is the holds directory's: the entry is there.
            struct stat st;
            if (fstatat(dir_fd, entry, &st, AT_SYMLINK_NOFOLLOW) == 0)
                static_cast<names *>(ctx)->push_back(std::string(hex) + (released ? " released" : " hold"));
            return 0;
        };
        ASSERT_EQ(hold_entry_each(c.repo, on_entry, &entries), 0);
        EXPECT_EQ(sorted(entries), c.hold_entries);
        EXPECT_EQ(sorted(tags), c.tags);
        EXPECT_EQ(sorted(bodies), c.bodies);
        EXPECT_EQ(sorted(holds), c.holds);
    }
}

// A manifest stored under x/_manifests before the name rule is served by
// its name; the catalog, verification and garbage collection see it too, so
// its blobs are not swept from under it.
TEST_F(WalkTest, ARepositoryUnderAReservedNameIsListedVerifiedAndCollectedAlike)
{
    const std::string config = "{\"old\":true}";
    char uuid[REG_UUID_BUF];
    char digest[REG_DIGEST_BUF];
    ASSERT_EQ(reg_blob_start_repo_upload("x", uuid), 0) << reg_storage_last_error();
    ASSERT_EQ(reg_blob_append_chunk(uuid, config.data(), config.size()), 0);
    ASSERT_EQ(reg_blob_finish_repo_upload("x", uuid, digest_of(config).c_str(), digest), 0) << reg_storage_last_error();
    const std::string body =
        "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + digest_of(config) + "\"},\"layers\":[]}";
    hold_named_blobs("x", body);
    ASSERT_EQ(reg_manifest_put("x", "v1", body.data(), body.size(), nullptr, digest), 0) << reg_storage_last_error();
    // What the library wrote before the rule: the same files one level down.
    fs::rename(repo("x/_manifests"), path("moved"));
    fs::create_directories(repo("x"));
    fs::create_directories(repo("x/_manifests"));
    fs::rename(path("moved"), repo("x/_manifests/_manifests"));
    fs::rename(repo("x/_layers"), repo("x/_manifests/_layers"));
    // The blob is old enough to be swept if nothing held it.
    const std::string blob = path("blobs/sha256/" + digest_of(config).substr(7, 2) + "/" + digest_of(config).substr(7));
    const timespec old[2] = {{time(nullptr) - 7200, 0}, {time(nullptr) - 7200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, blob.c_str(), old, 0), 0);

    char ct[REG_CONTENT_TYPE_BUF];
    ASSERT_NE(reg_manifest_get("x/_manifests", "v1", ct, digest), nullptr) << reg_storage_last_error();

    const char *catalog = reg_catalog_page_json(-1, nullptr, nullptr, 0);
    ASSERT_NE(catalog, nullptr);
    EXPECT_STREQ(catalog, R"({"repositories":["x","x/_manifests"]})");

    reg_verify_result v{};
    ASSERT_EQ(reg_verify(nullptr, &v), 0) << reg_storage_last_error();
    EXPECT_EQ(v.manifests, 1);
    EXPECT_EQ(v.findings, 0);

    reg_gc_options options{};
    options.grace_seconds = 60;
    reg_gc_result r{};
    ASSERT_EQ(reg_gc(&options, &r), 0) << reg_storage_last_error();
    EXPECT_EQ(r.blobs, 0);
    EXPECT_EQ(r.holds, 0);
    EXPECT_TRUE(fs::exists(blob));
}

// Whoever calls, no repository is created under a reserved component, and
// one stored under it before the rule is still read and deleted.
TEST_F(WalkTest, NoRepositoryIsCreatedUnderAReservedName)
{
    const std::string config = "{}";
    char uuid[REG_UUID_BUF];
    char digest[REG_DIGEST_BUF];
    ASSERT_EQ(reg_blob_start_upload(uuid), 0);
    ASSERT_EQ(reg_blob_append_chunk(uuid, config.data(), config.size()), 0);
    ASSERT_EQ(reg_blob_finish_upload(uuid, digest_of(config).c_str(), digest), 0) << reg_storage_last_error();
    const std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + digest_of(config) + "\"}}";

    struct Case {
        const char *name;
        bool creatable;
    };
    const Case kCases[] = {
        {"x/_manifests", false}, {"_a/b", false}, {"a/.hidden", false}, {".x", false},  {"a\\_b", false},
        {"a/_layers", false},    {"a_b/c", true}, {"a.b/c-", true},     {"a/b_", true},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        const int want = c.creatable ? 0 : -1;
        set_error("%s", "sentinel");
        hold_named_blobs(c.name, body);
        EXPECT_EQ(reg_manifest_put(c.name, "v1", body.data(), body.size(), nullptr, digest), want);
        if (!c.creatable) {
            EXPECT_EQ(std::string(reg_storage_last_error()).rfind("invalid repository name", 0), 0u);
        }
        EXPECT_EQ(reg_repo_blob_link(c.name, digest_of(config).c_str()), want);
        char id[REG_UUID_BUF];
        EXPECT_EQ(reg_blob_start_repo_upload(c.name, id), want);
        EXPECT_EQ(fs::exists(repo(c.name)), c.creatable);
    }
    EXPECT_FALSE(fs::exists(repo("x")));

    // Stored before the rule: read and deleted by its name.
    hold_named_blobs("x", body);
    ASSERT_EQ(reg_manifest_put("x", "v1", body.data(), body.size(), nullptr, digest), 0);
    fs::rename(repo("x/_manifests"), path("moved"));
    fs::create_directories(repo("x/_manifests"));
    fs::rename(path("moved"), repo("x/_manifests/_manifests"));
    char ct[REG_CONTENT_TYPE_BUF];
    EXPECT_NE(reg_manifest_get("x/_manifests", "v1", ct, digest), nullptr) << reg_storage_last_error();
    EXPECT_EQ(reg_manifest_delete("x/_manifests", "v1"), 0) << reg_storage_last_error();
    EXPECT_EQ(reg_manifest_get("x/_manifests", "v1", ct, digest), nullptr);
}

} // namespace
