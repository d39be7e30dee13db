// The interface as first specified that no program calls (see the last
// section of reg_storage.h): the fixed tag list and catalog, the
// first-level statistics, the seeded upload-ID generator and the
// SHA-256-only digest test. They keep their specified results, caps and
// first-level counts included; the programs use the complete listings
// (discovery.cpp), the true statistics (stats.cpp), kernel-random upload
// IDs and reg_digest_valid instead.
//
// The listings collect names as heap copies, sort them in byte order and
// escape them; a document is written whole or not at all.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "listing.h"
#include "state.h"

namespace {

// At most this many names are collected per call; a listing holds at most
// DIR_LISTING_CAP, so the array never fills in practice.
constexpr int NAME_SLOTS = 1024;

// What json_escape_append would write for src into cap bytes: true with the
// count in *out_len when it would take every byte, false when it would drop
// some. Mirrors its stopping rule exactly.
bool escape_fits(uint64_t cap, const char *src, uint64_t *out_len)
{
    uint64_t pos = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
        if (pos + JSON_ESCAPE_MARGIN >= cap) {
            return false;
        }
        pos += json_escape_width(*p);
    }
    *out_len = pos;
    return true;
}

// A document under construction. With buf null it only measures, so that a
// document that would not fit is found before the destination is touched.
struct doc_out {
    char *buf;
    uint64_t cap;
    uint64_t pos;
    bool overflow;
};

// Every write keeps one byte free for the terminator.
void out_literal(doc_out *o, const char *text)
{
    size_t n = std::strlen(text);
    if (o->overflow || o->pos + n >= o->cap) {
        o->overflow = true;
        return;
    }
    if (o->buf) {
        std::memcpy(o->buf + o->pos, text, n);
    }
    o->pos += n;
}

void out_escaped(doc_out *o, const char *text)
{
    if (o->overflow) {
        return;
    }
    uint64_t room = o->cap - o->pos;
    uint64_t n = 0;
    if (!escape_fits(room, text, &n) || o->pos + n >= o->cap) {
        o->overflow = true;
        return;
    }
    if (o->buf && json_escape_append(o->buf + o->pos, room, text) != n) {
        o->overflow = true;
        return;
    }
    o->pos += n;
}

void render(doc_out *o, const char *repo_name, char *const *names, int count)
{
    if (repo_name) {
        out_literal(o, "{\"name\":\"");
        out_escaped(o, repo_name);
        out_literal(o, "\",\"tags\":[");
    } else {
        out_literal(o, "{\"repositories\":[");
    }
    for (int i = 0; i < count; ++i) {
        out_literal(o, i > 0 ? ",\"" : "\"");
        out_escaped(o, names[i]);
        out_literal(o, "\"");
    }
    out_literal(o, "]}");
}

// The name array of one call: zeroed slots, each filled slot a heap copy.
struct name_list {
    char **slots;
    int count;
};

void free_names(name_list *list)
{
    for (int i = 0; i < list->count; ++i) {
        std::free(list->slots[i]);
    }
    std::free(list->slots);
    list->slots = nullptr;
    list->count = 0;
}

// Adds a heap copy of name unless the array is full (then the name is
// skipped). 0, or -1 when the copy cannot be allocated.
int add_name(name_list *list, const char *name)
{
    if (list->count >= NAME_SLOTS) {
        return 0;
    }
    char *copy = listing_name_copy(name);
    if (!copy) {
        return -1;
    }
    list->slots[list->count++] = copy;
    return 0;
}

// Sorts, renders into the result buffer and frees the names; the address
// of the document, or null with "result too large" (buffer untouched).
const char *finish_document(name_list *list, const char *repo_name, int start, int end)
{
    int rc = listing_render(s_result, REG_RESULT_SIZE, repo_name, list->slots + start, end - start);
    free_names(list);
    if (rc != 0) {
        set_error_kind(REG_ERR_IO, "result too large");
        return nullptr;
    }
    return s_result;
}

} // namespace

char *(*listing_name_copy)(const char *s) = xstrdup;

void sort_str(char **names, int count)
{
    for (int i = 1; i < count; ++i) {
        char *taken = names[i];
        int j = i;
        while (j > 0 && str_cmp(names[j - 1], taken) > 0) {
            names[j] = names[j - 1];
            --j;
        }
        names[j] = taken;
    }
}

