// The registry's own token service, run as a CGI program: GET /v2/token
// (the protocol's form: service, scope repeated, account, offline_token) and
// POST /v2/token (the OAuth2 form: grant_type password or refresh_token)
// answer a signed bearer token for the registry's routes in token mode.
//
// Who asks is the web server's business, as it is for the registry in basic
// mode: it checks the password and hands the user over as REMOTE_USER; a
// request it lets through without credentials gets an anonymous token. The
// token grants, of what was asked, what the access rules let that user do
// (everything, without rules), and never more than pull to an anonymous
// client, which the web server lets no further than reads. The catalog scope
// is granted to whoever asks: the catalog lists only what the rules let its
// user pull. A refresh token, asked for with offline_token or access_type
// offline by an authenticated user, stands for that user's password in a
// later POST; its grants are worked out afresh under the rules of the time.
//
// Settings: REGISTRY_TOKEN_ISSUER and REGISTRY_TOKEN_SERVICE (what tokens
// name as iss and aud), REGISTRY_TOKEN_SIGNING_KEY (the PEM private key,
// RSA or P-256) and REGISTRY_TOKEN_LIFETIME (seconds, default 300).
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "hv_cgi.h"
#include "oci_access.h"
#include "oci_common.h"
#include "oci_headers.h"
#include "oci_request.h"
#include "oci_token.h"

