// registry-admin init: makes a new, empty store at the root, the one
// command that creates one; every other command refuses a root without a
// store, so that a mistyped --root never leaves a second store behind. On
// a root that holds a store already it only makes missing directories.
#include <cstdio>

#include "admin_commands.h"
#include "reg_storage.h"

namespace {

constexpr const char USAGE[] = "usage: registry-admin [--root DIR] init\n"
                               "  Makes a new, empty store at the root (and the root, when missing), readable\n"
                               "  by its owner only, or also by its group when the root directory is\n"
                               "  set-group-ID. A store there already keeps all it holds.\n";

} // namespace

int admin_init(int argc, char **argv)
{
    if (admin_wants_help(argc, argv, USAGE))
        return ADMIN_EXIT_OK;
    if (argc != 1)
        return admin_usage_error(USAGE, "init takes no options");
    // Opening a root to create makes only what is missing: a store there
    // keeps every file it has.
    if (int rc = admin_open_storage(REG_OPEN_CREATE); rc != 0)
        return rc;
    printf("registry-admin: the store is ready\n");
    return ADMIN_EXIT_OK;
}
