// What an operator relies on, through the programs of cgi-bin run as a CGI
// host (and a FastCGI server) runs them: the upload limits, the log line
// of a failure and the client's message without the server's paths, the
// health routes, and the metrics counted across processes of both modes.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oci_metrics.h"
#include "subprocess.h"

using cgitest::error_doc;
using cgitest::Reply;

namespace {

// One program's reply, split for the checks: the numeric status, the headers by name (a later
// header of the same name replaces an earlier one), the body, and whatever the program wrote to
// standard error.
struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
    std::string err; // the program's standard error: its log lines
};

// Starts from 200 because a CGI reply without a Status header means 200; a "Status: 413 Payload
// Too Large" header turns it into 413. Header lines with no colon are skipped.
Answer answer_of(const Reply &r, const std::string &err)
{
    Answer a;
    a.status = 200;
    for (const std::string &h : r.headers) {
        const size_t colon = h.find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name = h.substr(0, colon);
        // The value starts two bytes after the colon, skipping the ": " between name and value.
        const std::string value = h.substr(colon + 2);
        // atoi reads only the leading digits, so the reason phrase after the code is ignored.
        if (name == "Status")
            a.status = atoi(value.c_str());
        a.headers[name] = value;
    }
    a.body = r.body;
    a.err = err;
    return a;
}

// Each test gets its own temporary directory, holding the store, an empty configuration and the
// metrics file. Every program run sees these through its environment.
class OpsProgram : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("store");
        // An empty configuration of the test's own, so that a file on the
        // machine never reaches the programs.
        conf_ = path("registry.conf");
        put_file(conf_, "");
    }

    // The environment shared by every run. extra_ comes after the fixed settings, so under run's
    // first-name-wins order it cannot override them, while run's own extra variables can.
    std::vector<std::string> settings() const
    {
        std::vector<std::string> env = {"REGISTRY_STORAGE_ROOT=" + root_, "REGISTRY_CONFIG=" + conf_,
                                        "REGISTRY_METRICS_FILE=" + path("metrics"), "REMOTE_ADDR=127.0.0.1"};
        env.insert(env.end(), extra_.begin(), extra_.end());
        return env;
    }

    // The request's own variables, as a web server gives them.
    static std::vector<std::pair<std::string, std::string>> params(const std::string &method, const std::string &target,
                                                                   const std::string &body)
    {
        // With no '?', substr(0, npos) keeps the whole target and the query is empty.
        // "/v2/x?digest=d" gives PATH_INFO "/v2/x" and QUERY_STRING "digest=d".
        const size_t q = target.find('?');
        std::vector<std::pair<std::string, std::string>> p = {
            {"REQUEST_METHOD", method},
            {"PATH_INFO", target.substr(0, q)},
            {"QUERY_STRING", q == std::string::npos ? "" : target.substr(q + 1)},
            {"REQUEST_URI", target}};
        // A body-carrying method gets CONTENT_LENGTH even when the body is empty ("0"). A GET
        // without a body gets none.
        if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
            p.emplace_back("CONTENT_LENGTH", std::to_string(body.size()));
        return p;
    }

    // Runs one program once as a CGI host would, with the body on standard input. The process must
    // exit with status 0 even when the HTTP status is an error, so a 500 is a reply, not a crash.
    Answer run(const std::string &program, const std::string &method, const std::string &target,
               const std::string &body = "", const std::vector<std::string> &more = {})
    {
        // The first of two equal names is the one a program sees.
        std::vector<std::string> env = more;
        for (const auto &[k, v] : params(method, target, body))
            env.push_back(k + "=" + v);
        for (const std::string &e : settings())
            env.push_back(e);
        cgitest::Outcome o = cgitest::run_program(std::string(CGI_BIN_DIR) + "/" + program, env, body);
        EXPECT_TRUE(o.exited && o.status == 0) << program << ": " << o.err;
        return answer_of(cgitest::parse_reply(o.out), o.err);
    }

    // The upload URL of a started upload.
    std::string start(const std::string &repo)
    {
        // A POST without a digest opens an upload. Its Location header is the URL that later
        // PATCH, PUT, GET and DELETE requests target. If the header is absent, operator[] yields
        // an empty string, which the callers check for.
        Answer a = run("v2_upload", "POST", "/v2/" + repo + "/blobs/uploads/");
        EXPECT_EQ(a.status, 202) << a.body;
        return a.headers["Location"];
    }

    // Passed as REGISTRY_STORAGE_ROOT on every run, so reassigning it in a test moves all later
    // requests to another store.
    std::string root_;
    std::string conf_;
    // Read again on each run, so setting or clearing it in a test takes effect from the next
    // request.
    std::vector<std::string> extra_;
};

