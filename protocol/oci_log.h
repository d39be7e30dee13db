// The registry's log: one line per event on standard error, which the web
// server (or systemd) files in its error log. A line is
//
//   <UTC time, ISO 8601> <who>: <text>
//
// written with one write call, so that lines of concurrent processes
// sharing the log do not interleave.
#ifndef PROTOCOL_OCI_LOG_H
#define PROTOCOL_OCI_LOG_H

#include <cstddef>

#include "oci_request.h"
#include "reg_storage.h"

// A request ID: 16 hex digits and the NUL.
constexpr size_t OCI_REQUEST_ID_BUF = 17;

void oci_log(const char *who, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The short name of a storage failure kind ("io", "no_space", "none"...).
const char *oci_log_kind_name(reg_error_kind kind);
// A fresh ID for a request, unique enough to find its log line again.
void oci_log_request_id(char out[OCI_REQUEST_ID_BUF]);
// The line of a request the registry failed (5xx): program, method, path,
// repository, status, kind, code, request ID and the full message.
void oci_log_exchange(const oci_exchange &exchange);
// The client's form of a 5xx message: the message itself when it names no
// path, else its text before the first path and the request ID, so that
// the client learns what failed and the operator finds the log line.
// Returns the bytes stored (cut to size).
size_t oci_log_client_message(const char *message, const char *request_id, char *out, size_t size);

#endif
