// The pull-through cache's side in the registry's programs (oci_mirror.h):
// the mirror setting, running the fetching program, and following a blob's
// fetch through the files it keeps in the store.
#include "oci_mirror.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

#include "hv_cgi.h"
#include "oci_request.h"
#include "reg_storage.h"

namespace {

// The settings the fetching program is handed: it reads nothing else.
constexpr const char *FETCH_SETTINGS[] = {
    "REGISTRY_MIRROR",         "REGISTRY_MIRROR_CREDENTIALS", "REGISTRY_MIRROR_CA_FILE",
    "REGISTRY_MIRROR_TAG_TTL", "REGISTRY_MIRROR_TIMEOUT",
};
constexpr long TAG_TTL_DEFAULT = 300;
// What a tag list or manifest fetch may print: a manifest's limit and room.
constexpr size_t FETCH_OUTPUT_MAX = REG_MANIFEST_MAX + 4096;
// How often a follower looks at a fetch that has not moved.
constexpr int FOLLOW_POLL_MS = 20;
constexpr size_t FOLLOW_PIECE = 65536;

// The replies to failed fetches; the first row answers any outcome not
// listed (and an upstream that cannot be reached).
struct failure_row {
    int outcome;
    int status;
    const char *code;
    const char *message;
};
constexpr failure_row FAILURES[] = {
    {OCI_MIRROR_UNREACHABLE, 503, "UNAVAILABLE", "upstream registry unavailable"},
    {OCI_MIRROR_WRONG, 502, "UNAVAILABLE", "upstream registry sent content that does not match its digest"},
    {OCI_MIRROR_DENIED, 502, "UNAVAILABLE", "upstream registry refused the mirror's credentials"},
    {OCI_MIRROR_STORE, 500, "STORAGE_ERROR", "cannot store what upstream sent"},
    {OCI_MIRROR_CONFIG, 500, "UNKNOWN", "mirror fetch failed"},
};

long setting_number(const char *name, long fallback)
{
    const char *text = cgi_setting(name, "");
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    return text[0] != '\0' && *end == '\0' && v >= 0 ? v : fallback;
}

// One entry of the setting: "URL" or "PREFIX=URL". 1 with out filled when
// it mirrors name (*matched the prefix's length), 0 when not, -1 malformed.
int entry_match(std::string_view entry, const char *name, oci_mirror_upstream *out, size_t *matched)
{
    std::string_view prefix, url = entry;
    const size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
        prefix = entry.substr(0, eq);
        url = entry.substr(eq + 1);
    }
    while (!prefix.empty() && prefix.back() == '/')
        prefix.remove_suffix(1);
    const size_t scheme = url.starts_with("https://") ? 8 : url.starts_with("http://") ? 7 : 0;
    const size_t slash = url.find('/', scheme);
    const std::string_view authority = url.substr(0, slash);
    std::string_view remote_prefix = slash == std::string_view::npos ? std::string_view() : url.substr(slash + 1);
    while (!remote_prefix.empty() && remote_prefix.back() == '/')
        remote_prefix.remove_suffix(1);
    hv_snprintf(out->url, sizeof out->url, "%.*s", static_cast<int>(url.size()), url.data());
    if (scheme == 0 || authority.size() <= scheme || authority.size() >= OCI_MIRROR_URL_BUF ||
        (eq != std::string_view::npos && prefix.empty()))
        return -1;
    const std::string_view n = name;
    if (!prefix.empty() && !(n == prefix || (n.starts_with(prefix) && n[prefix.size()] == '/')))
        return 0;
    std::string_view rest = n.substr(prefix.size());
    if (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    if (remote_prefix.size() + 1 + rest.size() >= OCI_NAME_BUF || (rest.empty() && remote_prefix.empty()))
        return -1;
    hv_snprintf(out->prefix, sizeof out->prefix, "%.*s", static_cast<int>(prefix.size()), prefix.data());
    hv_snprintf(out->url, sizeof out->url, "%.*s", static_cast<int>(authority.size()), authority.data());
    hv_snprintf(out->remote_name, sizeof out->remote_name, "%.*s%s%.*s", static_cast<int>(remote_prefix.size()),
                remote_prefix.data(), !remote_prefix.empty() && !rest.empty() ? "/" : "", static_cast<int>(rest.size()),
                rest.data());
    *matched = prefix.size();
    return 1;
}

// The fetching program: the setting REGISTRY_MIRROR_FETCHER, else
// mirror_fetch beside this program (the build's cgi-bin, the package's
// libexec directory).
std::string fetcher_path()
{
    const char *named = cgi_setting("REGISTRY_MIRROR_FETCHER", "");
    if (named[0] != '\0')
        return named;
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return "mirror_fetch";
    std::string dir(self, static_cast<size_t>(n));
    return dir.substr(0, dir.rfind('/') + 1) + "mirror_fetch";
}

// Starts the fetching program with fd 1 on out_fd and fd 3 on keep_fd (-1:
// none) and an environment of the mirror's settings alone. Detached, it
// runs in a session of its own as a grandchild, so that neither the end of
// this request nor this process's exit stops a fetch others follow. The
// child's pid (the intermediate one when detached, already reaped), or -1.
pid_t spawn_fetcher(const char *const *args, int out_fd, int keep_fd, bool detach)
{
    const std::string path = fetcher_path();
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", std::string("REGISTRY_STORAGE_ROOT=") + oci_storage_root(),
                                    "REGISTRY_CONFIG=/dev/null"};
    for (const char *setting : FETCH_SETTINGS)
        env.push_back(std::string(setting) + "=" + cgi_setting(setting, ""));
    std::vector<char *> envp;
    for (std::string &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char *> argv = {const_cast<char *>(path.c_str())};
    for (const char *const *a = args; *a; ++a)
        argv.push_back(const_cast<char *>(*a));
    argv.push_back(nullptr);

    fflush(nullptr);
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // The child: only async-signal-safe calls from here on.
    if (detach) {
        setsid();
        if (fork() != 0)
            _exit(0);
    }
    const int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    if (keep_fd >= 0)
        dup2(keep_fd, 3);
    close_range(keep_fd >= 0 ? 4 : 3, ~0U, 0);
    signal(SIGPIPE, SIG_DFL);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(OCI_MIRROR_CONFIG);
}

int wait_child(pid_t pid)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return OCI_MIRROR_CONFIG;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : OCI_MIRROR_UNREACHABLE;
}

