// Token authentication as the programs apply it, each run as a web server
// runs it: tokens made and signed by the openssl command line (an external
// issuer, none of the registry's code involved) accepted or refused with the
// right status and challenge, the rules on top of a token's grants, the
// catalog's scope, and the built-in token service's answers to the GET and
// POST forms, whose tokens the registry's programs then take.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "subprocess.h"

using cgitest::error_doc;
using cgitest::Reply;

namespace {

// The realm, service and issuer reach every program run through the REGISTRY_TOKEN_* variables
// that run() sets. They also reappear in the expected challenge line and in the claims that
// claims() writes, so a change here moves both sides together.
constexpr const char kRealm[] = "https://auth.example/token";
constexpr const char kService[] = "registry.test";
constexpr const char kIssuer[] = "test-issuer";
// Every key generation, signature, hash and decode in the suite runs this binary through
// run_command with an empty environment.
constexpr const char kOpenssl[] = "/usr/bin/openssl";

// CGI_BIN_DIR must be defined at compile time as a string; program names are joined to it with a
// slash.
std::string program(const char *name)
{
    return std::string(CGI_BIN_DIR) + "/" + name;
}

// Encodes in the URL-safe base64 alphabet without '=' padding, as the JWS compact form needs. Each
// 3 bytes give 4 characters, and a trailing 1 or 2 bytes give 2 or 3. Example: "ab" (0x61 0x62)
// packs to 0x616200, whose top three 6-bit groups 24, 22, 8 give "YWI".
std::string b64url(const std::string &data)
{
    static const char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    // Goes through unsigned char so that bytes of 0x80 and above do not sign-extend into the
    // packed 24-bit value.
    auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        // v holds 24 bits with the first byte highest; the shifts 18, 12, 6 and 0 take its four
        // 6-bit indices in order.
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            out += A[(v >> s) & 63];
    }
    // One byte left over: its 8 bits fill the first index and the top two bits of the second,
    // whose low four bits stay zero.
    if (data.size() - i == 1) {
        unsigned v = byte(i) << 16;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
    } else if (data.size() - i == 2) {
        // Two bytes left over: 16 bits give three indices, the last of which has its low two bits
        // zero.
        unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += A[v >> 18];
        out += A[(v >> 12) & 63];
        out += A[(v >> 6) & 63];
    }
    return out;
}

// An ECDSA signature as openssl writes it (DER: SEQUENCE of INTEGER r, s)
// into JWS's r||s, 32 bytes each.
std::string der_to_raw(const std::string &der)
{
    // The SEQUENCE length is taken to fit in one byte, so the first INTEGER starts at offset 2.
    // Each INTEGER's length is read as a single byte too.
    size_t pos = 2; // SEQUENCE tag and a short length: P-256 signatures are < 128 bytes
    std::string raw;
    for (int k = 0; k < 2; ++k) {
        // A tag other than INTEGER is recorded as a test failure, but parsing carries on.
        EXPECT_EQ(der[pos], 0x02);
        size_t len = static_cast<unsigned char>(der[pos + 1]);
        std::string v = der.substr(pos + 2, len);
        pos += 2 + len;
        // DER adds a zero byte in front of a value whose top bit is set, which makes 33 bytes.
        // Zeros beyond 32 bytes are dropped and shorter values are zero-filled on the left.
        // Example: a 31-byte r gets one zero in front, and a 33-byte r starting with zero loses
        // it.
        while (v.size() > 32 && v[0] == '\0')
            v.erase(0, 1);
        raw += std::string(32 - v.size(), '\0') + v;
    }
    return raw;
}

