#include "tool/http/body_store.h"

#include <mutex>
#include <utility>

#include "tool/web/io_file.h"
#include "tool/web/io_memory.h"

namespace http {

namespace {
std::mutex g_mutex;
storage_settings& settings() {
  static storage_settings value;
  return value;
}
}  // namespace

void set_storage_settings(storage_settings value) {
  std::lock_guard lock(g_mutex);
  settings() = std::move(value);
}

storage_settings get_storage_settings() {
  std::lock_guard lock(g_mutex);
  return settings();
}

namespace {
std::uint32_t limit_of(std::uint32_t pages) {
  const std::uint64_t limit = std::uint64_t{pages} * 65535u;
  return limit > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(limit);
}
}  // namespace

std::uint32_t memory_body_limit() {
  std::lock_guard lock(g_mutex);
  return limit_of(settings().memory_number_of_page);
}

std::unique_ptr<web::io_data> make_body_store(std::uint32_t length) {
  // Every message asks: the settings are looked at, not copied, unless a
  // file needs the folder.
  bool in_memory = false;
  std::wstring folder;
  {
    std::lock_guard lock(g_mutex);
    in_memory = length != kUnknownLength && length <= limit_of(settings().memory_number_of_page);
    if (!in_memory) folder = settings().temporary_folder;
  }
  if (in_memory) return std::make_unique<web::io_memory>(length);
  return std::make_unique<web::io_file>(std::move(folder));
}

}  // namespace http
