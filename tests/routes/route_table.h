// The routes table (endpoint/routes.def) as the route tests read it: read
// here and not through scripts/routes.sh, so that a fault of the generator
// shows against the table instead of being shared by the check. Also the
// paths a pattern stands for, and a program of cgi-bin run directly as a
// CGI host runs it, on a store seeded the same way for every test.
#ifndef TESTS_ROUTES_ROUTE_TABLE_H
#define TESTS_ROUTES_ROUTE_TABLE_H

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

namespace routetest {

// Every method a route may list; the programs answer 405 to the others.
inline constexpr const char *kMethods[] = {"GET", "HEAD", "PUT", "POST", "PATCH", "DELETE"};

struct Route {
    std::string pattern;
    std::string program;
    std::vector<std::string> methods; // empty: "any", one answer for all
    int line = 0;

    bool any_method() const { return methods.empty(); }
    bool serves(const std::string &method) const
    {
        return any_method() || std::find(methods.begin(), methods.end(), method) != methods.end();
    }
};

inline std::vector<Route> read_routes(const std::string &file)
{
    std::vector<Route> routes;
    std::ifstream in(file);
    EXPECT_TRUE(in) << "cannot read " << file;
    std::string text;
    for (int line = 1; std::getline(in, text); line++) {
        std::istringstream words(text);
        Route r;
        std::string methods, extra;
        if (!(words >> r.pattern) || r.pattern[0] == '#')
            continue;
        words >> r.program >> methods;
        EXPECT_FALSE(words >> extra) << file << ":" << line;
        r.line = line;
        if (methods != "any") {
            std::istringstream list(methods);
            for (std::string m; std::getline(list, m, ',');)
                r.methods.push_back(m);
        }
        routes.push_back(r);
    }
    EXPECT_FALSE(routes.empty()) << file;
    return routes;
}

// The programs of the routes, each once.
inline std::vector<std::string> route_programs(const std::vector<Route> &routes)
{
    std::vector<std::string> out;
    for (const Route &r : routes)
        if (std::find(out.begin(), out.end(), r.program) == out.end())
            out.push_back(r.program);
    return out;
}

// The paths a pattern stands for: its optional part kept, then left out
// (one path when it has none), each <word> replaced by values[word]. A
// word without a value fails the test: a new kind of part needs one here.
inline std::vector<std::string> instances(const std::string &pattern, const std::map<std::string, std::string> &values)
{
    std::vector<std::string> out;
    for (bool keep : {true, false}) {
        std::string path;
        bool optional = false, had_optional = false;
        for (size_t i = 0; i < pattern.size(); i++) {
            char c = pattern[i];
            if (c == '[' || c == ']') {
                optional = c == '[';
                had_optional = true;
                continue;
            }
            std::string piece(1, c);
            if (c == '<') {
                size_t end = pattern.find('>', i);
                std::string word = pattern.substr(i + 1, end - i - 1);
                auto found = values.find(word);
                EXPECT_NE(found, values.end()) << "no value for <" << word << "> of " << pattern;
                piece = found == values.end() ? "x" : found->second;
                i = end;
            }
            if (!optional || keep)
                path += piece;
        }
        out.push_back(path);
        if (!had_optional)
            break;
    }
    return out;
}

// A program's reply, as much of it as the route tests compare.
struct Answer {
    int status = 0;
    std::string body;
    bool api_line = false;
};

// The replies with which a program refuses a path that is not its route
// (its marker missing, or a name that does not split off).
inline bool is_path_refusal(const Answer &a)
{
    using cgitest::error_doc;
    return (a.status == 404 && a.body == error_doc("NAME_UNKNOWN", "repository name not known")) ||
           (a.status == 400 && a.body == error_doc("NAME_INVALID", "invalid repository name")) ||
           (a.status == 404 && a.body == error_doc("UNSUPPORTED", "unknown registry API route"));
}

// Runs a program of cgi_bin on one request: method, target (path and
// query, the path taken as decoded), body, and the settings a web server
// gives every request (a client on the host itself, as a test's is). Bodies go with a length, as lighttpd sends them.
inline Answer run_route_program(const std::string &cgi_bin, const std::string &program, const std::string &method,
                                const std::string &target, const std::string &root, const std::string &access_file,
                                const std::string &body = "", const std::vector<std::string> &extra = {})
{
    size_t q = target.find('?');
    std::vector<std::string> env = {"REQUEST_METHOD=" + method,
                                    "PATH_INFO=" + target.substr(0, q),
                                    "QUERY_STRING=" + (q == std::string::npos ? "" : target.substr(q + 1)),
                                    "REQUEST_URI=" + target,
                                    "REGISTRY_STORAGE_ROOT=" + root,
                                    "REGISTRY_ACCESS_FILE=" + access_file,
                                    "REMOTE_ADDR=127.0.0.1"};
    if (!body.empty() || method == "PUT" || method == "POST" || method == "PATCH")
        env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    env.insert(env.end(), extra.begin(), extra.end());
    cgitest::Outcome out = cgitest::run_program(cgi_bin + "/" + program, env, body);
    EXPECT_TRUE(out.exited && out.status == 0) << program << " " << method << " " << target << ": " << out.err;
    cgitest::Reply reply = cgitest::parse_reply(out.out);
    EXPECT_TRUE(reply.complete) << out.out;
    Answer a;
    a.status = 200;
    a.body = reply.body;
    for (const std::string &h : reply.headers) {
        if (h.starts_with("Status: "))
            a.status = atoi(h.c_str() + 8);
        a.api_line = a.api_line || h == "Docker-Distribution-API-Version: registry/2.0";
    }
    return a;
}

// The repository every route test works on; the rules file grants it
// everything and nothing else, so a program that split its path anywhere
// but at the table's marker asks for credentials instead of serving.
inline constexpr const char kRepository[] = "routes/app";
inline constexpr const char kRules[] = "allow anonymous routes/app pull,push,delete\n";

// Seeds a storage root with one blob and a manifest tagged "latest" naming it in the
// route tests' repository, through the programs themselves; returns the
// values of the patterns' parts on that store.
inline std::map<std::string, std::string> seed_store(const std::string &cgi_bin, const std::string &root,
                                                     const std::string &access_file)
{
    const std::string repo = std::string("/v2/") + kRepository;
    const std::string blob = "route table blob";
    const std::string digest = cgitest::sha256_digest(blob);
    Answer pushed = run_route_program(cgi_bin, "v2_upload", "POST", repo + "/blobs/uploads/?digest=" + digest, root,
                                      access_file, blob);
    EXPECT_EQ(pushed.status, 201) << pushed.body;
    // The manifest names the blob: a repository's manifests name only what
    // it holds.
    const std::string body = "{\"schemaVersion\":2,\"config\":{\"digest\":\"" + digest + "\"},\"layers\":[]}";
    Answer put = run_route_program(cgi_bin, "v2_manifest", "PUT", repo + "/manifests/latest", root, access_file, body,
                                   {"CONTENT_TYPE=application/vnd.oci.image.manifest.v1+json"});
    EXPECT_EQ(put.status, 201) << put.body;
    return {{"name", kRepository},
            {"reference", "latest"},
            {"digest", digest},
            {"uuid", "0123abcd-4567-89ab-cdef-0123456789ab"},
            {"path", "no/such/route"}};
}

} // namespace routetest

#endif
