// Token mode behind each web server (REG_E2E_SERVER) and in both modes:
// what the server's configuration decides. The challenge reaches the
// client; only the token route asks for a password, and a wrong one there
// gets no token; a token it gives pushes and pulls on the other routes,
// which get the bearer token and never a user name of their own; anonymous
// tokens pull only what the rules allow; over TLS the realm is https.
// What the programs decide of tokens is tested by tests/cgi/token_cgi_test.
#include <fstream>

#include "robust_client.h"

using namespace e2e;

namespace {

constexpr const char kHtpasswd[] = "/usr/bin/htpasswd";
constexpr const char kOpenssl[] = "/usr/bin/openssl";
constexpr const char kAlicePassword[] = "open sesame: 1";
// alice may do anything, anyone without credentials pull below public/.
constexpr const char kRules[] = "allow alice * pull,push,delete\n"
                                "allow anonymous public/* pull\n";

std::string basic(const std::string &user, const std::string &password)
{
    return "Authorization: Basic " + base64(user + ":" + password);
}

std::string bearer(const std::string &token)
{
    return "Authorization: Bearer " + token;
}

const std::string kContentType = std::string("Content-Type: ") + kOciType;

// The "token" member of a token answer; "" when there is none.
std::string token_of(const Response &r)
{
    const std::string key = "\"token\":\"";
    const size_t at = r.body.find(key);
    if (r.status != 200 || at == std::string::npos)
        return "";
    return r.body.substr(at + key.size(), r.body.find('"', at + key.size()) - at - key.size());
}

class TokenFrontEnd : public LighttpdTest {
protected:
    TokenFrontEnd() { hold_named_blobs_ = true; }
    static void SetUpTestSuite()
    {
        for (const char *tool : {kHtpasswd, kOpenssl})
            ASSERT_EQ(access(tool, X_OK), 0) << tool << " is missing (scripts/setup.sh test installs it)";
        char tmpl[] = "/tmp/reg_token_fe.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_dir = tmpl;
        // Apache's workers, started as root, read these as www-data.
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
    bool token_auth() override { return true; }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string challenge(const std::string &scheme) const
    {
        return "Bearer realm=\"" + scheme + "://" + host() + "/v2/token\",service=\"" + host() + "\"";
    }

    // One exchange in plain HTTP, with a length on every method that may
    // carry a body (lighttpd wants one).
    Response request(const std::string &method, const std::string &target, std::vector<std::string> headers,
                     const std::string &body = "")
    {
        if (body.empty() && method == "POST")
            headers.push_back("Content-Length: 0");
        return http(method, target, body, headers);
    }
    Response token_get(const std::string &scope, const std::vector<std::string> &headers)
    {
        return request("GET", "/v2/token?service=" + host() + "&scope=" + scope, headers);
    }

    static std::string s_dir;
};
std::string TokenFrontEnd::s_dir;

class TokenFrontEndTls : public TokenFrontEnd {
protected:
    std::string tls_cert() override { return s_dir + "/certs/server.crt"; }
    std::string tls_key() override { return s_dir + "/certs/server.key"; }
};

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
    const std::string ca = s_dir + "/certs/ca.crt";
    Response r = https_at(port_, ca, "GET", "/v2/");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.get("WWW-Authenticate"), challenge("https"));
    r = https_at(port_, ca, "GET", "/v2/token?service=" + host() + "&scope=repository:team/app:pull,push",
                 {basic("alice", kAlicePassword)});
    const std::string token = token_of(r);
    ASSERT_FALSE(token.empty()) << r.status_line << r.body;
    const std::string body = manifest('d');
    hold_for_manifest("/v2/team/app/manifests/v1", body);
    r = https_at(port_, ca, "PUT", "/v2/team/app/manifests/v1", {bearer(token), kContentType}, body);
    EXPECT_EQ(r.status, 201) << r.body;
    r = https_at(port_, ca, "GET", "/v2/team/app/manifests/v1", {bearer(token)});
    EXPECT_EQ(r.body, body);
}

} // namespace