std::string slurp(const std::string &file)
{
    // A file that cannot be opened yields an empty string, which callers then sign, compare or
    // embed as is.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string status_of(const Reply &r)
{
    // The programs' replies are expected to put the Status header first, so the first header line
    // stands for the status. The result is empty when the reply has no header lines.
    return r.headers.empty() ? "" : r.headers[0];
}

std::string challenge_of(const Reply &r)
{
    // rfind at position 0 tests for a prefix. The whole line, header name included, is returned,
    // so callers compare it with a full expected line.
    for (const std::string &h : r.headers)
        if (h.rfind("WWW-Authenticate:", 0) == 0)
            return h;
    return "";
}

// A member of a flat JSON object, as text ("" when missing).
std::string json_string(const std::string &doc, const std::string &key)
{
    const std::string open = "\"" + key + "\":\"";
    // The first match anywhere in doc counts. Only string members are found, so a number member
    // such as expires_in gives empty. The value runs to the next double quote; with none, the rest
    // of doc is returned.
    size_t at = doc.find(open);
    if (at == std::string::npos)
        return "";
    at += open.size();
    return doc.substr(at, doc.find('"', at) - at);
}

// Keys made once for the whole suite: two trusted (a P-256 key as a PUBLIC
// KEY block, an RSA key by its self-signed certificate) and one that is not.
class TokenProgram : public cgitest::TempDirTest {
protected:
    // Runs once before the suite's first test. The keys live in their own directory, apart from
    // each test's TempDirTest directory, so every test reuses them. other.pem stays untrusted, and
    // small.pem is a 1024-bit RSA key kept for the refusal case.
    static void SetUpTestSuite()
    {
        char tmpl[] = "/tmp/token_keys_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        s_keys = tmpl;
        openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", s_keys + "/ec.pem"});
        openssl({"ec", "-in", s_keys + "/ec.pem", "-pubout", "-out", s_keys + "/ec.pub"});
        openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", s_keys + "/other.pem"});
        openssl({"ec", "-in", s_keys + "/other.pem", "-pubout", "-out", s_keys + "/other.pub"});
        openssl({"genrsa", "-out", s_keys + "/rsa.pem", "2048"});
        // The self-signed certificate carries the RSA public key into the trusted file. Its
        // subject text matches kIssuer, and it is valid for two days.
        openssl({"req", "-x509", "-new", "-key", s_keys + "/rsa.pem", "-subj", "/CN=test-issuer", "-days", "2", "-out",
                 s_keys + "/rsa.crt"});
        openssl({"genrsa", "-out", s_keys + "/small.pem", "1024"});
        // The trusted file joins a bare P-256 PUBLIC KEY block and a certificate with a comment
        // line between them. The key file the programs read therefore has other text between its
        // PEM blocks.
        std::string trusted = slurp(s_keys + "/ec.pub") + "# a comment between blocks\n" + slurp(s_keys + "/rsa.crt");
        put(s_keys + "/trusted.pem", trusted);
    }
    // Removes the shared key directory once, after the suite's last test.
    static void TearDownTestSuite() { std::filesystem::remove_all(s_keys); }

    // The arguments are taken by value so the binary's path can be put in front. ASSERT_TRUE in a
    // void helper returns only from this helper. The test is still marked failed, but the caller
    // goes on with whatever files exist.
    static void openssl(std::vector<std::string> args)
    {
        args.insert(args.begin(), kOpenssl);
        cgitest::Outcome out = cgitest::run_command(args, {});
        ASSERT_TRUE(out.exited && out.status == 0) << args[1] << ": " << out.err;
    }
    // Static so that SetUpTestSuite can use it. Only the open is asserted; the write and close
    // results go unchecked.
    static void put(const std::string &file, const std::string &text)
    {
        FILE *f = fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }

    // Each test starts with a storage root named "root" inside its own temp directory, which is
    // not created here, and with the suite's trusted file as the keys. Changing keys_file_ affects
    // only later runs in the same test.
    void SetUp() override
    {
        TempDirTest::SetUp();
        root_ = path("root");
        keys_file_ = s_keys + "/trusted.pem";
    }

    // A token signed by the openssl command line with key (a file of the
    // suite) as alg says: RS256 and ES256 by their keys, HS256 with the
    // key file's text as the secret, "none" unsigned.
    std::string sign(const std::string &header, const std::string &claims, const std::string &key)
    {
        // The signing input is the two encoded parts joined by a dot. It goes to a file because
        // openssl dgst reads the data it signs from a file.
        std::string input = b64url(header) + "." + b64url(claims);
        put(path("input"), input);
        std::string sig;
        // Any header containing the quoted word none gives the unsigned form: the token ends in an
        // empty third part, that is, a trailing dot.
        if (header.find("\"none\"") != std::string::npos) {
            sig = "";
        } else if (header.find("HS256") != std::string::npos) {
            // HS256 passes the key file's text as the HMAC secret on the command line. With
            // ec.pub, the public key text itself becomes the secret.
            openssl(
                {"dgst", "-sha256", "-binary", "-hmac", slurp(s_keys + "/" + key), "-out", path("sig"), path("input")});
            sig = slurp(path("sig"));
        } else {
            openssl({"dgst", "-sha256", "-sign", s_keys + "/" + key, "-out", path("sig"), path("input")});
            sig = slurp(path("sig"));
            // The signature form follows the key file name's prefix, not the header's alg. Files
            // starting with rsa or small keep openssl's RSA signature, and every other key is a
            // P-256 one whose DER output becomes r||s. So an RS256 header over ec.pem still gets
            // r||s.
            if (key.rfind("rsa", 0) != 0 && key.rfind("small", 0) != 0)
                sig = der_to_raw(sig);
        }
        return input + "." + b64url(sig);
    }

    // exp is now plus exp_in, so a negative exp_in makes an already expired token; the cases use
    // -30 and -120. aud and extra go in as raw JSON: aud may be a quoted string or an array, and
    // extra must start with a comma. An empty sub still writes an empty "sub" member.
    static std::string claims(const std::string &access, const std::string &sub = "carol", int64_t exp_in = 300,
                              const std::string &extra = "", const std::string &iss = kIssuer,
                              const std::string &aud = std::string("\"") + kService + "\"")
    {
        const int64_t now = time(nullptr);
        return "{\"iss\":\"" + iss + "\",\"sub\":\"" + sub + "\",\"aud\":" + aud +
               ",\"exp\":" + std::to_string(now + exp_in) + ",\"iat\":" + std::to_string(now) +
               ",\"access\":" + access + extra + "}";
    }
    static std::string repo(const std::string &name, const std::string &actions)
    {
        // actions is raw JSON placed inside the array, for example the quoted pull and push joined
        // by a comma.
        return "[{\"type\":\"repository\",\"name\":\"" + name + "\",\"actions\":[" + actions + "]}]";
    }

    // One request to a program in token mode; token empty: none sent.
    Reply run(const char *prog, const std::string &method, const std::string &path_info, const std::string &auth,
              std::vector<std::string> extra = {}, const std::string &body = "")
    {
        // The program runs with only these variables and with the test's temp directory as its
        // working directory. It is expected to exit normally with status 0 and a complete header
        // block, whatever HTTP status it answers.
        std::vector<std::string> env = {"REQUEST_METHOD=" + method,
                                        "PATH_INFO=" + path_info,
                                        "REGISTRY_STORAGE_ROOT=" + root_,
                                        std::string("REGISTRY_TOKEN_REALM=") + kRealm,
                                        std::string("REGISTRY_TOKEN_SERVICE=") + kService,
                                        std::string("REGISTRY_TOKEN_ISSUER=") + kIssuer,
                                        "REGISTRY_TOKEN_KEYS=" + keys_file_};
        // An empty auth leaves HTTP_AUTHORIZATION out entirely instead of setting it empty.
        if (!auth.empty())
            env.push_back("HTTP_AUTHORIZATION=" + auth);
        if (!body.empty())
            env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
        // A setting given again replaces the one above.
        for (const std::string &e : extra) {
            // The name keeps its '=', so REGISTRY_TOKEN_KEYS= does not match other variables that
            // merely start with that text. An entry like REGISTRY_TOKEN_ISSUER= removes the
            // setting above and adds an empty one. Each entry needs an '='; without one, npos + 1
            // wraps to 0 and the empty prefix matches every variable.
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string &have) { return have.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        cgitest::Outcome out = cgitest::run_program(program(prog), env, body, dir_);
        EXPECT_TRUE(out.exited && out.status == 0) << prog << " ended with " << out.status;
        Reply reply = cgitest::parse_reply(out.out);
        EXPECT_TRUE(reply.complete) << out.out;
        return reply;
    }

    std::string challenge(const std::string &scope, const std::string &error = "") const
    {
        // Realm and service always come first, then scope and then error, each only when given,
        // with no spaces after the commas. The comparison therefore checks order and format as
        // well as content.
        std::string line =
            std::string("WWW-Authenticate: Bearer realm=\"") + kRealm + "\",service=\"" + kService + "\"";
        if (!scope.empty())
            line += ",scope=\"" + scope + "\"";
        if (!error.empty())
            line += ",error=\"" + error + "\"";
        return line;
    }

    // A pull of team/app with token: taken (message empty), or refused
    // with the challenge and message as the reason.
    void expect_verdict(const std::string &token, const std::string &message)
    {
        // The request is always a pull of team/app, and no repository is stored, so a token that
        // passes gets the program's 404 with no challenge. A refusal must be a 401 with the
        // UNAUTHORIZED document carrying the message and an invalid_token challenge for the pull
        // scope.
        Reply r = run("v2_tags", "GET", "/v2/team/app/tags/list", "Bearer " + token);
        if (message.empty()) {
            // Allowed: the program's own answer for a repository not there.
            EXPECT_EQ(status_of(r), "Status: 404") << r.body;
            EXPECT_EQ(challenge_of(r), "");
        } else {
            EXPECT_EQ(status_of(r), "Status: 401");
            EXPECT_EQ(r.body, error_doc("UNAUTHORIZED", message));
            EXPECT_EQ(challenge_of(r), challenge("repository:team/app:pull", "invalid_token"));
        }
    }

    // Shared by this fixture and the fixtures derived from it, which add more files to the same
    // directory; it is defined just below the class.
    static std::string s_keys;
    std::string root_;
    std::string keys_file_;
};
std::string TokenProgram::s_keys;

const std::string kES = "{\"typ\":\"JWT\",\"alg\":\"ES256\"}";
const std::string kRS = "{\"typ\":\"JWT\",\"alg\":\"RS256\"}";
const std::string kPull = "\"pull\"";

// ------------------------------------------------------------- verification

TEST_F(TokenProgram, EachFaultOfATokenIsRefused)
{
    // The reference token that every mutated case is derived from.
    const std::string good = sign(kES, claims(repo("team/app", kPull)), "ec.pem");
    std::string flipped = good;
    // Changes the fifth character from the end to a different letter. That character lies inside
    // the 86-character encoded signature and carries no padding bits, so the token stays well
    // formed but its signature no longer matches.
    flipped[flipped.size() - 5] = flipped[flipped.size() - 5] == 'A' ? 'B' : 'A';
    // After base64 these 9000 bytes grow to about 12000 characters, far past the limit.
    const std::string pad(9000, 'x'); // past the 8192 bytes a token may have
    struct Case {
        const char *what;
        std::string token;
        std::string message; // empty: accepted
    };
    // Taken together, the cases expect an expiry 30 seconds past to pass and one 120 seconds past
    // to fail, and a list of audiences to pass when it contains the service. A token with no exp
    // at all is refused before any other claim is judged.
    const Case kCases[] = {
        {"ES256 by a trusted key", good, ""},
        {"RS256 by a certificate's key", sign(kRS, claims(repo("team/app", kPull)), "rsa.pem"), ""},
        {"expired within the skew", sign(kES, claims(repo("team/app", kPull), "carol", -30), "ec.pem"), ""},
        {"a list of audiences",
         sign(kES, claims(repo("team/app", kPull), "carol", 300, "", kIssuer, "[\"x\",\"registry.test\"]"), "ec.pem"),
         ""},
        {"wrong signature", flipped, "token signature not valid"},
        {"another key", sign(kES, claims(repo("team/app", kPull)), "other.pem"), "token signature not valid"},
        {"RSA key under 2048 bits", sign(kRS, claims(repo("team/app", kPull)), "small.pem"),
         "token signature not valid"},
        {"expired", sign(kES, claims(repo("team/app", kPull), "carol", -120), "ec.pem"), "token expired"},
        {"not yet valid",
         sign(kES, claims(repo("team/app", kPull), "carol", 900, ",\"nbf\":" + std::to_string(time(nullptr) + 300)),
              "ec.pem"),
         "token not yet valid"},
        {"no expiry", sign(kES, "{\"iss\":\"test-issuer\",\"aud\":\"registry.test\"}", "ec.pem"),
         "token has no expiry"},
        {"wrong audience",
         sign(kES, claims(repo("team/app", kPull), "carol", 300, "", kIssuer, "\"other.registry\""), "ec.pem"),
         "token audience is another service"},
        {"wrong issuer", sign(kES, claims(repo("team/app", kPull), "carol", 300, "", "someone-else"), "ec.pem"),
         "token issuer not trusted"},
        {"alg none", sign("{\"alg\":\"none\"}", claims(repo("team/app", kPull)), "ec.pem"),
         "token is not a signed JWT"},
        {"alg none with a signature", sign("{\"alg\":\"none\"}", claims(repo("team/app", kPull)), "ec.pem") + "AAAA",
         "token algorithm not accepted"},
        {"HS256 keyed with the public key", sign("{\"alg\":\"HS256\"}", claims(repo("team/app", kPull)), "ec.pub"),
         "token algorithm not accepted"},
        {"RS256 named, signed by the P-256 key", sign(kRS, claims(repo("team/app", kPull)), "ec.pem"),
         "token signature not valid"},
        {"ES256 named, signed by the RSA key", sign(kES, claims(repo("team/app", kPull)), "rsa.pem"),
         "token signature not valid"},
        {"truncated", good.substr(0, good.rfind('.')), "token is not a signed JWT"},
        {"truncated signature", good.substr(0, good.size() - 4), "token signature not valid"},
        {"oversized", sign(kES, claims(repo("team/app", kPull), "carol", 300, ",\"pad\":\"" + pad + "\""), "ec.pem"),
         "token too large"},
    };
    // SCOPED_TRACE labels each failure with the case's description, because all cases share one
    // request path.
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        expect_verdict(c.token, c.message);
    }
}

// What a valid token grants, and the answer where it falls short: 403 to a
// user, a challenge naming the scope to an anonymous client.
TEST_F(TokenProgram, ATokenGrantsExactlyItsActions)
{
    // OK rules out only 401 and 403, since the route's own answer depends on storage. DENIED is a
    // named subject lacking the grant. CHALLENGED is a token with an empty sub, which is expected
    // to get a 401 naming the needed scope instead of a 403.
    enum Expect { OK, DENIED, CHALLENGED };
    struct Case {
        const char *method;
        const char *prog;
        std::string path;
        std::string access;
        std::string sub;
        std::string scope; // of the challenge
        Expect expect;
    };
    const std::string tags = "/v2/team/app/tags/list";
    const std::string upload = "/v2/team/app/blobs/uploads/";
    // Upload needs pull and push, and delete asks for delete alone even with both granted. A grant
    // of type registry does not count for a repository. The base route with an empty access list
    // passes.
    const Case kCases[] = {
        {"GET", "v2_tags", tags, repo("team/app", kPull), "carol", "", OK},
        {"GET", "v2_tags", tags, repo("team/app", "\"*\""), "carol", "", OK},
        {"GET", "v2_tags", tags, repo("team/other", kPull), "carol", "", DENIED},
        {"GET", "v2_tags", tags, repo("team/app", "\"push\""), "carol", "", DENIED},
        {"GET", "v2_tags", tags, "[{\"type\":\"registry\",\"name\":\"team/app\",\"actions\":[\"*\"]}]", "carol", "",
         DENIED},
        {"GET", "v2_tags", tags, repo("team/other", kPull), "", "repository:team/app:pull", CHALLENGED},
        {"POST", "v2_upload", upload, repo("team/app", kPull), "carol", "", DENIED},
        {"POST", "v2_upload", upload, repo("team/app", kPull), "", "repository:team/app:pull,push", CHALLENGED},
        {"POST", "v2_upload", upload, repo("team/app", "\"pull\",\"push\""), "carol", "", OK},
        {"DELETE", "v2_manifest", "/v2/team/app/manifests/latest", repo("team/app", "\"pull\",\"push\""), "",
         "repository:team/app:delete", CHALLENGED},
        {"GET", "v2_base", "/v2/", "[]", "", "", OK},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " with " + c.access + " as " + c.sub);
        Reply r = run(c.prog, c.method, c.path, "Bearer " + sign(kES, claims(c.access, c.sub), "ec.pem"));
        switch (c.expect) {
        case OK:
            // substr(0, 11) keeps "Status: " and the three digits, so any reason phrase after the
            // code is ignored.
            EXPECT_NE(status_of(r).substr(0, 11), "Status: 401");
            EXPECT_NE(status_of(r).substr(0, 11), "Status: 403");
            break;
        case DENIED:
            EXPECT_EQ(status_of(r), "Status: 403");
            EXPECT_EQ(r.body, error_doc("DENIED", "requested access to the resource is denied"));
            EXPECT_EQ(challenge_of(r), "");
            break;
        case CHALLENGED:
            EXPECT_EQ(status_of(r), "Status: 401");
            EXPECT_EQ(challenge_of(r), challenge(c.scope, "insufficient_scope"));
            break;
        }
    }
}

