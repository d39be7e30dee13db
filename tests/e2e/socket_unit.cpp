// Runs one registry program the way its systemd socket and service units
// do, for machines without systemd (the tests): the listening socket is
// made once and kept open here, the program gets it as its standard input
// (StandardInput=socket), runs as the service's user (User=), and is
// started again whenever it exits (Restart=always, RestartSec=). While it
// is down, connections wait in the socket's backlog.
//
//   socket_unit [--user NAME] [--group GROUP] [--restart-ms N] SOCKET PROGRAM
//
// --group is the socket's group (SocketGroup=, the web server's); the
// socket is made mode 0660 and owned by --user (SocketUser=). The running
// program's process ID is kept in SOCKET.pid. SIGTERM stops the program
// and then this.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

volatile sig_atomic_t s_stop;

void on_term(int)
{
    s_stop = 1;
}

[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "socket_unit: %s: %s\n", what, strerror(errno));
    exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    const char *user = nullptr;
    const char *group_name = nullptr;
    long restart_ms = 100;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (strcmp(argv[i], "--user") == 0)
            user = argv[i + 1];
        else if (strcmp(argv[i], "--group") == 0)
            group_name = argv[i + 1];
        else if (strcmp(argv[i], "--restart-ms") == 0)
            restart_ms = strtol(argv[i + 1], nullptr, 10);
        else
            break;
    }
    if (argc - i != 2) {
        fprintf(stderr, "usage: socket_unit [--user NAME] [--group GROUP] [--restart-ms N] SOCKET PROGRAM\n");
        return 2;
    }
    const char *socket_path = argv[i];
    char *program = argv[i + 1];
    const passwd *pw = user ? getpwnam(user) : nullptr;
    const struct group *gr = group_name ? getgrnam(group_name) : nullptr;
    if ((user && !pw) || (group_name && !gr)) {
        fprintf(stderr, "socket_unit: no such user or group\n");
        return 2;
    }

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (strlen(socket_path) >= sizeof addr.sun_path) {
        fprintf(stderr, "socket_unit: socket path too long\n");
        return 2;
    }
    strcpy(addr.sun_path, socket_path);
    unlink(socket_path);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(lfd, 1024) != 0)
        die("cannot listen");
    if (chmod(socket_path, 0660) != 0 || ((pw || gr) && chown(socket_path, pw ? pw->pw_uid : static_cast<uid_t>(-1),
                                                              gr ? gr->gr_gid : static_cast<gid_t>(-1)) != 0))
        die("cannot give the socket away");

    struct sigaction sa {};
    sa.sa_handler = on_term;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    const std::string pid_file = std::string(socket_path) + ".pid";
    while (!s_stop) {
        pid_t child = fork();
        if (child < 0)
            die("fork");
        if (child == 0) {
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            if (dup2(lfd, 0) != 0)
                die("dup2");
            if (pw && (initgroups(pw->pw_name, pw->pw_gid) != 0 || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0))
                die("cannot become the service user");
            char *child_argv[] = {program, nullptr};
            execv(program, child_argv);
            die("exec");
        }
        if (FILE *f = fopen(pid_file.c_str(), "w")) {
            fprintf(f, "%ld\n", static_cast<long>(child));
            fclose(f);
        }
        int status = 0;
        while (waitpid(child, &status, 0) < 0) {
            if (errno != EINTR)
                die("waitpid");
            if (s_stop)
                kill(child, SIGTERM);
        }
        if (!s_stop)
            usleep(static_cast<useconds_t>(restart_ms) * 1000);
    }
    unlink(pid_file.c_str());
    unlink(socket_path);
    return 0;
}
