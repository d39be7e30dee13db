// Replies of the registry programs: the table from the storage's failure
// kinds to replies, and the request loop driven with a prepared request (in
// a forked child, as a CGI host runs a program): what it writes for each
// kind of reply a handler fills, and what the observer is shown afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "oci_request.h"
#include "reg_storage.h"
#include "subprocess.h"

using cgitest::error_doc;
using cgitest::kReturned;
using cgitest::Outcome;
using cgitest::run_in_child;

namespace {

// One table turns the storage's failure kinds into replies. The client's
// mistakes keep 4xx and the endpoint's own codes; faults of the server are
// 5xx whatever the endpoint, so that no client gives up on a full disk.
TEST(OciReply, FailureKindsMapThroughOneTable)
{
    constexpr oci_error_codes kUpload = {"BLOB_UPLOAD_INVALID", "DIGEST_INVALID", "BLOB_UPLOAD_UNKNOWN",
                                         "blob upload unknown to registry", false};
    constexpr oci_error_codes kLookup = {"MANIFEST_INVALID", "MANIFEST_INVALID", "MANIFEST_UNKNOWN", "manifest unknown",
                                         true};
    struct Case {
        reg_error_kind kind;
        const oci_error_codes *codes;
        int status;
        const char *code;
        const char *message; // null: the library's
    };
    const Case kCases[] = {
        {REG_ERR_INVALID, &kUpload, 400, "BLOB_UPLOAD_INVALID", nullptr},
        {REG_ERR_INVALID, &kLookup, 404, "MANIFEST_UNKNOWN", "manifest unknown"},
        {REG_ERR_NOT_FOUND, &kUpload, 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry"},
        {REG_ERR_DIGEST, &kUpload, 400, "DIGEST_INVALID", nullptr},
        {REG_ERR_DIGEST, &kLookup, 400, "MANIFEST_INVALID", nullptr},
        {REG_ERR_RANGE, &kUpload, 416, "BLOB_UPLOAD_INVALID", nullptr},
        {REG_ERR_TOO_LARGE, &kLookup, 413, "MANIFEST_INVALID", nullptr},
        {REG_ERR_SHORT_BODY, &kUpload, 400, "SIZE_INVALID", nullptr},
        {REG_ERR_NOT_READY, &kLookup, 500, "STORAGE_ERROR", nullptr},
        {REG_ERR_NO_SPACE, &kUpload, 507, "STORAGE_ERROR", nullptr},
        {REG_ERR_NO_SPACE, &kLookup, 507, "STORAGE_ERROR", nullptr},
        {REG_ERR_PERMISSION, &kUpload, 500, "STORAGE_ERROR", nullptr},
        {REG_ERR_NO_MEMORY, &kUpload, 500, "STORAGE_ERROR", nullptr},
        {REG_ERR_IO, &kLookup, 500, "STORAGE_ERROR", nullptr},
        {REG_ERR_NONE, &kUpload, 500, "STORAGE_ERROR", nullptr},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::to_string(c.kind) + " " + c.codes->unknown);
        oci_error_reply r = oci_error_for_kind(c.kind, *c.codes);
        EXPECT_EQ(r.status, c.status);
        EXPECT_STREQ(r.code, c.code);
        if (c.message)
            EXPECT_STREQ(r.message, c.message);
        else
            EXPECT_EQ(r.message, nullptr);
    }
}

// ------------------------------------------------------------- the loop

const std::string kHead = "X-Content-Type-Options: nosniff\r\n"
                          "Docker-Distribution-API-Version: registry/2.0\r\n";
const std::string kJsonType = "Content-Type: application/json; charset=utf-8\r\n";
// The bytes a file body is taken from.
const std::string kFileBytes = "0123456789abcdef";

// What the observer is shown, one line per request, printed by the child to
// standard error once the loop has returned.
std::string s_seen;

void observe(const oci_exchange &e)
{
    char line[1024];
    snprintf(line, sizeof line, "%s %s %s name=%s status=%d bytes=%llu kind=%d code=%s message=%s\n", e.program,
             e.method, e.path, e.name, e.status, static_cast<unsigned long long>(e.body_bytes),
             static_cast<int>(e.kind), e.code ? e.code : "-", e.message ? e.message : "-");
    s_seen += line;
}

int open_test_file()
{
    return open(getenv("TEST_FILE"), O_RDONLY | O_CLOEXEC);
}

struct Case {
    const char *label;
    const char *method;
    const char *path;
    void (*handle)(const oci_request &req);
    std::string reply;             // the CGI reply, exactly
    std::string seen;              // the observer's line, exactly
    const char *setting = nullptr; // a NAME=value put in the environment
};

class OciLoop : public cgitest::TempDirTest {
protected:
    // Runs one request through oci_serve in a child: the route "test" with
    // marker "/things/".
    Outcome serve(const Case &c)
    {
        const std::string root = path("root");
        const std::string file = path("body");
        put_file(file, kFileBytes);
        Outcome r = run_in_child([&] {
            setenv("REQUEST_METHOD", c.method, 1);
            setenv("PATH_INFO", c.path, 1);
            setenv("REGISTRY_STORAGE_ROOT", root.c_str(), 1);
            setenv("TEST_FILE", file.c_str(), 1);
            if (c.setting)
                putenv(const_cast<char *>(c.setting));
            oci_set_observer(observe);
            oci_serve({"test", "/things/", 404, "NAME_UNKNOWN", "repository name not known", c.handle});
            fflush(stdout);
            fputs(s_seen.c_str(), stderr);
        });
        EXPECT_EQ(r.status, kReturned);
        return r;
    }