// ---- Following a blob's fetch ----
//
// The fetcher that holds a blob's lease (a write lock on the lease file)
// records in the fetch file "<pid> <upload ID> <length>" once upstream's
// answer began, and "fail <outcome> <message>" when it gave up. A record
// counts only while its pid holds the lease: one a killed fetcher left is
// stale, and its upload may hold anything.

struct fetch_record {
    long pid = 0;
    char uuid[REG_UUID_BUF] = {};
    long long length = -1;
    int failed = 0; // the outcome of a failed fetch
};

struct follow_state {
    char name[OCI_NAME_BUF] = {};
    char digest[REG_DIGEST_BUF] = {};
    char lease[4096] = {};
    char record[4096] = {};
    int done_fd = -1; // end of file once this request's fetcher has exited
    int part_fd = -1;
    char uuid[REG_UUID_BUF] = {};
    bool fetcher_done = false;
};
follow_state s_follow;

void follow_close()
{
    if (s_follow.done_fd >= 0)
        close(s_follow.done_fd);
    if (s_follow.part_fd >= 0)
        close(s_follow.part_fd);
    s_follow.done_fd = s_follow.part_fd = -1;
    s_follow.uuid[0] = '\0';
    s_follow.fetcher_done = false;
}

// The pid that holds the lease, 0 when none does.
long lease_holder()
{
    const int fd = open(s_follow.lease, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    const int rc = fcntl(fd, F_GETLK, &lk);
    close(fd);
    return rc == 0 && lk.l_type != F_UNLCK ? static_cast<long>(lk.l_pid) : 0;
}

bool record_read(fetch_record *out)
{
    char text[512] = {};
    const int fd = open(s_follow.record, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0)
        return false;
    if (strncmp(text, "fail ", 5) == 0) {
        out->failed = atoi(text + 5);
        return out->failed != 0;
    }
    char uuid[64] = {};
    if (sscanf(text, "%ld %63s %lld", &out->pid, uuid, &out->length) != 3 || strlen(uuid) >= REG_UUID_BUF)
        return false;
    hv_strlcpy(out->uuid, uuid, sizeof out->uuid);
    return true;
}

// Waits up to ms for this request's fetcher to exit.
void await_fetcher(int ms)
{
    if (s_follow.fetcher_done) {
        usleep(static_cast<useconds_t>(ms) * 1000);
        return;
    }
    struct pollfd p = {s_follow.done_fd, POLLIN, 0};
    if (poll(&p, 1, ms) > 0) {
        char c;
        if (read(s_follow.done_fd, &c, 1) <= 0)
            s_follow.fetcher_done = true;
    }
}

bool blob_held()
{
    return reg_repo_blob_held(s_follow.name, s_follow.digest) == 1;
}

// Follows the upload of the live fetch record, at the same offset when the
// fetch was taken over by another fetcher (a new upload of the same bytes).
// 1 when following one, 0 when no live record names one.
int follow_upload(fetch_record *rec)
{
    if (!record_read(rec) || rec->failed || rec->pid != lease_holder())
        return 0;
    if (strcmp(rec->uuid, s_follow.uuid) == 0 && s_follow.part_fd >= 0)
        return 1;
    char path[4096];
    if (reg_mirror_upload_path(rec->uuid, path, sizeof path) != 0)
        return 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    if (s_follow.part_fd >= 0)
        close(s_follow.part_fd);
    s_follow.part_fd = fd;
    hv_strlcpy(s_follow.uuid, rec->uuid, sizeof s_follow.uuid);
    return 1;
}

[[noreturn]] void fetch_failed()
{
    fetch_record rec;
    const int outcome = record_read(&rec) && rec.failed ? rec.failed : OCI_MIRROR_UNREACHABLE;
    follow_close();
    oci_mirror_send_failure(outcome, "BLOB_UNKNOWN", "blob unknown to registry", "");
}

} // namespace