namespace {

constexpr int64_t LIFETIME_DEFAULT = 300;
constexpr int64_t LIFETIME_MIN = 30;
constexpr int64_t LIFETIME_MAX = 3600;
// A refresh token stands in for a password a day at most.
constexpr int64_t REFRESH_LIFETIME = 86400;
// A POST form: a refresh token and a few words, with room to spare.
constexpr uint64_t FORM_MAX = 4 * OCI_TOKEN_MAX;
// One parameter's decoded value: a refresh token, or a scope list.
constexpr size_t VALUE_BUF = OCI_TOKEN_MAX + 1;
// Scope parameters read, and scopes in one of them.
constexpr size_t SCOPE_PARAMS_MAX = 32;
// "YYYY-MM-DDTHH:MM:SSZ" and its NUL.
constexpr size_t RFC3339_BUF = 32;

// The request's parameters: the query string of a GET, the body of a POST.
struct form {
    std::string text;
};

// The index-th value of name, or null when there is none. A value cut to
// fit is refused: no parameter here may be shortened into another.
const char *param(const form &f, const char *name, size_t index, char *buf)
{
    const int found = cgi_form_value(f.text.c_str(), name, index, buf, VALUE_BUF);
    if (found < 0)
        oci_send_error(400, "UNSUPPORTED", "token request parameter too long");
    return found > 0 ? buf : nullptr;
}

form read_form(const char *method)
{
    form f;
    if (strcmp(method, "GET") == 0) {
        f.text = cgi_env("QUERY_STRING", "");
        return f;
    }
    std::string_view type = cgi_env("CONTENT_TYPE", "");
    type = type.substr(0, type.find(';'));
    if (type != "application/x-www-form-urlencoded")
        oci_send_error(400, "UNSUPPORTED", "token request body must be application/x-www-form-urlencoded");
    oci_body body(FORM_MAX);
    if (body.length() > FORM_MAX)
        oci_send_error(413, "UNSUPPORTED", "token request body too large");
    f.text.resize(static_cast<size_t>(body.length()));
    if (fread(f.text.data(), 1, f.text.size(), body.stream()) != f.text.size())
        oci_send_error(400, "SIZE_INVALID", "token request body shorter than its length");
    // The form is text: a NUL would end it early.
    if (f.text.find('\0') != std::string::npos)
        oci_send_error(400, "UNSUPPORTED", "token request body holds a NUL byte");
    return f;
}

int64_t lifetime_setting()
{
    const char *text = cgi_setting("REGISTRY_TOKEN_LIFETIME", "");
    if (text[0] == '\0')
        return LIFETIME_DEFAULT;
    uint64_t value = 0;
    if (!oci_parse_content_length(text, &value) || value < LIFETIME_MIN || value > LIFETIME_MAX)
        oci_send_error(500, "UNKNOWN", "token service: REGISTRY_TOKEN_LIFETIME must be 30 to 3600 seconds");
    return static_cast<int64_t>(value);
}

const char *required_setting(const char *name)
{
    const char *value = cgi_setting(name, "");
    if (value[0] == '\0') {
        char message[128];
        hv_snprintf(message, sizeof message, "token service: %s: not set", name);
        oci_send_error(500, "UNKNOWN", message);
    }
    return value;
}

// What the token grants: the scopes asked for, each cut down to what the
// user may do. Scopes of one resource are merged; what grants nothing is
// left out.
struct grants {
    oci_token_access access[OCI_TOKEN_ACCESS_MAX];
    int count = 0;
};

void grant(grants *g, const oci_token_access &asked, const char *subject)
{
    oci_token_access given = asked;
    if (!given.registry) {
        if (subject[0] == '\0')
            given.actions &= OCI_ACTION_PULL;
        for (unsigned bit : {OCI_ACTION_PULL, OCI_ACTION_PUSH, OCI_ACTION_DELETE})
            if ((given.actions & bit) && !oci_access_rules_allow(subject, given.name, bit))
                given.actions &= ~bit;
    }
    if (given.actions == 0)
        return;
    for (int i = 0; i < g->count; ++i) {
        if (g->access[i].registry == given.registry && strcmp(g->access[i].name, given.name) == 0) {
            g->access[i].actions |= given.actions;
            return;
        }
    }
    if (g->count == OCI_TOKEN_ACCESS_MAX)
        oci_send_error(400, "UNSUPPORTED", "token request asks for too many scopes");
    g->access[g->count++] = given;
}

// Every scope parameter, each a list of scopes separated by blanks.
grants grants_for(const form &f, const char *subject)
{
    grants g;
    char buf[VALUE_BUF];
    for (size_t i = 0; i < SCOPE_PARAMS_MAX; ++i) {
        const char *value = param(f, "scope", i, buf);
        if (!value)
            break;
        std::string_view list = value;
        while (!list.empty()) {
            const size_t blank = list.find(' ');
            const std::string_view one = list.substr(0, blank);
            list.remove_prefix(blank == std::string_view::npos ? list.size() : blank + 1);
            oci_token_access asked;
            if (!one.empty() && oci_token_parse_scope(one, &asked))
                grant(&g, asked, subject);
        }
    }
    return g;
}

// The scopes granted, as the OAuth2 answer names them.
std::string scope_text(const grants &g)
{
    std::string text;
    for (int i = 0; i < g.count; ++i) {
        if (!text.empty())
            text += ' ';
        text += oci_token_scope(g.access[i]);
    }
    return text;
}

std::string issue(const oci_token_keys *key, const oci_token_claims_out &claims)
{
    std::string token;
    const char *error = nullptr;
    if (oci_token_issue(key, claims, &token, &error) != 0) {
        char message[128];
        hv_snprintf(message, sizeof message, "token service: %s", error);
        oci_send_error(500, "UNKNOWN", message);
    }
    return token;
}

// The subject a refresh token stands for; answered 401 when it does not do.
void refresh_subject(const oci_token_keys *key, const char *issuer, const char *token, char *subject)
{
    oci_token_claims claims;
    const oci_token_expect expect = {issuer, issuer, static_cast<int64_t>(time(nullptr))};
    if (!token || oci_token_verify(key, token, expect, &claims) != 0 || claims.subject[0] == '\0')
        oci_send_error(401, "UNAUTHORIZED", "refresh token not valid");
    hv_strlcpy(subject, claims.subject, OCI_TOKEN_SUBJECT_BUF);
}

} // namespace

