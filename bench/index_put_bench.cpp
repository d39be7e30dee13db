// Benchmark of storing one large image index: a fresh store gets a
// repository holding one config blob and a number of platform manifests,
// then an index listing all of them is stored under a tag and deleted
// again. The platform bodies are written straight into the repository's
// manifests directory (a store checks only that they are there), so that
// only the index's own store is timed. Prints key=value lines: the seconds
// and the inodes (files and directories below the root) the store added,
// the seconds of the deletion and the directories it left behind.
//
// Usage: index_put_bench <new storage root> [entries, default 3000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_common.h"
#include "reg_storage.h"

namespace fs = std::filesystem;

namespace {

constexpr const char REPO[] = "bench/multiarch";
constexpr const char IMAGE_TYPE[] = "application/vnd.oci.image.manifest.v1+json";
constexpr const char INDEX_TYPE[] = "application/vnd.oci.image.index.v1+json";

int64_t inodes_below(const fs::path &root)
{
    int64_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        ++n;
    return n;
}

int64_t dirs_below(const fs::path &root)
{
    int64_t n = 0;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        n += it->is_directory();
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: index_put_bench <new storage root> [entries]\n");
        return 2;
    }
    const int entries = argc > 2 ? atoi(argv[2]) : 3000;
    const fs::path root = argv[1];
    if (reg_storage_init(argv[1]) != 0)
        return bench_fail("index_put_bench", "init");

    const std::string config = "{}";
    const std::string config_digest = bench_digest_of(config);
    char uuid[REG_UUID_BUF], stored[REG_DIGEST_BUF];
    if (reg_blob_start_repo_upload(REPO, uuid) != 0 || reg_blob_append_chunk(uuid, config.data(), config.size()) != 0 ||
        reg_blob_finish_repo_upload(REPO, uuid, config_digest.c_str(), stored) != 0)
        return bench_fail("index_put_bench", "push config");

    const fs::path manifests = root / "repositories" / REPO / "_manifests";
    fs::create_directories(manifests);
    std::string index = R"({"schemaVersion":2,"mediaType":"application/vnd.oci.image.index.v1+json","manifests":[)";
    for (int i = 0; i < entries; ++i) {
        const std::string body = std::string(R"({"schemaVersion":2,"mediaType":")") + IMAGE_TYPE +
                                 R"(","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":")" +
                                 config_digest + R"(","size":2},"layers":[],"annotations":{"n":")" + std::to_string(i) +
                                 "\"}}";
        const std::string hex = bench_digest_of(body).substr(7);
        if (!(std::ofstream(manifests / hex, std::ios::binary) << body))
            return bench_fail("index_put_bench", "write platform manifest");
        index += std::string(i ? "," : "") + R"({"mediaType":")" + IMAGE_TYPE + R"(","digest":"sha256:)" + hex +
                 R"(","size":)" + std::to_string(body.size()) + "}";
    }
    index += "]}";

    const int64_t before = inodes_below(root);
    const int64_t dirs_before = dirs_below(root);
    char digest[REG_DIGEST_BUF];
    auto start = std::chrono::steady_clock::now();
    if (reg_manifest_put_index(REPO, "latest", index.data(), index.size(), INDEX_TYPE, digest) != 0)
        return bench_fail("index_put_bench", "put index");
    const double put_seconds = bench_seconds_since(start);
    const int64_t after = inodes_below(root);
    printf("entries=%d\nindex_bytes=%zu\nput_seconds=%.3f\nput_inodes=%lld\n", entries, index.size(), put_seconds,
           static_cast<long long>(after - before));

    start = std::chrono::steady_clock::now();
    if (reg_manifest_delete_digest(REPO, digest) != 0)
        return bench_fail("index_put_bench", "delete index");
    printf("delete_seconds=%.3f\ndirs_left_by_delete=%lld\n", bench_seconds_since(start),
           static_cast<long long>(dirs_below(root) - dirs_before));
    return 0;
}
