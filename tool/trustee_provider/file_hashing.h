// The parts both providers share: reading an open file or a data source into a
// running digest, the by-path open with its access-denied retry, and the
// digests of the empty input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "tool/trustee_provider/hash_provider.h"

namespace logging {
class logger;
}

namespace tool::crypt::detail {

// The channel "trustee", taken once.
logging::logger& trustee_logger();

// One digest in progress inside a provider operation; releases its library
// objects when destroyed, finished or not.
class digest_session {
 public:
  virtual ~digest_session() = default;
  // A negative status fails the operation.
  virtual NTSTATUS update(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::vector<std::uint8_t> finish() = 0;
};

using session_factory = std::function<std::unique_ptr<digest_session>()>;

// The published digests of the empty input.
const std::vector<std::uint8_t>& empty_digest(hash_provider::type type);

// Open files are read in 256 KiB chunks through an OVERLAPPED on a private
// event; an empty file is answered from the constant without reading or
// opening a digest.
inline constexpr std::size_t kFileChunk = 262144;
// Data sources are read in 16 KiB chunks.
inline constexpr std::size_t kDataChunk = 16384;

std::wstring hash_open_file(HANDLE file, hash_provider::type type, std::uint8_t* digest,
                            const session_factory& open, const char* source);

std::wstring hash_data_source(iio_data& data, const session_factory& open, const char* source);

// Opens the file for a by-path hash and runs `hash` on the handle. A missing
// file or folder gives the all-zero digest; access denied is retried as the
// process (the thread's token is taken off and put back on every path).
// `log_failures` writes the open failures to the "trustee" channel.
std::wstring hash_file_by_path(const std::wstring& path, hash_provider::type type,
                               std::uint8_t* digest,
                               const std::function<std::wstring(HANDLE)>& hash, bool log_failures,
                               const char* source);

// 2 bytes a UTF-16 code unit, no terminator.
std::vector<std::uint8_t> utf16le_bytes(const std::wstring& text);

}  // namespace tool::crypt::detail
