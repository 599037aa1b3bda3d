/*
 * Turns files and data sources into upper-case hex digests, whichever library does the hashing. A
 * by-path call opens the file in hash_file_by_path, which passes the handle to a callback that
 * invokes the provider's handle overload. The two reading loops take a session factory from the
 * provider, feed the session chunk by chunk and finish it once. For files the raw digest also goes
 * to the caller's buffer. Failures surface as exceptions, except that a path that does not exist
 * yields zeros.
 */
#include "tool/trustee_provider/file_hashing.h"

#include <cstring>
#include <sstream>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/security/thread_token.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/impersonation.h"
#include "tool/system/winapi.h"

namespace tool::crypt {

std::wstring to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High nibble first, and a byte takes two digits even when it is small: 0x0A becomes 0A and
    // 0x4F becomes 4F.
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0xF]);
  }
  return text;
}

std::wstring to_hex(const std::vector<std::uint8_t>& bytes) {
  return to_hex(bytes.data(), bytes.size());
}

std::wstring algorithm_provider::file_md5(const std::wstring& path) {
  // The by-path helper needs somewhere to put the raw digest; this overload drops it and keeps the
  // text.
  std::uint8_t scratch[kMd5Length] = {};
  return file_md5(path, scratch);
}

std::wstring algorithm_provider::file_md5(const std::wstring& path, std::uint8_t* digest) {
  // The callback picks the HANDLE overload, which the concrete provider implements. The false
  // means a failed open is not logged for MD5, while file_sha256 leaves that choice to
  // logs_sha256_open_failures.
  return detail::hash_file_by_path(
      path, hash_provider::md5, digest, [&](HANDLE file) { return file_md5(file, digest); }, false,
      source());
}

void algorithm_provider::pbkdf2(const std::wstring& password, const std::vector<std::uint8_t>& salt,
                                std::uint32_t iterations, std::vector<std::uint8_t>& key) {
  // Sized before the call, because derive_pbkdf2 expects a key that already has its final length.
  key.resize(64);
  derive_pbkdf2(platform::Utf16LeEncode(password), salt, iterations, key);
}

void algorithm_provider::pbkdf2(const std::uint8_t* password, std::size_t password_size,
                                const std::vector<std::uint8_t>& salt, std::uint32_t iterations,
                                std::vector<std::uint8_t>& key) {
  key.resize(64);
  if (password == nullptr || password_size == 0)
    error::throw_last_error(static_cast<DWORD>(E_FAIL), source(), __LINE__);
  derive_pbkdf2(std::vector<std::uint8_t>(password, password + password_size), salt, iterations,
                key);
}

std::wstring algorithm_provider::file_sha256(const std::wstring& path) {
  std::uint8_t scratch[kSha256Length] = {};
  return detail::hash_file_by_path(
      path, hash_provider::sha256, scratch, [&](HANDLE file) { return file_sha256(file, scratch); },
      logs_sha256_open_failures(), source());
}

namespace detail {

logging::logger& trustee_logger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("trustee");
  return lg;
}

namespace {

// Anything other than md5 counts as sha256, the same rule as in empty_digest.
std::size_t digest_length(hash_provider::type type) {
  return type == hash_provider::md5 ? kMd5Length : kSha256Length;
}

HANDLE open_shared(const std::wstring& path) {
  using namespace platform::fs;
  // Sharing read, write and delete lets the open succeed while another process holds the file with
  // write or delete access.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The prefix must end with the quote that opens the path; the closing one is added here. The level
// is checked first so that the user name is not looked up for a line that will not be written.
void log_open_failure(const char* prefix, const std::wstring& path, DWORD error) {
  auto& lg = trustee_logger();
  if (!logging::log_manager::enabled() || !lg.enabled(200)) return;
  std::wstring user;
  // A failed name lookup leaves the user blank, so the line is still logged and the caller goes on
  // to handle the open error.
  try {
    user = winapi::get_user_name();
  } catch (const std::exception&) {
  }
  // A stream of its own keeps the hex format away from the log stream; error 32 is written as
  // 0x20.
  std::ostringstream hex;
  hex << std::hex << error;
  lg.stream(200) << prefix << path << "', user='" << user << "', error=0x" << hex.str();
}

}  // namespace

const std::vector<std::uint8_t>& empty_digest(hash_provider::type type) {
  static const std::vector<std::uint8_t> kMd5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                                 0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
  static const std::vector<std::uint8_t> kSha256 = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                                    0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24,
                                                    0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b, 0x93, 0x4c,
                                                    0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};
  return type == hash_provider::md5 ? kMd5 : kSha256;
}