static void handle_v2_token(const oci_request &req)
{
    const char *method = req.method;
    std::string_view path = cgi_path_info();
    if (path != "/v2/token" && path != "/v2/token/")
        oci_send_error(404, "UNSUPPORTED", "unknown registry API route");
    const bool post = strcmp(method, "POST") == 0;
    if (!post && strcmp(method, "GET") != 0)
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for token endpoint");

    const char *issuer = required_setting("REGISTRY_TOKEN_ISSUER");
    const char *service = required_setting("REGISTRY_TOKEN_SERVICE");
    const int64_t lifetime = lifetime_setting();
    const char *key_error = nullptr;
    const oci_token_keys *key = oci_token_signing_key(&key_error);
    if (!key)
        oci_send_error(500, "UNKNOWN", key_error);

    const form f = read_form(method);
    char buf[VALUE_BUF];
    const char *asked_service = param(f, "service", 0, buf);
    if (asked_service && strcmp(asked_service, service) != 0)
        oci_send_error(400, "UNSUPPORTED", "token request names another service");

    // The subject: the web server's user, or the one a refresh token names.
    char subject[OCI_TOKEN_SUBJECT_BUF];
    hv_strlcpy(subject, oci_access_subject(), sizeof subject);
    bool offline = false;
    if (post) {
        const char *grant_type = param(f, "grant_type", 0, buf);
        if (grant_type && strcmp(grant_type, "refresh_token") == 0) {
            char stored[OCI_TOKEN_SUBJECT_BUF];
            refresh_subject(key, issuer, param(f, "refresh_token", 0, buf), stored);
            if (subject[0] != '\0' && strcmp(subject, stored) != 0)
                oci_send_error(400, "UNSUPPORTED", "refresh token of another user");
            hv_strlcpy(subject, stored, sizeof subject);
        } else if (grant_type && strcmp(grant_type, "password") == 0) {
            // The password in the form is never looked at: the web server
            // checked the one of the Authorization line, which must be the
            // same user's.
            if (subject[0] == '\0')
                oci_access_ask_password();
            const char *username = param(f, "username", 0, buf);
            if (username && strcmp(username, subject) != 0)
                oci_send_error(400, "UNSUPPORTED", "username is not the authenticated user");
        } else {
            oci_send_error(400, "UNSUPPORTED", "grant_type must be password or refresh_token");
        }
        const char *access_type = param(f, "access_type", 0, buf);
        offline = access_type && strcmp(access_type, "offline") == 0;
    } else {
        const char *account = param(f, "account", 0, buf);
        if (account && subject[0] != '\0' && strcmp(account, subject) != 0)
            oci_send_error(403, "DENIED", "account is not the authenticated user");
        const char *offline_token = param(f, "offline_token", 0, buf);
        offline = offline_token && strcmp(offline_token, "true") == 0;
    }
    // The rules are asked about the subject the token will name: a refresh
    // token's user is not the web server's.
    const grants g = grants_for(f, subject);

    const int64_t now = static_cast<int64_t>(time(nullptr));
    const std::string token = issue(key, {issuer, subject, service, now, lifetime, g.access, g.count});
    char issued_at[RFC3339_BUF];
    const time_t now_t = static_cast<time_t>(now);
    tm utc;
    gmtime_r(&now_t, &utc);
    strftime(issued_at, sizeof issued_at, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::string json = "{\"token\":\"" + token + "\",\"access_token\":\"" + token +
                       "\",\"expires_in\":" + std::to_string(lifetime) + ",\"issued_at\":\"" + issued_at + "\"";
    // A refresh token names the token service itself as its audience, so
    // that the registry never takes it for an access token.
    if (offline && subject[0] != '\0')
        json +=
            ",\"refresh_token\":\"" + issue(key, {issuer, subject, issuer, now, REFRESH_LIFETIME, nullptr, 0}) + "\"";
    if (post)
        json += ",\"scope\":\"" + scope_text(g) + "\"";
    json += '}';
    oci_reply &r = oci_reply_start(200, "OK");
    // A token answer is never stored on the way (RFC 6749, 5.1).
    oci_reply_line(r, "Cache-Control: no-store");
    oci_reply_json(r, json.c_str());
}

int main(int, char **)
{
    return oci_serve({"v2_token", nullptr, 0, nullptr, nullptr, handle_v2_token, OCI_GUARD_WEB_SERVER});
}
