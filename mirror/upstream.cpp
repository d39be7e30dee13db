// The upstream registry's HTTP client (upstream.h), over libcurl's easy
// interface: one handle per request, its answer's header lines gathered as
// they come, and the registry's token protocol followed as a client.
#include "upstream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>
#include <cstring>
#include <ctime>
#include <memory>
#include <string_view>

#include <curl/curl.h>
#include <yyjson.h>

#include "reg_storage.h"

namespace {

// A token answer is small; anything larger is no token service's.
constexpr uint64_t TOKEN_ANSWER_MAX = 65536;
// Tokens are used until shortly before they expire, and for a minute when
// the service names no lifetime (what the protocol says it then means).
constexpr long TOKEN_MARGIN_S = 10;
constexpr long TOKEN_LIFETIME_DEFAULT_S = 60;

struct curl_closer {
    void operator()(CURL *c) const { curl_easy_cleanup(c); }
};
struct slist_closer {
    void operator()(curl_slist *l) const { curl_slist_free_all(l); }
};

struct transfer {
    upstream_answer *answer;
    upstream_sink *sink;
    uint64_t limit;
    std::string challenge; // WWW-Authenticate
    bool headers_told = false;
    bool aborted = false;
};

std::string_view trimmed(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
        v.remove_suffix(1);
    return v;
}

bool name_is(std::string_view line, std::string_view name)
{
    // Matches only when the colon follows the name directly, ignoring case. "content-type: x"
    // matches "Content-Type", but "Content-Type-X: y" does not, because line[12] is '-' and not
    // ':'.
    if (line.size() <= name.size() || line[name.size()] != ':')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
        if (tolower(static_cast<unsigned char>(line[i])) != tolower(static_cast<unsigned char>(name[i])))
            return false;
    return true;
}

size_t on_header(char *data, size_t size, size_t count, void *ctx)
{
    auto *t = static_cast<transfer *>(ctx);
    const std::string_view line(data, size * count);
    // Each answer of a redirect or a 100 starts over.
    if (line.starts_with("HTTP/")) {
        *t->answer = upstream_answer{};
        const size_t blank = line.find(' ');
        // The status is the three characters after the first blank: "HTTP/1.1 404 Not Found" has
        // its blank at 8, so "404" is read and gives 404. A status line with no blank gives 0.
        t->answer->status = blank == std::string_view::npos ? 0 : atol(std::string(line.substr(blank + 1, 3)).c_str());
        t->challenge.clear();
        return size * count;
    }
    // A line without a colon (such as the blank line that ends the headers) gets an empty value,
    // and name_is then rejects it because it needs a colon right after the name.
    const size_t colon = line.find(':');
    const std::string_view value = colon == std::string_view::npos ? "" : trimmed(line.substr(colon + 1));
    if (name_is(line, "Content-Type"))
        t->answer->content_type = value;
    else if (name_is(line, "Docker-Content-Digest"))
        t->answer->digest = value;
    else if (name_is(line, "Content-Length"))
        t->answer->length = atoll(std::string(value).c_str());
    else if (name_is(line, "Link"))
        t->answer->link = value;
    else if (name_is(line, "WWW-Authenticate"))
        t->challenge = value;
    return size * count;
}

size_t on_body(char *data, size_t size, size_t count, void *ctx)
{
    auto *t = static_cast<transfer *>(ctx);
    const size_t n = size * count;
    // Only a 200 body goes to the sink. Any other status, such as an error document, is buffered
    // in answer->body under the same limit, so the caller can read it.
    if (t->sink && t->answer->status == 200) {
        // The sink hears about the headers once, just before its first bytes, when every header
        // line of the final answer has arrived.
        if (!t->headers_told) {
            t->headers_told = true;
            if (!t->sink->headers(*t->answer)) {
                t->aborted = true;
                // Returning a count other than the one passed in makes libcurl stop the transfer
                // with a write error. aborted records that this callback was the cause.
                return 0;
            }
        }
        if (!t->sink->bytes(data, n)) {
            t->aborted = true;
            return 0;
        }
        return n;
    }
    // The limit covers the whole buffered body. For example, with a limit of 100 bytes and 90
    // already held, a 20-byte chunk stops the transfer.
    if (t->answer->body.size() + n > t->limit) {
        t->aborted = true;
        return 0;
    }
    t->answer->body.append(data, n);
    return n;
}

// The value of one parameter of a challenge (realm="...").
std::string challenge_param(std::string_view challenge, std::string_view key)
{
    size_t at = 0;
    while ((at = challenge.find(key, at)) != std::string_view::npos) {
        // The key counts only at the start of the challenge or after a blank or comma, so "scope"
        // is not found inside "xscope=". For realm="R",service="S", "realm" is found at 7 after a
        // blank, and "R" is returned.
        const bool starts = at == 0 || challenge[at - 1] == ' ' || challenge[at - 1] == ',';
        const size_t eq = at + key.size();
        if (starts && eq < challenge.size() && challenge[eq] == '=') {
            std::string_view rest = challenge.substr(eq + 1);
            if (!rest.empty() && rest.front() == '"') {
                rest.remove_prefix(1);
                return std::string(rest.substr(0, rest.find('"')));
            }
            // An unquoted value runs to the next comma or to the end of the challenge.
            return std::string(rest.substr(0, rest.find(',')));
        }
        // The search goes on past this occurrence, so the same match is never seen twice.
        at = eq;
    }
    return "";
}

std::string escaped(CURL *c, const std::string &v)
{
    char *e = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
    std::string out = e ? e : "";
    curl_free(e);
    return out;
}

// One exchange: method and url, with an Authorization of its own ("" for
// none) or basic credentials. 0 when an answer came.
int exchange(const upstream_site &site, const char *method, const std::string &url, const char *accept,
             const std::string &authorization, bool basic, uint64_t limit, upstream_sink *sink, upstream_answer *answer,
             std::string *challenge)
{
    std::unique_ptr<CURL, curl_closer> c(curl_easy_init());
    if (!c) {
        answer->error = "cannot start an HTTP client";
        return -1;
    }
    // The transfer state lives on this stack frame. Both callbacks reach it through the HEADERDATA
    // and WRITEDATA pointers, and only during curl_easy_perform.
    transfer t{answer, sink, limit, {}, false, false};
    curl_slist *headers = nullptr;
    std::string accept_line = std::string("Accept: ") + (accept ? accept : "*/*");
    headers = curl_slist_append(headers, accept_line.c_str());
    std::string auth_line = "Authorization: " + authorization;
    if (!authorization.empty())
        headers = curl_slist_append(headers, auth_line.c_str());
    // The header list is freed when the function returns, whichever way it returns.
    std::unique_ptr<curl_slist, slist_closer> keep(headers);
    CURL *h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "halvane-registry-mirror");
    if (strcmp(method, "HEAD") == 0)
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    // Registries send blobs from elsewhere (a storage service); curl sends
    // no credentials to another host on the way.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, site.timeout);
    // A transfer that moves nothing for the timeout is given up, however
    // long a large blob takes as a whole.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, site.timeout);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (!site.ca_file.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, site.ca_file.c_str());
    // Basic credentials are offered only when the caller asks for them. upstream_request asks only
    // when it has no bearer token to send.
    if (basic && !site.user.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, site.user.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, site.password.c_str());
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The final answer's status is taken from libcurl, after any redirects, and overrides what
    // on_header parsed.
    answer->status = status;
    *challenge = t.challenge;
    if (rc != CURLE_OK) {
        answer->error = curl_easy_strerror(rc);
        answer->transfer_failed = true;
        // A transfer that fails after a status arrived still counts as an answer: it returns 0
        // with transfer_failed set. It returns -1 only when no status came at all.
        return status > 0 ? 0 : -1;
    }
    // A 200 with no body bytes, such as a HEAD or an empty body, never reaches on_body. The sink
    // is told about the headers here instead.
    if (sink && status == 200 && !t.headers_told && !sink->headers(*answer)) {
        answer->error = "refused by the receiver";
        answer->transfer_failed = true;
    }
    return 0;
}

