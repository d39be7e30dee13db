// The shared counters file and the exposition text (see oci_metrics.h).
#include "oci_metrics.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_log.h"

#ifndef OCI_VERSION
#define OCI_VERSION "0.0.0"
#endif

namespace {

// "hvmetr" and the layout's version: a file of another layout is left alone.
constexpr uint64_t TABLE_MAGIC = 0x6876'6d65'7472'0001u;
// Changing this or ROUTE_SLOTS changes sizeof(table), so a file made with other sizes fails the
// exact size check in counters() and is not mapped.
constexpr size_t SERIES_SLOTS = 1024;
constexpr size_t ROUTE_SLOTS = 64;
// One bucket per bound of OCI_METRICS_BUCKETS_US, 12 with the bounds the header gives.
constexpr size_t BUCKETS = sizeof OCI_METRICS_BUCKETS_US / sizeof OCI_METRICS_BUCKETS_US[0];
constexpr size_t PROGRAM_BUF = 32;
constexpr size_t METHOD_BUF = 8;
// method_label maps any other method to "other", so the method label takes at most seven values,
// each fitting METHOD_BUF with its NUL.
constexpr const char *METHODS[] = {"GET", "HEAD", "PUT", "POST", "PATCH", "DELETE"};

// A slot of a label set: key 0 is free; ready says its labels are written.
struct series_slot {
    // A label hash with its low bit set by oci_metrics_count, so it is never 0 and never looks
    // free.
    uint64_t key;
    // Set with release only after fill has written the labels; every reader skips a slot until it
    // is set, so no render prints half-written labels.
    uint32_t ready;
    int32_t status;
    char program[PROGRAM_BUF];
    char method[METHOD_BUF];
    uint64_t requests;
    uint64_t received;
    uint64_t sent;
};

// One slot per route (program label), holding that route's duration histogram; the byte totals are
// summed from series slots at render time.
struct route_slot {
    uint64_t key;
    uint32_t ready;
    // Fills the four bytes before program so the struct carries no implicit padding.
    uint32_t unused;
    char program[PROGRAM_BUF];
    uint64_t bucket[BUCKETS]; // requests within each bound, not cumulative
    uint64_t count;
    uint64_t sum_us;
};

// The last walk of the store, written under the file's lock.
struct stats_cache {
    int64_t taken_at; // seconds since the epoch; 0 before the first walk
    int64_t repositories, blobs, blob_bytes, uploads;
};

// The whole file's layout; the file must be exactly this size to be mapped.
struct table {
    uint64_t magic;
    uint64_t dropped; // requests whose label set found no free slot
    stats_cache stats;
    series_slot series[SERIES_SLOTS];
    route_slot routes[ROUTE_SLOTS];
};

// Per-process state; a non-empty problem records that the last attempt for path failed, and
// counters() keeps that answer instead of retrying.
struct mapping {
    std::string path; // the file mapped, or tried
    table *t = nullptr;
    int fd = -1;
    char problem[512] = "";
};
mapping s_map;

uint64_t load(const uint64_t &v)
{
    return __atomic_load_n(&v, __ATOMIC_ACQUIRE);
}

// Relaxed is enough: each counter is independent and only needs its addition to be atomic across
// the processes sharing the mapping.
void add(uint64_t &v, uint64_t n)
{
    __atomic_fetch_add(&v, n, __ATOMIC_RELAXED);
}

// Each byte is XORed in and multiplied; the closing 0xff step ends each text, so chaining "ab"
// then "c" feeds different bytes than "a" then "bc".
uint64_t hash_text(uint64_t h, const char *text)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
        h = (h ^ *p) * 0x100000001b3u;
    return (h ^ 0xff) * 0x100000001b3u;
}

// Leaves path and problem as they are; counters() resets those itself.
void unmap()
{
    if (s_map.t)
        munmap(s_map.t, sizeof(table));
    if (s_map.fd >= 0)
        close(s_map.fd);
    s_map.t = nullptr;
    s_map.fd = -1;
}

