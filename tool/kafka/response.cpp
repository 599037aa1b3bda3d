#include "tool/kafka/response.h"

#include "platform/threading/sync.h"

namespace kafka {

namespace pt = platform::threading;

response::response() : event_(pt::CreateEvent(true, false)) {}

response::~response() {
  if (event_) platform::CloseHandle(event_);
}

bool response::fail(const std::string& why) {
  failure_ = why;
  failed_ = true;
  pt::SetEvent(event_);
  return false;
}

bool response::add(const std::uint8_t* begin, const std::uint8_t* end) {
  std::lock_guard lock(mutex_);
  if (failed_ || begin == end) return !failed_;
  const std::size_t length = static_cast<std::size_t>(end - begin);
  const std::uint64_t received = std::uint64_t{received_} + length;
  if (complete_ != 0 || (size_ != 0 && received > std::uint64_t{size_} + 4)) {
    return fail("bytes beyond the response's " + std::to_string(size_) + " bytes");
  }
  received_ = static_cast<std::uint32_t>(received);
  if (size_ != 0) {
    body_.append(reinterpret_cast<const char*>(begin), length);
  } else {
    header_.insert(header_.end(), begin, end);
    if (header_.size() < 4) return true;
    const std::uint32_t size = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                               (std::uint32_t{header_[2]} << 8) | header_[3];
    if (size == 0 || size > kMaxSize) return fail("refused size " + std::to_string(size));
    if (received > std::uint64_t{size} + 4) {
      return fail("bytes beyond the response's " + std::to_string(size) + " bytes");
    }
    size_ = size;
    body_.assign(header_.begin() + 4, header_.end());
    header_.clear();
  }
  if (received_ == size_ + 4) {
    complete_ = 1;
    pt::SetEvent(event_);
  }
  return true;
}

bool response::wait(DWORD milliseconds) {
  if (is_complete() || is_failed()) return true;
  return pt::WaitForSingleObject(event_, milliseconds) == pt::WAIT_OBJECT_0;
}

std::string response::body() const {
  std::lock_guard lock(mutex_);
  return body_;
}

std::string response::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

}  // namespace kafka
