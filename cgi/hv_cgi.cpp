// CGI gateway (RFC 3875): request input from the environment and standard
// input, reply output to standard output, bounded string routines.
#include "hv_cgi.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <fcgiapp.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

namespace {

const char s_empty[] = "";

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// POSIX streams never translate line ends, so there is nothing to switch;
// the calls stay where a translating host would need them.
void set_binary(FILE *) {}

// Opens POST_BODY_FILE and finds its size. Null when the variable is unset
// or empty or the file does not open; size -1 when it cannot be taken.
file_ptr open_body_file(int64_t *size)
{
    *size = -1;
    const char *path = cgi_env("POST_BODY_FILE", nullptr);
    if (path[0] == '\0')
        return nullptr;
    file_ptr f(fopen(path, "rb"));
    if (!f)
        return nullptr;
    if (fseeko(f.get(), 0, SEEK_END) == 0) {
        off_t end = ftello(f.get());
        if (end >= 0)
            *size = end;
    }
    return f;
}

// CONTENT_LENGTH read as strtol reads it, held in 32 bits.
int32_t content_length(void)
{
    const char *text = cgi_env("CONTENT_LENGTH", nullptr);
    long v = strtol(text, nullptr, 10);
    if (v > INT32_MAX)
        return INT32_MAX;
    if (v < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Reads up to len bytes into a fresh buffer of len + 1 bytes.
char *read_body(FILE *in, size_t len, size_t *out_len)
{
    char *buf = static_cast<char *>(malloc(len + 1));
    if (!buf)
        return nullptr;
    size_t got = fread(buf, 1, len, in);
    buf[got] = '\0';
    if (out_len)
        *out_len = got;
    return buf;
}

// The FastCGI side: one request object for the life of the process, and
// the process's own environment and standard streams, put back between
// requests.
bool s_started;
bool s_fastcgi;
FCGX_Request s_request;
char **s_process_environ;
FILE *s_process_stdin;
FILE *s_process_stdout;

// stdio over the request's FastCGI streams, so that every reader and writer
// of this gateway (and above it) works unchanged in both modes.
ssize_t fcgi_write(void *stream, const char *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        size_t piece = len - done > INT_MAX ? static_cast<size_t>(INT_MAX) : len - done;
        int n = FCGX_PutStr(buf + done, static_cast<int>(piece), static_cast<FCGX_Stream *>(stream));
        if (n < 0)
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t fcgi_read(void *stream, char *buf, size_t len)
{
    int want = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    return FCGX_GetStr(buf, want, static_cast<FCGX_Stream *>(stream));
}

// The entries of the process's own environment that can be settings
// (REGISTRY_...), picked out once: a request looks several settings up
// there, most of them absent, and the rest of the environment is other
// variables. Past the table's room the whole environment is searched.
// Every setting's name in the environment begins so.
constexpr std::string_view SETTING_PREFIX = "REGISTRY_";
constexpr size_t PROCESS_SETTINGS_MAX = 64;
const char *s_process_settings[PROCESS_SETTINGS_MAX];
size_t s_process_settings_count;
bool s_process_settings_all;

void process_settings_pick(void)
{
    for (char **e = s_process_environ; e && *e; ++e) {
        if (strncmp(*e, SETTING_PREFIX.data(), SETTING_PREFIX.size()) != 0)
            continue;
        if (s_process_settings_count == PROCESS_SETTINGS_MAX) {
            s_process_settings_all = true;
            return;
        }
        s_process_settings[s_process_settings_count++] = *e;
    }
}

// getenv over the process's own environment while a request's is current.
const char *process_env(const char *name)
{
    const size_t len = strlen(name);
    const bool picked = !s_process_settings_all && strncmp(name, SETTING_PREFIX.data(), SETTING_PREFIX.size()) == 0;
    if (picked) {
        for (size_t i = 0; i < s_process_settings_count; ++i)
            if (strncmp(s_process_settings[i], name, len) == 0 && s_process_settings[i][len] == '=')
                return s_process_settings[i] + len + 1;
        return nullptr;
    }
    for (char **e = s_process_environ; e && *e; ++e)
        if (strncmp(*e, name, len) == 0 && (*e)[len] == '=')
            return *e + len + 1;
    return nullptr;
}

// A setting from the environment alone: the request's, then the process's.
const char *env_setting(const char *name)
{
    const char *v = cgi_env(name, nullptr);
    if (v[0] == '\0' && s_fastcgi)
        v = process_env(name);
    return v ? v : s_empty;
}

// ---- The configuration file: read whole into one buffer, its values
// terminated in place, and a table of (key, value) pairs over it.

constexpr size_t CONFIG_MAX_BYTES = 65536;
constexpr size_t CONFIG_MAX_KEYS = 128;
// Around a key and a value; a CR left by an editor that ends lines in CRLF.
constexpr std::string_view CONFIG_BLANKS = " \t\r";

struct config_pair {
    std::string_view key;
    const char *value;
};

struct config_state {
    bool read = false;
    // Why the file could not be read the last time (errno), 0 when it was.
    int unreadable = 0;
    hv_watched_file watch = {};
    // One byte more than the file may hold, for the terminator.
    char text[CONFIG_MAX_BYTES + 1];
    config_pair pairs[CONFIG_MAX_KEYS];
    size_t count = 0;
    char error[768] = "";
};
config_state s_config;

bool key_ok(std::string_view key)
{
    if (key.empty())
        return false;
    for (char c : key)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

// Parses len bytes of text (len + 1 allocated) into the table; the first
// bad line is recorded and the others still count.
void config_parse(char *text, size_t len)
{
    text[len] = '\0';
    size_t line_no = 0;
    char *line = text;
    while (line < text + len) {
        ++line_no;
        char *nl = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(text + len - line)));
        char *end = nl ? nl : text + len;
        *end = '\0';
        std::string_view body = hv_trim(std::string_view(line, strlen(line)), CONFIG_BLANKS);
        line = end + 1;
        if (body.empty() || body.front() == '#')
            continue;
        const size_t eq = body.find('=');
        const std::string_view key =
            eq == std::string_view::npos ? std::string_view() : hv_trim(body.substr(0, eq), CONFIG_BLANKS);
        if (!key_ok(key)) {
            if (s_config.error[0] == '\0')
                hv_snprintf(s_config.error, sizeof s_config.error,
                            "%s:%zu: not a setting (key = value, the key in lower case)", s_config.watch.path, line_no);
            continue;
        }
        if (s_config.count == CONFIG_MAX_KEYS) {
            if (s_config.error[0] == '\0')
                hv_snprintf(s_config.error, sizeof s_config.error, "%s:%zu: more than %zu settings",
                            s_config.watch.path, line_no, CONFIG_MAX_KEYS);
            continue;
        }
        const std::string_view value = hv_trim(body.substr(eq + 1), CONFIG_BLANKS);
        char *value_start = const_cast<char *>(value.data());
        value_start[value.size()] = '\0';
        s_config.pairs[s_config.count++] = {key, value_start};
    }
}

// In the form of the registry's other log lines (oci_log).
void config_log_error(void)
{
    char when[32];
    hv_utc_now(when, sizeof when);
    fprintf(stderr, "%s registry: %s\n", when, s_config.error);
}

// The file's value of a setting named REGISTRY_<KEY>, or null. The last line
// of a key wins.
const char *config_value(const char *name)
{
    std::string_view n(name);
    if (n.substr(0, SETTING_PREFIX.size()) != SETTING_PREFIX)
        return nullptr;
    n.remove_prefix(SETTING_PREFIX.size());
    for (size_t i = s_config.count; i-- > 0;) {
        const std::string_view key = s_config.pairs[i].key;
        if (key.size() != n.size())
            continue;
        size_t j = 0;
        while (j < key.size() && key[j] == ((n[j] >= 'A' && n[j] <= 'Z') ? n[j] - 'A' + 'a' : n[j]))
            ++j;
        if (j == key.size())
            return s_config.pairs[i].value;
    }
    return nullptr;
}

struct fd_closer {
    int fd;
    ~fd_closer()
    {
        if (fd >= 0)
            close(fd);
    }
};

hv_file_identity identity_of(const struct stat &st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool same_identity(const hv_file_identity &a, const hv_file_identity &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime.tv_sec == b.mtime.tv_sec &&
           a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

} // namespace

// ---------------------------------------------------------------- watched files

hv_watch_status hv_watch_file(hv_watched_file *w, const char *path, char *buf, size_t size, size_t *len)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        w->read = false;
        return HV_WATCH_UNREADABLE;
    }
    if (w->read && strcmp(path, w->path) == 0 && same_identity(identity_of(st), w->identity))
        return HV_WATCH_UNCHANGED;
    // Until the file is read, no version of it counts as read.
    w->read = false;
    memcpy(w->path, path, strlen(path) + 1);
    fd_closer file{open(path, O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0 || fstat(file.fd, &st) != 0)
        return HV_WATCH_UNREADABLE;
    if (!S_ISREG(st.st_mode)) {
        errno = EISDIR;
        return HV_WATCH_UNREADABLE;
    }
    w->identity = identity_of(st);
    size_t got = 0;
    for (;;) {
        // One byte more than the buffer may hold, so that a longer file shows.
        char extra;
        char *dst = got < size ? buf + got : &extra;
        size_t room = got < size ? size - got : 1;
        ssize_t n = read(file.fd, dst, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return HV_WATCH_UNREADABLE;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
        if (got > size) {
            // Read as far as it goes: the same version is refused again
            // without another read.
            w->read = true;
            return HV_WATCH_TOO_LARGE;
        }
    }
    w->read = true;
    *len = got;
    return HV_WATCH_READ;
}

std::string_view hv_trim(std::string_view text, std::string_view blanks)
{
    // All blanks: the empty view at the end, still within the text, which a
    // caller may terminate in place.
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return text.substr(text.size());
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// ---------------------------------------------------------------- configuration

// The file the settings come from: the one REGISTRY_CONFIG names, else the
// installed one.
static const char *config_path_in_use(void)
{
    const char *named = env_setting("REGISTRY_CONFIG");
    return named[0] != '\0' ? named : CGI_CONFIG_DEFAULT;
}

void cgi_config_refresh(void)
{
    const char *path = config_path_in_use();
    // A file REGISTRY_CONFIG names must be there; the installed one need not.
    const bool named = path != CGI_CONFIG_DEFAULT;
    const bool same_path = s_config.read && strcmp(path, s_config.watch.path) == 0;
    const size_t path_len = strlen(path);
    size_t len = 0;
    const hv_watch_status status = path_len < HV_WATCH_PATH_BUF
                                       ? hv_watch_file(&s_config.watch, path, s_config.text, CONFIG_MAX_BYTES, &len)
                                       : HV_WATCH_UNREADABLE;
    const int why = path_len < HV_WATCH_PATH_BUF ? errno : ENAMETOOLONG;
    if (status == HV_WATCH_UNCHANGED)
        return;
    // A file that stays unreadable for the same reason is told once.
    if (status == HV_WATCH_UNREADABLE && same_path && s_config.unreadable == why)
        return;
    s_config.read = true;
    s_config.unreadable = status == HV_WATCH_UNREADABLE ? why : 0;
    s_config.count = 0;
    s_config.error[0] = '\0';
    if (path_len >= HV_WATCH_PATH_BUF) {
        hv_snprintf(s_config.error, sizeof s_config.error, "cannot read the configuration %.200s...: %s", path,
                    strerror(why));
        s_config.watch.path[0] = '\0';
    } else if (status == HV_WATCH_UNREADABLE) {
        // The watch names the path only once it got as far as opening it.
        memcpy(s_config.watch.path, path, path_len + 1);
        if (why != ENOENT || named)
            hv_snprintf(s_config.error, sizeof s_config.error, "cannot read the configuration %s: %s", path,
                        why == EISDIR ? "not a file" : strerror(why));
    } else if (status == HV_WATCH_TOO_LARGE) {
        hv_snprintf(s_config.error, sizeof s_config.error, "the configuration %s is larger than %zu bytes", path,
                    CONFIG_MAX_BYTES);
    } else {
        config_parse(s_config.text, len);
    }
    if (s_config.error[0] != '\0')
        config_log_error();
}

const char *cgi_config_error(void)
{
    if (!s_config.read)
        cgi_config_refresh();
    return s_config.error;
}

const char *cgi_config_path(void)
{
    return s_config.watch.path;
}

// ---------------------------------------------------------------- requests

namespace {

// Stopping. SIGTERM (systemctl stop or restart, a server taking its
// programs down) must not cut off the reply being written: it is held
// blocked while a request is served and let in only while the process
// waits for a connection, so that a stop waits for the request at hand and
// the connections still queued on the socket go to the next process.
volatile sig_atomic_t s_stopping;
sigset_t s_waiting_mask; // the mask while waiting: SIGTERM let in

void on_stop(int)
{
    s_stopping = 1;
}

void stop_between_requests(void)
{
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &s_waiting_mask);
    sigdelset(&s_waiting_mask, SIGTERM);
}

// Processes of one program on its socket (fastcgi_processes): a bound on a
// mistyped setting, well above the cores of one machine.
constexpr long CGI_MAX_PROCESSES = 256;
// A worker that ends is replaced after this pause, so that one that cannot
// start does not spin.
constexpr useconds_t CGI_RESPAWN_PAUSE_US = 100000;

long processes_setting(void)
{
    const char *text = cgi_setting("REGISTRY_FASTCGI_PROCESSES", "1");
    char *end = nullptr;
    errno = 0;
    const long n = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || n < 1 || n > CGI_MAX_PROCESSES) {
        char when[32];
        hv_utc_now(when, sizeof when);
        fprintf(stderr, "%s registry: fastcgi_processes must be a number from 1 to %ld: %s; one process serves\n", when,
                CGI_MAX_PROCESSES, text);
        return 1;
    }
    return n;
}

// Starts a worker: in it, returns 0 (it goes on to serve the socket it
// inherited); in the program, the worker's ID, or -1.
pid_t start_worker(pid_t program)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    // A worker never outlives its program, whatever ends that.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != program)
        _exit(0);
    return 0;
}

// With fastcgi_processes above one, the program keeps that many workers on
// its socket, each a copy of it that serves as a single process would, and
// starts another when one ends; told to stop, it stops them, waits for
// them, and ends. True in a worker, false in the program once it is done.
bool run_workers(long count)
{
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGTERM);
    sigaddset(&waited, SIGCHLD);
    // A blocked SIGCHLD stays pending for sigwaitinfo even at its default
    // of being ignored.
    sigprocmask(SIG_BLOCK, &waited, nullptr);
    const pid_t program = getpid();
    pid_t workers[CGI_MAX_PROCESSES] = {};
    bool stopping = false;
    bool started = false;
    for (;;) {
        int status;
        pid_t ended;
        while ((ended = waitpid(-1, &status, WNOHANG)) > 0)
            for (long i = 0; i < count; i++)
                if (workers[i] == ended)
                    workers[i] = 0;
        long alive = 0;
        bool paused = !started;
        started = true;
        for (long i = 0; i < count; i++) {
            if (workers[i] == 0 && !stopping) {
                if (!paused)
                    usleep(CGI_RESPAWN_PAUSE_US);
                paused = true;
                const pid_t pid = start_worker(program);
                if (pid == 0) {
                    sigset_t chld;
                    sigemptyset(&chld);
                    sigaddset(&chld, SIGCHLD);
                    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
                    return true;
                }
                workers[i] = pid > 0 ? pid : 0;
            }
            if (workers[i] != 0)
                ++alive;
        }
        if (stopping && alive == 0)
            return false;
        if (sigwaitinfo(&waited, nullptr) == SIGTERM && !stopping) {
            stopping = true;
            for (long i = 0; i < count; i++)
                if (workers[i] != 0)
                    kill(workers[i], SIGTERM);
        }
    }
}

// Waits for the next connection with SIGTERM let in, then takes it with
// SIGTERM held. The socket does not block: when several processes wake
// for one connection, those that find it taken wait again. 0, or -1 when
// the process is to end.
int accept_request(void)
{
    for (;;) {
        // A stop that came during the request is still pending: ppoll,
        // finding a connection ready, would return without taking it.
        sigset_t pending;
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGTERM))
            s_stopping = 1;
        if (s_stopping)
            return -1;
        pollfd listening = {s_request.listen_sock, POLLIN, 0};
        if (ppoll(&listening, 1, nullptr, &s_waiting_mask) < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        const int rc = FCGX_Accept_r(&s_request);
        if (rc >= 0)
            return 0;
        if (rc != -EAGAIN && rc != -EWOULDBLOCK && rc != -EINTR && rc != -ECONNABORTED)
            return -1;
    }
}

// The second of the last look at the configuration file, on a clock read
// without a system call.
time_t s_config_looked = -1;

// A resident process looks at the file again at most once a second: a
// look per request was a path lookup on every request. A request that
// names another file is still served from that file at once.
void config_refresh_resident(void)
{
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    if (s_config.read && now.tv_sec == s_config_looked && strcmp(s_config.watch.path, config_path_in_use()) == 0)
        return;
    s_config_looked = now.tv_sec;
    cgi_config_refresh();
}

} // namespace

