// Bearer tokens (see oci_token.h): base64url, the trusted and signing keys,
// verification of a token's signature and claims, and signing.
//
// libcrypto is asked for nothing but keys from PEM text and the EVP
// signature functions over the default provider, which is built into the
// library; its configuration file is never read, so that no module the
// machine's openssl.cnf names is ever loaded into these programs.
#include "oci_token.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <yyjson.h>

#include "hv_cgi.h"
#include "oci_access.h"

// A key's names, as a token's kid gives them: the fingerprint form of the
// docker_auth and Distribution token servers (SHA-256 of the key's DER
// form cut to 240 bits, base32 in twelve groups of four joined by ':')
// and the JWK thumbprint of RFC 7638 (base64url SHA-256).
constexpr size_t KEY_ID_BUF = 64;

// Everything a key file yields: up to OCI_TOKEN_KEYS_MAX usable keys, each with its two names at
// the same index, and the certificates a token's x5c chain may end at. Made only by the two parse
// functions and given back with oci_token_keys_free, which frees each kept key and the store.
struct oci_token_keys {
    // Owned here; keep_key stores a key only after both of its names were worked out, so indexes
    // below count always have all three entries.
    EVP_PKEY *key[OCI_TOKEN_KEYS_MAX];
    char fingerprint[OCI_TOKEN_KEYS_MAX][KEY_ID_BUF];
    char thumbprint[OCI_TOKEN_KEYS_MAX][KEY_ID_BUF];
    // Keys kept, not blocks read: blocks of other kinds and keys too weak to use are skipped
    // without a count.
    int count;
    // The certificates of the file: what an x5c chain must lead to.
    X509_STORE *anchors;
    // Counts every CERTIFICATE block added to anchors, also those whose own key was too weak to
    // keep as a direct key.
    int anchor_count;
};

