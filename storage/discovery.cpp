// Content discovery of the registry API: whether a repository exists, and
// the complete tag list and catalog, sorted in byte order and paged by
// "n" and "last". The names are those of the tag directory and the ordered
// repository walk (walk.h): every entry is seen, and the catalog names
// nested repositories in full.
//
// A page costs about its own size, not the store's: the catalog walks the
// tree in name order from last onwards and stops after the page, and the
// tag list reads the tags directory for names (collecting the smallest
// after last in a max-heap that never keeps more than fits the result
// buffer or n names) and looks at the links of those only, or at none in a
// store whose tag directories are published whole (tag_publish.h).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "fs.h"
#include "ident.h"
#include "layout.h"
#include "listing.h"
#include "state.h"
#include "walk.h"

namespace {

// Longest name listed: what REG_LIST_NAME_BUF holds with its NUL. Repository
// names of the storage rule are no longer, and no directory entry is.
constexpr size_t LIST_NAME_MAX = REG_LIST_NAME_BUF - 1;
// Room kept free at the end of the result buffer, so that json_escape_append
// (which stops once fewer than 9 bytes remain) never cuts the last name.
constexpr uint64_t ESCAPE_SLACK = 16;

// Bytes that json_escape_append writes for s.
uint64_t escaped_len(const char *s)
{
    uint64_t n = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p)
        n += json_escape_width(*p);
    return n;
}

// Width of one name in the array: quotes, escaped text and a comma (the
// first name needs no comma; counting it anyway errs on the safe side).
uint64_t entry_width(const std::string &name)
{
    return escaped_len(name.c_str()) + 3;
}

// The candidates of a tag page under collection. `held` is a max-heap (std::string compares
// bytes as unsigned, the listing's byte order) holding the smallest names
// after `last` seen so far that fit `limit` and `budget` together.
//
// Once a name had to be dropped, no name at or above it can belong to the
// page: the names before it only grow in number and size as the walk goes
// on, so it still would not fit. `ceiling` keeps the smallest dropped name
// so that such names are refused at once and a later, shorter name cannot
// slip in after a gap.
struct page {
    std::vector<std::string> held;
    // held is kept as a heap only from the first name that did not fit:
    // a page that takes every name (a whole list) is sorted once instead.
    bool heaped = false;
    uint64_t bytes = 0;
    uint64_t limit = 0;
    uint64_t budget = 0;
    const char *last = nullptr;
    std::string ceiling;
    bool cut = false;
};

// limit < 0: no limit.
void page_init(page *p, int64_t limit, const char *last, uint64_t budget)
{
    p->limit = limit < 0 ? UINT64_MAX : static_cast<uint64_t>(limit);
    p->budget = budget;
    p->last = (last && last[0]) ? last : nullptr;
}

// Whether name may still enter the page; a name refused for lying at or
// above the ceiling marks the page as cut, since it follows the page.
bool page_wants(page *p, const char *name)
{
    if (p->last && str_cmp(name, p->last) <= 0)
        return false;
    if (p->cut && str_cmp(name, p->ceiling.c_str()) >= 0)
        return false;
    return true;
}

// Adds a name that page_wants accepted, then drops the greatest names until
// the page fits again. May throw std::bad_alloc.
void page_add(page *p, const char *name)
{
    p->held.emplace_back(name);
    p->bytes += entry_width(p->held.back());
    const bool over = p->held.size() > p->limit || p->bytes > p->budget;
    if (p->heaped)
        std::push_heap(p->held.begin(), p->held.end());
    else if (over)
        std::make_heap(p->held.begin(), p->held.end());
    p->heaped = p->heaped || over;
    while (!p->held.empty() && (p->held.size() > p->limit || p->bytes > p->budget)) {
        std::pop_heap(p->held.begin(), p->held.end());
        p->bytes -= entry_width(p->held.back());
        p->ceiling = std::move(p->held.back());
        p->held.pop_back();
        p->cut = true;
    }
}

// A page as written: names in byte order, their widths summed, and whether
// names follow it.
struct page_out {
    std::vector<std::string> names;
    uint64_t bytes = 0;
    bool cut = false;
};

