// registry-admin: the operator's commands on a registry store, run beside
// the server (never through it). See admin_commands.h for the commands.
//
//   registry-admin [--root DIR] COMMAND [OPTIONS]
//
// The store is the one the programs would open: --root, else the setting
// storage_root (REGISTRY_STORAGE_ROOT, else the configuration file, as the
// programs read it), else ./config.json, else ./registry_storage. It must
// hold a store already (init makes one), and the command runs as the user
// who owns it, so that nothing it writes is out of the server's reach. A
// configuration file that cannot be read or parsed stops every command.
// Exit status: 0 done, 1 findings (or a failed upgrade), 2 usage or
// storage errors, with a one-line message on standard error. Every command
// run ends with one line on standard error for the log: the time, the
// command and its arguments, the store and the exit status.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include "admin_commands.h"
#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_log.h"
#include "reg_storage.h"
#include "reg_version.h"

namespace {

struct command {
    const char *name;
    const char *summary;
    int (*run)(int argc, char **argv);
};

constexpr command COMMANDS[] = {
    {"gc", "remove what no repository needs any more", admin_gc},
    {"verify", "re-hash every blob and manifest, report dangling links", admin_verify},
    {"stats", "what the store holds, and what gc would reclaim", admin_stats},
    {"upgrade", "make a store written before repository holds enforce them", admin_upgrade},
    {"init", "make a new, empty store", admin_init},
};

void usage(FILE *out)
{
    fputs("usage: registry-admin [--root DIR] COMMAND [OPTIONS]   (COMMAND --help for its options)\n"
          "       registry-admin --version\n",
          out);
    for (const command &c : COMMANDS)
        fprintf(out, "  %-8s %s\n", c.name, c.summary);
}

// The log line of a command that ran.
void log_action(int argc, char **argv, int status)
{
    std::string words;
    for (int i = 0; i < argc; ++i) {
        if (i > 0)
            words += ' ';
        words += argv[i];
    }
    const char *root = oci_storage_root();
    if (root[0] == '\0')
        root = cgi_setting("REGISTRY_STORAGE_ROOT", "-");
    oci_log("registry-admin", "%s root=%s exit=%d", words.c_str(), root, status);
}

// The user a root-run command switches to: the owner of the store, with
// that user's groups when the system knows the user, else the directory's
// group alone. 0, or -1 after a message.
int become(const struct stat &st, const char *root)
{
    const passwd *pw = getpwuid(st.st_uid);
    gid_t gid = pw ? pw->pw_gid : st.st_gid;
    int rc = pw ? initgroups(pw->pw_name, gid) : setgroups(0, nullptr);
    if (rc != 0 || setgid(gid) != 0 || setuid(st.st_uid) != 0) {
        fprintf(stderr, "registry-admin: cannot run as uid %lu, the owner of %s: %s\n",
                static_cast<unsigned long>(st.st_uid), root, strerror(errno));
        return -1;
    }
    return 0;
}

// A command on a store run by root works as the store's owner; run by
// anyone else than the owner it refuses: whatever it wrote would belong to
// the wrong user, and the server could no longer change it. A root that is
// not there yet belongs to whoever makes it (init), but not to root.
int run_as_store_owner(const char *root, reg_open_mode mode)
{
    struct stat st;
    if (stat(root, &st) != 0) {
        if (errno == ENOENT && mode == REG_OPEN_CREATE && geteuid() == 0) {
            fprintf(stderr,
                    "registry-admin: %s does not exist; as root, make it first and give it to the user "
                    "the server runs as (install -d -o USER -m 0700 %s)\n",
                    root, root);
            return -1;
        }
        return 0; // opening the store says what is wrong
    }
    if (st.st_uid == geteuid())
        return 0;
    if (geteuid() == 0)
        return become(st, root);
    char owner[64];
    if (const passwd *pw = getpwuid(st.st_uid))
        snprintf(owner, sizeof owner, "%s", pw->pw_name);
    else
        snprintf(owner, sizeof owner, "uid %lu", static_cast<unsigned long>(st.st_uid));
    fprintf(stderr,
            "registry-admin: the store %s belongs to %s; run registry-admin as that user (or as root, which "
            "switches to it)\n",
            root, owner);
    return -1;
}

} // namespace

int admin_storage_error(const char *what)
{
    fprintf(stderr, "registry-admin: %s: %s\n", what, reg_storage_last_error());
    return ADMIN_EXIT_ERROR;
}

int admin_usage_error(const char *usage_line, const char *what)
{
    fprintf(stderr, "registry-admin: %s\n%s", what, usage_line);
    return ADMIN_EXIT_ERROR;
}

bool admin_wants_help(int argc, char **argv, const char *usage_line)
{
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(usage_line, stdout);
            return true;
        }
    }
    return false;
}

int admin_open_storage(reg_open_mode mode)
{
    char root[OCI_ROOT_MAX + 1];
    if (oci_storage_root_find(root, sizeof root) == 0 && run_as_store_owner(root, mode) != 0)
        return ADMIN_EXIT_ERROR;
    reg_storage_set_open_mode(mode);
    int rc = oci_init_storage();
    reg_storage_set_open_mode(REG_OPEN_CREATE);
    if (rc == 0)
        return 0;
    // The programs' discovery of the root refuses a root longer than its
    // buffer before the storage is asked, so no reason is recorded: that is
    // the one refusal it makes itself.
    if (reg_storage_last_error()[0] == '\0') {
        fprintf(stderr, "registry-admin: cannot open the store: storage root too long (max %zu chars)\n", OCI_ROOT_MAX);
        return ADMIN_EXIT_ERROR;
    }
    return admin_storage_error("cannot open the store");
}

int main(int argc, char **argv)
{
    int i = 1;
    if (i < argc && strcmp(argv[i], "--root") == 0) {
        if (i + 1 >= argc) {
            usage(stderr);
            return ADMIN_EXIT_ERROR;
        }
        setenv("REGISTRY_STORAGE_ROOT", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc) {
        usage(stderr);
        return ADMIN_EXIT_ERROR;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
        usage(stdout);
        return ADMIN_EXIT_OK;
    }
    if (strcmp(argv[i], "--version") == 0) {
        printf("registry-admin (halvane registry) %s\n", REG_VERSION);
        return ADMIN_EXIT_OK;
    }
    for (const command &c : COMMANDS) {
        if (strcmp(argv[i], c.name) != 0)
            continue;
        int status = ADMIN_EXIT_ERROR;
        // A configuration that lost a line may have lost the one that names
        // the store: no command runs on a guess.
        if (cgi_config_error()[0] != '\0')
            fprintf(stderr, "registry-admin: %s\n", cgi_config_error());
        else
            status = c.run(argc - i, argv + i);
        // Help is no action on the store.
        bool help = false;
        for (int j = i + 1; j < argc; ++j)
            help = help || strcmp(argv[j], "--help") == 0 || strcmp(argv[j], "-h") == 0;
        if (!help)
            log_action(argc - i, argv + i, status);
        return status;
    }
    fprintf(stderr, "registry-admin: unknown command %s\n", argv[i]);
    usage(stderr);
    return ADMIN_EXIT_ERROR;
}