int oci_mirror_find(const char *setting, const char *name, oci_mirror_upstream *out)
{
    *out = oci_mirror_upstream{};
    std::string_view rest = setting ? setting : "";
    size_t best = 0;
    int found = 0;
    for (std::string_view entry = oci_next_word(rest); !entry.empty(); entry = oci_next_word(rest)) {
        oci_mirror_upstream candidate{};
        size_t matched = 0;
        const int m = entry_match(entry, name, &candidate, &matched);
        if (m < 0) {
            *out = candidate;
            return -1;
        }
        if (m == 1 && (!found || matched > best)) {
            *out = candidate;
            best = matched;
            found = 1;
        }
    }
    return found;
}

int oci_mirror_lookup(const char *name, oci_mirror_upstream *out)
{
    const int found = oci_mirror_find(cgi_setting("REGISTRY_MIRROR", ""), name, out);
    if (found < 0) {
        oci_reply &r = oci_error_start(500, "UNKNOWN", "mirror setting is malformed");
        r.detail = out->url;
        oci_request_end();
    }
    return found;
}

void oci_mirror_refuse_write(const char *name)
{
    oci_mirror_upstream up;
    if (oci_mirror_lookup(name, &up) == 1)
        oci_send_error(405, "UNSUPPORTED", "repository is a read-only mirror");
}

int oci_mirror_run(const char *mode, const char *name, const char *arg, std::string *out)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return OCI_MIRROR_CONFIG;
    const char *args[] = {mode, name, arg, nullptr};
    const pid_t pid = spawn_fetcher(args, fds[1], -1, false);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return OCI_MIRROR_CONFIG;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        if (out->size() < FETCH_OUTPUT_MAX)
            out->append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    return wait_child(pid);
}

void oci_mirror_send_failure(int outcome, const char *unknown_code, const char *unknown_message,
                             const std::string &detail)
{
    if (outcome == OCI_MIRROR_ABSENT)
        oci_send_error(404, unknown_code, unknown_message);
    const failure_row *row = &FAILURES[0];
    for (const failure_row &f : FAILURES)
        if (f.outcome == outcome)
            row = &f;
    oci_error_start(row->status, row->code, row->message).detail = detail;
    oci_request_end();
}

int oci_mirror_tag_trusted(const char *name, const char *tag)
{
    const std::string key = std::string(name) + ":" + tag;
    char path[4096];
    struct stat st;
    if (reg_mirror_path("tag", key.c_str(), path, sizeof path) != 0 || stat(path, &st) != 0)
        return 0;
    const long ttl = setting_number("REGISTRY_MIRROR_TAG_TTL", TAG_TTL_DEFAULT);
    return time(nullptr) < st.st_mtime + ttl ? 1 : 0;
}

