// Everything that routes requests agrees with the routes table
// (endpoint/routes.def): every program it names is built, the route table
// of docs/api.md lists exactly its routes and methods, the generated
// lighttpd configuration sends every path of every route to its program,
// and each program, run directly, serves its routes' paths with the
// table's methods, splits them at the table's marker and answers 405 to
// every other method.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>

#include "route_table.h"

using routetest::Answer;
using routetest::Route;

namespace {

std::vector<Route> table()
{
    return routetest::read_routes(ROUTES_FILE);
}

TEST(RouteTable, EveryProgramIsBuilt)
{
    for (const std::string &prog : routetest::route_programs(table())) {
        std::string file = std::string(CGI_BIN_DIR) + "/" + prog;
        struct stat st;
        EXPECT_TRUE(stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(file.c_str(), X_OK) == 0)
            << file << " is routed to but was not built";
    }
}

// A row of the docs table: | `program` | `GET`, `HEAD` | `/path[?query]` | ...
struct DocRow {
    std::string program;
    std::vector<std::string> methods; // empty: "any"
    std::string path;                 // without the query
    std::string text;
};

std::string trim(std::string s)
{
    s.erase(0, s.find_first_not_of(" \t"));
    s.erase(s.find_last_not_of(" \t") + 1);
    return s;
}

std::string unquote(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), '`'), s.end());
    return s;
}

std::vector<DocRow> docs_rows()
{
    std::ifstream in(API_DOCS_FILE);
    EXPECT_TRUE(in) << API_DOCS_FILE;
    std::vector<DocRow> rows;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == "<!-- routes:begin -->" || line == "<!-- routes:end -->") {
            inside = line == "<!-- routes:begin -->";
            continue;
        }
        if (!inside || line.starts_with("|---") || line.starts_with("| program |"))
            continue;
        std::vector<std::string> cells;
        std::istringstream split(line);
        for (std::string cell; std::getline(split, cell, '|');)
            cells.push_back(trim(cell));
        EXPECT_GE(cells.size(), 4u) << line;
        if (cells.size() < 4)
            continue;
        DocRow row{unquote(cells[1]), {}, unquote(cells[3]), line};
        if (cells[2] != "any") {
            std::istringstream list(unquote(cells[2]));
            for (std::string m; std::getline(list, m, ',');)
                row.methods.push_back(trim(m));
        }
        row.path = row.path.substr(0, std::min(row.path.find("[?"), row.path.find('?')));
        rows.push_back(row);
    }
    EXPECT_FALSE(rows.empty()) << "no route table between the routes markers of " << API_DOCS_FILE;
    return rows;
}

// Each row names a route of the table by its program and path, with
// methods of that route, and the rows of a route cover all its methods.
TEST(RouteTable, DocsTable)
{
    const std::vector<Route> routes = table();
    std::map<size_t, std::set<std::string>> documented;
    std::set<size_t> any_documented;
    for (const DocRow &row : docs_rows()) {
        SCOPED_TRACE(row.text);
        size_t found = routes.size();
        for (size_t i = 0; i < routes.size() && found == routes.size(); i++) {
            std::map<std::string, std::string> as_written;
            for (size_t at = routes[i].pattern.find('<'); at != std::string::npos;
                 at = routes[i].pattern.find('<', at + 1)) {
                std::string word = routes[i].pattern.substr(at + 1, routes[i].pattern.find('>', at) - at - 1);
                as_written[word] = "<" + word + ">";
            }
            std::vector<std::string> paths = routetest::instances(routes[i].pattern, as_written);
            if (routes[i].program == row.program && std::find(paths.begin(), paths.end(), row.path) != paths.end())
                found = i;
        }
        ASSERT_LT(found, routes.size()) << "the row names no route of the table";
        const Route &route = routes[found];
        if (route.any_method() || row.methods.empty()) {
            EXPECT_EQ(route.any_method(), row.methods.empty()) << "\"any\" in one but not the other";
            any_documented.insert(found);
        }
        for (const std::string &m : row.methods) {
            EXPECT_TRUE(route.serves(m)) << m << " is not a method of " << route.pattern;
            documented[found].insert(m);
        }
    }
    for (size_t i = 0; i < routes.size(); i++) {
        SCOPED_TRACE(routes[i].pattern);
        if (routes[i].any_method()) {
            EXPECT_TRUE(any_documented.count(i)) << "route missing from the docs";
            continue;
        }
        EXPECT_EQ(documented[i], std::set<std::string>(routes[i].methods.begin(), routes[i].methods.end()))
            << "the docs do not list every method of the route";
    }
}

