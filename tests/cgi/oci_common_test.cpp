// Registry protocol layer: the repository-name rule, the split of a request
// path, and the discovery of the storage root (run in a forked child, since its flag lives for the
// process).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "hv_cgi.h"
#include "oci_common.h"
#include "subprocess.h"

using cgitest::kReturned;
using cgitest::Outcome;
using cgitest::run_in_child;

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------- names

TEST(OciRepoName, AcceptsByTheProtocolRule)
{
    // A 255-character name is the longest accepted; the refusal table checks that 256 characters
    // are refused.
    const std::string longest(255, 'a');
    // "a-/-b" is accepted even though "a-" and "-a" are refused on their own, so the separator
    // rule applies only at the two ends of the whole name. "a/./b" passes here even though the
    // shape test below classes it as an alias.
    for (const std::string &name : {std::string("library/app"), std::string("a"), std::string("A1"),
                                    std::string("a.b-c_d/e"), std::string("a/./b"), std::string("a-/-b"), longest}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(oci_valid_repo_name(name.c_str()), 1);
    }
}

TEST(OciRepoName, RefusesByTheProtocolRule)
{
    // Refused cases include an empty name, a leading, trailing or doubled slash, '-', '.' or '_'
    // at either end, spaces and other punctuation, non-ASCII bytes, a newline, 256 characters, and
    // ".." anywhere, even inside a component.
    for (const std::string &name :
         {std::string(""), std::string("/a"), std::string("a/"), std::string("a//b"), std::string("-a"),
          std::string("a-"), std::string(".a"), std::string("a."), std::string("_a"), std::string("a b"),
          std::string("a:b"), std::string("a@b"), std::string("a\\b"), std::string("caf\xc3\xa9"), std::string("a\nb"),
          std::string(256, 'a'), std::string("/"),
          // The storage's rule too: no ".." anywhere.
          std::string("a..b"), std::string("a/../b"), std::string("a/b..")}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(oci_valid_repo_name(name.c_str()), 0);
    }
    // A null name is expected to give 0, the same as any refused name.
    EXPECT_EQ(oci_valid_repo_name(nullptr), 0);
}

// ------------------------------------------------------------- path split

// Which names may create a repository, and which only reach one stored
// before the component rule.
TEST(OciRepoName, ComponentsThatCollideWithTheStoreOrAlias)
{
    struct Case {
        const char *name;
        oci_name_shape shape;
    };
    // "a//b" is RESERVED here although oci_valid_repo_name refuses it, so the shape is judged
    // separately from the name rule. "a/_/." has both a '_' component and a '.' component and is
    // expected to be ALIAS, so ALIAS outranks RESERVED.
    static const Case kCases[] = {
        {"library/app", OCI_NAME_PLAIN},  {"a", OCI_NAME_PLAIN},
        {"a.b/c_d-e", OCI_NAME_PLAIN},    {"a/_manifests/abc", OCI_NAME_RESERVED},
        {"x/_layers", OCI_NAME_RESERVED}, {"a/.git", OCI_NAME_RESERVED},
        {"_a", OCI_NAME_RESERVED},        {"a//b", OCI_NAME_RESERVED},
        {"a/./b", OCI_NAME_ALIAS},        {"a/..", OCI_NAME_ALIAS},
        {"./a", OCI_NAME_ALIAS},          {"a/_/.", OCI_NAME_ALIAS},
    };
    for (const Case &c : kCases)
        EXPECT_EQ(oci_repo_name_shape(c.name), c.shape) << c.name;
}

