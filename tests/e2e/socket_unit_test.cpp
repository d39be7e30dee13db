// The programs as the package's systemd units run them: each started on a
// listening socket it inherits as its standard input, restarted when it
// exits, behind lighttpd configured for those sockets (FASTCGI_SOCKETS).
// A program killed while clients keep sending loses none of their
// requests: the socket stays open, connections wait in its backlog, and
// the restarted program answers them.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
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

    // A socket unit and its service for one program; the program restarts
    // 300 ms after it exits, long enough for requests to queue meanwhile.
    void start_unit(const std::string &prog)
    {
        fflush(nullptr);
        pid_t unit = fork();
        ASSERT_GE(unit, 0);
        if (unit == 0) {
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

    std::string scripts_;
    std::vector<pid_t> units_;
};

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

} // namespace
