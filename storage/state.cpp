// Storage state shared by every file of the library, the opening of a
// storage root (creating its tree on first use), and the last-error record
// through which every operation reports its failure.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <sys/random.h>
#include <sys/stat.h>

#include "fs.h"
#include "holds.h"
#include "ident.h"
#include "layout.h"
#include "state.h"
#include "tag_publish.h"

char s_root[REG_ROOT_BUF];
int32_t s_ready;
char s_error[REG_ERROR_BUF];
char s_result[REG_RESULT_SIZE];
uint32_t s_seed;

namespace {

reg_open_mode s_open_mode = REG_OPEN_CREATE;

} // namespace

namespace {

// Written into a root that has none; never read back and never rewritten.
constexpr char STORAGE_DESCRIPTION[] = "{\n"
                                       "  \"schemaVersion\": 2,\n"
                                       "  \"title\": \"halvane-registry-storage\",\n"
                                       "  \"version\": \"1.0.0\",\n"
                                       "  \"maxUploadSize\": -1\n"
                                       "}\n";

// xorshift32 is stuck at 0, so 0 is never a seed.
constexpr uint32_t SEED_IF_ZERO = 0x9e3779b9u;

// Upload IDs end up in URLs, so the generator starts from kernel randomness.
// Only when that is unavailable does it fall back to the clock mixed with
// the (randomised) load address of the state itself.
uint32_t fresh_seed()
{
    uint32_t seed = 0;
    ssize_t got;
    do {
        got = getrandom(&seed, sizeof seed, GRND_NONBLOCK);
    } while (got < 0 && errno == EINTR);
    if (got != (ssize_t)sizeof seed)
        seed = (uint32_t)time(nullptr) ^ (uint32_t)(uintptr_t)&s_seed;
    return seed != 0 ? seed : SEED_IF_ZERO;
}

// What the store creates is its owner's alone, or also its group's when the
// root directory is set-group-ID (then every directory made below inherits
// the group and the bit). Set for the whole process: the storage writes
// from many places, and nothing else in a registry process creates files.
void restrict_umask(void)
{
    struct stat st;
    bool shared = stat(s_root, &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISGID);
    umask(shared ? 027 : 077);
}

// Creates one directory of the tree below the root, or records why not.
int make_tree_dir(const char *path)
{
    if (mkdirs(path) != 0) {
        set_fault("mkdirs failed: %s", path);
        return -1;
    }
    return 0;
}

// Makes the tree of a store below s_root where it is missing; a new store
// gets its description and the mark that its holds are complete.
int create_tree(void)
{
    if (make_tree_dir(s_root) != 0)
        return -1;

    char path[REG_PATH_BUF];
    blob_algo_dir(&DIGEST_ALGOS[DIGEST_SHA256], path, sizeof path);
    if (make_tree_dir(path) != 0)
        return -1;
    repos_dir(path, sizeof path);
    if (make_tree_dir(path) != 0)
        return -1;
    uploads_dir(path, sizeof path);
    if (make_tree_dir(path) != 0)
        return -1;

    store_config_path(path, sizeof path);
    if (!file_exists(path)) {
        // A new store: its repositories record their holds from the start,
        // and its tags are published whole. The markers go first, so that a
        // store with a description always has them, unless it was written
        // before they existed.
        if (mark_holds_complete() != 0 || mark_tags_published() != 0)
            return -1;
        if (write_file(path, STORAGE_DESCRIPTION, sizeof STORAGE_DESCRIPTION - 1) != 0) {
            set_fault("write config.json failed");
            return -1;
        }
    }

    return 0;
}

} // namespace

namespace {

// What the last failure was, for the request loop's one table of replies.
reg_error_kind s_error_kind;

reg_error_kind fault_kind(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT:
        return REG_ERR_NO_SPACE;
    case EACCES:
    case EPERM:
    case EROFS:
        return REG_ERR_PERMISSION;
    case ENOMEM:
        return REG_ERR_NO_MEMORY;
    default:
        return REG_ERR_IO;
    }
}

void record_error(reg_error_kind kind, const char *fmt, va_list ap)
{
    vsnprintf(s_error, sizeof s_error, fmt, ap);
    s_error_kind = kind;
}

} // namespace

void set_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_error(REG_ERR_INVALID, fmt, ap);
    va_end(ap);
}

void set_error_kind(reg_error_kind kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    record_error(kind, fmt, ap);
    va_end(ap);
}

void set_fault(const char *fmt, ...)
{
    // Taken before the formatting, which may itself change errno.
    reg_error_kind kind = fault_kind(errno);
    va_list ap;
    va_start(ap, fmt);
    record_error(kind, fmt, ap);
    va_end(ap);
}

void set_missing(const char *fmt, ...)
{
    reg_error_kind kind = (errno == ENOENT || errno == ENOTDIR) ? REG_ERR_NOT_FOUND : fault_kind(errno);
    va_list ap;
    va_start(ap, fmt);
    record_error(kind, fmt, ap);
    va_end(ap);
}

int require_ready(void)
{
    if (s_ready)
        return 0;
    set_error_kind(REG_ERR_NOT_READY, "not initialized - call reg_storage_init first");
    return -1;
}

int reg_storage_init(const char *root)
{
    if (root == nullptr || root[0] == '\0') {
        set_error_kind(REG_ERR_NOT_READY, "storage root dir is empty");
        return -1;
    }
    // From here on any failure leaves the storage closed, never half-open
    // on an old root.
    reg_storage_cleanup();

    size_t len = strnlen(root, REG_ROOT_BUF);
    if (len >= REG_ROOT_BUF) {
        set_error_kind(REG_ERR_NOT_READY, "storage root dir too long (max 3499 chars)");
        return -1;
    }
    memcpy(s_root, root, len + 1);
    // One trailing separator goes so that joined paths have no doubled one;
    // the root directory itself keeps its only character.
    if (len > 1 && s_root[len - 1] == PATH_SEP)
        s_root[len - 1] = '\0';

    restrict_umask();
    if (s_open_mode == REG_OPEN_EXISTING) {
        // A command that only looks must not leave a store behind where
        // it was pointed at the wrong directory.
        char config[REG_PATH_BUF];
        store_config_path(config, sizeof config);
        if (!dir_exists(s_root) || !file_exists(config)) {
            set_error_kind(REG_ERR_NOT_READY, "no store at %s", s_root);
            return -1;
        }
    } else if (create_tree() != 0) {
        return -1;
    }

    s_seed = fresh_seed();
    s_ready = 1;
    s_error[0] = '\0';
    s_error_kind = REG_ERR_NONE;
    return 0;
}

void reg_storage_set_open_mode(reg_open_mode mode)
{
    s_open_mode = mode;
}

void reg_storage_cleanup(void)
{
    s_ready = 0;
    s_root[0] = '\0';
}

const char *reg_storage_last_error(void)
{
    return s_error;
}

reg_error_kind reg_storage_last_error_kind(void)
{
    return s_error_kind;
}

void reg_storage_end_request(void)
{
    s_error[0] = '\0';
    s_error_kind = REG_ERR_NONE;
    s_result[0] = '\0';
}
