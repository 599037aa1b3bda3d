#include "tool/http/body_store.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "tool/web/io_file.h"
#include "tool/web/io_memory.h"

namespace http {

namespace {
constexpr std::uint32_t limit_of(std::uint32_t pages) {
  const std::uint64_t limit = std::uint64_t{pages} * 65535u;
  return limit > 0xFFFFFFFEu ? 0xFFFFFFFEu : static_cast<std::uint32_t>(limit);
}

std::mutex g_mutex;
storage_settings& settings() {
  static storage_settings value;
  return value;
}
// The memory limit of the settings (2 pages until they are set), read by
// every message without the lock.
constinit std::atomic<std::uint32_t> g_memory_limit{limit_of(2)};
}  // namespace

void set_storage_settings(storage_settings value) {
  std::lock_guard lock(g_mutex);
  settings() = std::move(value);
  g_memory_limit.store(limit_of(settings().memory_number_of_page), std::memory_order_relaxed);
}

storage_settings get_storage_settings() {
  std::lock_guard lock(g_mutex);
  return settings();
}

std::uint32_t memory_body_limit() {
  return g_memory_limit.load(std::memory_order_relaxed);
}

std::unique_ptr<web::io_data> make_body_store(std::uint32_t length) {
  // Every message asks: the limit is read without the lock, and the
  // settings are copied only when a file needs the folder.
  if (length != kUnknownLength && length <= memory_body_limit())
    return std::make_unique<web::io_memory>(length);
  std::wstring folder;
  {
    std::lock_guard lock(g_mutex);
    folder = settings().temporary_folder;
  }
  return std::make_unique<web::io_file>(std::move(folder));
}

}  // namespace http
