/*
 * Implements two streams behind one interface, one over a platform file and one over a byte vector
 * in memory. FileIO passes calls on to the file that Open stored and returns platform errors as
 * result codes. MemoryIO works on data_ and position_, where the position may lie past the end:
 * Read then finds nothing and Write grows the data. Count, position and size outputs of the stream
 * methods may be null and are written only on success.
 */
#include "component/ozu/io.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "component/ozu/exception.h"
#include "platform/base/error.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"

namespace ozu {

namespace detail {

namespace {

using SetFileInformationByHandleFn = BOOL (*)(void*, DWORD, void*, DWORD);

// Looked up once per process, from the module as already loaded.
SetFileInformationByHandleFn SetFileInformationFunction() {
  // The static makes the lookup run once, even with several threads. A null result is kept too and
  // sends SetSize down its seek-based path.
  static const SetFileInformationByHandleFn function = [] {
    platform::HMODULE kernel32 = platform::GetModuleHandle(L"kernel32.dll");
    if (kernel32 == nullptr) return SetFileInformationByHandleFn{nullptr};
    return platform::GetProcAddressAs<SetFileInformationByHandleFn>(kernel32,
                                                                    "SetFileInformationByHandle");
  }();
  return function;
}

// Sets the last error as well, so callers reading either the result code or the last error see the
// same failure.
result_t Mapped(DWORD error) {
  platform::SetLastError(error);
  return ResultCodeFromWin32Error(error);
}

}  // namespace

FileIO::~FileIO() {
  file_.Close();
}

// Flags are translated bit by bit and unknown bits are ignored: 0x10001 asks for GENERIC_READ with
// FILE_SHARE_READ.
result_t FileIO::Open(std::wstring_view path, std::uint32_t flags, std::uint32_t mode,
                      std::uint32_t /*attributes*/) {
  DWORD access = 0;
  if (flags & io::kRead) access |= platform::fs::GENERIC_READ;
  if (flags & io::kWrite) access |= platform::fs::GENERIC_WRITE;
  if (flags & io::kExecute) access |= platform::fs::GENERIC_EXECUTE;
  DWORD share = 0;
  if (flags & io::kShareRead) share |= platform::fs::FILE_SHARE_READ;
  if (flags & io::kShareWrite) share |= platform::fs::FILE_SHARE_WRITE;
  if (flags & io::kShareDelete) share |= platform::fs::FILE_SHARE_DELETE;
  DWORD disposition = 0;
  switch (mode) {
    case io::kCreateAlways:
      disposition = platform::fs::CREATE_ALWAYS;
      break;
    case io::kCreateNew:
      disposition = platform::fs::CREATE_NEW;
      break;
    case io::kOpenAlways:
      disposition = platform::fs::OPEN_ALWAYS;
      break;
    case io::kOpenExisting:
      disposition = platform::fs::OPEN_EXISTING;
      break;
    case io::kTruncateExisting:
      disposition = platform::fs::TRUNCATE_EXISTING;
      break;
    default:
      // Not a mode: nothing is opened and the object keeps what it held.
      return result::kInvalidArgument;
  }
  // File attributes and caching hints have no host counterpart yet; the open
  // itself does not depend on them.
  DWORD error = ERROR_SUCCESS;
  // The error goes into a local and is published through Mapped after the old file is closed, so
  // that close cannot overwrite it.
  platform::fs::SharedFile opened =
      platform::fs::SharedFile::Open(path, access, share, disposition, &error);
  file_.Close();
  file_ = std::move(opened);
  if (!file_.valid()) return Mapped(error);
  return result::kOk;
}

result_t FileIO::Close() {
  // Closing an object that holds no file succeeds, so Close can be called repeatedly.
  if (!file_.valid()) return result::kOk;
  file_.Close();
  return result::kOk;
}

result_t FileIO::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
  // The count passes through a local, so *read keeps its value when the read fails.
  std::size_t moved = 0;
  const DWORD error = file_.file().Read(buffer, size, &moved);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (read) *read = static_cast<std::uint32_t>(moved);
  return result::kOk;
}

result_t FileIO::Write(const void* buffer, std::uint32_t size, std::uint32_t* written) {
  std::size_t moved = 0;
  const DWORD error = file_.file().Write(buffer, size, &moved);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (written) *written = static_cast<std::uint32_t>(moved);
  return result::kOk;
}

result_t FileIO::Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) {
  // The accepted origins 0, 1 and 2 equal the platform's FILE_BEGIN, FILE_CURRENT and FILE_END and
  // are passed on unchanged.
  if (origin > 2) return result::kInvalidArgument;
  std::uint64_t moved = 0;
  const DWORD error = file_.file().Seek(offset, origin, &moved);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (position) *position = moved;
  return result::kOk;
}

result_t FileIO::GetPosition(std::uint64_t* position) {
  std::uint64_t current = 0;
  // Moving by zero from the current position reports it without changing it.
  const DWORD error = file_.file().Seek(0, platform::fs::FILE_CURRENT, &current);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (position) *position = current;
  return result::kOk;
}

result_t FileIO::GetSize(std::uint64_t* size) {
  std::uint64_t value = 0;
  const DWORD error = file_.file().Size(&value);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (size) *size = value;
  return result::kOk;
}

