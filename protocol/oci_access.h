// Authorization by repository name. The web server authenticates (it checks
// passwords and hands the user name over as REMOTE_USER); the registry
// decides what that user may do with each repository, by a rules file the
// operator names in REGISTRY_ACCESS_FILE:
//
//   # group NAME USER...
//   group admins alice bob
//   # allow WHO REPOSITORY-PATTERN ACTIONS
//   allow @admins    *          pull,push,delete
//   allow carol      team/*     pull,push
//   allow *          public/*   pull
//   allow anonymous  public/*   pull
//
// WHO is a user name, @group, * (any authenticated user) or anonymous (a
// request without credentials). A pattern is literal except that * matches
// any run of characters, '/' included (no fnmatch: '?' and '[' have no
// meaning, and no repository name holds them). ACTIONS is a comma-separated
// list of pull, push and delete. Rules only grant: a request is allowed when
// some rule grants the action, else denied. Without the variable (or with it
// empty) there are no rules and everything the web server lets through is
// allowed. A file that cannot be read or parsed grants nothing: every
// request is answered 500 until it is fixed.
#ifndef PROTOCOL_OCI_ACCESS_H
#define PROTOCOL_OCI_ACCESS_H

#include <cstddef>
#include <string_view>

// What a request does to a repository: GET and HEAD pull, PUT, POST and PATCH
// push, DELETE deletes. A method outside these needs all three rights.
enum oci_action : unsigned {
    OCI_ACTION_PULL = 1u,
    OCI_ACTION_PUSH = 2u,
    OCI_ACTION_DELETE = 4u,
};
constexpr unsigned OCI_ACTION_ALL = OCI_ACTION_PULL | OCI_ACTION_PUSH | OCI_ACTION_DELETE;

// Bounds of a rules file; a file beyond any of them is refused, never cut.
constexpr size_t OCI_ACCESS_FILE_MAX = 65536; // bytes in the whole file
constexpr size_t OCI_ACCESS_LINE_MAX = 1024;  // bytes in one line, line feed excluded
constexpr int OCI_ACCESS_RULES_MAX = 512;     // allow lines
constexpr int OCI_ACCESS_GROUPS_MAX = 256;    // group lines
// "access rules: line <n>: " and the longest reason, with room to spare.
constexpr size_t OCI_ACCESS_ERROR_BUF = 160;

struct oci_access_rule {
    std::string_view who; // user, "*", "anonymous", or a group's name without '@'
    bool group;
    std::string_view pattern;
    unsigned actions; // oci_action bits
    int line;
};
struct oci_access_group {
    std::string_view name;
    std::string_view members; // the members as written, separated by blanks
};
// A parsed rules file. Every view points into text, so the record is filled
// in place and never copied.
struct oci_access_rules {
    char text[OCI_ACCESS_FILE_MAX];
    size_t text_len;
    oci_access_rule rules[OCI_ACCESS_RULES_MAX];
    int rule_count;
    oci_access_group groups[OCI_ACCESS_GROUPS_MAX];
    int group_count;
    char error[OCI_ACCESS_ERROR_BUF]; // why the text was refused; "" when it was not
};

// Parses len bytes of rules text into r (text may be r->text itself).
// Lines end with LF (a CR before it is a blank); blanks are spaces and tabs;
// a word beginning with '#' starts a comment that runs to the end of the
// line. Returns 0, or -1 with r->error naming the line and the fault and no
// rule or group kept, so that a refused text grants nothing.
int oci_access_parse(oci_access_rules *r, const char *text, size_t len);
// 1 when the rules grant user (empty: a request without credentials) every
// action in actions (oci_action bits) on the repository name, else 0. An
// empty name is never granted.
int oci_access_permits(const oci_access_rules *r, const char *user, const char *name, unsigned actions);

// Token mode: with REGISTRY_TOKEN_REALM set, the registry's routes are not
// behind the web server's password check but take bearer tokens
// (oci_token.h) from the token service at that URL. A token signed by a key
// of REGISTRY_TOKEN_KEYS, issued by REGISTRY_TOKEN_ISSUER for
// REGISTRY_TOKEN_SERVICE and still valid names the user (its subject, ""
// for an anonymous one) and what they may do; the rules, where there are
// any, apply to that user on top. 1 in token mode, else 0.
int oci_access_token_mode(void);

// Which check a route's requests get (oci_route::guard).
enum oci_guard {
    OCI_GUARD_REGISTRY,   // the rights to the repository named; a token in token mode
    OCI_GUARD_CATALOG,    // the same, and in token mode a token granting registry:catalog:*
    OCI_GUARD_WEB_SERVER, // the web server's authentication alone (the token service)
};

// The current request, under the rules of REGISTRY_ACCESS_FILE as the
// request layer loaded them for it (they are read again whenever the file
// changes: its inode, size or times) and in token mode under its token: 1
// when the request's user may do action on the repository name. With no
// rules file every action is allowed; with a broken one none is. For checks
// beyond the one the request layer makes, such as the source repository of
// a cross-repository blob mount, which must be pullable by the user who
// mounts from it.
int oci_access_allowed(const char *name, oci_action action);
// The rules alone (as oci_access_allowed loads them): 1 when they grant user
// ("" anonymous) every action in actions on name. For the catalog, whose
// token scope lets it list whatever the rules let its user pull, and for the
// token service, which grants what the rules allow.
int oci_access_rules_allow(const char *user, const char *name, unsigned actions);
// The user the current request acts for: the token's subject in token mode,
// else the web server's REMOTE_USER; "" for an anonymous request.
const char *oci_access_subject(void);

// The request layer's check, made for every request once its path is split:
// loads the rules if the file changed, answers 500 UNKNOWN while they are
// broken (or token mode lacks a setting or usable keys), and for a request
// that lacks the right it needs, answers 403 DENIED to an authenticated
// user and 401 UNAUTHORIZED with a challenge to a request without
// credentials, so that the client asks for them and retries. The challenge
// is Basic (realm from REGISTRY_AUTH_REALM, default "registry"), or in
// token mode Bearer, naming the token service, this registry and the scope
// the request needed. In token mode a request without a valid token is
// challenged whatever it asks, the base route included. Each answer ends
// the request like oci_send_error; otherwise it returns.
void oci_access_check(const char *method, const char *name, oci_guard guard = OCI_GUARD_REGISTRY);
// Why the rules of REGISTRY_ACCESS_FILE cannot be used (read again if the
// file changed), "" when they can or there is no file: for the readiness
// check, which answers without credentials.
const char *oci_access_problem(void);
// Ends the request with 401 and the Basic challenge of the web server's
// password prompt, for a route that needs the web server's user.
[[noreturn]] void oci_access_ask_password(void);

#endif