// Without a bearer token every route asks for one, naming the scope the
// request needed (none for the base route).
TEST_F(TokenProgram, NoTokenIsAskedForOne)
{
    struct Case {
        const char *prog;
        const char *method;
        const char *path;
        std::string auth;
        std::string scope;
    };
    // REMOTE_USER is set on every run, so a user known to the web server is still asked for a
    // bearer token. Basic credentials and a bare "Bearer" with nothing after it count as no token.
    // The base route's challenge names no scope.
    const Case kCases[] = {
        {"v2_base", "GET", "/v2/", "", ""},
        {"v2_tags", "GET", "/v2/team/app/tags/list", "", "repository:team/app:pull"},
        {"v2_manifest", "PUT", "/v2/team/app/manifests/v1", "", "repository:team/app:pull,push"},
        {"v2_catalog", "GET", "/v2/_catalog", "", "registry:catalog:*"},
        // Credentials of the basic scheme are no token.
        {"v2_tags", "GET", "/v2/team/app/tags/list", "Basic YWxpY2U6c2VjcmV0", "repository:team/app:pull"},
        {"v2_tags", "GET", "/v2/team/app/tags/list", "Bearer", "repository:team/app:pull"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.prog) + " " + c.auth);
        Reply r = run(c.prog, c.method, c.path, c.auth, {"REMOTE_USER=alice"});
        EXPECT_EQ(status_of(r), "Status: 401");
        EXPECT_EQ(r.body, error_doc("UNAUTHORIZED", "authentication required"));
        EXPECT_EQ(challenge_of(r), challenge(c.scope));
    }
}