int listing_render(char *dst, uint64_t cap, const char *repo_name, char *const *names, int count)
{
    doc_out measure = {nullptr, cap, 0, false};
    render(&measure, repo_name, names, count);
    if (measure.overflow) {
        return -1;
    }
    doc_out out = {dst, cap, 0, false};
    render(&out, repo_name, names, count);
    if (out.overflow) {
        return -1;
    }
    dst[out.pos] = '\0';
    return 0;
}

const char *reg_tags_list_json(const char *repo_name)
{
    if (!repo_name) {
        set_error("repo_name is NULL");
        return nullptr;
    }
    if (check_repo_name(repo_name) != 0)
        return nullptr;

    char tags_dir[REG_PATH_BUF];
    manifest_tags_dir(repo_name, tags_dir, sizeof tags_dir);

    name_list list = {static_cast<char **>(std::calloc(NAME_SLOTS, sizeof(char *))), 0};
    if (!list.slots) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return nullptr;
    }

    // A missing tags directory is a repository without tags, not an error.
    dir_listing listing;
    if (list_dir(tags_dir, &listing) == 0) {
        for (int i = 0; i < listing.count; ++i) {
            const dir_entry &entry = listing.entries[i];
            if (!entry.is_dir || tag_staging_entry(entry.name)) {
                continue;
            }
            // A tag is a directory whose link can be read; what the link
            // names is not examined here.
            char link_path[REG_PATH_BUF];
            manifest_tag_path(repo_name, entry.name, link_path, sizeof link_path);
            char link[LINK_READ_BUF];
            if (read_file(link_path, link, sizeof link, nullptr) != 0) {
                continue;
            }
            if (add_name(&list, entry.name) != 0) {
                free_names(&list);
                set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
                return nullptr;
            }
        }
    }
    if (list.count > 1) {
        sort_str(list.slots, list.count);
    }
    return finish_document(&list, repo_name, 0, list.count);
}

const char *reg_catalog_json(int n, const char *last)
{
    if (require_ready() != 0) {
        return nullptr;
    }

    char repos[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);

    name_list list = {static_cast<char **>(std::calloc(NAME_SLOTS, sizeof(char *))), 0};
    if (!list.slots) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return nullptr;
    }

    // Only the first level is listed: a repository a/b shows as a.
    dir_listing listing;
    if (list_dir(repos, &listing) == 0) {
        for (int i = 0; i < listing.count; ++i) {
            if (!listing.entries[i].is_dir) {
                continue;
            }
            if (add_name(&list, listing.entries[i].name) != 0) {
                free_names(&list);
                set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
                return nullptr;
            }
        }
    }
    if (list.count > 1) {
        sort_str(list.slots, list.count);
    }

    // The page starts after last, whether or not last itself is listed.
    int start = 0;
    if (last && last[0]) {
        start = list.count;
        for (int i = 0; i < list.count; ++i) {
            int cmp = str_cmp(list.slots[i], last);
            if (cmp == 0) {
                start = i + 1;
                break;
            }
            if (cmp > 0) {
                start = i;
                break;
            }
        }
    }
    // Widened: start + n must not overflow for n near INT_MAX.
    int end = list.count;
    if (n > 0 && static_cast<int64_t>(start) + n < end) {
        end = start + n;
    }
    return finish_document(&list, nullptr, start, end);
}

// ---- First-level statistics ----

