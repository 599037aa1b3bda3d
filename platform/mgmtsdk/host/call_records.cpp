/*
 * Keeps a bounded log of calls that one thread can add to while others read it or wait for a
 * matching entry. Add numbers each record and wakes the waiters; Wait and Since search by that
 * number. One mutex guards the log, the last number and the closed flag.
 */
#include "platform/mgmtsdk/host/call_records.h"

#include <unistd.h>

namespace nodrel::host {

std::int64_t CallRecords::Add(const std::string& call, Json args) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The time was read before the lock, so records from two threads can have times out of step with
  // their seq; seq gives the order.
  std::lock_guard lock(mutex_);
  Json record = Json::Object();
  record.Add("seq", Json::Integer(++last_));
  record.Add("thread", Json::Integer(::gettid()));
  record.Add("time_ms", Json::Integer(now));
  record.Add("call", Json::String(call));
  record.Add("args", std::move(args));
  records_.push_back(std::move(record));
  // Dropping the oldest record leaves a gap at the front, and numbers are not reused.
  if (records_.size() > kKept) records_.pop_front();
  changed_.notify_all();
  return last_;
}

Json CallRecords::Since(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(mutex_);
  Json list = Json::Array();
  for (const Json& record : records_) {
    if (list.elements().size() >= limit) break;
    if (record.Find("seq")->integer() > after) list.Push(record);
  }
  return list;
}

bool CallRecords::Matches(const Json& record, const std::string& call, const Json& match) {
  if (!call.empty() && record.Find("call")->string() != call) return false;
  const Json* args = record.Find("args");
  for (const auto& [name, wanted] : match.members()) {
    const Json* value = args->Find(name);
    // Values are compared by their written text; an empty match accepts any arguments.
    if (value == nullptr || WriteDocument(*value) != WriteDocument(wanted)) return false;
  }
  return true;
}

Json CallRecords::Wait(const std::string& call, const Json& match, std::int64_t after,
                       std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::int64_t seen = after;
  for (;;) {
    for (const Json& record : records_) {
      const std::int64_t seq = record.Find("seq")->integer();
      if (seq <= seen) continue;
      if (Matches(record, call, match)) return record;
      // Records already rejected are skipped after the next wake-up.
      seen = seq;
    }
    // Checked after the search, so a matching record is still returned once closed.
    if (closed_) return Json();
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One more look: a record may have come with the time-out.
      for (const Json& record : records_) {
        if (record.Find("seq")->integer() > seen && Matches(record, call, match)) return record;
      }
      return Json();
    }
  }
}

void CallRecords::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::int64_t CallRecords::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace nodrel::host