TEST(OciParsePath, SplitsAtTheFirstMarker)
{
    struct Case {
        std::string path;
        std::string name;
        std::string ref;
    };
    // These cases show the parse rules. One optional "v2/" prefix and any leading slashes are
    // dropped, so "/v2/v2/a" keeps "v2/a" and "/v2x" is not a prefix. Slashes after the marker are
    // skipped and one trailing slash is removed, so "latest//" becomes "latest/". Only the first
    // marker splits the path. A 300-byte reference is cut to 255 bytes to fit the 256-byte buffer.
    const Case kCases[] = {
        {"/v2/library/app/manifests/latest", "library/app", "latest"},
        {"library/app/manifests/latest", "library/app", "latest"},
        {"//v2/library/app/manifests/latest", "library/app", "latest"},
        {"/v2/library/app/manifests//latest/", "library/app", "latest"},
        {"/v2/library/app/manifests/latest//", "library/app", "latest/"},
        {"/v2/a/manifests/b/manifests/c", "a", "b/manifests/c"},
        {"/v2/library/app/manifests/", "library/app", ""},
        {"/v2/library/app/manifests///", "library/app", ""},
        {"/v2/v2/a/manifests/b", "v2/a", "b"},
        {"/v2x/manifests/b", "v2x", "b"},
        {"/v2/a/manifests/sha256:" + std::string(64, 'f'), "a", "sha256:" + std::string(64, 'f')},
        {"/v2/" + std::string(255, 'n') + "/manifests/r", std::string(255, 'n'), "r"},
        {"/v2/a/manifests/" + std::string(300, 'r'), "a", std::string(255, 'r')},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.path);
        // Both buffers are prefilled with 'x', so equal strings prove that the parser wrote its
        // own terminators.
        char name[256], ref[256];
        memset(name, 'x', sizeof name);
        memset(ref, 'x', sizeof ref);
        // ASSERT stops the case here, because after a failed parse the buffers would hold no
        // defined strings to compare.
        ASSERT_EQ(oci_parse_repo_marker(c.path.c_str(), "/manifests/", name, sizeof name, ref, sizeof ref), 1);
        EXPECT_EQ(std::string(name), c.name);
        EXPECT_EQ(std::string(ref), c.ref);
    }
}

TEST(OciParsePath, RefusesPathsWithoutAValidName)
{
    // Each path lacks a usable name: there is no marker, the name is empty or refused, it is 256
    // characters long, or the marker's case differs ("MANIFESTS").
    const std::string paths[] = {
        "/",
        "",
        "/v2",
        "/v2/",
        "/v2/manifests/latest",
        "/v2//app/manifests/latest",
        "/v2/a b/manifests/latest",
        "/v2/-a/manifests/latest",
        "/v2/a/tags/list",
        "/v2/" + std::string(256, 'n') + "/manifests/r",
        "/v2/a/MANIFESTS/b",
    };
    for (const std::string &p : paths) {
        SCOPED_TRACE(p);
        char name[256], ref[256] = "untouched";
        EXPECT_EQ(oci_parse_repo_marker(p.c_str(), "/manifests/", name, sizeof name, ref, sizeof ref), 0);
        // On these failures the reference buffer, preset to "untouched", is expected to be
        // emptied.
        EXPECT_STREQ(ref, "");
    }
}

TEST(OciParsePath, ArgumentsAndBuffers)
{
    char name[256] = "untouched", ref[256] = "untouched";
    EXPECT_EQ(oci_parse_repo_marker(nullptr, "/manifests/", name, sizeof name, ref, sizeof ref), 0);
    EXPECT_EQ(oci_parse_repo_marker("/v2/a/manifests/b", nullptr, name, sizeof name, ref, sizeof ref), 0);
    EXPECT_EQ(oci_parse_repo_marker("/v2/a/manifests/b", "/manifests/", nullptr, 256, ref, sizeof ref), 0);
    EXPECT_EQ(oci_parse_repo_marker("/v2/a/manifests/b", "/manifests/", name, 0, ref, sizeof ref), 0);
    EXPECT_STREQ(name, "untouched");
    EXPECT_STREQ(ref, "untouched");

    // Name only: no reference buffer, or one of size 0.
    EXPECT_EQ(oci_parse_repo_marker("/v2/a/b/tags/list", "/tags/", name, sizeof name, nullptr, 0), 1);
    EXPECT_STREQ(name, "a/b");
    // A reference buffer of size 0 is not written at all, so it keeps "untouched".
    EXPECT_EQ(oci_parse_repo_marker("/v2/a/manifests/b", "/manifests/", name, sizeof name, ref, 0), 1);
    EXPECT_STREQ(name, "a");
    EXPECT_STREQ(ref, "untouched");

    // The name must fit the caller's buffer whole.
    char small[4];
    // small[4] holds three characters plus the terminator. "abc" fits, but "abcd" is refused
    // outright rather than cut short, unlike an overlong reference.
    EXPECT_EQ(oci_parse_repo_marker("/v2/abc/manifests/b", "/manifests/", small, sizeof small, ref, sizeof ref), 1);
    EXPECT_STREQ(small, "abc");
    EXPECT_EQ(oci_parse_repo_marker("/v2/abcd/manifests/b", "/manifests/", small, sizeof small, ref, sizeof ref), 0);

    // A refused name stays in the buffer; the reference is left empty.
    EXPECT_EQ(oci_parse_repo_marker("/v2/a:b/manifests/c", "/manifests/", name, sizeof name, ref, sizeof ref), 0);
    // The refused name is still written to the buffer, which callers may rely on.
    EXPECT_STREQ(name, "a:b");
    EXPECT_STREQ(ref, "");
}

