// registry-admin gc: removes what no repository needs any more (see
// reg_gc in reg_storage.h): holds no manifest of their repository names,
// blob bytes nothing holds, abandoned uploads, the temporary files and
// empty directories killed or finished writers left and, on request,
// manifests nothing keeps. Safe beside a serving registry, safe to kill and rerun.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "admin_commands.h"
#include "reg_storage.h"

namespace {

// Printed to standard output for --help, and to standard error after the message of a usage error.
constexpr const char USAGE[] =
    "usage: registry-admin [--root DIR] gc [--dry-run] [--grace SECONDS] [--delete-untagged]\n"
    "  --dry-run          list what would be removed, remove nothing\n"
    "  --grace SECONDS    leave everything younger alone (default 3600): the time a push\n"
    "                     may take between its blobs and its manifest\n"
    "  --delete-untagged  also remove manifests that no tag names, no index lists\n"
    "                     and that refer to no kept manifest\n";

// Carries the verb into print_removal through the report's ctx pointer; the summary reuses it, so
// a dry run says "would remove" on every line.
struct gc_print {
    const char *verb;
};

// Called by reg_gc once per item through options.report, with ctx pointing at the gc_print set up
// in admin_gc, e.g. "would remove blob NAME (2048 bytes)".
void print_removal(void *ctx, const char *kind, const char *what, int64_t bytes)
{
    const gc_print *p = static_cast<const gc_print *>(ctx);
    printf("%s %s %s (%lld bytes)\n", p->verb, kind, what, static_cast<long long>(bytes));
}

// Accepts only a plain decimal count: a leading sign, space or empty text fails the first check,
// "90s" fails on the trailing byte, and a value out of range fails on errno; "0" gives a grace of
// zero.
bool parse_seconds(const char *text, int64_t *out)
{
    if (!text || text[0] < '0' || text[0] > '9')
        return false;
    errno = 0;
    char *end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    *out = v;
    return true;
}

} // namespace

int admin_gc(int argc, char **argv)
{
    if (admin_wants_help(argc, argv, USAGE))
        return ADMIN_EXIT_OK;
    reg_gc_options options{};
    options.grace_seconds = REG_GC_GRACE_DEFAULT;
    // Each option may repeat, and the last --grace wins; --grace takes the next argument as its
    // value, which the extra ++i skips.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--dry-run") == 0) {
            options.dry_run = 1;
        } else if (strcmp(argv[i], "--delete-untagged") == 0) {
            options.delete_untagged = 1;
        } else if (strcmp(argv[i], "--grace") == 0) {
            if (i + 1 >= argc || !parse_seconds(argv[i + 1], &options.grace_seconds))
                return admin_usage_error(USAGE, "--grace needs a number of seconds");
            ++i;
        } else {
            return admin_usage_error(USAGE, "unknown gc option");
        }
    }
    // The store is opened only after the options are read, so a bad option never touches it.
    if (int rc = admin_open_storage(REG_OPEN_EXISTING); rc != 0)
        return rc;
    gc_print print{options.dry_run ? "would remove" : "removed"};
    options.report = print_removal;
    options.ctx = &print;
    reg_gc_result r{};
    int rc = reg_gc(&options, &r);
    // Writes out the removal lines reported so far before any error message goes to standard
    // error.
    fflush(stdout);
    if (rc != 0)
        return admin_storage_error("gc failed");
    // The same verb as the per-item lines, so a dry run's totals read as what would go.
    printf("registry-admin gc: %s %lld blobs (%lld bytes), %lld holds, %lld uploads (%lld bytes), %lld manifests "
           "(%lld bytes), %lld temporary files (%lld bytes), %lld directories\n",
           print.verb, static_cast<long long>(r.blobs), static_cast<long long>(r.blob_bytes),
           static_cast<long long>(r.holds), static_cast<long long>(r.uploads), static_cast<long long>(r.upload_bytes),
           static_cast<long long>(r.manifests), static_cast<long long>(r.manifest_bytes),
           static_cast<long long>(r.temps), static_cast<long long>(r.temp_bytes), static_cast<long long>(r.dirs));
    return ADMIN_EXIT_OK;
}
