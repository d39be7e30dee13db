// Blob pulls and pushes behind lighttpd, along the workflows of the OCI
// conformance suite: blob HEAD and GET with ranges (X-Sendfile on and off),
// monolithic, streamed and chunked uploads, upload status, cancel, mount and
// digest checks. A few cases a web server would hide (a body shorter than
// its declared length, a broken storage) run the programs directly.
#include "e2e_server.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>

using namespace e2e;
using cgitest::error_doc;
using cgitest::sha256_digest;
namespace fs = std::filesystem;

namespace {

// "<prefix>" followed by an upload ID: 8-4-4-4-12 lowercase hex digits.
bool is_upload_url(const std::string &url, const std::string &prefix)
{
    // Only an exact match passes: the prefix, then exactly 36 characters. For example
    // "/v2/a/b/blobs/uploads/" followed by "01234567-89ab-cdef-0123-456789abcdef" is accepted,
    // while a longer or shorter tail fails here before any character is checked.
    if (url.size() != prefix.size() + 36 || url.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (size_t i = 0; i < 36; i++) {
        char c = url[prefix.size() + i];
        // Dashes must sit at offsets 8, 13, 18 and 23 of the tail, giving the 8-4-4-4-12 groups.
        // Every other character must be a digit or a-f, so uppercase hex is refused.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// Maps a "sha256:<hex>" digest to its file in the store. substr(7) drops the 7-character "sha256:"
// prefix, and the first two hex digits name a subdirectory, so "sha256:ab12…" becomes
// root/blobs/sha256/ab/ab12…. It assumes a sha256 digest of at least 9 characters.
std::string blob_file(const std::string &root, const std::string &digest)
{
    return root + "/blobs/sha256/" + digest.substr(7, 2) + "/" + digest.substr(7);
}

// Fixture for the HTTP tests. Its helpers check replies with EXPECT rather than ASSERT, so a
// failed step is recorded but the test goes on with whatever the reply held.
class BlobApiTest : public LighttpdTest {
protected:
    // Starts an upload and returns its Location.
    std::string start_upload(const std::string &name)
    {
        // A failed POST still returns the Location header value, so later requests in the test run
        // against that value rather than stopping.
        Response r = post(name);
        EXPECT_EQ(r.status, 202) << r.body;
        return r.get("Location");
    }

    // Pushes in one monolithic POST carrying the digest. The digest is computed locally and
    // returned even when the push fails, so callers always get a usable name.
    std::string push(const std::string &name, const std::string &data)
    {
        std::string digest = sha256_digest(data);
        Response r = post(name, "?digest=" + digest, data);
        EXPECT_EQ(r.status, 201) << r.body;
        return digest;
    }

    // Checks the headers every upload reply shares. The body must be empty, and the upload UUID
    // header must equal the last path segment of the Location.
    void expect_upload_reply(const Response &r, int status, const std::string &location, const std::string &range)
    {
        EXPECT_EQ(r.status, status) << r.status_line << r.body;
        EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
        EXPECT_EQ(r.get("Location"), location);
        EXPECT_EQ(r.get("Range"), range);
        // If the location has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole
        // location is compared with the UUID header.
        EXPECT_EQ(r.get("Docker-Upload-UUID"), location.substr(location.rfind('/') + 1));
        EXPECT_EQ(r.body, "");
    }

    // Compares through EXPECT_TRUE so that a mismatch prints only the body size instead of dumping
    // both blobs, which can be hundreds of kilobytes.
    void expect_stored(const std::string &name, const std::string &data)
    {
        Response get = http("GET", "/v2/" + name + "/blobs/" + sha256_digest(data));
        EXPECT_EQ(get.status, 200);
        EXPECT_TRUE(get.body == data) << "blob differs, " << get.body.size() << " bytes";
    }
};

// The same server with X-Sendfile switched off: the blob program sends
// every body itself.
class BlobApiNoSendfileTest : public BlobApiTest {
protected:
    // Every blob body then comes from the program itself rather than through the server's file
    // hand-off.
    bool x_sendfile() override { return false; }
};

// ---------------------------------------------------------------- pull

TEST_F(BlobApiTest, HeadAndGetOfAStoredBlob)
{
    const std::string data = blob_bytes(300000);
    const std::string digest = push("library/app", data);

    {
        // HEAD must announce the full Content-Length of 300000 while sending no body.
        const std::string name = "library/app";
        Response head = http("HEAD", "/v2/" + name + "/blobs/" + digest);
        EXPECT_EQ(head.status_line, "HTTP/1.0 200 OK");
        EXPECT_EQ(head.get("Content-Length"), std::to_string(data.size()));
        EXPECT_EQ(head.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(head.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(head.get("Docker-Distribution-API-Version"), "registry/2.0");
        EXPECT_EQ(head.body, "");

        Response get = http("GET", "/v2/" + name + "/blobs/" + digest);
        EXPECT_EQ(get.status_line, "HTTP/1.0 200 OK");
        // all() must return exactly one value, so a duplicated Content-Length header fails the
        // test even if the values agree.
        EXPECT_EQ(get.all("Content-Length"), std::vector<std::string>{std::to_string(data.size())});
        EXPECT_EQ(get.get("Docker-Content-Digest"), digest);
        EXPECT_EQ(get.get("Content-Type"), "application/octet-stream");
        EXPECT_EQ(get.get("Docker-Distribution-API-Version"), "registry/2.0");
        EXPECT_TRUE(get.body == data) << get.body.size() << " bytes";
    }
    // The empty blob.
    const std::string empty = push("library/app", "");
    // The zero-length blob must still give 200 with Content-Length 0, not an error or a missing
    // length.
    Response get = http("GET", "/v2/library/app/blobs/" + empty);
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.get("Content-Length"), "0");
    EXPECT_EQ(get.body, "");
}

TEST_F(BlobApiTest, PullErrors)
{
    const std::string digest = push("library/app", "stored");
    // Well-formed digests of either algorithm that name nothing stored.
    for (const std::string &absent : {sha256_digest("never pushed"), "sha512:" + std::string(128, 'a')}) {
        SCOPED_TRACE(absent);
        expect_error(http("GET", "/v2/library/app/blobs/" + absent), 404, "BLOB_UNKNOWN", "blob unknown to registry");
        EXPECT_EQ(http("HEAD", "/v2/library/app/blobs/" + absent).status, 404);
    }
    // Each value is refused as malformed: too short, uppercase hex, no algorithm, a sha512 one
    // digit short, and a sha384 of its proper 96-digit length. The last shows that the algorithm
    // name is checked as well as the length.
    for (const std::string &bad : {std::string("sha256:abc"), "sha256:" + std::string(64, 'A'), std::string("latest"),
                                   "sha512:" + std::string(127, 'a'), "sha384:" + std::string(96, 'a')}) {
        SCOPED_TRACE(bad);
        expect_error(http("GET", "/v2/library/app/blobs/" + bad), 400, "DIGEST_INVALID", "invalid digest");
        EXPECT_EQ(http("HEAD", "/v2/library/app/blobs/" + bad).status, 400);
    }
    // A repository name starting with '-' is rejected before the digest is looked at.
    expect_error(http("GET", "/v2/-bad/blobs/" + digest), 400, "NAME_INVALID", "invalid repository name");

    expect_error(http("PUT", "/v2/library/app/blobs/" + digest, "x"), 405, "UNSUPPORTED",
                 "Method not allowed for blob endpoint");
    // Reading the blob again shows the refused PUT left the stored content untouched.
    EXPECT_EQ(http("GET", "/v2/library/app/blobs/" + digest).body, "stored");
}

// One row of the range table. For 206 and 200 rows, first and len are the slice of the blob the
// body must equal. For 416 rows they are unused, and the body is checked against the error
// document instead.
struct RangeCase {
    const char *range;
    int status;
    const char *content_range; // nullptr: none expected
    size_t first;
    size_t len;
};

// A 200000-byte blob (several pieces).
const RangeCase kRangeCases[] = {
    {"bytes=0-0", 206, "bytes 0-0/200000", 0, 1},
    {"bytes=100-199", 206, "bytes 100-199/200000", 100, 100},
    {"bytes=65530-131080", 206, "bytes 65530-131080/200000", 65530, 65551},
    {"bytes=199990-", 206, "bytes 199990-199999/200000", 199990, 10},
    {"bytes=-5", 206, "bytes 199995-199999/200000", 199995, 5},
    {"bytes=150000-999999", 206, "bytes 150000-199999/200000", 150000, 50000},
    {"bytes=-999999", 206, "bytes 0-199999/200000", 0, 200000},
    {"bytes=200000-", 416, "bytes */200000", 0, 0},
    {"bytes=300000-300001", 416, "bytes */200000", 0, 0},
    {"bytes=-0", 416, "bytes */200000", 0, 0},
    {"bytes=5-4", 200, nullptr, 0, 200000},     // invalid: ignored
    {"bytes=abc", 200, nullptr, 0, 200000},     // malformed: ignored
    {"bytes=0-1,5-6", 200, nullptr, 0, 200000}, // several ranges: ignored
    {"pages=1-2", 200, nullptr, 0, 200000},
};

// Runs every row of kRangeCases through get_with, which must issue a GET carrying "Range:
// <value>". This lets one table serve both fixtures. Worked rows from the table: 65530-131080
// gives 131080 − 65530 + 1 = 65551 bytes. The suffix "-5" gives 199995-199999. An end past the
// blob is cut to 199999, so 150000-999999 gives 50000 bytes. A start at 200000 or "-0" is 416.
// Reversed, malformed or multiple ranges are ignored and give the whole 200000 bytes with 200.
void check_ranges(const std::function<Response(const std::string &)> &get_with)
{
    // Rebuilds the expected bytes, so callers must have pushed blob_bytes(200000, 7) with exactly
    // these arguments, or every slice comparison fails.
    const std::string data = blob_bytes(200000, 7);
    for (const RangeCase &c : kRangeCases) {
        SCOPED_TRACE(c.range);
        Response r = get_with(c.range);
        EXPECT_EQ(r.status, c.status) << r.status_line;
        EXPECT_EQ(r.get("Docker-Distribution-API-Version"), "registry/2.0");
        // "<absent>" is what get returns for a header that was not sent, so rows with a null
        // content_range require that no Content-Range header is present.
        EXPECT_EQ(r.get("Content-Range"), c.content_range ? c.content_range : "<absent>");
        // A 416 must carry the SIZE_INVALID error document. Its length is not checked, so the row
        // moves on to the next case.
        if (c.status == 416) {
            EXPECT_EQ(r.body, error_doc("SIZE_INVALID", "requested range not satisfiable"));
            continue;
        }
        EXPECT_EQ(r.get("Content-Length"), std::to_string(c.len));
        EXPECT_TRUE(r.body == data.substr(c.first, c.len)) << r.body.size() << " bytes";
    }
}

TEST_F(BlobApiTest, RangeRequestsWithSendfile)
{
    // The bytes pushed here must match the ones check_ranges regenerates.
    const std::string digest = push("r", blob_bytes(200000, 7));
    check_ranges(
        [&](const std::string &range) { return http("GET", "/v2/r/blobs/" + digest, "", {"Range: " + range}); });
}

// Same table as with X-Sendfile, to show the program's own range handling answers exactly as the
// server-side path does.
TEST_F(BlobApiNoSendfileTest, RangeRequestsWithoutSendfile)
{
    const std::string digest = push("r", blob_bytes(200000, 7));
    check_ranges(
        [&](const std::string &range) { return http("GET", "/v2/r/blobs/" + digest, "", {"Range: " + range}); });
}

// With zero bytes no range can be satisfied, not even "0-", and the total in Content-Range is 0.
TEST_F(BlobApiTest, RangeOfAnEmptyBlobIsUnsatisfiable)
{
    const std::string digest = push("r", "");
    Response r = http("GET", "/v2/r/blobs/" + digest, "", {"Range: bytes=0-"});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.get("Content-Range"), "bytes */0");
}

// The server sends the file itself only with X-Sendfile: lighttpd then adds
// the file's Last-Modified, which the program never writes.
TEST_F(BlobApiTest, WholeGetGoesThroughSendfile)
{
    // Last-Modified is present only if lighttpd served the file itself. The X-Sendfile header must
    // be consumed by the server and never reach the client.
    const std::string data = blob_bytes(100000, 3);
    const std::string digest = push("s", data);
    Response r = http("GET", "/v2/s/blobs/" + digest);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.get("Last-Modified"), "<absent>");
    EXPECT_EQ(r.get("X-Sendfile"), "<absent>");
    EXPECT_EQ(r.get("Docker-Content-Digest"), digest);
    EXPECT_TRUE(r.body == data);
}

// Without the hand-off the program streams the body, so no Last-Modified appears while
// Content-Length still gives the full size.
TEST_F(BlobApiNoSendfileTest, WholeGetIsStreamedWithoutSendfile)
{
    const std::string data = blob_bytes(100000, 3);
    const std::string digest = push("s", data);
    Response r = http("GET", "/v2/s/blobs/" + digest);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("Last-Modified"), "<absent>");
    EXPECT_EQ(r.get("Content-Length"), std::to_string(data.size()));
    EXPECT_TRUE(r.body == data);
}

// ---------------------------------------------------------------- push

TEST_F(BlobApiTest, PostThenPutMonolithic)
{
    const std::string data = blob_bytes(150000, 2);
    const std::string digest = sha256_digest(data);
    Response started = post("library/app");
    // The status line is HTTP/1.0, as in the other exact status-line checks in this file.
    EXPECT_EQ(started.status_line, "HTTP/1.0 202 Accepted");
    const std::string location = started.get("Location");
    EXPECT_TRUE(is_upload_url(location, "/v2/library/app/blobs/uploads/")) << location;
    // A fresh upload holding no bytes still reports Range "0-0".
    expect_upload_reply(started, 202, location, "0-0");
    EXPECT_EQ(started.get("Content-Length"), "0");

    // The PUT carries the whole body and the digest, so the upload is finished in one step.
    expect_blob_created(http("PUT", location + "?digest=" + digest, data), "library/app", digest);
    expect_stored("library/app", data);
    // No upload state may remain in the store once the blob is committed.
    EXPECT_EQ(upload_count(root_), 0u);
    // The upload is spent.
    expect_error(http("GET", location), 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
}

TEST_F(BlobApiTest, PostWithDigestIsMonolithic)
{
    const std::string data = blob_bytes(70000, 4);
    const std::string digest = sha256_digest(data);
    expect_blob_created(post("library/app", "?digest=" + digest, data), "library/app", digest);
    expect_stored("library/app", data);

    // The wrong digest stores nothing and leaves no upload behind.
    const std::string wrong = sha256_digest("something else");
    // The digest names other content than the body, so the program must refuse it.
    Response r = post("library/app", "?digest=" + wrong, "other bytes");
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"code\":\"DIGEST_INVALID\""), std::string::npos) << r.body;
    // Neither the claimed digest nor the digest of the bytes actually sent may appear as a stored
    // file.
    EXPECT_FALSE(fs::exists(blob_file(root_, wrong)));
    EXPECT_FALSE(fs::exists(blob_file(root_, sha256_digest("other bytes"))));
    // A digest too short to be valid is refused in the same way.
    expect_error(post("library/app", "?digest=sha256:123", "x"), 400, "DIGEST_INVALID", "invalid digest");
    // Every refused monolithic POST here left no upload behind.
    EXPECT_EQ(upload_count(root_), 0u);
}

TEST_F(BlobApiTest, StreamedPatchThenPut)
{
    const std::string data = blob_bytes(250000, 5);
    const std::string digest = sha256_digest(data);
    const std::string location = start_upload("a/b");

    // A PATCH without Content-Range streams the whole body, giving Range 0-249999 for 250000
    // bytes.
    Response patched = http("PATCH", location, data, {"Content-Type: application/octet-stream"});
    expect_upload_reply(patched, 202, location, "0-" + std::to_string(data.size() - 1));

    // GET on the upload URL reports progress with 204 and the same Range.
    Response status = http("GET", location);
    expect_upload_reply(status, 204, location, "0-" + std::to_string(data.size() - 1));

    // The closing PUT has no body. The digest alone commits what the PATCH sent.
    expect_blob_created(http("PUT", location + "?digest=" + digest), "a/b", digest);
    expect_stored("a/b", data);
}

TEST_F(BlobApiTest, ChunkedPatchInOrderAndOutOfOrder)
{
    // 200001 bytes split as two 100000-byte chunks and one last byte at offset 200000.
    const std::string data = blob_bytes(200001, 6);
    const std::string digest = sha256_digest(data);
    const std::string location = start_upload("a/b");
    const std::string a = data.substr(0, 100000), b = data.substr(100000, 100000), c = data.substr(200000);

    expect_upload_reply(http("PATCH", location, a, {"Content-Range: 0-99999"}), 202, location, "0-99999");

    // A chunk that does not start where the upload ends: 416, the upload
    // unchanged and its progress in the reply.
    for (const char *range : {"0-99999", "100001-200000", "99999-199998"}) {
        SCOPED_TRACE(range);
        Response r = http("PATCH", location, b, {std::string("Content-Range: ") + range});
        EXPECT_EQ(r.status, 416) << r.body;
        EXPECT_EQ(r.get("Range"), "0-99999");
        EXPECT_EQ(r.get("Location"), location);
        EXPECT_NE(r.body.find("\"code\":\"BLOB_UPLOAD_INVALID\""), std::string::npos) << r.body;
    }
    // A range that does not match the body's length, or that is malformed.
    for (const char *range : {"100000-100009", "garbage", "100000-"}) {
        SCOPED_TRACE(range);
        Response r = http("PATCH", location, b, {std::string("Content-Range: ") + range});
        EXPECT_EQ(r.status, 416) << r.body;
        EXPECT_EQ(r.get("Range"), "0-99999");
    }
    // After all those refusals the upload still holds exactly the first chunk.
    expect_upload_reply(http("GET", location), 204, location, "0-99999");

    expect_upload_reply(http("PATCH", location, b, {"Content-Range: 100000-199999"}), 202, location, "0-199999");
    // The final PUT carries the last chunk.
    expect_blob_created(http("PUT", location + "?digest=" + digest, c, {"Content-Range: 200000-200000"}), "a/b",
                        digest);
    expect_stored("a/b", data);
}

TEST_F(BlobApiTest, CancelUpload)
{
    const std::string location = start_upload("a/b");
    // A PATCH without Content-Range appends "partial" and creates the upload's stored state,
    // counted below.
    ASSERT_EQ(http("PATCH", location, "partial").status, 202);
    EXPECT_EQ(upload_count(root_), 1u);

    // The first DELETE removes the state. A second DELETE, like a GET, then finds nothing and
    // gives 404.
    Response del = http("DELETE", location);
    EXPECT_EQ(del.status_line, "HTTP/1.0 204 No Content");
    EXPECT_EQ(del.get("Docker-Distribution-API-Version"), "registry/2.0");
    EXPECT_EQ(upload_count(root_), 0u);
    expect_error(http("GET", location), 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
    expect_error(http("DELETE", location), 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
}

TEST_F(BlobApiTest, MountFromAnotherRepository)
{
    const std::string data = "layer shared between repositories";
    const std::string digest = push("source/repo", data);
    // A stored blob mounted from the named source is created at once with 201, and no upload is
    // opened.
    expect_blob_created(post("target/repo", "?mount=" + digest + "&from=source/repo"), "target/repo", digest);
    expect_stored("target/repo", data);
    EXPECT_EQ(upload_count(root_), 0u);

    // A blob that is not stored (or a malformed one): a new upload instead.
    for (const std::string &mount : {sha256_digest("absent"), std::string("sha256:zz")}) {
        SCOPED_TRACE(mount);
        Response r = post("target/repo", "?mount=" + mount + "&from=source/repo");
        EXPECT_EQ(r.status, 202) << r.body;
        EXPECT_TRUE(is_upload_url(r.get("Location"), "/v2/target/repo/blobs/uploads/")) << r.get("Location");
        EXPECT_EQ(r.get("Range"), "0-0");
    }
    EXPECT_EQ(upload_count(root_), 2u);
}

// The conformance suite's cross-mount without "from": the registry finds a
// repository that holds the blob itself.
TEST_F(BlobApiTest, MountWithoutSourceFindsAHolder)
{
    // Under token mode this search is not made, so the test cannot hold and is skipped.
    if (token_mode_forced())
        GTEST_SKIP() << "a token opens only the repositories it names: no other holder is looked at";
    const std::string data = "layer found without from";
    const std::string digest = push("source/repo", data);
    expect_blob_created(post("target/repo", "?mount=" + digest), "target/repo", digest);
    expect_stored("target/repo", data);
    // Held now by the target too: mounted again, or from the target.
    expect_blob_created(post("target/repo", "?mount=" + digest), "target/repo", digest);
    expect_blob_created(post("third", "?mount=" + digest), "third", digest);
    EXPECT_EQ(upload_count(root_), 0u);

    // Held by nobody (its only holder gave it up) or never stored: an upload.
    const std::string dropped = push("source/repo", "given up");
    // Deleting the blob from its only repository returns 202. Afterwards no repository holds it,
    // so a mount without "from" falls back to an upload.
    ASSERT_EQ(http("DELETE", "/v2/source/repo/blobs/" + dropped).status, 202);
    for (const std::string &mount : {dropped, sha256_digest("absent")}) {
        SCOPED_TRACE(mount);
        Response r = post("target/repo", "?mount=" + mount);
        EXPECT_EQ(r.status, 202) << r.body;
        EXPECT_TRUE(is_upload_url(r.get("Location"), "/v2/target/repo/blobs/uploads/")) << r.get("Location");
    }
    // The failed mount must not have given the target the dropped blob.
    EXPECT_EQ(http("HEAD", "/v2/target/repo/blobs/" + dropped).status, 404);
}

TEST_F(BlobApiTest, PutDigestChecks)
{
    const std::string location = start_upload("a/b");
    // "content" is 7 bytes, so the upload's Range is 0-6.
    ASSERT_EQ(http("PATCH", location, "content").status, 202);

    // A missing or malformed digest keeps the upload.
    expect_error(http("PUT", location), 400, "DIGEST_INVALID", "digest missing");
    expect_error(http("PUT", location + "?digest=sha256:short"), 400, "DIGEST_INVALID", "invalid digest");
    expect_upload_reply(http("GET", location), 204, location, "0-6");

    // A wrong digest spends it.
    const std::string wrong = sha256_digest("not the content");
    // A well-formed but wrong digest consumes the upload. The error names both the expected and
    // the computed digest, and nothing is stored under either.
    Response r = http("PUT", location + "?digest=" + wrong);
    expect_error(r, 400, "DIGEST_INVALID", "digest mismatch: expected " + wrong + ", got " + sha256_digest("content"));
    expect_error(http("GET", location), 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
    EXPECT_FALSE(fs::exists(blob_file(root_, wrong)));
    EXPECT_FALSE(fs::exists(blob_file(root_, sha256_digest("content"))));
}

TEST_F(BlobApiTest, UnknownAndMalformedUploads)
{
    const std::string unknown = "/v2/a/b/blobs/uploads/01234567-89ab-cdef-0123-456789abcdef";
    // A well-formed UUID never issued and a value that is no UUID at all must give the same 404
    // for every method.
    for (const std::string &target : {unknown, std::string("/v2/a/b/blobs/uploads/not-a-uuid")}) {
        SCOPED_TRACE(target);
        for (const char *method : {"GET", "PATCH", "PUT", "DELETE"}) {
            SCOPED_TRACE(method);
            // PUT gets a valid digest so that its 404 comes from the unknown upload rather than
            // from a missing digest. GET gets no body.
            std::string query = std::string(method) == "PUT" ? "?digest=" + sha256_digest("x") : "";
            expect_error(http(method, target + query, std::string(method) == "GET" ? "" : "x"), 404,
                         "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
        }
    }
    // None of these requests may create an upload.
    EXPECT_EQ(upload_count(root_), 0u);
    // The uploads path with no UUID is treated as an unknown upload.
    expect_error(http("GET", "/v2/a/b/blobs/uploads/"), 404, "BLOB_UPLOAD_UNKNOWN", "blob upload unknown to registry");
    expect_error(post("-bad-/x"), 400, "NAME_INVALID", "invalid repository name");
    const std::string location = start_upload("a/b");
    // POST and OPTIONS on an existing upload's URL are methods that endpoint refuses.
    expect_error(http("POST", location, "x"), 405, "UNSUPPORTED", "Method not allowed for blob upload endpoint");
    expect_error(http("OPTIONS", location), 405, "UNSUPPORTED", "Method not allowed for blob upload endpoint");
}

// ---------------------------------------------------------------- direct

// The programs run as a CGI host runs them, for what a web server would
// not let through.
class BlobCgiTest : public cgitest::TempDirTest {
protected:
    // HasFatalFailure catches a failed base setup, since an ASSERT inside the base SetUp only
    // returns from that function. Without this check the test would run without its temporary
    // directory.
    void SetUp() override
    {
        TempDirTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        root_ = path("storage");
    }

    // Runs one program with the storage root added to its environment and body as its request
    // body. It requires a clean exit 0 with no stderr output, but returns the outcome either way.
    cgitest::Outcome run(const std::string &prog, std::vector<std::string> env, const std::string &body = "")
    {
        env.push_back("REGISTRY_STORAGE_ROOT=" + root_);
        cgitest::Outcome o = cgitest::run_program(std::string(CGI_BIN_DIR) + "/" + prog, env, body);
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "");
        return o;
    }

    // Only an exact, whole header line counts as a match.
    static bool has_line(const cgitest::Reply &r, const std::string &line)
    {
        return std::find(r.headers.begin(), r.headers.end(), line) != r.headers.end();
    }

    // Opens an upload by a direct POST. It takes the UUID from the line starting with
    // "Docker-Upload-UUID: ", whose 20 characters substr skips. An empty string is returned, with
    // a recorded failure, if no such line appears.
    std::string start_upload()
    {
        cgitest::Reply r =
            cgitest::parse_reply(run("v2_upload", {"REQUEST_METHOD=POST", "PATH_INFO=/v2/a/blobs/uploads/"}).out);
        for (const std::string &h : r.headers)
            if (h.rfind("Docker-Upload-UUID: ", 0) == 0)
                return h.substr(20);
        ADD_FAILURE() << "no upload started";
        return "";
    }

    std::string root_;
};

TEST_F(BlobCgiTest, BodyShorterThanDeclaredIsRefused)
{
    const std::string uuid = start_upload();
    const std::string path_info = "PATH_INFO=/v2/a/blobs/uploads/" + uuid;
    // The upload first receives "abcd", so its Range is 0-3 in every later refusal.
    ASSERT_EQ(
        cgitest::parse_reply(run("v2_upload", {"REQUEST_METHOD=PATCH", path_info, "CONTENT_LENGTH=4"}, "abcd").out)
            .headers[0],
        "Status: 202 Accepted");

    struct Case {
        const char *label;
        std::string content_length;
        const char *message;
    };
    // 4294967301 is 2^32 + 5. A length cut to 32 bits would read as 5, match the 5-byte body and
    // be accepted, so the exact message proves the full value was kept.
    const Case cases[] = {
        {"a few bytes short", "10", "request body ended after 5 of 10 bytes"},
        // Past 32 bits: read in full, never clamped or wrapped.
        {"past 4 GiB", "4294967301", "request body ended after 5 of 4294967301 bytes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        cgitest::Outcome o =
            run("v2_upload", {"REQUEST_METHOD=PATCH", path_info, "CONTENT_LENGTH=" + c.content_length}, "efghi");
        cgitest::Reply r = cgitest::parse_reply(o.out);
        ASSERT_TRUE(r.complete) << o.out;
        EXPECT_EQ(r.headers[0], "Status: 400");
        // A refused PATCH leaves the upload at the 4 bytes it held before.
        EXPECT_TRUE(has_line(r, "Range: 0-3"));
        EXPECT_EQ(r.body, error_doc("SIZE_INVALID", c.message));
    }
    // The same on the final PUT: nothing is committed.
    const std::string digest = sha256_digest("abcdefghi");
    // The digest is that of "abcdefghi", what the upload would hold with the 5 bytes added. A
    // declared length of 9 with 5 sent must still be refused, and nothing committed.
    cgitest::Outcome o = run(
        "v2_upload", {"REQUEST_METHOD=PUT", path_info, "QUERY_STRING=digest=" + digest, "CONTENT_LENGTH=9"}, "efghi");
    EXPECT_EQ(cgitest::parse_reply(o.out).body, error_doc("SIZE_INVALID", "request body ended after 5 of 9 bytes"));
    EXPECT_FALSE(fs::exists(blob_file(root_, digest)));

    // A monolithic POST with a short body leaves neither blob nor upload.
    o = run(
        "v2_upload",
        {"REQUEST_METHOD=POST", "PATH_INFO=/v2/a/blobs/uploads/", "QUERY_STRING=digest=" + digest, "CONTENT_LENGTH=9"},
        "abcd");
    // The 4 bytes of a 9-byte monolithic POST are refused. The one upload counted is the one
    // opened at the start of the test.
    EXPECT_EQ(cgitest::parse_reply(o.out).body, error_doc("SIZE_INVALID", "request body ended after 4 of 9 bytes"));
    EXPECT_FALSE(fs::exists(blob_file(root_, digest)));
    EXPECT_EQ(upload_count(root_), 1u);

    // The upload is as it was: the rest of the content completes it.
    o = run("v2_upload", {"REQUEST_METHOD=PUT", path_info, "QUERY_STRING=digest=" + digest, "CONTENT_LENGTH=5"},
            "efghi");
    // The upload still holds "abcd", so the correct 5 bytes finish it as "abcdefghi".
    EXPECT_EQ(cgitest::parse_reply(o.out).headers[0], "Status: 201 Created");
    EXPECT_EQ(slurp(blob_file(root_, digest)), "abcdefghi");
}

TEST_F(BlobCgiTest, MalformedContentLength)
{
    const std::string uuid = start_upload();
    // Non-numeric, negative, trailing garbage, and a 23-digit value beyond any 64-bit count: each
    // must be refused the same way.
    for (const char *cl : {"abc", "-5", "12abc", "99999999999999999999999"}) {
        SCOPED_TRACE(cl);
        cgitest::Outcome o =
            run("v2_upload",
                {"REQUEST_METHOD=PATCH", "PATH_INFO=/v2/a/blobs/uploads/" + uuid, std::string("CONTENT_LENGTH=") + cl},
                "abc");
        EXPECT_EQ(cgitest::parse_reply(o.out).body, error_doc("SIZE_INVALID", "invalid Content-Length"));
    }
}

TEST_F(BlobCgiTest, BodyFromPostBodyFile)
{
    const std::string uuid = start_upload();
    const std::string data = blob_bytes(140000, 9);
    put_file(path("body"), data);
    // POST_BODY_FILE names a 140000-byte file while stdin carries "xyz" with length 3. The Range
    // and the stored part show the file was read instead of stdin.
    cgitest::Outcome o = run("v2_upload",
                             {"REQUEST_METHOD=PATCH", "PATH_INFO=/v2/a/blobs/uploads/" + uuid,
                              "POST_BODY_FILE=" + path("body"), "CONTENT_LENGTH=3"},
                             "xyz");
    cgitest::Reply r = cgitest::parse_reply(o.out);
    EXPECT_EQ(r.headers[0], "Status: 202 Accepted");
    EXPECT_TRUE(has_line(r, "Range: 0-" + std::to_string(data.size() - 1)));
    EXPECT_EQ(slurp(root_ + "/uploads/" + uuid + ".part"), data);
}

TEST_F(BlobCgiTest, SendfileHeaderOnlyWhenEnabledAndWithoutRange)
{
    const std::string data = "0123456789";
    const std::string digest = sha256_digest(data);
    cgitest::Outcome o = run(
        "v2_upload",
        {"REQUEST_METHOD=POST", "PATH_INFO=/v2/a/blobs/uploads/", "QUERY_STRING=digest=" + digest, "CONTENT_LENGTH=10"},
        data);
    // Commits "0123456789" by a direct monolithic POST, so the later GETs have a blob to read.
    ASSERT_EQ(cgitest::parse_reply(o.out).headers[0], "Status: 201 Created") << o.out;
    const std::string pi = "PATH_INFO=/v2/a/blobs/" + digest;

    // With REGISTRY_X_SENDFILE=1, a whole GET names the blob's absolute path for the server,
    // announces the 10-byte length, and writes no body.
    cgitest::Reply r = cgitest::parse_reply(run("v2_blob", {"REQUEST_METHOD=GET", pi, "REGISTRY_X_SENDFILE=1"}).out);
    EXPECT_TRUE(has_line(r, "X-Sendfile: " + blob_file(root_, digest)));
    EXPECT_TRUE(has_line(r, "Content-Length: 10"));
    EXPECT_EQ(r.body, "");

    r = cgitest::parse_reply(run("v2_blob", {"REQUEST_METHOD=GET", pi}).out);
    EXPECT_EQ(r.body, data);
    // A range request bypasses the hand-off even when it is enabled. Bytes 2-3 of "0123456789" are
    // "23".
    r = cgitest::parse_reply(
        run("v2_blob", {"REQUEST_METHOD=GET", pi, "REGISTRY_X_SENDFILE=1", "HTTP_RANGE=bytes=2-3"}).out);
    EXPECT_EQ(r.headers[0], "Status: 206 Partial Content");
    EXPECT_EQ(r.body, "23");
    // HEAD never names the file for the server.
    r = cgitest::parse_reply(run("v2_blob", {"REQUEST_METHOD=HEAD", pi, "REGISTRY_X_SENDFILE=1"}).out);
    EXPECT_FALSE(has_line(r, "X-Sendfile: " + blob_file(root_, digest)));
    EXPECT_EQ(r.body, "");

    // nginx's hand-off names the blob below its internal location, by its
    // path in the store: no path of the server in the line.
    r = cgitest::parse_reply(run("v2_blob", {"REQUEST_METHOD=GET", pi, "REGISTRY_X_SENDFILE=accel"}).out);
    // Strips the root and its following '/', leaving the store-relative path such as
    // blobs/sha256/<two digits>/<hex>, which must follow the /_registry/ prefix.
    const std::string below_root = blob_file(root_, digest).substr(root_.size() + 1);
    EXPECT_TRUE(has_line(r, "X-Accel-Redirect: /_registry/" + below_root)) << below_root;
    EXPECT_FALSE(has_line(r, "X-Sendfile: " + blob_file(root_, digest)));
    EXPECT_TRUE(has_line(r, "Content-Length: 10"));
    EXPECT_EQ(r.body, "");
    // The accel mode also sends a ranged body itself.
    r = cgitest::parse_reply(
        run("v2_blob", {"REQUEST_METHOD=GET", pi, "REGISTRY_X_SENDFILE=accel", "HTTP_RANGE=bytes=2-3"}).out);
    EXPECT_EQ(r.body, "23");
}

// Shows the order of the checks. A storage root that cannot exist, because it lies below a regular
// file, gives 500 before path or method are looked at. Then a bad path gives 400, even with the
// unknown method BREW. Only a valid path reaches the 405 for the method.
TEST_F(BlobCgiTest, StorageThenPathThenMethod)
{
    put_file(path("not-a-dir"), "x");
    struct Case {
        const char *prog;
        std::string root;
        const char *method;
        const char *path_info;
        const char *status;
        const char *code;
    };
    const std::string broken = path("not-a-dir") + "/sub";
    const Case cases[] = {
        {"v2_blob", broken, "BREW", "/nonsense", "Status: 500", "STORAGE_ERROR"},
        {"v2_upload", broken, "BREW", "/nonsense", "Status: 500", "STORAGE_ERROR"},
        {"v2_blob", root_, "BREW", "/v2//blobs/x", "Status: 400", "NAME_INVALID"},
        {"v2_upload", root_, "BREW", "/v2/a/blobs/x", "Status: 400", "NAME_INVALID"},
        {"v2_blob", root_, "BREW", "/v2/a/blobs/x", "Status: 405", "UNSUPPORTED"},
        {"v2_upload", root_, "BREW", "/v2/a/blobs/uploads/x", "Status: 405", "UNSUPPORTED"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.prog) + " " + c.path_info);
        // Calls run_program directly because the root differs per case and a failing root must not
        // be replaced by the fixture's own. log_problem must find nothing in the output streams.
        cgitest::Outcome o =
            cgitest::run_program(std::string(CGI_BIN_DIR) + "/" + c.prog,
                                 {"REGISTRY_STORAGE_ROOT=" + c.root, std::string("REQUEST_METHOD=") + c.method,
                                  std::string("PATH_INFO=") + c.path_info});
        EXPECT_TRUE(o.exited);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(cgitest::log_problem(o.err, o.out), "");
        cgitest::Reply r = cgitest::parse_reply(o.out);
        // Stops the case before headers[0] would be read from an empty reply.
        ASSERT_FALSE(r.headers.empty()) << o.out;
        EXPECT_EQ(r.headers[0], c.status);
        EXPECT_NE(r.body.find(std::string("\"code\":\"") + c.code + "\""), std::string::npos) << r.body;
    }
}

} // namespace