// ---------------------------------------------------------------- limits

TEST_F(OpsProgram, UploadSizeLimitRefusesWhatWouldPassItAndKeepsTheUpload)
{
    // A 10-byte limit: the 6-byte chunk below fits, and any 5 more bytes pass it.
    extra_ = {"REGISTRY_MAX_UPLOAD_SIZE=10"};
    const std::string url = start("lim/app");
    ASSERT_FALSE(url.empty());
    // After six bytes the upload's Range reads "0-5", the inclusive offset of its last byte.
    EXPECT_EQ(run("v2_upload", "PATCH", url, "123456").status, 202);

    // Five more would make eleven: refused, and nothing of it is kept.
    Answer over = run("v2_upload", "PATCH", url, "abcde");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, error_doc("SIZE_INVALID", "blob larger than the registry's limit of 10 bytes"));
    EXPECT_EQ(over.headers["Range"], "0-5");
    EXPECT_EQ(run("v2_upload", "GET", url).headers["Range"], "0-5");
    // The closing PUT brings 5 more bytes, again 11 in all, so it is refused too, and the stored
    // six bytes stay as they were.
    Answer put_over = run("v2_upload", "PUT", url + "?digest=" + cgitest::sha256_digest("123456abcde"), "abcde");
    EXPECT_EQ(put_over.status, 413);
    EXPECT_EQ(run("v2_upload", "GET", url).headers["Range"], "0-5");

    // Up to the limit exactly is fine.
    Answer done = run("v2_upload", "PUT", url + "?digest=" + cgitest::sha256_digest("123456abcd"), "abcd");
    EXPECT_EQ(done.status, 201) << done.body;

    // A blob in one request likewise, and it leaves no upload behind.
    const std::string big = "0123456789x";
    // An 11-byte monolithic upload is refused by the same limit. The 10-byte one after it
    // succeeds.
    Answer mono = run("v2_upload", "POST", "/v2/lim/app/blobs/uploads/?digest=" + cgitest::sha256_digest(big), big);
    EXPECT_EQ(mono.status, 413);
    EXPECT_EQ(mono.body, error_doc("SIZE_INVALID", "blob larger than the registry's limit of 10 bytes"));
    const std::string fits = "0123456789";
    EXPECT_EQ(
        run("v2_upload", "POST", "/v2/lim/app/blobs/uploads/?digest=" + cgitest::sha256_digest(fits), fits).status,
        201);
    // With the setting gone, the same 11 bytes are accepted as a chunk.
    extra_.clear();
    const std::string other = start("lim/app");
    EXPECT_EQ(run("v2_upload", "PATCH", other, big).status, 202) << "no limit without the setting";
}

TEST_F(OpsProgram, OpenUploadsLimitIsPerRepository)
{
    // At most two open uploads per repository. The result of the second start is not needed, but
    // that upload still counts.
    extra_ = {"REGISTRY_MAX_OPEN_UPLOADS=2"};
    const std::string first = start("a/app");
    start("a/app");
    Answer third = run("v2_upload", "POST", "/v2/a/app/blobs/uploads/");
    EXPECT_EQ(third.status, 429);
    EXPECT_EQ(third.body, error_doc("TOOMANYREQUESTS", "too many open uploads in this repository"));
    EXPECT_EQ(third.headers["Retry-After"], "60");
    const std::string blob = "one request";
    // While two uploads are open, a monolithic push to the same repository is refused too.
    EXPECT_EQ(run("v2_upload", "POST", "/v2/a/app/blobs/uploads/?digest=" + cgitest::sha256_digest(blob), blob).status,
              429);
    // Another repository has its own count.
    start("b/app");
    // An upload cancelled (or finished) frees its place.
    EXPECT_EQ(run("v2_upload", "DELETE", first).status, 204);
    // After the DELETE only one upload is open in a/app, so start's own 202 check proves the freed
    // place.
    start("a/app");
}

