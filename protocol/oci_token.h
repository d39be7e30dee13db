// Bearer tokens of the registry token protocol: JSON Web Tokens (JWS compact
// form, RS256 or ES256) that a token service signs and the registry checks
// before it serves a request. A token names its issuer (iss), the registry it
// is meant for (aud, the service), its subject (sub, the user; empty for an
// anonymous client), its lifetime (nbf, exp) and what it grants (access: a
// list of type, name and actions, "repository" with pull, push, delete or *,
// "registry" "catalog" "*" for the catalog).
//
// The registry trusts a PEM file of PUBLIC KEY blocks and certificates. A
// token is valid when a key of the kind its algorithm names verifies its
// signature: with an x5c header (a certificate chain, as Distribution's
// and docker_auth's token servers may send), the key of the chain's first
// certificate, once the chain leads to a certificate of the file; else,
// with a kid header, the file's key of that id (its fingerprint in the
// docker_auth and Distribution form, or its RFC 7638 JWK thumbprint); else
// any key of the file, a certificate's own key included. The built-in
// token service signs with a private key of its own file and names it by
// its fingerprint.
//
// The cryptography is libcrypto's. Its keys and contexts live in this file;
// callers hold opaque records and free them with the functions here.
#ifndef PROTOCOL_OCI_TOKEN_H
#define PROTOCOL_OCI_TOKEN_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "oci_common.h"

// A token longer than this is refused unread. Tokens of the common token
// services run to 1-2 KiB; this leaves room for a long access list or an
// x5c chain in the header.
constexpr size_t OCI_TOKEN_MAX = 8192;
// Clock skew tolerated on exp and nbf, seconds.
constexpr int64_t OCI_TOKEN_SKEW = 60;
// Access entries a token may carry; more are refused, never cut.
constexpr int OCI_TOKEN_ACCESS_MAX = 32;
// Keys of a trusted-keys file, and the file's size.
constexpr int OCI_TOKEN_KEYS_MAX = 16;
constexpr size_t OCI_TOKEN_KEYS_FILE_MAX = 262144;
// A subject (user name) and why a token was refused, with their NULs.
constexpr size_t OCI_TOKEN_SUBJECT_BUF = 256;
constexpr size_t OCI_TOKEN_ERROR_BUF = 128;

// What the token grants on one resource: "repository" and a repository
// name, or "registry" and "catalog". actions holds oci_action bits (a "*"
// grants all of them).
struct oci_token_access {
    bool registry; // type "registry" rather than "repository"
    char name[OCI_NAME_BUF];
    unsigned actions;
};

// A verified token's claims that the registry acts on.
struct oci_token_claims {
    char subject[OCI_TOKEN_SUBJECT_BUF];
    int64_t expires; // exp, seconds since the epoch
    oci_token_access access[OCI_TOKEN_ACCESS_MAX];
    int access_count;
    char error[OCI_TOKEN_ERROR_BUF]; // why the token was refused; "" when it was not
};

// What a token must say to be taken: its issuer and audience, the time.
struct oci_token_expect {
    const char *issuer;
    const char *audience;
    int64_t now;
};

// The trusted public keys, or the signing key (opaque: libcrypto's).
struct oci_token_keys;
// Parses a PEM text of PUBLIC KEY and CERTIFICATE blocks (other blocks are
// skipped) into a new key set; null with *error set (a static text) when
// the text holds neither a certificate nor a usable key, or more than
// OCI_TOKEN_KEYS_MAX keys. Only RSA keys of at least 2048 bits and P-256
// keys are usable; a certificate with another key still ends chains.
oci_token_keys *oci_token_keys_parse(const char *pem, size_t len, const char **error);
// Parses a PEM private key (RSA or P-256, PKCS#8 or the traditional form)
// into a set of one key that signs and verifies.
oci_token_keys *oci_token_signing_key_parse(const char *pem, size_t len, const char **error);
void oci_token_keys_free(oci_token_keys *keys);

// The key sets the settings name, each read from its file when the process
// first asks and again whenever the file changes: REGISTRY_TOKEN_KEYS (the
// trusted keys) and REGISTRY_TOKEN_SIGNING_KEY (the token service's own).
// Null with *error naming the setting and the fault (valid until the next
// call) when the setting is empty, the file cannot be read or holds no
// usable key. The set stays valid until the next call.
const oci_token_keys *oci_token_trusted_keys(const char **error);
const oci_token_keys *oci_token_signing_key(const char **error);

// Checks token (its text as sent, without "Bearer ") and fills claims.
// Returns 0, or -1 with claims->error naming the fault and nothing granted.
int oci_token_verify(const oci_token_keys *keys, std::string_view token, const oci_token_expect &expect,
                     oci_token_claims *claims);
// The oci_action bits the claims grant on repository name ("registry" access
// when registry is set: name "catalog").
unsigned oci_token_granted(const oci_token_claims &claims, bool registry, const char *name);

// One scope of a token request ("repository:library/app:pull,push",
// "registry:catalog:*"; the name is what lies between the first and the
// last colon, and a "(class)" after the type is ignored) into out. false for
// a scope of another type, a name no repository can have, or no known
// action; unknown actions are dropped.
bool oci_token_parse_scope(std::string_view scope, oci_token_access *out);

// The text of a scope (the inverse of oci_token_parse_scope): actions in
// the order pull, push, delete; "*" for the registry's.
std::string oci_token_scope(const oci_token_access &access);

// What a token to be issued says.
struct oci_token_claims_out {
    const char *issuer;
    const char *subject; // "" for an anonymous client
    const char *audience;
    int64_t now;
    int64_t lifetime; // seconds
    const oci_token_access *access;
    int access_count;
};
// Makes the claims a JSON object (iss, sub, aud, exp, nbf, iat, a random
// jti and the access list; nbf is now, exp now plus lifetime) and signs it
// with oci_token_sign.
int oci_token_issue(const oci_token_keys *keys, const oci_token_claims_out &claims, std::string *token,
                    const char **error);

// Signs the claims (a JSON object, as text) with the first key of keys into
// a compact JWS whose header names the key's algorithm. Returns 0, or -1
// with *error set (a static text).
int oci_token_sign(const oci_token_keys *keys, std::string_view claims_json, std::string *token, const char **error);

// Base64url without padding (RFC 7515), the encoding of a token's parts.
std::string oci_base64url_encode(const void *data, size_t len);
// Appends the decoded bytes to out; false for a character outside the
// alphabet, padding, or a length no encoding has.
bool oci_base64url_decode(std::string_view text, std::string *out);

#endif
