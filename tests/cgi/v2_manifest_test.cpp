// The manifest endpoint program run as a web server would run it: each test
// starts it with an explicit CGI environment, standard input and working
// directory, and checks the exact reply, the exit status (always 0) and
// that nothing reaches standard error. Covers what a server would hide:
// unset variables, lower-case methods, POST_BODY_FILE, config.json.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "reg_storage.h"
#include "held_blobs.h"
#include "subprocess.h"

using cgitest::error_doc;
using cgitest::manifest;
using cgitest::Outcome;
using cgitest::Reply;
using cgitest::sha256_digest;

namespace fs = std::filesystem;

namespace {

// Every reply checked here carries this line right after the nosniff line, so the header vectors
// in expect_error, put and fetch_headers compare in that exact order.
constexpr const char kApi[] = "Docker-Distribution-API-Version: registry/2.0";
constexpr const char kNosniff[] = "X-Content-Type-Options: nosniff";
// Only error documents use this type; successful fetches report the manifest's own stored type
// instead.
constexpr const char kJsonType[] = "Content-Type: application/json; charset=utf-8";
// A fetch reports this type when the PUT declared none, and when the stored type is empty or
// malformed.
constexpr const char kDefaultType[] = "application/vnd.docker.distribution.manifest.v2+json";
constexpr const char kOciType[] = "application/vnd.oci.image.manifest.v1+json";
// Bodies of exactly this many bytes are stored and served; one byte more is refused with 413.
constexpr size_t kManifestMax = REG_MANIFEST_MAX;

// The program is spawned fresh for each request, so requests share no state except the files under
// root_. A test may change root_ before its requests, and request() reads the new value.
class ManifestProgram : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        // root_ is only a path and is not created here; one test points it below a regular file to
        // see how storage failure is reported.
        root_ = path("root");
    }

    // Runs the program with exactly env; every run must end with status 0
    // and leave on standard error its log line if it failed (5xx) and
    // nothing else.
    Reply run(const std::vector<std::string> &env, const std::string &stdin_data = "", std::string cwd = "")
    {
        // The default working directory is the test's temporary directory, which is where
        // RootFromConfigInTheWorkingDirectory places config.json.
        if (cwd.empty())
            cwd = dir_;
        // The child gets only the variables in env, so leaving a variable out of the vector is how
        // the tests express unset as opposed to empty.
        Outcome r = cgitest::run_program(V2_MANIFEST_PATH, env, stdin_data, cwd);
        // When the child is killed, status holds the signal number rather than an exit code, hence
        // this message.
        EXPECT_TRUE(r.exited) << "killed by signal " << r.status;
        EXPECT_EQ(r.status, 0);
        // An empty result is the pass condition; log_problem is given standard output as well, so
        // the log line it allows can depend on the reply.
        EXPECT_EQ(cgitest::log_problem(r.err, r.out), "");
        Reply reply = cgitest::parse_reply(r.out);
        // On failure the raw output is printed, since the parsed reply may be missing parts.
        EXPECT_TRUE(reply.complete) << r.out;
        return reply;
    }

    // A request with the usual variables; a body sets CONTENT_LENGTH. The
    // repository of a manifest PUT holds the blobs the body names.
    Reply request(const std::string &method, const std::string &path_info, const std::string &body = "",
                  std::vector<std::string> extra = {})
    {
        // Runs before the child starts so the named blobs are in place when the PUT is handled;
        // for other methods it does nothing.
        hold_for_put(method, path_info, body);
        std::vector<std::string> env = {"REQUEST_METHOD=" + method, "PATH_INFO=" + path_info,
                                        "REGISTRY_STORAGE_ROOT=" + root_};
        // An empty body leaves CONTENT_LENGTH unset rather than setting it to 0.
        if (!body.empty())
            env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
        // Extra variables go after the standard ones, for example the CONTENT_TYPE of a PUT.
        env.insert(env.end(), extra.begin(), extra.end());
        return run(env, body);
    }

    // Takes the repository name between "/v2/" and the first "/manifests/": for
    // "/v2/library/app/manifests/latest" the marker is at 15, and substr(4, 11) gives
    // "library/app".
    void hold_for_put(const std::string &method, const std::string &path_info, const std::string &body)
    {
        const size_t marker = path_info.find("/manifests/");
        if (method == "PUT" && path_info.starts_with("/v2/") && marker != std::string::npos)
            cgitest::hold_named_blobs(root_, path_info.substr(4, marker - 4), body);
    }

    // The four header lines are compared as a whole list, so an extra or reordered header fails.
    // The status is a bare code with no reason phrase.
    static void expect_error(const Reply &r, int status, const std::string &code, const std::string &message)
    {
        EXPECT_EQ(r.headers,
                  (std::vector<std::string>{"Status: " + std::to_string(status), kNosniff, kApi, kJsonType}));
        EXPECT_EQ(r.body, error_doc(code, message));
    }

    // PUT that must succeed; returns the digest it reported.
    std::string put(const std::string &name, const std::string &ref, const std::string &body,
                    std::vector<std::string> extra = {})
    {
        // Goes through request() so the blobs the body names are held before the PUT.
        Reply r = request("PUT", "/v2/" + name + "/manifests/" + ref, body, extra);
        // Location repeats the name and reference as requested, and the digest covers the exact
        // body bytes. A successful PUT has no Content-Type line and no body.
        EXPECT_EQ(r.headers, (std::vector<std::string>{"Status: 201 Created", kNosniff, kApi,
                                                       "Location: /v2/" + name + "/manifests/" + ref,
                                                       "Docker-Content-Digest: " + sha256_digest(body)}));
        EXPECT_EQ(r.body, "");
        // The digest is computed locally; it equals the reply's because the header check above
        // compares the Docker-Content-Digest line.
        return sha256_digest(body);
    }

    // These are the expected headers of a successful GET, and of a HEAD, which must match them
    // exactly. The digest appears twice, bare and quoted as the Etag, and Content-Length is the
    // body size in bytes.
    static std::vector<std::string> fetch_headers(const std::string &body, const std::string &type)
    {
        std::string digest = sha256_digest(body);
        return {"Status: 200 OK",
                kNosniff,
                kApi,
                "Docker-Content-Digest: " + digest,
                "Etag: \"" + digest + "\"",
                "Content-Length: " + std::to_string(body.size()),
                "Content-Type: " + type,
                "Content-Security-Policy: sandbox; default-src 'none'"};
    }

    // True both when the repositories directory was never created and when it exists but holds
    // nothing, so a failed request counts as storing nothing either way.
    bool repositories_empty() const
    {
        return !fs::exists(root_ + "/repositories") || fs::is_empty(root_ + "/repositories");
    }

    std::string root_;
};