namespace {

int count_repos(void)
{
    char repos[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);
    dir_listing listing;
    if (list_dir(repos, &listing) != 0) {
        return 0;
    }
    int count = 0;
    for (int i = 0; i < listing.count; ++i) {
        if (listing.entries[i].is_dir) {
            ++count;
        }
    }
    return count;
}

// Blob files lie one level below blobs/<algo>, in the fan-out directories;
// the bytes of both algorithms count.
int64_t count_blobs(int *out_count)
{
    int64_t total = 0;
    int count = 0;
    for (const digest_algo &algo : DIGEST_ALGOS) {
        char store[REG_PATH_BUF];
        blob_algo_dir(&algo, store, sizeof store);

        dir_listing fanouts;
        if (list_dir(store, &fanouts) == 0) {
            for (int i = 0; i < fanouts.count; ++i) {
                if (!fanouts.entries[i].is_dir) {
                    continue;
                }
                char fanout[REG_PATH_BUF];
                path_join(fanout, sizeof fanout, store, fanouts.entries[i].name);
                dir_listing files;
                if (list_dir(fanout, &files) != 0) {
                    continue;
                }
                for (int j = 0; j < files.count; ++j) {
                    if (files.entries[j].is_dir) {
                        continue;
                    }
                    char file[REG_PATH_BUF];
                    path_join(file, sizeof file, fanout, files.entries[j].name);
                    int64_t size = file_size(file);
                    if (size > 0) {
                        total += size;
                    }
                    ++count;
                }
            }
        }
    }
    *out_count = count;
    return total;
}

// Tags by the tag list's rule: a directory under tags whose link reads.
int count_tags(void)
{
    char repos[REG_PATH_BUF];
    repos_dir(repos, sizeof repos);
    dir_listing repo_listing;
    if (list_dir(repos, &repo_listing) != 0) {
        return 0;
    }
    int count = 0;
    for (int i = 0; i < repo_listing.count; ++i) {
        if (!repo_listing.entries[i].is_dir) {
            continue;
        }
        char tags[REG_PATH_BUF];
        manifest_tags_dir(repo_listing.entries[i].name, tags, sizeof tags);
        dir_listing tag_listing;
        if (list_dir(tags, &tag_listing) != 0) {
            continue;
        }
        for (int j = 0; j < tag_listing.count; ++j) {
            if (!tag_listing.entries[j].is_dir || tag_staging_entry(tag_listing.entries[j].name)) {
                continue;
            }
            char link_path[REG_PATH_BUF];
            manifest_tag_path(repo_listing.entries[i].name, tag_listing.entries[j].name, link_path, sizeof link_path);
            char link[LINK_READ_BUF];
            if (read_file(link_path, link, sizeof link, nullptr) == 0) {
                ++count;
            }
        }
    }
    return count;
}

int count_uploads(int64_t *out_bytes)
{
    *out_bytes = 0;
    char uploads[REG_PATH_BUF];
    uploads_dir(uploads, sizeof uploads);
    dir_listing listing;
    if (list_dir(uploads, &listing) != 0) {
        return 0;
    }
    int64_t total = 0;
    int count = 0;
    for (int i = 0; i < listing.count; ++i) {
        if (listing.entries[i].is_dir) {
            continue;
        }
        char file[REG_PATH_BUF];
        path_join(file, sizeof file, uploads, listing.entries[i].name);
        int64_t size = file_size(file);
        if (size > 0) {
            total += size;
        }
        ++count;
    }
    *out_bytes = total;
    return count;
}

} // namespace

const char *reg_storage_get_stats_json(void)
{
    if (require_ready() != 0) {
        return nullptr;
    }
    int repos = 0;
    int blobs = 0;
    int64_t blob_bytes = 0;
    int tags = 0;
    int uploads = 0;
    int64_t upload_bytes = 0;
    repos = count_repos();
    blob_bytes = count_blobs(&blobs);
    tags = count_tags();
    uploads = count_uploads(&upload_bytes);

    // At most about 200 bytes: the document always fits whole.
    snprintf(s_result, REG_RESULT_SIZE,
             "{\"version\":\"1.0.0\","
             "\"repositories\":%d,"
             "\"tags\":%d,"
             "\"blobs\":%d,"
             "\"blob_bytes\":%lld,"
             "\"active_uploads\":%d,"
             "\"upload_bytes\":%lld}",
             repos, tags, blobs, static_cast<long long>(blob_bytes), uploads, static_cast<long long>(upload_bytes));
    return s_result;
}

// ---- Identifiers ----

int reg_digest_sha256_valid(const char *s)
{
    return digest_algo_of(s) == &DIGEST_ALGOS[DIGEST_SHA256] ? 1 : 0;
}

// xorshift32 (Marsaglia): shifts 13, 17, 5.
void reg_rng_next(uint32_t *state)
{
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
}

// Sixteen generator steps give sixteen bytes; each byte yields two digits,
// low half first. No version or variant bits: all 32 digits are random.
void reg_uuid_make(char *out)
{
    uint8_t bytes[16];
    uint32_t state = s_seed;
    for (uint8_t &b : bytes) {
        reg_rng_next(&state);
        b = (uint8_t)(state & 0xff);
    }
    s_seed = state;
    uuid_format(bytes, true, out);
}
