// What the storage benchmarks share: digests of made-up bytes, elapsed
// time, and the report of a failed step.
#ifndef BENCH_BENCH_COMMON_H
#define BENCH_BENCH_COMMON_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "reg_storage.h"
#include "sha256.h"

// "sha256:" and the 64 digits of the bytes' SHA-256.
inline std::string bench_digest_of(const std::string &bytes)
{
    static constexpr char hex[] = "0123456789abcdef";
    uint8_t hash[SHA256_DIGEST_SIZE];
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, bytes.data(), bytes.size());
    sha256_final(&ctx, hash);
    std::string out = "sha256:";
    for (uint8_t b : hash) {
        out += hex[b >> 4];
        out += hex[b & 0x0F];
    }
    return out;
}

inline double bench_seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints the step and the storage's last error; the exit status to return.
inline int bench_fail(const char *bench, const char *what)
{
    fprintf(stderr, "%s: %s: %s\n", bench, what, reg_storage_last_error());
    return 1;
}

#endif
