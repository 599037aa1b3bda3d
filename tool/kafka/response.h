// One size-prefixed response of a Kafka broker being received: a big-endian
// 32-bit size, then that many bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

namespace kafka {

class response {
 public:
  // A size above this is refused: no answer of ours is near it.
  static constexpr std::uint32_t kMaxSize = 64u * 1024 * 1024;

  response();
  ~response();
  response(const response&) = delete;
  response& operator=(const response&) = delete;

  // Adds a chunk; the response completes when size + 4 bytes have come. A
  // size of 0 or above kMaxSize, or bytes beyond size + 4, fail the response
  // (false; the event is set so no one waits for it).
  bool add(const std::uint8_t* begin, const std::uint8_t* end);
  // True once complete or failed, at once or within the time.
  bool wait(DWORD milliseconds);

  bool is_complete() const { return complete_.load() != 0; }
  bool is_failed() const { return failed_.load(); }
  // The announced size, 0 until known.
  std::uint32_t size() const { return size_.load(); }
  std::uint32_t received() const { return received_.load(); }
  // The bytes after the size prefix.
  std::string body() const;
  // Why the response failed, empty while it has not.
  std::string failure() const;

 private:
  bool fail(const std::string& why);

  HANDLE event_;
  mutable std::mutex mutex_;  // header_, body_ and failure_
  std::vector<std::uint8_t> header_;
  std::string body_;
  std::string failure_;
  std::atomic<std::uint32_t> received_{0};
  std::atomic<std::uint32_t> size_{0};
  std::atomic<std::uint8_t> complete_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace kafka
