// Registry protocol layer: repository names and paths of the registry HTTP
// API v2, storage-root discovery.
#include "oci_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "hv_cgi.h"
#include "reg_storage.h"

namespace {

int s_storage_ready;

// The configuration is looked for in the first 2047 bytes of config.json.
constexpr size_t ROOT_BUF = OCI_ROOT_MAX + 1;
constexpr size_t CONFIG_BUF = 2048;
constexpr const char *DEFAULT_ROOT = "./registry_storage";

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Letters and digits of ASCII only, whatever locale the process runs in.
bool is_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The storage root named in ./config.json, found by a plain text search for
// the quoted key and its colon rather than a JSON parse: the value is the
// text between the next two double quotes, escapes left as they are. -1 when
// the value is too long for the buffer: taking the default instead would
// put the registry in another directory without a word.
int root_from_config(char *root, size_t size)
{
    char text[CONFIG_BUF] = {};
    {
        file_ptr f(fopen("config.json", "rb"));
        if (!f)
            return 0;
        size_t got = fread(text, 1, sizeof text - 1, f.get());
        text[got] = '\0';
    }
    const char *key = strstr(text, "\"storage_root\":");
    if (!key)
        key = strstr(text, "\"registry_storage_root\":");
    if (!key)
        return 0;
    const char *colon = strchr(key, ':');
    const char *open = colon ? strchr(colon, '"') : nullptr;
    const char *close = open ? strchr(open + 1, '"') : nullptr;
    if (!close)
        return 0;
    size_t len = static_cast<size_t>(close - (open + 1));
    if (len >= size)
        return -1;
    memcpy(root, open + 1, len);
    root[len] = '\0';
    return 0;
}

} // namespace

int oci_valid_repo_name(const char *name)
{
    if (!name)
        return 0;
    size_t len = strlen(name);
    if (len == 0 || len >= OCI_NAME_BUF)
        return 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (is_alnum(c))
            continue;
        if (c != '-' && c != '_' && c != '.' && c != '/')
            return 0;
        if (i == 0 || i == len - 1)
            return 0;
        if (c == '/' && name[i - 1] == '/')
            return 0;
    }
    // The storage refuses ".." anywhere (a..b too): refused here, every
    // route answers such a name as it answers any name it cannot take.
    return strstr(name, "..") == nullptr ? 1 : 0;
}

oci_name_shape oci_repo_name_shape(const char *name)
{
    oci_name_shape shape = OCI_NAME_PLAIN;
    std::string_view rest(name ? name : "");
    for (;;) {
        size_t cut = rest.find('/');
        std::string_view part = rest.substr(0, cut);
        if (part == "." || part == "..")
            return OCI_NAME_ALIAS;
        if (part.empty() || part.front() == '_' || part.front() == '.')
            shape = OCI_NAME_RESERVED;
        if (cut == std::string_view::npos)
            return shape;
        rest.remove_prefix(cut + 1);
    }
}

int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size, char *ref,
                          size_t ref_size)
{
    if (!path || !marker || !name || name_size == 0)
        return 0;
    name[0] = '\0';
    bool want_ref = ref && ref_size > 0;
    if (want_ref)
        ref[0] = '\0';

    std::string_view rest(path);
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    // The API version prefix is optional so that a server may hand over the
    // path with or without it.
    if (rest.starts_with("v2/"))
        rest.remove_prefix(3);
    else if (rest == "v2")
        rest = {};

    size_t at = rest.find(marker);
    if (at == std::string_view::npos)
        return 0;
    if (at == 0 || at >= name_size)
        return 0;
    memcpy(name, rest.data(), at);
    name[at] = '\0';
    if (!oci_valid_repo_name(name))
        return 0;
    if (!want_ref)
        return 1;

    rest.remove_prefix(at + strlen(marker));
    while (!rest.empty() && rest.front() == '/')
        rest.remove_prefix(1);
    hv_strlcpy(ref, rest.data(), ref_size);
    size_t len = strlen(ref);
    if (len > 0 && ref[len - 1] == '/')
        ref[len - 1] = '\0';
    return 1;
}

// The root the storage was opened at, for whoever looks at its file system.
static char s_storage_root[ROOT_BUF];

int oci_storage_root_find(char *root, size_t size)
{
    root[0] = '\0';
    const char *env = cgi_setting("REGISTRY_STORAGE_ROOT", nullptr);
    if (env[0] != '\0') {
        if (strlen(env) >= size)
            return -1;
        hv_strlcpy(root, env, size);
    } else if (root_from_config(root, size) != 0) {
        return -1;
    }
    if (root[0] == '\0')
        hv_strlcpy(root, DEFAULT_ROOT, size);
    return 0;
}

int oci_init_storage(void)
{
    if (s_storage_ready)
        return 0;
    char root[ROOT_BUF] = {};
    if (oci_storage_root_find(root, sizeof root) != 0)
        return -1;
    int rc = reg_storage_init(root);
    if (rc == 0) {
        s_storage_ready = 1;
        hv_strlcpy(s_storage_root, root, sizeof s_storage_root);
    }
    return rc;
}

const char *oci_storage_root(void)
{
    return s_storage_root;
}

void oci_storage_forget(void)
{
    reg_storage_cleanup();
    s_storage_ready = 0;
}

std::string_view oci_next_word(std::string_view &rest)
{
    const size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
        rest = {};
        return {};
    }
    rest.remove_prefix(start);
    const size_t end = rest.find_first_of(" \t");
    const std::string_view word = rest.substr(0, end);
    rest.remove_prefix(word.size());
    return word;
}
