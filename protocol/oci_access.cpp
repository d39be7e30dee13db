// Authorization by repository name (see oci_access.h): the rules file's
// parser and matcher, and the per-request check of the request layer with
// the reload of a file that changed since the last request of this process.
#include "oci_access.h"

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_request.h"
#include "oci_token.h"

namespace {

constexpr size_t npos = std::string_view::npos;
// The bounds as the refusals name them.
static_assert(OCI_ACCESS_FILE_MAX == 65536 && OCI_ACCESS_LINE_MAX == 1024);

// ---------------------------------------------------------------- parsing

struct action_name {
    std::string_view name;
    oci_action action;
};
constexpr action_name ACTION_NAMES[] = {
    {"pull", OCI_ACTION_PULL},
    {"push", OCI_ACTION_PUSH},
    {"delete", OCI_ACTION_DELETE},
};

// The two WHO words with a meaning of their own. A user who happens to be
// called so is reached by "*" only.
constexpr std::string_view WHO_ANY_USER = "*";
constexpr std::string_view WHO_ANONYMOUS = "anonymous";

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// The next word of *rest, which loses it and the blanks before it; empty at
// the end of the line or at a comment, which ends the line.
std::string_view next_word(std::string_view *rest)
{
    size_t start = 0;
    while (start < rest->size() && is_blank((*rest)[start]))
        ++start;
    if (start == rest->size() || (*rest)[start] == '#') {
        *rest = {};
        return {};
    }
    size_t end = start;
    while (end < rest->size() && !is_blank((*rest)[end]))
        ++end;
    std::string_view word = rest->substr(start, end - start);
    rest->remove_prefix(end);
    return word;
}

// The characters of a repository name, and '*'.
bool pattern_char_ok(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '/' || c == '*';
}

// "pull,push" into action bits; 0 for an unknown or empty item.
unsigned parse_actions(std::string_view list)
{
    unsigned bits = 0;
    for (;;) {
        size_t comma = list.find(',');
        std::string_view item = list.substr(0, comma);
        unsigned found = 0;
        for (const action_name &a : ACTION_NAMES)
            if (item == a.name)
                found = a.action;
        if (found == 0)
            return 0;
        bits |= found;
        if (comma == npos)
            return bits;
        list.remove_prefix(comma + 1);
    }
}

// One line without its line feed; null, or the reason it is refused.
const char *parse_line(oci_access_rules *r, std::string_view line, int line_no)
{
    for (char c : line)
        if (static_cast<unsigned char>(c) < 0x20 && !is_blank(c))
            return "control character";
    std::string_view rest = line;
    std::string_view keyword = next_word(&rest);
    if (keyword.empty())
        return nullptr; // blank or comment
    if (keyword == "allow") {
        std::string_view who = next_word(&rest);
        std::string_view pattern = next_word(&rest);
        std::string_view actions = next_word(&rest);
        if (actions.empty())
            return "allow needs WHO, REPOSITORY-PATTERN and ACTIONS";
        if (!next_word(&rest).empty())
            return "allow takes three fields";
        if (r->rule_count == OCI_ACCESS_RULES_MAX)
            return "too many allow lines";
        oci_access_rule &rule = r->rules[r->rule_count];
        rule.group = who.front() == '@';
        if (rule.group)
            who.remove_prefix(1);
        if (who.empty())
            return "empty group name";
        for (char c : pattern)
            if (!pattern_char_ok(c))
                return "pattern holds a character no repository name has";
        rule.actions = parse_actions(actions);
        if (rule.actions == 0)
            return "unknown action";
        rule.who = who;
        rule.pattern = pattern;
        rule.line = line_no;
        ++r->rule_count;
        return nullptr;
    }
    if (keyword == "group") {
        std::string_view name = next_word(&rest);
        if (name.empty())
            return "group needs NAME and USER...";
        if (name.front() == '@')
            return "group name is written without '@'";
        // The members run up to the end of the last word before any
        // comment, so that a trailing comment is not taken for users.
        std::string_view scan = rest;
        size_t end = 0;
        for (std::string_view word; !(word = next_word(&scan)).empty();) {
            if (word.front() == '@')
                return "groups do not nest";
            end = static_cast<size_t>(word.data() + word.size() - rest.data());
        }
        if (end == 0)
            return "group needs NAME and USER...";
        if (r->group_count == OCI_ACCESS_GROUPS_MAX)
            return "too many group lines";
        r->groups[r->group_count++] = {name, rest.substr(0, end)};
        return nullptr;
    }
    return "unknown keyword";
}

bool group_defined(const oci_access_rules *r, std::string_view name)
{
    for (int i = 0; i < r->group_count; ++i)
        if (r->groups[i].name == name)
            return true;
    return false;
}

int refuse(oci_access_rules *r, int line_no, const char *reason)
{
    r->rule_count = 0;
    r->group_count = 0;
    if (line_no > 0)
        hv_snprintf(r->error, sizeof r->error, "access rules: line %d: %s", line_no, reason);
    else
        hv_snprintf(r->error, sizeof r->error, "access rules: %s", reason);
    return -1;
}

// ---------------------------------------------------------------- matching

bool who_matches(std::string_view who, std::string_view user)
{
    if (who == WHO_ANONYMOUS)
        return user.empty();
    if (who == WHO_ANY_USER)
        return !user.empty();
    return !user.empty() && who == user;
}

bool in_group(const oci_access_rules *r, std::string_view group, std::string_view user)
{
    for (int i = 0; i < r->group_count; ++i) {
        if (r->groups[i].name != group)
            continue;
        std::string_view members = r->groups[i].members;
        for (std::string_view m; !(m = next_word(&members)).empty();)
            if (who_matches(m, user))
                return true;
    }
    return false;
}

// '*' matches any run of characters, every other character itself. On a
// mismatch the last '*' seen takes one character more: with '*' the only
// wildcard, retrying from the last one alone finds every match.
bool pattern_matches(std::string_view pattern, std::string_view name)
{
    size_t p = 0;
    size_t n = 0;
    size_t star = npos;
    size_t star_n = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            star_n = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != npos) {
            p = star + 1;
            n = ++star_n;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

// ---------------------------------------------------------------- the process's rules

// What the file last read (or the absence of one) gives.
enum access_state { ACCESS_UNLOADED, ACCESS_OFF, ACCESS_READY, ACCESS_BROKEN };

access_state s_state = ACCESS_UNLOADED;
hv_watched_file s_rules_file;
oci_access_rules s_rules;

void set_broken(const char *reason)
{
    refuse(&s_rules, 0, reason);
    s_state = ACCESS_BROKEN;
}

// Brings the rules up to date with REGISTRY_ACCESS_FILE: one stat while the
// file is unchanged.
void refresh_rules()
{
    const char *path = cgi_setting("REGISTRY_ACCESS_FILE", "");
    if (path[0] == '\0') {
        s_state = ACCESS_OFF;
        s_rules_file.read = false;
        return;
    }
    // A relative name would depend on the working directory of whichever
    // server started the process.
    if (path[0] != '/' || strlen(path) >= HV_WATCH_PATH_BUF) {
        s_rules_file.read = false;
        set_broken("REGISTRY_ACCESS_FILE must be an absolute path");
        return;
    }
    size_t len = 0;
    switch (hv_watch_file(&s_rules_file, path, s_rules.text, sizeof s_rules.text, &len)) {
    case HV_WATCH_UNCHANGED:
        return;
    case HV_WATCH_UNREADABLE:
        set_broken("file cannot be read");
        return;
    case HV_WATCH_TOO_LARGE:
        set_broken("file larger than 65536 bytes");
        return;
    case HV_WATCH_READ:
        break;
    }
    s_state = oci_access_parse(&s_rules, s_rules.text, len) == 0 ? ACCESS_READY : ACCESS_BROKEN;
}

// ---------------------------------------------------------------- who asks

// How the current request was authenticated: by the web server (REMOTE_USER),
// or, in token mode, by the bearer token it carries.
struct request_auth {
    bool token_mode; // the registry's routes take bearer tokens only
    bool web_server; // a route the web server authenticates even in token mode
    oci_token_claims claims;
};
request_auth s_auth;

// The user the web server authenticated; "" for a request without
// credentials. A request variable: a REMOTE_USER in the process's own
// environment never stands in for missing credentials.
const char *request_user()
{
    if (s_auth.token_mode && !s_auth.web_server)
        return s_auth.claims.subject;
    return cgi_env("REMOTE_USER", "");
}

struct method_action {
    const char *method;
    unsigned actions;
};
// The handlers compare methods exactly, so the table does too.
constexpr method_action METHOD_ACTIONS[] = {
    {"GET", OCI_ACTION_PULL},  {"HEAD", OCI_ACTION_PULL},  {"PUT", OCI_ACTION_PUSH},
    {"POST", OCI_ACTION_PUSH}, {"PATCH", OCI_ACTION_PUSH}, {"DELETE", OCI_ACTION_DELETE},
};

unsigned actions_for_method(const char *method)
{
    for (const method_action &m : METHOD_ACTIONS)
        if (strcmp(method, m.method) == 0)
            return m.actions;
    return OCI_ACTION_ALL;
}

// ---------------------------------------------------------------- challenges

// A realm or service in a challenge is cut at this many bytes (a scope at
// this plus a repository name's): realm URLs and service names are far
// shorter.
constexpr size_t PARAM_MAX = 128;
// Appends value as a quoted string (RFC 9110): '"' and '\' escaped, control
// bytes dropped (nothing may end the header line early), cut at PARAM_MAX.
void append_quoted(std::string *out, const char *value)
{
    *out += '"';
    for (size_t i = 0; value[i] != '\0' && i < PARAM_MAX + OCI_NAME_BUF; ++i) {
        unsigned char c = static_cast<unsigned char>(value[i]);
        if (c < 0x20 || c == 0x7F)
            continue;
        if (c == '"' || c == '\\')
            *out += '\\';
        *out += static_cast<char>(c);
    }
    *out += '"';
}

// One parameter of a challenge, its value cut at PARAM_MAX bytes.
void append_param(std::string *out, const char *name, const char *value)
{
    char cut[PARAM_MAX + 1];
    hv_strlcpy(cut, value, sizeof cut);
    *out += name;
    append_quoted(out, cut);
}

// The scope a request needed, as a challenge names it: the catalog, or the
// repository and the actions its method needs. A push names pull too, as
// clients ask for both to check what is already there.
void append_scope(std::string *out, oci_guard guard, const char *name, unsigned actions)
{
    oci_token_access needed = {guard == OCI_GUARD_CATALOG, "catalog", OCI_ACTION_ALL};
    if (!needed.registry) {
        if (name[0] == '\0')
            return;
        hv_strlcpy(needed.name, name, sizeof needed.name);
        needed.actions = actions & OCI_ACTION_PUSH ? actions | OCI_ACTION_PULL : actions;
    }
    *out += ",scope=";
    append_quoted(out, oci_token_scope(needed).c_str());
}

// Ends the request with 401 and a challenge: Basic with the password
// prompt's realm, or in token mode Bearer, naming the token service, this
// registry, the scope the request needed and, for a token that was sent,
// why it did not do (RFC 6750, 3), which the message then says too.
[[noreturn]] void challenge(oci_guard guard, const char *name, unsigned actions, const char *error,
                            const char *message = "authentication required")
{
    std::string line = "WWW-Authenticate: ";
    if (!s_auth.token_mode || s_auth.web_server) {
        append_param(&line, "Basic realm=", cgi_setting("REGISTRY_AUTH_REALM", "registry"));
    } else {
        append_param(&line, "Bearer realm=", cgi_setting("REGISTRY_TOKEN_REALM", ""));
        append_param(&line, ",service=", cgi_setting("REGISTRY_TOKEN_SERVICE", ""));
        append_scope(&line, guard, name, actions);
        if (error) {
            line += ",error=\"";
            line += error;
            line += '"';
        }
    }
    oci_reply_line(oci_error_start(401, "UNAUTHORIZED", message), line.c_str());
    oci_request_end();
}

// A request without the right it needs: refused to a known user, who
// cannot get further by logging in again; a challenge to an anonymous one,
// so that the client asks its user for credentials and tries again.
[[noreturn]] void deny(oci_guard guard, const char *name, unsigned actions)
{
    if (request_user()[0] != '\0')
        oci_send_error(403, "DENIED", "requested access to the resource is denied");
    challenge(guard, name, actions, s_auth.token_mode ? "insufficient_scope" : nullptr);
}

// ---------------------------------------------------------------- tokens

// The settings token mode cannot do without.
constexpr const char *TOKEN_SETTINGS[] = {"REGISTRY_TOKEN_SERVICE", "REGISTRY_TOKEN_ISSUER"};
constexpr size_t TOKEN_ERROR_BUF = 192;

// The bearer token of the request, or a challenge. A request without one,
// or with another scheme, is asked for one; a token that does not verify
// is answered alike, with the reason in the error document.
void authenticate_token(oci_guard guard, const char *name, unsigned actions)
{
    char fault[TOKEN_ERROR_BUF];
    for (const char *setting : TOKEN_SETTINGS) {
        if (cgi_setting(setting, "")[0] == '\0') {
            hv_snprintf(fault, sizeof fault, "token authentication: %s: not set", setting);
            oci_send_error(500, "UNKNOWN", fault);
        }
    }
    const char *key_error = nullptr;
    const oci_token_keys *keys = oci_token_trusted_keys(&key_error);
    if (!keys)
        oci_send_error(500, "UNKNOWN", key_error);

    // The scheme is case-insensitive (RFC 9110, 11.1); blanks may follow it.
    std::string_view header = cgi_env("HTTP_AUTHORIZATION", "");
    constexpr std::string_view scheme = "bearer ";
    if (header.size() <= scheme.size() || strncasecmp(header.data(), scheme.data(), scheme.size()) != 0)
        challenge(guard, name, actions, nullptr);
    header.remove_prefix(scheme.size());
    while (!header.empty() && (header.front() == ' ' || header.front() == '\t'))
        header.remove_prefix(1);
    while (!header.empty() && (header.back() == ' ' || header.back() == '\t'))
        header.remove_suffix(1);
    const oci_token_expect expect = {cgi_setting("REGISTRY_TOKEN_ISSUER", ""),
                                     cgi_setting("REGISTRY_TOKEN_SERVICE", ""), static_cast<int64_t>(time(nullptr))};
    if (oci_token_verify(keys, header, expect, &s_auth.claims) != 0)
        challenge(guard, name, actions, "invalid_token", s_auth.claims.error);
}

} // namespace

int oci_access_parse(oci_access_rules *r, const char *text, size_t len)
{
    r->rule_count = 0;
    r->group_count = 0;
    r->error[0] = '\0';
    if (len > sizeof r->text) {
        r->text_len = 0;
        return refuse(r, 0, "file larger than 65536 bytes");
    }
    if (text != r->text)
        memcpy(r->text, text, len);
    r->text_len = len;

    std::string_view rest(r->text, len);
    int line_no = 0;
    while (!rest.empty()) {
        ++line_no;
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol);
        rest.remove_prefix(eol == npos ? rest.size() : eol + 1);
        if (line.size() > OCI_ACCESS_LINE_MAX)
            return refuse(r, line_no, "line longer than 1024 bytes");
        if (const char *reason = parse_line(r, line, line_no))
            return refuse(r, line_no, reason);
    }
    // Checked once every line is read, so that groups may follow their use;
    // a group never defined is most likely a misspelt one.
    for (int i = 0; i < r->rule_count; ++i)
        if (r->rules[i].group && !group_defined(r, r->rules[i].who))
            return refuse(r, r->rules[i].line, "unknown group");
    return 0;
}

