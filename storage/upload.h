// Private to the storage library: open uploads and their locks.
#ifndef STORAGE_UPLOAD_H
#define STORAGE_UPLOAD_H

#include <cstdint>

#include "fs.h"

// Uploads (upload_stream.cpp). Every request that reads or changes an upload
// holds its lock, taken on the upload file itself: exclusive to append,
// finish or cancel, shared to read the size. After the lock is granted the
// file must still be the one the upload's name leads to, with no other
// name: a finish or cancel that went first has taken it away, and a file
// that is also a blob must never be written again.
struct upload_handle {
    int fd = -1;
    int64_t size = 0; // bytes held when the lock was granted
    char path[REG_PATH_BUF];
    upload_handle() = default;
    upload_handle(const upload_handle &) = delete;
    upload_handle &operator=(const upload_handle &) = delete;
    ~upload_handle();
};
// 0 with the lock held; -1 with "upload not found: %s" (REG_ERR_NOT_FOUND)
// when the ID names no open upload, or with the fault recorded.
int upload_open(const char *upload_uuid, int exclusive, upload_handle *out);
// The checks every upload operation starts with: the argument, readiness
// and the ID's form. 0, or -1 with the message recorded.
int check_upload_id(const char *upload_uuid);

#endif
