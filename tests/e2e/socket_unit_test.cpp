// The programs as the package's systemd units run them: each started on a
// listening socket it inherits as its standard input, restarted when it
// exits, behind lighttpd configured for those sockets (FASTCGI_SOCKETS).
// A program killed while clients keep sending loses none of their
// requests: the socket stays open, connections wait in its backlog, and
// the restarted program answers them. A program told to stop (SIGTERM, as
// systemctl stop or restart sends) first finishes the request it serves;
// with fastcgi_processes it serves from several processes on the one socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_server.h"

namespace {

using e2e::Response;
namespace fs = std::filesystem;

class SocketUnitTest : public e2e::LighttpdTest {
protected:
    void SetUp() override
    {
        cgitest::TempDirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        scripts_ = std::string(TESTS_E2E_DIR) + "/../../scripts/";
        root_ = path("storage");
        fs::create_directories(path("run/sockets"));
        cgitest::Outcome progs = cgitest::run_command({"/bin/sh", scripts_ + "routes.sh", "programs"}, {});
        ASSERT_EQ(progs.status, 0) << progs.err;
        std::istringstream in(progs.out);
        for (std::string prog; in >> prog;)
            start_unit(prog);

        port_ = e2e::free_port();
        const std::string conf = path("run/lighttpd.conf");
        cgitest::Outcome gen = cgitest::run_command(
            {"/bin/sh", scripts_ + "lighttpd_conf.sh", conf, std::to_string(port_), root_, CGI_BIN_DIR, "fastcgi"},
            {"PATH=/usr/bin:/bin", "X_SENDFILE=off", "FASTCGI_SOCKETS=" + path("run/sockets")});
        ASSERT_EQ(gen.status, 0) << gen.err;
        std::ifstream c(conf);
        std::string text((std::istreambuf_iterator<char>(c)), std::istreambuf_iterator<char>());
        ASSERT_EQ(text.find("bin-path"), std::string::npos) << "lighttpd must start no program itself";

        fflush(nullptr);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            const std::string lighttpd = e2e::find_lighttpd();
            execl(lighttpd.c_str(), "lighttpd", "-D", "-f", conf.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            int fd = e2e::connect_to(port_);
            if (fd >= 0) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "lighttpd does not accept connections: " << e2e::slurp(path("run/error.log"));
    }

    void TearDown() override
    {
        for (pid_t unit : units_) {
            kill(unit, SIGTERM);
            int st;
            while (waitpid(unit, &st, 0) < 0 && errno == EINTR) {
            }
        }
        LighttpdTest::TearDown();
    }

    // The setting fastcgi_processes of every program (0: not set).
    virtual int processes() { return 0; }

    // A socket unit and its service for one program; the program restarts
    // 300 ms after it exits, long enough for requests to queue meanwhile.
    void start_unit(const std::string &prog)
    {
        fflush(nullptr);
        pid_t unit = fork();
        ASSERT_GE(unit, 0);
        if (unit == 0) {
            if (processes() > 0)
                setenv("REGISTRY_FASTCGI_PROCESSES", std::to_string(processes()).c_str(), 1);
            const std::string sock = path("run/sockets/" + prog + ".sock");
            const std::string program = std::string(CGI_BIN_DIR) + "/" + prog;
            execl(SOCKET_UNIT_PATH, "socket_unit", "--restart-ms", "300", sock.c_str(), program.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        units_.push_back(unit);
        for (int i = 0; i < 500 && !fs::exists(path("run/sockets/" + prog + ".sock.pid")); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    pid_t program_pid(const std::string &prog)
    {
        return static_cast<pid_t>(atol(e2e::slurp(path("run/sockets/" + prog + ".sock.pid")).c_str()));
    }

    // Waits until the unit runs another process than before for prog.
    pid_t restarted(const std::string &prog, pid_t before)
    {
        for (int i = 0; i < 1000; i++) {
            const pid_t now = program_pid(prog);
            if (now > 0 && now != before && kill(now, 0) == 0)
                return now;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 0;
    }

    // The bytes the upload area holds in files, the owners' records aside:
    // how far a streamed PATCH body has reached the program.
    uintmax_t upload_bytes()
    {
        uintmax_t n = 0;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(root_ + "/uploads", ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && it->path().string().find("/owners/") == std::string::npos)
                n += it->file_size(ec);
        return n;
    }

    // A PATCH whose body the client sends in two halves, the second when
    // told: the program serves it for as long as the client holds it.
    struct held_patch {
        int fd = -1;
        std::string rest;
    };
    held_patch start_held_patch(const std::string &location, const std::string &body)
    {
        held_patch h;
        h.fd = e2e::connect_to(port_);
        EXPECT_GE(h.fd, 0);
        // A reply that never comes fails the test instead of hanging it.
        timeval limit{60, 0};
        setsockopt(h.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const size_t half = body.size() / 2;
        const std::string head =
            "PATCH " + location + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" +
            "Content-Type: application/octet-stream\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        cgitest::detail::write_all(h.fd, head + body.substr(0, half));
        h.rest = body.substr(half);
        return h;
    }
    // Sends the rest and reads the reply's status line.
    std::string finish_held_patch(held_patch &h)
    {
        cgitest::detail::write_all(h.fd, h.rest);
        std::string raw;
        char buf[4096];
        ssize_t n;
        while ((n = read(h.fd, buf, sizeof buf)) > 0)
            raw.append(buf, static_cast<size_t>(n));
        close(h.fd);
        return raw.substr(0, raw.find("\r\n"));
    }

    std::string start_upload(const std::string &name)
    {
        Response r = post(name);
        EXPECT_EQ(r.status, 202) << r.body;
        return r.get("Location");
    }

    std::string scripts_;
    std::vector<pid_t> units_;
};

// The processes of a program started with fastcgi_processes: its workers.
std::vector<pid_t> workers_of(pid_t parent)
{
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    for (long pid; in >> pid;)
        out.push_back(static_cast<pid_t>(pid));
    return out;
}

TEST_F(SocketUnitTest, AKilledProgramLosesNoRequestSentWhileItRestarts)
{
    const std::string bytes = e2e::blob_bytes(4096);
    const std::string digest = e2e::sha256_digest(bytes);
    Response pushed = post("app", "?digest=" + digest, bytes);
    ASSERT_EQ(pushed.status, 201) << pushed.status_line << pushed.body;
    ASSERT_EQ(http("GET", "/v2/app/blobs/" + digest).body, bytes);

    for (const char *prog : {"v2_blob", "v2_base"}) {
        SCOPED_TRACE(prog);
        const pid_t before = program_pid(prog);
        ASSERT_GT(before, 0);
        ASSERT_EQ(kill(before, SIGKILL), 0);
        // Gone (and reaped) before the clients send: a request the program
        // had taken when it died is lost with it, whoever supervises it.
        for (int i = 0; i < 500 && kill(before, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Sent while the program is gone: every one waits and is answered.
        constexpr int kClients = 12;
        std::vector<Response> got(kClients);
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; i++)
            clients.emplace_back([&, i] {
                got[i] = std::string(prog) == "v2_base" ? http("GET", "/v2/") : http("GET", "/v2/app/blobs/" + digest);
            });
        for (std::thread &t : clients)
            t.join();
        for (const Response &r : got) {
            EXPECT_EQ(r.status, 200) << r.status_line << r.body;
            if (std::string(prog) == "v2_blob") {
                EXPECT_TRUE(r.body == bytes) << "the blob's bytes, " << r.body.size() << " of them";
            }
        }
        EXPECT_NE(program_pid(prog), before) << "the program was started again";
    }
    // And the store took writes through the restarted programs.
    const std::string more = e2e::blob_bytes(100, 7);
    EXPECT_EQ(post("app", "?digest=" + e2e::sha256_digest(more), more).status, 201);
}

TEST_F(SocketUnitTest, AStoppedProgramFinishesTheRequestItServesFirst)
{
    const std::string location = start_upload("app");
    const std::string body = e2e::blob_bytes(1 << 20);
    held_patch patch = start_held_patch(location, body);
    // The program is inside the request once the first half is stored.
    for (int i = 0; i < 1000 && upload_bytes() < body.size() / 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(upload_bytes(), body.size() / 4);
    const pid_t before = program_pid("v2_upload");
    ASSERT_EQ(kill(before, SIGTERM), 0);
    // Time for a program that dies of the signal to be gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(finish_held_patch(patch), "HTTP/1.0 202 Accepted");
    // Then it goes, and the unit starts another on the same socket.
    EXPECT_NE(restarted("v2_upload", before), 0);
    Response done = http("PUT", location + "?digest=" + e2e::sha256_digest(body), "");
    EXPECT_EQ(done.status, 201) << done.body;
}

TEST_F(SocketUnitTest, ClientsSeeNoFailureAcrossRestartsOfAProgram)
{
    // A blob the program sends itself (X-Sendfile is off): each GET keeps
    // it busy long enough for a stop to find it inside a request.
    const std::string bytes = e2e::blob_bytes(4 << 20);
    const std::string digest = e2e::sha256_digest(bytes);
    ASSERT_EQ(post("app", "?digest=" + digest, bytes).status, 201);
    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::mutex failed_lock;
    std::vector<std::string> failures;
    // Clients enough that one is always waiting: the program is inside a
    // request whenever it is stopped.
    std::vector<std::thread> clients;
    for (int c = 0; c < 3; c++)
        clients.emplace_back([&] {
            while (!stop) {
                Response r = http("GET", "/v2/app/blobs/" + digest);
                if (r.status != 200 || r.body.size() != bytes.size()) {
                    std::lock_guard<std::mutex> hold(failed_lock);
                    failures.push_back(r.status_line + " " + std::to_string(r.body.size()) + " bytes");
                }
                served++;
            }
        });
    for (int restart = 0; restart < 5; restart++) {
        const int seen = served;
        for (int i = 0; i < 500 && served < seen + 2; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const pid_t before = program_pid("v2_blob");
        ASSERT_EQ(kill(before, SIGTERM), 0);
        ASSERT_NE(restarted("v2_blob", before), 0);
    }
    stop = true;
    for (std::thread &t : clients)
        t.join();
    EXPECT_GT(served, 5);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failed, the first: " << failures.front();
}

class SocketUnitWorkersTest : public SocketUnitTest {
protected:
    int processes() override { return 3; }
};

TEST_F(SocketUnitWorkersTest, SeveralProcessesServeOneSocketAndOneKilledFailsNoRequest)
{
    const pid_t parent = program_pid("v2_upload");
    std::vector<pid_t> workers;
    for (int i = 0; i < 500 && workers.size() < 3; i++) {
        workers = workers_of(parent);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(workers.size(), 3u);

    // One worker held inside a PATCH; the others go on serving the socket.
    const std::string location = start_upload("app");
    const std::string body = e2e::blob_bytes(1 << 20);
    held_patch patch = start_held_patch(location, body);
    for (int i = 0; i < 1000 && upload_bytes() < body.size() / 4; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 4; i++)
        start_upload("other");
    EXPECT_EQ(finish_held_patch(patch), "HTTP/1.0 202 Accepted");

    // A worker killed outright: the others take the requests meanwhile, and
    // the program starts another in its place.
    ASSERT_EQ(kill(workers[0], SIGKILL), 0);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE(i);
        start_upload("more");
    }
    std::vector<pid_t> now;
    for (int i = 0; i < 500; i++) {
        now = workers_of(parent);
        if (now.size() == 3 && std::find(now.begin(), now.end(), workers[0]) == now.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(now.size(), 3u);
    EXPECT_EQ(std::find(now.begin(), now.end(), workers[0]), now.end());
    EXPECT_EQ(program_pid("v2_upload"), parent) << "the program itself stays";

    // Told to stop, the program stops its workers and goes.
    ASSERT_EQ(kill(parent, SIGTERM), 0);
    EXPECT_NE(restarted("v2_upload", parent), 0);
    for (pid_t w : now) {
        for (int i = 0; i < 500 && kill(w, 0) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_NE(kill(w, 0), 0) << "worker " << w << " outlived its program";
    }
}

} // namespace
