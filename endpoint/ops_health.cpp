// Health of a registry program, for load balancers and orchestrators, run
// as a CGI program without credentials:
//   GET /livez   200 "ok": the program runs and answers.
//   GET /readyz  200 "ok" when the configuration and the access rules parse
//                and the store can be opened, read and written (a probe
//                file is made and removed in its uploads area); else 503
//                and one line saying what is wrong.
// The reasons name no path of the server; the log and registry-admin have
// the details. The process always exits with status 0.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "hv_cgi.h"
#include "oci_access.h"
#include "oci_common.h"
#include "oci_request.h"
#include "reg_storage.h"

namespace {

void answer(int status, const char *reason, const std::string &text)
{
    oci_reply &r = oci_reply_start(status, reason);
    oci_reply_line(r, "Content-Type: text/plain; charset=utf-8");
    oci_reply_line(r, "Cache-Control: no-store");
    oci_reply_length(r);
    const std::string body = text + "\n";
    oci_reply_text(r, body.data(), body.size());
}

// Creates and removes a file in the store's uploads area, where every
// upload's first write goes: "" when both work, else why not.
std::string probe_store()
{
    char probe[1200];
    snprintf(probe, sizeof probe, "%s/uploads/.ready-probe-%ld", oci_storage_root(), static_cast<long>(getpid()));
    int fd = open(probe, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        // Left by a process of the same ID that was killed mid-probe.
        unlink(probe);
        fd = open(probe, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    }
    if (fd < 0)
        return std::string("store not writable: ") + strerror(errno);
    const bool wrote = write(fd, "1", 1) == 1;
    const int write_errno = errno;
    close(fd);
    if (unlink(probe) != 0)
        return std::string("store probe not removable: ") + strerror(errno);
    if (!wrote)
        return std::string("store not writable: ") + strerror(write_errno);
    return "";
}

std::string readiness()
{
    if (cgi_config_error()[0] != '\0')
        return "configuration does not parse";
    if (oci_access_problem()[0] != '\0')
        return "access rules do not parse";
    if (oci_init_storage() != 0)
        return "store cannot be opened";
    return probe_store();
}

void handle_health(const oci_request &req)
{
    const std::string_view path = cgi_path_info();
    const bool live = path == "/livez";
    if (!live && path != "/readyz")
        oci_send_error(404, "UNSUPPORTED", "unknown registry API route");
    if (strcmp(req.method, "GET") != 0 && strcmp(req.method, "HEAD") != 0)
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for a health check");
    if (live) {
        answer(200, "OK", "ok");
        return;
    }
    const std::string problem = readiness();
    if (problem.empty())
        answer(200, "OK", "ok");
    else
        answer(503, "Service Unavailable", problem);
}

} // namespace

int main(int, char **)
{
    oci_route route = {"ops_health", nullptr, 0, nullptr, nullptr, handle_health};
    route.operator_route = true;
    return oci_serve(route);
}
