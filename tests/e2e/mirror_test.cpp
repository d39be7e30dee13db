// The pull-through cache end to end: Debian's docker-registry on loopback,
// with basic authentication, is the upstream of "hub/..." (its
// "library/..."), reached through a proxy in this process that counts the
// blob requests it passes and, when told to, lies: it corrupts, cuts,
// resets or stalls a blob's body. The registry under test runs behind
// lighttpd as its tests do.
//
// One upstream serves the whole suite (ctest runs the binary as one test):
// a multi-platform image, an artifact that refers to it, and blobs pushed
// straight into its repositories.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <mutex>

#include "e2e_server.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// The one user name and password used everywhere upstream is reached: the bcrypt htpasswd file,
// every curl and skopeo push, and the credentials file the registry under test reads.
constexpr const char kUser[] = "up";
constexpr const char kPassword[] = "secret";

// How the proxy tampers with a blob GET: corrupt flips one byte at the body's midpoint; cut, reset
// and stall send only the first half; slow passes every byte but paces the chunks.
enum class Fault { none, corrupt, cut, reset, stall, slow };

std::string run_env_path()
{
    // A fixed PATH, so child tools are found in the system directories whatever the test runner's
    // environment holds.
    return "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
}

// A TCP proxy to upstream, one request per connection (it asks upstream to
// close after each answer). A blob GET's body may be tampered with.
class FaultProxy {
public:
    // Binds an ephemeral loopback port and serves it from a detached thread that lives as long as
    // the process, so start must run once, after upstream's port is known.
    void start(int upstream_port)
    {
        upstream_port_ = upstream_port;
        listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(listen_fd_, 64), 0);
        socklen_t len = sizeof a;
        // The address was bound with port 0, so the kernel's chosen port is read back here.
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        std::thread([this] { accept_loop(); }).detach();
    }
    int port() const { return port_; }
    // The fault is atomic because serving threads read it while a test sets it: once per request
    // in serve, and on every turn of the stall wait.
    void set_fault(Fault f) { fault_ = f; }
    // GETs of a blob path passed on so far.
    int blob_gets(const std::string &digest)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] inserts a zero for a digest never seen, so an unfetched blob reads as 0.
        return gets_[digest];
    }

