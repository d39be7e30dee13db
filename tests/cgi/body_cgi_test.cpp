// Request bodies of every framing, the programs run as a web server runs
// them, as CGI and as FastCGI: a body the client sent in chunks comes
// without CONTENT_LENGTH and runs to the end of the input. It is stored
// whole or refused, never taken for an empty body; a route's size limit
// holds for it as for a declared length; a framing without a length that
// cannot be read to its end is answered 411.
#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "held_blobs.h"
#include "reg_storage.h"
#include "subprocess.h"

using cgitest::error_doc;
using cgitest::manifest;
using cgitest::Reply;
using cgitest::sha256_digest;

namespace {

constexpr const char kOciType[] = "application/vnd.oci.image.manifest.v1+json";

std::string header(const Reply &r, const std::string &name)
{
    for (const std::string &h : r.headers)
        if (h.starts_with(name + ": "))
            return h.substr(name.size() + 2);
    return "<absent>";
}

std::string status_of(const Reply &r)
{
    return r.headers.empty() ? "" : r.headers[0];
}

// A body of every byte value.
std::string bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string slurp(const std::string &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// How the request's body is framed: its length declared, or sent in chunks
// (no length, the framing named), or neither (the test names a framing).
enum Framing { DECLARED, CHUNKED, UNDECLARED };

// Each test runs its requests both ways a server runs the programs.
class BodyProgram : public cgitest::TempDirTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("root");
    }

    bool fastcgi() const { return GetParam(); }

    // One request to a program; extra variables are added as given.
    Reply run(const char *prog, const std::string &method, const std::string &path_info, const std::string &body,
              Framing framing, std::vector<std::pair<std::string, std::string>> extra = {})
    {
        std::vector<std::pair<std::string, std::string>> vars = {
            {"REQUEST_METHOD", method}, {"PATH_INFO", path_info}, {"REGISTRY_STORAGE_ROOT", root_}};
        const size_t q = path_info.find('?');
        if (q != std::string::npos) {
            vars[1].second = path_info.substr(0, q);
            vars.emplace_back("QUERY_STRING", path_info.substr(q + 1));
        }
        if (framing == DECLARED)
            vars.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
        else if (framing == CHUNKED)
            vars.emplace_back("HTTP_TRANSFER_ENCODING", "chunked");
        vars.insert(vars.end(), extra.begin(), extra.end());
        const std::string program = std::string(CGI_BIN_DIR) + "/" + prog;
        if (fastcgi()) {
            // One resident process a program, serving every request of the
            // test: each request's body ends where its stream does.
            std::unique_ptr<cgitest::FastcgiProgram> &fcgi = resident_[prog];
            if (!fcgi)
                fcgi = std::make_unique<cgitest::FastcgiProgram>(
                    program, path(std::string(prog) + ".sock"),
                    std::vector<std::string>{"PATH=/usr/bin:/bin", "REGISTRY_STORAGE_ROOT=" + root_});
            return fcgi->request(vars, body);
        }
        std::vector<std::string> env;
        for (const auto &[k, v] : vars)
            env.push_back(k + "=" + v);
        cgitest::Outcome out = cgitest::run_program(program, env, body, dir_);
        EXPECT_TRUE(out.exited && out.status == 0) << prog << " ended with " << out.status;
        EXPECT_EQ(out.err, "");
        Reply reply = cgitest::parse_reply(out.out);
        EXPECT_TRUE(reply.complete) << out.out;
        return reply;
    }

    // A new upload of repository a; its location.
    std::string start_upload()
    {
        Reply r = run("v2_upload", "POST", "/v2/a/blobs/uploads/", "", DECLARED);
        EXPECT_EQ(status_of(r), "Status: 202 Accepted");
        return header(r, "Location");
    }

    std::string blob_file(const std::string &digest) const
    {
        const std::string hex = digest.substr(7);
        return root_ + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex;
    }

    std::string root_;
    std::map<std::string, std::unique_ptr<cgitest::FastcgiProgram>> resident_;
};

// The case: a PATCH of 11 bytes in chunks stores the 11 bytes, and
// the upload then finishes under their digest.
TEST_P(BodyProgram, ChunkedPatchStoresTheWholeBody)
{
    const std::string body = "hello world";
    const std::string location = start_upload();
    Reply patched = run("v2_upload", "PATCH", location, body, CHUNKED);
    EXPECT_EQ(status_of(patched), "Status: 202 Accepted") << patched.body;
    EXPECT_EQ(header(patched, "Range"), "0-10");
    Reply done = run("v2_upload", "PUT", location + "?digest=" + sha256_digest(body), "", DECLARED);
    EXPECT_EQ(status_of(done), "Status: 201 Created") << done.body;
    EXPECT_EQ(slurp(blob_file(sha256_digest(body))), body);
}