int cgi_accept(void)
{
    if (!s_started) {
        s_started = true;
        s_fastcgi = !FCGX_IsCGI();
        if (!s_fastcgi) {
            cgi_config_refresh();
            return 1;
        }
        stop_between_requests();
        // A server that supervises its programs (lighttpd) asks for this:
        // when it goes, its programs go with it instead of waiting for ever
        // on a socket nobody connects to. spawn-fcgi's programs outlive their
        // spawner by design, so it is not the default.
        if (cgi_setting("REGISTRY_FASTCGI_EXIT_WITH_PARENT", nullptr)[0] != '\0') {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() == 1)
                return 0;
        }
        const long processes = processes_setting();
        if (processes > 1 && !run_workers(processes))
            return 0;
        if (FCGX_Init() != 0 || FCGX_InitRequest(&s_request, 0, FCGI_FAIL_ACCEPT_ON_INTR) != 0)
            return 0;
        const int flags = fcntl(s_request.listen_sock, F_GETFL);
        if (flags < 0 || fcntl(s_request.listen_sock, F_SETFL, flags | O_NONBLOCK) != 0)
            return 0;
        s_process_environ = environ;
        process_settings_pick();
        s_process_stdin = stdin;
        s_process_stdout = stdout;
    } else if (!s_fastcgi) {
        return 0;
    }
    if (accept_request() < 0)
        return 0;
    FILE *out = fopencookie(s_request.out, "w", cookie_io_functions_t{nullptr, fcgi_write, nullptr, nullptr});
    FILE *in = fopencookie(s_request.in, "r", cookie_io_functions_t{fcgi_read, nullptr, nullptr, nullptr});
    if (!out || !in) {
        if (out)
            fclose(out);
        if (in)
            fclose(in);
        FCGX_Finish_r(&s_request);
        return 0;
    }
    environ = s_request.envp;
    stdout = out;
    stdin = in;
    config_refresh_resident();
    return 1;
}

