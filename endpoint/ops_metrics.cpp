// The registry's metrics in the Prometheus text format, run as a CGI
// program: GET /metrics. Served without registry credentials to the
// addresses of the setting REGISTRY_METRICS_ALLOW (default the host
// itself), 403 to any other, whatever credentials it sends. The counters
// are those of every program of the host (oci_metrics.h); the store's
// figures come from a walk at most OCI_METRICS_STATS_MAX_AGE_S old. The
// process always exits with status 0.
#include <cstring>
#include <string>
#include <string_view>

#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_metrics.h"
#include "oci_request.h"
#include "reg_storage.h"

namespace {

void handle_metrics(const oci_request &req)
{
    if (std::string_view(cgi_path_info()) != "/metrics")
        oci_send_error(404, "UNSUPPORTED", "unknown registry API route");
    if (strcmp(req.method, "GET") != 0)
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for metrics");
    if (!oci_metrics_allowed(cgi_env("REMOTE_ADDR", ""),
                             cgi_setting("REGISTRY_METRICS_ALLOW", OCI_METRICS_ALLOW_DEFAULT)))
        oci_send_error(403, "DENIED", "metrics are not served to this address");
    reg_stats stats;
    const bool have_stats = oci_init_storage() == 0 && oci_metrics_store_stats(&stats) == 0;
    std::string text;
    oci_metrics_render(have_stats ? &stats : nullptr, text);
    oci_reply &r = oci_reply_start(200, "OK");
    oci_reply_line(r, "Content-Type: text/plain; version=0.0.4; charset=utf-8");
    oci_reply_line(r, "Cache-Control: no-store");
    oci_reply_length(r);
    oci_reply_text(r, text.data(), text.size());
}

} // namespace

int main(int, char **)
{
    oci_route route = {"ops_metrics", nullptr, 0, nullptr, nullptr, handle_metrics};
    route.operator_route = true;
    return oci_serve(route);
}