// Case order shows precedence: "path before method" sends PATCH with a bad path and gets 404
// NAME_UNKNOWN, not 405, so the path is judged before the method. Every lookup misses because
// nothing was ever stored under root_.
TEST_F(ManifestProgram, FailureTable)
{
    struct Case {
        const char *label;
        // An empty string here means the variable is left out entirely, not set empty;
        // MethodUnsetOrEmptyIsGet covers the empty value.
        std::string method; // empty: REQUEST_METHOD unset
        // std::nullopt leaves PATH_INFO unset, which is distinct from the empty-string and "/"
        // cases.
        std::optional<std::string> path_info;
        std::string body;
        int status;
        const char *code;
        std::string message;
    };
    const std::string known = "/v2/library/app/manifests/latest";
    // "name of 256" is one character longer than the 255-character name LocationLineIsWhole stores
    // successfully.
    const Case kCases[] = {
        {"path unset", "GET", std::nullopt, "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"path /", "GET", "/", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"no name", "GET", "/v2/manifests/latest", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"name starts with /", "GET", "/v2//app/manifests/latest", "", 404, "NAME_UNKNOWN",
         "repository name not known"},
        {"invalid name", "GET", "/v2/a b/manifests/latest", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"name of 256", "GET", "/v2/" + std::string(256, 'n') + "/manifests/x", "", 404, "NAME_UNKNOWN",
         "repository name not known"},
        {"other endpoint", "GET", "/v2/library/app/tags/list", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"empty reference", "GET", "/v2/library/app/manifests/", "", 404, "NAME_UNKNOWN",
         "repository name or reference missing"},
        {"slashes only", "PUT", "/v2/library/app/manifests///", "", 404, "NAME_UNKNOWN",
         "repository name or reference missing"},
        {"path before method", "PATCH", "/v2/manifests/x", "", 404, "NAME_UNKNOWN", "repository name not known"},
        {"PATCH", "PATCH", known, "", 405, "UNSUPPORTED", "Method not allowed for manifest endpoint"},
        {"lower case get", "get", known, "", 405, "UNSUPPORTED", "Method not allowed for manifest endpoint"},
        {"POST", "POST", known, manifest(), 405, "UNSUPPORTED", "Method not allowed for manifest endpoint"},
        {"GET unknown tag", "GET", known, "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"HEAD unknown tag", "HEAD", known, "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"GET short digest", "GET", "/v2/a/manifests/sha256:abc", "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"GET unknown digest", "GET", "/v2/a/manifests/sha256:" + std::string(64, '0'), "", 404, "MANIFEST_UNKNOWN",
         "manifest unknown"},
        {"GET tag leaving its directory", "GET", "/v2/a/manifests/..", "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"method unset, unknown", "", known, "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"DELETE unknown tag", "DELETE", known, "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"DELETE bad digest", "DELETE", "/v2/a/manifests/sha256:XYZ", "", 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {"PUT empty", "PUT", known, "", 400, "MANIFEST_INVALID", "manifest body cannot be empty"},
        {"PUT not JSON", "PUT", known, "{not json", 400, "MANIFEST_INVALID", "manifest JSON parse failed"},
        {"PUT no config", "PUT", known, "{}", 400, "MANIFEST_INVALID", "manifest missing valid config.digest"},
        // What is stored holds no NUL byte, so a fetch may take its length
        // from the text.
        {"PUT with a NUL byte", "PUT", known, manifest() + std::string(1, '\0'), 400, "MANIFEST_INVALID",
         "manifest JSON parse failed"},
        {"PUT tag ..", "PUT", "/v2/a/manifests/..", manifest(), 400, "MANIFEST_INVALID", "invalid tag: .."},
        {"PUT tag with /", "PUT", "/v2/a/manifests/x/y", manifest(), 400, "MANIFEST_INVALID", "invalid tag: x/y"},
        {"PUT wrong digest", "PUT", "/v2/a/manifests/sha256:" + std::string(64, '0'), manifest(), 400,
         "MANIFEST_INVALID",
         "digest mismatch: expected sha256:" + std::string(64, '0') + ", got " + sha256_digest(manifest())},
        {"PUT name with ..", "PUT", "/v2/a/../b/manifests/x", manifest(), 404, "NAME_UNKNOWN",
         "repository name not known"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        // Only the storage root is always set; the cases call run() directly, so no blobs are held
        // for the PUT cases.
        std::vector<std::string> env = {"REGISTRY_STORAGE_ROOT=" + root_};
        if (!c.method.empty())
            env.push_back("REQUEST_METHOD=" + c.method);
        if (c.path_info)
            env.push_back("PATH_INFO=" + *c.path_info);
        // CONTENT_LENGTH is set only with a body, so "PUT empty" runs with it unset.
        if (!c.body.empty())
            env.push_back("CONTENT_LENGTH=" + std::to_string(c.body.size()));
        expect_error(run(env, c.body), c.status, c.code, c.message);
    }
    // None of the refused PUTs, including those with a valid body such as "PUT tag ..", left a
    // repository directory behind.
    EXPECT_TRUE(repositories_empty());
}

// Even PATCH and a path outside /v2/ get 500 STORAGE_ERROR, so storage is opened before the method
// or path is examined.
TEST_F(ManifestProgram, StorageIsOpenedBeforeAnythingElse)
{
    put_file(path("file"), "x");
    // request() reads root_, so every request below uses this path, which cannot exist because
    // "file" is a regular file.
    root_ = path("file/sub"); // cannot be created below a file
    for (const char *method : {"GET", "PUT", "PATCH"}) {
        for (const char *p : {"/v2/library/app/manifests/latest", "/nowhere"}) {
            SCOPED_TRACE(std::string(method) + " " + p);
            expect_error(request(method, p, "{}"), 500, "STORAGE_ERROR", "Failed to initialize registry storage");
        }
    }
}

TEST_F(ManifestProgram, PutGetHeadDeleteRoundTrip)
{
    // The escaped newline inside a string and the trailing newline outside the JSON let the GET
    // check show that the stored bytes are returned as sent, not rewritten.
    const std::string body = manifest('b', ",\"annotations\":{\"k\":\"v\\n\"}") + "\n";
    const std::string digest = put("library/app", "v1", body, {"CONTENT_TYPE=" + std::string(kOciType)});

    // The tag, the digest and the tag with a trailing slash all reach the same manifest.
    for (const std::string &ref : {std::string("v1"), digest, std::string("v1/")}) {
        SCOPED_TRACE(ref);
        Reply get = request("GET", "/v2/library/app/manifests/" + ref);
        EXPECT_EQ(get.headers, fetch_headers(body, kOciType));
        EXPECT_EQ(get.body, body); // the stored bytes exactly, nothing added
        Reply head = request("HEAD", "/v2/library/app/manifests/" + ref);
        // HEAD repeats the GET headers, including Content-Length of the full body, while sending
        // no body.
        EXPECT_EQ(head.headers, get.headers);
        EXPECT_EQ(head.body, "");
    }

    Reply del = request("DELETE", "/v2/library/app/manifests/v1");
    EXPECT_EQ(del.headers, (std::vector<std::string>{"Status: 202 Accepted", kNosniff, kApi}));
    EXPECT_EQ(del.body, "");
    // After deleting by tag, the digest lookup also fails, so the delete removed the manifest
    // itself and not only the tag.
    expect_error(request("GET", "/v2/library/app/manifests/v1"), 404, "MANIFEST_UNKNOWN", "manifest unknown");
    expect_error(request("GET", "/v2/library/app/manifests/" + digest), 404, "MANIFEST_UNKNOWN", "manifest unknown");
}

TEST_F(ManifestProgram, PutByDigestAndDeleteByDigest)
{
    const std::string body = manifest('c');
    // Using the body's own digest as the reference succeeds; "PUT wrong digest" in FailureTable
    // shows a mismatched one is refused.
    const std::string digest = put("a", sha256_digest(body), body);
    EXPECT_EQ(request("GET", "/v2/a/manifests/" + digest).body, body);
    EXPECT_EQ(request("DELETE", "/v2/a/manifests/" + digest).headers,
              (std::vector<std::string>{"Status: 202 Accepted", kNosniff, kApi}));
    expect_error(request("GET", "/v2/a/manifests/" + digest), 404, "MANIFEST_UNKNOWN", "manifest unknown");
}

TEST_F(ManifestProgram, MethodUnsetOrEmptyIsGet)
{
    const std::string body = manifest('d');
    // No type is declared, so the fetches below expect kDefaultType.
    put("a", "t", body);
    Reply unset = run({"PATH_INFO=/v2/a/manifests/t", "REGISTRY_STORAGE_ROOT=" + root_});
    EXPECT_EQ(unset.headers, fetch_headers(body, kDefaultType));
    EXPECT_EQ(unset.body, body);
    // An empty REQUEST_METHOD is treated like an unset one: both read the manifest like a GET.
    Reply empty = run({"REQUEST_METHOD=", "PATH_INFO=/v2/a/manifests/t", "REGISTRY_STORAGE_ROOT=" + root_});
    EXPECT_EQ(empty.body, body);
}

TEST_F(ManifestProgram, ContentTypeChoice)
{
    struct Case {
        const char *label;
        std::vector<std::string> env;
        std::string want;
    };
    // CONTENT_TYPE wins over HTTP_CONTENT_TYPE unless it is empty; with neither set, the default
    // type is used.
    const Case kCases[] = {
        {"CONTENT_TYPE",
         {"CONTENT_TYPE=application/x-one", "HTTP_CONTENT_TYPE=application/x-two"},
         "application/x-one"},
        {"HTTP_CONTENT_TYPE", {"HTTP_CONTENT_TYPE=application/x-two"}, "application/x-two"},
        {"empty CONTENT_TYPE", {"CONTENT_TYPE=", "HTTP_CONTENT_TYPE=application/x-two"}, "application/x-two"},
        {"neither", {}, kDefaultType},
    };
    // Each case uses the next config character, so each body and digest differs. Each PUT
    // overwrites tag t, and the HEAD sees that PUT's type.
    char config = 'a';
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        const std::string body = manifest(config++);
        put("a", "t", body, c.env);
        EXPECT_EQ(request("HEAD", "/v2/a/manifests/t").headers, fetch_headers(body, c.want));
    }
}

// A declared type that is not a well-formed media type (it would be sent
// back in a header line of every GET) is refused and nothing is stored; a
// well-formed one with parameters is kept byte for byte.
TEST_F(ManifestProgram, MalformedMediaTypeIsRefused)
{
    const std::string body = manifest('d');
    // The cases are a line break inside the type, a type with no slash, and a 212-character type
    // made of "application/" plus 200 characters.
    for (const std::string &type : {std::string("application/json\r\nX-Injected: 1"), std::string("text"),
                                    "application/" + std::string(200, 'x')}) {
        SCOPED_TRACE(type);
        Reply r = request("PUT", "/v2/a/manifests/t", body, {"CONTENT_TYPE=" + type});
        expect_error(r, 400, "MANIFEST_INVALID", "invalid manifest media type");
        // Nothing was stored under t yet in this test, so a refused PUT leaves the GET at 404.
        EXPECT_EQ(request("GET", "/v2/a/manifests/t").headers.front(), "Status: 404");
    }
    const std::string typed = "application/vnd.oci.image.manifest.v1+json; charset=utf-8";
    put("a", "t", body, {"CONTENT_TYPE=" + typed});
    Reply got = request("GET", "/v2/a/manifests/t");
    // Only the presence of the exact line is checked, parameters included; the other headers are
    // covered elsewhere.
    EXPECT_NE(std::find(got.headers.begin(), got.headers.end(), "Content-Type: " + typed), got.headers.end());
}

// A type stored before types were checked (or by hand) is never sent back
// as it is: the reply keeps its own header lines and says the default type.
TEST_F(ManifestProgram, StoredMalformedMediaTypeIsNotSentBack)
{
    const std::string body = manifest('f');
    const std::string digest = put("a", "t", body);
    for (const std::string &stored : {std::string("text/html\r\nSet-Cookie: session=stolen"), std::string("")}) {
        SCOPED_TRACE(stored);
        // substr(7) drops "sha256:", leaving the hex digest that names the ".ct" file beside the
        // manifest. Overwriting it replaces the type recorded by the PUT.
        put_file(root_ + "/repositories/a/_manifests/" + digest.substr(7) + ".ct", stored);
        Reply got = request("GET", "/v2/a/manifests/t");
        // Comparing the full header list shows that no line from the stored value appears in the
        // reply.
        EXPECT_EQ(got.headers, fetch_headers(body, kDefaultType));
        EXPECT_EQ(got.body, body);
    }
}

// The body comes from the file named by POST_BODY_FILE, CONTENT_LENGTH is unset, and the text on
// standard input must not be used.
TEST_F(ManifestProgram, BodyFromPostBodyFile)
{
    const std::string body = manifest('e');
    put_file(path("body"), body);
    // Called by hand because this test uses run() directly, which does not hold blobs.
    hold_for_put("PUT", "/v2/a/manifests/f", body);
    Reply r = run({"REQUEST_METHOD=PUT", "PATH_INFO=/v2/a/manifests/f", "REGISTRY_STORAGE_ROOT=" + root_,
                   "POST_BODY_FILE=" + path("body")},
                  "ignored standard input");
    EXPECT_EQ(r.headers, (std::vector<std::string>{"Status: 201 Created", kNosniff, kApi, "Location: /v2/a/manifests/f",
                                                   "Docker-Content-Digest: " + sha256_digest(body)}));
    EXPECT_EQ(request("GET", "/v2/a/manifests/f").body, body);
}

// The longest name and tag (255 and 128 characters) give a Location of 408
// bytes, sent whole.
TEST_F(ManifestProgram, LocationLineIsWhole)
{
    // 64 copies of "abc/" give 256 characters; cutting to 255 drops the final slash, so the name
    // ends in "c".
    std::string name;
    while (name.size() < 255)
        name += "abc/";
    name.resize(255);
    // A name ending in a slash would leave an empty path component before "/manifests/".
    ASSERT_NE(name.back(), '/');
    const std::string tag(128, 't');
    const std::string body = manifest('f');
    Reply r = request("PUT", "/v2/" + name + "/manifests/" + tag, body);
    const std::string location = "Location: /v2/" + name + "/manifests/" + tag;
    EXPECT_EQ(r.headers, (std::vector<std::string>{"Status: 201 Created", kNosniff, kApi, location,
                                                   "Docker-Content-Digest: " + sha256_digest(body)}));
}

TEST_F(ManifestProgram, RootFromConfigInTheWorkingDirectory)
{
    // No REGISTRY_STORAGE_ROOT is passed, so the root comes from this file; the relative
    // "from_config" resolves against the working directory, the temporary directory.
    put_file(path("config.json"), "{\"storage_root\": \"from_config\"}");
    const std::string body = manifest('1');
    cgitest::hold_named_blobs(path("from_config"), "a", body);
    // Blobs are held under each root in advance, for the repository that root will receive.
    cgitest::hold_named_blobs(path("registry_storage"), "b", body);
    Reply put = run(
        {"REQUEST_METHOD=PUT", "PATH_INFO=/v2/a/manifests/t", "CONTENT_LENGTH=" + std::to_string(body.size())}, body);
    ASSERT_EQ(put.headers.at(0), "Status: 201 Created");
    EXPECT_TRUE(fs::exists(path("from_config/repositories/a/_manifests/tags/t/current/link")));

    // Without config.json or the variable, the root is "registry_storage" in the working
    // directory.
    fs::remove(path("config.json"));
    put = run({"REQUEST_METHOD=PUT", "PATH_INFO=/v2/b/manifests/t", "CONTENT_LENGTH=" + std::to_string(body.size())},
              body);
    ASSERT_EQ(put.headers.at(0), "Status: 201 Created");
    EXPECT_TRUE(fs::exists(path("registry_storage/repositories/b/_manifests/tags/t/current/link")));
}

// Bodies over the store's limit are refused from the declared length alone.
TEST_F(ManifestProgram, OversizedBodyIsRefusedBeforeReading)
{
    // The cast to off_t keeps 3 << 30 = 3221225472 from overflowing int, whose limit is
    // 2147483647; a sparse file has that size without writing the bytes.
    sparse_file(path("huge"), static_cast<off_t>(3) << 30);
    put_file(path("big"), std::string(kManifestMax + 1, ' '));
    struct Case {
        const char *label;
        std::vector<std::string> env;
        std::string stdin_data;
    };
    // In the last case the body file's size decides, even though CONTENT_LENGTH and standard input
    // declare and supply only 10 bytes.
    const Case kCases[] = {
        {"one byte over", {"CONTENT_LENGTH=" + std::to_string(kManifestMax + 1)}, std::string(kManifestMax + 1, ' ')},
        // Declared but never sent: reading would wait or allocate 2 GB.
        {"2 GB declared", {"CONTENT_LENGTH=2147483648"}, ""},
        {"beyond 32 bits declared", {"CONTENT_LENGTH=99999999999"}, ""},
        {"body file over", {"POST_BODY_FILE=" + path("big")}, ""},
        {"body file of 3 GB", {"POST_BODY_FILE=" + path("huge"), "CONTENT_LENGTH=10"}, "0123456789"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> env = {"REQUEST_METHOD=PUT", "PATH_INFO=/v2/a/manifests/t",
                                        "REGISTRY_STORAGE_ROOT=" + root_};
        env.insert(env.end(), c.env.begin(), c.env.end());
        // Too large gives 413, yet the error code stays MANIFEST_INVALID.
        expect_error(run(env, c.stdin_data), 413, "MANIFEST_INVALID", "manifest too large");
    }
    EXPECT_TRUE(repositories_empty());
}

TEST_F(ManifestProgram, LargestManifestIsStoredAndServedWhole)
{
    std::string body = manifest('2');
    // The manifest is padded with trailing spaces up to exactly the limit, so the stored body is
    // the largest accepted.
    body.append(kManifestMax - body.size(), ' ');
    ASSERT_EQ(body.size(), kManifestMax);
    put("a", "big", body);
    Reply get = request("GET", "/v2/a/manifests/big");
    EXPECT_EQ(get.headers, fetch_headers(body, kDefaultType));
    EXPECT_EQ(get.body.size(), body.size());
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing the full body.
    EXPECT_TRUE(get.body == body);
}

// Under FastCGI the process's environment holds the settings (here the
// storage root, as a server's bin-environment puts it) and may hold
// variables of no request, left by whoever started the process. None of
// them may stand in for a variable the request lacks: a PUT without a
// content type is stored under the default type, not the process's; its
// body is the request's, not that of a POST_BODY_FILE of the process; a
// request without a method is a GET, not the process's DELETE.
TEST_F(ManifestProgram, FastcgiRequestVariablesComeFromTheRequestAlone)
{
    const std::string body = manifest('f');
    const std::string stray = path("stray_body");
    put_file(stray, manifest('s'));
    // The process environment holds, besides the storage root, stray values for type, body file,
    // method and path that no request should see.
    cgitest::FastcgiProgram fcgi(V2_MANIFEST_PATH, path("sock"),
                                 {"REGISTRY_STORAGE_ROOT=" + root_, "REGISTRY_FASTCGI_EXIT_WITH_PARENT=1",
                                  "CONTENT_TYPE=" + std::string(kOciType), "HTTP_CONTENT_TYPE=" + std::string(kOciType),
                                  "POST_BODY_FILE=" + stray, "REQUEST_METHOD=DELETE", "PATH_INFO=/v2/x/manifests/y"});
    const std::string target = "/v2/a/manifests/t";
    hold_for_put("PUT", target, body);

    // The PUT declares no content type, so the fetches below must report kDefaultType, not the OCI
    // type set in the process environment.
    Reply put = fcgi.request(
        {{"REQUEST_METHOD", "PUT"}, {"PATH_INFO", target}, {"CONTENT_LENGTH", std::to_string(body.size())}}, body);
    EXPECT_EQ(put.headers, (std::vector<std::string>{"Status: 201 Created", kNosniff, kApi, "Location: " + target,
                                                     "Docker-Content-Digest: " + sha256_digest(body)}));

    // The first pass sends GET explicitly and the second sends no method; both must read the
    // manifest rather than delete it.
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i == 0 ? "GET" : "no method");
        std::vector<std::pair<std::string, std::string>> params = {{"PATH_INFO", target}};
        if (i == 0)
            params.emplace_back("REQUEST_METHOD", "GET");
        Reply get = fcgi.request(params);
        EXPECT_EQ(get.headers, fetch_headers(body, kDefaultType));
        EXPECT_EQ(get.body, body);
    }
    // After three requests the same process must still be running.
    EXPECT_TRUE(fcgi.alive());
}

} // namespace
