// Runs each scanned item through every loaded hunt and keeps, per hunt, the
// result of the hunt's progress between items.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/system_audit/ioc/hunt.h"

namespace system_audit::ioc {

struct hunt_result {
  std::wstring uuid;
  std::wstring name;
  std::wstring last_modified;
  hunt_match match;
};

class stream_hunting_engine {
 public:
  // Appends a hunt; a hunt added while a match runs is seen by the next call.
  void add_hunt(std::shared_ptr<search> hunt);

  // The results after `item`, from the results after the previous item. A hunt
  // is listed once it reached state 2 or 3 and stays listed; the list follows
  // the order of the hunts. An exception of a hunt ends the run and reaches the
  // caller (whose kept list then stays as it was).
  std::vector<hunt_result> match(const std::shared_ptr<scan_item>& item,
                                 const std::vector<hunt_result>& previous);
  // The same, asking `proceed` after each hunt whether to go on.
  std::vector<hunt_result> match(const std::shared_ptr<scan_item>& item,
                                 const std::vector<hunt_result>& previous,
                                 const std::function<bool()>& proceed);

  // The first previous result of the hunt `key` (exact comparison), copied to
  // `out`; false (and `out` untouched) when there is none.
  static bool find_previous_result(const std::wstring& key,
                                   const std::vector<hunt_result>& previous, hunt_result& out);

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<search>> hunts_;
};

}  // namespace system_audit::ioc
