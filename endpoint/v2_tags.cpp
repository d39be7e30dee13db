// Tag listing of the registry HTTP API v2, run as a CGI program: GET (and
// HEAD) /v2/<name>/tags/list[?n=<int>&last=<tag>] answers every tag of an
// existing repository in byte order, a page at a time. "last" is exclusive,
// "n" limits the page (n=0: an empty list), and a page that leaves tags out
// carries a Link header naming the next one. One process serves one
// request; the process always exits with status 0.
#include <cstring>
#include <string>

#include "hv_cgi.h"
#include "oci_common.h"
#include "oci_mirror.h"
#include "oci_request.h"
#include "reg_storage.h"
#include "v2_paging.h"

namespace {

// "/v2/" + name + "/tags/list" and the NUL.
constexpr size_t TAGS_PATH_BUF = OCI_NAME_BUF + 16;
// The name has passed the protocol's rule; one the storage refuses names no
// repository.
constexpr oci_error_codes TAGS_CODES = {"NAME_INVALID", "DIGEST_INVALID", "NAME_UNKNOWN", "repository name not known",
                                        true};

// The page asked for, as upstream's query: only what the protocol defines
// goes on, encoded again.
std::string upstream_query(int n)
{
    std::string q = n != PAGING_ALL ? "n=" + std::to_string(n) : "";
    const char *last = cgi_query("last");
    if (last[0] == '\0')
        return q;
    q += q.empty() ? "last=" : "&last=";
    for (const char *c = last; *c; ++c) {
        char hex[4];
        const bool plain =
            (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || strchr("._-", *c);
        hv_snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(*c));
        q += plain ? std::string(1, *c) : std::string(hex);
    }
    return q;
}

} // namespace

static void handle_v2_tags(const oci_request &req)
{
    const char *method = req.method;

    const char *repo = req.name;
    if (req.reference[0] != '\0')
        oci_send_error(404, "NAME_UNKNOWN", "repository name not known");

    if (strcmp(method, "HEAD") != 0 && strcmp(method, "GET") != 0)
        oci_send_error(405, "UNSUPPORTED", "Method not allowed for tag list endpoint");

    // No code of the protocol names a bad page size; UNSUPPORTED (a request
    // the registry cannot serve) with 400 tells the client its query is at
    // fault.
    int n = PAGING_ALL;
    if (!paging_parse_n(cgi_query("n"), &n))
        oci_send_error(400, "UNSUPPORTED", "invalid number of results requested");

    char path[TAGS_PATH_BUF];
    hv_snprintf(path, sizeof path, "/v2/%s/tags/list", repo);
    oci_mirror_upstream upstream;
    const bool mirrored = oci_mirror_lookup(repo, &upstream) == 1;
    int outcome = OCI_MIRROR_DONE;
    if (mirrored) {
        // Upstream's list while it answers (the fetcher prints the next
        // page's last tag on a line, then the list), else what is cached.
        std::string said;
        outcome = oci_mirror_run("tags", repo, upstream_query(n).c_str(), &said);
        const size_t line = said.find('\n');
        if (outcome == OCI_MIRROR_DONE && line != std::string::npos) {
            const std::string last = said.substr(0, line);
            paging_send(said.c_str() + line + 1, path, cgi_query("n")[0] != '\0' ? n : PAGING_ALL, last.c_str());
            return;
        }
    }

    const int exists = reg_repo_exists(repo);
    if (exists < 0)
        oci_send_storage_error(TAGS_CODES);
    if (exists == 0 && mirrored && outcome != OCI_MIRROR_ABSENT)
        oci_mirror_send_failure(outcome, "NAME_UNKNOWN", "repository name not known", "");
    if (exists == 0)
        oci_send_error(404, "NAME_UNKNOWN", "repository name not known");

    char next_last[REG_LIST_NAME_BUF] = {};
    const char *doc = reg_tags_page_json(repo, n, cgi_query("last"), next_last, sizeof next_last);
    if (!doc)
        oci_send_storage_error(TAGS_CODES);

    paging_send(doc, path, cgi_query("n")[0] != '\0' ? n : PAGING_ALL, next_last);
}

int main(int, char **)
{
    return oci_serve({"v2_tags", "/tags/list", 400, "NAME_INVALID", "invalid repository name", handle_v2_tags});
}
