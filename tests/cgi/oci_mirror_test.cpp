// The mirror setting: which repositories an entry mirrors, under which name
// upstream, the longest prefix winning, and the entries refused.
#include <string>

#include <gtest/gtest.h>

#include "oci_mirror.h"

namespace {

struct FindCase {
    const char *setting;
    const char *name;
    int found;
    const char *url;
    const char *remote;
};

TEST(OciMirrorFind, MapsNamesToUpstream)
{
    static const FindCase kCases[] = {
        {"https://up.example", "library/alpine", 1, "https://up.example", "library/alpine"},
        {"hub=https://up.example/library", "hub/alpine", 1, "https://up.example", "library/alpine"},
        {"hub/=https://up.example/library/", "hub/alpine", 1, "https://up.example", "library/alpine"},
        {"hub=https://up.example", "hub/x/y", 1, "https://up.example", "x/y"},
        {"hub=https://up.example/library", "hub", 1, "https://up.example", "library"},
        {"hub=https://up.example", "hubble/x", 0, "", ""},
        {"hub=https://up.example", "other", 0, "", ""},
        {"", "hub/x", 0, "", ""},
        {"hub=http://127.0.0.1:5000/lib", "hub/x", 1, "http://127.0.0.1:5000", "lib/x"},
        // The longest prefix wins, whatever the order.
        {"hub=https://a.example  hub/big=https://b.example/big", "hub/big/x", 1, "https://b.example", "big/x"},
        {"hub/big=https://b.example/big hub=https://a.example", "hub/bigger", 1, "https://a.example", "bigger"},
        {"hub=https://a.example https://all.example", "mine/app", 1, "https://all.example", "mine/app"},
    };
    for (const FindCase &c : kCases) {
        SCOPED_TRACE(std::string(c.setting) + " / " + c.name);
        oci_mirror_upstream up;
        ASSERT_EQ(oci_mirror_find(c.setting, c.name, &up), c.found);
        EXPECT_STREQ(up.url, c.url);
        EXPECT_STREQ(up.remote_name, c.remote);
    }
}

TEST(OciMirrorFind, RefusesMalformedEntries)
{
    static const char *const kRefused[] = {
        "up.example",                // no scheme
        "ftp://up.example",          // not HTTP
        "https://",                  // no host
        "=https://up.example",       // an empty prefix
        "hub=https://a.example bad", // one bad entry spoils the setting
        "hub=https://up.example",    // names "hub" upstream as nothing
    };
    for (const char *setting : kRefused) {
        SCOPED_TRACE(setting);
        oci_mirror_upstream up;
        EXPECT_EQ(oci_mirror_find(setting, "hub", &up), -1);
    }
}

} // namespace