// The keys decide which issuer is trusted: the same token is taken while
// its key is configured and refused once it is not.
TEST_F(TokenProgram, ExternalIssuerTrustedByItsKeysOnly)
{
    // Signed by other.pem, which the trusted file lacks. With other.pub as the key file the token
    // passes (404, no repository); with the trusted file it gets 401.
    const std::string token = sign(kES, claims(repo("team/app", kPull)), "other.pem");
    keys_file_ = s_keys + "/other.pub";
    EXPECT_EQ(status_of(run("v2_tags", "GET", "/v2/team/app/tags/list", "Bearer " + token)), "Status: 404");
    keys_file_ = s_keys + "/trusted.pem";
    EXPECT_EQ(status_of(run("v2_tags", "GET", "/v2/team/app/tags/list", "Bearer " + token)), "Status: 401");
}

// ------------------------------------------------------------- kid and x5c

// Keys as external token servers name them, all made by openssl here: a
// certificate authority, an intermediate one and an RSA signer's
// certificate below it (whose x5c chain a token carries), and a rogue
// authority with a signer of its own.
class ExternalIssuer : public TokenProgram {
protected:
    // gtest calls only the derived SetUpTestSuite, so the base one is called first to make the
    // shared keys. Both authorities are self-signed P-256 certificates marked CA:TRUE with
    // keyCertSign. inter is signed by ca, rsa_signer by inter, and rsa_stranger by rogue.
    static void SetUpTestSuite()
    {
        TokenProgram::SetUpTestSuite();
        put(s_keys + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign\n");
        put(s_keys + "/leaf.ext", "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n");
        for (const char *ca : {"ca", "rogue"}) {
            openssl({"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", s_keys + "/" + ca + ".pem"});
            openssl({"req", "-x509", "-new", "-key", s_keys + "/" + ca + ".pem", "-subj", std::string("/CN=") + ca,
                     "-days", "2", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                     "keyUsage=critical,keyCertSign", "-out", s_keys + "/" + ca + ".crt"});
        }
        issue("inter", "ca", "ca.ext", {"ecparam", "-name", "prime256v1", "-genkey", "-noout"});
        issue("rsa_signer", "inter", "leaf.ext", {"genrsa"});
        issue("rsa_stranger", "rogue", "leaf.ext", {"genrsa"});
        // ca-bundle holds a bare key and the root, inter-bundle only the intermediate. many holds
        // two P-256 keys and the RSA certificate, so a kid has three keys to choose from.
        put(s_keys + "/ca-bundle.pem", slurp(s_keys + "/ec.pub") + slurp(s_keys + "/ca.crt"));
        put(s_keys + "/inter-bundle.pem", slurp(s_keys + "/inter.crt"));
        put(s_keys + "/many.pem",
            slurp(s_keys + "/other.pub") + slurp(s_keys + "/ec.pub") + slurp(s_keys + "/rsa.crt"));
    }

    // A key (made by keygen) and its certificate name.crt, signed by ca.
    static void issue(const std::string &name, const std::string &ca, const std::string &ext,
                      std::vector<std::string> keygen)
    {
        const std::string key = s_keys + "/" + name + ".pem";
        // keygen comes without its output; "-out key" is appended, and for genrsa the bit count
        // goes last. All issued certificates share serial 7 and take their constraints from the
        // ext file.
        keygen.insert(keygen.end(), {"-out", key});
        if (keygen[0] == "genrsa")
            keygen.push_back("2048");
        openssl(keygen);
        openssl({"req", "-new", "-key", key, "-subj", "/CN=" + name, "-out", s_keys + "/" + name + ".csr"});
        openssl({"x509", "-req", "-in", s_keys + "/" + name + ".csr", "-CA", s_keys + "/" + ca + ".crt", "-CAkey",
                 s_keys + "/" + ca + ".pem", "-set_serial", "7", "-days", "2", "-extfile", s_keys + "/" + ext, "-out",
                 s_keys + "/" + name + ".crt"});
    }

    // The x5c member of a header: each certificate's DER in plain base64.
    std::string x5c(const std::vector<std::string> &certs)
    {
        // Each certificate is turned into DER and then into single-line standard base64 (with '='
        // padding, not b64url), in the order given, signer first.
        std::string list;
        for (const std::string &cert : certs) {
            openssl({"x509", "-in", s_keys + "/" + cert + ".crt", "-outform", "DER", "-out", path("der")});
            openssl({"base64", "-A", "-in", path("der"), "-out", path("der.b64")});
            list += (list.empty() ? "\"" : ",\"") + slurp(path("der.b64")) + "\"";
        }
        return "\"x5c\":[" + list + "]";
    }

    std::string sha256_of(const std::string &data)
    {
        // Returns the raw 32-byte digest, not hex, read back from openssl's binary output file.
        put(path("hash.in"), data);
        openssl({"dgst", "-sha256", "-binary", "-out", path("hash.out"), path("hash.in")});
        return slurp(path("hash.out"));
    }

    // The docker_auth and Distribution form of a public key file's id:
    // SHA-256 of its DER, 240 bits of it in base32, groups of four.
    std::string fingerprint(const std::string &pub)
    {
        // Takes the first 30 bytes (240 bits) of the hash of the key's DER and writes 48 base32
        // characters, five bits each from the most significant end. A colon goes before every
        // fourth character after the first, giving 12 groups of four.
        openssl({"pkey", "-pubin", "-in", s_keys + "/" + pub, "-outform", "DER", "-out", path("spki")});
        const std::string hash = sha256_of(slurp(path("spki"))).substr(0, 30);
        std::string id;
        for (size_t bit = 0; bit < 240; bit += 5) {
            unsigned v = 0;
            for (size_t b = bit; b < bit + 5; ++b)
                v = v << 1 | ((static_cast<unsigned char>(hash[b / 8]) >> (7 - b % 8)) & 1);
            if (bit > 0 && bit % 20 == 0)
                id += ':';
            id += "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"[v];
        }
        return id;
    }

    // The RFC 7638 thumbprint of a P-256 public key file: its point's x and
    // y are the last 64 bytes of its DER.
    std::string thumbprint(const std::string &pub)
    {
        openssl({"pkey", "-pubin", "-in", s_keys + "/" + pub, "-outform", "DER", "-out", path("spki")});
        const std::string der = slurp(path("spki"));
        // The DER of a P-256 public key ends in the uncompressed point, so its last 64 bytes are x
        // and then y, 32 bytes each.
        const std::string xy = der.substr(der.size() - 64);
        // The JWK members appear in sorted name order with no whitespace. That fixed text is
        // hashed, and the digest is b64url-encoded.
        return b64url(sha256_of("{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + b64url(xy.substr(0, 32)) +
                                "\",\"y\":\"" + b64url(xy.substr(32)) + "\"}"));
    }
};

TEST_F(ExternalIssuer, KidSelectsAKeyAndX5cChainsToTheBundle)
{
    const std::string access = claims(repo("team/app", kPull));
    // Builds a header with typ, alg and exactly one extra member given as raw JSON text.
    auto header = [](const char *alg, const std::string &member) {
        return std::string("{\"typ\":\"JWT\",\"alg\":\"") + alg + "\"," + member + "}";
    };
    auto kid = [](const std::string &id) { return "\"kid\":\"" + id + "\""; };
    struct Case {
        const char *what;
        std::string keys; // the trusted file
        std::string token;
        std::string message; // empty: accepted
    };
    const std::string many = s_keys + "/many.pem";
    const std::string bundle = s_keys + "/ca-bundle.pem";
    // A kid must pick the signing key by fingerprint or thumbprint; naming another trusted key
    // fails the signature check. An x5c chain must reach a certificate in the file, which may be
    // an intermediate, and the token's alg must match the leaf's key. With neither member, any key
    // of the file may verify.
    const Case kCases[] = {
        {"kid: fingerprint of one of three keys", many,
         sign(header("ES256", kid(fingerprint("ec.pub"))), access, "ec.pem"), ""},
        {"kid: JWK thumbprint", many, sign(header("ES256", kid(thumbprint("ec.pub"))), access, "ec.pem"), ""},
        {"kid: another trusted key than the signer's", many,
         sign(header("ES256", kid(fingerprint("other.pub"))), access, "ec.pem"), "token signature not valid"},
        {"kid: no key of the file", many, sign(header("ES256", kid("AAAA:BBBB")), access, "ec.pem"),
         "token key id unknown"},
        {"kid: not a string", many, sign(header("ES256", "\"kid\":7"), access, "ec.pem"), "token key id unknown"},
        {"x5c: signer and intermediate to the bundle's authority", bundle,
         sign(header("RS256", x5c({"rsa_signer", "inter"})), access, "rsa_signer.pem"), ""},
        {"x5c: a chain ending at an intermediate of the file", s_keys + "/inter-bundle.pem",
         sign(header("RS256", x5c({"rsa_signer"})), access, "rsa_signer.pem"), ""},
        {"x5c: the intermediate missing", bundle, sign(header("RS256", x5c({"rsa_signer"})), access, "rsa_signer.pem"),
         "token certificate chain not trusted"},
        {"x5c: another authority's signer", bundle,
         sign(header("RS256", x5c({"rsa_stranger", "rogue"})), access, "rsa_stranger.pem"),
         "token certificate chain not trusted"},
        {"x5c: no certificate in the file", s_keys + "/ec.pub",
         sign(header("RS256", x5c({"rsa_signer", "inter"})), access, "rsa_signer.pem"),
         "token certificate chain not trusted"},
        {"x5c: signed by a key of the file, not the chain's", bundle,
         sign(header("ES256", x5c({"rsa_signer", "inter"})), access, "ec.pem"), "token signature not valid"},
        {"x5c: algorithm other than the certificate's key", bundle,
         sign(header("ES256", x5c({"rsa_signer", "inter"})), access, "rsa_signer.pem"), "token signature not valid"},
        {"x5c: not base64", bundle, sign(header("RS256", "\"x5c\":[\"*\"]"), access, "rsa_signer.pem"),
         "token certificate chain malformed"},
        {"x5c: empty", bundle, sign(header("RS256", "\"x5c\":[]"), access, "rsa_signer.pem"),
         "token certificate chain malformed"},
        {"neither: any key of the file", bundle, sign(kES, access, "ec.pem"), ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.what);
        // Each case sets its own key file, so no case depends on the one before.
        keys_file_ = c.keys;
        expect_verdict(c.token, c.message);
    }
}

// Token mode without what it needs serves nobody.
TEST_F(TokenProgram, BrokenTokenSettingsAnswer500)
{
    // A readable file that holds no key at all, unlike the missing file in the first case.
    put(path("empty.pem"), "no key here\n");
    const std::string token = "Bearer " + sign(kES, claims(repo("team/app", kPull)), "ec.pem");
    struct Case {
        std::string keys;
        std::vector<std::string> extra;
        std::string message;
    };
    // Cases: a missing file, a file with no usable key, a relative path, and an empty issuer set
    // through run's override. Each must be answered 500 with the UNKNOWN document carrying the
    // exact message.
    const Case kCases[] = {
        {path("missing.pem"), {}, "token authentication: REGISTRY_TOKEN_KEYS: file cannot be read"},
        {path("empty.pem"),
         {},
         "token authentication: REGISTRY_TOKEN_KEYS: no RSA (2048 bits or more) or P-256 public key"},
        {"keys.pem", {}, "token authentication: REGISTRY_TOKEN_KEYS: must be an absolute path"},
        {s_keys + "/trusted.pem", {"REGISTRY_TOKEN_ISSUER="}, "token authentication: REGISTRY_TOKEN_ISSUER: not set"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.message);
        keys_file_ = c.keys;
        // Both the base route, which needs no scope, and a repository route must refuse; the token
        // itself is valid.
        for (const char *prog : {"v2_base", "v2_tags"}) {
            Reply r =
                run(prog, "GET", strcmp(prog, "v2_base") == 0 ? "/v2/" : "/v2/team/app/tags/list", token, c.extra);
            EXPECT_EQ(status_of(r), "Status: 500");
            EXPECT_EQ(r.body, error_doc("UNKNOWN", c.message));
        }
    }
}

// ------------------------------------------------------------- rules and catalog

TEST_F(TokenProgram, RulesStillApplyToTheTokensSubject)
{
    put(path("rules"), "allow carol team/* pull\nallow * public/* pull\n");
    const std::vector<std::string> rules = {"REGISTRY_ACCESS_FILE=" + path("rules")};
    const std::string both = "[{\"type\":\"repository\",\"name\":\"team/app\",\"actions\":[\"*\"]},"
                             "{\"type\":\"repository\",\"name\":\"secret/app\",\"actions\":[\"*\"]}]";
    struct Case {
        const char *method;
        const char *prog;
        const char *path;
        const char *sub;
        const char *status;
    };
    const Case kCases[] = {
        {"GET", "v2_tags", "/v2/team/app/tags/list", "carol", "Status: 404"},
        {"POST", "v2_upload", "/v2/team/app/blobs/uploads/", "carol", "Status: 403"},
        {"GET", "v2_tags", "/v2/secret/app/tags/list", "carol", "Status: 403"},
        {"GET", "v2_tags", "/v2/team/app/tags/list", "dave", "Status: 403"},
        {"GET", "v2_tags", "/v2/team/app/tags/list", "", "Status: 401"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path + " as " + c.sub);
        Reply r = run(c.prog, c.method, c.path, "Bearer " + sign(kES, claims(both, c.sub), "ec.pem"), rules);
        EXPECT_EQ(status_of(r), c.status);
    }
}

TEST_F(TokenProgram, CatalogNeedsItsScopeAndListsWhatTheRulesAllow)
{
    // A repository is made to exist just by its _manifests directory, with nothing inside it.
    for (const char *name : {"team/app", "secret/app", "public/app"})
        std::filesystem::create_directories(root_ + "/repositories/" + name + "/_manifests");
    put(path("rules"), "allow carol team/* pull\nallow * public/* pull\n");
    const std::vector<std::string> rules = {"REGISTRY_ACCESS_FILE=" + path("rules")};
    const std::string catalog = "[{\"type\":\"registry\",\"name\":\"catalog\",\"actions\":[\"*\"]}]";

    // With the catalog grant, the list holds only the repositories the rules let this subject
    // pull, in sorted order, so secret/app is left out.
    Reply listed = run("v2_catalog", "GET", "/v2/_catalog", "Bearer " + sign(kES, claims(catalog), "ec.pem"), rules);
    EXPECT_EQ(status_of(listed), "Status: 200 OK");
    EXPECT_EQ(listed.body, "{\"repositories\":[\"public/app\",\"team/app\"]}\n");

    // These two runs pass no rules file. A repository grant alone gets 403 for a named subject and
    // a 401 challenge naming the catalog scope for an empty one.
    Reply user =
        run("v2_catalog", "GET", "/v2/_catalog", "Bearer " + sign(kES, claims(repo("team/app", kPull)), "ec.pem"));
    EXPECT_EQ(status_of(user), "Status: 403");
    Reply anonymous =
        run("v2_catalog", "GET", "/v2/_catalog", "Bearer " + sign(kES, claims(repo("team/app", kPull), ""), "ec.pem"));
    EXPECT_EQ(status_of(anonymous), "Status: 401");
    EXPECT_EQ(challenge_of(anonymous), challenge("registry:catalog:*", "insufficient_scope"));
}

// ------------------------------------------------------------- the token service

class TokenService : public TokenProgram {
protected:
    // A request to the token service: the web server's user (empty: none),
    // the query of a GET or the form of a POST.
    Reply ask(const std::string &method, const std::string &user, const std::string &form,
              std::vector<std::string> extra = {})
    {
        // Only the signing key is set here; realm, service, issuer and keys come from run(). The
        // entries go to run() as overrides, so a later REGISTRY_TOKEN_SIGNING_KEY in extra
        // replaces this one. run() adds CONTENT_LENGTH for a POST body.
        std::vector<std::string> env = {"REGISTRY_TOKEN_SIGNING_KEY=" + s_keys + "/" + signing_key_};
        if (!user.empty())
            env.push_back("REMOTE_USER=" + user);
        if (method == "GET")
            env.push_back("QUERY_STRING=" + form);
        else
            env.push_back("CONTENT_TYPE=application/x-www-form-urlencoded");
        env.insert(env.end(), extra.begin(), extra.end());
        return run("v2_token", method, "/v2/token", "", env, method == "GET" ? "" : form);
    }
    // The claims of a token, decoded by the openssl command line.
    std::string claims_of(const std::string &token)
    {
        // Takes the middle part between the first two dots and maps b64url back to standard
        // base64. It restores '=' to a multiple of four characters and decodes with openssl.
        // Example: a 22-character part gets two '='.
        std::string part = token.substr(token.find('.') + 1);
        part = part.substr(0, part.find('.'));
        std::replace(part.begin(), part.end(), '-', '+');
        std::replace(part.begin(), part.end(), '_', '/');
        while (part.size() % 4)
            part += '=';
        put(path("claims.b64"), part + "\n");
        openssl({"base64", "-d", "-A", "-in", path("claims.b64"), "-out", path("claims.json")});
        return slurp(path("claims.json"));
    }
    // Tests may switch this before ask(); it names a file in the suite's key directory.
    std::string signing_key_ = "ec.pem";
};

TEST_F(TokenService, GetGrantsWhatTheRulesAllowOfTheScope)
{
    put(path("rules"), "allow carol team/* pull,push\nallow anonymous public/* pull,push\n");
    const std::vector<std::string> rules = {"REGISTRY_ACCESS_FILE=" + path("rules")};
    struct Case {
        std::string user;
        std::string query;
        std::string access; // the token's access claim
    };
    // Actions beyond the rules (delete) are dropped, and a scope the rules do not allow, such as
    // secret/x, is left out. Scopes may repeat or be joined by '+', URL-encoded or not. When
    // nothing is granted, the claims carry no access member at all.
    const Case kCases[] = {
        {"carol", "service=registry.test&scope=repository:team/app:pull,push,delete&account=carol",
         "[{\"type\":\"repository\",\"name\":\"team/app\",\"actions\":[\"pull\",\"push\"]}]"},
        {"carol", "scope=repository%3Ateam%2Fapp%3Apull&scope=repository:secret/x:pull+registry:catalog:*",
         "[{\"type\":\"repository\",\"name\":\"team/app\",\"actions\":[\"pull\"]},"
         "{\"type\":\"registry\",\"name\":\"catalog\",\"actions\":[\"*\"]}]"},
        // Anonymous clients get pull at most, whatever the rules say.
        {"", "scope=repository:public/app:pull,push",
         "[{\"type\":\"repository\",\"name\":\"public/app\",\"actions\":[\"pull\"]}]"},
        {"", "scope=repository:team/app:pull", ""},
        {"carol", "service=registry.test", ""},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.user + " " + c.query);
        Reply r = ask("GET", c.user, c.query, rules);
        ASSERT_EQ(status_of(r), "Status: 200 OK") << r.body;
        EXPECT_NE(std::find(r.headers.begin(), r.headers.end(), "Cache-Control: no-store"), r.headers.end());
        const std::string token = json_string(r.body, "token");
        EXPECT_EQ(json_string(r.body, "access_token"), token);
        // 300 is the lifetime expected when REGISTRY_TOKEN_LIFETIME is not set. issued_at has 20
        // characters, as a UTC time of the form dddd-dd-ddTdd:dd:ddZ has.
        EXPECT_NE(r.body.find("\"expires_in\":300,"), std::string::npos);
        EXPECT_EQ(json_string(r.body, "issued_at").size(), 20u);
        EXPECT_EQ(r.body.find("refresh_token"), std::string::npos);
        const std::string got = claims_of(token);
        EXPECT_EQ(json_string(got, "iss"), kIssuer);
        EXPECT_EQ(json_string(got, "aud"), kService);
        EXPECT_EQ(json_string(got, "sub"), c.user);
        const size_t access = got.find(",\"access\":");
        // access + 10 skips the 10 characters of the comma and the quoted access name with its
        // colon. Leaving off one more character drops the closing brace, so access must be the
        // last member.
        EXPECT_EQ(access == std::string::npos ? "" : got.substr(access + 10, got.size() - access - 11), c.access);
    }
}