namespace {

// ---------------------------------------------------------------- base64url

constexpr char B64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps one base64url character to its six-bit value; any other character, padding '=' and the
// plain-base64 '+' and '/' included, gives -1 so the decoder refuses the text.
int b64url_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

// ---------------------------------------------------------------- libcrypto handles

struct bio_free {
    // Deleters that let unique_ptr hand each libcrypto or yyjson object back on every early return
    // of the functions below.
    void operator()(BIO *b) const { BIO_free(b); }
};
struct pkey_free {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct md_ctx_free {
    void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
struct x509_free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct sig_free {
    void operator()(ECDSA_SIG *s) const { ECDSA_SIG_free(s); }
};
struct doc_free {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
struct keys_free {
    // Lets a half-built key set be freed when parsing fails, so the parse functions only release
    // it to the caller on success.
    void operator()(oci_token_keys *k) const { oci_token_keys_free(k); }
};
struct bn_free {
    void operator()(BIGNUM *b) const { BN_free(b); }
};
struct certs_free {
    void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct store_ctx_free {
    void operator()(X509_STORE_CTX *c) const { X509_STORE_CTX_free(c); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free>;
using keys_ptr = std::unique_ptr<oci_token_keys, keys_free>;

// Without this, the first call into libcrypto would read the machine's
// openssl.cnf, which may name providers or engines to load.
void crypto_init()
{
    // Set only when the call succeeds, so a failed initialization is tried again on the next parse
    // instead of leaving the configuration to be loaded later.
    static bool done = false;
    if (!done)
        done = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

// The two kinds of key a token is signed with, and their algorithms.
enum key_kind { KEY_NONE, KEY_RSA, KEY_P256 };
// RSA keys below this size count as KEY_NONE: they are neither kept from a file nor accepted to
// sign or verify.
constexpr int RSA_BITS_MIN = 2048;
// ES256's signature: r and s, 32 bytes each (RFC 7518, 3.4).
constexpr size_t P256_HALF = 32;
// 8192 bits / 8 = 1024 bytes; a longer decoded signature is refused before libcrypto sees it.
constexpr size_t RSA_SIG_MAX = 1024; // a 8192-bit key's signature

// Says which algorithm a key may serve. Verification compares this with the kind the header's alg
// names, so an RSA key never checks an ES256 token and the reverse, whatever kid or x5c picked it.
key_kind kind_of(EVP_PKEY *key)
{
    if (EVP_PKEY_is_a(key, "RSA"))
        return EVP_PKEY_get_bits(key) >= RSA_BITS_MIN ? KEY_RSA : KEY_NONE;
    // OpenSSL may report the P-256 curve by either name, so both are accepted; every other curve
    // gives KEY_NONE.
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[32];
        size_t len = 0;
        if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
            (strcmp(group, "prime256v1") == 0 || strcmp(group, "P-256") == 0))
            return KEY_P256;
    }
    return KEY_NONE;
}

// Null for KEY_NONE; signing only meets keys that keep_key accepted, so it always gets one of the
// two names.
const char *alg_of(key_kind kind)
{
    return kind == KEY_RSA ? "RS256" : kind == KEY_P256 ? "ES256" : nullptr;
}

// ---------------------------------------------------------------- key ids

bool sha256(const void *data, size_t len, unsigned char out[32])
{
    // The length check makes sure all 32 bytes of out were written before the caller uses them.
    unsigned int n = 0;
    return EVP_Digest(data, len, out, &n, EVP_sha256(), nullptr) == 1 && n == 32;
}

// Works out the fingerprint name: SHA-256 of the public key's DER form, of which the first 30
// bytes (240 bits) become 48 base32 digits in twelve groups of four, 59 characters with the
// colons, well under KEY_ID_BUF.
bool fingerprint_of(EVP_PKEY *key, char out[KEY_ID_BUF])
{
    // The RFC 4648 base32 alphabet, indexed by a five-bit value.
    constexpr char BASE32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    unsigned char *der = nullptr;
    const int len = i2d_PUBKEY(key, &der);
    unsigned char hash[32];
    const bool hashed = len > 0 && sha256(der, static_cast<size_t>(len), hash);
    // The DER buffer is freed on both paths before the result is looked at.
    OPENSSL_free(der);
    if (!hashed)
        return false;
    // 30 bytes are 48 base32 digits, five bits each, without padding.
    size_t at = 0;
    // Digit d takes bits 5d to 5d+4. Two bytes are read so a digit that crosses a byte border is
    // whole: digit 1 is bits 5..9, read from bytes 0 and 1 as pair, shifted right by 11 - 5 = 6
    // and masked to five bits.
    for (int digit = 0; digit < 48; ++digit) {
        const int bit = digit * 5;
        // The last digit, 47, starts at bit 235 in byte 29; there is no byte 30 to read, so zero
        // stands in for it.
        const unsigned pair = (static_cast<unsigned>(hash[bit / 8]) << 8) | (bit / 8 + 1 < 30 ? hash[bit / 8 + 1] : 0);
        if (digit > 0 && digit % 4 == 0)
            out[at++] = ':';
        out[at++] = BASE32[(pair >> (11 - bit % 8)) & 31];
    }
    out[at] = '\0';
    return true;
}

// A big number as base64url of its bytes, at least width of them.
std::string b64url_number(EVP_PKEY *key, const char *param, int width)
{
    // Writes a number parameter of the key big-endian, left-padded with zero bytes to width, as
    // base64url; an empty string means the parameter was missing or could not be written, which
    // thumbprint_of detects.
    BIGNUM *raw = nullptr;
    if (EVP_PKEY_get_bn_param(key, param, &raw) != 1)
        return "";
    std::unique_ptr<BIGNUM, bn_free> n(raw);
    // For P-256 the coordinates must be 32 bytes even when leading bytes are zero, as RFC 7638
    // expects; RSA numbers pass width 0 and use their minimal length.
    const int len = std::max(BN_num_bytes(n.get()), width);
    std::string bytes(static_cast<size_t>(len), '\0');
    if (BN_bn2binpad(n.get(), reinterpret_cast<unsigned char *>(bytes.data()), len) != len)
        return "";
    return oci_base64url_encode(bytes.data(), bytes.size());
}

// The members of the key's JWK that RFC 7638 names, in its order.
bool thumbprint_of(EVP_PKEY *key, char out[KEY_ID_BUF])
{
    // The JWK text is built by hand because RFC 7638 requires its required members in this exact
    // sorted order, without whitespace, before hashing. An RSA exponent of 65537 (bytes 01 00 01),
    // for example, appears as "AQAB".
    std::string jwk;
    if (EVP_PKEY_is_a(key, "RSA"))
        jwk = "{\"e\":\"" + b64url_number(key, OSSL_PKEY_PARAM_RSA_E, 0) + "\",\"kty\":\"RSA\",\"n\":\"" +
              b64url_number(key, OSSL_PKEY_PARAM_RSA_N, 0) + "\"}";
    else
        jwk = "{\"crv\":\"P-256\",\"kty\":\"EC\",\"x\":\"" + b64url_number(key, OSSL_PKEY_PARAM_EC_PUB_X, P256_HALF) +
              "\",\"y\":\"" + b64url_number(key, OSSL_PKEY_PARAM_EC_PUB_Y, P256_HALF) + "\"}";
    unsigned char hash[32];
    // An empty member ("") means b64url_number failed, and a hash of it would name no real key.
    if (jwk.find("\"\"") != std::string::npos || !sha256(jwk.data(), jwk.size(), hash))
        return false;
    hv_strlcpy(out, oci_base64url_encode(hash, sizeof hash).c_str(), KEY_ID_BUF);
    return true;
}

// Adds key to keys (which takes it) when it is of a usable kind.
const char *keep_key(oci_token_keys *keys, pkey_ptr key)
{
    // Keys too small or of another algorithm are dropped without error, so a file may hold other
    // keys beside the usable ones.
    if (kind_of(key.get()) == KEY_NONE)
        return nullptr; // skipped, like a block of another kind
    if (keys->count == OCI_TOKEN_KEYS_MAX)
        return "more than 16 keys";
    const int i = keys->count;
    // Both names are written at index count before it is incremented, so a failure leaves count
    // and the arrays as they were.
    if (!fingerprint_of(key.get(), keys->fingerprint[i]) || !thumbprint_of(key.get(), keys->thumbprint[i]))
        return "a key's id cannot be worked out";
    // Ownership passes to keys only here; on each early return the pkey_ptr frees the key.
    keys->key[keys->count++] = key.release();
    return nullptr;
}

// ---------------------------------------------------------------- x5c

// An x5c chain of more certificates than this is refused.
constexpr size_t CHAIN_MAX = 4;

// The key of the first certificate of an x5c header (RFC 7515, 4.1.6:
// base64 DER certificates, the signer's first), once the chain leads to a
// certificate of keys at time now; null with *fault set when it does not.
pkey_ptr chain_key(const oci_token_keys *keys, yyjson_val *x5c, int64_t now, const char **fault)
{
    *fault = "token certificate chain malformed";
    // The chain is taken only when x5c is a non-empty array of at most CHAIN_MAX entries;
    // yyjson_arr_size gives 0 for a value that is not an array.
    const size_t n = yyjson_arr_size(x5c);
    if (!yyjson_is_arr(x5c) || n == 0 || n > CHAIN_MAX)
        return nullptr;
    // Owns every certificate pushed so far, so each refusal inside the loop frees them all.
    std::unique_ptr<STACK_OF(X509), certs_free> chain(sk_X509_new_null());
    if (!chain)
        return nullptr;
    size_t i, count;
    yyjson_val *item;
    yyjson_arr_foreach(x5c, i, count, item)
    {
        if (!yyjson_is_str(item))
            return nullptr;
        // Plain base64 with padding: the same alphabet but two letters.
        std::string text(yyjson_get_str(item), yyjson_get_len(item));
        // x5c uses standard base64, so padding is dropped and '+' and '/' are turned into their
        // base64url pairs. A '-' or '_' in the input becomes '!', which the decoder refuses, so
        // text in the other alphabet cannot slip through.
        while (!text.empty() && text.back() == '=')
            text.pop_back();
        for (char &c : text)
            c = c == '+' ? '-' : c == '/' ? '_' : c == '-' || c == '_' ? '!' : c;
        std::string der;
        if (!oci_base64url_decode(text, &der))
            return nullptr;
        const auto *p = reinterpret_cast<const unsigned char *>(der.data());
        // d2i_X509 advances p; requiring p to reach the end of der refuses an entry with bytes
        // after its certificate.
        X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!cert || p != reinterpret_cast<const unsigned char *>(der.data()) + der.size() ||
            sk_X509_push(chain.get(), cert) <= 0) {
            // A certificate that parsed but was not pushed still belongs to this function and is
            // freed here; X509_free accepts null.
            X509_free(cert);
            return nullptr;
        }
    }
    *fault = "token certificate chain not trusted";
    // Without trust anchors no chain can be accepted, so the refusal names the chain, not its
    // form.
    if (!keys || keys->anchor_count == 0)
        return nullptr;
    // Entry 0 is the signer's certificate; the whole stack is also given as untrusted
    // intermediates for libcrypto to build the path from.
    X509 *leaf = sk_X509_value(chain.get(), 0);
    std::unique_ptr<X509_STORE_CTX, store_ctx_free> ctx(X509_STORE_CTX_new());
    if (!ctx || X509_STORE_CTX_init(ctx.get(), keys->anchors, leaf, chain.get()) != 1)
        return nullptr;
    // Any certificate of the file may end the chain, an intermediate one
    // as well as a root; the chain is judged at the request's time.
    X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
    // Checks the certificates' validity periods against the request's time (expect.now) rather
    // than the machine clock at the call.
    X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(now));
    if (X509_verify_cert(ctx.get()) != 1)
        return nullptr;
    *fault = nullptr;
    // Returns the leaf's public key; the caller still checks that its kind matches the header's
    // alg before verifying.
    return pkey_ptr(X509_get_pubkey(leaf));
}

// ---------------------------------------------------------------- signatures

// ES256 carries r||s; libcrypto verifies and signs the DER form.
bool raw_to_der(std::string_view raw, std::string *der)
{
    // An ES256 signature is exactly 64 bytes, r then s; any other length is refused.
    if (raw.size() != 2 * P256_HALF)
        return false;
    std::unique_ptr<ECDSA_SIG, sig_free> sig(ECDSA_SIG_new());
    if (!sig)
        return false;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
    // Each 32-byte half becomes a number; leading zero bytes are allowed, as the fixed-width form
    // requires.
    BIGNUM *r = BN_bin2bn(bytes, P256_HALF, nullptr);
    BIGNUM *s = BN_bin2bn(bytes + P256_HALF, P256_HALF, nullptr);
    // ECDSA_SIG_set0 takes r and s only when it succeeds; on failure they are still ours and are
    // freed here (BN_free accepts null).
    if (!r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return false;
    }
    // The first call only measures the DER length; the second writes into der, sized to it.
    int len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (len <= 0)
        return false;
    der->resize(static_cast<size_t>(len));
    auto *out = reinterpret_cast<unsigned char *>(der->data());
    return i2d_ECDSA_SIG(sig.get(), &out) == len;
}

// The reverse for signing: libcrypto's DER signature becomes r||s, each left-padded to 32 bytes,
// 64 bytes in all; a DER text that does not parse fails.
bool der_to_raw(const unsigned char *der, size_t len, std::string *raw)
{
    std::unique_ptr<ECDSA_SIG, sig_free> sig(d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(len)));
    if (!sig)
        return false;
    raw->assign(2 * P256_HALF, '\0');
    auto *out = reinterpret_cast<unsigned char *>(raw->data());
    return BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out, P256_HALF) == P256_HALF &&
           BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out + P256_HALF, P256_HALF) == P256_HALF;
}

// Verifies sig over input with SHA-256 for either kind of key; true only when libcrypto reports a
// valid signature.
bool verify_with(EVP_PKEY *key, std::string_view input, std::string_view sig)
{
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(sig.data()), sig.size(),
                            reinterpret_cast<const unsigned char *>(input.data()), input.size()) == 1;
}

