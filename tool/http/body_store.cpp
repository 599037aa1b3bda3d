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

std::uint32_t memory_body_limit() {
  const std::uint64_t limit = std::uint64_t{get_storage_settings().memory_number_of_page} * 65535u;
  return limit > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(limit);
}

std::unique_ptr<web::io_data> make_body_store(std::uint32_t length) {
  if (length == kUnknownLength || length > memory_body_limit())
    return std::make_unique<web::io_file>(get_storage_settings().temporary_folder);
  return std::make_unique<web::io_memory>(length);
}

}  // namespace http