private:
    void accept_loop()
    {
        for (;;) {
            // A failed accept is ignored and the loop simply waits for the next connection.
            const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0)
                std::thread([this, c] { serve(c); }).detach();
        }
    }

    static bool send_all(int fd, const char *p, size_t n)
    {
        while (n > 0) {
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE,
            // which would kill the test process.
            const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
            if (w <= 0)
                return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }

    void serve(int client)
    {
        std::string req;
        char buf[65536];
        // Reads until the blank line ending the headers; a client that closes first just gets its
        // socket closed.
        while (req.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = read(client, buf, sizeof buf);
            if (n <= 0) {
                close(client);
                return;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        // Every answer ends the connection: a request per connection.
        std::string forwarded;
        size_t pos = 0;
        // Only the request line and headers are rebuilt, dropping any Connection header the client
        // sent (11 is the length of "Connection:").
        while (pos < req.size()) {
            size_t end = req.find("\r\n", pos);
            std::string line = req.substr(pos, end - pos);
            pos = end + 2;
            if (line.empty())
                break;
            if (strncasecmp(line.c_str(), "Connection:", 11) != 0)
                forwarded += line + "\r\n";
        }
        // Forcing Connection: close makes upstream end the socket after its answer, so relay can
        // take a read of zero as the end of the body.
        forwarded += "Connection: close\r\n\r\n";
        const std::string target = req.substr(0, req.find("\r\n"));
        const size_t at = target.find("/blobs/sha256:");
        const bool blob_get = target.starts_with("GET ") && at != std::string::npos;
        if (blob_get) {
            std::lock_guard<std::mutex> lock(mu_);
            // at points at "/blobs/sha256:"; skipping the 7 characters of "/blobs/" and taking 71
            // (7 for "sha256:" plus 64 hex) yields the same "sha256:<hex>" string tests pass to
            // blob_gets.
            gets_[target.substr(at + 7, 71)]++;
        }
        const int up = connect_to(upstream_port_);
        if (up < 0 || !send_all(up, forwarded.data(), forwarded.size())) {
            if (up >= 0)
                close(up);
            close(client);
            return;
        }
        // Only blob GETs see the fault; manifests, tag lists and token requests always pass
        // unchanged.
        relay(up, client, blob_get ? fault_.load() : Fault::none);
        close(up);
        close(client);
    }

    // Upstream's answer to the client, its body tampered with by fault.
    void relay(int up, int client, Fault fault)
    {
        // Reads upstream's reply until its headers end; whatever body bytes came with them become
        // the first chunk.
        std::string head;
        char buf[65536];
        ssize_t n;
        while (head.find("\r\n\r\n") == std::string::npos) {
            n = read(up, buf, sizeof buf);
            if (n <= 0)
                return;
            head.append(buf, static_cast<size_t>(n));
        }
        const size_t body_at = head.find("\r\n\r\n") + 4;
        std::string body = head.substr(body_at);
        head.resize(body_at);
        // Without a Content-Length header (exact spelling) length stays 0, so half is 0 and every
        // fault acts at the body's first byte.
        uint64_t length = 0;
        const size_t cl = head.find("Content-Length: ");
        if (cl != std::string::npos)
            length = std::stoull(head.substr(cl + 16));
        // Example: a 3 MiB blob has length 3145728, so half is 1572864; corrupt flips the byte at
        // that offset, cut/reset/stall stop after exactly that many bytes.
        const uint64_t half = length / 2;
        if (!send_all(client, head.data(), head.size()))
            return;
        uint64_t sent = 0;
        for (;;) {
            // The midpoint byte lies in this chunk when sent <= half < sent + size; its index
            // within the chunk is half - sent.
            if (fault == Fault::corrupt && sent <= half && half < sent + body.size())
                body[half - sent] ^= 0x5a;
            // Once the chunk would reach past the midpoint, only the bytes up to it are sent and
            // the relay ends.
            if ((fault == Fault::cut || fault == Fault::reset || fault == Fault::stall) && sent + body.size() > half) {
                send_all(client, body.data(), half - sent);
                if (fault == Fault::reset) {
                    linger l = {1, 0};
                    // A linger of zero seconds makes the following close send an RST instead of a
                    // FIN, so the client sees a reset rather than an early end.
                    setsockopt(client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                }
                // A stalled body waits to be given up by the client.
                for (int i = 0; i < 3000 && fault == Fault::stall && fault_ == Fault::stall; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                // Returning lets serve close both sockets; the client is left with a body short of
                // its Content-Length.
                return;
            }
            if (!send_all(client, body.data(), body.size()))
                return;
            sent += body.size();
            // Slowly enough that the registry sends the body while it
            // arrives: what it must not finish is a body still in flight.
            if (fault != Fault::none)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Copies chunk by chunk until upstream closes, which Connection: close guarantees
            // after one answer.
            n = read(up, buf, sizeof buf);
            if (n <= 0)
                return;
            body.assign(buf, static_cast<size_t>(n));
        }
    }

    // Suite-wide proxy state; gets_ and its counts are guarded by mu_ and never reset, so counts
    // add up across tests.
    int listen_fd_ = -1;
    int port_ = 0;
    int upstream_port_ = 0;
    std::atomic<Fault> fault_{Fault::none};
    std::mutex mu_;
    std::map<std::string, int> gets_;
};

// The suite's upstream: docker-registry with a password, and what it holds.
struct Upstream {
    // Temporary directory holding upstream's config, htpasswd, storage, log and the helper files
    // the suite writes.
    std::string dir;
    int port = 0;
    pid_t pid = -1;
    FaultProxy proxy;
    // subject is the digest of the index bytes upstream returns, referrer the digest of
    // referrer_body, the artifact pushed by that digest.
    std::string layout; // the multi-platform image pushed as library/multi:v1
    std::string subject, referrer, referrer_body;
};
// Set by MirrorEnvironment::SetUp before any test runs; every helper below dereferences it.
Upstream *s_up = nullptr;

void put_text(const std::string &path, const std::string &text)
{
    // Binary mode so blob bytes are written unchanged; the file is rewritten on each call.
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
}

cgitest::Outcome run(const std::vector<std::string> &args)
{
    // timeout bounds every child command to 120 seconds so a hung tool fails the test instead of
    // the suite.
    std::vector<std::string> argv = {"/usr/bin/timeout", "120"};
    argv.insert(argv.end(), args.begin(), args.end());
    // HOME and TMPDIR point into the upstream directory so tools keep any state they write there.
    return cgitest::run_command(argv, {run_env_path(), "HOME=" + s_up->dir, "TMPDIR=" + s_up->dir});
}

std::string upstream_url(const std::string &path)
{
    return "http://127.0.0.1:" + std::to_string(s_up->port) + path;
}

void upstream_start()
{
    // Flushed before fork so buffered output is not written twice, once by each process.
    fflush(nullptr);
    s_up->pid = fork();
    ASSERT_GE(s_up->pid, 0);
    if (s_up->pid == 0) {
        // The child's stdout and stderr go to upstream.log, which the failure message below
        // prints.
        const int log = open((s_up->dir + "/upstream.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execl("/usr/bin/docker-registry", "docker-registry", "serve", (s_up->dir + "/upstream.yml").c_str(),
              static_cast<char *>(nullptr));
        // Reached only if exec fails; _exit skips the parent's atexit handlers and flushing.
        _exit(127);
    }
    // Polls up to 500 times 10 ms, five seconds, until the port accepts a connection.
    for (int i = 0; i < 500; i++) {
        const int fd = connect_to(s_up->port);
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // FAIL only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop.
    FAIL() << "docker-registry does not start: " << slurp(s_up->dir + "/upstream.log");
}

void upstream_stop()
{
    kill(s_up->pid, SIGTERM);
    int st;
    // Reaps the child so the port is free before any restart.
    waitpid(s_up->pid, &st, 0);
    // -1 marks upstream down, which the fixture's TearDown uses to restart it for the next test.
    s_up->pid = -1;
}

// curl against upstream with its password; the body of the answer.
std::string upstream_curl(const std::vector<std::string> &args)
{
    // -f makes an HTTP error a nonzero exit, caught below; these requests go straight to
    // upstream's port, so the proxy counts none of them.
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "-f", "-u", std::string(kUser) + ":" + kPassword};
    argv.insert(argv.end(), args.begin(), args.end());
    cgitest::Outcome o = run(argv);
    EXPECT_EQ(o.status, 0) << o.err;
    return o.out;
}

// Pushes bytes as a blob of library/<repo> upstream; its digest.
std::string upstream_blob(const std::string &repo, const std::string &bytes)
{
    // A monolithic upload: POST opens an upload session, then one PUT with the digest sends every
    // byte.
    const std::string file = s_up->dir + "/blob.tmp";
    put_text(file, bytes);
    const std::string digest = sha256_digest(bytes);
    const std::string head = upstream_curl(
        {"-D", "-", "-o", "/dev/null", "-X", "POST", upstream_url("/v2/library/" + repo + "/blobs/uploads/")});
    // "Location: " is 10 characters; the value runs to the end of its header line.
    const size_t at = head.find("Location: ");
    std::string location = head.substr(at + 10, head.find("\r\n", at) - at - 10);
    // A relative location is made absolute against upstream's address so curl can use it.
    if (location.starts_with("/"))
        location = upstream_url(location);
    // The digest parameter is joined with & when the location already has a query, otherwise with
    // ?.
    upstream_curl({"-X", "PUT", "-H", "Content-Type: application/octet-stream", "--data-binary", "@" + file,
                   location + (location.find('?') == std::string::npos ? "?" : "&") + "digest=" + digest});
    return digest;
}

class MirrorEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_up = new Upstream;
        char tmpl[] = "/tmp/mirror_upstream.XXXXXX";
        // mkdtemp replaces the XXXXXX in tmpl, which then names the directory.
        ASSERT_TRUE(mkdtemp(tmpl));
        s_up->dir = tmpl;
        s_up->port = free_port();
        // htpasswd -B hashes with bcrypt, -b takes the password from the arguments, -n prints the
        // line instead of writing a file.
        cgitest::Outcome pw = run({"/usr/bin/htpasswd", "-Bbn", kUser, kPassword});
        ASSERT_EQ(pw.status, 0) << pw.err;
        put_text(s_up->dir + "/htpasswd", pw.out);
        // Upstream keeps its storage under root, allows deletes, demands basic auth from htpasswd
        // and listens only on loopback at the chosen port.
        put_text(s_up->dir + "/upstream.yml",
                 "version: 0.1\nlog:\n  level: error\n  accesslog:\n    disabled: true\n"
                 "storage:\n  filesystem:\n    rootdirectory: " +
                     s_up->dir +
                     "/root\n  delete:\n    enabled: true\n"
                     "auth:\n  htpasswd:\n    realm: upstream\n    path: " +
                     s_up->dir + "/htpasswd\nhttp:\n  addr: 127.0.0.1:" + std::to_string(s_up->port) + "\n");
        ASSERT_NO_FATAL_FAILURE(upstream_start());
        // The proxy starts after upstream so its port is known; the registry under test is
        // configured to reach upstream only through it.
        s_up->proxy.start(s_up->port);

        s_up->layout = s_up->dir + "/layout";
        cgitest::Outcome made =
            run({"/bin/sh", std::string(TESTS_E2E_DIR) + "/make_oci_index_layout.sh", s_up->layout, "multi"});
        ASSERT_EQ(made.status, 0) << made.err;
        put_text(s_up->dir + "/policy.json", "{\"default\":[{\"type\":\"insecureAcceptAnything\"}]}");
        // --all pushes the index with every platform manifest and blob; the permissive policy lets
        // skopeo copy unsigned images.
        cgitest::Outcome push = run({"/usr/bin/skopeo", "--policy", s_up->dir + "/policy.json", "copy", "--all",
                                     "--quiet", "--dest-tls-verify=false", "--dest-creds",
                                     std::string(kUser) + ":" + kPassword, "oci:" + s_up->layout + ":multi",
                                     "docker://127.0.0.1:" + std::to_string(s_up->port) + "/library/multi:v1"});
        ASSERT_EQ(push.status, 0) << push.out << push.err;

        // An artifact that refers to the image's index: a manifest with a
        // subject, pushed by digest.
        const std::string index =
            upstream_curl({"-H", std::string("Accept: ") + kIndexType, upstream_url("/v2/library/multi/manifests/v1")});
        s_up->subject = sha256_digest(index);
        const std::string config = "{}";
        // The config "{}" is two bytes, matching the "size":2 written into the manifest below.
        const std::string config_digest = upstream_blob("multi", config);
        const std::string note = "signed, sealed";
        const std::string note_digest = upstream_blob("multi", note);
        // "signed, sealed" is 14 bytes; the subject gives the index's digest and byte size so
        // upstream links the artifact to it.
        s_up->referrer_body = std::string("{\"schemaVersion\":2,\"mediaType\":\"") + kOciType +
                              "\",\"artifactType\":\"application/vnd.example.note\",\"config\":{\"mediaType\":"
                              "\"application/vnd.oci.empty.v1+json\",\"digest\":\"" +
                              config_digest + "\",\"size\":2},\"layers\":[{\"mediaType\":\"text/plain\",\"digest\":\"" +
                              note_digest + "\",\"size\":" + std::to_string(note.size()) +
                              "}],\"subject\":{\"mediaType\":\"" + kIndexType + "\",\"digest\":\"" + s_up->subject +
                              "\",\"size\":" + std::to_string(index.size()) + "}}";
        s_up->referrer = sha256_digest(s_up->referrer_body);
        put_text(s_up->dir + "/referrer.json", s_up->referrer_body);
        upstream_curl({"-X", "PUT", "-H", std::string("Content-Type: ") + kOciType, "--data-binary",
                       "@" + s_up->dir + "/referrer.json",
                       upstream_url("/v2/library/multi/manifests/" + s_up->referrer)});
    }
    void TearDown() override
    {
        // Upstream may already be stopped by a test whose fixture did not restart it.
        if (s_up->pid > 0)
            upstream_stop();
        std::error_code ec;
        fs::remove_all(s_up->dir, ec);
    }
};

// gtest takes ownership of the environment; registering it during static initialization makes its
// SetUp run before any test.
const auto *s_env = ::testing::AddGlobalTestEnvironment(new MirrorEnvironment);

class MirrorTest : public LighttpdTest {
protected:
    // hub/ mirrors docker-registry (through the proxy), tok/ an upstream of
    // ours in token mode that a test may start on token_port_.
    std::string config_file() override
    {
        // A fresh port per test for the optional token-mode upstream, named in the config even
        // when never started.
        token_port_ = free_port();
        const std::string proxy = "127.0.0.1:" + std::to_string(s_up->proxy.port());
        const std::string tokens = "127.0.0.1:" + std::to_string(token_port_);
        // One credentials line per upstream host: host:port then user:password.
        put_text(path("credentials"),
                 proxy + " " + kUser + ":" + kPassword + "\n" + tokens + " " + kUser + ":" + kPassword + "\n");
        // hub maps to the proxy's /library and tok to the token upstream's; the tests' 1100 ms
        // sleeps step past mirror_tag_ttl = 1, and their three-second bound on misses matches
        // mirror_timeout = 3.
        put_text(path("registry.conf"), "mirror = hub=http://" + proxy + "/library tok=http://" + tokens +
                                            "/library\nmirror_credentials = " + path("credentials") +
                                            "\nmirror_tag_ttl = 1\nmirror_timeout = 3\n");
        return path("registry.conf");
    }

    // Another registry of ours on token_port_, bearer tokens on /v2/ from
    // its token service (the suite's user), started as the fixture starts
    // its own.
    void start_token_upstream()
    {
        const std::string dir = path("token-upstream");
        fs::create_directories(dir + "/run");
        fs::create_directories(dir + "/store");
        // The scripts directory is reached from the tests directory two levels up.
        const std::string scripts = std::string(TESTS_E2E_DIR) + "/../../scripts/";
        // TOKEN_AUTH and the suite's own htpasswd file make this registry issue bearer tokens to
        // the same user and password.
        cgitest::Outcome gen = cgitest::run_command(
            {"/bin/sh", scripts + "lighttpd_conf.sh", dir + "/run/lighttpd.conf", std::to_string(token_port_),
             dir + "/store", CGI_BIN_DIR, "fastcgi"},
            {run_env_path(), "FASTCGI_PROCS=1", "TOKEN_AUTH=1", "HTPASSWD_FILE=" + s_up->dir + "/htpasswd"});
        ASSERT_EQ(gen.status, 0) << gen.err;
        fflush(nullptr);
        token_pid_ = fork();
        ASSERT_GE(token_pid_, 0);
        if (token_pid_ == 0) {
            // O_TRUNC starts a new log per test, unlike upstream's appended log.
            const int log = open((dir + "/run/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(log, 1);
            dup2(log, 2);
            execl("/bin/sh", "sh", (scripts + "front_end_run.sh").c_str(), "lighttpd",
                  (dir + "/run/lighttpd.conf").c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        // Same five-second wait for the port as upstream_start.
        for (int i = 0; i < 500; i++) {
            const int fd = connect_to(token_port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "the token-mode upstream does not start";
    }

    int token_port_ = 0;
    pid_t token_pid_ = -1;

    void TearDown() override
    {
        // Stopped and reaped first so the port and process do not outlive the test.
        if (token_pid_ > 0) {
            kill(token_pid_, SIGTERM);
            int st;
            waitpid(token_pid_, &st, 0);
        }
        // Clearing the fault also ends any stall wait still holding a connection and leaves the
        // proxy honest for the next test.
        s_up->proxy.set_fault(Fault::none);
        // Tests that stop upstream rely on this restart; the global environment does not restart
        // it.
        if (s_up->pid < 0)
            upstream_start();
        LighttpdTest::TearDown();
    }

    // skopeo's docker transport address for an image on the registry under test.
    std::string mirror(const std::string &image) { return "docker://127.0.0.1:" + std::to_string(port_) + "/" + image; }

    cgitest::Outcome pull(const std::string &image, const std::string &out)
    {
        // Copies every platform of image into an OCI layout at out, tagged v1.
        return run({"/usr/bin/skopeo", "--policy", s_up->dir + "/policy.json", "copy", "--all", "--quiet",
                    "--src-tls-verify=false", mirror(image), "oci:" + out + ":v1"});
    }

    bool stored(const std::string &digest)
    {
        // The store shards blobs by the first two hex digits: sha256:ab12… is found at
        // blobs/sha256/ab/ab12….
        return fs::exists(root_ + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7));
    }

    // A failed fetch as its client sees it: an error reply, or a body cut
    // short of its length; never the whole body. Nothing is stored.
    void expect_failed(const Response &r, const std::string &digest, size_t size)
    {
        // A 200 means headers went out before the failure, so the client must see the full
        // Content-Length but fewer body bytes.
        if (r.status == 200) {
            EXPECT_EQ(r.get("Content-Length"), std::to_string(size));
            EXPECT_LT(r.body.size(), size);
        } else {
            EXPECT_TRUE(r.status == 502 || r.status == 503) << r.status_line << r.body;
        }
        // However the fetch failed, the blob must not appear in the store.
        EXPECT_FALSE(stored(digest));
    }
};

std::map<std::string, std::string> blobs_of(const std::string &layout)
{
    // File name to bytes, so comparing two maps compares every blob of two layouts.
    std::map<std::string, std::string> out;
    for (const auto &e : fs::directory_iterator(layout + "/blobs/sha256"))
        out[e.path().filename().string()] = slurp(e.path().string());
    return out;
}

TEST_F(MirrorTest, PullsEveryPlatformByteForByteAndKeepsItLikeAPush)
{
    cgitest::Outcome got = pull("hub/multi:v1", path("out"));
    // Exact blob equality shows every platform's manifests, configs and layers came through byte
    // for byte.
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(blobs_of(path("out")), blobs_of(s_up->layout));

    // An artifact fetched by digest joins its subject's referrers.
    Response art = http("GET", "/v2/hub/multi/manifests/" + s_up->referrer, "", {std::string("Accept: ") + kOciType});
    ASSERT_EQ(art.status, 200) << art.body;
    EXPECT_EQ(art.body, s_up->referrer_body);
    Response refs = http("GET", "/v2/hub/multi/referrers/" + s_up->subject);
    EXPECT_NE(refs.body.find(s_up->referrer), std::string::npos) << refs.body;

    // The tag list is upstream's, the catalog what is cached.
    EXPECT_EQ(http("GET", "/v2/hub/multi/tags/list").body, tags_body("hub/multi", {"v1"}));
    // The tag list comes from upstream; the catalog lists only what the store holds, so hub/multi
    // appears once it is cached.
    EXPECT_NE(http("GET", "/v2/_catalog").body.find("\"hub/multi\""), std::string::npos);

    // Cached content is the store's like any pushed: verify finds it whole,
    // and gc keeps the blobs its manifests name.
    cgitest::Outcome verify = run({REGISTRY_ADMIN_PATH, "--root", root_, "verify"});
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
    // --grace 0 lets gc remove any blob no manifest names at once, so the second pull with
    // upstream stopped can only succeed if gc kept every cached blob.
    cgitest::Outcome gc = run({REGISTRY_ADMIN_PATH, "--root", root_, "gc", "--grace", "0"});
    EXPECT_EQ(gc.status, 0) << gc.out << gc.err;
    upstream_stop();
    got = pull("hub/multi:v1", path("again"));
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(blobs_of(path("again")), blobs_of(s_up->layout));
}

TEST_F(MirrorTest, MirroredRepositoriesAreReadOnly)
{
    for (const auto &[method, target] : std::vector<std::pair<std::string, std::string>>{
             {"PUT", "/v2/hub/multi/manifests/v2"},
             {"DELETE", "/v2/hub/multi/manifests/v1"},
             {"POST", "/v2/hub/multi/blobs/uploads/"},
             {"DELETE", "/v2/hub/multi/blobs/" + s_up->subject},
         }) {
        SCOPED_TRACE(method + " " + target);
        const std::string body = method == "DELETE" ? "" : "{}";
        expect_error(http(method, target, body), 405, "UNSUPPORTED", "repository is a read-only mirror");
    }
    // Names outside every prefix are the registry's own.
    EXPECT_EQ(post("mine/app").status, 202);
}

TEST_F(MirrorTest, UpstreamDownServesTheCacheAndAnswersMissesFast)
{
    ASSERT_EQ(pull("hub/multi:v1", path("out")).status, 0);
    // The fixture's TearDown restarts upstream after this test.
    upstream_stop();
    // Past the tag's trust time: upstream cannot be asked, the cache answers.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    cgitest::Outcome got = pull("hub/multi:v1", path("cached"));
    EXPECT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(blobs_of(path("cached")), blobs_of(s_up->layout));
    EXPECT_EQ(http("GET", "/v2/hub/multi/tags/list").body, tags_body("hub/multi", {"v1"}));

    const auto start = std::chrono::steady_clock::now();
    // Neither the v2 tag nor the other repository is cached, so both need upstream and must fail
    // fast rather than hang.
    expect_error(http("GET", "/v2/hub/multi/manifests/v2"), 503, "UNAVAILABLE", "upstream registry unavailable");
    expect_error(http("GET", "/v2/hub/other/blobs/" + sha256_digest("nothing")), 503, "UNAVAILABLE",
                 "upstream registry unavailable");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // What upstream does not have is unknown, not unavailable.
    upstream_start();
    // With upstream back, a tag it lacks yields 404, not 503.
    expect_error(http("GET", "/v2/hub/multi/manifests/nosuchtag"), 404, "MANIFEST_UNKNOWN", "manifest unknown");
}

TEST_F(MirrorTest, LyingUpstreamLeavesNothingStored)
{
    // 3 << 20 is 3 MiB, so each fault acts at byte 1572864 of the body.
    const std::string bytes = blob_bytes(3 << 20, 7);
    const std::string digest = upstream_blob("lies", bytes);
    for (Fault fault : {Fault::corrupt, Fault::cut, Fault::reset}) {
        SCOPED_TRACE(static_cast<int>(fault));
        s_up->proxy.set_fault(fault);
        expect_failed(http("GET", "/v2/hub/lies/blobs/" + digest), digest, bytes.size());
        // No upload left behind either: a failed fetch cleans up its partial data.
        EXPECT_EQ(upload_count(root_), 0u);
    }
    s_up->proxy.set_fault(Fault::none);
    Response r = http("GET", "/v2/hub/lies/blobs/" + digest);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == bytes) << r.body.size() << " " << r.status_line << r.get("Content-Length");
    EXPECT_TRUE(stored(digest));
    // Served from the store now, ranges too.
    Response part = http("GET", "/v2/hub/lies/blobs/" + digest, "", {"Range: bytes=10-19"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.body, bytes.substr(10, 10));
}

TEST_F(MirrorTest, ConcurrentMissesFetchOnce)
{
    // 24 MiB with the slow fault's 5 ms per chunk keeps the fetch running long enough for all six
    // requests to overlap it.
    const std::string bytes = blob_bytes(24 << 20, 11);
    const std::string digest = upstream_blob("big", bytes);
    s_up->proxy.set_fault(Fault::slow);
    constexpr int kClients = 6;
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&, i] { bodies[i] = http("GET", "/v2/hub/big/blobs/" + digest).body; });
    for (std::thread &t : clients)
        t.join();
    for (int i = 0; i < kClients; ++i)
        EXPECT_TRUE(bodies[i] == bytes) << "client " << i << " got " << bodies[i].size() << " bytes";
    // One GET through the proxy for all six clients shows they shared a single upstream fetch.
    EXPECT_EQ(s_up->proxy.blob_gets(digest), 1);
}

TEST_F(MirrorTest, KilledFetcherPublishesNothingAndTheNextPullCompletes)
{
    // 4 MiB; the stall fault sends 2 MiB and then holds the connection open.
    const std::string bytes = blob_bytes(4 << 20, 13);
    const std::string digest = upstream_blob("killed", bytes);
    s_up->proxy.set_fault(Fault::stall);
    Response first;
    std::thread client([&] { first = http("GET", "/v2/hub/killed/blobs/" + digest); });
    // The fetcher's record names it once upstream's body has begun.
    long pid = 0;
    // Polls up to five seconds for a fetch record; its content is read as a process id, and the
    // last file listed wins.
    for (int i = 0; i < 500 && pid == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!fs::exists(root_ + "/mirror/fetch"))
            continue;
        for (const auto &e : fs::directory_iterator(root_ + "/mirror/fetch"))
            pid = atol(slurp(e.path().string()).c_str());
    }
    ASSERT_GT(pid, 0);
    // Time for the request to begin sending what has arrived.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // SIGKILL gives the fetcher no chance to clean up, testing that a killed fetch publishes
    // nothing.
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    client.join();
    expect_failed(first, digest, bytes.size());

    // Clearing the fault also releases the proxy's stall wait; the retry must fetch afresh and
    // store the blob.
    s_up->proxy.set_fault(Fault::none);
    Response again = http("GET", "/v2/hub/killed/blobs/" + digest);
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body == bytes);
    EXPECT_TRUE(stored(digest));
}

TEST_F(MirrorTest, FollowsTheBearerTokenProtocolAndReusesItsToken)
{
    ASSERT_NO_FATAL_FAILURE(start_token_upstream());
    // The same layout is pushed to the token-mode upstream with the suite's credentials.
    cgitest::Outcome push = run({"/usr/bin/skopeo", "--policy", s_up->dir + "/policy.json", "copy", "--all", "--quiet",
                                 "--dest-tls-verify=false", "--dest-creds", std::string(kUser) + ":" + kPassword,
                                 "oci:" + s_up->layout + ":multi",
                                 "docker://127.0.0.1:" + std::to_string(token_port_) + "/library/multi:v1"});
    ASSERT_EQ(push.status, 0) << push.out << push.err;
    cgitest::Outcome got = pull("tok/multi:v1", path("out"));
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    EXPECT_EQ(blobs_of(path("out")), blobs_of(s_up->layout));
    // One token for the repository's pull scope, kept (with its expiry,
    // counted from when it came) for the fetches after the first.
    std::vector<std::string> tokens;
    for (const auto &e : fs::directory_iterator(root_ + "/mirror/token")) {
        // File names without a dot are taken as tokens; dotted names are skipped.
        if (e.path().filename().string().find('.') == std::string::npos)
            tokens.push_back(slurp(e.path().string()));
    }
    ASSERT_EQ(tokens.size(), 1u);
    // Past mirror_tag_ttl the tag list must go upstream again, which needs a token.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(http("GET", "/v2/tok/multi/tags/list").body, tags_body("tok/multi", {"v1"}));
    for (const auto &e : fs::directory_iterator(root_ + "/mirror/token")) {
        if (e.path().filename().string().find('.') == std::string::npos) {
            // Each token file unchanged shows the kept token was reused instead of a new one
            // fetched.
            EXPECT_EQ(slurp(e.path().string()), tokens.front());
        }
    }
}

} // namespace
