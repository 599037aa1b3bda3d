// What the stream hunting engine needs of the IOC engine's hunts: a loaded
// hunt that matches one scanned item at a time, carrying its progress between
// items in a context, and the match record it fills.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace system_audit::ioc {

// One scanned item (a kill-chain event, an event-log record, a file, a
// process, a registry key) as the IOC engine presents it.
class scan_item {
 public:
  virtual ~scan_item() = default;
};

// An object of the IOC engine that a match refers to (a matched term).
class match_object {
 public:
  virtual ~match_object() = default;
};

// A hunt's progress between items; it names the hunt it belongs to.
class ioc_context {
 public:
  virtual ~ioc_context() = default;
  virtual std::wstring uuid() const = 0;
};

enum hunt_state : std::int32_t {
  pre_matched = -1,
  not_matched = 0,
  not_complete = 1,
  partial_matched = 2,
  matched = 3,
};

// The IOC engine's name of a state ("matched", ...); "unknown" otherwise.
const char* hunt_state_name(std::int32_t state);

struct hunt_match {
  std::int32_t state = not_matched;
  std::vector<std::shared_ptr<match_object>> list;
  std::set<std::wstring> set;
  std::shared_ptr<ioc_context> context;

  // Takes a newer match in: its state and context replace ours, its list is
  // appended and its set united with ours.
  void merge(const hunt_match& source);
};

class hunt {
 public:
  virtual ~hunt() = default;
  virtual std::wstring uuid() const = 0;
  virtual std::wstring name() const = 0;
  virtual std::wstring last_modified() const = 0;
  // Fills `result` for the item, continuing from `context` (may be empty). An
  // item of a kind the hunt does not look at gives state 0 with the context
  // passed through; a context of another hunt throws std::runtime_error.
  virtual void match(hunt_match& result, const std::shared_ptr<scan_item>& item,
                     const std::shared_ptr<ioc_context>& context) = 0;
};

}  // namespace system_audit::ioc