// The configuration of lighttpd_conf.sh, in both modes.
class LighttpdConfig : public cgitest::TempDirTest {
protected:
    cgitest::Outcome generate(const std::string &mode, const std::string &cgi_dir)
    {
        return cgitest::run_command(
            {"/bin/sh", LIGHTTPD_CONF_SCRIPT, path("lighttpd.conf"), "5000", path("storage"), cgi_dir, mode},
            {"PATH=/usr/bin:/bin"});
    }

    // The url.rewrite-once rules, in order: pattern and target.
    std::vector<std::pair<std::string, std::string>> rewrite_rules()
    {
        static const std::regex kRule(R"re(^\s*"((?:[^"\\]|\\.)*)"\s*=>\s*"([^"]*)",?\s*$)re");
        std::ifstream in(path("lighttpd.conf"));
        std::vector<std::pair<std::string, std::string>> rules;
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("url.rewrite-once = ("))
                inside = true;
            else if (inside && line == ")")
                break;
            std::smatch m;
            if (inside && std::regex_match(line, m, kRule))
                rules.emplace_back(m[1], m[2]);
        }
        EXPECT_FALSE(rules.empty()) << "no url.rewrite-once rules";
        return rules;
    }
};

// Where lighttpd sends a request target: the target of the first rule
// that matches, with $1 and $2 filled in ("" when none matches).
std::string rewrite(const std::vector<std::pair<std::string, std::string>> &rules, const std::string &target)
{
    for (const auto &[pattern, to] : rules) {
        std::smatch m;
        if (!std::regex_search(target, m, std::regex(pattern)))
            continue;
        std::string out;
        for (size_t i = 0; i < to.size(); i++) {
            if (to[i] == '$' && i + 1 < to.size() && isdigit(static_cast<unsigned char>(to[i + 1])))
                out += m[to[++i] - '0'].str();
            else
                out += to[i];
        }
        return out;
    }
    return "";
}

TEST_F(LighttpdConfig, EveryRouteReachesItsProgram)
{
    const std::map<std::string, std::string> values = {
        {"name", "a/b"}, {"reference", "v1"}, {"digest", "sha256:" + std::string(64, 'a')},
        {"uuid", "u"},   {"path", "x/y"},
    };
    for (const char *mode : {"cgi", "fastcgi"}) {
        SCOPED_TRACE(mode);
        cgitest::Outcome gen = generate(mode, CGI_BIN_DIR);
        ASSERT_EQ(gen.status, 0) << gen.err;
        const auto rules = rewrite_rules();
        for (const Route &route : table()) {
            for (const std::string &p : routetest::instances(route.pattern, values)) {
                for (const std::string &target : {p, p + "?n=1&last=a"}) {
                    SCOPED_TRACE(target);
                    EXPECT_EQ(rewrite(rules, target), "/cgi-bin/" + route.program + target);
                }
            }
        }
        if (std::string(mode) == "fastcgi") {
            std::ifstream in(path("lighttpd.conf"));
            const std::string conf{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            for (const std::string &prog : routetest::route_programs(table())) {
                // Uploads run as CGI in this mode too, a process per upload.
                if (prog == "v2_upload") {
                    EXPECT_NE(conf.find("\"^/cgi-bin/(" + prog + ")(/|$)\" {\n    cgi.assign"), std::string::npos);
                    EXPECT_EQ(conf.find("\"/cgi-bin/" + prog + "\" => (("), std::string::npos);
                    continue;
                }
                EXPECT_NE(conf.find("\"/cgi-bin/" + prog + "\" => (("), std::string::npos) << prog;
                EXPECT_NE(conf.find("\"bin-path\" => \"" CGI_BIN_DIR "/" + prog + "\""), std::string::npos) << prog;
            }
        }
    }
}

// Under FastCGI every program is started with the server: one missing
// from the directory is told, not left to a socket nothing listens on.
TEST_F(LighttpdConfig, FastcgiNeedsEveryProgram)
{
    const std::vector<std::string> programs = routetest::route_programs(table());
    for (const std::string &missing : programs) {
        SCOPED_TRACE(missing);
        const std::string dir = path("cgi-" + missing);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (const std::string &prog : programs) {
            if (prog != missing) {
                ASSERT_EQ(symlink((std::string(CGI_BIN_DIR) + "/" + prog).c_str(), (dir + "/" + prog).c_str()), 0);
            }
        }
        cgitest::Outcome gen = generate("fastcgi", dir);
        EXPECT_NE(gen.status, 0);
        EXPECT_NE(gen.err.find(dir + "/" + missing + " is missing"), std::string::npos) << gen.err;
        EXPECT_EQ(generate("cgi", dir).status, 0);
    }
}

// Each program run directly on its routes' paths, on a seeded store.
class RoutePrograms : public cgitest::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        rules_ = path("access");
        put_file(rules_, routetest::kRules);
        values_ = routetest::seed_store(CGI_BIN_DIR, path("storage"), rules_);
    }

    Answer run(const Route &route, const std::string &method, const std::string &target)
    {
        return routetest::run_route_program(CGI_BIN_DIR, route.program, method, target, path("storage"), rules_);
    }

    std::string rules_;
    std::map<std::string, std::string> values_;
};

