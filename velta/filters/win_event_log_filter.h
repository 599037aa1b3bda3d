// The event-log rule filter: the custom event-log rules of the event-log
// section compiled into one rete network, matched against the values of one
// event-log record, and the channels of the providers the rules name. It makes
// no drop decision itself: the event-log notification builds one for the
// include rules and one for the exclude rules and reads the include filter's
// channels.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "settings/settings_ser/event_log_settings.h"

namespace system_audit::wel {
class event_record;
}

namespace VELTA::BL {

using WinEventLogRules = std::vector<std::shared_ptr<Settings::WindowsEventLogMatchRule>>;

class WinEventLogFilter {
 public:
  // One production per FieldFilters entry (one when there is none): the event
  // id as decimal text, equal; the provider, when named, through the
  // case-insensitive wildcard. The channels of every named provider are read
  // from its publisher metadata. `name` ("CustomInclude", "CustomExclude")
  // names the network in the match log. Exceptions of the rule engine and of
  // the channel look-up leave the constructor.
  WinEventLogFilter(const WinEventLogRules& rules, const std::wstring& name);
  ~WinEventLogFilter();
  WinEventLogFilter(const WinEventLogFilter&) = delete;
  WinEventLogFilter& operator=(const WinEventLogFilter&) = delete;

  const std::set<std::wstring>& Channels() const;
  // True when a production matches the record's facts (its values in order:
  // "ostype", "channel", "evtid" as decimal text, "provider", then the record's
  // own and the extra values); false for a record without values. Matches are
  // serialized, so the filter may be shared.
  bool Match(const system_audit::wel::event_record& record) const;

  std::size_t ProductionCount() const;

 private:
  struct Inner;
  std::unique_ptr<Inner> inner_;
};

}  // namespace VELTA::BL