// Bodies of several of the programs' pieces, in every route that takes one:
// a chunk, the last chunk with the finishing PUT, a whole blob in one POST.
TEST_P(BodyProgram, ChunkedBodiesOfEveryUploadRequest)
{
    const std::string first = bytes(200000, 1), last = bytes(70000, 2);
    const std::string location = start_upload();
    Reply patched = run("v2_upload", "PATCH", location, first, CHUNKED);
    EXPECT_EQ(header(patched, "Range"), "0-" + std::to_string(first.size() - 1)) << patched.body;
    Reply done = run("v2_upload", "PUT", location + "?digest=" + sha256_digest(first + last), last, CHUNKED);
    EXPECT_EQ(status_of(done), "Status: 201 Created") << done.body;
    EXPECT_TRUE(slurp(blob_file(sha256_digest(first + last))) == first + last);

    const std::string whole = bytes(300000, 3);
    Reply posted = run("v2_upload", "POST", "/v2/a/blobs/uploads/?digest=" + sha256_digest(whole), whole, CHUNKED);
    EXPECT_EQ(status_of(posted), "Status: 201 Created") << posted.body;
    EXPECT_TRUE(slurp(blob_file(sha256_digest(whole))) == whole);
}

// A manifest in chunks is stored as sent; one over the limit is refused as
// one with its length declared, and nothing is stored.
TEST_P(BodyProgram, ChunkedManifestUnderTheManifestLimit)
{
    const std::string body = manifest('a');
    cgitest::hold_named_blobs(root_, "a", body);
    const std::pair<std::string, std::string> type = {"CONTENT_TYPE", kOciType};
    Reply put = run("v2_manifest", "PUT", "/v2/a/manifests/v1", body, CHUNKED, {type});
    EXPECT_EQ(status_of(put), "Status: 201 Created") << put.body;
    EXPECT_EQ(header(put, "Docker-Content-Digest"), sha256_digest(body));
    Reply got = run("v2_manifest", "GET", "/v2/a/manifests/v1", "", DECLARED);
    EXPECT_EQ(got.body, body);

    const std::string over = body + std::string(REG_MANIFEST_MAX + 1 - body.size(), ' ');
    Reply refused = run("v2_manifest", "PUT", "/v2/a/manifests/v2", over, CHUNKED, {type});
    EXPECT_EQ(status_of(refused), "Status: 413");
    EXPECT_EQ(refused.body, error_doc("MANIFEST_INVALID", "manifest too large"));
    EXPECT_EQ(status_of(run("v2_manifest", "GET", "/v2/a/manifests/v2", "", DECLARED)), "Status: 404");

    Reply empty = run("v2_manifest", "PUT", "/v2/a/manifests/v3", "", CHUNKED, {type});
    EXPECT_EQ(empty.body, error_doc("MANIFEST_INVALID", "manifest body cannot be empty"));
}

// A framing without a length that the server did not take apart cannot be
// read as the bytes meant: 411, and the upload stays empty. Chunks alone
// are named in any case and with blanks around.
TEST_P(BodyProgram, OtherFramingWithoutLengthIsRefused)
{
    const std::string location = start_upload();
    for (const char *codings : {"gzip", "gzip, chunked", "chunked, gzip", "chunkedx"}) {
        SCOPED_TRACE(codings);
        Reply r = run("v2_upload", "PATCH", location, "hello world", UNDECLARED, {{"HTTP_TRANSFER_ENCODING", codings}});
        EXPECT_EQ(status_of(r), "Status: 411");
        EXPECT_EQ(r.body, error_doc("SIZE_INVALID", "Length Required"));
    }
    Reply r = run("v2_upload", "PATCH", location, "hello world", UNDECLARED, {{"HTTP_TRANSFER_ENCODING", " Chunked "}});
    EXPECT_EQ(header(r, "Range"), "0-10") << r.body;
}

INSTANTIATE_TEST_SUITE_P(Modes, BodyProgram, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) { return info.param ? "fastcgi" : "cgi"; });

} // namespace