// The table of the file the setting names, mapped once per process (again
// when the setting changes); null when there is none or it cannot be used.
table *counters()
{
    const char *path = cgi_setting("REGISTRY_METRICS_FILE", "");
    // A path already mapped, or already failed, returns at once: a file that could not be opened
    // is not tried again in this process until the setting names another path.
    if (s_map.path == path && (s_map.t || s_map.problem[0] != '\0'))
        return s_map.t;
    unmap();
    s_map.path = path;
    s_map.problem[0] = '\0';
    if (path[0] == '\0') {
        // Not logged: running without counters is a choice, not a failure.
        hv_strlcpy(s_map.problem, "metrics_file is not set", sizeof s_map.problem);
        return nullptr;
    }
    // Only the registry's user reads and writes the counters.
    int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        hv_snprintf(s_map.problem, sizeof s_map.problem, "cannot open the metrics file %s: %s", path, strerror(errno));
        if (fd >= 0)
            close(fd);
        oci_log("registry", "%s", s_map.problem);
        return nullptr;
    }
    // A new file is sized by whoever comes first; ftruncate to the same
    // size by two processes at once leaves it zeroed and whole.
    if (st.st_size == 0 && ftruncate(fd, sizeof(table)) == 0)
        st.st_size = sizeof(table);
    // Only a file of exactly sizeof(table) bytes is mapped; if ftruncate failed, the size stays 0
    // and the message reports 0 bytes.
    void *m = st.st_size == static_cast<off_t>(sizeof(table))
                  ? mmap(nullptr, sizeof(table), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                  : MAP_FAILED;
    if (m == MAP_FAILED) {
        hv_snprintf(s_map.problem, sizeof s_map.problem, "cannot map the metrics file %s (%lld bytes, %zu expected)",
                    path, static_cast<long long>(st.st_size), sizeof(table));
        close(fd);
        oci_log("registry", "%s", s_map.problem);
        return nullptr;
    }
    table *t = static_cast<table *>(m);
    uint64_t expected = 0;
    // The first process to map a zeroed file stamps the magic; later ones find TABLE_MAGIC in
    // expected and go on; any other value means a foreign layout and the file is left untouched.
    if (!__atomic_compare_exchange_n(&t->magic, &expected, TABLE_MAGIC, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
        expected != TABLE_MAGIC) {
        hv_snprintf(s_map.problem, sizeof s_map.problem, "the metrics file %s has another layout", path);
        munmap(m, sizeof(table));
        close(fd);
        oci_log("registry", "%s", s_map.problem);
        return nullptr;
    }
    s_map.t = t;
    // The descriptor stays open because oci_metrics_store_stats takes its flock through it.
    s_map.fd = fd;
    return t;
}

// The slot of key in a table of n slots of type Slot, claimed (and its
// labels written by fill) when it is new; null when the table is full.
template <typename Slot, typename Fill> Slot *claim(Slot *slots, size_t n, uint64_t key, Fill fill)
{
    // Linear probing from key % n, e.g. key 1029 with 1024 slots starts at slot 5; slots are never
    // freed, so a key keeps its slot for the life of the file.
    for (size_t i = 0; i < n; ++i) {
        Slot &s = slots[(key + i) % n];
        uint64_t seen = 0;
        if (__atomic_compare_exchange_n(&s.key, &seen, key, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            fill(s);
            __atomic_store_n(&s.ready, 1u, __ATOMIC_RELEASE);
            return &s;
        }
        // Another process may have claimed it and not yet set ready; the counters can still be
        // added, and render waits for ready before printing the slot.
        if (seen == key)
            return &s;
    }
    return nullptr;
}

// Returns the static literal rather than the caller's text, so the pointer stays valid and the
// value set stays bounded.
const char *method_label(const char *method)
{
    for (const char *m : METHODS)
        if (strcmp(method, m) == 0)
            return m;
    return "other";
}

void add_line(std::string &out, const char *format, ...) __attribute__((format(printf, 2, 3)));
void add_line(std::string &out, const char *format, ...)
{
    // Longer lines are cut to 511 bytes; a newline is appended even when formatting fails, leaving
    // an empty line.
    char line[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n > 0)
        out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    out += '\n';
}

void help(std::string &out, const char *name, const char *type, const char *text)
{
    add_line(out, "# HELP %s %s", name, text);
    add_line(out, "# TYPE %s %s", name, type);
}

bool ready(const uint32_t &flag)
{
    return __atomic_load_n(&flag, __ATOMIC_ACQUIRE) != 0;
}

// The bytes per route, summed over the route's label sets.
void render_bytes(const table &t, std::string &out, const char *name, const char *text, bool sent)
{
    help(out, name, "counter", text);
    for (const route_slot &r : t.routes) {
        if (!ready(r.ready))
            continue;
        uint64_t total = 0;
        for (const series_slot &s : t.series)
            if (ready(s.ready) && strcmp(s.program, r.program) == 0)
                total += load(sent ? s.sent : s.received);
        add_line(out, "%s{route=\"%s\"} %" PRIu64, name, r.program, total);
    }
}

void render_counters(const table &t, std::string &out)
{
    help(out, "registry_http_requests_total", "counter", "Requests answered, by route, method and status.");
    // Series come out in slot order, not sorted.
    for (const series_slot &s : t.series)
        if (ready(s.ready))
            add_line(out, "registry_http_requests_total{route=\"%s\",method=\"%s\",status=\"%d\"} %" PRIu64, s.program,
                     s.method, s.status, load(s.requests));
    help(out, "registry_http_request_duration_seconds", "histogram",
         "Time from a request's arrival to the end of its reply, by route.");
    for (const route_slot &r : t.routes) {
        if (!ready(r.ready))
            continue;
        // The count is read first and bounds every bucket, so that the
        // buckets never pass +Inf while requests are being counted.
        const uint64_t count = load(r.count);
        uint64_t cumulative = 0;
        for (size_t b = 0; b < BUCKETS; ++b) {
            cumulative += load(r.bucket[b]);
            // Example: count read as 10 while a concurrent request already added its bucket,
            // giving 11; the running sum is clamped back to 10.
            if (cumulative > count)
                cumulative = count;
            add_line(out, "registry_http_request_duration_seconds_bucket{route=\"%s\",le=\"%g\"} %" PRIu64, r.program,
                     static_cast<double>(OCI_METRICS_BUCKETS_US[b]) / 1e6, cumulative);
        }
        // +Inf is the count, which also holds requests longer than the last bound, because those
        // land in no bucket.
        add_line(out, "registry_http_request_duration_seconds_bucket{route=\"%s\",le=\"+Inf\"} %" PRIu64, r.program,
                 count);
        add_line(out, "registry_http_request_duration_seconds_sum{route=\"%s\"} %.6f", r.program,
                 static_cast<double>(load(r.sum_us)) / 1e6);
        add_line(out, "registry_http_request_duration_seconds_count{route=\"%s\"} %" PRIu64, r.program, count);
    }
    render_bytes(t, out, "registry_http_request_bytes_total", "Request body bytes received, by route.", false);
    render_bytes(t, out, "registry_http_response_bytes_total", "Reply body bytes sent, by route.", true);
    help(out, "registry_metrics_dropped_total", "counter",
         "Requests not counted by label set because the counters file's table was full.");
    add_line(out, "registry_metrics_dropped_total %" PRIu64, load(t.dropped));
}

// Declared here because its definition comes after the public functions, in the second anonymous
// namespace.
void render_store(const reg_stats &stats, std::string &out);

// The file's lock for the store walk: one process walks, the others wait
// and take its figures.
struct file_lock {
    // Takes an exclusive flock on the whole file, retrying on EINTR; on any other failure it goes
    // on unlocked, and a descriptor of -1 takes no lock.
    int fd;
    explicit file_lock(int f) : fd(f)
    {
        if (fd >= 0)
            while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~file_lock()
    {
        if (fd >= 0)
            flock(fd, LOCK_UN);
    }
    file_lock(const file_lock &) = delete;
    file_lock &operator=(const file_lock &) = delete;
};

} // namespace

void oci_metrics_count(const oci_exchange &e)
{
    table *t = counters();
    // A request with status 0 is not counted at all.
    if (!t || e.status == 0)
        return;
    const char *method = method_label(e.method ? e.method : "");
    const char *program = e.program ? e.program : "";
    // The | 1 keeps the key nonzero, since key 0 marks a free slot.
    const uint64_t route_key = hash_text(0xcbf29ce484222325u, program) | 1u;
    char status_text[16];
    snprintf(status_text, sizeof status_text, "%d", e.status);
    // Chained from route_key, so the series key depends on route, method and status together.
    const uint64_t series_key = hash_text(hash_text(route_key, method), status_text) | 1u;

    series_slot *s = claim(t->series, SERIES_SLOTS, series_key, [&](series_slot &slot) {
        hv_strlcpy(slot.program, program, sizeof slot.program);
        hv_strlcpy(slot.method, method, sizeof slot.method);
        slot.status = e.status;
    });
    if (s) {
        add(s->requests, 1);
        add(s->received, e.received);
        add(s->sent, e.body_bytes);
    } else {
        // Only a full series table counts as dropped; a full route table below just skips the
        // histogram.
        add(t->dropped, 1);
    }
    route_slot *r = claim(t->routes, ROUTE_SLOTS, route_key,
                          [&](route_slot &slot) { hv_strlcpy(slot.program, program, sizeof slot.program); });
    if (!r)
        return;
    for (size_t b = 0; b < BUCKETS; ++b) {
        // The first bound at or above the duration wins, e.g. 7000 µs lands in the 10000 µs
        // bucket; above 30000000 µs no bucket is counted.
        if (e.duration_us <= OCI_METRICS_BUCKETS_US[b]) {
            add(r->bucket[b], 1);
            break;
        }
    }
    add(r->sum_us, e.duration_us);
    // count is added last, after the bucket and the sum, matching render reading count first and
    // clamping the buckets to it.
    add(r->count, 1);
}

int oci_metrics_store_stats(reg_stats *out)
{
    *out = reg_stats{};
    table *t = counters();
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (!t) {
        // Without a counters file there is no cache, so every call walks the whole store.
        if (reg_storage_stats(out, nullptr, nullptr) != 0)
            return -1;
    } else {
        // The lock is held across the walk, so processes arriving meanwhile wait and then find a
        // fresh cache instead of walking again.
        file_lock lock(s_map.fd);
        stats_cache &c = t->stats;
        // Example: taken at 100, a call at 129 uses the cache and one at 130 walks again; a clock
        // set back before taken_at also forces a walk.
        if (c.taken_at == 0 || now - c.taken_at >= OCI_METRICS_STATS_MAX_AGE_S || now < c.taken_at) {
            if (reg_storage_stats(out, nullptr, nullptr) != 0)
                return -1;
            c = {now, out->repositories, out->blobs, out->blob_bytes, out->uploads};
        }
        out->repositories = c.repositories;
        out->blobs = c.blobs;
        out->blob_bytes = c.blob_bytes;
        out->uploads = c.uploads;
    }
    // Free space is one call: always current.
    struct statvfs fs;
    // Blocks available to unprivileged users times the fragment size; -1 when statvfs fails.
    out->fs_free_bytes = statvfs(oci_storage_root(), &fs) == 0
                             ? static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize)
                             : -1;
    return 0;
}

void oci_metrics_render(const reg_stats *stats, std::string &out)
{
    // Without a usable file the counters are omitted; build info is written in every case.
    if (const table *t = counters())
        render_counters(*t, out);
    if (stats)
        render_store(*stats, out);
    help(out, "registry_build_info", "gauge", "The registry's version.");
    add_line(out, "registry_build_info{version=\"%s\"} 1", OCI_VERSION);
}

namespace {

void render_store(const reg_stats &stats, std::string &out)
{
    help(out, "registry_uploads_in_progress", "gauge", "Uploads started and neither finished nor cancelled.");
    add_line(out, "registry_uploads_in_progress %" PRId64, stats.uploads);
    help(out, "registry_repositories", "gauge", "Repositories the catalog lists.");
    add_line(out, "registry_repositories %" PRId64, stats.repositories);
    help(out, "registry_blobs", "gauge", "Blob files in the store.");
    add_line(out, "registry_blobs %" PRId64, stats.blobs);
    help(out, "registry_blob_bytes", "gauge", "Bytes of the blob files in the store.");
    add_line(out, "registry_blob_bytes %" PRId64, stats.blob_bytes);
    help(out, "registry_storage_free_bytes", "gauge", "Bytes free for the registry on the store's file system.");
    add_line(out, "registry_storage_free_bytes %" PRId64, stats.fs_free_bytes);
}

// An address in 16 bytes: IPv4 as its IPv4-mapped IPv6 form, so that
// either spelling of a v4 client matches a v4 entry.
bool parse_address(std::string_view text, unsigned char out[16], int *bits_in_family)
{
    // Copied into a NUL-terminated buffer for inet_pton; text too long for any address is
    // rejected.
    char buf[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buf)
        return false;
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char v4[4];
    if (inet_pton(AF_INET, buf, v4) == 1) {
        // The ::ffff:0:0/96 prefix, followed by the four IPv4 bytes.
        static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        memcpy(out, mapped, sizeof mapped);
        memcpy(out + 12, v4, 4);
        *bits_in_family = 32;
        return true;
    }
    if (inet_pton(AF_INET6, buf, out) == 1) {
        *bits_in_family = 128;
        return true;
    }
    return false;
}

bool prefix_match(const unsigned char a[16], const unsigned char b[16], int bits)
{
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // Whole bytes are compared first, then a partial mask; for 20 bits, bytes 0 and 1 are
        // compared fully and byte 2 under 0xf0.
        const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a[i] & mask) != (b[i] & mask))
            return false;
    }
    return true;
}

} // namespace