std::wstring hash_open_file(HANDLE file, hash_provider::type type, std::uint8_t* digest,
                            const session_factory& open, const char* source) {
  std::int64_t size = 0;
  if (!platform::fs::GetFileSizeEx(file, &size))
    error::throw_last_error(platform::GetLastError(), source, __LINE__);
  if (size == 0) {
    const auto& empty = empty_digest(type);
    // Writes 16 bytes for md5 and 32 for sha256, so digest must have that much room.
    std::memcpy(digest, empty.data(), empty.size());
    return to_hex(empty);
  }
  // A successful move to offset 0 returns 0, so INVALID_SET_FILE_POINTER can only mean failure
  // here.
  if (platform::fs::SetFilePointer(file, 0, nullptr, platform::fs::FILE_BEGIN) ==
      platform::fs::INVALID_SET_FILE_POINTER)
    error::throw_win32_error(platform::GetLastError(), source, __LINE__,
                             "Unable to set file pointer to begin");
  std::unique_ptr<digest_session> session = open();
  // Not zero-filled: every byte hashed was read first.
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kFileChunk]);
  winapi::scoped_handle event(platform::threading::CreateEvent(true, false));
  if (!event.valid()) error::throw_last_error(platform::GetLastError(), source, __LINE__);
  winapi::OVERLAPPED overlapped;
  overlapped.hEvent = event.get();
  for (;;) {
    DWORD read = 0;
    if (!winapi::read_file_overlapped(file, buffer.get(), static_cast<DWORD>(kFileChunk), &read,
                                      &overlapped))
      error::throw_win32_error(platform::GetLastError(), source, __LINE__, "Unable to read file");
    // A zero count is the end of the file. With full reads, 600000 bytes arrive as 262144, 262144
    // and 75712, and the fourth read returns 0.
    if (read == 0) break;
    const NTSTATUS status = session->update(buffer.get(), read);
    if (status < 0)
      error::throw_win32_error(static_cast<DWORD>(status), source, __LINE__,
                               "Unable to update hash data");
  }
  const std::vector<std::uint8_t> result = session->finish();
  std::memcpy(digest, result.data(), result.size());
  return to_hex(result);
}

std::wstring hash_data_source(iio_data& data, const session_factory& open, const char* source) {
  // The size is asked for once and fixes how much is hashed. An empty source skips the loop and
  // gets its digest from a session that was never updated, where hash_open_file answers from the
  // constant.
  const std::uint64_t size = data.size();
  std::unique_ptr<digest_session> session = open();
  std::vector<std::uint8_t> buffer(kDataChunk);
  for (std::uint64_t offset = 0; offset < size;) {
    // A source of 40000 bytes is read as 16384, 16384 and a last piece of 7232.
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - offset, kDataChunk));
    std::size_t got = 0;
    if (!data.read(offset, buffer.data(), want, &got)) throw std::runtime_error("read data failed");
    // A short read is an error and not a reason to ask again, so offset advances by the full want
    // each round and the loop ends.
    if (got != want) throw std::runtime_error("wrong size of read data!");
    const NTSTATUS status = session->update(buffer.data(), got);
    if (status < 0)
      error::throw_win32_error(static_cast<DWORD>(status), source, __LINE__,
                               "Unable to update hash data");
    offset += got;
  }
  return to_hex(session->finish());
}

std::wstring hash_file_by_path(const std::wstring& path, hash_provider::type type,
                               std::uint8_t* digest,
                               const std::function<std::wstring(HANDLE)>& hash, bool log_failures,
                               const char* source) {
  winapi::scoped_handle file(open_shared(path));
  if (!file.valid()) {
    // Saved at once, because the logging below can change the thread's last error.
    const DWORD error = platform::GetLastError();
    if (log_failures) log_open_failure("could not open file '", path, error);
    // The zeros differ from the digest of an empty file, so a caller can tell a path that does not
    // exist from a file without content.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      const std::vector<std::uint8_t> zero(digest_length(type), 0);
      std::memcpy(digest, zero.data(), zero.size());
      return to_hex(zero);
    }
    // Only access denied gets a second attempt; a sharing violation, for one, is thrown here.
    if (error != ERROR_ACCESS_DENIED) error::throw_last_error(error, source, __LINE__);
    // Digests only: the file is read as the service when the client may not.
    winapi::impersonation_guard restore(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
    file.reset(open_shared(path));
    if (!file.valid()) {
      const DWORD second = platform::GetLastError();
      if (log_failures) log_open_failure("2nd try: could not open file '", path, second);
      error::throw_last_error(second, source, __LINE__);
    }
    // Hashing happens inside this block while restore is still alive, so the reads as well as the
    // open run without the thread's token.
    return hash(file.get());
  }
  return hash(file.get());
}

std::vector<std::uint8_t> utf16le_bytes(const std::wstring& text) {
  return platform::Utf16LeEncode(text);
}

}  // namespace detail
}  // namespace tool::crypt