result_t FileIO::SetSize(std::uint64_t size) {
  // The size travels as a signed 64-bit value below, so anything larger would turn negative.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return result::kInvalidArgument;
  platform::fs::File& file = file_.file();
  if (SetFileInformationByHandleFn set_information = SetFileInformationFunction()) {
    platform::kernel32::FILE_END_OF_FILE_INFO info{static_cast<LONGLONG>(size)};
    if (!set_information(&file, platform::kernel32::FileEndOfFileInfo, &info, sizeof(info))) {
      return ResultCodeFromLastError();
    }
    return result::kOk;
  }
  // Without the direct call, the end is set at the file pointer, which has to be moved there and
  // back. With the position at 100 and a new size of 40, the pointer goes to 40, the file is cut,
  // and the pointer returns to 100, now past the end.
  std::uint64_t saved = 0;
  DWORD error = file.Seek(0, platform::fs::FILE_CURRENT, &saved);
  if (error != ERROR_SUCCESS) return Mapped(error);
  error = file.Seek(static_cast<std::int64_t>(size), platform::fs::FILE_BEGIN);
  if (error != ERROR_SUCCESS) return Mapped(error);
  error = file.SetEndOfFile();
  // The position is restored even when SetEndOfFile failed, and that earlier error is the one
  // reported first.
  const DWORD restore = file.Seek(static_cast<std::int64_t>(saved), platform::fs::FILE_BEGIN);
  if (error != ERROR_SUCCESS) return Mapped(error);
  if (restore != ERROR_SUCCESS) return Mapped(restore);
  return result::kOk;
}

result_t FileIO::Flush() {
  const DWORD error = file_.file().Flush();
  if (error != ERROR_SUCCESS) return Mapped(error);
  return result::kOk;
}

// ---- MemoryIO --------------------------------------------------------------------------

result_t MemoryIO::Read(void* buffer, std::uint32_t size, std::uint32_t* read) {
  if (buffer == nullptr && size != 0) return result::kInvalidArgument;
  // The comparison keeps the unsigned subtraction from wrapping when the position is past the end.
  // With 10 bytes, position 8 and size 4, two bytes are copied; the next read returns kOk with a
  // count of 0.
  const std::uint64_t available = position_ < data_.size() ? data_.size() - position_ : 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(available, size));
  if (n) std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  if (read) *read = n;
  return result::kOk;
}

result_t MemoryIO::Write(const void* buffer, std::uint32_t size, std::uint32_t* written) {
  if (buffer == nullptr && size != 0) return result::kInvalidArgument;
  try {
    const std::uint64_t end = position_ + size;
    // Growth comes before the copy, and the position moves only after both. With 4 bytes of data,
    // position 6 and size 3, the data grows to 9 bytes.
    if (end > data_.size()) data_.resize(static_cast<std::size_t>(end));
    if (size) std::memcpy(data_.data() + position_, buffer, size);
  } catch (...) {
    // Exceptions must not cross the result-code interface; a failed allocation becomes
    // kOutOfMemory, with no tracer involved.
    return ResultFromCurrentException(nullptr, 0, nullptr);
  }
  position_ += size;
  if (written) *written = size;
  return result::kOk;
}

result_t MemoryIO::Seek(std::uint32_t origin, std::int64_t offset, std::uint64_t* position) {
  std::int64_t base = 0;
  switch (origin) {
    case 0:
      break;
    case 1:
      base = static_cast<std::int64_t>(position_);
      break;
    case 2:
      base = static_cast<std::int64_t>(data_.size());
      break;
    default:
      return result::kInvalidArgument;
  }
  // The upper bound is tested by subtraction because base + offset could overflow. From base 10,
  // an offset of -11 fails and -10 lands on 0; targets past the end are accepted.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > INT64_MAX - offset)) {
    return ResultCodeFromWin32Error(ERROR_NEGATIVE_SEEK);
  }
  position_ = static_cast<std::uint64_t>(base + offset);
  if (position) *position = position_;
  return result::kOk;
}

result_t MemoryIO::GetPosition(std::uint64_t* position) {
  if (position) *position = position_;
  return result::kOk;
}

result_t MemoryIO::GetSize(std::uint64_t* size) {
  if (size) *size = data_.size();
  return result::kOk;
}

result_t MemoryIO::SetSize(std::uint64_t size) {
  try {
    // Checked before the cast, which could cut off high bits where size_t is narrower than 64
    // bits.
    if (size > data_.max_size()) return result::kOutOfMemory;
    // The position stays put when the data shrinks, so it may end up past the new end.
    data_.resize(static_cast<std::size_t>(size));
  } catch (...) {
    return ResultFromCurrentException(nullptr, 0, nullptr);
  }
  return result::kOk;
}

}  // namespace detail

// Creates the object only; a path is opened by a later call to FileIO::Open.
result_t CreateFileIO(IServiceLocator* locator, detail::FileIO** out) {
  return CreateObject<detail::FileIO>(locator, out);
}

// The allocator is handed on for the MemoryIO constructor, which gives it to the byte vector.
result_t CreateMemoryIO(IServiceLocator* locator, detail::MemoryIO** out,
                        const abi_v1_allocator& allocator) {
  return CreateObject<detail::MemoryIO>(locator, out, allocator);
}

}  // namespace ozu