std::string token_key(const upstream_site &site, const std::string &scope)
{
    // The newlines keep the site, the user and the scope apart, so each combination has its own
    // cache entry.
    return site.url + "\n" + site.user + "\n" + scope;
}

// A token kept from an earlier fetch: "<expiry> <token>".
std::string token_cached(const upstream_site &site, const std::string &scope)
{
    char path[4096];
    if (reg_mirror_path("token", token_key(site, scope).c_str(), path, sizeof path) != 0)
        return "";
    // A missing or unreadable cache file just means no token is kept yet.
    FILE *f = fopen(path, "re");
    if (!f)
        return "";
    char text[16384] = {};
    const size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    long long expiry = 0;
    int used = 0;
    // The %n records where the token starts after the expiry. A token is dropped when it expires
    // within TOKEN_MARGIN_S: an expiry of 1000 at time 991 gives 1000 <= 1001, so the token counts
    // as stale.
    if (n == 0 || sscanf(text, "%lld %n", &expiry, &used) != 1 || expiry <= time(nullptr) + TOKEN_MARGIN_S)
        return "";
    std::string token(text + used);
    return std::string(trimmed(token));
}

void token_keep(const upstream_site &site, const std::string &scope, const std::string &token, long lifetime)
{
    char path[4096];
    if (reg_mirror_path("token", token_key(site, scope).c_str(), path, sizeof path) != 0)
        return;
    // The token is written to a file named for this process and then renamed over the cache file.
    // A reader sees either the old entry or the new one, whole, and other processes never write to
    // the same temporary file.
    const std::string temp = std::string(path) + ".tmp" + std::to_string(getpid());
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // For example, at time 5000 with expires_in 300, the file holds "5300 <token>\n".
    const std::string text = std::to_string(static_cast<long long>(time(nullptr)) + lifetime) + " " + token + "\n";
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    // If the write or the rename fails, the temporary file is removed and nothing is cached. The
    // next request then fetches a new token.
    if (!written || rename(temp.c_str(), path) != 0)
        unlink(temp.c_str());
}

