// Shared fixture of the end-to-end tests: a web server (lighttpd unless
// REG_E2E_SERVER names nginx or apache) started on a free loopback port from
// the same configuration generator and runner that scripts/serve.sh uses, a
// fresh storage root per test, and a small HTTP/1.0 client.
#ifndef TESTS_E2E_E2E_SERVER_H
#define TESTS_E2E_E2E_SERVER_H
#include <fcntl.h>
#include <strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "held_blobs.h"
#include "subprocess.h"

namespace e2e {

// Base64 of in (RFC 4648, with padding): the credentials of a Basic
// Authorization header.
inline std::string base64(const std::string &in)
{
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < in.size(); i += 3) {
        uint32_t n = static_cast<uint32_t>(static_cast<unsigned char>(in[i])) << 16;
        if (i + 1 < in.size())
            n |= static_cast<uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
        if (i + 2 < in.size())
            n |= static_cast<unsigned char>(in[i + 2]);
        out += kDigits[(n >> 18) & 63];
        out += kDigits[(n >> 12) & 63];
        out += i + 1 < in.size() ? kDigits[(n >> 6) & 63] : '=';
        out += i + 2 < in.size() ? kDigits[n & 63] : '=';
    }
    return out;
}

using cgitest::error_doc;
using cgitest::manifest;
using cgitest::sha256_digest;
namespace fs = std::filesystem;

inline constexpr const char kOciType[] = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char kIndexType[] = "application/vnd.oci.image.index.v1+json";
inline constexpr const char kJsonType[] = "application/json; charset=utf-8";

