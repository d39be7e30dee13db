// Private to the storage library: the state every file shares (the root,
// readiness, the last error and the result buffer, all in state.cpp) and
// the one way to record a failure.
#ifndef STORAGE_STATE_H
#define STORAGE_STATE_H

#include <cstddef>
#include <cstdint>

#include "reg_storage.h"

constexpr size_t REG_ROOT_BUF = 3500; // root: at most 3499 characters
constexpr size_t REG_ERROR_BUF = 1024;

// Library state (state.cpp). Zeroed at process start.
extern char s_root[REG_ROOT_BUF];
extern int32_t s_ready;
extern char s_error[REG_ERROR_BUF];
extern char s_result[REG_RESULT_SIZE];
extern uint32_t s_seed;

// Records a refusal of the caller's input (REG_ERR_INVALID).
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void set_error_kind(reg_error_kind kind, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Records a failure of the file system, its kind taken from errno: call it
// right after the failing call, before anything that may change errno.
void set_fault(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Records a failed lookup: REG_ERR_NOT_FOUND when errno says the name is
// not there, else the fault errno names.
void set_missing(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
int require_ready(void);

#endif
