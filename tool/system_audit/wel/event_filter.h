// What the event-log notification asks of a rule document ("wel.filters.xml"
// and its managed-detection twin): the channels its rules read, whether a
// rule names an event id, and which rules a record satisfies. The rule filter
// of the audit collectors (`event_filter`) is one; users take documents
// through `event_filter_loader` so that tests can give their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

namespace system_audit::wel {

class event_record;

class event_rule_set {
 public:
  virtual ~event_rule_set() = default;
  // The channel names the rules read.
  virtual std::set<std::wstring> channels() const = 0;
  // Whether any rule names this event id.
  virtual bool has_event_id(std::uint32_t id) const = 0;
  // The names of the matching rules, in ascending order; serialised by the
  // rule set's own lock.
  virtual std::set<std::wstring> match(const event_record& record) const = 0;
};

// Loads (document path, schema path); throws on a missing, invalid or
// unreadable document.
using event_filter_loader = std::function<std::shared_ptr<event_rule_set>(
    const std::wstring& document, const std::wstring& schema)>;

}  // namespace system_audit::wel