// The service's tokens are what the registry takes, RS256 and ES256 alike.
TEST_F(TokenService, ItsTokensOpenTheRegistry)
{
    // The key file trusts both signing keys, so tokens of either algorithm should verify.
    put(path("keys.pem"), slurp(s_keys + "/ec.pub") + slurp(s_keys + "/rsa.crt"));
    keys_file_ = path("keys.pem");
    for (const char *key : {"ec.pem", "rsa.pem"}) {
        SCOPED_TRACE(key);
        signing_key_ = key;
        // A push grant opens an upload (202), while delete stays 403 because the subject is named
        // but lacks the action.
        Reply r = ask("GET", "carol", "scope=repository:team/app:pull,push");
        const std::string token = json_string(r.body, "token");
        EXPECT_EQ(status_of(run("v2_upload", "POST", "/v2/team/app/blobs/uploads/", "Bearer " + token)),
                  "Status: 202 Accepted");
        EXPECT_EQ(status_of(run("v2_manifest", "DELETE", "/v2/team/app/manifests/x", "Bearer " + token)),
                  "Status: 403");
    }
}

TEST_F(TokenService, PostPasswordAndRefreshForms)
{
    // The password grant needs the web server's user; the form's password is
    // never what decides.
    Reply none = ask("POST", "", "grant_type=password&username=carol&password=x&service=registry.test");
    EXPECT_EQ(status_of(none), "Status: 401");
    EXPECT_EQ(challenge_of(none), "WWW-Authenticate: Basic realm=\"registry\"");
    // A form username other than the web server's user is expected to give 400, not 401.
    Reply other = ask("POST", "carol", "grant_type=password&username=mallory&password=x");
    EXPECT_EQ(status_of(other), "Status: 400");

    Reply login = ask("POST", "carol",
                      "grant_type=password&username=carol&password=x&service=registry.test&client_id=docker"
                      "&access_type=offline&scope=repository%3Ateam%2Fapp%3Apull%2Cpush");
    ASSERT_EQ(status_of(login), "Status: 200 OK") << login.body;
    EXPECT_EQ(json_string(login.body, "scope"), "repository:team/app:pull,push");
    // Only a login with access_type=offline is expected to return a refresh token.
    const std::string refresh = json_string(login.body, "refresh_token");
    ASSERT_FALSE(refresh.empty());
    // A refresh token is for the token service, not the registry.
    EXPECT_EQ(status_of(run("v2_base", "GET", "/v2/", "Bearer " + refresh)), "Status: 401");
    EXPECT_EQ(status_of(run("v2_base", "GET", "/v2/", "Bearer " + json_string(login.body, "access_token"))),
              "Status: 200 OK");

    // Later, without a password: the refresh token names the user.
    Reply again = ask("POST", "",
                      "grant_type=refresh_token&service=registry.test&refresh_token=" + refresh +
                          "&scope=repository:team/app:pull");
    ASSERT_EQ(status_of(again), "Status: 200 OK") << again.body;
    EXPECT_EQ(json_string(claims_of(json_string(again.body, "access_token")), "sub"), "carol");
    EXPECT_EQ(json_string(again.body, "scope"), "repository:team/app:pull");

    struct Case {
        std::string form;
        std::string status;
    };
    // A damaged, missing or wrong kind of refresh token gives 401. An unknown grant type or
    // another service gives 400. Only the status prefix is compared.
    const Case kRefused[] = {
        {"grant_type=refresh_token&refresh_token=" + refresh.substr(0, refresh.size() - 3), "Status: 401"},
        // An access token is no refresh token.
        {"grant_type=refresh_token&refresh_token=" + json_string(login.body, "access_token"), "Status: 401"},
        {"grant_type=refresh_token", "Status: 401"},
        {"grant_type=client_credentials", "Status: 400"},
        {"grant_type=password&service=another", "Status: 400"},
    };
    for (const Case &c : kRefused) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(status_of(ask("POST", "carol", c.form)).substr(0, 11), c.status);
    }
    // A GET for offline use gets a refresh token too, an anonymous one never.
    EXPECT_FALSE(json_string(ask("GET", "carol", "offline_token=true").body, "refresh_token").empty());
    // With no web server user, a GET asking for offline use gets no refresh token.
    EXPECT_EQ(json_string(ask("GET", "", "offline_token=true").body, "refresh_token"), "");
    // Asking in a GET for an account other than the web server's user is expected to give 403.
    EXPECT_EQ(status_of(ask("GET", "carol", "account=mallory")), "Status: 403");
}

TEST_F(TokenService, WithoutItsSettingsServesNobody)
{
    struct Case {
        std::vector<std::string> extra;
        std::string message;
    };
    // The cases are an empty signing key setting, a public key where a private one is needed, and
    // a lifetime of 5 seconds, outside the allowed 30 to 3600.
    const Case kCases[] = {
        {{"REGISTRY_TOKEN_SIGNING_KEY="}, "token authentication: REGISTRY_TOKEN_SIGNING_KEY: not set"},
        {{"REGISTRY_TOKEN_SIGNING_KEY=" + s_keys + "/ec.pub"},
         "token authentication: REGISTRY_TOKEN_SIGNING_KEY: not an RSA (2048 bits or more) or P-256 private key"},
        {{"REGISTRY_TOKEN_LIFETIME=5"}, "token service: REGISTRY_TOKEN_LIFETIME must be 30 to 3600 seconds"},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.message);
        // The empty query asks for no scope, so any 500 comes from the settings alone.
        Reply r = ask("GET", "carol", "", c.extra);
        EXPECT_EQ(status_of(r), "Status: 500");
        EXPECT_EQ(r.body, error_doc("UNKNOWN", c.message));
    }
}

} // namespace