int oci_access_permits(const oci_access_rules *r, const char *user, const char *name, unsigned actions)
{
    // A name with a "." or ".." component is another name's path: no
    // pattern written for the one may open the other.
    if (!name || name[0] == '\0' || oci_repo_name_shape(name) == OCI_NAME_ALIAS)
        return 0;
    std::string_view who = user ? user : "";
    unsigned granted = 0;
    for (int i = 0; i < r->rule_count && (granted & actions) != actions; ++i) {
        const oci_access_rule &rule = r->rules[i];
        if ((rule.actions & actions & ~granted) == 0 || !pattern_matches(rule.pattern, name))
            continue;
        if (rule.group ? in_group(r, rule.who, who) : who_matches(rule.who, who))
            granted |= rule.actions;
    }
    return (granted & actions) == actions ? 1 : 0;
}

int oci_access_allowed(const char *name, oci_action action)
{
    if (s_state == ACCESS_UNLOADED)
        refresh_rules();
    if (s_auth.token_mode && !s_auth.web_server && (oci_token_granted(s_auth.claims, false, name) & action) != action)
        return 0;
    return oci_access_rules_allow(request_user(), name, action);
}

int oci_access_rules_allow(const char *user, const char *name, unsigned actions)
{
    if (s_state == ACCESS_UNLOADED)
        refresh_rules();
    if (s_state == ACCESS_OFF)
        return 1;
    if (s_state != ACCESS_READY)
        return 0;
    return oci_access_permits(&s_rules, user, name, actions);
}

