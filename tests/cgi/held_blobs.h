// Test helper for the programs' suites: a store made to hold the blobs a
// manifest names before the manifest is pushed. A manifest is stored only
// when its repository holds every blob it names; suites about routes,
// headers and manifests name made-up digests (manifest() of subprocess.h)
// and give the repository stand-in bytes for them, written straight into
// the store's tree (blobs/sha256/<hh>/<hex>, repositories/<name>/_layers/<hex>).
#ifndef TESTS_CGI_HELD_BLOBS_H
#define TESTS_CGI_HELD_BLOBS_H

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "subprocess.h"

namespace cgitest {

// Every "sha256:<64 lower-case hex digits>" in text, in order.
inline std::vector<std::string> named_digests(std::string_view text)
{
    std::vector<std::string> out;
    constexpr std::string_view prefix = "sha256:";
    for (size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
        std::string_view hex = text.substr(at + prefix.size(), 64);
        bool ok = hex.size() == 64;
        for (char c : hex)
            ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
        if (ok)
            out.emplace_back(text.substr(at, prefix.size() + 64));
    }
    return out;
}

// Makes repository name of the store at root hold every blob body names:
// stand-in bytes where none are stored, and the hold. A stored manifest
// named so is left as it is (a hold of its digest does no harm).
inline void hold_named_blobs(const std::string &root, const std::string &name, std::string_view body)
{
    namespace fs = std::filesystem;
    for (const std::string &digest : named_digests(body)) {
        const std::string hex = digest.substr(7);
        const fs::path blob = fs::path(root) / "blobs/sha256" / hex.substr(0, 2) / hex;
        const fs::path hold = fs::path(root) / "repositories" / name / "_layers" / hex;
        // Where the tree cannot take them (a test broke it on purpose), the
        // store is left to answer as it does.
        std::error_code ec;
        fs::create_directories(blob.parent_path(), ec);
        fs::create_directories(hold.parent_path(), ec);
        if (ec)
            continue;
        if (!fs::exists(blob))
            std::ofstream(blob, std::ios::binary) << "x";
        if (!fs::exists(hold))
            std::ofstream(hold, std::ios::binary) << digest;
    }
}

// Makes every manifest an index body lists (the digests inside its
// "manifests" array) present in repository name of the store at root, as a
// stand-in body file where none is stored.
inline void store_listed_manifests(const std::string &root, const std::string &name, std::string_view body)
{
    namespace fs = std::filesystem;
    const size_t start = body.find("\"manifests\":[");
    if (start == std::string_view::npos)
        return;
    size_t end = start + 13;
    for (int depth = 1; end < body.size() && depth > 0; ++end)
        depth += body[end] == '[' ? 1 : body[end] == ']' ? -1 : 0;
    for (const std::string &digest : named_digests(body.substr(start, end - start))) {
        const fs::path manifest = fs::path(root) / "repositories" / name / "_manifests" / digest.substr(7);
        std::error_code ec;
        fs::create_directories(manifest.parent_path(), ec);
        if (!ec && !fs::exists(manifest))
            std::ofstream(manifest, std::ios::binary) << "{}";
    }
}

// Makes repository name of the store at root hold a blob of these bytes,
// stored under their real digest (a store checked afterwards finds it
// whole); returns the digest.
inline std::string hold_blob_bytes(const std::string &root, const std::string &name, const std::string &bytes)
{
    namespace fs = std::filesystem;
    const std::string digest = sha256_digest(bytes);
    const fs::path blob = fs::path(root) / "blobs/sha256" / digest.substr(7, 2) / digest.substr(7);
    fs::create_directories(blob.parent_path());
    std::ofstream(blob, std::ios::binary) << bytes;
    hold_named_blobs(root, name, digest);
    return digest;
}

} // namespace cgitest

#endif
