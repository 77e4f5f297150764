/*
 * Holds one error number per thread and translates errno values into its numbering. Failing calls
 * end in Fail or FailErrno, which store the number and return false in one step. Neither is
 * involved in a success, so an older number can remain and is meaningful only after a failure.
 */
#include "platform/error.h"

#include <cerrno>

namespace platform {
namespace {
thread_local uint32_t last_error = ERROR_SUCCESS;
}  // namespace

uint32_t GetLastError() { return last_error; }
void SetLastError(uint32_t error) { last_error = error; }

uint32_t ErrorFromErrno(int e) {
  // Several errno values share a result, so the mapping cannot be reversed: EACCES, EPERM, EROFS
  // and EISDIR all give 5.
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return ERROR_ACCESS_DENIED;
    case EBADF: return ERROR_INVALID_HANDLE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EBUSY: return ERROR_BUSY;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EIO: return ERROR_GEN_FAILURE;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOEXEC: return ERROR_BAD_EXE_FORMAT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case EFAULT: return ERROR_NOACCESS;
    case EAGAIN: return ERROR_LOCK_VIOLATION;
    case ENODEV:
    case ENXIO: return ERROR_NOT_READY;
    case ESPIPE: return ERROR_SEEK;
    case ELOOP: return ERROR_CANTOPEN;
    // An unlisted value still yields a nonzero error, so a failure is not mistaken for success.
    default: return ERROR_GEN_FAILURE;
  }
}

// Call this right after the failing system call, since later calls may overwrite errno.
bool FailErrno() { return FailErrno(errno); }
bool FailErrno(int errno_value) {
  last_error = ErrorFromErrno(errno_value);
  return false;
}
bool Fail(uint32_t error) {
  last_error = error;
  return false;
}

}  // namespace platform