// Writes the page into the result buffer after `head` (already written,
// head_len bytes), closes the document and hands out the next-page name.
// The budget guarantees the room, checked again here all the same.
const char *page_render(const page_out &out, uint64_t head_len, char *out_next_last, size_t next_size)
{
    uint64_t pos = head_len;
    for (size_t i = 0; i < out.names.size(); ++i) {
        if (pos + entry_width(out.names[i]) + ESCAPE_SLACK >= REG_RESULT_SIZE) {
            set_error_kind(REG_ERR_IO, "result too large");
            return nullptr;
        }
        if (i > 0)
            s_result[pos++] = ',';
        s_result[pos++] = '"';
        pos += json_escape_append(s_result + pos, REG_RESULT_SIZE - pos, out.names[i].c_str());
        s_result[pos++] = '"';
    }
    s_result[pos++] = ']';
    s_result[pos++] = '}';
    s_result[pos] = '\0';
    if (out_next_last) {
        out_next_last[0] = '\0';
        // With nothing written there is no name to continue after; that
        // happens only for an empty page.
        if (out.cut && !out.names.empty())
            snprintf(out_next_last, next_size, "%s", out.names.back().c_str());
    }
    return s_result;
}

// Common argument checks of the two page operations.
bool next_buffer_ok(char *out_next_last, size_t next_size)
{
    if (out_next_last && next_size < REG_LIST_NAME_BUF) {
        set_error("next-page buffer too small");
        return false;
    }
    return true;
}

// Tags: the tags the tag directory lists whose link is present
// (tag_dir_link_present), the rule a lookup by tag follows but for the
// link's content. In a store that publishes its tag directories whole that
// is every directory listed, and the directory alone makes the page.
// Otherwise the directory is read for names only; the links of the
// smallest names after last are looked at until the page is full and one
// more tag shows that it is cut. Should links be missing, the names
// collected run out first, and the directory is read again after the last
// name looked at.
void collect_tags(page_out *out, const char *name, int n, const char *last, uint64_t budget)
{
    tag_dir td;
    if (tag_dir_open(name, &td) != 0)
        return; // no tags directory: no tags
    std::string after = last ? last : "";
    for (;;) {
        page cand;
        const uint64_t room = budget - out->bytes;
        page_init(&cand, n < 0 ? -1 : static_cast<int64_t>(n) - static_cast<int64_t>(out->names.size()) + 1,
                  after.c_str(), room);
        // A directory that cannot be read lists what was read of it.
        (void)tag_dir_each(
            &td,
            [](const char *tag, void *ctx) {
                page *pg = static_cast<page *>(ctx);
                if (strlen(tag) <= LIST_NAME_MAX && page_wants(pg, tag))
                    page_add(pg, tag);
                return 0;
            },
            &cand);
        if (cand.heaped)
            std::sort_heap(cand.held.begin(), cand.held.end());
        else
            std::sort(cand.held.begin(), cand.held.end());
        bool refused = false;
        for (const std::string &tag : cand.held) {
            // A published store's directory has been looked at already.
            if (!td.published && !tag_dir_link_present(&td, tag.c_str())) {
                refused = true;
                continue;
            }
            if (n >= 0 && out->names.size() == static_cast<size_t>(n)) {
                out->cut = true;
                return;
            }
            out->bytes += entry_width(tag);
            out->names.push_back(tag);
        }
        // Every candidate taken: the page is whole, or full where the
        // candidates were cut. Otherwise the gaps are filled from the names
        // after the last candidate.
        if (!cand.cut || !refused) {
            out->cut = cand.cut;
            return;
        }
        after = cand.held.back();
    }
}

// Catalog: the repositories after last in byte order, as the ordered walk
// visits them; the walk stops once the page is full and one more
// repository shows that it is cut, so a page costs about its own size
// wherever it lies.
struct catalog_page {
    page_out *out;
    uint64_t limit;
    uint64_t budget;
    reg_name_filter filter;
    void *filter_ctx;
};

void collect_repos(catalog_page *c, const char *last)
{
    (void)repo_each_after(
        last,
        [](const char *name, void *ctx) {
            catalog_page *cp = static_cast<catalog_page *>(ctx);
            if (strlen(name) > LIST_NAME_MAX || (cp->filter && cp->filter(name, cp->filter_ctx) == 0))
                return 0;
            std::string kept(name);
            const uint64_t width = entry_width(kept);
            if (cp->out->names.size() >= cp->limit || cp->out->bytes + width > cp->budget) {
                cp->out->cut = true;
                return 1;
            }
            cp->out->bytes += width;
            cp->out->names.push_back(std::move(kept));
            return 0;
        },
        c);
}

} // namespace

// ---- JSON text of the listings ----