const char *oci_access_subject(void)
{
    return request_user();
}

int oci_access_token_mode(void)
{
    return cgi_setting("REGISTRY_TOKEN_REALM", "")[0] != '\0';
}

const char *oci_access_problem(void)
{
    refresh_rules();
    return s_state == ACCESS_BROKEN ? s_rules.error : "";
}

void oci_access_check(const char *method, const char *name, oci_guard guard)
{
    s_auth.token_mode = oci_access_token_mode() != 0;
    s_auth.web_server = guard == OCI_GUARD_WEB_SERVER;
    s_auth.claims.subject[0] = '\0';
    s_auth.claims.access_count = 0;
    refresh_rules();
    // No error code of the protocol names a server's broken configuration;
    // UNKNOWN is its code for a failure of the server itself.
    if (s_state == ACCESS_BROKEN)
        oci_send_error(500, "UNKNOWN", s_rules.error);
    const unsigned actions = actions_for_method(method);
    if (s_auth.token_mode && !s_auth.web_server) {
        // The token says who asks and what they may do; the rules, where
        // there are any, still have the last word.
        authenticate_token(guard, name, actions);
        if (guard == OCI_GUARD_CATALOG && (oci_token_granted(s_auth.claims, true, "catalog") & OCI_ACTION_ALL) == 0)
            deny(guard, name, actions);
        if (name[0] != '\0' && (oci_token_granted(s_auth.claims, false, name) & actions) != actions)
            deny(guard, name, actions);
    }
    if (s_state != ACCESS_READY || name[0] == '\0')
        return;
    if (!oci_access_permits(&s_rules, request_user(), name, actions))
        deny(guard, name, actions);
}

void oci_access_ask_password(void)
{
    challenge(OCI_GUARD_WEB_SERVER, "", 0, nullptr);
}
