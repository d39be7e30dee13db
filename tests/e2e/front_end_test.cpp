// What depends on the web server in front of the programs, behind each of
// them (REG_E2E_SERVER) and in both modes: a real client pushes and pulls
// through it, request bodies of every size a route takes reach the program
// and larger ones do not, no other spelling of a path reaches a program, a
// wrong password is refused for every method, reads pass without
// credentials only where the rules allow, HTTPS speaks TLS 1.2 or later
// only, and in token mode only the token route asks for a password. Every
// route and method reaching its program is checked by tests/routes, which
// runs behind each server too.
#include <fstream>

#include "robust_client.h"
#include "skopeo_client.h"

using namespace e2e;

namespace {

constexpr const char kHtpasswd[] = "/usr/bin/htpasswd";
constexpr const char kOpenssl[] = "/usr/bin/openssl";

std::string basic(const std::string &user, const std::string &password)
{
    return "Authorization: Basic " + base64(user + ":" + password);
}

const std::string kContentType = std::string("Content-Type: ") + kOciType;

// ---- A real client ----

TEST_F(SkopeoTest, MultiArchPushPullAndDelete)
{
    const std::string src = path("src");
    const std::string digest = make_index_layout(src, "v1");
    ASSERT_NO_FATAL_FAILURE(push(src, "v1", "library/app:v1", true));

    cgitest::Outcome back = pull("library/app:v1", path("back"), "v1");
    ASSERT_EQ(back.status, 0) << back.out << back.err;
    EXPECT_EQ(index_digest(path("back")), digest);
    EXPECT_EQ(blob_files(path("back")), blob_files(src));
    cgitest::Outcome pinned = pull("library/app@" + digest, path("pinned"), "v1");
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(blob_files(path("pinned")), blob_files(src));

    cgitest::Outcome tags = skopeo("list-tags", {"--tls-verify=false", registry() + "library/app"});
    ASSERT_EQ(tags.status, 0) << tags.err;
    EXPECT_NE(compact(tags.out).find("\"Tags\":[\"v1\"]"), std::string::npos) << tags.out;

    cgitest::Outcome del = skopeo("delete", {"--tls-verify=false", registry() + "library/app@" + digest});
    ASSERT_EQ(del.status, 0) << del.out << del.err;
    EXPECT_EQ(http("GET", "/v2/library/app/manifests/" + digest).status, 404);
}

// ---- Bodies and paths ----

// Manifests here name made-up blobs; the repository is given them first.
class FrontEndTest : public LighttpdTest {
protected:
    FrontEndTest() { hold_named_blobs_ = true; }
};

// An upload body of several MiB in one PATCH reaches the program whole; a
// manifest above the 4 MiB the program stores is refused.
TEST_F(FrontEndTest, BodiesOfEveryRouteSize)
{
    const std::string blob = blob_bytes(3 << 20, 7);
    Response started = post("a");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string location = started.get("Location");
    Response patched = http("PATCH", location, blob, {"Content-Type: application/octet-stream"});
    ASSERT_EQ(patched.status, 202) << patched.status_line << patched.body;
    EXPECT_EQ(patched.get("Range"), "0-" + std::to_string(blob.size() - 1));
    expect_blob_created(http("PUT", with_query(location, "digest=" + sha256_digest(blob))), "a", sha256_digest(blob));
    Response got = http("GET", "/v2/a/blobs/" + sha256_digest(blob));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == blob) << "the blob came back otherwise, " << got.body.size() << " bytes";

    const std::string at_limit = manifest('a') + std::string(4194304 - manifest('a').size(), ' ');
    EXPECT_EQ(http("PUT", "/v2/a/manifests/big", at_limit, {kContentType}).status, 201);
    Response over = http("PUT", "/v2/a/manifests/over", at_limit + " ", {kContentType});
    EXPECT_EQ(over.status, 413) << over.status_line;
    EXPECT_EQ(http("GET", "/v2/a/manifests/over").status, 404);
}

// One HTTP/1.1 exchange, the connection closed after it; a body sent in
// chunks comes back joined. Servers apply their own rules to HTTP/1.1
// requests (ranges among them) that they leave HTTP/1.0 requests without.
Response http11(int port, const std::string &method, const std::string &target,
                const std::vector<std::string> &headers = {})
{
    std::string req =
        method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    for (const std::string &h : headers)
        req += h + "\r\n";
    Response r = parse_response(raw_exchange(port, req + "\r\n"));
    if (strcasecmp(r.get("Transfer-Encoding").c_str(), "chunked") != 0)
        return r;
    std::string joined;
    size_t at = 0;
    for (;;) {
        const size_t eol = r.body.find("\r\n", at);
        if (eol == std::string::npos)
            break;
        const size_t n = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
        if (n == 0)
            break;
        joined += r.body.substr(eol + 2, n);
        at = eol + 2 + n + 2;
    }
    r.body = joined;
    return r;
}