void cgi_finish(void)
{
    if (!s_fastcgi) {
        fflush(stdout);
        return;
    }
    fclose(stdout);
    fclose(stdin);
    stdout = s_process_stdout;
    stdin = s_process_stdin;
    environ = s_process_environ;
    FCGX_Finish_r(&s_request);
}

// ---------------------------------------------------------------- input

const char *cgi_env(const char *name, const char *fallback)
{
    const char *v = name ? getenv(name) : nullptr;
    if (v && v[0] != '\0')
        return v;
    return fallback ? fallback : s_empty;
}

const char *cgi_setting(const char *name, const char *fallback)
{
    if (!name)
        return fallback ? fallback : s_empty;
    // Under FastCGI the process's own environment (what spawn-fcgi or the
    // server's bin-environment gave it) stands behind the request's
    // parameters: a setting may live in either. A request's own variables
    // never come from there (cgi_env).
    const char *v = env_setting(name);
    if (v[0] != '\0')
        return v;
    if (!s_config.read)
        cgi_config_refresh();
    v = config_value(name);
    if (v && v[0] != '\0')
        return v;
    return fallback ? fallback : s_empty;
}

const char *cgi_method(void)
{
    return cgi_env("REQUEST_METHOD", "GET");
}

const char *cgi_path_info(void)
{
    return cgi_env("PATH_INFO", "/");
}