void oci_mirror_manifest(const char *name, const char *reference)
{
    char type[REG_CONTENT_TYPE_BUF], digest[REG_DIGEST_BUF];
    uint64_t size = 0;
    const int fd = reg_manifest_open(name, reference, type, digest, &size);
    if (fd >= 0)
        close(fd);
    const bool cached = fd >= 0;
    const bool by_digest = reg_reference_is_digest(reference);
    // A manifest by digest never changes; a tag's answer holds for a while.
    if (cached && (by_digest || oci_mirror_tag_trusted(name, reference)))
        return;
    std::string said;
    const int outcome = oci_mirror_run("manifest", name, reference, &said);
    if (outcome == OCI_MIRROR_DONE)
        return;
    // Upstream unreachable or failing: what the cache has stays served.
    if (cached && outcome != OCI_MIRROR_ABSENT)
        return;
    oci_mirror_send_failure(outcome, "MANIFEST_UNKNOWN", "manifest unknown", said);
}

int oci_mirror_blob(const char *name, const char *digest, bool whole_first, uint64_t *size)
{
    follow_close();
    hv_strlcpy(s_follow.name, name, sizeof s_follow.name);
    hv_strlcpy(s_follow.digest, digest, sizeof s_follow.digest);
    if (reg_mirror_path("lease", digest, s_follow.lease, sizeof s_follow.lease) != 0 ||
        reg_mirror_path("fetch", digest, s_follow.record, sizeof s_follow.record) != 0)
        oci_send_storage_error({"NAME_INVALID", "DIGEST_INVALID", "BLOB_UNKNOWN", "blob unknown to registry", false});
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        oci_send_error(500, "UNKNOWN", "cannot start the mirror's fetch");
    const char *args[] = {"blob", name, digest, nullptr};
    const pid_t pid = spawn_fetcher(args, -1, fds[1], true);
    close(fds[1]);
    s_follow.done_fd = fds[0];
    if (pid < 0) {
        follow_close();
        oci_send_error(500, "UNKNOWN", "cannot start the mirror's fetch");
    }
    wait_child(pid);

    // Until the length is known: the fetcher answers within its timeouts,
    // or waits for another fetcher of the same blob, which does.
    for (;;) {
        if (blob_held()) {
            follow_close();
            return 0;
        }
        fetch_record rec;
        if (!whole_first && follow_upload(&rec) == 1 && rec.length >= 0) {
            *size = static_cast<uint64_t>(rec.length);
            return 1;
        }
        if (s_follow.fetcher_done) {
            if (blob_held()) {
                follow_close();
                return 0;
            }
            fetch_failed();
        }
        await_fetcher(FOLLOW_POLL_MS);
    }
}

uint64_t oci_mirror_blob_send(uint64_t length)
{
    static char buf[FOLLOW_PIECE];
    uint64_t sent = 0;
    bool published = false;
    while (sent < length) {
        struct stat st;
        const uint64_t have =
            s_follow.part_fd >= 0 && fstat(s_follow.part_fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // The last byte waits for the digest's verdict: a client that was
        // sent a wrong blob whole could take it for the right one.
        const uint64_t may = published ? length : length - 1;
        const uint64_t upto = have < may ? have : may;
        if (sent < upto) {
            const size_t want = upto - sent < sizeof buf ? static_cast<size_t>(upto - sent) : sizeof buf;
            const ssize_t n = pread(s_follow.part_fd, buf, want, static_cast<off_t>(sent));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            const size_t put = fwrite(buf, 1, static_cast<size_t>(n), stdout);
            sent += put;
            if (put != static_cast<size_t>(n) || fflush(stdout) != 0)
                break;
            continue;
        }
        if (!published && blob_held()) {
            // The rest comes from the stored blob, whichever fetch's upload
            // became it.
            char path[4096];
            const int fd =
                reg_blob_get_filepath(s_follow.digest, path, sizeof path) == 0 ? open(path, O_RDONLY | O_CLOEXEC) : -1;
            if (fd < 0)
                break;
            if (s_follow.part_fd >= 0)
                close(s_follow.part_fd);
            s_follow.part_fd = fd;
            published = true;
            continue;
        }
        if (published)
            break; // the stored blob is shorter than upstream announced
        fetch_record rec;
        if (follow_upload(&rec) == 1)
            await_fetcher(FOLLOW_POLL_MS);
        else if (s_follow.fetcher_done)
            break;
        else
            await_fetcher(FOLLOW_POLL_MS);
    }
    follow_close();
    return sent;
}