// curl's exchange with the server, the body sent in chunks without a
// length, as buildah and podman send a layer they compress while pushing.
Response chunked(int port, const std::string &dir, const std::string &method, const std::string &target,
                 const std::string &body, const std::vector<std::string> &headers = {})
{
    const std::string file = dir + "/chunked.body";
    std::ofstream(file, std::ios::binary) << body;
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-sS",
                                     "-i",
                                     "--max-time",
                                     "120",
                                     "-X",
                                     method,
                                     "-H",
                                     "Transfer-Encoding: chunked",
                                     "-H",
                                     "Expect:",
                                     "--data-binary",
                                     "@" + file};
    for (const std::string &h : headers) {
        argv.push_back("-H");
        argv.push_back(h);
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + target);
    cgitest::Outcome o = cgitest::run_command(argv, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(o.status, 0) << o.err;
    return parse_response(o.out);
}

// A refusal by the server itself, as the registry's error document with the
// lines by which a client knows a registry (docker takes an endpoint
// without them for none).
void expect_registry_error(const Response &r, const std::string &code)
{
    EXPECT_EQ(r.get("Content-Type"), kJsonType);
    EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
    EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(r.body.starts_with("{\"errors\":[{\"code\":\"" + code)) << r.body;
}

// Bodies sent in chunks are stored whole: an upload chunk, the last chunk
// with the finishing PUT, a manifest; a manifest over the limit is refused.
TEST_F(FrontEndTest, ChunkedBodiesStoredWhole)
{
    const std::string first = blob_bytes(3 << 20, 8), last = blob_bytes(100000, 9);
    const std::string blob = first + last;
    Response started = post("a");
    ASSERT_EQ(started.status, 202) << started.body;
    const std::string location = started.get("Location");
    Response patched = chunked(port_, dir_, "PATCH", location, first, {"Content-Type: application/octet-stream"});
    ASSERT_EQ(patched.status, 202) << patched.status_line << patched.body;
    EXPECT_EQ(patched.get("Range"), "0-" + std::to_string(first.size() - 1));
    Response done = chunked(port_, dir_, "PUT", with_query(location, "digest=" + sha256_digest(blob)), last,
                            {"Content-Type: application/octet-stream"});
    expect_blob_created(done, "a", sha256_digest(blob));
    Response got = http("GET", "/v2/a/blobs/" + sha256_digest(blob));
    EXPECT_EQ(got.status, 200);
    EXPECT_TRUE(got.body == blob) << "the blob came back otherwise, " << got.body.size() << " bytes";

    const std::string body = manifest('a');
    hold_for_manifest("/v2/a/manifests/v1", body);
    Response put = chunked(port_, dir_, "PUT", "/v2/a/manifests/v1", body, {kContentType});
    EXPECT_EQ(put.status, 201) << put.status_line << put.body;
    EXPECT_EQ(http("GET", "/v2/a/manifests/v1").body, body);
    // At the limit exactly: stored. Over it by a byte: refused, although
    // its first 4 MiB are a whole document (a server that ends the body at
    // its limit would have the program store them).
    const std::string at_limit = body + std::string(4194304 - body.size(), ' ');
    Response full = chunked(port_, dir_, "PUT", "/v2/a/manifests/full", at_limit, {kContentType});
    EXPECT_EQ(full.status, 201) << full.status_line << full.body;
    EXPECT_TRUE(http("GET", "/v2/a/manifests/full").body == at_limit);
    Response over = chunked(port_, dir_, "PUT", "/v2/a/manifests/over", at_limit + " ", {kContentType});
    EXPECT_EQ(over.status, 413) << over.status_line << over.body;
    EXPECT_EQ(http("GET", "/v2/a/manifests/over").status, 404);
}