int cgi_is_post(void)
{
    const char *m = cgi_method();
    return m[0] == 'P' && m[1] == 'O';
}

int cgi_is_head(void)
{
    return strncmp(cgi_method(), "HEAD", 4) == 0;
}

namespace {

// The next of the rotating slots values are decoded into.
char *query_slot(void)
{
    static char slots[8][CGI_QUERY_MAX + 1];
    static int slot;
    slot = (slot + 1) % 8;
    slots[slot][0] = '\0';
    return slots[slot];
}

} // namespace

int cgi_form_value(const char *form, const char *name, size_t index, char *out, size_t size)
{
    size_t name_len = strlen(name);
    const char *seg = form;
    for (;;) {
        const char *amp = strchr(seg, '&');
        const char *seg_end = amp ? amp : seg + strlen(seg);
        const char *eq = static_cast<const char *>(memchr(seg, '=', static_cast<size_t>(seg_end - seg)));
        const char *key_end = eq ? eq : seg_end;
        if (static_cast<size_t>(key_end - seg) == name_len && memcmp(seg, name, name_len) == 0 && index-- == 0) {
            const char *in = eq ? eq + 1 : seg_end;
            size_t n = 0;
            while (in < seg_end && n + 1 < size) {
                if (*in == '+') {
                    out[n++] = ' ';
                    in++;
                } else if (*in == '%' && seg_end - in > 2 && cgi_hex_digit(in[1]) >= 0 && cgi_hex_digit(in[2]) >= 0) {
                    out[n++] = static_cast<char>(cgi_hex_digit(in[1]) * 16 + cgi_hex_digit(in[2]));
                    in += 3;
                } else {
                    out[n++] = *in++;
                }
            }
            out[n] = '\0';
            return in < seg_end ? -1 : 1;
        }
        if (!amp)
            return 0;
        seg = amp + 1;
    }
}