// ---------------------------------------------------------------- claims

int refuse(oci_token_claims *claims, const char *reason)
{
    // Clears subject and grants so a refused token leaves nothing a caller could act on, and
    // records the reason; callers return its -1 as the result.
    claims->subject[0] = '\0';
    claims->access_count = 0;
    hv_strlcpy(claims->error, reason, sizeof claims->error);
    return -1;
}

yyjson_doc *parse_object(const std::string &text)
{
    // Returns a document only when the text parses and its root is an object; a caller then reads
    // members without checking the root's type.
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (doc && !yyjson_is_obj(yyjson_doc_get_root(doc))) {
        yyjson_doc_free(doc);
        return nullptr;
    }
    return doc;
}

bool string_is(yyjson_val *v, const char *want)
{
    // Compares the exact length as well, so a value with an embedded NUL or a prefix of want does
    // not match; a null or non-string value never matches.
    return yyjson_is_str(v) && yyjson_get_len(v) == strlen(want) && memcmp(yyjson_get_str(v), want, strlen(want)) == 0;
}

// aud is one string or an array of them (RFC 7519, 4.1.3).
bool audience_ok(yyjson_val *aud, const char *want)
{
    // Any one matching entry is enough; an absent aud matches nothing.
    if (yyjson_is_arr(aud)) {
        size_t i, n;
        yyjson_val *item;
        yyjson_arr_foreach(aud, i, n, item) if (string_is(item, want)) return true;
        return false;
    }
    return string_is(aud, want);
}

