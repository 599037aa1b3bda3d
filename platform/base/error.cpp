#include "platform/base/error.h"

#include <cerrno>
#include <unordered_map>

namespace platform {

namespace {
thread_local DWORD t_last_error = ERROR_SUCCESS;
}  // namespace

DWORD Win32FromErrno(int err, ErrnoContext context) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return context == ErrnoContext::kPath ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return context == ErrnoContext::kPath ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EDQUOT:
      return ERROR_HANDLE_DISK_FULL;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    case EAGAIN:
      return ERROR_LOCK_VIOLATION;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case EPIPE:
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case EINTR:
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ENOSYS:
      return ERROR_CALL_NOT_IMPLEMENTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case EFBIG:
    case EOVERFLOW:
      return ERROR_ARITHMETIC_OVERFLOW;
    case ENODATA:
      return ERROR_NOT_FOUND;
    default:
      return ERROR_GEN_FAILURE;
  }
}

DWORD GetLastError() { return t_last_error; }

void SetLastError(DWORD code) { t_last_error = code; }

DWORD SetLastErrorFromErrno(int err, ErrnoContext context) {
  t_last_error = Win32FromErrno(err, context);
  return t_last_error;
}

std::wstring Win32MessageText(DWORD code) {
  static const std::unordered_map<DWORD, const wchar_t*> kTexts = {
      {ERROR_SUCCESS, L"The operation completed successfully."},
      {ERROR_INVALID_FUNCTION, L"Incorrect function."},
      {ERROR_FILE_NOT_FOUND, L"The system cannot find the file specified."},
      {ERROR_PATH_NOT_FOUND, L"The system cannot find the path specified."},
      {ERROR_TOO_MANY_OPEN_FILES, L"The system cannot open the file."},
      {ERROR_ACCESS_DENIED, L"Access is denied."},
      {ERROR_INVALID_HANDLE, L"The handle is invalid."},
      {ERROR_NOT_ENOUGH_MEMORY, L"Not enough memory resources are available to process this command."},
      {ERROR_INTERNAL_ERROR, L"An internal error occurred."},
      {ERROR_BAD_FORMAT, L"An attempt was made to load a program with an incorrect format."},
      {ERROR_INVALID_DATA, L"The data is invalid."},
      {ERROR_OUTOFMEMORY, L"Not enough memory resources are available to complete this operation."},
      {ERROR_NOT_SAME_DEVICE, L"The system cannot move the file to a different disk drive."},
      {ERROR_NO_MORE_FILES, L"There are no more files."},
      {ERROR_GEN_FAILURE, L"A device attached to the system is not functioning."},
      {ERROR_SHARING_VIOLATION,
       L"The process cannot access the file because it is being used by another process."},
      {ERROR_LOCK_VIOLATION,
       L"The process cannot access the file because another process has locked a portion of the file."},
      {ERROR_HANDLE_EOF, L"Reached the end of the file."},
      {ERROR_HANDLE_DISK_FULL, L"The disk is full."},
      {ERROR_NOT_SUPPORTED, L"The request is not supported."},
      {ERROR_FILE_EXISTS, L"The file exists."},
      {ERROR_INVALID_PASSWORD, L"The specified network password is not correct."},
      {ERROR_INVALID_PARAMETER, L"The parameter is incorrect."},
      {ERROR_BROKEN_PIPE, L"The pipe has been ended."},
      {ERROR_DISK_FULL, L"There is not enough space on the disk."},
      {ERROR_CALL_NOT_IMPLEMENTED, L"This function is not supported on this system."},
      {ERROR_SEM_TIMEOUT, L"The semaphore timeout period has expired."},
      {ERROR_INSUFFICIENT_BUFFER, L"The data area passed to a system call is too small."},
      {ERROR_INVALID_NAME, L"The filename, directory name, or volume label syntax is incorrect."},
      {ERROR_MOD_NOT_FOUND, L"The specified module could not be found."},
      {ERROR_PROC_NOT_FOUND, L"The specified procedure could not be found."},
      {ERROR_DIR_NOT_EMPTY, L"The directory is not empty."},
      {ERROR_BUSY, L"The requested resource is in use."},
      {ERROR_BAD_ARGUMENTS, L"One or more arguments are not correct."},
      {ERROR_BAD_PATHNAME, L"The specified path is invalid."},
      {ERROR_ALREADY_EXISTS, L"Cannot create a file when that file already exists."},
      {ERROR_ENVVAR_NOT_FOUND, L"The system could not find the environment option that was entered."},
      {ERROR_FILENAME_EXCED_RANGE, L"The filename or extension is too long."},
      {ERROR_PIPE_BUSY, L"All pipe instances are busy."},
      {ERROR_NO_DATA, L"The pipe is being closed."},
      {ERROR_PIPE_NOT_CONNECTED, L"No process is on the other end of the pipe."},
      {ERROR_MORE_DATA, L"More data is available."},
      {WAIT_TIMEOUT, L"The wait operation timed out."},
      {ERROR_NO_MORE_ITEMS, L"No more data is available."},
      {ERROR_DIRECTORY, L"The directory name is invalid."},
      {ERROR_ARITHMETIC_OVERFLOW, L"Arithmetic result exceeded 32 bits."},
      {ERROR_OPERATION_ABORTED,
       L"The I/O operation has been aborted because of either a thread exit or an application request."},
      {ERROR_IO_PENDING, L"Overlapped I/O operation is in progress."},
      {ERROR_NOACCESS, L"Invalid access to memory location."},
      {ERROR_SERVICE_DOES_NOT_EXIST, L"The specified service does not exist as an installed service."},
      {ERROR_SERVICE_NOT_ACTIVE, L"The service has not been started."},
      {ERROR_SERVICE_DATABASE_LOCKED, L"The database is locked."},
      {ERROR_SERVICE_ALREADY_RUNNING, L"An instance of the service is already running."},
      {ERROR_SERVICE_EXISTS, L"The specified service already exists."},
      {ERROR_INVALID_SERVICE_CONTROL, L"The requested control is not valid for this service."},
      {ERROR_SERVICE_REQUEST_TIMEOUT,
       L"The service did not respond to the start or control request in a timely fashion."},
      // The trust provider's results, which signature descriptions name.
      {0x800B0001u, L"Unknown trust provider."},
      {0x800B0003u,
       L"The form specified for the subject is not one supported or known by the specified trust provider."},
      {0x800B0004u, L"The subject is not trusted for the specified action."},
      {0x800B0100u, L"No signature was present in the subject."},
      {0x800B0101u,
       L"A required certificate is not within its validity period when verifying against the current system clock or the timestamp in the signed file."},
      {0x800B0109u,
       L"A certificate chain processed, but terminated in a root certificate which is not trusted by the trust provider."},
      {0x800B010Au, L"A certificate chain could not be built to a trusted root authority."},
      {0x800B0111u, L"The certificate was explicitly marked as untrusted by the user."},
      {0x80096010u, L"The digital signature of the object did not verify."},
      {0x80092004u, L"Cannot find object or property."},
      {ERROR_SERVICE_DISABLED,
       L"The service cannot be started, either because it is disabled or because it has no enabled devices associated with it."},
      {ERROR_SERVICE_CANNOT_ACCEPT_CTRL,
       L"The service cannot accept control messages at this time."},
      {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT,
       L"The service process could not connect to the service controller."},
      {ERROR_PROCESS_ABORTED, L"The process terminated unexpectedly."},
      {ERROR_SERVICE_DEPENDENCY_FAIL, L"The dependency service or group failed to start."},
      {ERROR_SERVICE_MARKED_FOR_DELETE, L"The specified service has been marked for deletion."},
      {ERROR_SERVICE_DEPENDENCY_DELETED,
       L"The dependency service does not exist or has been marked for deletion."},
      {ERROR_NO_UNICODE_TRANSLATION,
       L"No mapping for the Unicode character exists in the target multi-byte code page."},
      {ERROR_NOT_FOUND, L"Element not found."},
      {ERROR_CANCELLED, L"The operation was canceled by the user."},
      {ERROR_CONNECTION_REFUSED, L"The remote computer refused the network connection."},
      {ERROR_NOT_ALL_ASSIGNED, L"Not all privileges or groups referenced are assigned to the caller."},
      {ERROR_PRIVILEGE_NOT_HELD, L"A required privilege is not held by the client."},
      {ERROR_NONE_MAPPED, L"No mapping between account names and security IDs was done."},
      {ERROR_TIMEOUT, L"This operation returned because the timeout period expired."},
      {RPC_S_UNKNOWN_IF, L"The interface is unknown."},
      {RPC_S_SERVER_UNAVAILABLE, L"The RPC server is unavailable."},
      {RPC_S_CALL_FAILED, L"The remote procedure call failed."},
      {RPC_S_PROTOCOL_ERROR, L"A remote procedure call (RPC) protocol error occurred."},
      {RPC_X_BAD_STUB_DATA, L"The stub received bad data."},
      {ERROR_INVALID_STATE, L"The group or resource is not in the correct state to perform the requested operation."},
  };
  auto it = kTexts.find(code);
  return it == kTexts.end() ? std::wstring() : std::wstring(it->second);
}

Win32Exception::Win32Exception(DWORD code, std::string what) : code_(code), what_(std::move(what)) {}

}  // namespace platform