const char *cgi_query(const char *name)
{
    if (!name || name[0] == '\0')
        return s_empty;
    char *out = query_slot();
    const char *qs = getenv("QUERY_STRING");
    if (!qs || qs[0] == '\0') {
        // Without a query string a parameter may come from a variable of the
        // same name, except a value that holds both ';' and ':'.
        const char *v = getenv(name);
        if (!v || v[0] == '\0')
            return s_empty;
        if (strchr(v, ';') && strchr(v, ':'))
            return s_empty;
        return v;
    }
    return cgi_form_value(qs, name, 0, out, CGI_QUERY_MAX + 1) != 0 ? out : s_empty;
}

const char *cgi_query_nth(const char *name, size_t index)
{
    const char *qs = getenv("QUERY_STRING");
    if (!name || name[0] == '\0' || !qs)
        return nullptr;
    char *out = query_slot();
    return cgi_form_value(qs, name, index, out, CGI_QUERY_MAX + 1) != 0 ? out : nullptr;
}

int64_t cgi_declared_body_length(void)
{
    int64_t size;
    file_ptr f = open_body_file(&size);
    if (f)
        return size < 0 ? 0 : size;
    return content_length();
}

char *cgi_read_post(size_t *out_len)
{
    if (out_len)
        *out_len = 0;
    int64_t size;
    file_ptr f = open_body_file(&size);
    if (f) {
        // A body file larger than a 32-bit length is refused outright rather
        // than read in part.
        if (size < 0 || size > INT32_MAX)
            return nullptr;
        rewind(f.get());
        return read_body(f.get(), static_cast<size_t>(size), out_len);
    }
    int32_t len = content_length();
    if (len <= 0)
        return nullptr;
    set_binary(stdin);
    return read_body(stdin, static_cast<size_t>(len), out_len);
}

