// The registry's metrics: counters of every request, kept in one file that
// every process of the host maps (the setting REGISTRY_METRICS_FILE), so
// that CGI processes, which live for one request, and resident FastCGI
// processes add to the same numbers. The file is a fixed table of 64-bit
// counters updated with atomic operations; a label set (route, method,
// status) claims a slot of a bounded open-addressing table the first time
// it is seen. Without the setting no counters are kept.
#ifndef PROTOCOL_OCI_METRICS_H
#define PROTOCOL_OCI_METRICS_H

#include <cstdint>
#include <string>

#include "oci_request.h"
#include "reg_storage.h"

// The upper bounds of the request duration histogram, in microseconds.
constexpr uint64_t OCI_METRICS_BUCKETS_US[] = {5000,   10000,   25000,   50000,   100000,   250000,
                                               500000, 1000000, 2500000, 5000000, 10000000, 30000000};
// The store's gauges come from a walk of the whole store, made again when
// the one before is older than this.
constexpr int64_t OCI_METRICS_STATS_MAX_AGE_S = 30;

// Counts one request: its route, method and status, its duration, the bytes
// it received and sent. Does nothing without a usable counters file.
void oci_metrics_count(const oci_exchange &exchange);
// The store's figures, walked at most once per OCI_METRICS_STATS_MAX_AGE_S
// across the host's processes (the counters file keeps the last walk); the
// free space is always current. The storage must be open. 0, or -1 with
// the storage's message recorded.
int oci_metrics_store_stats(reg_stats *out);
// The Prometheus text exposition of every series: the counters (when kept)
// and the store figures (none when stats is null: the store cannot be read).
void oci_metrics_render(const reg_stats *stats, std::string &out);
// 1 when addr (REMOTE_ADDR) is one of the blank-separated addresses or
// CIDR blocks of allow (IPv4 or IPv6; an IPv4 address mapped into IPv6
// counts as the IPv4 one), else 0. A malformed entry allows nothing.
int oci_metrics_allowed(const char *addr, const char *allow);
// The default of the setting REGISTRY_METRICS_ALLOW: the host itself.
constexpr const char *OCI_METRICS_ALLOW_DEFAULT = "127.0.0.1 ::1";
// Why no counters are kept ("" when they are): the setting is not set, or
// the file cannot be used (and why).
const char *oci_metrics_problem(void);

#endif
