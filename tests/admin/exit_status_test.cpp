// registry-admin's exit status for every command, what it creates (nothing,
// but for init), and who it runs as: the store's owner, whoever starts it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace fs = std::filesystem;

namespace {

using cgitest::Outcome;

// The commands tried against roots that hold no store; init is not among them, and the ownership
// test below adds it to its own list.
constexpr const char *kCommands[] = {"gc", "verify", "stats", "upgrade"};

// Each helper runs the built program with an environment made of a PATH setting only, so no other
// variable of the test's own environment is handed to it.
class AdminExitStatusTest : public cgitest::TempDirTest {
protected:
    // The argv is prefix, then the program, then --root and the root, then the command's
    // arguments; a non-empty prefix is a wrapper that then runs the program, as the setpriv call
    // in the ownership test does.
    static Outcome admin(const std::string &root, std::vector<std::string> args,
                         const std::vector<std::string> &prefix = {})
    {
        std::vector<std::string> argv = prefix;
        argv.insert(argv.end(), {REGISTRY_ADMIN_PATH, "--root", root});
        argv.insert(argv.end(), args.begin(), args.end());
        return cgitest::run_command(argv, {"PATH=/usr/bin:/bin"});
    }
    // Runs the program with no --root at all, for top-level usage, help and version, which are
    // checked without any store.
    static Outcome admin_bare(std::vector<std::string> args)
    {
        args.insert(args.begin(), REGISTRY_ADMIN_PATH);
        return cgitest::run_command(args, {"PATH=/usr/bin:/bin"});
    }
};

TEST_F(AdminExitStatusTest, EveryCommandRefusesARootWithoutAStoreAndCreatesNothing)
{
    put_file(path("a-file"), "x");
    fs::create_directories(path("empty"));
    fs::create_directories(path("other"));
    put_file(path("other/notes.txt"), "mine");
    // Four kinds of root: a path that does not exist, an empty directory, a regular file, and a
    // directory holding an unrelated file.
    const std::string roots[] = {path("missing"), path("empty"), path("a-file"), path("other")};
    for (const std::string &root : roots) {
        for (const char *cmd : kCommands) {
            SCOPED_TRACE(std::string(cmd) + " on " + root);
            Outcome o = admin(root, {cmd});
            // A program killed by a signal has no exit status to compare, so the checks below
            // would mean nothing.
            ASSERT_TRUE(o.exited);
            EXPECT_EQ(o.status, 2);
            EXPECT_EQ(o.out, "");
            // rfind with position 0 returns 0 only when the text starts with the prefix, so the
            // rest of the message, such as the root's path or the reason, may vary.
            EXPECT_EQ(o.err.rfind("registry-admin: cannot open the store: ", 0), 0u) << o.err;
        }
    }
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_TRUE(fs::is_empty(path("empty")));
    std::vector<std::string> other;
    // The walk visits every depth, so a file or directory created anywhere under other adds an
    // entry and breaks the comparison.
    for (const auto &e : fs::recursive_directory_iterator(path("other")))
        other.push_back(e.path().filename());
    EXPECT_EQ(other, std::vector<std::string>{"notes.txt"});
}

TEST_F(AdminExitStatusTest, ExitStatusOfEachCommand)
{
    const std::string root = path("store");
    fs::create_directories(root); // made first, as root must
    Outcome made = admin(root, {"init"});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "registry-admin: the store is ready\n");
    // The config file shows that init wrote a store and did not only print its message.
    ASSERT_TRUE(fs::exists(root + "/config.json"));
    put_file(path("stray"), "");
    // With an empty out_start the output check holds for any output, so the status-2 cases are
    // checked only by status and by how standard error starts.
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_start;
    };
    const Case kCases[] = {
        {{"init"}, 0, "registry-admin: the store is ready\n"}, // again: it keeps the store
        {{"gc"}, 0, "registry-admin gc: removed 0 blobs"},
        {{"gc", "--dry-run", "--grace", "0"}, 0, "registry-admin gc: would remove 0 blobs"},
        {{"verify"}, 0, "registry-admin verify: 0 repositories"},
        {{"stats"}, 0, "repositories 0,"},
        {{"upgrade"}, 0, "registry-admin: already upgraded"},
        {{"init", "--force"}, 2, ""},
        {{"gc", "--grace"}, 2, ""},
        {{"frobnicate"}, 2, ""},
        {{"gc", "--help"}, 0, "usage: registry-admin [--root DIR] gc"},
        {{"init", "--help"}, 0, "usage: registry-admin [--root DIR] init"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Outcome o = admin(root, c.args);
        ASSERT_TRUE(o.exited);
        EXPECT_EQ(o.status, c.status) << o.err;
        // Only the start of standard output is fixed; counts and sizes that follow may vary.
        EXPECT_EQ(o.out.rfind(c.out_start, 0), 0u) << o.out;
        if (c.status == 2) {
            EXPECT_EQ(o.err.rfind("registry-admin: ", 0), 0u) << o.err;
        }
    }
    // A finding: a tag link naming nothing stored.
    fs::create_directories(root + "/repositories/app/_manifests/tags/t/current");
    // The link names a sha256 digest of 64 'a' characters, which the fresh store does not hold;
    // verify answers 1 for such a finding, unlike the 2 of a refusal or usage error.
    put_file(root + "/repositories/app/_manifests/tags/t/current/link", "sha256:" + std::string(64, 'a'));
    EXPECT_EQ(admin(root, {"verify"}).status, 1);

    Outcome bare = admin_bare({});
    EXPECT_EQ(bare.status, 2);
    // With no command the usage goes to standard error, not standard output, and the status is 2;
    // asked for with --help the status is 0.
    EXPECT_EQ(bare.err.rfind("usage: registry-admin", 0), 0u) << bare.err;
    EXPECT_EQ(admin_bare({"--help"}).status, 0);
    Outcome version = admin_bare({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("registry-admin (halvane registry) ", 0), 0u) << version.out;
    // The version is printed as a line ended by a newline.
    EXPECT_EQ(version.out.back(), '\n');
}

// A store gets its owner's files only: registry-admin run by root works as
// that owner, run by another user it refuses before touching anything.
TEST_F(AdminExitStatusTest, RunsAsTheStoresOwnerAndRefusesOtherUsers)
{
    // Giving a directory to another user with chown needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files as two users";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Opening the temporary directory to others lets a process running as nobody reach the stores
    // below it.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const std::string theirs = path("theirs");
    fs::create_directories(theirs);
    // The store's directory now belongs to nobody while the program is started as root.
    ASSERT_EQ(chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);

    Outcome made = admin(theirs, {"init"});
    ASSERT_EQ(made.status, 0) << made.err;
    for (const auto &e : fs::recursive_directory_iterator(theirs)) {
        struct stat st;
        // lstat checks an entry itself, not what a symbolic link points to.
        ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, nobody->pw_uid) << e.path();
        // The low six mode bits are the group and other permissions; all must be clear.
        EXPECT_EQ(st.st_mode & 077, 0u) << "readable by its owner only: " << e.path();
    }
    EXPECT_EQ(admin(theirs, {"upgrade"}).status, 0);

    // Root's own store, and nobody trying to work on it.
    const std::string mine = path("mine");
    fs::create_directories(mine);
    ASSERT_EQ(admin(mine, {"init"}).status, 0);
    // The store directory is opened up so that a process running as nobody can reach it; the
    // refusal checked below then comes from the program and not from a permission error.
    ASSERT_EQ(chmod(mine.c_str(), 0755), 0);
    // setpriv sets the real and effective user and group to nobody and nogroup and drops
    // supplementary groups before running the program.
    const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                                "--clear-groups"};
    for (const char *cmd : {"gc", "verify", "stats", "upgrade", "init"}) {
        SCOPED_TRACE(cmd);
        Outcome o = admin(mine, {cmd}, as_nobody);
        EXPECT_EQ(o.status, 2);
        // The refusal, then the log line of the command that did not run.
        const std::string refusal = "registry-admin: the store " + mine +
                                    " belongs to root; run registry-admin as that user (or as root, which switches "
                                    "to it)\n";
        EXPECT_EQ(o.err.substr(0, refusal.size()), refusal) << o.err;
        EXPECT_TRUE(o.err.ends_with(std::string(" registry-admin: ") + cmd + " root=" + mine + " exit=2\n")) << o.err;
        // Exactly two newlines: the refusal and the log line, with nothing else on standard error.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
    }
    // Root does not make a root the server could not write.
    Outcome missing = admin(path("missing"), {"init"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("does not exist; as root, make it first"), std::string::npos) << missing.err;
    // The refused init leaves no directory behind.
    EXPECT_FALSE(fs::exists(path("missing")));
}

} // namespace
