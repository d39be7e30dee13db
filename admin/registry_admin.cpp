// registry-admin: the operator's commands on a registry store, run beside
// the server (never through it). See admin_commands.h for the commands.
//
//   registry-admin [--root DIR] COMMAND [OPTIONS]
//
// The store is the one the programs would open: --root, else
// REGISTRY_STORAGE_ROOT, else ./config.json, else ./registry_storage. It
// must hold a store already (init makes one), and the command runs as the
// user who owns it, so that nothing it writes is out of the server's reach.
// Exit status: 0 done, 1 findings (or a failed upgrade), 2 usage or
// storage errors, with a one-line message on standard error.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin_commands.h"
#include "oci_common.h"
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
    if (oci_storage_root(root, sizeof root) == 0 && run_as_store_owner(root, mode) != 0)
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
    for (const command &c : COMMANDS)
        if (strcmp(argv[i], c.name) == 0)
            return c.run(argc - i, argv + i);
    fprintf(stderr, "registry-admin: unknown command %s\n", argv[i]);
    usage(stderr);
    return ADMIN_EXIT_ERROR;
}
