// registry-admin stats: what the store holds (repositories by full name
// with their tags, manifests and held blobs, the blob files once each,
// uploads, the free space of its file system), then what gc would reclaim
// now with the default grace period (a dry run of reg_gc, which removes
// nothing). Text for people, or with --json one object for scripts.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin_commands.h"
#include "reg_storage.h"

namespace {

constexpr const char USAGE[] = "usage: registry-admin [--root DIR] stats [--delete-untagged] [--json]\n"
                               "  Prints what the store holds: repositories by full name, tags, manifests, blobs\n"
                               "  and bytes, per repository too, and the free space of its file system; then\n"
                               "  what gc would reclaim now with the default grace period: blobs, holds and uploads.\n"
                               "  --delete-untagged  count the manifests gc --delete-untagged would remove too\n"
                               "  --json             print one JSON object instead of text\n";

// Owns a copy of the repository's name; the copied stats have their name pointer cleared, so only
// the string is used once the callback has returned.
struct repo_line {
    std::string name;
    reg_repo_stats stats;
};

// Called by reg_storage_stats once per repository, with ctx pointing at admin_stats's vector.
void collect_repo(void *ctx, const reg_repo_stats *repo)
{
    auto *repos = static_cast<std::vector<repo_line> *>(ctx);
    repos->push_back({repo->name, *repo});
    repos->back().stats.name = nullptr;
}

// Shorthand for the %lld conversions below.
long long ll(int64_t v)
{
    return static_cast<long long>(v);
}

// A repository name as a JSON string: the storage's names hold letters,
// digits and "-_./\\" only, so the backslash is the one byte to escape;
// control bytes are escaped all the same.
void print_json_string(const std::string &s)
{
    putchar('"');
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            printf("\\%c", c);
        else if (c < 0x20)
            printf("\\u%04x", c);
        else
            putchar(c);
    }
    putchar('"');
}

void print_text(const reg_stats &s, const std::vector<repo_line> &repos)
{
    printf("repositories %lld, tags %lld, manifests %lld (%lld bytes), blobs %lld (%lld bytes), uploads %lld "
           "(%lld bytes)\n",
           ll(s.repositories), ll(s.tags), ll(s.manifests), ll(s.manifest_bytes), ll(s.blobs), ll(s.blob_bytes),
           ll(s.uploads), ll(s.upload_bytes));
    // A negative free count means the file system's size is unknown, and then no total is printed
    // either.
    if (s.fs_free_bytes >= 0)
        printf("file system: %lld bytes free of %lld\n", ll(s.fs_free_bytes), ll(s.fs_total_bytes));
    else
        printf("file system: free space unknown\n");
    for (const repo_line &r : repos)
        printf("repository %s: tags %lld, manifests %lld (%lld bytes), blobs %lld (%lld bytes)\n", r.name.c_str(),
               ll(r.stats.tags), ll(r.stats.manifests), ll(r.stats.manifest_bytes), ll(r.stats.blobs),
               ll(r.stats.blob_bytes));
}

// The file system's counts are printed as they are, negative ones included, where the text form
// says the free space is unknown.
void print_json(const reg_stats &s, const std::vector<repo_line> &repos, const reg_gc_options &gc,
                const reg_gc_result &r)
{
    printf("{\"repositories\":%lld,\"tags\":%lld,\"manifests\":%lld,\"manifest_bytes\":%lld,\"blobs\":%lld,"
           "\"blob_bytes\":%lld,\"uploads\":%lld,\"upload_bytes\":%lld,\"fs_free_bytes\":%lld,"
           "\"fs_total_bytes\":%lld,\"per_repository\":[",
           ll(s.repositories), ll(s.tags), ll(s.manifests), ll(s.manifest_bytes), ll(s.blobs), ll(s.blob_bytes),
           ll(s.uploads), ll(s.upload_bytes), ll(s.fs_free_bytes), ll(s.fs_total_bytes));
    // A comma goes before every entry but the first.
    for (size_t i = 0; i < repos.size(); ++i) {
        const reg_repo_stats &p = repos[i].stats;
        printf("%s{\"name\":", i ? "," : "");
        print_json_string(repos[i].name);
        printf(",\"tags\":%lld,\"manifests\":%lld,\"manifest_bytes\":%lld,\"blobs\":%lld,\"blob_bytes\":%lld}",
               ll(p.tags), ll(p.manifests), ll(p.manifest_bytes), ll(p.blobs), ll(p.blob_bytes));
    }
    // The grace period is part of the object, so a script knows which age limit the counts assume.
    printf("],\"gc_would_reclaim\":{\"grace_seconds\":%lld,\"blobs\":%lld,\"blob_bytes\":%lld,\"holds\":%lld,"
           "\"uploads\":%lld,\"upload_bytes\":%lld",
           ll(gc.grace_seconds), ll(r.blobs), ll(r.blob_bytes), ll(r.holds), ll(r.uploads), ll(r.upload_bytes));
    // Manifests are counted only with --delete-untagged, as in the text form; the closing "}}"
    // ends both the gc object and the outer one.
    if (gc.delete_untagged)
        printf(",\"manifests\":%lld,\"manifest_bytes\":%lld", ll(r.manifests), ll(r.manifest_bytes));
    printf("}}\n");
}

} // namespace

// The dry run is forced on, so reg_gc only counts; the grace is always the default, since stats
// takes no --grace.
int admin_stats(int argc, char **argv)
{
    if (admin_wants_help(argc, argv, USAGE))
        return ADMIN_EXIT_OK;
    reg_gc_options options{};
    options.dry_run = 1;
    options.grace_seconds = REG_GC_GRACE_DEFAULT;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--delete-untagged") == 0)
            options.delete_untagged = 1;
        else if (strcmp(argv[i], "--json") == 0)
            json = true;
        else
            return admin_usage_error(USAGE, "unknown stats option");
    }
    if (int rc = admin_open_storage(REG_OPEN_EXISTING); rc != 0)
        return rc;
    reg_stats stats{};
    std::vector<repo_line> repos;
    // The statistics come first, then the repositories are sorted by name, so the output order
    // does not depend on the order the storage reports them in.
    if (reg_storage_stats(&stats, collect_repo, &repos) != 0)
        return admin_storage_error("cannot read the statistics");
    std::sort(repos.begin(), repos.end(), [](const repo_line &a, const repo_line &b) { return a.name < b.name; });
    reg_gc_result r{};
    // A second pass over the store, a dry run, gives the gc figures.
    if (reg_gc(&options, &r) != 0)
        return admin_storage_error("cannot work out what gc would reclaim");
    // The JSON form puts all figures into one object and returns; the text form prints the gc line
    // last.
    if (json) {
        print_json(stats, repos, options, r);
        return ADMIN_EXIT_OK;
    }
    print_text(stats, repos);
    printf("gc would reclaim (grace %lld s): %lld blobs (%lld bytes), %lld holds, %lld uploads (%lld bytes)",
           ll(options.grace_seconds), ll(r.blobs), ll(r.blob_bytes), ll(r.holds), ll(r.uploads), ll(r.upload_bytes));
    if (options.delete_untagged)
        printf(", %lld manifests (%lld bytes)", ll(r.manifests), ll(r.manifest_bytes));
    // Ends the gc line, whether or not the manifest counts were added.
    putchar('\n');
    return ADMIN_EXIT_OK;
}
