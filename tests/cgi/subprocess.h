// Test helpers for CGI code: run a function in a forked child or a program
// with an explicit environment, feed its standard input, capture its
// standard output and error, split a CGI reply into header lines and
// body, and drive a program as a FastCGI server would. Header-only so the gateway, protocol, endpoint and end-to-end
// tests can all include it.
#ifndef TESTS_CGI_SUBPROCESS_H
#define TESTS_CGI_SUBPROCESS_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sha256.h"

namespace cgitest {

// Exit status a forked function reports when it returned normally, so that
// a function that ends the process itself (with 0) can be told apart.
constexpr int kReturned = 77;

struct Outcome {
    bool exited = false; // false: killed by a signal (or never waited for)
    int status = -1;     // exit status when exited, else the signal number
    std::string out;
    std::string err;
};

namespace detail {

inline void write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// A file holding the child's standard input: a file rather than a pipe, so
// a child that reads nothing never blocks the parent.
inline int stdin_file(const std::string &data)
{
    char tmpl[] = "/tmp/cgi_stdin.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        return -1;
    unlink(tmpl);
    write_all(fd, data);
    lseek(fd, 0, SEEK_SET);
    return fd;
}

// Reads both pipes to their end, then reaps the child.
inline Outcome collect(pid_t pid, int out_fd, int err_fd)
{
    Outcome r;
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st)) {
        r.exited = true;
        r.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
        r.status = WTERMSIG(st);
    }
    return r;
}

} // namespace detail

