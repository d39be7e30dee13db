// Files the request layer reads once and again only when they change (the
// access rules, the token keys), private to the protocol module: the CGI
// layer's watcher (hv_watch_file, which the configuration file uses too),
// under the names this module's readers were written with.
#ifndef PROTOCOL_OCI_WATCH_H
#define PROTOCOL_OCI_WATCH_H

#include <cstddef>

#include "hv_cgi.h"

using watched_file = hv_watched_file;
using watch_status = hv_watch_status;
constexpr size_t WATCH_PATH_BUF = HV_WATCH_PATH_BUF;
constexpr watch_status WATCH_UNCHANGED = HV_WATCH_UNCHANGED;
constexpr watch_status WATCH_READ = HV_WATCH_READ;
constexpr watch_status WATCH_UNREADABLE = HV_WATCH_UNREADABLE;
constexpr watch_status WATCH_TOO_LARGE = HV_WATCH_TOO_LARGE;

inline watch_status watch_file(watched_file *w, const char *path, char *buf, size_t size, size_t *len)
{
    return hv_watch_file(w, path, buf, size, len);
}

#endif
