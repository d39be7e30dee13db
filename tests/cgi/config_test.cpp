// The configuration file as the programs read it (cgi_setting) and as the
// scripts read it (scripts/config_get.sh): the same answers from the same
// files, the environment before the file, edits seen without a restart, and
// errors for what cannot be read or parsed.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hv_cgi.h"
#include "subprocess.h"

namespace {

class ConfigFile : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        cgitest::TempDirTest::SetUp();
        conf_ = path("registry.conf");
        setenv("REGISTRY_CONFIG", conf_.c_str(), 1);
        unsetenv("REGISTRY_STORAGE_ROOT");
        unsetenv("REGISTRY_AUTH_REALM");
    }
    void TearDown() override
    {
        unsetenv("REGISTRY_CONFIG");
        unsetenv("REGISTRY_AUTH_REALM");
        cgi_config_refresh();
        cgitest::TempDirTest::TearDown();
    }
    // Writes the file anew (a new inode, as an editor's save gives) and has
    // the gateway look at it again, as it does before each request.
    void write_conf(const std::string &text)
    {
        const std::string tmp = conf_ + ".new";
        put_file(tmp, text);
        ASSERT_EQ(rename(tmp.c_str(), conf_.c_str()), 0);
        cgi_config_refresh();
    }
    // What scripts/config_get.sh prints for key, without its line feed, and
    // its exit status.
    cgitest::Outcome script(const std::string &key)
    {
        std::vector<std::string> env = {"PATH=/usr/bin:/bin", "REGISTRY_CONFIG=" + conf_};
        if (const char *realm = getenv("REGISTRY_AUTH_REALM"))
            env.push_back(std::string("REGISTRY_AUTH_REALM=") + realm);
        cgitest::Outcome o = cgitest::run_command({"/bin/sh", CONFIG_GET_SCRIPT, key, "fallback"}, env);
        if (!o.out.empty() && o.out.back() == '\n')
            o.out.pop_back();
        return o;
    }
    std::string conf_;
};

TEST_F(ConfigFile, ProgramsAndScriptsReadTheSameValues)
{
    struct Case {
        const char *text;
        const char *key; // the file's key; the setting is REGISTRY_<KEY>
        const char *want;
    } cases[] = {
        {"storage_root = /srv/reg\n", "storage_root", "/srv/reg"},
        {"  storage_root\t=\t/srv/reg  \r\n", "storage_root", "/srv/reg"},
        {"storage_root=/a\nstorage_root = /b\n", "storage_root", "/b"},
        {"# storage_root = /a\n\n   # x\nauth_realm = my realm = yes\n", "auth_realm", "my realm = yes"},
        {"# storage_root = /a\n", "storage_root", "fallback"},
        {"storage_root =\n", "storage_root", "fallback"},
        {"storage_root = /a", "storage_root", "/a"},
        {"storage_root_x = /a\n", "storage_root", "fallback"},
        {"", "storage_root", "fallback"},
    };
    for (const Case &c : cases) {
        write_conf(c.text);
        std::string setting = "REGISTRY_";
        for (const char *k = c.key; *k; ++k)
            setting += static_cast<char>(toupper(static_cast<unsigned char>(*k)));
        EXPECT_STREQ(cgi_config_error(), "") << c.text;
        EXPECT_STREQ(cgi_setting(setting.c_str(), "fallback"), c.want) << c.text;
        const cgitest::Outcome o = script(c.key);
        EXPECT_EQ(o.status, 0) << c.text << o.err;
        EXPECT_EQ(o.out, c.want) << c.text;
    }
}

TEST_F(ConfigFile, EnvironmentOverridesTheFile)
{
    write_conf("auth_realm = from file\n");
    EXPECT_STREQ(cgi_setting("REGISTRY_AUTH_REALM", ""), "from file");
    setenv("REGISTRY_AUTH_REALM", "from env", 1);
    EXPECT_STREQ(cgi_setting("REGISTRY_AUTH_REALM", ""), "from env");
    EXPECT_EQ(script("auth_realm").out, "from env");
    // Empty counts as unset, as for every variable.
    setenv("REGISTRY_AUTH_REALM", "", 1);
    EXPECT_STREQ(cgi_setting("REGISTRY_AUTH_REALM", ""), "from file");
    EXPECT_EQ(script("auth_realm").out, "from file");
}

TEST_F(ConfigFile, EditsAreSeenWithoutARestart)
{
    write_conf("storage_root = /one\n");
    EXPECT_STREQ(cgi_setting("REGISTRY_STORAGE_ROOT", ""), "/one");
    // Same size, same second: the inode still tells the new file apart.
    write_conf("storage_root = /two\n");
    EXPECT_STREQ(cgi_setting("REGISTRY_STORAGE_ROOT", ""), "/two");
    ASSERT_EQ(unlink(conf_.c_str()), 0);
    cgi_config_refresh();
    EXPECT_STREQ(cgi_setting("REGISTRY_STORAGE_ROOT", "gone"), "gone");
}

TEST_F(ConfigFile, BrokenFilesAreErrorsThatNameTheLine)
{
    struct Case {
        const char *text;
        const char *error_has;
    } cases[] = {
        {"storage_root /srv\n", "registry.conf:1:"},
        {"# fine\nauth_realm = r\nStorage_Root = /x\n", "registry.conf:3:"},
        {"= /x\n", "registry.conf:1:"},
        {"storage-root = /x\n", "registry.conf:1:"},
    };
    for (const Case &c : cases) {
        write_conf(c.text);
        EXPECT_NE(std::string(cgi_config_error()).find(c.error_has), std::string::npos)
            << c.text << " gave: " << cgi_config_error();
        const cgitest::Outcome o = script("storage_root");
        EXPECT_EQ(o.status, 2) << c.text;
        EXPECT_NE(o.err.find(c.error_has), std::string::npos) << o.err;
    }
    // The lines that parse still apply.
    write_conf("auth_realm = kept\nbroken line\n");
    EXPECT_STREQ(cgi_setting("REGISTRY_AUTH_REALM", ""), "kept");
    write_conf("auth_realm = kept\n");
    EXPECT_STREQ(cgi_config_error(), "");
}

TEST_F(ConfigFile, ANamedFileThatCannotBeReadIsAnError)
{
    setenv("REGISTRY_CONFIG", path("missing.conf").c_str(), 1);
    cgi_config_refresh();
    EXPECT_NE(std::string(cgi_config_error()).find("missing.conf"), std::string::npos) << cgi_config_error();
    conf_ = path("missing.conf");
    EXPECT_EQ(script("storage_root").status, 2);
    // A directory is no file either.
    setenv("REGISTRY_CONFIG", dir_.c_str(), 1);
    cgi_config_refresh();
    EXPECT_NE(std::string(cgi_config_error()), "");
}

} // namespace