// Fetches a token for the challenge's realm and service and the scope the
// request needs. "" when none came (answer->error says why).
std::string token_fetch(const upstream_site &site, const std::string &challenge, const std::string &scope,
                        upstream_answer *answer)
{
    const std::string realm = challenge_param(challenge, "realm");
    if (realm.empty()) {
        answer->error = "upstream's challenge names no realm";
        return "";
    }
    std::unique_ptr<CURL, curl_closer> c(curl_easy_init());
    // A realm that already carries a query string gets its parameters after '&'.
    std::string url = realm + (realm.find('?') == std::string::npos ? "?" : "&");
    const std::string service = challenge_param(challenge, "service");
    url += "service=" + escaped(c.get(), service);
    // When the request names no scope, the one the challenge asks for is used.
    const std::string wanted = scope.empty() ? challenge_param(challenge, "scope") : scope;
    if (!wanted.empty())
        url += "&scope=" + escaped(c.get(), wanted);
    upstream_answer token_answer;
    std::string ignored;
    // The token service is asked with the site's basic credentials and no sink. Its body is
    // buffered up to TOKEN_ANSWER_MAX.
    if (exchange(site, "GET", url, "application/json", "", true, TOKEN_ANSWER_MAX, nullptr, &token_answer, &ignored) !=
            0 ||
        token_answer.status != 200) {
        answer->error =
            "token service: " +
            (token_answer.error.empty() ? "status " + std::to_string(token_answer.status) : token_answer.error);
        return "";
    }
    yyjson_doc *doc = yyjson_read(token_answer.body.data(), token_answer.body.size(), 0);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc) : nullptr;
    // The service may send the token under "token" or under "access_token"; "token" is tried
    // first.
    const char *token = yyjson_get_str(yyjson_obj_get(root, "token"));
    if (!token)
        token = yyjson_get_str(yyjson_obj_get(root, "access_token"));
    yyjson_val *expires = yyjson_obj_get(root, "expires_in");
    // A lifetime that is missing or not an integer falls back to TOKEN_LIFETIME_DEFAULT_S, 60
    // seconds.
    const long lifetime =
        yyjson_is_int(expires) ? static_cast<long>(yyjson_get_int(expires)) : TOKEN_LIFETIME_DEFAULT_S;
    std::string out = token ? token : "";
    yyjson_doc_free(doc);
    if (out.empty()) {
        answer->error = "token service answered no token";
        return "";
    }
    // The token is cached under the scope it was fetched for.
    token_keep(site, wanted, out, lifetime);
    return out;
}

} // namespace