struct Response {
    std::string status_line;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The values of a header (names compared without regard to case).
    std::vector<std::string> all(const std::string &name) const
    {
        std::vector<std::string> out;
        for (auto &[k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                out.push_back(v);
        return out;
    }
    std::string get(const std::string &name) const
    {
        std::vector<std::string> v = all(name);
        return v.empty() ? "<absent>" : v.front();
    }
};

// How the programs run behind the server: "cgi" or "fastcgi", from
// REG_E2E_MODE (ctest runs every suite once in each mode).
inline std::string server_mode()
{
    const char *mode = getenv("REG_E2E_MODE");
    return mode && std::string(mode) == "fastcgi" ? "fastcgi" : "cgi";
}

// The web server in front of the programs: "lighttpd", "nginx" or
// "apache", from REG_E2E_SERVER (ctest runs the suites of front ends once
// per server).
inline std::string server_name()
{
    const char *server = getenv("REG_E2E_SERVER");
    if (server && (std::string(server) == "nginx" || std::string(server) == "apache"))
        return server;
    return "lighttpd";
}

// Bytes of every value, NUL included; each seed gives other content (its
// own blob), and any size takes several of the programs' 64 KiB pieces.
inline std::string blob_bytes(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// An upload location with one more query parameter.
inline std::string with_query(const std::string &location, const std::string &query)
{
    return location + (location.find('?') == std::string::npos ? "?" : "&") + query;
}

// The uploads in progress below a storage root (their part files).
inline size_t upload_count(const std::string &root)
{
    size_t n = 0;
    for (const auto &e : fs::directory_iterator(root + "/uploads"))
        n += e.path().extension() == ".part";
    return n;
}

// The "digest" values of a JSON text, in order of appearance.
inline std::vector<std::string> digests_in(const std::string &json)
{
    static const std::string kKey = "\"digest\":\"";
    std::vector<std::string> out;
    for (size_t at = json.find(kKey); at != std::string::npos; at = json.find(kKey, at + 1)) {
        size_t start = at + kKey.size();
        size_t end = json.find('"', start);
        if (end != std::string::npos)
            out.push_back(json.substr(start, end - start));
    }
    return out;
}

// The tag list document of a repository holding these tags, in this order.
inline std::string tags_body(const std::string &repo, const std::vector<std::string> &tags)
{
    std::string s = "{\"name\":\"" + repo + "\",\"tags\":[";
    for (size_t i = 0; i < tags.size(); i++)
        s += (i ? ",\"" : "\"") + tags[i] + "\"";
    return s + "]}\n";
}

// A program of PATH or the system directories; "" when there is none.
inline std::string find_program(const std::string &name)
{
    std::string dirs = getenv("PATH") ? getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
    size_t pos = 0;
    while (pos <= dirs.size()) {
        size_t end = dirs.find(':', pos);
        if (end == std::string::npos)
            end = dirs.size();
        std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (end > pos && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        pos = end + 1;
    }
    return "";
}

// podman's global options for a store of its own at store (the vfs
// driver: plain directories, no mounts), with no event log and no systemd.
inline std::vector<std::string> podman_store_options(const std::string &store)
{
    return {"--root",           store + "/root", "--runroot",        store + "/run", "--tmpdir",         store + "/tmp",
            "--storage-driver", "vfs",           "--events-backend", "none",         "--cgroup-manager", "cgroupfs"};
}

// Whether the suites run in token mode (REG_E2E_AUTH=token): a suite of
// its own authentication aside, the fixture then serves with token
// authentication and fetches the token each request needs (pull, push and
// delete on its repository and on a mount's source, or the catalog), for
// the user it puts in the password file, before it sends the request; a
// request that names its own Authorization goes as written.
inline bool token_mode_forced()
{
    const char *auth = getenv("REG_E2E_AUTH");
    return auth && std::string(auth) == "token";
}
inline constexpr const char kForcedTokenUser[] = "e2e-user";
inline constexpr const char kForcedTokenPassword[] = "e2e password";

// The scopes a request of the registry API needs, as a token request's
// query string ("scope=...&scope=..."); "" for the base route.
inline std::string scopes_for(const std::string &target)
{
    const std::string path = target.substr(0, target.find('?'));
    if (!path.starts_with("/v2/"))
        return "";
    if (path.starts_with("/v2/_catalog"))
        return "scope=registry:catalog:*";
    std::string query = "";
    for (const char *part : {"/blobs/", "/manifests/", "/tags/", "/referrers/"}) {
        const size_t at = path.find(part, 4);
        if (at != std::string::npos) {
            query = "scope=repository:" + path.substr(4, at - 4) + ":pull,push,delete";
            break;
        }
    }
    const size_t from = target.find("from=");
    if (!query.empty() && from != std::string::npos)
        query += "&scope=repository:" + target.substr(from + 5, target.find('&', from) - from - 5) + ":pull";
    return query;
}

inline std::string find_lighttpd()
{
    return find_program("lighttpd");
}

// The user Apache's workers and CGI programs run as when the tests run as
// root (Apache does not serve as root); "" otherwise.
inline std::string apache_user()
{
    return server_name() == "apache" && geteuid() == 0 ? "www-data" : "";
}

// A port nothing listens on right now: bound to port 0, read, released.
inline int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

inline int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline std::string slurp(const std::string &p)
{
    std::string out;
    FILE *f = fopen(p.c_str(), "rb");
    if (!f)
        return "";
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}

class LighttpdTest : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        lighttpd_ = find_lighttpd();
        const std::string server = server_name();
        const std::string command = server == "apache" ? "apache2" : server;
        ASSERT_NE(find_program(command), "") << command << " not found (scripts/setup.sh test installs it)";
        fs::create_directory(path("run"));
        root_ = path("storage");
        if (!apache_user().empty()) {
            // Apache's workers read the password file and the run directory
            // below the test's directory, and its CGI programs write the
            // storage root.
            chmod(dir_.c_str(), 0711);
            fs::create_directory(root_);
            cgitest::Outcome own = cgitest::run_command({"/bin/chown", apache_user(), root_}, {});
            ASSERT_EQ(own.status, 0) << own.err;
        }
        ASSERT_NO_FATAL_FAILURE(start(cgi_dir()));
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st;
            while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
            }
        }
        TempDirTest::TearDown();
    }

    // The directory of CGI programs the server routes to.
    virtual std::string cgi_dir() { return CGI_BIN_DIR; }
    // Whether the server sends blob files itself (X-Sendfile).
    virtual bool x_sendfile() { return true; }
    // Resident processes per program under FastCGI.
    virtual int fastcgi_procs() { return 2; }
    // Whether uploads are resident under FastCGI too (by default they run
    // as CGI in both modes).
    virtual bool resident_uploads() { return false; }
    // Basic authentication by the server against an htpasswd file ("": none),
    // and whether GET and HEAD pass without credentials.
    virtual std::string htpasswd_file() { return ""; }
    virtual bool anonymous_pull() { return false; }
    // The rules file of who may do what, handed to the programs ("": none).
    virtual std::string access_file() { return ""; }
    // HTTPS only, with this PEM certificate and key ("": plain HTTP).
    virtual std::string tls_cert() { return ""; }
    virtual std::string tls_key() { return ""; }
    // Bearer tokens from the built-in token service instead of passwords on
    // /v2/ (with htpasswd_file(), the service's users).
    virtual bool token_auth() { return false; }
    // The counters file handed to the programs ("": the configuration's).
    virtual std::string metrics_file() { return path("run/metrics"); }
    // More of the generator's environment (REGISTRY_CONFIG=...).
    virtual std::vector<std::string> generator_env() { return {}; }
    // A configuration file handed to the programs as REGISTRY_CONFIG ("":
    // none), for settings that have no variable of their own here.
    virtual std::string config_file() { return ""; }