// The server's own refusals are the registry's error document, with the
// lines by which a client knows a registry, whatever status each server
// gives: a path outside /v2, another spelling of a path, an over-long
// request line or header (which some servers refuse before they look at
// their configuration), a body of unknown length (a body too large and a
// wrong password: below).
TEST_F(FrontEndTest, ServerRefusalsAreRegistryErrors)
{
    struct Case {
        std::string request;
        int lighttpd, nginx, apache;
        const char *code; // "": any
    };
    const std::string kLong(70000, 'a');
    const Case kCases[] = {
        {"GET /nowhere HTTP/1.1\r\n", 404, 404, 404, "NAME_UNKNOWN"},
        {"GET /v2//a/tags/list HTTP/1.1\r\n", 400, 400, 400, "UNSUPPORTED"},
        {"GET /v2/" + kLong + "/tags/list HTTP/1.1\r\n", 431, 414, 414, ""},
        {"GET /v2/a/tags/list HTTP/1.1\r\nX-Long: " + kLong + "\r\n", 431, 400, 400, ""},
        // lighttpd wants a length on a POST; the others pass an empty body
        // on, which starts an upload.
        {"POST /v2/a/blobs/uploads/ HTTP/1.0\r\n", 411, 202, 202, ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.request.substr(0, 40));
        Response r = parse_response(raw_exchange(port_, c.request + "Host: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const int want = server_name() == "nginx" ? c.nginx : server_name() == "apache" ? c.apache : c.lighttpd;
        EXPECT_EQ(r.status, want) << r.status_line;
        if (want >= 400)
            expect_registry_error(r, c.code);
    }
}

// A blob the server sends itself (X-Sendfile, X-Accel-Redirect) arrives
// exactly, with the program's header lines, and no line of the reply names
// a path of the server or the internal location; that location answers no
// client.
TEST_F(FrontEndTest, HandedOverBlobsKeepTheirRepliesAndHideTheirPaths)
{
    const std::string blob = blob_bytes(300000, 11);
    const std::string digest = sha256_digest(blob);
    ASSERT_EQ(post("a", "?digest=" + digest, blob).status, 201);
    for (bool http11_client : {false, true}) {
        SCOPED_TRACE(http11_client ? "HTTP/1.1" : "HTTP/1.0");
        Response r =
            http11_client ? http11(port_, "GET", "/v2/a/blobs/" + digest) : http("GET", "/v2/a/blobs/" + digest);
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.body == blob) << r.body.size() << " bytes of body";
        EXPECT_EQ(r.get("Content-Length"), "300000");
        EXPECT_EQ(r.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(r.get("Etag"), "\"" + digest + "\"");
        EXPECT_EQ(r.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(r.get("X-Content-Type-Options"), "nosniff");
        for (const auto &[name, value] : r.headers) {
            EXPECT_EQ(value.find(root_), std::string::npos) << name << ": " << value;
            EXPECT_EQ(value.find("/_registry/"), std::string::npos) << name << ": " << value;
        }
    }
    const std::string hex = digest.substr(7);
    for (const std::string &target : {"/_registry/blobs/sha256/" + hex.substr(0, 2) + "/" + hex,
                                      "/cgi-bin/../_registry/blobs/sha256/" + hex.substr(0, 2) + "/" + hex}) {
        Response direct = http("GET", target);
        EXPECT_TRUE(direct.status == 400 || direct.status == 404) << target << " " << direct.status_line;
        EXPECT_NE(direct.body, blob);
    }
}

// An upload's body comes as slowly as its client sends it. Two PATCHes that
// have sent part of their bodies (as many as the resident processes of a
// program) hold up no request of another repository: a new upload there is
// answered while they are still sending.
TEST_F(FrontEndTest, SlowUploadsHoldUpNoOtherRepository)
{
    std::vector<int> held;
    for (const char *name : {"slow/one", "slow/two"}) {
        Response started = post(name);
        ASSERT_EQ(started.status, 202) << started.body;
        const int fd = connect_to(port_);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
        cgitest::detail::write_all(fd, "PATCH " + started.get("Location") +
                                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                           "Content-Type: application/octet-stream\r\nContent-Length: 1048576\r\n\r\n" +
                                           std::string(4 * 65536, 'x'));
    }
    // Both bodies have reached their programs once the uploads hold bytes.
    const auto stored = [&] {
        size_t growing = 0;
        for (const auto &e : fs::directory_iterator(root_ + "/uploads"))
            growing += e.path().extension() == ".part" && fs::file_size(e.path()) > 0;
        return growing;
    };
    for (int i = 0; i < 3000 && stored() < 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(stored(), 2u) << "the PATCHes never reached their programs";

    // A program held up would answer only once the PATCHes end, which they
    // do after this exchange has given up.
    Response other = parse_response(raw_exchange(
        port_, "POST /v2/other/app/blobs/uploads/ HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", false,
        30000));
    EXPECT_EQ(other.status, 202) << other.status_line << other.body;
    for (int fd : held)
        close(fd);
}

// A body declared larger than its route takes is refused from its header
// alone: the reply comes while none of the body has been sent, so nothing
// of it was spooled. Uploads take any size and are not refused.
TEST_F(FrontEndTest, OversizedBodiesRefusedBeforeAnyIsRead)
{
    const char *kTargets[] = {"/v2/a/manifests/big", "/v2/a/tags/list", "/v2/token"};
    for (const char *target : kTargets) {
        SCOPED_TRACE(target);
        const std::string req = std::string("PUT ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                "Content-Type: " + kOciType + "\r\nContent-Length: 5000000000\r\n\r\n";
        // The connection stays open for writing: a server that waits for
        // the body answers nothing until the exchange gives up.
        Response r = parse_response(raw_exchange(port_, req, false, 20000));
        EXPECT_EQ(r.status, 413) << r.status_line << r.body;
        expect_registry_error(r, "SIZE_INVALID");
    }
    EXPECT_EQ(http("GET", "/v2/a/manifests/big").status, 404);
}

// Replies reach the client as the programs wrote them: a Range the program
// ignores (an invalid or multiple one, any on a manifest) gets the whole
// body, not the server's own 206 or 416; a HEAD keeps the Content-Length a
// client reads the size from.
TEST_F(FrontEndTest, RangeAndHeadRepliesAsTheProgramsWroteThem)
{
    const std::string blob = blob_bytes(100000, 10);
    const std::string digest = sha256_digest(blob);
    Response started = post("a", "?digest=" + digest, blob);
    ASSERT_EQ(started.status, 201) << started.body;
    // A manifest of 4 MiB: more than any server keeps in memory.
    const std::string body = manifest('a') + std::string(4194304 - manifest('a').size(), ' ');
    ASSERT_EQ(http("PUT", "/v2/a/manifests/v1", body, {kContentType}).status, 201);

    struct Case {
        const char *range;
        bool blob;
        int status;
        const char *content_range; // "<absent>" for none
    };
    const Case kCases[] = {
        {"bytes=5-1", true, 200, "<absent>"},
        {"bytes=abc", true, 200, "<absent>"},
        {"bytes=0-1,3-4", true, 200, "<absent>"},
        {"bytes=0-9", true, 206, "bytes 0-9/100000"},
        {"bytes=99990-", true, 206, "bytes 99990-99999/100000"},
        {"bytes=5-1", false, 200, "<absent>"},
        {"bytes=abc", false, 200, "<absent>"},
        {"bytes=0-1,3-4", false, 200, "<absent>"},
        {"bytes=0-9", false, 200, "<absent>"},
    };
    for (const Case &c : kCases) {
        const std::string target = c.blob ? "/v2/a/blobs/" + digest : std::string("/v2/a/manifests/v1");
        SCOPED_TRACE(target + " " + c.range);
        Response r = http11(port_, "GET", target, {std::string("Range: ") + c.range});
        EXPECT_EQ(r.status, c.status) << r.status_line;
        EXPECT_EQ(r.get("Content-Range"), c.content_range);
        const std::string &whole = c.blob ? blob : body;
        const std::string want = c.status == 200 ? whole : whole.substr(std::stoul(c.range + 6), 10);
        EXPECT_EQ(r.get("Content-Length"), std::to_string(want.size()));
        EXPECT_TRUE(r.body == want) << r.body.size() << " bytes of body";
    }
    Response unsatisfiable = http11(port_, "GET", "/v2/a/blobs/" + digest, {"Range: bytes=100000-"});
    EXPECT_EQ(unsatisfiable.status, 416);
    EXPECT_EQ(unsatisfiable.body, error_doc("SIZE_INVALID", "requested range not satisfiable"));
    EXPECT_EQ(unsatisfiable.get("Content-Range"), "bytes */100000");

    for (const std::string &target : {"/v2/a/blobs/" + digest, std::string("/v2/a/manifests/v1")}) {
        SCOPED_TRACE(target);
        Response head = http11(port_, "HEAD", target);
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.get("Content-Length"),
                  std::to_string(target.find("/blobs/") != std::string::npos ? blob.size() : body.size()));
        EXPECT_EQ(head.body, "");
    }
}

// A '?' the client encoded is part of the query or of the path as sent, and
// never the end of a reference: the query of a manifest PUT is no part of
// its tag, and a tag never holds a '?'.
TEST_F(FrontEndTest, EncodedQuestionMarkNeverEndsUpInATag)
{
    const std::string body = manifest('a');
    Response put = http("PUT", "/v2/a/manifests/v1?note=%3F", body, {kContentType});
    EXPECT_EQ(put.status, 201) << put.status_line << put.body;
    EXPECT_EQ(put.get("Location"), "/v2/a/manifests/v1");
    for (const char *target : {"/v2/a/manifests/v2%3Fnote=x", "/v2/a/manifests/v3%3F", "/v2/a/manifests/v4%3f%3F"}) {
        SCOPED_TRACE(target);
        // The program refuses the tag, or the server finds no route for it.
        Response r = http("PUT", target, body, {kContentType});
        EXPECT_TRUE(r.status >= 400 && r.status < 500) << r.status_line << r.body;
    }
    EXPECT_EQ(http("GET", "/v2/a/tags/list").body, tags_body("a", {"v1"}));
    EXPECT_EQ(http("GET", "/v2/a/manifests/v1").body, body);
}

// A repository has one spelling: whatever else names it reaches no program
// that serves it (the server refuses, or the program refuses the target),
// and nothing reaches the repository under another name.
TEST_F(FrontEndTest, OtherSpellingsReachNoProgram)
{
    const char *kPrivate = "/v2/private/app/manifests/x";
    const std::string body = manifest('a');
    ASSERT_EQ(http("PUT", kPrivate, body, {kContentType}).status, 201);
    const std::string kTargets[] = {
        "/cgi-bin/v2_manifest/v2/private/app/manifests/x",
        "/%63gi-bin/v2_manifest/v2/private/app/manifests/x",
        "/cgi-bin%2Fv2_manifest/v2/private/app/manifests/x",
        "/v2/../cgi-bin/v2_manifest/v2/private/app/manifests/x",
        "/private/app/manifests/x",
        "/V2/private/app/manifests/x",
        "/v2/other/../private/app/manifests/x",
        "/v2/./private/app/manifests/x",
        "/v2/private/app/./manifests/x",
        "/v2/other/%2e%2e/private/app/manifests/x",
        "/v2/other/%2E./private/app/manifests/x",
        "/v2/private/app/manifests/x/y/..",
        "/v2//private/app/manifests/x",
        "/v2/private//app/manifests/x",
        "/v2/private%2Fapp/manifests/x",
        "/v2%2Fprivate/app/manifests/x",
        "/%76%32/private/app/manifests/x",
        "/v%32/private/app/manifests/x",
    };
    for (const std::string &target : kTargets) {
        for (const char *method : {"GET", "PUT", "DELETE"}) {
            SCOPED_TRACE(std::string(method) + " " + target);
            Response r = http(method, target, std::string(method) == "PUT" ? manifest('b') : "", {kContentType});
            EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status_line << "\n" << r.body;
            // A program that ran refused the target, naming nothing; the
            // server's own refusal is its error document.
            const bool registry_doc = r.body == error_doc("NAME_UNKNOWN", "repository name not known") ||
                                      r.body == error_doc("NAME_UNKNOWN", "not found") ||
                                      r.body == error_doc("UNSUPPORTED", "bad request");
            EXPECT_TRUE(registry_doc || r.get("Docker-Distribution-API-Version") == "<absent>") << r.body;
        }
    }
    Response kept = http("GET", kPrivate);
    EXPECT_EQ(kept.status, 200);
    EXPECT_EQ(kept.body, body);
    EXPECT_EQ(http("GET", "/v2/private/app/tags/list").body, tags_body("private/app", {"x"}));
}

// ---- Passwords, rules and TLS ----

// alice may do anything, anyone without credentials pull below public/.
constexpr const char kRules[] = "allow alice * pull,push,delete\n"
                                "allow anonymous public/* pull\n";
constexpr const char kAlicePassword[] = "open sesame: 1";

class PasswordTest : public LighttpdTest {
protected:
    PasswordTest() { hold_named_blobs_ = true; }
    static void SetUpTestSuite()
    {
        for (const char *tool : {kHtpasswd, kOpenssl})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup.sh test installs it)";
        char tmpl[] = "/tmp/reg_front_end.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        chmod(s_dir.c_str(), 0711);
        cgitest::Outcome made = cgitest::run_command(
            {kHtpasswd, "-B", "-b", "-c", s_dir + "/htpasswd", "alice", kAlicePassword}, {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(made.status, 0) << made.err;
        chmod((s_dir + "/htpasswd").c_str(), 0644);
        std::ofstream(s_dir + "/rules") << kRules;
        chmod((s_dir + "/rules").c_str(), 0644);
        cgitest::Outcome cert = cgitest::run_command(
            {"/bin/sh", std::string(TESTS_E2E_DIR) + "/make_test_cert.sh", s_dir + "/certs"}, {"PATH=/usr/bin:/bin"});
        ASSERT_EQ(cert.status, 0) << cert.err;
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        fs::remove_all(s_dir, ec);
    }

    std::string htpasswd_file() override { return s_dir + "/htpasswd"; }
    bool anonymous_pull() override { return true; }
    std::string access_file() override { return s_dir + "/rules"; }
    // One exchange over TLS by openssl's client, which checks the server's
    // certificate; extra flags choose the protocol versions it offers.
    // Status 0 when no whole reply arrived.
    Response https(const std::string &method, const std::string &target, const std::vector<std::string> &headers,
                   const std::string &body = "", const std::vector<std::string> &flags = {})
    {
        std::string req = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n";
        if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
            req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        for (const std::string &h : headers)
            req += h + "\r\n";
        req += "\r\n" + body;
        std::vector<std::string> argv = {"/usr/bin/timeout",
                                         "60",
                                         kOpenssl,
                                         "s_client",
                                         "-quiet",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "-CAfile",
                                         s_dir + "/certs/ca.crt",
                                         "-verify_return_error"};
        argv.insert(argv.end(), flags.begin(), flags.end());
        cgitest::Outcome o = cgitest::run_command(argv, {"PATH=/usr/bin:/bin"}, req);
        return parse_response(o.out);
    }

    // One exchange in plain HTTP, with a length on every method that may
    // carry a body (lighttpd wants one).
    Response request(const std::string &method, const std::string &target, std::vector<std::string> headers,
                     const std::string &body = "")
    {
        if (body.empty() && (method == "POST" || method == "PATCH"))
            headers.push_back("Content-Length: 0");
        return http(method, target, body, headers);
    }

    static std::string s_dir;
};
std::string PasswordTest::s_dir;

class TlsTest : public PasswordTest {
protected:
    std::string tls_cert() override { return s_dir + "/certs/server.crt"; }
    std::string tls_key() override { return s_dir + "/certs/server.key"; }
};

TEST_F(PasswordTest, WrongPasswordRefusedForEveryMethod)
{
    const std::string alice = basic("alice", kAlicePassword);
    const std::string body = manifest('c');
    ASSERT_EQ(request("PUT", "/v2/team/app/manifests/v1", {alice, kContentType}, body).status, 201);
    ASSERT_EQ(request("PUT", "/v2/public/app/manifests/v1", {alice, kContentType}, body).status, 201);

    // A private and a public repository, on the routes that take bodies.
    const std::string kTargets[] = {"/v2/team/app/manifests/v1", "/v2/public/app/blobs/uploads/"};
    const std::vector<std::string> kWrong[] = {
        {basic("alice", "open sesame: 2")},
        {basic("mallory", kAlicePassword)},
    };
    for (const std::string &target : kTargets) {
        for (const char *method : {"GET", "HEAD", "PUT", "POST", "PATCH", "DELETE"}) {
            for (const std::vector<std::string> &wrong : kWrong) {
                SCOPED_TRACE(std::string(method) + " " + target + " " + wrong[0]);
                std::vector<std::string> headers = wrong;
                headers.push_back(kContentType);
                Response r = request(method, target, headers, std::string(method) == "PUT" ? manifest('d') : "");
                EXPECT_EQ(r.status, 401) << r.status_line << "\n" << r.body;
            }
        }
    }
    // Nothing changed: the manifests are there, no other was stored.
    EXPECT_EQ(request("GET", "/v2/team/app/manifests/v1", {alice}).body, body);
    EXPECT_EQ(request("GET", "/v2/team/app/tags/list", {alice}).body, tags_body("team/app", {"v1"}));
}

TEST_F(PasswordTest, AnonymousReadsOnlyWhereTheRulesAllow)
{
    const std::string alice = basic("alice", kAlicePassword);
    const std::string body = manifest('e');
    ASSERT_EQ(request("PUT", "/v2/team/app/manifests/v1", {alice, kContentType}, body).status, 201);
    ASSERT_EQ(request("PUT", "/v2/public/app/manifests/v1", {alice, kContentType}, body).status, 201);
    // skopeo and podman send an empty user and password when they have none.
    const std::string empty = basic("", "");
    struct Case {
        const char *method;
        const char *target;
        const std::string *credentials; // null: none
        int status;
    };
    const Case kCases[] = {
        {"GET", "/v2/public/app/manifests/v1", nullptr, 200},
        {"HEAD", "/v2/public/app/manifests/v1", nullptr, 200},
        {"GET", "/v2/public/app/manifests/v1", &empty, 200},
        {"GET", "/v2/public/app/tags/list", nullptr, 200},
        {"GET", "/v2/team/app/manifests/v1", nullptr, 401},
        {"GET", "/v2/team/app/manifests/v1", &empty, 401},
        {"GET", "/v2/team/app/tags/list", nullptr, 401},
        {"GET", "/v2/", nullptr, 401},
        {"GET", "/v2", nullptr, 401},
        {"PUT", "/v2/public/app/manifests/v2", nullptr, 401},
        {"DELETE", "/v2/public/app/manifests/v1", nullptr, 401},
        {"POST", "/v2/public/app/blobs/uploads/", nullptr, 401},
        {"GET", "/v2/team/app/manifests/v1", &alice, 200},
        {"GET", "/v2/", &alice, 200},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target + (c.credentials ? " " + *c.credentials : ""));
        std::vector<std::string> headers = {kContentType};
        if (c.credentials)
            headers.push_back(*c.credentials);
        Response r = request(c.method, c.target, headers, std::string(c.method) == "PUT" ? body : "");
        EXPECT_EQ(r.status, c.status) << r.status_line << "\n" << r.body;
        if (c.status == 401) {
            EXPECT_TRUE(r.get("WWW-Authenticate").starts_with("Basic realm=\"registry\"")) << r.get("WWW-Authenticate");
            if (std::string(c.method) != "HEAD")
                expect_registry_error(r, "UNAUTHORIZED");
        }
    }
}

// Load balancers and scrapers probe without the registry's credentials,
// whatever the server asks of /v2/.
TEST_F(PasswordTest, OperatorRoutesAskForNoPassword)
{
    for (const char *target : {"/livez", "/readyz", "/metrics"}) {
        for (const std::vector<std::string> &headers :
             {std::vector<std::string>{}, std::vector<std::string>{basic("mallory", "guess")}}) {
            SCOPED_TRACE(std::string(target) + (headers.empty() ? "" : " " + headers[0]));
            Response r = request("GET", target, headers);
            EXPECT_EQ(r.status, 200) << r.status_line << "\n" << r.body;
        }
    }
    EXPECT_EQ(request("GET", "/v2/", {}).status, 401);
}

TEST_F(TlsTest, Tls12OrLaterOnly)
{
    EXPECT_EQ(https("GET", "/v2/", {basic("alice", kAlicePassword)}, "", {"-tls1_2"}).status, 200);
    EXPECT_EQ(https("GET", "/v2/", {basic("alice", kAlicePassword)}, "", {"-tls1_3"}).status, 200);
    // openssl's own floor would refuse TLS 1.1 on the client side too; the
    // lowest security level lets it offer it, so that the server refuses.
    EXPECT_EQ(
        https("GET", "/v2/", {basic("alice", kAlicePassword)}, "", {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"}).status,
        0);
    // Plain HTTP on the port gets nothing, or the server's refusal.
    const int plain = http_at(port_, "GET", "/v2/").status;
    EXPECT_TRUE(plain == 0 || plain == 400) << plain;
}

// ---- Token mode ----

// The token route alone asks for passwords; the other routes take the
// bearer tokens it gives (what the programs decide of tokens is tested by
// tests/cgi/token_cgi_test).
class TokenFrontEnd : public PasswordTest {
protected:
    bool token_auth() override { return true; }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string challenge(const std::string &scheme) const
    {
        return "Bearer realm=\"" + scheme + "://" + host() + "/v2/token\",service=\"" + host() + "\"";
    }
    Response token_get(const std::string &scope, const std::vector<std::string> &headers)
    {
        return request("GET", "/v2/token?service=" + host() + "&scope=" + scope, headers);
    }
};

class TokenFrontEndTls : public TokenFrontEnd {
protected:
    std::string tls_cert() override { return s_dir + "/certs/server.crt"; }
    std::string tls_key() override { return s_dir + "/certs/server.key"; }
};

std::string bearer(const std::string &token)
{
    return "Authorization: Bearer " + token;
}

// The "token" member of a token answer; "" when there is none.
std::string token_of(const Response &r)
{
    const std::string key = "\"token\":\"";
    const size_t at = r.body.find(key);
    if (r.status != 200 || at == std::string::npos)
        return "";
    return r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
}

TEST_F(TokenFrontEnd, OnlyTheTokenRouteAsksForPasswordsAndItsTokensOpenTheRest)
{
    const std::string alice = basic("alice", kAlicePassword);
    const std::string push_scope = "repository:team/app:pull,push";
    Response r = request("GET", "/v2/", {});
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(r.get("WWW-Authenticate"), challenge("http"));

    // The registry's routes take no password, right or wrong: the server
    // checks none there and passes no user name on.
    for (const std::string &creds : {alice, basic("mallory", "guess")}) {
        SCOPED_TRACE(creds);
        r = request("PUT", "/v2/team/app/manifests/v1", {creds, kContentType}, manifest('c'));
        EXPECT_EQ(r.status, 401) << r.body;
        EXPECT_EQ(r.get("WWW-Authenticate"), challenge("http") + ",scope=\"" + push_scope + "\"");
    }

    // A wrong password on the token route gets no token, in either form.
    for (const std::string &creds : {basic("alice", "open sesame: 2"), basic("mallory", kAlicePassword)}) {
        SCOPED_TRACE(creds);
        EXPECT_EQ(token_get(push_scope, {creds}).status, 401);
        r = request("POST", "/v2/token", {creds, "Content-Type: application/x-www-form-urlencoded"},
                    "grant_type=password&username=alice&service=" + host() + "&scope=" + push_scope);
        EXPECT_EQ(r.status, 401) << r.body;
    }

    // alice's token (the GET form) pushes; one of the OAuth form pulls.
    const std::string pushing = token_of(token_get(push_scope, {alice}));
    ASSERT_FALSE(pushing.empty());
    const std::string body = manifest('c');
    r = request("PUT", "/v2/team/app/manifests/v1", {bearer(pushing), kContentType}, body);
    EXPECT_EQ(r.status, 201) << r.body;
    r = request("PUT", "/v2/public/app/manifests/v1", {bearer(pushing), kContentType}, body);
    EXPECT_EQ(r.status, 403) << "a token for team/app pushed to public/app";
    r = request("POST", "/v2/token", {alice, "Content-Type: application/x-www-form-urlencoded"},
                "grant_type=password&username=alice&service=" + host() + "&scope=repository:team/app:pull");
    ASSERT_EQ(r.status, 200) << r.body;
    r = request("GET", "/v2/team/app/manifests/v1", {bearer(token_of(r))});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, body);
}

TEST_F(TokenFrontEnd, AnonymousTokensPullOnlyWhatTheRulesAllow)
{
    const std::string pushing = token_of(token_get(
        "repository:team/app:push,pull&scope=repository:public/app:push,pull", {basic("alice", kAlicePassword)}));
    ASSERT_FALSE(pushing.empty());
    const std::string body = manifest('e');
    for (const char *target : {"/v2/team/app/manifests/v1", "/v2/public/app/manifests/v1"})
        ASSERT_EQ(request("PUT", target, {bearer(pushing), kContentType}, body).status, 201) << target;

    // Without credentials, or with the empty ones skopeo and podman send,
    // the token route answers an anonymous token.
    for (const std::vector<std::string> &none : {std::vector<std::string>{}, {basic("", "")}}) {
        SCOPED_TRACE(none.empty() ? "no credentials" : none[0]);
        const std::string anonymous =
            token_of(token_get("repository:public/app:pull,push&scope=repository:team/app:pull", none));
        ASSERT_FALSE(anonymous.empty());
        Response r = request("GET", "/v2/public/app/manifests/v1", {bearer(anonymous)});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, body);
        r = request("GET", "/v2/team/app/manifests/v1", {bearer(anonymous)});
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.get("WWW-Authenticate"),
                  challenge("http") + ",scope=\"repository:team/app:pull\",error=\"insufficient_scope\"");
        r = request("PUT", "/v2/public/app/manifests/v2", {bearer(anonymous), kContentType}, body);
        EXPECT_EQ(r.status, 401) << "an anonymous token pushed";
    }
}

TEST_F(TokenFrontEndTls, RealmIsHttpsAndTokensWork)
{
    Response r = https("GET", "/v2/", {});
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.get("WWW-Authenticate"), challenge("https"));
    r = https("GET", "/v2/token?service=" + host() + "&scope=repository:team/app:pull,push",
              {basic("alice", kAlicePassword)});
    const std::string token = token_of(r);
    ASSERT_FALSE(token.empty()) << r.status_line << r.body;
    const std::string body = manifest('d');
    hold_for_manifest("/v2/team/app/manifests/v1", body);
    r = https("PUT", "/v2/team/app/manifests/v1", {bearer(token), kContentType}, body);
    EXPECT_EQ(r.status, 201) << r.body;
    r = https("GET", "/v2/team/app/manifests/v1", {bearer(token)});
    EXPECT_EQ(r.body, body);
}

} // namespace
