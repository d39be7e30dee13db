// Registry protocol layer shared by the registry programs: the protocol's
// repository-name rule, the split of a request path into repository name
// and reference, and the discovery of the storage root. Replies are in
// oci_reply.h and oci_request.h.
#ifndef PROTOCOL_OCI_COMMON_H
#define PROTOCOL_OCI_COMMON_H

#include <cstddef>
#include <string_view>

// Buffers for a repository name and a reference: 255 characters and the NUL.
constexpr size_t OCI_NAME_BUF = 256;
constexpr size_t OCI_REF_BUF = 256;
// What a reply whose content type a client chose carries (a manifest): a
// browser that opens it runs nothing and loads nothing from this origin.
constexpr const char *OCI_SANDBOX_LINE = "Content-Security-Policy: sandbox; default-src 'none'";

// 1 when the name is 1 to 255 bytes of letters, digits and '-', '_', '.',
// '/', no separator first or last and no "//"; else 0.
int oci_valid_repo_name(const char *name);
// What the components of a valid name say about it. The store uses names
// beginning with '_' or '.' for its own files, and "." names the directory
// it stands in, so only plain names may create a repository; a reserved
// one may still reach a repository stored under it before the rule.
enum oci_name_shape {
    OCI_NAME_PLAIN,    // every component starts with a letter or digit
    OCI_NAME_RESERVED, // a component starts with '_' or '.'
    OCI_NAME_ALIAS,    // a component is "." or "..": another name's path
};
oci_name_shape oci_repo_name_shape(const char *name);
// Splits a path such as "/v2/<name><marker><reference>" (the "v2/" prefix is
// optional) at the first marker. Returns 1 with a valid name (and, when
// ref is non-null with a non-zero size, the reference: leading slashes
// dropped, one trailing slash dropped, cut to ref_size - 1), else 0.
int oci_parse_repo_marker(const char *path, const char *marker, char *name, size_t name_size, char *ref,
                          size_t ref_size);
// The longest storage root the programs take (a longer one is refused, not
// cut); the storage library itself would take longer ones.
constexpr size_t OCI_ROOT_MAX = 1023;
// Opens the storage once per process: REGISTRY_STORAGE_ROOT, else the
// "storage_root" (or "registry_storage_root") of ./config.json, else
// ./registry_storage. Returns 0, or reg_storage_init's failure result; -1
// also when the configured root is too long to keep whole (it is never cut
// to another directory's name).
int oci_init_storage(void);
// The root oci_init_storage opened ("" before it has).
const char *oci_storage_root(void);
// The root oci_init_storage opens, found the same way, into root (size
// bytes, at least OCI_ROOT_MAX + 1): 0, or -1 when it is too long.
int oci_storage_root_find(char *root, size_t size);
// Test hook, never called by the programs: closes the storage and forgets
// the opening, so that the next oci_init_storage discovers the root anew.
void oci_storage_forget(void);

// Takes the next blank-separated word (blanks and tabs) off the front of a
// setting's list; "" when none is left.
std::string_view oci_next_word(std::string_view &rest);

#endif