// A listed method is served on one of the route's paths at least (an
// upload is started without an ID and continued with one): the program
// took the path as its own, at the marker, and did not answer 405. Every
// other method is 405 on every path of the route.
TEST_F(RoutePrograms, ServeTheTableMethodsAtTheTableMarker)
{
    for (const Route &route : table()) {
        SCOPED_TRACE(route.pattern + " " + route.program);
        const std::vector<std::string> paths = routetest::instances(route.pattern, values_);
        std::optional<Answer> any_answer;
        for (const char *method : routetest::kMethods) {
            SCOPED_TRACE(method);
            bool served = false;
            for (const std::string &p : paths) {
                SCOPED_TRACE(p);
                Answer a = run(route, method, p);
                EXPECT_TRUE(a.api_line);
                if (route.any_method()) {
                    // The catch-all: the same answer for every method.
                    if (!any_answer)
                        any_answer = a;
                    EXPECT_EQ(a.status, any_answer->status);
                    EXPECT_EQ(a.body, any_answer->body);
                    served = true;
                } else if (!route.serves(method)) {
                    EXPECT_EQ(a.status, 405) << a.body;
                } else {
                    served = served ||
                             (a.status != 405 && a.status != 401 && a.status != 403 && !routetest::is_path_refusal(a));
                }
            }
            if (route.serves(method)) {
                EXPECT_TRUE(served) << "the program does not serve a method its route lists";
            }
        }
    }
}

// The same paths with any one letter of the route's literal text in
// capitals (of the marker, or of the path of a route without a name) are
// refused as no path of the program's: the program needs every character
// of the table's marker, so its own is not a shorter one. The catch-all
// serves every path alike and has nothing to refuse.
TEST_F(RoutePrograms, RefuseTheirPathsWithAnyLetterChanged)
{
    for (const Route &route : table()) {
        if (route.any_method())
            continue;
        for (size_t i = 0; i < route.pattern.size(); i++) {
            if (route.pattern[i] == '<')
                i = route.pattern.find('>', i);
            if (!islower(static_cast<unsigned char>(route.pattern[i])))
                continue;
            std::string changed = route.pattern;
            changed[i] = static_cast<char>(toupper(static_cast<unsigned char>(changed[i])));
            for (const std::string &p : routetest::instances(changed, values_)) {
                SCOPED_TRACE(route.program + " " + p);
                Answer a = run(route, route.methods.front(), p);
                EXPECT_TRUE(routetest::is_path_refusal(a)) << a.status << " " << a.body;
            }
        }
    }
}

} // namespace