// A time claim: a number of seconds (RFC 7519 allows fractions).
bool time_claim(yyjson_val *v, int64_t *out)
{
    // Integers are taken as they are; fractions are cut toward zero.
    if (yyjson_is_int(v)) {
        *out = yyjson_get_sint(v);
        return true;
    }
    if (yyjson_is_real(v)) {
        double d = yyjson_get_real(v);
        // Keeps the number inside int64 range and refuses NaN and infinities, which fail both
        // comparisons.
        if (!(d > -9e15 && d < 9e15))
            return false;
        *out = static_cast<int64_t>(d);
        return true;
    }
    return false;
}

// The actions of an access entry, in the order a token lists them; "*"
// stands for all of them.
struct action_word {
    const char *name;
    unsigned bits;
};
// Shared by parsing, writing scopes and issuing; "*" comes last so that the writers, which skip
// OCI_ACTION_ALL, list only the named actions.
constexpr action_word ACTION_WORDS[] = {
    {"pull", OCI_ACTION_PULL}, {"push", OCI_ACTION_PUSH}, {"delete", OCI_ACTION_DELETE}, {"*", OCI_ACTION_ALL}};

// ORs the bits of every word it knows; unknown words, non-strings and an absent list add nothing,
// so an entry can end up granting no action.
unsigned action_bits(yyjson_val *actions)
{
    unsigned bits = 0;
    size_t i, n;
    yyjson_val *item;
    yyjson_arr_foreach(actions, i, n, item)
    {
        for (const action_word &a : ACTION_WORDS)
            if (string_is(item, a.name))
                bits |= a.bits;
    }
    return bits;
}

// The access list: entries of other types, and names no repository can
// have, grant nothing and are dropped.
const char *read_access(yyjson_val *list, oci_token_claims *claims)
{
    // A token without access claim is valid and grants nothing.
    if (!list)
        return nullptr;
    if (!yyjson_is_arr(list))
        return "access claim is not a list";
    size_t i, n;
    yyjson_val *entry;
    yyjson_arr_foreach(list, i, n, entry)
    {
        // Only a broken form refuses the whole token; an entry that is well formed but of an
        // unknown type or unusable name is skipped below.
        if (!yyjson_is_obj(entry))
            return "access entry is not an object";
        yyjson_val *type = yyjson_obj_get(entry, "type");
        yyjson_val *name = yyjson_obj_get(entry, "name");
        yyjson_val *actions = yyjson_obj_get(entry, "actions");
        if (!yyjson_is_str(name) || (actions && !yyjson_is_arr(actions)))
            return "access entry is malformed";
        bool registry = string_is(type, "registry");
        if (!registry && !string_is(type, "repository"))
            continue;
        // A name too long for the buffer, or one holding a NUL that would cut it short, is skipped
        // rather than truncated into another repository's name.
        if (yyjson_get_len(name) >= OCI_NAME_BUF || strlen(yyjson_get_str(name)) != yyjson_get_len(name))
            continue;
        // Counts only kept entries, so skipped ones do not use up the room.
        if (claims->access_count == OCI_TOKEN_ACCESS_MAX)
            return "too many access entries";
        oci_token_access &a = claims->access[claims->access_count++];
        a.registry = registry;
        hv_strlcpy(a.name, yyjson_get_str(name), sizeof a.name);
        a.actions = action_bits(actions);
    }
    return nullptr;
}

// Reads the PEM blocks of text with read(bio), one key each, into keys.
template <typename Reader> const char *read_pem_keys(const char *pem, size_t len, oci_token_keys *keys, Reader read)
{
    // The BIO reads pem in place, without a copy; the loop stops at the first call that finds no
    // further block, normally the end of the text.
    bio_ptr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!bio)
        return "out of memory";
    for (;;) {
        char *name = nullptr;
        char *header = nullptr;
        unsigned char *data = nullptr;
        long data_len = 0;
        if (PEM_read_bio(bio.get(), &name, &header, &data, &data_len) != 1)
            break;
        const unsigned char *p = data;
        // read gets the block name and its DER bytes; all three buffers are freed before any fault
        // is returned, so no block leaks on either path.
        const char *fault = read(name, &p, data_len, keys);
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (fault)
            return fault;
    }
    return nullptr;
}

// ---------------------------------------------------------------- key files

using key_parser = oci_token_keys *(*)(const char *pem, size_t len, const char **error);

// A key file a setting names, and what its last version gave.
struct key_file {
    // The environment setting that names the file, read anew on each call.
    const char *setting;
    key_parser parse;
    hv_watched_file watch;
    // The keys from the last version that parsed, null while the file is broken; owned here and
    // replaced only by a good parse.
    oci_token_keys *keys;
    char error[OCI_TOKEN_ERROR_BUF + 64];
};

