// Benchmark of garbage collection: fills a fresh store through the library
// with repositories of image manifests (a config and layers each, some
// layers shared between repositories), deletes the tags of a share of the
// images, then times a dry run and the real run (grace 0, untagged
// manifests removed). Prints key=value lines.
//
// With --pair it only fills: a store of ours and the same content in the
// filesystem layout of Distribution's registry (docker-registry), for
// scripts/bench_gc.sh to collect with each registry's own tool. Half the
// blobs are named by tagged manifests (a config and LAYERS layers each),
// the other half are held by a repository and named by nothing. Blob files
// and holds are written directly, as an upgrade finds them (the library's
// way syncs every file: hours for 100,000 blobs on a slow disk); the
// holders' records are rebuilt and the manifests stored through the library.
//
// Usage: gc_bench <new storage root> [manifests, default 1000] [layers per manifest, default 10]
//        gc_bench --pair <new storage root> <new peer root> <blobs> [repositories, default 10]
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_common.h"
#include "reg_storage.h"

namespace {

constexpr int REPOS = 10;
// One image in this many loses its tag and so becomes garbage.
constexpr int UNTAGGED_EVERY = 4;
constexpr size_t BLOB_BYTES = 2048;

std::string blob_bytes(int id)
{
    std::string s(BLOB_BYTES, '\0');
    uint32_t x = 2654435761u * static_cast<uint32_t>(id + 1);
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

bool push_blob(const char *repo, const std::string &bytes, std::string *digest)
{
    char uuid[REG_UUID_BUF], stored[REG_DIGEST_BUF];
    *digest = bench_digest_of(bytes);
    return reg_blob_start_repo_upload(repo, uuid) == 0 &&
           reg_blob_append_chunk(uuid, bytes.data(), bytes.size()) == 0 &&
           reg_blob_finish_upload(uuid, digest->c_str(), stored) == 0 && reg_repo_blob_link(repo, digest->c_str()) == 0;
}

// Every directory of path's parent chain, then the file with its bytes.
bool put_file(const std::string &path, const std::string &bytes)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        if (mkdir(path.substr(0, at).c_str(), 0750) != 0 && errno != EEXIST)
            return false;
    FILE *f = fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

constexpr int PAIR_LAYERS = 99;
constexpr const char PAIR_MANIFEST_TYPE[] = "application/vnd.oci.image.manifest.v1+json";

struct pair_fill {
    std::string ours;
    std::string peer; // <peer root>/docker/registry/v2
    int repos;
};

std::string pair_repo(int i, int repos)
{
    return "bench/r" + std::to_string(i % repos);
}

// One blob in both stores, held by (linked into) repository repo.
bool pair_blob(const pair_fill &p, const std::string &repo, const std::string &bytes, std::string *digest)
{
    *digest = bench_digest_of(bytes);
    const std::string hex = digest->substr(7);
    const std::string fan = hex.substr(0, 2);
    return put_file(p.ours + "/blobs/sha256/" + fan + "/" + hex, bytes) &&
           put_file(p.ours + "/repositories/" + repo + "/_layers/" + hex, *digest) &&
           put_file(p.peer + "/blobs/sha256/" + fan + "/" + hex + "/data", bytes) &&
           put_file(p.peer + "/repositories/" + repo + "/_layers/sha256/" + hex + "/link", *digest);
}

// The peer's manifest: a blob, its revision link and the tag's links.
bool peer_manifest(const pair_fill &p, const std::string &repo, const std::string &tag, const std::string &body)
{
    const std::string digest = bench_digest_of(body);
    const std::string hex = digest.substr(7);
    const std::string m = p.peer + "/repositories/" + repo + "/_manifests/";
    return put_file(p.peer + "/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data", body) &&
           put_file(m + "revisions/sha256/" + hex + "/link", digest) &&
           put_file(m + "tags/" + tag + "/current/link", digest) &&
           put_file(m + "tags/" + tag + "/index/sha256/" + hex + "/link", digest);
}

int fill_pair(const char *ours, const char *peer, long blobs, int repos)
{
    if (blobs < 2 || repos < 1) {
        fprintf(stderr, "gc_bench: --pair needs at least 2 blobs and 1 repository\n");
        return 2;
    }
    if (reg_storage_init(ours) != 0)
        return bench_fail("gc_bench", "init");
    const pair_fill p{ours, std::string(peer) + "/docker/registry/v2", repos};
    const auto start = std::chrono::steady_clock::now();
    const long named = blobs / 2;
    std::vector<std::string> bodies; // of manifest m, in repository m % repos
    std::string body;
    int in_body = 0;
    for (long i = 0; i < blobs; ++i) {
        if (i % 10000 == 0)
            fprintf(stderr, "gc_bench: %ld of %ld blobs\n", i, blobs);
        const long m = static_cast<long>(bodies.size());
        const std::string repo = pair_repo(static_cast<int>(i < named ? m : i), repos);
        std::string digest;
        if (!pair_blob(p, repo, blob_bytes(static_cast<int>(i)), &digest)) {
            fprintf(stderr, "gc_bench: cannot write blob %ld: %s\n", i, strerror(errno));
            return 1;
        }
        if (i >= named)
            continue;
        if (in_body == 0)
            body = std::string(R"({"schemaVersion":2,"mediaType":")") + PAIR_MANIFEST_TYPE +
                   R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" + digest +
                   R"(","size":)" + std::to_string(BLOB_BYTES) + R"(},"layers":[)";
        else
            body += std::string(in_body > 1 ? "," : "") +
                    R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","size":)" + std::to_string(BLOB_BYTES) +
                    R"(,"digest":")" + digest + "\"}";
        if (++in_body > PAIR_LAYERS || i + 1 == named) {
            bodies.push_back(body + "]}");
            in_body = 0;
        }
    }
    int64_t records = 0;
    if (reg_storage_rebuild_holders(&records) != 0)
        return bench_fail("gc_bench", "rebuild holders");
    for (size_t m = 0; m < bodies.size(); ++m) {
        const std::string repo = pair_repo(static_cast<int>(m), repos);
        const std::string tag = "t" + std::to_string(m);
        char digest[REG_DIGEST_BUF];
        if (reg_manifest_put(repo.c_str(), tag.c_str(), bodies[m].data(), bodies[m].size(), PAIR_MANIFEST_TYPE,
                             digest) != 0)
            return bench_fail("gc_bench", "put manifest");
        if (!peer_manifest(p, repo, tag, bodies[m])) {
            fprintf(stderr, "gc_bench: cannot write the peer's manifest %zu: %s\n", m, strerror(errno));
            return 1;
        }
    }
    printf("fill_seconds=%.2f\nblobs=%ld\nunnamed_blobs=%ld\nmanifests=%zu\nrepositories=%d\nholder_records=%lld\n",
           bench_seconds_since(start), blobs, blobs - named, bodies.size(), repos, static_cast<long long>(records));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 5 && strcmp(argv[1], "--pair") == 0)
        return fill_pair(argv[2], argv[3], atol(argv[4]), argc > 5 ? atoi(argv[5]) : 10);
    if (argc < 2) {
        fprintf(stderr, "usage: gc_bench <new storage root> [manifests] [layers per manifest]\n"
                        "       gc_bench --pair <new storage root> <new peer root> <blobs> [repositories]\n");
        return 2;
    }
    const int manifests = argc > 2 ? atoi(argv[2]) : 1000;
    const int layers = argc > 3 ? atoi(argv[3]) : 10;
    if (reg_storage_init(argv[1]) != 0)
        return bench_fail("gc_bench", "init");

    auto start = std::chrono::steady_clock::now();
    int next_blob = 0;
    int64_t blobs = 0;
    for (int m = 0; m < manifests; ++m) {
        std::string repo = "bench/repo" + std::to_string(m % REPOS);
        std::string config, body;
        if (!push_blob(repo.c_str(), blob_bytes(next_blob++), &config))
            return bench_fail("gc_bench", "push config");
        body = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":)"
               R"("application/vnd.oci.image.config.v1+json","digest":")" +
               config + R"(","size":2048},"layers":[)";
        blobs++;
        for (int l = 0; l < layers; ++l) {
            // Every tenth layer is one of a few base layers every repository
            // shares.
            std::string digest;
            int id = l % 10 == 0 ? 1000000 + (m % 7) : next_blob++;
            if (!push_blob(repo.c_str(), blob_bytes(id), &digest))
                return bench_fail("gc_bench", "push layer");
            blobs += id < 1000000;
            body += std::string(l ? "," : "") +
                    R"({"mediaType":"application/vnd.oci.image.layer.v1.tar","size":2048,"digest":")" + digest + "\"}";
        }
        body += "]}";
        char digest[REG_DIGEST_BUF];
        std::string tag = "t" + std::to_string(m);
        if (reg_manifest_put(repo.c_str(), tag.c_str(), body.data(), body.size(),
                             "application/vnd.oci.image.manifest.v1+json", digest) != 0)
            return bench_fail("gc_bench", "put manifest");
        if (m % UNTAGGED_EVERY == 0) {
            // The tag goes; by the deletion rule the manifest goes with it,
            // leaving its blobs held and unnamed. Store it again by digest
            // so that an untagged manifest remains for the collector too.
            if (reg_manifest_delete(repo.c_str(), tag.c_str()) != 0)
                return bench_fail("gc_bench", "delete tag");
            if (m % (2 * UNTAGGED_EVERY) == 0 &&
                reg_manifest_put(repo.c_str(), digest, body.data(), body.size(),
                                 "application/vnd.oci.image.manifest.v1+json", digest) != 0)
                return bench_fail("gc_bench", "put by digest");
        }
    }
    printf("fill_seconds=%.2f\nmanifests=%d\nblobs=%lld\n", bench_seconds_since(start), manifests,
           static_cast<long long>(blobs + 7));

    reg_gc_options opt{};
    opt.grace_seconds = 0;
    opt.delete_untagged = 1;
    reg_gc_result r{};
    opt.dry_run = 1;
    start = std::chrono::steady_clock::now();
    if (reg_gc(&opt, &r) != 0)
        return bench_fail("gc_bench", "gc dry run");
    printf("gc_dry_run_seconds=%.3f\n", bench_seconds_since(start));
    opt.dry_run = 0;
    start = std::chrono::steady_clock::now();
    if (reg_gc(&opt, &r) != 0)
        return bench_fail("gc_bench", "gc");
    printf("gc_seconds=%.3f\nremoved_blobs=%lld\nremoved_blob_bytes=%lld\nremoved_holds=%lld\nremoved_manifests=%lld\n",
           bench_seconds_since(start), static_cast<long long>(r.blobs), static_cast<long long>(r.blob_bytes),
           static_cast<long long>(r.holds), static_cast<long long>(r.manifests));
    start = std::chrono::steady_clock::now();
    if (reg_gc(&opt, &r) != 0)
        return bench_fail("gc_bench", "gc again");
    printf("gc_again_seconds=%.3f\ngc_again_removed_blobs=%lld\n", bench_seconds_since(start),
           static_cast<long long>(r.blobs));
    return 0;
}