// ---------------------------------------------------------------- output

void hv_stdout_bin(void)
{
    static int done;
    if (done)
        return;
    set_binary(stdout);
    done = 1;
}

void cgi_header_html(void)
{
    hv_stdout_bin();
    fputs("Content-Type: text/html; charset=utf-8\r\n", stdout);
}

void cgi_header_json(void)
{
    hv_stdout_bin();
    fputs("Content-Type: application/json; charset=utf-8\r\n", stdout);
}

void cgi_header_text(void)
{
    hv_stdout_bin();
    fputs("Content-Type: text/plain; charset=utf-8\r\n", stdout);
}

void cgi_header_status(int status, const char *reason)
{
    hv_stdout_bin();
    if (reason && reason[0] != '\0')
        fprintf(stdout, "Status: %d %s\r\n", status, reason);
    else
        fprintf(stdout, "Status: %d\r\n", status);
    // Bodies are JSON, blobs and manifests whose declared type a client
    // chose: a browser must never guess HTML or script from their bytes.
    fputs(CGI_NOSNIFF_LINE, stdout);
    fputs("\r\n", stdout);
}

void cgi_header_ct(const char *type)
{
    hv_stdout_bin();
    fprintf(stdout, "Content-Type: %s\r\n", type);
}

void cgi_header_extra(const char *line)
{
    hv_stdout_bin();
    fputs(line, stdout);
    fputs("\r\n", stdout);
}

