// Every call a plug-in makes into the agent's callback objects, kept in the
// order they arrived: a sequence number, the calling thread, the host's time
// in milliseconds, the call's name and its arguments as a document.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "platform/mgmtsdk/host/json_document.h"

namespace nodrel::host {

class CallRecords {
 public:
  // The oldest records go beyond this many.
  static constexpr std::size_t kKept = 100'000;

  // Returns the record's sequence number (from 1).
  std::int64_t Add(const std::string& call, Json args);

  // The records after sequence `after`, at most `limit`.
  Json Since(std::int64_t after, std::size_t limit) const;
  // The first record after `after` whose call is `call` (empty: any) and
  // whose arguments hold every member of `match` with an equal value; null
  // when none came within the time-out.
  Json Wait(const std::string& call, const Json& match, std::int64_t after,
            std::chrono::milliseconds timeout) const;
  std::int64_t last() const;
  // Wakes every waiter, which then answers null; later waits answer at once.
  void Close();

 private:
  static bool Matches(const Json& record, const std::string& call, const Json& match);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Json> records_;
  std::int64_t last_ = 0;
  bool closed_ = false;
};

}  // namespace nodrel::host