int upstream_site_make(const char *url, const char *credentials_file, const char *ca_file, long timeout,
                       upstream_site *out, std::string *error)
{
    out->url = url;
    out->ca_file = ca_file ? ca_file : "";
    // A timeout of zero or less becomes 10 seconds.
    out->timeout = timeout > 0 ? timeout : 10;
    if (!credentials_file || credentials_file[0] == '\0')
        return 0;
    const std::string_view u = url;
    const size_t scheme = u.find("://");
    const std::string_view host = scheme == std::string_view::npos ? u : u.substr(scheme + 3);
    FILE *f = fopen(credentials_file, "re");
    if (!f) {
        *error = std::string("cannot read ") + credentials_file;
        return -1;
    }
    char line[4096];
    while (fgets(line, sizeof line, f)) {
        // Trimming also removes the line feed that fgets keeps.
        std::string_view l = trimmed(line);
        if (l.empty() || l.front() == '#')
            continue;
        const size_t blank = l.find_first_of(" \t");
        if (blank == std::string_view::npos || l.substr(0, blank) != host)
            continue;
        const std::string_view cred = trimmed(l.substr(blank));
        // The split is at the first colon, so a password may itself contain colons.
        const size_t colon = cred.find(':');
        if (colon == std::string_view::npos)
            continue;
        out->user = cred.substr(0, colon);
        out->password = cred.substr(colon + 1);
        // The first matching line wins.
        break;
    }
    fclose(f);
    return 0;
}

int upstream_request(const upstream_site &site, const char *method, const std::string &path, const char *accept,
                     const std::string &scope, uint64_t limit, upstream_sink *sink, upstream_answer *answer)
{
    // libcurl's global setup runs once per process, when the first request is made. If it fails,
    // every later request fails too.
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    if (!ready) {
        answer->error = "cannot start the HTTP client";
        return -1;
    }
    const std::string url = site.url + path;
    std::string challenge;
    std::string token = token_cached(site, scope);
    const std::string bearer = token.empty() ? "" : "Bearer " + token;
    // A cached token is sent as a bearer token. Without one, basic credentials go with the first
    // try, if the site has any.
    if (exchange(site, method, url, accept, bearer, bearer.empty(), limit, sink, answer, &challenge) != 0)
        return -1;
    // Only a 401 that carries a challenge is answered. Every other status goes back to the caller
    // unchanged.
    if (answer->status != 401 || challenge.empty())
        return 0;
    // Asked for credentials: a token when the challenge is Bearer, basic
    // credentials otherwise (sent already when there are any).
    if (strncasecmp(challenge.c_str(), "Bearer", 6) != 0)
        return 0;
    // The 401 is kept, so that if no token can be fetched the caller still sees it, with the token
    // service's reason as the error.
    upstream_answer failed = *answer;
    token = token_fetch(site, challenge, scope, answer);
    if (token.empty()) {
        const std::string why = answer->error;
        *answer = failed;
        answer->error = why;
        return 0;
    }
    *answer = upstream_answer{};
    // The retry is the last try: a second 401 goes back to the caller as it is.
    return exchange(site, method, url, accept, "Bearer " + token, false, limit, sink, answer, &challenge);
}