// Forks a child whose standard input is stdin_data and whose standard output
// and error are captured; the child runs child_body, which ends it.
inline Outcome spawn(const std::function<void()> &child_body, const std::string &stdin_data)
{
    Outcome failed;
    int in_fd = detail::stdin_file(stdin_data);
    int out_pipe[2], err_pipe[2];
    if (in_fd < 0 || pipe(out_pipe) != 0 || pipe(err_pipe) != 0)
        return failed;
    fflush(nullptr); // nothing buffered may be written twice
    pid_t pid = fork();
    if (pid < 0)
        return failed;
    if (pid == 0) {
        dup2(in_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(in_fd);
        close(out_pipe[0]);
        close(out_pipe[1]);
        close(err_pipe[0]);
        close(err_pipe[1]);
        child_body();
        _exit(127);
    }
    close(in_fd);
    close(out_pipe[1]);
    close(err_pipe[1]);
    return detail::collect(pid, out_pipe[0], err_pipe[0]);
}

// Runs fn in a forked child with the given standard input; the child's
// environment is emptied first, so fn sets exactly what it needs. The child
// ends with kReturned when fn returns.
inline Outcome run_in_child(const std::function<void()> &fn, const std::string &stdin_data = "")
{
    return spawn(
        [&] {
            clearenv();
            fn();
            fflush(stdout);
            _exit(kReturned);
        },
        stdin_data);
}

// Runs argv[0] with its arguments and exactly the environment given
// ("NAME=value" strings), in the working directory cwd, with stdin_data on
// its standard input.
inline Outcome run_command(const std::vector<std::string> &args, const std::vector<std::string> &env,
                           const std::string &stdin_data = "", const std::string &cwd = "")
{
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    return spawn(
        [&] {
            if (!cwd.empty() && chdir(cwd.c_str()) != 0)
                _exit(126);
            execve(argv[0], argv.data(), envp.data());
        },
        stdin_data);
}

inline Outcome run_program(const std::string &path, const std::vector<std::string> &env,
                           const std::string &stdin_data = "", const std::string &cwd = "")
{
    return run_command({path}, env, stdin_data, cwd);
}

// A CGI reply split at its blank line: header lines without their CR LF.
struct Reply {
    bool complete = false; // the header block ended with a blank line
    std::vector<std::string> headers;
    std::string body;
};

inline Reply parse_reply(const std::string &out)
{
    Reply r;
    size_t pos = 0;
    for (;;) {
        size_t eol = out.find("\r\n", pos);
        if (eol == std::string::npos)
            break;
        if (eol == pos) {
            r.complete = true;
            r.body = out.substr(eol + 2);
            break;
        }
        r.headers.push_back(out.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return r;
}

// A program's standard error is its log: one line "<UTC time> <who>: ..."
// for every reply with a 5xx status, and nothing else. Empty when err is
// that for the reply out (a CGI reply or a reply's status code), else what
// is wrong.
inline std::string log_problem(const std::string &err, int status)
{
    static const std::string kStamp = "dddd-dd-ddTdd:dd:ddZ ";
    size_t lines = 0;
    for (size_t pos = 0; pos < err.size(); ++lines) {
        const size_t eol = err.find('\n', pos);
        if (eol == std::string::npos)
            return "unterminated line: " + err.substr(pos);
        const std::string line = err.substr(pos, eol - pos);
        bool stamped = line.size() > kStamp.size();
        for (size_t i = 0; stamped && i < kStamp.size(); ++i)
            stamped = kStamp[i] == 'd' ? isdigit(static_cast<unsigned char>(line[i])) != 0 : kStamp[i] == line[i];
        if (!stamped || line.find(" status=" + std::to_string(status) + " ") == std::string::npos)
            return "not a log line of status " + std::to_string(status) + ": " + line;
        pos = eol + 1;
    }
    const size_t want = status >= 500 ? 1 : 0;
    return lines == want ? "" : std::to_string(lines) + " log lines for status " + std::to_string(status) + ": " + err;
}
inline std::string log_problem(const std::string &err, const std::string &cgi_reply)
{
    const size_t at = cgi_reply.rfind("Status: ", 0);
    return log_problem(err, at == 0 ? atoi(cgi_reply.c_str() + 8) : 200);
}

// The registry error document for a code and message.
inline std::string error_doc(const std::string &code, const std::string &message)
{
    return "{\"errors\":[{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}]}\n";
}

inline std::string sha256_digest(std::string_view data)
{
    sha256_ctx ctx;
    uint8_t out[SHA256_DIGEST_SIZE];
    sha256_init(&ctx);
    sha256_update(&ctx, data.data(), data.size());
    sha256_final(&ctx, out);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s = "sha256:";
    for (uint8_t b : out) {
        s += kHex[b >> 4];
        s += kHex[b & 0xf];
    }
    return s;
}

// A valid manifest whose config digest is 64 copies of c.
inline std::string manifest(char c = 'a', const std::string &extra = "")
{
    return "{\"schemaVersion\":2,\"config\":{\"digest\":\"sha256:" + std::string(64, c) + "\"},\"layers\":[]" + extra +
           "}";
}

// A fresh mkdtemp directory per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/cgi_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string path(const std::string &rel) const { return dir_ + "/" + rel; }

    static void put_file(const std::string &p, const std::string &content)
    {
        FILE *f = fopen(p.c_str(), "wb");
        ASSERT_NE(f, nullptr) << p;
        if (!content.empty()) {
            ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        }
        ASSERT_EQ(fclose(f), 0);
    }
    // A file of the given size that takes no disk space.
    static void sparse_file(const std::string &p, off_t size)
    {
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(ftruncate(fd, size), 0);
        close(fd);
    }

    std::string dir_;
};

// A minimal FastCGI client (responder role, one request per connection),
// enough to drive a registry program that listens on a socket of its own as
// spawn-fcgi or lighttpd would start it.
class FastcgiProgram {
public:
    // prog is the program's path; env its whole environment.
    FastcgiProgram(const std::string &prog, const std::string &socket_path, const std::vector<std::string> &env)
        : socket_path_(socket_path)
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address();
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
            ADD_FAILURE() << "cannot listen on " << socket_path;
            if (fd >= 0)
                close(fd);
            return;
        }
        std::vector<char *> envp;
        for (const std::string &e : env)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);
        char *argv[] = {const_cast<char *>(prog.c_str()), nullptr};
        pid_ = fork();
        if (pid_ == 0) {
            // The listening socket is standard input: how a FastCGI program
            // knows it is one.
            dup2(fd, 0);
            close(fd);
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        close(fd);
        EXPECT_GT(pid_, 0);
    }
    ~FastcgiProgram()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int st = 0;
            waitpid(pid_, &st, 0);
        }
    }
    FastcgiProgram(const FastcgiProgram &) = delete;
    FastcgiProgram &operator=(const FastcgiProgram &) = delete;

    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // One request with these parameters and body; the reply's standard
    // output.
    Reply request(const std::vector<std::pair<std::string, std::string>> &params, const std::string &body = "")
    {
        std::string out;
        static constexpr char kBegin[] = {0, 1, 0, 0, 0, 0, 0, 0}; // responder, close after
        add_record(&out, kBeginRequest, std::string(kBegin, sizeof kBegin));
        std::string pairs;
        for (const auto &[name, value] : params) {
            add_length(&pairs, name.size());
            add_length(&pairs, value.size());
            pairs += name + value;
        }
        add_record(&out, kParams, pairs);
        add_record(&out, kParams, "");
        // Records hold at most 65535 bytes each.
        for (size_t at = 0; at < body.size(); at += 65535)
            add_record(&out, kStdin, body.substr(at, 65535));
        add_record(&out, kStdin, "");

        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = address();
        Reply failed;
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to " << socket_path_;
            if (fd >= 0)
                close(fd);
            return failed;
        }
        // A safety net, not a limit on the program: a process that never
        // answers fails the test instead of hanging it.
        timeval wait = {60, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        detail::write_all(fd, out);
        std::string reply;
        for (;;) {
            unsigned char head[8];
            if (!read_exact(fd, head, sizeof head))
                break;
            size_t len = (static_cast<size_t>(head[4]) << 8) | head[5];
            std::string content(len + head[6], '\0');
            if (!read_exact(fd, content.data(), content.size()))
                break;
            if (head[1] == kStdout)
                reply += content.substr(0, len);
            if (head[1] == kEndRequest)
                break;
        }
        close(fd);
        return parse_reply(reply);
    }

private:
    static constexpr uint8_t kBeginRequest = 1;
    static constexpr uint8_t kEndRequest = 3;
    static constexpr uint8_t kParams = 4;
    static constexpr uint8_t kStdin = 5;
    static constexpr uint8_t kStdout = 6;

    sockaddr_un address() const
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path_.c_str());
        return addr;
    }
    // Request ID 1, no padding; every record here is short.
    static void add_record(std::string *out, uint8_t type, const std::string &content)
    {
        const char head[8] = {1,
                              static_cast<char>(type),
                              0,
                              1,
                              static_cast<char>(content.size() >> 8),
                              static_cast<char>(content.size() & 0xFF),
                              0,
                              0};
        out->append(head, sizeof head);
        *out += content;
    }
    static void add_length(std::string *out, size_t n)
    {
        if (n < 128) {
            *out += static_cast<char>(n);
            return;
        }
        *out += static_cast<char>(((n >> 24) & 0x7F) | 0x80);
        *out += static_cast<char>((n >> 16) & 0xFF);
        *out += static_cast<char>((n >> 8) & 0xFF);
        *out += static_cast<char>(n & 0xFF);
    }
    static bool read_exact(int fd, void *buf, size_t len)
    {
        char *p = static_cast<char *>(buf);
        while (len > 0) {
            ssize_t n = read(fd, p, len);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    std::string socket_path_;
    pid_t pid_ = -1;
};

} // namespace cgitest

#endif