namespace {

// The character after the backslash of a two-byte escape, or 0.
char short_escape(unsigned char c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case 0x08:
        return 'b';
    case 0x09:
        return 't';
    case 0x0A:
        return 'n';
    case 0x0C:
        return 'f';
    case 0x0D:
        return 'r';
    default:
        return 0;
    }
}

} // namespace

uint64_t json_escape_width(unsigned char c)
{
    return short_escape(c) ? 2 : (c < 0x20 ? 6 : 1);
}

uint64_t json_escape_append(char *dst, uint64_t cap, const char *src)
{
    static constexpr char hex[] = "0123456789abcdef";
    uint64_t pos = 0;
    if (src) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(src); *p; ++p) {
            if (pos + JSON_ESCAPE_MARGIN >= cap) {
                break;
            }
            unsigned char c = *p;
            char second = short_escape(c);
            if (second) {
                dst[pos++] = '\\';
                dst[pos++] = second;
            } else if (c < 0x20) {
                // "\u%04x": the high byte is always 00 here.
                dst[pos++] = '\\';
                dst[pos++] = 'u';
                dst[pos++] = '0';
                dst[pos++] = '0';
                dst[pos++] = hex[c >> 4];
                dst[pos++] = hex[c & 0x0F];
            } else {
                dst[pos++] = static_cast<char>(c);
            }
        }
    }
    if (pos < cap) {
        dst[pos] = '\0';
    }
    return pos;
}

int str_cmp(const char *a, const char *b)
{
    const unsigned char *pa = reinterpret_cast<const unsigned char *>(a);
    const unsigned char *pb = reinterpret_cast<const unsigned char *>(b);
    while (*pa && *pa == *pb) {
        ++pa;
        ++pb;
    }
    return static_cast<int>(*pa) - static_cast<int>(*pb);
}

int reg_repo_exists(const char *name)
{
    if (check_repo_name(name) != 0)
        return -1;
    char manifests[REG_PATH_BUF];
    manifests_dir(name, manifests, sizeof manifests);
    return dir_exists(manifests) ? 1 : 0;
}

const char *reg_tags_page_json(const char *name, int n, const char *last, char *out_next_last, size_t next_size)
{
    if (!name) {
        set_error("repo_name is NULL");
        return nullptr;
    }
    if (check_repo_name(name) != 0)
        return nullptr;
    if (!next_buffer_ok(out_next_last, next_size))
        return nullptr;

    // The head is written only once the page is collected (the step that
    // can fail), so a failure leaves the result buffer as it was; its size
    // is known beforehand and taken off the budget.
    static constexpr char head_open[] = "{\"name\":\"";
    static constexpr char head_close[] = "\",\"tags\":[";
    uint64_t head_len = (sizeof head_open - 1) + escaped_len(name) + (sizeof head_close - 1);
    try {
        page_out out;
        if (n != 0)
            collect_tags(&out, name, n, last, REG_RESULT_SIZE - head_len - sizeof "]}" - ESCAPE_SLACK);
        uint64_t pos = 0;
        memcpy(s_result, head_open, sizeof head_open - 1);
        pos += sizeof head_open - 1;
        pos += json_escape_append(s_result + pos, REG_RESULT_SIZE - pos, name);
        memcpy(s_result + pos, head_close, sizeof head_close - 1);
        pos += sizeof head_close - 1;
        return page_render(out, pos, out_next_last, next_size);
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
}

const char *reg_catalog_page_json(int n, const char *last, char *out_next_last, size_t next_size)
{
    return reg_catalog_page_filtered_json(n, last, nullptr, nullptr, out_next_last, next_size);
}

const char *reg_catalog_page_filtered_json(int n, const char *last, reg_name_filter filter, void *ctx,
                                           char *out_next_last, size_t next_size)
{
    if (require_ready() != 0)
        return nullptr;
    if (!next_buffer_ok(out_next_last, next_size))
        return nullptr;

    static constexpr char head[] = "{\"repositories\":[";
    try {
        page_out out;
        catalog_page c{&out, n < 0 ? UINT64_MAX : static_cast<uint64_t>(n),
                       REG_RESULT_SIZE - (sizeof head - 1) - sizeof "]}" - ESCAPE_SLACK, filter, ctx};
        if (n != 0)
            collect_repos(&c, last);
        memcpy(s_result, head, sizeof head - 1);
        return page_render(out, sizeof head - 1, out_next_last, next_size);
    } catch (const std::bad_alloc &) {
        set_error_kind(REG_ERR_NO_MEMORY, "out of memory");
        return nullptr;
    }
}