// One state per setting, kept across the requests of the process so an unchanged file is not
// parsed again.
key_file s_trusted = {"REGISTRY_TOKEN_KEYS", oci_token_keys_parse, {}, nullptr, {}};
key_file s_signing = {"REGISTRY_TOKEN_SIGNING_KEY", oci_token_signing_key_parse, {}, nullptr, {}};
// One file's text at a time, while it is parsed.
char s_text[OCI_TOKEN_KEYS_FILE_MAX];

// Drops the old keys as well, so a file that turns bad stops granting access instead of keeping
// its last keys; the message waits in f->error for the caller.
const oci_token_keys *broken(key_file *f, const char *reason)
{
    oci_token_keys_free(f->keys);
    f->keys = nullptr;
    hv_snprintf(f->error, sizeof f->error, "token authentication: %s: %s", f->setting, reason);
    return nullptr;
}

// Returns the keys of the setting's file as it is now, or null with *error pointing at the reason;
// *error points at f->error in both cases, which is empty on success.
const oci_token_keys *current_keys(key_file *f, const char **error)
{
    *error = f->error;
    // The setting is read on each call, so a changed setting takes effect at the next request.
    const char *path = cgi_setting(f->setting, "");
    if (path[0] == '\0')
        return broken(f, "not set");
    if (path[0] != '/' || strlen(path) >= HV_WATCH_PATH_BUF) {
        // Clears watch.read before marking the file broken for a bad path.
        f->watch.read = false;
        return broken(f, "must be an absolute path");
    }
    size_t len = 0;
    switch (hv_watch_file(&f->watch, path, s_text, sizeof s_text, &len)) {
    case HV_WATCH_UNCHANGED:
        // Returns what the last read gave: the keys, or null with the error message left in place
        // if that version was broken.
        return f->keys;
    case HV_WATCH_UNREADABLE:
        return broken(f, "file cannot be read");
    case HV_WATCH_TOO_LARGE:
        return broken(f, "file larger than 262144 bytes");
    case HV_WATCH_READ:
        break;
    }
    const char *fault = nullptr;
    // Only a successful parse replaces the kept keys; a failed one goes through broken, which also
    // drops them.
    oci_token_keys *keys = f->parse(s_text, len, &fault);
    // A private key leaves no copy behind in the buffer.
    OPENSSL_cleanse(s_text, len);
    if (!keys)
        return broken(f, fault);
    oci_token_keys_free(f->keys);
    f->keys = keys;
    f->error[0] = '\0';
    return keys;
}

// Ties the size in the message above to the buffer's real size.
static_assert(OCI_TOKEN_KEYS_FILE_MAX == 262144);

} // namespace

// ---------------------------------------------------------------- interface

const oci_token_keys *oci_token_trusted_keys(const char **error)
{
    // Both entry points keep their own file, so a fault in one never touches the other's keys or
    // message.
    return current_keys(&s_trusted, error);
}

const oci_token_keys *oci_token_signing_key(const char **error)
{
    return current_keys(&s_signing, error);
}

// Unpadded base64url. Each 3 bytes become 4 characters; a last 1 byte becomes 2 characters and a
// last 2 bytes 3, so "abcd" (4 bytes) comes out as 6 characters.
std::string oci_base64url_encode(const void *data, size_t len)
{
    const auto *p = static_cast<const unsigned char *>(data);
    std::string out;
    // Exact for every length: 1 byte gives (4 + 2) / 3 = 2, 2 bytes give 10 / 3 = 3.
    out.reserve((len * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += B64URL[v >> 18];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
        out += B64URL[v & 63];
    }
    if (len - i == 1) {
        unsigned v = p[i] << 16;
        out += B64URL[v >> 18];
        out += B64URL[(v >> 12) & 63];
    } else if (len - i == 2) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8);
        out += B64URL[v >> 18];
        out += B64URL[(v >> 12) & 63];
        out += B64URL[(v >> 6) & 63];
    }
    return out;
}