void cgi_headers_end(void)
{
    fputs("\r\n", stdout);
    fflush(stdout);
    set_binary(stdout);
}

void cgi_die_text(int status, const char *message)
{
    cgi_header_status(status, nullptr);
    cgi_header_text();
    cgi_headers_end();
    if (message)
        fputs(message, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    exit(0);
}

void cgi_die_json(int status, const char *message)
{
    cgi_header_status(status, nullptr);
    cgi_header_json();
    cgi_headers_end();
    fputs("{\"errors\":[{\"code\":\"ERROR\",\"message\":\"", stdout);
    json_escape_f(stdout, message ? message : "error");
    fputs("\"}]}\n", stdout);
    fflush(stdout);
    exit(0);
}

void json_escape_f(FILE *out, const char *text)
{
    if (!text)
        return;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; p++) {
        switch (*p) {
        case '"':
            fputs("\\\"", out);
            break;
        case '\\':
            fputs("\\\\", out);
            break;
        case '\b':
            fputs("\\b", out);
            break;
        case '\t':
            fputs("\\t", out);
            break;
        case '\n':
            fputs("\\n", out);
            break;
        case '\f':
            fputs("\\f", out);
            break;
        case '\r':
            fputs("\\r", out);
            break;
        default:
            if (*p < 0x20)
                fprintf(out, "\\u%04x", *p);
            else
                fputc(*p, out);
        }
    }
}

// ---------------------------------------------------------------- strings

void hv_strlcpy(char *dst, const char *src, size_t size)
{
    if (!dst || size == 0)
        return;
    size_t n = 0;
    if (src) {
        while (n + 1 < size && src[n] != '\0') {
            dst[n] = src[n];
            n++;
        }
    }
    dst[n] = '\0';
}

void hv_utc_now(char *buf, size_t size)
{
    if (!buf || size == 0)
        return;
    const time_t now = time(nullptr);
    struct tm utc;
    if (!gmtime_r(&now, &utc) || strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        buf[0] = '\0';
}

int hv_snprintf(char *buf, size_t size, const char *format, ...)
{
    if (!buf || size == 0)
        return 0;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, size, format, ap);
    va_end(ap);
    if (n >= 0 && static_cast<size_t>(n) < size)
        return n;
    buf[size - 1] = '\0';
    return static_cast<int>(size - 1);
}

void hv_path_join(char *out, size_t size, const char *first, const char *second)
{
    if (!out || size == 0)
        return;
    out[0] = '\0';
    if (!first || first[0] == '\0') {
        if (second)
            hv_strlcpy(out, second, size);
        return;
    }
    if (!second || second[0] == '\0') {
        hv_strlcpy(out, first, size);
        return;
    }
    hv_strlcpy(out, first, size);
    size_t len = strlen(out);
    if (len > 0 && out[len - 1] != '/' && out[len - 1] != '\\' && len + 1 < size) {
        out[len++] = '/';
        out[len] = '\0';
    }
    while (*second == '/' || *second == '\\')
        second++;
    if (len < size)
        hv_strlcpy(out + len, second, size - len);
}

int cgi_hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
