#include "tool/http/inmemory_cache.h"

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "tool/http/heap.h"

namespace cache {

namespace {
std::string error_text(DWORD code) {
  std::string text = "tool\\http\\cache(721)";
  const std::wstring message = platform::Win32MessageText(code);
  if (!message.empty()) text += ": " + platform::WideToUtf8(message);
  return text;
}
}  // namespace

win32_error::win32_error(DWORD code) : std::runtime_error(error_text(code)), code_(code) {}

}  // namespace cache

namespace {
bool inside(const char* p, const char* first, const char* last) {
  const auto v = reinterpret_cast<std::uintptr_t>(p);
  return v >= reinterpret_cast<std::uintptr_t>(first) &&
         v <= reinterpret_cast<std::uintptr_t>(last);
}
}  // namespace

inmemory_cache::inmemory_cache(std::size_t capacity) : heap_(memory::process_heap()) {
  begin_ = static_cast<char*>(heap_->allocate(capacity));
  if (!begin_) throw cache::win32_error(platform::GetLastError());
  end_ = begin_;
  limit_ = begin_ + capacity;
}

inmemory_cache::~inmemory_cache() {
  heap_->free(begin_);
}

std::size_t inmemory_cache::append(const char* first, const char* end) {
  const auto count = static_cast<std::size_t>(end - first);
  if (count > static_cast<std::size_t>(limit_ - end_))
    throw std::out_of_range("inmemory_cache::append() failed: max size exceeded");
  if (count) std::memmove(end_, first, count);
  end_ += count;
  return count;
}

void inmemory_cache::eraise(const char* first, const char* last) {
  if (!inside(first, begin_, end_))
    throw std::out_of_range("inmemory_cache::eraise() failed: out of bound for first");
  if (!inside(last, begin_, end_))
    throw std::out_of_range("inmemory_cache::eraise() failed: out of bound for last");
  if (reinterpret_cast<std::uintptr_t>(first) > reinterpret_cast<std::uintptr_t>(last))
    throw std::out_of_range("inmemory_cache::eraise() failed: first after last");
  const auto behind = static_cast<std::size_t>(end_ - last);
  char* to = begin_ + (first - begin_);
  std::memmove(to, last, behind);
  end_ = to + behind;
}
