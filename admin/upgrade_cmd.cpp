// registry-admin upgrade: makes a store written before repositories held
// their blobs enforce holds. Every repository is linked to the blobs its
// manifests name, then the store is marked; until then such a store serves
// every stored blob in every repository, as it did before. It also brings
// records written by older versions up to date: one record per index, and
// each blob's list of the repositories that hold it. Safe to repeat
// and to run while the server serves: on a marked store no hold is added,
// a manifest there being no proof that its repository has the bytes.
#include <cstdio>

#include "admin_commands.h"
#include "reg_storage.h"

namespace {

constexpr const char USAGE[] = "usage: registry-admin [--root DIR] upgrade\n"
                               "  Links each repository to the blobs its manifests name and marks the store\n"
                               "  so that a repository serves only the blobs it holds. On a store marked\n"
                               "  already it adds no hold and only records what stored indexes list.\n"
                               "  Either way every blob's list of the repositories holding it is completed,\n"
                               "  and tag directories left without a tag are removed.\n";

} // namespace

int admin_upgrade(int argc, char **argv)
{
    if (admin_wants_help(argc, argv, USAGE))
        return ADMIN_EXIT_OK;
    if (argc != 1)
        return admin_usage_error(USAGE, "upgrade takes no options");
    if (int rc = admin_open_storage(REG_OPEN_EXISTING); rc != 0)
        return rc;
    int complete = reg_storage_holds_complete();
    if (complete < 0)
        return admin_storage_error("cannot read the store");
    int64_t repos = 0, linked = 0;
    if (reg_storage_upgrade_holds(&repos, &linked) != 0)
        return admin_storage_error("upgrade failed");
    printf("registry-admin: %s: %lld repositories, %lld holds added; holds are enforced\n",
           complete ? "already upgraded, checked again" : "upgraded", static_cast<long long>(repos),
           static_cast<long long>(linked));
    // Holds made before blobs listed their holders: a mount that names no
    // source repository finds them from now on.
    int64_t holders = 0;
    if (reg_storage_rebuild_holders(&holders) != 0)
        return admin_storage_error("recording the holders of blobs failed");
    printf("registry-admin: %lld holder records written\n", static_cast<long long>(holders));
    // Tag directories of older versions without their link: the tag list
    // of a marked store no longer looks inside each one.
    int64_t tag_repos = 0, tag_dirs = 0;
    if (reg_storage_publish_tags(&tag_repos, &tag_dirs) != 0)
        return admin_storage_error("publishing the tags failed");
    printf("registry-admin: %lld tag directories without a tag removed; tags are published whole\n",
           static_cast<long long>(tag_dirs));
    return ADMIN_EXIT_OK;
}