    void run_table(const Case *cases, size_t count)
    {
        for (size_t i = 0; i < count; ++i) {
            const Case &c = cases[i];
            SCOPED_TRACE(c.label);
            Outcome r = serve(c);
            EXPECT_EQ(r.out, c.reply);
            // The log line, if any, comes before the observer's.
            ASSERT_TRUE(r.err.ends_with(c.seen)) << r.err;
            EXPECT_EQ(cgitest::log_problem(r.err.substr(0, r.err.size() - c.seen.size()), r.out), "");
        }
    }
};

void json_reply(const oci_request &)
{
    oci_reply &r = oci_reply_start(200, "OK");
    oci_reply_line(r, "X-Before: 1");
    oci_reply_json(r, "{\"a\":1}");
    oci_reply_line(r, "X-After: 2");
}

// Five bytes from offset 2, handed to the server when it takes files over.
void file_reply(const oci_request &)
{
    oci_reply &r = oci_reply_start(206, "Partial Content");
    oci_reply_length(r);
    oci_reply_type(r, "application/octet-stream");
    oci_reply_file(r, open_test_file(), 2, 5);
    oci_reply_handoff(r, getenv("TEST_FILE"));
}

// A file that ends before the length the reply declares.
void short_file_reply(const oci_request &)
{
    oci_reply &r = oci_reply_start(200, "OK");
    oci_reply_length(r);
    oci_reply_file(r, open_test_file(), 10, 100);
}

// What a handler began is dropped by an error, and nothing after the error
// runs.
void error_reply(const oci_request &)
{
    oci_reply_line(oci_reply_start(200, "OK"), "X-Dropped: 1");
    oci_send_error(404, "BLOB_UNKNOWN", "a \"q\" \\ \x01\n caf\xc3\xa9");
    oci_reply_start(200, "OK");
}

void error_lines_reply(const oci_request &)
{
    oci_reply &r = oci_error_start(416, "SIZE_INVALID", "requested range not satisfiable");
    oci_reply_line(r, "Content-Range: bytes */16");
    oci_request_end();
}

void storage_error_reply(const oci_request &req)
{
    char type[REG_CONTENT_TYPE_BUF];
    char digest[REG_DIGEST_BUF];
    uint64_t len = 0;
    if (reg_manifest_open(req.name, "latest", type, digest, &len) >= 0)
        return;
    oci_send_storage_error({"MANIFEST_INVALID", "MANIFEST_INVALID", "MANIFEST_UNKNOWN", "manifest unknown", true});
}

void silent_handler(const oci_request &) {}

// Memory that runs out under a reply already begun: that reply is no answer.
void out_of_memory_handler(const oci_request &)
{
    oci_reply_json(oci_reply_start(200, "OK"), "{}");
    throw std::bad_alloc();
}

std::string seen(const char *method, const char *path, const char *name, int status, uint64_t bytes,
                 reg_error_kind kind = REG_ERR_NONE, const char *code = "-", const char *message = "-")
{
    char line[1024];
    snprintf(line, sizeof line, "test %s %s name=%s status=%d bytes=%llu kind=%d code=%s message=%s\n", method, path,
             name, status, static_cast<unsigned long long>(bytes), static_cast<int>(kind), code, message);
    return line;
}

TEST_F(OciLoop, WritesWhatTheHandlerFilled)
{
    const std::string json_head =
        "Status: 200 OK\r\n" + kHead + "X-Before: 1\r\n" + kJsonType + "Content-Length: 8\r\nX-After: 2\r\n\r\n";
    const std::string file_head =
        "Status: 206 Partial Content\r\n" + kHead + "Content-Length: 5\r\nContent-Type: application/octet-stream\r\n";
    const Case kCases[] = {
        {"json", "GET", "/v2/a/things/x", json_reply, json_head + "{\"a\":1}\n",
         seen("GET", "/v2/a/things/x", "a", 200, 8)},
        {"json, HEAD keeps the length", "HEAD", "/v2/a/things/x", json_reply, json_head,
         seen("HEAD", "/v2/a/things/x", "a", 200, 0)},
        {"file range", "GET", "/v2/a/things/x", file_reply, file_head + "\r\n23456",
         seen("GET", "/v2/a/things/x", "a", 206, 5)},
        {"file range, HEAD", "HEAD", "/v2/a/things/x", file_reply, file_head + "\r\n",
         seen("HEAD", "/v2/a/things/x", "a", 206, 0)},
        {"file handed to the server", "GET", "/v2/a/things/x", file_reply,
         file_head + "X-Sendfile: " + path("body") + "\r\n\r\n", seen("GET", "/v2/a/things/x", "a", 206, 0),
         "REGISTRY_X_SENDFILE=1"},
        {"no hand-off for HEAD", "HEAD", "/v2/a/things/x", file_reply, file_head + "\r\n",
         seen("HEAD", "/v2/a/things/x", "a", 206, 0), "REGISTRY_X_SENDFILE=1"},
        {"hand-off off", "GET", "/v2/a/things/x", file_reply, file_head + "\r\n23456",
         seen("GET", "/v2/a/things/x", "a", 206, 5), "REGISTRY_X_SENDFILE=0"},
        {"file shorter than declared", "GET", "/v2/a/things/x", short_file_reply,
         "Status: 200 OK\r\n" + kHead + "Content-Length: 100\r\n\r\nabcdef",
         seen("GET", "/v2/a/things/x", "a", 200, 6)},
    };
    run_table(kCases, std::size(kCases));
}

// Error replies, the ones the loop makes itself included: the document is
// written for HEAD too (a server drops it), and the observer is told the
// code, the message and, for a storage failure, its kind.
TEST_F(OciLoop, ErrorRepliesAndWhatTheObserverSees)
{
    const std::string raw = "a \"q\" \\ \x01\n caf\xc3\xa9";
    const std::string escaped = error_doc("BLOB_UNKNOWN", "a \\\"q\\\" \\\\ \\u0001\\n caf\xc3\xa9");
    const std::string range = error_doc("SIZE_INVALID", "requested range not satisfiable");
    const std::string unknown = error_doc("MANIFEST_UNKNOWN", "manifest unknown");
    const std::string no_name = error_doc("NAME_UNKNOWN", "repository name not known");
    const std::string no_reply = error_doc("UNKNOWN", "no reply");
    const std::string no_memory = error_doc("STORAGE_ERROR", "out of memory");
    const std::string error_head = kHead + kJsonType + "\r\n";
    const Case kCases[] = {
        {"error drops what was begun", "GET", "/v2/a/things/x", error_reply, "Status: 404\r\n" + error_head + escaped,
         seen("GET", "/v2/a/things/x", "a", 404, escaped.size(), REG_ERR_NONE, "BLOB_UNKNOWN", raw.c_str())},
        {"error on HEAD keeps its document", "HEAD", "/v2/a/things/x", error_reply,
         "Status: 404\r\n" + error_head + escaped,
         seen("HEAD", "/v2/a/things/x", "a", 404, escaped.size(), REG_ERR_NONE, "BLOB_UNKNOWN", raw.c_str())},
        {"error with a line of its own", "GET", "/v2/a/things/x", error_lines_reply,
         "Status: 416\r\n" + kHead + "Content-Range: bytes */16\r\n" + kJsonType + "\r\n" + range,
         seen("GET", "/v2/a/things/x", "a", 416, range.size(), REG_ERR_NONE, "SIZE_INVALID",
              "requested range not satisfiable")},
        {"storage failure by the table", "GET", "/v2/a/things/x", storage_error_reply,
         "Status: 404\r\n" + error_head + unknown,
         seen("GET", "/v2/a/things/x", "a", 404, unknown.size(), REG_ERR_NOT_FOUND, "MANIFEST_UNKNOWN",
              "manifest unknown")},
        {"path without the marker", "GET", "/v2/a/other/x", silent_handler, "Status: 404\r\n" + error_head + no_name,
         seen("GET", "/v2/a/other/x", "", 404, no_name.size(), REG_ERR_NONE, "NAME_UNKNOWN",
              "repository name not known")},
        {"handler without a reply", "GET", "/v2/a/things/x", silent_handler, "Status: 500\r\n" + error_head + no_reply,
         seen("GET", "/v2/a/things/x", "a", 500, no_reply.size(), REG_ERR_NONE, "UNKNOWN", "no reply")},
        {"out of memory", "GET", "/v2/a/things/x", out_of_memory_handler, "Status: 500\r\n" + error_head + no_memory,
         seen("GET", "/v2/a/things/x", "a", 500, no_memory.size(), REG_ERR_NO_MEMORY, "STORAGE_ERROR",
              "out of memory")},
    };
    run_table(kCases, std::size(kCases));
}

// A storage that cannot be opened answers every request alike; the
// observer learns the library's kind of failure, the client only that the
// storage failed.
TEST_F(OciLoop, StorageThatCannotOpen)
{
    put_file(path("root"), "a file, not a directory");
    Case c = {"", "GET", "/v2/a/things/x", silent_handler, "", ""};
    Outcome r = serve(c);
    const std::string doc = error_doc("STORAGE_ERROR", "Failed to initialize registry storage");
    EXPECT_EQ(r.out, "Status: 500\r\n" + kHead + kJsonType + "\r\n" + doc);
    // Whatever the kind, it is the library's, never "none".
    EXPECT_EQ(r.err.find("name= status=500 bytes=" + std::to_string(doc.size()) + " kind=0 "), std::string::npos);
    EXPECT_NE(r.err.find("name= status=500 bytes=" + std::to_string(doc.size()) + " kind="), std::string::npos)
        << r.err;
}

// The error document, exactly, for the texts it must escape or replace.
TEST_F(OciLoop, ErrorDocumentIsExact)
{
    struct DocCase {
        const char *label;
        void (*handle)(const oci_request &req);
        std::string want;
    };
    const DocCase kCases[] = {
        {"plain", [](const oci_request &) { oci_send_error(404, "NAME_UNKNOWN", "repository name not known"); },
         "Status: 404\r\n" + kHead + kJsonType + "\r\n" + error_doc("NAME_UNKNOWN", "repository name not known")},
        {"nulls", [](const oci_request &) { oci_send_error(500, nullptr, nullptr); },
         "Status: 500\r\n" + kHead + kJsonType + "\r\n" + error_doc("UNKNOWN", "Unknown error")},
        {"empty message", [](const oci_request &) { oci_send_error(405, "UNSUPPORTED", ""); },
         "Status: 405\r\n" + kHead + kJsonType + "\r\n" + error_doc("UNSUPPORTED", "")},
        {"json", [](const oci_request &) { oci_send_json(200, "{\"tags\":[]}"); },
         "Status: 200\r\n" + kHead + kJsonType + "Content-Length: 12\r\n\r\n{\"tags\":[]}\n"},
        {"json null", [](const oci_request &) { oci_send_json(201, nullptr); },
         "Status: 201\r\n" + kHead + kJsonType + "Content-Length: 3\r\n\r\n{}\n"},
        {"json empty", [](const oci_request &) { oci_send_json(200, ""); },
         "Status: 200\r\n" + kHead + kJsonType + "Content-Length: 3\r\n\r\n{}\n"},
    };
    for (const DocCase &c : kCases) {
        SCOPED_TRACE(c.label);
        Outcome r = serve({c.label, "GET", "/v2/a/things/x", c.handle, "", ""});
        EXPECT_EQ(r.out, c.want);
    }
}

} // namespace

// Every program answers a storage failure through the one table
// (oci_send_storage_error, oci_storage_error_start): a program that composed
// its own reply from the library's message would answer a fault of the
// server as it saw fit (a full disk 500 there, 507 elsewhere), and its
// observer would never learn the failure's kind.
TEST(EndpointSources, AnswerStorageFailuresThroughTheTable)
{
    namespace fs = std::filesystem;
    int files = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(ENDPOINT_SOURCE_DIR)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".cpp" && ext != ".h")
            continue;
        ++files;
        FILE *f = fopen(e.path().c_str(), "rb");
        ASSERT_NE(f, nullptr) << e.path();
        std::string text;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            text.append(buf, n);
        fclose(f);
        SCOPED_TRACE(e.path().filename().string());
        for (const char *own : {"\"STORAGE_ERROR\"", "reg_storage_last_error(", "oci_error_for_kind("})
            EXPECT_EQ(text.find(own), std::string::npos) << own;
    }
    EXPECT_GE(files, 7);
}
