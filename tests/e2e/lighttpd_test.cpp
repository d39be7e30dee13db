// End to end behind lighttpd: each test starts the server on a free loopback
// port from the same configuration generator that scripts/serve.sh uses,
// with a fresh storage root, and talks HTTP to it over a socket.
#include "e2e_server.h"
#include "reg_storage.h"

using namespace e2e;
using cgitest::error_doc;
using cgitest::manifest;
using cgitest::sha256_digest;
namespace fs = std::filesystem;

namespace {

TEST_F(LighttpdTest, PushPullDelete)
{
    hold_named_blobs_ = true;
    // Exact bytes: a body ending in a line feed, with UTF-8 inside.
    const std::string body = manifest('a', ",\"annotations\":{\"t\":\"caf\xc3\xa9\"}") + "\n";
    const std::string digest = sha256_digest(body);

    Response put = http("PUT", "/v2/library/app/manifests/v1", body, {std::string("Content-Type: ") + kOciType});
    EXPECT_EQ(put.status_line, "HTTP/1.0 201 Created");
    EXPECT_EQ(put.get("Location"), "/v2/library/app/manifests/v1");
    EXPECT_EQ(put.get("Docker-Content-Digest"), digest);
    EXPECT_EQ(put.get("Docker-Distribution-API-Version"), "registry/2.0");
    EXPECT_EQ(put.body, "");
    // Checks the layout on disk: a tag is kept as a link file under the repository's
    // _manifests/tags directory in the storage root.
    EXPECT_TRUE(fs::exists(root_ + "/repositories/library/app/_manifests/tags/v1/current/link"));

    // The same bytes must come back whether the manifest is fetched by tag or by the digest
    // computed above.
    for (const std::string &ref : {std::string("v1"), digest}) {
        SCOPED_TRACE(ref);
        Response get = http("GET", "/v2/library/app/manifests/" + ref);
        EXPECT_EQ(get.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(get.body, body);
        // Hashing the body actually received ties the digest header to the bytes on the wire, not
        // just to the value the test expects.
        EXPECT_EQ(sha256_digest(get.body), get.get("Docker-Content-Digest"));
        // Collecting every Content-Length header catches a reply that sends the length twice.
        EXPECT_EQ(get.all("Content-Length"), std::vector<std::string>{std::to_string(body.size())});
        EXPECT_EQ(get.get("Content-Type"), kOciType);
        EXPECT_EQ(get.get("Etag"), "\"" + digest + "\"");

        Response head = http("HEAD", "/v2/library/app/manifests/" + ref);
        EXPECT_EQ(head.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.get("Content-Length"), std::to_string(body.size()));
        EXPECT_EQ(head.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(head.get("Content-Type"), kOciType);
    }

    // The manifest is deleted by tag, yet afterwards the digest lookup fails too, so the delete
    // removes the manifest and not only its tag.
    Response del = http("DELETE", "/v2/library/app/manifests/v1");
    EXPECT_EQ(del.status_line, "HTTP/1.0 202 Accepted");
    EXPECT_EQ(del.get("Docker-Distribution-API-Version"), "registry/2.0");
    expect_error(http("GET", "/v2/library/app/manifests/v1"), 404, "MANIFEST_UNKNOWN", "manifest unknown");
    expect_error(http("GET", "/v2/library/app/manifests/" + digest), 404, "MANIFEST_UNKNOWN", "manifest unknown");
}

TEST_F(LighttpdTest, ErrorDocuments)
{
    struct Case {
        const char *label;
        const char *method;
        std::string target;
        std::string body;
        int status;
        const char *code;
        std::string message;
    };
    // A well-formed digest that cannot match the manifest body; the expected error names it first
    // and the digest of the real body second.
    const std::string wrong = "sha256:" + std::string(64, '0');
    // In "decoded tag confined" the %5C decodes to a backslash, which appears escaped in the JSON
    // error message.
    const Case kCases[] = {
        {"unknown tag", "GET", "/v2/library/app/manifests/nope", "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"unknown on HEAD", "HEAD", "/v2/library/app/manifests/nope", "", 404, "MANIFEST_UNKNOWN", ""},
        {"decoded name refused", "GET", "/v2/a%20b/manifests/x", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"no reference", "GET", "/v2/library/app/manifests/", "", 404, "NAME_UNKNOWN",
         "repository name or reference missing"},
        {"empty body", "PUT", "/v2/library/app/manifests/v1", "", 400, "MANIFEST_INVALID",
         "manifest body cannot be empty"},
        {"not JSON", "PUT", "/v2/library/app/manifests/v1", "nope", 400, "MANIFEST_INVALID",
         "manifest JSON parse failed"},
        {"decoded tag confined", "PUT", "/v2/library/app/manifests/x%5Cy", manifest(), 400, "MANIFEST_INVALID",
         "invalid tag: x\\\\y"},
        {"digest checked", "PUT", "/v2/library/app/manifests/" + wrong, manifest(), 400, "MANIFEST_INVALID",
         "digest mismatch: expected " + wrong + ", got " + sha256_digest(manifest())},
        {"too large", "PUT", "/v2/library/app/manifests/v1", std::string(REG_MANIFEST_MAX + 1, ' '), 413,
         "MANIFEST_INVALID", "manifest too large"},
        {"unknown delete", "DELETE", "/v2/library/app/manifests/nope", "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"method", "PATCH", "/v2/library/app/manifests/v1", "", 405, "UNSUPPORTED",
         "Method not allowed for manifest endpoint"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        Response r = http(c.method, c.target, c.body);
        if (std::string(c.method) == "HEAD") {
            // The server drops the body of a HEAD reply but keeps its length.
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.get("Content-Type"), kJsonType);
            EXPECT_EQ(r.body, "");
            continue;
        }
        expect_error(r, c.status, c.code, c.message);
        // No error reply carries an Allow header, not even the 405.
        EXPECT_TRUE(r.all("Allow").empty());
    }
    // Every case here fails, so none of them may leave a repository behind under the storage root.
    EXPECT_TRUE(fs::is_empty(root_ + "/repositories"));
}

TEST_F(LighttpdTest, PathIsDecodedAndQueryIgnored)
{
    hold_named_blobs_ = true;
    const std::string body = manifest('b');
    // %61 decodes to a and %31 to 1, so the manifest lands at library/app tag v1; the query string
    // plays no part in the route.
    Response put = http("PUT", "/v2/library/%61pp/manifests/v%31?x=1", body);
    EXPECT_EQ(put.status, 201);
    EXPECT_EQ(put.get("Location"), "/v2/library/app/manifests/v1");
    Response get = http("GET", "/v2/library/app/manifests/v1?n=5&last=a");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.body, body);
}

// The routing alone: a stand-in program reports what the server handed it.
// The stand-in is a shell script, so it runs as CGI only; under FastCGI
// every other suite goes through the same routes.
class LighttpdRoutingTest : public LighttpdTest {
protected:
    void SetUp() override
    {
        // Skipping before the base SetUp runs means no server is started for a mode the shell
        // script cannot serve.
        if (server_mode() != "cgi")
            GTEST_SKIP() << "the stand-in program speaks CGI only";
        LighttpdTest::SetUp();
    }
    // The program directory handed to the server holds one shell script that answers every request
    // with 200 and echoes the method, the decoded path, the query string and the storage root, one
    // per line, so a test can see exactly what the server passed on.
    std::string cgi_dir() override
    {
        std::string dir = path("cgi-bin");
        fs::create_directory(dir);
        std::string prog = dir + "/v2_manifest";
        put_file(prog, "#!/bin/sh\n"
                       "printf 'Status: 200 OK\\r\\nContent-Type: text/plain\\r\\n\\r\\n'\n"
                       "printf '%s\\n' \"$REQUEST_METHOD\" \"$PATH_INFO\" \"$QUERY_STRING\" "
                       "\"$REGISTRY_STORAGE_ROOT\"\n");
        // The server runs the script directly, so it must be executable; without this every case
        // would fail before the script prints anything.
        chmod(prog.c_str(), 0755);
        return dir;
    }
};

// Each case pairs a raw request target with what the program should see: percent escapes decoded
// in the path, the query kept raw, and a trailing slash left alone.
TEST_F(LighttpdRoutingTest, ProgramSeesDecodedPathQueryAndRoot)
{
    struct Case {
        const char *method;
        std::string target;
        std::string path_info;
        std::string query;
    };
    // Cases: %62 becomes b and %3A becomes a colon; a bare trailing "?" leaves an empty query; an
    // escaped %26 in the query stays escaped; %3F decodes to a literal "?" inside the path instead
    // of starting the query.
    const Case kCases[] = {
        {"GET", "/v2/library/app/manifests/latest", "/v2/library/app/manifests/latest", ""},
        {"DELETE", "/v2/a/%62/manifests/sha256%3Aabc?", "/v2/a/b/manifests/sha256:abc", ""},
        {"GET", "/v2/a/manifests/x?n=1&last=b%26c", "/v2/a/manifests/x", "n=1&last=b%26c"},
        {"GET", "/v2/a/manifests/t%3Fq?real=1", "/v2/a/manifests/t?q", "real=1"},
        {"PUT", "/v2/a/manifests/latest/", "/v2/a/manifests/latest/", ""},
        {"GET", "/v2/a/b/manifests/", "/v2/a/b/manifests/", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.target);
        // A PUT is sent with a small body and the other methods with none.
        Response r = http(c.method, c.target, c.method == std::string("PUT") ? "{}" : "");
        EXPECT_EQ(r.status, 200);
        // The expected text follows the order of the script's printf arguments, each ending in a
        // line feed, so an empty query shows up as an empty line.
        EXPECT_EQ(r.body, std::string(c.method) + "\n" + c.path_info + "\n" + c.query + "\n" + root_ + "\n");
    }
}

} // namespace
