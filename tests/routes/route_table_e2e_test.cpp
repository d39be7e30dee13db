// Every route of the table (endpoint/routes.def) through a real lighttpd,
// configured by scripts/lighttpd_conf.sh: each method on each path of a
// route gets the reply its program gives when run directly on a twin
// store, seeded alike and sent the same requests in the same order. A
// route the configuration lost lands on another program (the catch-all's
// 404, the blob program for an upload path) and answers otherwise.
#include "e2e_server.h"
#include "route_table.h"

using namespace e2e;
using routetest::Answer;
using routetest::Route;

namespace {

class RouteTableE2E : public LighttpdTest {
protected:
    RouteTableE2E() { hold_named_blobs_ = true; }

protected:
    std::string access_file() override
    {
        put_file(path("access"), routetest::kRules);
        return path("access");
    }
};

TEST_F(RouteTableE2E, EveryRouteAndMethodReachesItsProgram)
{
    const std::string twin = path("twin");
    const std::map<std::string, std::string> values = routetest::seed_store(CGI_BIN_DIR, root_, path("access"));
    ASSERT_EQ(routetest::seed_store(CGI_BIN_DIR, twin, path("access")), values);
    // The store was seeded by this process; Apache's programs write it next.
    if (!apache_user().empty()) {
        ASSERT_EQ(cgitest::run_command({"/bin/chown", "-R", apache_user(), root_}, {}).status, 0);
    }
    for (const Route &route : routetest::read_routes(ROUTES_FILE)) {
        for (const std::string &target : routetest::instances(route.pattern, values)) {
            for (const char *method : routetest::kMethods) {
                SCOPED_TRACE(std::string(method) + " " + target + " (" + route.program + ")");
                const std::string m = method;
                // lighttpd wants a length on every request that may have a
                // body; http() sends one with PUT.
                Response r = http(m, target, "",
                                  m == "POST" || m == "PATCH" ? std::vector<std::string>{"Content-Length: 0"}
                                                              : std::vector<std::string>{});
                Answer direct =
                    routetest::run_route_program(CGI_BIN_DIR, route.program, m, target, twin, path("access"));
                EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
                EXPECT_EQ(r.status, direct.status) << r.body;
                // A program writes the error document on HEAD too; the
                // server sends no body on HEAD. The metrics differ from run
                // to run (durations, free space) but for their refusals.
                if (route.program != "ops_metrics" || direct.status != 200) {
                    EXPECT_EQ(r.body, m == "HEAD" ? "" : direct.body);
                }
            }
        }
    }
}

} // namespace