// Decodes unpadded base64url, appending to out. Each character adds six bits, and a byte is
// emitted whenever eight are available; bits left over at the end (fewer than eight) are dropped.
bool oci_base64url_decode(std::string_view text, std::string *out)
{
    // A last group of one character encodes no whole byte.
    if (text.size() % 4 == 1)
        return false;
    // Only the low bits of acc matter: at most 13 bits are pending, and the mask takes the newest
    // eight.
    unsigned acc = 0;
    int bits = 0;
    for (char c : text) {
        // '=' padding and every character outside the alphabet make the whole text invalid.
        int v = b64url_value(c);
        if (v < 0)
            return false;
        acc = (acc << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

oci_token_keys *oci_token_keys_parse(const char *pem, size_t len, const char **error)
{
    // Must run before the first libcrypto call so the machine's configuration is never loaded.
    crypto_init();
    keys_ptr keys(new (std::nothrow) oci_token_keys{});
    if (!keys) {
        *error = "out of memory";
        return nullptr;
    }
    const char *fault = read_pem_keys(
        pem, len, keys.get(), [](const char *name, const unsigned char **p, long n, oci_token_keys *k) -> const char * {
            // Other block kinds, private keys among them, are skipped by returning no fault.
            if (strcmp(name, "PUBLIC KEY") == 0) {
                pkey_ptr key(d2i_PUBKEY(nullptr, p, n));
                return key ? keep_key(k, std::move(key)) : "a PUBLIC KEY block does not parse";
            }
            if (strcmp(name, "CERTIFICATE") == 0) {
                std::unique_ptr<X509, x509_free> cert(d2i_X509(nullptr, p, n));
                if (!cert)
                    return "a CERTIFICATE block does not parse";
                // The store is made on the first certificate, so a file of bare keys has none and
                // chain_key refuses every x5c header.
                if (!k->anchors && !(k->anchors = X509_STORE_new()))
                    return "out of memory";
                if (X509_STORE_add_cert(k->anchors, cert.get()) != 1)
                    return "a certificate cannot be kept";
                ++k->anchor_count;
                // A certificate is both a chain anchor and a direct key: a token signed by its key
                // verifies with or without x5c.
                pkey_ptr key(X509_get_pubkey(cert.get()));
                return key ? keep_key(k, std::move(key)) : "a certificate's key does not parse";
            }
            return nullptr;
        });
    // A file is accepted when it gave either a usable key or a certificate, so a file of only weak
    // certificates still serves as anchors.
    if (!fault && keys->count == 0 && keys->anchor_count == 0)
        fault = "no RSA (2048 bits or more) or P-256 public key";
    *error = fault;
    return fault ? nullptr : keys.release();
}

oci_token_keys *oci_token_signing_key_parse(const char *pem, size_t len, const char **error)
{
    crypto_init();
    keys_ptr keys(new (std::nothrow) oci_token_keys{});
    // The BIO reads pem in place; only the first private key in the text is read.
    bio_ptr bio(BIO_new_mem_buf(pem, static_cast<int>(len)));
    if (!keys || !bio) {
        *error = "out of memory";
        return nullptr;
    }
    // No passphrase callback: a key file with one cannot serve unattended.
    pkey_ptr key(PEM_read_bio_PrivateKey(
        bio.get(), nullptr, [](char *, int, int, void *) { return -1; }, nullptr));
    if (!key || kind_of(key.get()) == KEY_NONE) {
        *error = "not an RSA (2048 bits or more) or P-256 private key";
        return nullptr;
    }
    *error = keep_key(keys.get(), std::move(key));
    return *error ? nullptr : keys.release();
}

void oci_token_keys_free(oci_token_keys *keys)
{
    // Null is allowed, as broken passes a file's keys that may not exist yet.
    if (!keys)
        return;
    for (int i = 0; i < keys->count; ++i)
        EVP_PKEY_free(keys->key[i]);
    X509_STORE_free(keys->anchors);
    delete keys;
}

int oci_token_verify(const oci_token_keys *keys, std::string_view token, const oci_token_expect &expect,
                     oci_token_claims *claims)
{
    // expires stays 0 unless every check passes; subject and grants are set only on success, as
    // refuse clears them.
    claims->error[0] = '\0';
    claims->expires = 0;
    if (token.size() > OCI_TOKEN_MAX)
        return refuse(claims, "token too large");
    // A signed JWT has exactly two dots: "h.p.s" gives dot1 = 1 and dot2 = 3; a third dot, or
    // fewer than two, refuses.
    const size_t dot1 = token.find('.');
    const size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
    if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
        return refuse(claims, "token is not a signed JWT");
    const std::string_view header_b64 = token.substr(0, dot1);
    const std::string_view payload_b64 = token.substr(dot1 + 1, dot2 - dot1 - 1);
    const std::string_view sig_b64 = token.substr(dot2 + 1);
    std::string header, payload, sig;
    // All three parts must be non-empty and decode; an unsigned token (empty third part) is
    // refused here.
    if (header_b64.empty() || payload_b64.empty() || sig_b64.empty() || !oci_base64url_decode(header_b64, &header) ||
        !oci_base64url_decode(payload_b64, &payload) || !oci_base64url_decode(sig_b64, &sig))
        return refuse(claims, "token is not a signed JWT");

    std::unique_ptr<yyjson_doc, doc_free> head(parse_object(header));
    if (!head)
        return refuse(claims, "token header is not a JSON object");
    yyjson_val *h = yyjson_doc_get_root(head.get());
    // Only the two algorithms the common token services sign with, each
    // with its own kind of key: "none" and the HMAC family, whose secret
    // would be a public key here, never verify anything.
    yyjson_val *alg = yyjson_obj_get(h, "alg");
    // The header alone picks the algorithm; any other value, an absent one included, ends as
    // KEY_NONE and is refused.
    const key_kind kind = string_is(alg, "RS256") ? KEY_RSA : string_is(alg, "ES256") ? KEY_P256 : KEY_NONE;
    if (kind == KEY_NONE)
        return refuse(claims, "token algorithm not accepted");
    // Extensions the token says must be understood are not.
    if (yyjson_obj_get(h, "crit"))
        return refuse(claims, "token names critical extensions");
    if (sig.size() > RSA_SIG_MAX)
        return refuse(claims, "token signature not valid");
    std::string der;
    // ES256 signatures arrive as r||s and are turned into DER here before verification.
    if (kind == KEY_P256 && !raw_to_der(sig, &der))
        return refuse(claims, "token signature not valid");
    // The signature covers the header and payload exactly as sent, base64url text and the dot
    // between them, not the decoded JSON.
    const std::string_view signed_part = token.substr(0, dot2);
    const std::string_view signature = kind == KEY_P256 ? der : sig;
    bool verified = false;
    // The key: the first certificate of a chain the header carries, which
    // must lead to one of the file's; else one of the file's keys, the one
    // kid names where the header names one.
    if (yyjson_val *x5c = yyjson_obj_get(h, "x5c")) {
        const char *fault = nullptr;
        pkey_ptr key = chain_key(keys, x5c, expect.now, &fault);
        if (!key)
            return refuse(claims, fault);
        // A key of the wrong kind for alg simply does not verify.
        verified = kind_of(key.get()) == kind && verify_with(key.get(), signed_part, signature);
    } else {
        yyjson_val *kid = yyjson_obj_get(h, "kid");
        if (kid && !yyjson_is_str(kid))
            return refuse(claims, "token key id unknown");
        bool named = false;
        // Without kid every key of the header's kind is tried until one verifies; with kid only
        // keys whose fingerprint or thumbprint equals it are tried. keys may be null, in which
        // case nothing verifies.
        for (int i = 0; keys && i < keys->count && !verified; ++i) {
            if (kid && !string_is(kid, keys->fingerprint[i]) && !string_is(kid, keys->thumbprint[i]))
                continue;
            named = true;
            if (kind_of(keys->key[i]) == kind)
                verified = verify_with(keys->key[i], signed_part, signature);
        }
        // A kid that names no kept key refuses with its own reason, apart from a named key whose
        // signature fails.
        if (kid && !named)
            return refuse(claims, "token key id unknown");
    }
    if (!verified)
        return refuse(claims, "token signature not valid");

    // The claims are read only after the signature holds, so nothing unverified reaches the checks
    // below.
    std::unique_ptr<yyjson_doc, doc_free> body(parse_object(payload));
    if (!body)
        return refuse(claims, "token claims are not a JSON object");
    yyjson_val *c = yyjson_doc_get_root(body.get());
    if (!string_is(yyjson_obj_get(c, "iss"), expect.issuer))
        return refuse(claims, "token issuer not trusted");
    if (!audience_ok(yyjson_obj_get(c, "aud"), expect.audience))
        return refuse(claims, "token audience is another service");
    int64_t exp = 0;
    int64_t nbf = 0;
    if (!time_claim(yyjson_obj_get(c, "exp"), &exp))
        return refuse(claims, "token has no expiry");
    // Allows OCI_TOKEN_SKEW seconds after exp: with exp 1000 and a skew of 60, now 1060 still
    // passes and 1061 is refused.
    if (expect.now > exp + OCI_TOKEN_SKEW)
        return refuse(claims, "token expired");
    yyjson_val *nbf_val = yyjson_obj_get(c, "nbf");
    // nbf is optional, but when present it must be a time; the skew then lets a token start
    // OCI_TOKEN_SKEW seconds early.
    if (nbf_val && !time_claim(nbf_val, &nbf))
        return refuse(claims, "token not-before is not a time");
    if (nbf_val && expect.now + OCI_TOKEN_SKEW < nbf)
        return refuse(claims, "token not yet valid");
    yyjson_val *sub = yyjson_obj_get(c, "sub");
    // A subject that would not fit, or holds a NUL, refuses the token rather than being cut to
    // another user's name; an absent sub gives an empty subject.
    if (sub && (!yyjson_is_str(sub) || yyjson_get_len(sub) >= sizeof claims->subject ||
                strlen(yyjson_get_str(sub)) != yyjson_get_len(sub)))
        return refuse(claims, "token subject is not a user name");
    hv_strlcpy(claims->subject, sub ? yyjson_get_str(sub) : "", sizeof claims->subject);
    claims->access_count = 0;
    if (const char *fault = read_access(yyjson_obj_get(c, "access"), claims))
        return refuse(claims, fault);
    claims->expires = exp;
    return 0;
}

// Parses a scope text of the form type:name:actions. The name lies between the first and last
// colon, so it may itself hold colons; a type such as "repository(plugin)" is read as
// "repository".
bool oci_token_parse_scope(std::string_view scope, oci_token_access *out)
{
    const size_t first = scope.find(':');
    const size_t last = scope.rfind(':');
    // At least two colons are needed; "repository:x" has first == last and is refused.
    if (first == std::string_view::npos || first == last)
        return false;
    std::string_view type = scope.substr(0, first);
    const std::string_view name = scope.substr(first + 1, last - first - 1);
    std::string_view actions = scope.substr(last + 1);
    if (const size_t paren = type.find('('); paren != std::string_view::npos && type.back() == ')')
        type = type.substr(0, paren);
    if (name.empty() || name.size() >= sizeof out->name)
        return false;
    memcpy(out->name, name.data(), name.size());
    out->name[name.size()] = '\0';
    if (type == "registry") {
        out->registry = true;
        // The only registry scope granted is catalog with "*"; any other name or action gives no
        // bits and false.
        out->actions = name == "catalog" && actions == "*" ? OCI_ACTION_ALL : 0;
        return out->actions != 0;
    }
    // A repository name must be valid and not of the alias shape.
    if (type != "repository" || !oci_valid_repo_name(out->name) || oci_repo_name_shape(out->name) == OCI_NAME_ALIAS)
        return false;
    out->registry = false;
    out->actions = 0;
    // Splits on commas: "pull,,push" yields pull, an empty word and push; unknown or empty words
    // add nothing, and the result is false when no known action remains.
    while (!actions.empty()) {
        const size_t comma = actions.find(',');
        const std::string_view word = actions.substr(0, comma);
        for (const action_word &w : ACTION_WORDS)
            if (word == w.name)
                out->actions |= w.bits;
        actions.remove_prefix(comma == std::string_view::npos ? actions.size() : comma + 1);
    }
    return out->actions != 0;
}

// Writes a scope back as text, registry entries always with "*". For pull and push it gives
// "repository:name:pull,push"; "*" is not written, its bits appear as the named actions, and an
// entry with no actions gives "repository:name" alone.
std::string oci_token_scope(const oci_token_access &access)
{
    std::string text = access.registry ? "registry:" : "repository:";
    text += access.name;
    if (access.registry)
        return text + ":*";
    char sep = ':';
    for (const action_word &w : ACTION_WORDS) {
        if (w.bits != OCI_ACTION_ALL && (access.actions & w.bits)) {
            text += sep;
            text += w.name;
            sep = ',';
        }
    }
    return text;
}

// ORs the actions of every entry of that type and exact name, so duplicate entries in a token add
// up.
unsigned oci_token_granted(const oci_token_claims &claims, bool registry, const char *name)
{
    unsigned bits = 0;
    for (int i = 0; i < claims.access_count; ++i)
        if (claims.access[i].registry == registry && strcmp(claims.access[i].name, name) == 0)
            bits |= claims.access[i].actions;
    return bits;
}

int oci_token_sign(const oci_token_keys *keys, std::string_view claims_json, std::string *token, const char **error)
{
    *error = nullptr;
    // Only key 0 is used; a signing set holds one key, from oci_token_signing_key_parse.
    if (!keys || keys->count == 0) {
        *error = "no signing key";
        return -1;
    }
    EVP_PKEY *key = keys->key[0];
    const key_kind kind = kind_of(key);
    char header[128];
    // kid is the fingerprint, the form that verification compares against the key's fingerprint.
    hv_snprintf(header, sizeof header, "{\"typ\":\"JWT\",\"alg\":\"%s\",\"kid\":\"%s\"}", alg_of(kind),
                keys->fingerprint[0]);
    std::string input = oci_base64url_encode(header, strlen(header));
    input += '.';
    input += oci_base64url_encode(claims_json.data(), claims_json.size());

    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx(EVP_MD_CTX_new());
    size_t sig_len = 0;
    // The first EVP_DigestSign with a null buffer asks only for the largest signature length.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char *>(input.data()),
                       input.size()) != 1) {
        *error = "signing failed";
        return -1;
    }
    std::string sig(sig_len, '\0');
    auto *sig_bytes = reinterpret_cast<unsigned char *>(sig.data());
    if (EVP_DigestSign(ctx.get(), sig_bytes, &sig_len, reinterpret_cast<const unsigned char *>(input.data()),
                       input.size()) != 1) {
        *error = "signing failed";
        return -1;
    }
    // An ECDSA DER signature can be shorter than the length first reported, so the string is cut
    // to what was written.
    sig.resize(sig_len);
    // ES256 tokens carry r||s, not the DER form libcrypto produced.
    if (kind == KEY_P256) {
        std::string raw;
        if (!der_to_raw(sig_bytes, sig_len, &raw)) {
            *error = "signing failed";
            return -1;
        }
        sig = std::move(raw);
    }
    *token = std::move(input);
    *token += '.';
    *token += oci_base64url_encode(sig.data(), sig.size());
    return 0;
}

int oci_token_issue(const oci_token_keys *keys, const oci_token_claims_out &c, std::string *token, const char **error)
{
    // Sixteen random bytes tell every token apart (jti).
    unsigned char id[16];
    // Fails rather than issuing a token with a predictable jti.
    if (RAND_bytes(id, sizeof id) != 1) {
        *error = "no random bytes";
        return -1;
    }
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) {
        *error = "out of memory";
        return -1;
    }
    std::unique_ptr<yyjson_mut_doc, decltype(&yyjson_mut_doc_free)> owner(doc, yyjson_mut_doc_free);
    // The document is freed by owner on every return, together with all its values.
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    const std::string jti = oci_base64url_encode(id, sizeof id);
    // yyjson_mut_obj_add_str keeps the pointer without copying, so c's strings must live until the
    // write below; jti and the names are copied with the strcpy forms.
    yyjson_mut_obj_add_str(doc, root, "iss", c.issuer);
    yyjson_mut_obj_add_str(doc, root, "sub", c.subject);
    yyjson_mut_obj_add_str(doc, root, "aud", c.audience);
    // exp is now + lifetime, and nbf and iat are now, all whole seconds.
    yyjson_mut_obj_add_int(doc, root, "exp", c.now + c.lifetime);
    yyjson_mut_obj_add_int(doc, root, "nbf", c.now);
    yyjson_mut_obj_add_int(doc, root, "iat", c.now);
    yyjson_mut_obj_add_strcpy(doc, root, "jti", jti.c_str());
    if (c.access_count > 0) {
        yyjson_mut_val *list = yyjson_mut_obj_add_arr(doc, root, "access");
        for (int i = 0; i < c.access_count; ++i) {
            const oci_token_access &a = c.access[i];
            yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc, list);
            yyjson_mut_obj_add_str(doc, entry, "type", a.registry ? "registry" : "repository");
            yyjson_mut_obj_add_strcpy(doc, entry, "name", a.name);
            yyjson_mut_val *actions = yyjson_mut_obj_add_arr(doc, entry, "actions");
            // A registry entry is written with "*" whatever its bits, matching oci_token_scope.
            if (a.registry) {
                yyjson_mut_arr_add_str(doc, actions, "*");
                continue;
            }
            // The named actions are listed without "*", in ACTION_WORDS order.
            for (const action_word &w : ACTION_WORDS)
                if (w.bits != OCI_ACTION_ALL && (a.actions & w.bits))
                    yyjson_mut_arr_add_str(doc, actions, w.name);
        }
    }
    size_t len = 0;
    // The claims text is allocated by yyjson with the default allocator, hence free after signing.
    char *json = yyjson_mut_write(doc, 0, &len);
    if (!json) {
        *error = "out of memory";
        return -1;
    }
    const int rc = oci_token_sign(keys, std::string_view(json, len), token, error);
    free(json);
    return rc;
}
