// A repository name the registry cannot take is the first thing every route
// reports, behind lighttpd: the manifest route answers 404 NAME_UNKNOWN, as
// its protocol says, every other route 400 NAME_INVALID, whatever else the
// request gets wrong (an unknown upload, a malformed digest, a method).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e_server.h"

using namespace e2e;

namespace {

class NamesTest : public LighttpdTest {};

TEST_F(NamesTest, EveryRouteRefusesABadNameFirst)
{
    const std::string digest = sha256_digest("x");
    const std::string uuid = "0123abcd-4567-89ab-cdef-0123456789ab";
    // Each one passes the web server's routing but not the name's grammar,
    // ".." inside a component (the storage's rule) included.
    const std::vector<std::string> kNames = {"a..b",  "team/a..b",          "-bad", "bad-", "a:b",
                                             "a%20b", std::string(256, 'n')};
    struct Route {
        const char *method;
        std::string rest; // after /v2/<name>
        int status;
        const char *code;
        const char *message;
    };
    const Route kRoutes[] = {
        {"GET", "/manifests/latest", 404, "NAME_UNKNOWN", "repository name not known"},
        {"PUT", "/manifests/latest", 404, "NAME_UNKNOWN", "repository name not known"},
        {"DELETE", "/manifests/" + digest, 404, "NAME_UNKNOWN", "repository name not known"},
        {"GET", "/blobs/" + digest, 400, "NAME_INVALID", "invalid repository name"},
        {"HEAD", "/blobs/sha256:zz", 400, "NAME_INVALID", "invalid repository name"},
        {"DELETE", "/blobs/" + digest, 400, "NAME_INVALID", "invalid repository name"},
        {"POST", "/blobs/uploads/", 400, "NAME_INVALID", "invalid repository name"},
        {"POST", "/blobs/uploads/?mount=" + digest + "&from=library/app", 400, "NAME_INVALID",
         "invalid repository name"},
        {"GET", "/blobs/uploads/" + uuid, 400, "NAME_INVALID", "invalid repository name"},
        {"PATCH", "/blobs/uploads/" + uuid, 400, "NAME_INVALID", "invalid repository name"},
        {"PUT", "/blobs/uploads/" + uuid + "?digest=" + digest, 400, "NAME_INVALID", "invalid repository name"},
        {"DELETE", "/blobs/uploads/not-an-id", 400, "NAME_INVALID", "invalid repository name"},
        {"GET", "/tags/list", 400, "NAME_INVALID", "invalid repository name"},
        {"GET", "/referrers/" + digest, 400, "NAME_INVALID", "invalid repository name"},
    };
    for (const std::string &name : kNames) {
        for (const Route &r : kRoutes) {
            const std::string target = "/v2/" + name + r.rest;
            SCOPED_TRACE(std::string(r.method) + " " + target.substr(0, 80));
            const std::string body = std::string(r.method) == "PUT" || std::string(r.method) == "PATCH" ? "{}" : "";
            std::vector<std::string> headers;
            if (std::string(r.method) == "POST")
                headers.push_back("Content-Length: 0");
            Response got = http(r.method, target, body, headers);
            if (std::string(r.method) == "HEAD") {
                EXPECT_EQ(got.status, r.status);
                continue;
            }
            expect_error(got, r.status, r.code, r.message);
        }
    }
    EXPECT_TRUE(fs::is_empty(root_ + "/repositories")) << "a refused name leaves nothing behind";
}

} // namespace