    void start(const std::string &cgi)
    {
        port_ = free_port();
        ASSERT_GT(port_, 0);
        const std::string server = server_name();
        const std::string conf = path("run/" + server + ".conf");
        const std::string scripts = std::string(TESTS_E2E_DIR) + "/../../scripts/";
        std::string htpasswd = htpasswd_file();
        bool tokens = token_auth();
        forced_tokens_ = token_mode_forced() && htpasswd.empty();
        // Tokens name the server they were issued for, port included.
        forced_token_cache_.clear();
        if (forced_tokens_) {
            htpasswd = path("run/htpasswd");
            cgitest::Outcome made = cgitest::run_command(
                {"/usr/bin/htpasswd", "-B", "-b", "-c", htpasswd, kForcedTokenUser, kForcedTokenPassword},
                {"PATH=/usr/bin:/bin"});
            ASSERT_EQ(made.status, 0) << made.err;
            chmod(htpasswd.c_str(), 0644);
            tokens = true;
        }
        std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        std::string("X_SENDFILE=") + (x_sendfile() ? "on" : "off"),
                                        "FASTCGI_PROCS=" + std::to_string(fastcgi_procs()),
                                        "HTPASSWD_FILE=" + htpasswd,
                                        std::string("ANONYMOUS_PULL=") + (anonymous_pull() ? "1" : "0"),
                                        "ACCESS_FILE=" + access_file(),
                                        "TLS_CERT=" + tls_cert(),
                                        "TLS_KEY=" + tls_key(),
                                        "METRICS_FILE=" + metrics_file(),
                                        std::string("TOKEN_AUTH=") + (tokens ? "1" : "0"),
                                        std::string("FASTCGI_UPLOADS=") + (resident_uploads() ? "resident" : "cgi")};
        for (const std::string &more : generator_env())
            env.push_back(more);
        if (!config_file().empty())
            env.push_back("REGISTRY_CONFIG=" + config_file());
        cgitest::Outcome gen = cgitest::run_command(
            {"/bin/sh", scripts + server + "_conf.sh", conf, std::to_string(port_), root_, cgi, server_mode()}, env);
        ASSERT_EQ(gen.status, 0) << gen.err;

        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            int log = open(path("run/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            const std::string run = scripts + "front_end_run.sh";
            execl("/bin/sh", "sh", run.c_str(), server.c_str(), conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Ready once it accepts a connection; give up if it exits instead.
        for (int i = 0; i < 1000; i++) {
            int fd = connect_to(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            int st;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                FAIL() << server << " exited: " << slurp(path("run/stderr.log")) << slurp(path("run/error.log"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << server << " does not accept connections on port " << port_;
    }

    // One HTTP/1.0 exchange; target is sent as given (already encoded).
    Response http(const std::string &method, const std::string &target, const std::string &body = "",
                  const std::vector<std::string> &given_headers = {})
    {
        if (hold_named_blobs_ && method == "PUT")
            hold_for_manifest(target, body);
        std::vector<std::string> headers = given_headers;
        if (forced_tokens_ && !target.starts_with("/v2/token"))
            add_forced_token(target, &headers);
        Response r;
        int fd = connect_to(port_);
        EXPECT_GE(fd, 0);
        if (fd < 0)
            return r;
        std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!body.empty() || method == "PUT")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        for (const std::string &h : headers)
            req += h + "\r\n";
        req += "\r\n" + body;
        cgitest::detail::write_all(fd, req);
        std::string raw;
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            raw.append(buf, static_cast<size_t>(n));
        }
        close(fd);

        size_t end = raw.find("\r\n\r\n");
        EXPECT_NE(end, std::string::npos) << raw;
        if (end == std::string::npos)
            return r;
        r.body = raw.substr(end + 4);
        size_t pos = raw.find("\r\n");
        r.status_line = raw.substr(0, pos);
        r.status = atoi(r.status_line.c_str() + r.status_line.find(' ') + 1);
        while (pos < end) {
            size_t next = raw.find("\r\n", pos + 2);
            std::string line = raw.substr(pos + 2, next - pos - 2);
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            r.headers.emplace_back(line.substr(0, colon), value);
            pos = next;
        }
        return r;
    }

    // A blob upload's POST; lighttpd wants a length on every POST, also an
    // empty one.
    Response post(const std::string &name, const std::string &query = "", const std::string &body = "")
    {
        std::vector<std::string> headers;
        if (body.empty())
            headers.push_back("Content-Length: 0");
        return http("POST", "/v2/" + name + "/blobs/uploads/" + query, body, headers);
    }

    // The 201 of a finished upload or mount.
    void expect_blob_created(const Response &r, const std::string &name, const std::string &digest)
    {
        EXPECT_EQ(r.status, 201) << r.status_line << r.body;
        EXPECT_EQ(r.get("Location"), "/v2/" + name + "/blobs/" + digest);
        EXPECT_EQ(r.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
        EXPECT_EQ(r.body, "");
    }

    void expect_error(const Response &r, int status, const std::string &code, const std::string &message)
    {
        EXPECT_EQ(r.status, status) << r.status_line;
        EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
        EXPECT_EQ(r.get("Content-Type"), kJsonType);
        EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(r.body, error_doc(code, message));
        EXPECT_EQ(r.get("Content-Length"), std::to_string(r.body.size()));
    }

    // Suites about routes, headers and listings push manifests that name
    // made-up blobs; with this set, the repository of a manifest PUT is
    // given the blobs its body names first (held_blobs.h). Off for suites
    // about what a repository holds.
    void hold_for_manifest(const std::string &target, const std::string &body)
    {
        const size_t marker = target.find("/manifests/");
        if (!target.starts_with("/v2/") || marker == std::string::npos)
            return;
        std::string name;
        for (size_t i = 4; i < marker; ++i) {
            if (target[i] == '%' && i + 2 < marker) {
                name += static_cast<char>(std::stoi(target.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                name += target[i];
            }
        }
        // Only a name the store takes, staying below repositories/ once
        // written: a refused one must leave nothing behind.
        if (name.empty() || name.find("..") != std::string::npos || name.starts_with("_") ||
            name.find("/_") != std::string::npos ||
            name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-/") != std::string::npos)
            return;
        cgitest::hold_named_blobs(root_, name, body);
        cgitest::store_listed_manifests(root_, name, body);
        // What was written here belongs to the user Apache's programs run
        // as, who write below it next.
        if (!apache_user().empty())
            cgitest::run_command({"/bin/chown", "-R", apache_user(), root_}, {});
    }

    // In forced token mode: the token the request needs, unless it names
    // its own Authorization; one token a set of scopes, asked for once.
    void add_forced_token(const std::string &target, std::vector<std::string> *headers)
    {
        for (const std::string &h : *headers)
            if (strncasecmp(h.c_str(), "Authorization:", 14) == 0)
                return;
        const std::string scopes = scopes_for(target);
        std::string &token = forced_token_cache_[scopes];
        if (token.empty()) {
            const std::string query = "/v2/token?service=127.0.0.1:" + std::to_string(port_) + "&" + scopes;
            Response t =
                http("GET", query, "",
                     {"Authorization: Basic " + base64(std::string(kForcedTokenUser) + ":" + kForcedTokenPassword)});
            const std::string key = "\"token\":\"";
            const size_t at = t.body.find(key);
            EXPECT_EQ(t.status, 200) << t.body;
            if (at == std::string::npos)
                return;
            token = t.body.substr(at + key.size(), t.body.find('"', at + key.size()) - at - key.size());
        }
        headers->push_back("Authorization: Bearer " + token);
    }

    bool hold_named_blobs_ = false;
    bool forced_tokens_ = false;
    std::map<std::string, std::string> forced_token_cache_;
    std::string lighttpd_;
    std::string root_;
    int port_ = -1;
    pid_t pid_ = -1;
};

} // namespace e2e

#endif