TEST_F(OpsProgram, ALimitThatIsNoNumberIsTheServersFailure)
{
    // A limit that is not a number is treated as a server fault: a 500 whose message names both
    // the setting and its value.
    extra_ = {"REGISTRY_MAX_OPEN_UPLOADS=lots"};
    Answer a = run("v2_upload", "POST", "/v2/a/app/blobs/uploads/");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error_doc("UNKNOWN", "REGISTRY_MAX_OPEN_UPLOADS is not a plain number: lots"));
}

// ---------------------------------------------------------------- logs

// The log line's fields as name=value (the message quoted).
std::map<std::string, std::string> log_fields(const std::string &line)
{
    // A name is lowercase letters and underscores. A value is either a double-quoted string, where
    // backslash escapes are kept and the quotes stay part of the value, or a run of non-space
    // characters. For example, message="a \"b\"" maps message to "a \"b\"" with its quotes. A
    // repeated name keeps its last value.
    std::map<std::string, std::string> out;
    static const std::regex kField(R"re(([a-z_]+)=("(?:[^"\\]|\\.)*"|\S+))re");
    for (auto it = std::sregex_iterator(line.begin(), line.end(), kField); it != std::sregex_iterator(); ++it)
        out[(*it)[1]] = (*it)[2];
    return out;
}

TEST_F(OpsProgram, AStorageFaultIsLoggedInFullAndToldWithoutPaths)
{
    // The directory of upload owners replaced by a file: starting an upload
    // cannot record its owner.
    ASSERT_EQ(run("v2_base", "GET", "/v2/").status, 200);
    const std::string owners = root_ + "/uploads/owners";
    std::filesystem::remove_all(owners);
    put_file(owners, "in the way");

    Answer a = run("v2_upload", "POST", "/v2/team/app/blobs/uploads/");
    ASSERT_EQ(a.status, 500) << a.body;
    // The client's body must not reveal the store's location, while the log line must (checked
    // below).
    EXPECT_EQ(a.body.find(root_), std::string::npos) << a.body;
    EXPECT_EQ(a.body.find("/uploads"), std::string::npos) << a.body;
    std::smatch id;
    // The 16-hex-digit request ID shown to the client is captured to match it with the log's
    // request field.
    ASSERT_TRUE(std::regex_search(a.body, id, std::regex("\\(request ([0-9a-f]{16})\\)"))) << a.body;

    // One line, with what the operator needs.
    ASSERT_EQ(std::count(a.err.begin(), a.err.end(), '\n'), 1) << a.err;
    EXPECT_TRUE(std::regex_search(a.err, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ v2_upload: POST ")))
        << a.err;
    const auto fields = log_fields(a.err);
    EXPECT_EQ(fields.at("repository"), "team/app");
    EXPECT_EQ(fields.at("status"), "500");
    EXPECT_EQ(fields.at("kind"), "io");
    EXPECT_EQ(fields.at("code"), "STORAGE_ERROR");
    EXPECT_EQ(fields.at("request"), id[1].str());
    EXPECT_NE(fields.at("message").find(owners), std::string::npos) << a.err;

    // A client's mistake is the client's business: no line.
    Answer mistake = run("v2_upload", "PATCH", "/v2/team/app/blobs/uploads/no-such-upload", "x");
    EXPECT_EQ(mistake.status / 100, 4);
    EXPECT_EQ(mistake.err, "");
}

TEST_F(OpsProgram, AStoreThatDoesNotOpenIsLoggedWithTheReason)
{
    // The root is placed under a regular file, so the store directory cannot be created.
    put_file(path("file"), "");
    root_ = path("file") + "/store";
    Answer a = run("v2_manifest", "GET", "/v2/a/app/manifests/v1");
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error_doc("STORAGE_ERROR", "Failed to initialize registry storage"));
    const auto fields = log_fields(a.err);
    ASSERT_EQ(fields.count("message"), 1u) << a.err;
    // The message value starts with a quote because log_fields keeps the quotes. The fixed text is
    // followed by ": " and the reason.
    EXPECT_EQ(fields.at("message").rfind("\"Failed to initialize registry storage: ", 0), 0u) << a.err;
    EXPECT_NE(fields.at("message").find(root_), std::string::npos) << a.err;
}

TEST_F(OpsProgram, ABrokenConfigurationStopsTheRegistryRoutesButNotLiveness)
{
    put_file(conf_, "storage_root /elsewhere\n");
    Answer a = run("v2_base", "GET", "/v2/");
    EXPECT_EQ(a.status, 500);
    // The client sees only UNKNOWN with "configuration" and a request ID. The file and line go to
    // the log.
    EXPECT_EQ(a.body.rfind("{\"errors\":[{\"code\":\"UNKNOWN\",\"message\":\"configuration (request ", 0), 0u)
        << a.body;
    EXPECT_NE(a.err.find(conf_ + ":1:"), std::string::npos) << a.err;
    EXPECT_EQ(run("ops_health", "GET", "/livez").status, 200);
    Answer ready = run("ops_health", "GET", "/readyz");
    EXPECT_EQ(ready.status, 503);
    EXPECT_EQ(ready.body, "configuration does not parse\n");
}

// ---------------------------------------------------------------- health

TEST_F(OpsProgram, ReadinessSaysWhatIsWrong)
{
    // Each case starts from a fresh store that a base request has just opened. Its setup then
    // breaks one thing, and /readyz must report it. A null body means only the status is checked.
    struct Case {
        const char *what;
        std::function<void()> setup;
        int status;
        const char *body;
    } cases[] = {
        {"healthy", [] {}, 200, "ok\n"},
        {"broken rules",
         [&] {
             // "bogus" is not a known permission, so the rules file does not parse.
             put_file(path("rules"), "allow alice * pull,bogus\n");
             extra_ = {"REGISTRY_ACCESS_FILE=" + path("rules")};
         },
         503, "access rules do not parse\n"},
        {"store not writable",
         [&] {
             // The uploads directory replaced by an empty file makes the store unwritable for the
             // readiness probe.
             std::filesystem::remove_all(root_ + "/uploads");
             put_file(root_ + "/uploads", "");
         },
         503, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The lambdas capture by reference, so their writes to extra_ reach the fixture. Clearing
        // it here keeps one case's rules out of the next.
        std::filesystem::remove_all(root_);
        extra_.clear();
        ASSERT_EQ(run("v2_base", "GET", "/v2/").status, 200);
        c.setup();
        Answer a = run("ops_health", "GET", "/readyz");
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.body) {
            EXPECT_EQ(a.body, c.body);
        }
        EXPECT_EQ(a.body.find(root_), std::string::npos) << a.body;
        // Standard error stays empty exactly when the probe is healthy; every 503 writes a log
        // line.
        EXPECT_EQ(a.err.empty(), c.status == 200) << a.err;
        EXPECT_EQ(run("ops_health", "GET", "/livez").body, "ok\n");
        // After a healthy probe, uploads must be empty again, so whatever the probe writes there
        // is removed. In failing cases uploads may not be a directory, so the check is skipped.
        EXPECT_TRUE(std::filesystem::is_empty(root_ + "/uploads") || c.status != 200) << "the probe file stays";
    }
}

// ---------------------------------------------------------------- metrics

// The samples of an exposition text: the series as written (name and
// labels) and its value.
std::map<std::string, double> samples(const std::string &text)
{
    // The series key is everything before the line's last space, so a label value containing
    // spaces stays whole. "registry_blobs 1" maps "registry_blobs" to 1. Lines starting with '#'
    // (HELP and TYPE) are skipped.
    std::map<std::string, double> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t blank = line.rfind(' ');
        EXPECT_NE(blank, std::string::npos) << line;
        EXPECT_EQ(out.count(line.substr(0, blank)), 0u) << "series twice: " << line;
        out[line.substr(0, blank)] = std::stod(line.substr(blank + 1));
    }
    return out;
}

TEST_F(OpsProgram, MetricsCountEveryRequestOfEveryProcessExactly)
{
    // One repository with one blob and a manifest naming it, pushed before
    // the counting starts.
    const std::string blob = "seven b";
    const std::string digest = cgitest::sha256_digest(blob);
    // The setup pushes happen before the metrics file is removed (below), so the counts later hold
    // only the concurrent requests.
    ASSERT_EQ(run("v2_upload", "POST", "/v2/a/app/blobs/uploads/?digest=" + digest, blob).status, 201);
    const std::string manifest = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + digest + "\"},\"layers\":[]}";
    ASSERT_EQ(run("v2_manifest", "PUT", "/v2/a/app/manifests/v1", manifest,
                  {"CONTENT_TYPE=application/vnd.oci.image.manifest.v1+json"})
                  .status,
              201);
    std::filesystem::remove(path("metrics"));
    // Each kind is sent 24 times through each of three ways, 72 requests per kind.
    constexpr int kEach = 24; // requests of each kind, through each way in
    struct Kind {
        const char *program, *method, *target;
        std::string body;
        int status;
    } kinds[] = {
        {"v2_base", "GET", "/v2/", "", 200},
        {"v2_base", "GET", "/v2/no/such/route", "", 404},
        {"v2_manifest", "GET", "/v2/a/app/manifests/missing", "", 404},
        {"v2_upload", "POST", "/v2/a/app/blobs/uploads/?digest=", blob, 201},
    };
    // The POST target ends in "?digest=", so the blob's digest is appended. Pushing the same blob
    // again answers 201 every time.
    auto target_of = [&](const Kind &k) {
        return std::string(k.target) + (std::string(k.method) == "POST" ? digest : "");
    };

    // Two resident processes per program, and CGI processes, all at once.
    std::vector<std::unique_ptr<cgitest::FastcgiProgram>> resident;
    std::map<std::string, std::vector<cgitest::FastcgiProgram *>> by_program;
    // v2_base appears in two kinds. The count check starts only one pair of resident processes per
    // program: six in all for three programs. resident owns them, and by_program holds plain
    // pointers that stay valid while resident lives.
    for (const Kind &k : kinds) {
        if (by_program.count(k.program))
            continue;
        for (int i = 0; i < 2; ++i) {
            resident.push_back(std::make_unique<cgitest::FastcgiProgram>(
                std::string(CGI_BIN_DIR) + "/" + k.program, path(std::string(k.program) + std::to_string(i) + ".sock"),
                settings()));
            by_program[k.program].push_back(resident.back().get());
        }
    }
    std::vector<std::thread> senders;
    std::atomic<int> wrong{0};
    // Per kind: one thread per resident process plus one sending through CGI, 12 threads in total,
    // all running at once. p is captured by value because the loop variable changes. k names an
    // array element that outlives the joined threads.
    for (const Kind &k : kinds) {
        for (cgitest::FastcgiProgram *p : by_program[k.program]) {
            senders.emplace_back([&, p] {
                for (int i = 0; i < kEach; ++i) {
                    const Reply r = p->request(params(k.method, target_of(k), k.body), k.body);
                    // A FastCGI reply has no separate error stream, so an empty one is passed.
                    // Mismatched statuses are counted atomically across threads.
                    if (answer_of(r, "").status != k.status)
                        ++wrong;
                }
            });
        }
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                if (run(k.program, k.method, target_of(k), k.body).status != k.status)
                    ++wrong;
        });
    }
    for (std::thread &t : senders)
        t.join();
    ASSERT_EQ(wrong.load(), 0);

    Answer scrape = run("ops_metrics", "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.body;
    EXPECT_EQ(scrape.headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8");
    const std::map<std::string, double> s = samples(scrape.body);
    auto at = [&](const std::string &series) {
        auto it = s.find(series);
        EXPECT_NE(it, s.end()) << series << " missing from\n" << scrape.body;
        return it == s.end() ? -1.0 : it->second;
    };
    constexpr int kWays = 3; // two resident processes and CGI
    for (const Kind &k : kinds) {
        SCOPED_TRACE(std::string(k.program) + " " + k.target);
        // Each kind has its own series, even for the two v2_base kinds that differ only in status,
        // and each must be 24 × 3 = 72.
        EXPECT_EQ(at(std::string("registry_http_requests_total{route=\"") + k.program + "\",method=\"" + k.method +
                     "\",status=\"" + std::to_string(k.status) + "\"}"),
                  kEach * kWays);
    }
    // Each route's histogram: cumulative buckets up to +Inf, which is the
    // count, which is every request of the route.
    const std::map<std::string, int> per_route = {
        {"v2_base", 2 * kEach * kWays}, {"v2_manifest", kEach * kWays}, {"v2_upload", kEach * kWays}};
    for (const auto &[route, count] : per_route) {
        SCOPED_TRACE(route);
        double previous = 0;
        // Bucket bounds are kept in microseconds and labelled in seconds by the stream's default
        // format: 5000 µs gives "0.005", and 1000000 gives "1". The values must never decrease,
        // since buckets are cumulative.
        for (uint64_t bound : OCI_METRICS_BUCKETS_US) {
            std::ostringstream le;
            le << static_cast<double>(bound) / 1e6;
            const double v =
                at("registry_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"" + le.str() + "\"}");
            EXPECT_GE(v, previous) << le.str();
            previous = v;
        }
        const double inf = at("registry_http_request_duration_seconds_bucket{route=\"" + route + "\",le=\"+Inf\"}");
        EXPECT_GE(inf, previous);
        EXPECT_EQ(inf, at("registry_http_request_duration_seconds_count{route=\"" + route + "\"}"));
        EXPECT_EQ(inf, count);
        EXPECT_GT(at("registry_http_request_duration_seconds_sum{route=\"" + route + "\"}"), 0);
    }
    // Only the counted POSTs carry a body: 72 × 7 bytes of "seven b" = 504.
    EXPECT_EQ(at("registry_http_request_bytes_total{route=\"v2_upload\"}"), kEach * kWays * blob.size());
    // "{}" and a line feed per 200 of the base route.
    EXPECT_EQ(at("registry_http_response_bytes_total{route=\"v2_manifest\"}"),
              kEach * kWays * error_doc("MANIFEST_UNKNOWN", "manifest unknown").size())
        << "the 404 document's length is the manifest route's";
    // The same blob pushed again keeps one blob of 7 bytes in one repository. No uploads stay
    // open, because every counted push was monolithic.
    EXPECT_EQ(at("registry_repositories"), 1);
    EXPECT_EQ(at("registry_blobs"), 1);
    EXPECT_EQ(at("registry_blob_bytes"), blob.size());
    EXPECT_EQ(at("registry_uploads_in_progress"), 0);
    EXPECT_GT(at("registry_storage_free_bytes"), 0);
    EXPECT_EQ(s.count("registry_build_info{version=\"" OCI_TEST_VERSION "\"}"), 1u) << scrape.body;
    EXPECT_EQ(at("registry_metrics_dropped_total"), 0);

    struct stat st;
    ASSERT_EQ(stat(path("metrics").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the counters are the registry user's alone";
}

TEST_F(OpsProgram, MetricsAreServedToTheAllowedAddressesAlone)
{
    // Without an allow list only loopback is served. An IPv4-mapped IPv6 address is matched
    // against an IPv4 prefix. A list with an invalid entry ("/33", "bogus") refuses the address.
    struct Case {
        const char *addr, *allow;
        int status;
    } cases[] = {
        {"127.0.0.1", nullptr, 200},
        {"::1", nullptr, 200},
        {"10.1.2.3", nullptr, 403},
        {"", nullptr, 403},
        {"10.1.2.3", "10.0.0.0/8", 200},
        {"::ffff:10.1.2.3", "10.0.0.0/8", 200},
        {"11.1.2.3", "10.0.0.0/8 192.168.1.7", 403},
        {"192.168.1.7", "10.0.0.0/8 192.168.1.7", 200},
        {"fd00::5", "fd00::/8", 200},
        {"fe80::5", "fd00::/8", 403},
        {"10.1.2.3", "10.0.0.0/33 bogus", 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.addr) + " in " + (c.allow ? c.allow : "(default)"));
        // The library's decision must agree with the program's status for the same address and
        // list.
        EXPECT_EQ(oci_metrics_allowed(c.addr, c.allow ? c.allow : OCI_METRICS_ALLOW_DEFAULT), c.status == 200);
        // Put before the settings, this REMOTE_ADDR wins over the fixed 127.0.0.1.
        std::vector<std::string> more = {std::string("REMOTE_ADDR=") + c.addr};
        if (c.allow)
            more.push_back(std::string("REGISTRY_METRICS_ALLOW=") + c.allow);
        Answer a = run("ops_metrics", "GET", "/metrics", "", more);
        EXPECT_EQ(a.status, c.status) << a.body;
        if (c.status == 403) {
            EXPECT_EQ(a.body, error_doc("DENIED", "metrics are not served to this address"));
        }
    }
}

} // namespace

namespace {

// ---------------------------------------------------------------- registry-admin

TEST_F(OpsProgram, AdminFindsTheStoreInTheConfigurationAndLogsWhatItDid)
{
    // A base request makes the store first. The configuration then names its root in the form that
    // parses.
    ASSERT_EQ(run("v2_base", "GET", "/v2/").status, 200);
    put_file(conf_, "# the store\nstorage_root = " + root_ + "\n");
    auto admin = [&](std::vector<std::string> args) {
        args.insert(args.begin(), REGISTRY_ADMIN_PATH);
        // Only REGISTRY_CONFIG is set, and the command runs in the test's directory, so the root
        // can come from nowhere but the file.
        return cgitest::run_command(args, {"REGISTRY_CONFIG=" + conf_}, "", dir_);
    };
    cgitest::Outcome stats = admin({"stats"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    // Standard error must be exactly one line: timestamp, command, the root used, and the exit
    // code.
    EXPECT_TRUE(std::regex_match(stats.err, std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ registry-admin: "
                                                       "stats root=" +
                                                       root_ + " exit=0\n")))
        << stats.err;
    EXPECT_FALSE(std::filesystem::exists(path("registry_storage"))) << "the working directory's default was used";

    // --root still wins over the file.
    cgitest::Outcome other = admin({"--root", path("nothing"), "stats"});
    EXPECT_EQ(other.status, 2);
    EXPECT_NE(other.err.find("stats root=" + path("nothing") + " exit=2\n"), std::string::npos) << other.err;

    // A line that does not parse stops every command, before any store is
    // opened or made.
    put_file(conf_, "storage_root " + path("fresh") + "\n");
    cgitest::Outcome gc = admin({"gc"});
    EXPECT_EQ(gc.status, 2);
    EXPECT_NE(gc.err.find(conf_ + ":1:"), std::string::npos) << gc.err;
    // "root=-" shows that no root was chosen, and neither the configured path nor the working
    // directory's default gets created.
    EXPECT_NE(gc.err.find("registry-admin: gc root=- exit=2\n"), std::string::npos) << gc.err;
    EXPECT_FALSE(std::filesystem::exists(path("fresh")));
    EXPECT_FALSE(std::filesystem::exists(path("registry_storage")));
}

} // namespace