int oci_metrics_allowed(const char *addr, const char *allow)
{
    unsigned char client[16];
    int client_bits = 0;
    if (!addr || !parse_address(addr, client, &client_bits))
        return 0;
    std::string_view rest = allow ? allow : "";
    for (std::string_view entry = oci_next_word(rest); !entry.empty(); entry = oci_next_word(rest)) {
        int prefix = -1;
        const size_t slash = entry.find('/');
        if (slash != std::string_view::npos) {
            std::string_view digits = entry.substr(slash + 1);
            entry = entry.substr(0, slash);
            // A prefix that is empty, longer than three characters or not all digits makes the
            // entry allow nothing; the loop goes on to the next entry.
            if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string_view::npos)
                continue;
            prefix = 0;
            for (char c : digits)
                prefix = prefix * 10 + (c - '0');
        }
        unsigned char net[16];
        int family_bits = 0;
        if (!parse_address(entry, net, &family_bits) || prefix > family_bits)
            continue;
        if (prefix < 0)
            prefix = family_bits;
        // IPv4 entries are stored in mapped form, so their prefix is shifted by 96 bits: /24
        // compares 120 bits, which also covers a client written in mapped IPv6 form.
        if (prefix_match(client, net, prefix + (128 - family_bits)))
            return 1;
    }
    return 0;
}

const char *oci_metrics_problem(void)
{
    // Called first so that the message reflects the current setting, not an earlier attempt.
    counters();
    return s_map.problem;
}