// ------------------------------------------------------------- storage root

class OciStorageRoot : public cgitest::TempDirTest {
protected:
    // Calls oci_init_storage in a child working in dir_, with
    // REGISTRY_STORAGE_ROOT set to env (unset when nullopt). Returns what
    // the calls returned, space separated.
    std::string init_in_child(std::optional<std::string> env, int calls = 1)
    {
        // The call runs in a forked child because the storage's opened state lasts for the
        // process, so each call needs a fresh process.
        Outcome r = run_in_child([&] {
            if (env)
                setenv("REGISTRY_STORAGE_ROOT", env->c_str(), 1);
            // If chdir fails, _exit ends the child before any call, so no result is printed.
            if (chdir(dir_.c_str()) != 0)
                _exit(3);
            // Results are printed separated by spaces, so two successful calls print "0 0".
            for (int i = 0; i < calls; i++)
                printf("%s%d", i ? " " : "", oci_init_storage());
        });
        EXPECT_EQ(r.status, kReturned);
        EXPECT_EQ(r.err, "");
        return r.out;
    }
    // A storage root was opened at rel (below dir_, or absolute).
    bool opened(const std::string &root) const
    {
        // A relative root is resolved under dir_; an absolute one is used as given.
        std::string p = root[0] == '/' ? root : path(root);
        // A root counts as opened only when both its config.json file and its blobs/sha256
        // directory exist.
        return fs::is_regular_file(p + "/config.json") && fs::is_directory(p + "/blobs/sha256");
    }
    // The entries of dir_ itself.
    std::set<std::string> top() const
    {
        std::set<std::string> out;
        // directory_iterator lists only the direct entries of dir_, so directories nested inside a
        // root do not appear.
        for (const auto &e : fs::directory_iterator(dir_))
            out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(OciStorageRoot, ConfigFileRules)
{
    struct Case {
        const char *label;
        std::string config;
        std::string root; // the directory expected below dir_
    };
    // The 2100 spaces of padding push the key past the first 2047 bytes, where the config search
    // no longer finds it.
    const std::string pad(2100, ' ');
    // The key must be spelled exactly and followed directly by a colon. "storage_root" is
    // preferred over "registry_storage_root" even when its value is empty, and an empty value
    // falls back to "registry_storage". Escapes are not decoded. A number value does not stop the
    // search, so the next quoted text "x" becomes the root. The search also ends at an embedded
    // NUL.
    const Case kCases[] = {
        {"storage_root", "{\"storage_root\": \"cfg_root\"}", "cfg_root"},
        {"storage_root, no space", "{\"storage_root\":\"cfg_root\"}", "cfg_root"},
        {"registry_storage_root", "{\"registry_storage_root\": \"reg_root\"}", "reg_root"},
        {"both keys", "{\"registry_storage_root\":\"reg_root\",\"storage_root\":\"cfg_root\"}", "cfg_root"},
        {"space before colon", "{\"storage_root\" : \"cfg_root\"}", "registry_storage"},
        {"other spelling", "{\"Storage_Root\":\"cfg_root\"}", "registry_storage"},
        {"escapes kept", "{\"storage_root\":\"D:\\\\reg\"}", "D:\\\\reg"},
        {"not a string", "{\"storage_root\":5,\"x\":\"y\"}", "x"},
        {"empty value", "{\"storage_root\":\"\"}", "registry_storage"},
        {"storage_root wins even when empty", "{\"storage_root\":\"\",\"registry_storage_root\":\"reg_root\"}",
         "registry_storage"},
        {"no closing quote", "{\"storage_root\":\"cfg_root", "registry_storage"},
        {"key beyond 2047 bytes", "{" + pad + "\"storage_root\":\"cfg_root\"}", "registry_storage"},
        {"NUL before the key", std::string("{\0\"storage_root\":\"cfg_root\"}", 28), "registry_storage"},
        {"no key", "{}", "registry_storage"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // dir_ is recreated for every case so that the root of the previous case is not counted by
        // top().
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        put_file(path("config.json"), c.config);
        // Passing nullopt leaves REGISTRY_STORAGE_ROOT unset, so config.json decides the root.
        EXPECT_EQ(init_in_child(std::nullopt), "0");
        EXPECT_TRUE(opened(c.root));
        // The storage also creates each backslash-ended prefix of a root as a
        // directory of its own; only roots without one are compared whole.
        if (c.root.find('\\') == std::string::npos) {
            // Besides config.json, the only entry expected in dir_ is the root itself.
            EXPECT_EQ(top(), (std::set<std::string>{"config.json", c.root}));
        }
    }
}

TEST_F(OciStorageRoot, AbsoluteRootFromConfig)
{
    // An absolute storage_root is used as given, not joined to the working directory.
    put_file(path("config.json"), "{\"storage_root\": \"" + path("abs/reg") + "\"}");
    EXPECT_EQ(init_in_child(std::nullopt), "0");
    EXPECT_TRUE(opened(path("abs/reg")));
}

TEST_F(OciStorageRoot, WithoutConfigTheDefaultIsUsed)
{
    EXPECT_EQ(init_in_child(std::nullopt), "0");
    EXPECT_TRUE(opened("registry_storage"));
    // When there is no config.json, none is created; only the default root appears.
    EXPECT_EQ(top(), (std::set<std::string>{"registry_storage"}));
}

TEST_F(OciStorageRoot, EnvironmentWinsOverConfig)
{
    put_file(path("config.json"), "{\"storage_root\":\"cfg_root\"}");
    EXPECT_EQ(init_in_child(path("env_root")), "0");
    EXPECT_TRUE(opened(path("env_root")));
    EXPECT_EQ(top(), (std::set<std::string>{"config.json", "env_root"}));
}

TEST_F(OciStorageRoot, EmptyEnvironmentCountsAsUnset)
{
    put_file(path("config.json"), "{\"storage_root\":\"cfg_root\"}");
    // An empty REGISTRY_STORAGE_ROOT is treated like an unset one, so the config's relative root
    // is used.
    EXPECT_EQ(init_in_child(std::string()), "0");
    EXPECT_TRUE(opened("cfg_root"));
}

// A root too long to keep whole is refused, never cut to the name of some
// other directory (nor replaced by the default) where the registry would
// then be created. 1023 characters still fit.
TEST_F(OciStorageRoot, RootTooLongIsRefusedNotCut)
{
    std::string root = path("r/");
    // The loop appends 10-byte components until the path exceeds 1100 bytes. fits keeps the first
    // 1023 bytes and then drops any trailing slashes.
    while (root.size() < 1100)
        root += "abcdefghi/";
    std::string fits = root.substr(0, 1023);
    while (fits.back() == '/')
        fits.pop_back();

    // The overlong root is refused, and not even its first directory "r" is created.
    EXPECT_NE(init_in_child(root), "0");
    EXPECT_FALSE(fs::exists(path("r")));

    // A config root of 1024 bytes is refused too, and the default is not used instead: dir_ still
    // holds only config.json.
    put_file(path("config.json"), "{\"storage_root\":\"" + std::string(1024, 'v') + "\"}");
    EXPECT_NE(init_in_child(std::nullopt), "0");
    EXPECT_EQ(top(), (std::set<std::string>{"config.json"}));

    EXPECT_EQ(init_in_child(fits), "0");
    EXPECT_TRUE(opened(fits));
}

TEST_F(OciStorageRoot, SecondCallIsFreeOnceOpen)
{
    // After the first call succeeds, the second returns 0 without reading the changed variable, so
    // "second" is never created.
    Outcome r = run_in_child([&] {
        setenv("REGISTRY_STORAGE_ROOT", path("first").c_str(), 1);
        printf("%d", oci_init_storage());
        setenv("REGISTRY_STORAGE_ROOT", path("second").c_str(), 1);
        printf(" %d", oci_init_storage());
    });
    EXPECT_EQ(r.out, "0 0");
    EXPECT_TRUE(opened("first"));
    EXPECT_FALSE(fs::exists(path("second")));
}

TEST_F(OciStorageRoot, FailureIsReturnedAndRetried)
{
    // A regular file named "file" makes file/sub impossible to create. The failed call returns -1
    // and leaves the storage unopened, so the next call tries again with the new root.
    put_file(path("file"), "x");
    Outcome r = run_in_child([&] {
        setenv("REGISTRY_STORAGE_ROOT", path("file/sub").c_str(), 1);
        printf("%d", oci_init_storage());
        setenv("REGISTRY_STORAGE_ROOT", path("good").c_str(), 1);
        printf(" %d", oci_init_storage());
    });
    EXPECT_EQ(r.out, "-1 0");
    EXPECT_TRUE(opened("good"));
}

} // namespace
