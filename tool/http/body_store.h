// Which store a body gets: memory for a known length up to
// MemoryNumberOfPage x 65535 bytes, a temporary file above it or when the
// length is unknown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace web {
class io_data;
}

namespace http {

inline constexpr std::uint32_t kUnknownLength = 0xFFFFFFFFu;

// The network settings the stores follow. The service sets them once at
// start from its network settings; until then the defaults hold (2 pages,
// the system temporary path).
struct storage_settings {
  std::uint32_t memory_number_of_page = 2;
  std::wstring temporary_folder;  // empty: the system temporary path
};
void set_storage_settings(storage_settings settings);
storage_settings get_storage_settings();

std::uint32_t memory_body_limit();
std::unique_ptr<web::io_data> make_body_store(std::uint32_t length);

}  // namespace http
