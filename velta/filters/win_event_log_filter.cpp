/*
 * Compiles event-log rules into one rete network over a record's event id and provider, and
 * collects the channels of the providers those rules name. The constructor fills both, and
 * afterwards Match turns a record into facts and puts them before the network.
 */
#include "velta/filters/win_event_log_filter.h"

#include <deque>

#include "rete/network.h"
#include "tool/eventlog_metadata/eventlog_metadata.h"
#include "tool/system_audit/wel/event_record.h"
#include "velta/filters/rule_network.h"

namespace VELTA::BL {

struct WinEventLogFilter::Inner {
  // The false makes the network non-restricting.
  explicit Inner(const std::wstring& name) : network(name, false) {}
  Filter::RuleNetwork network;
  std::set<std::wstring> channels;
};

WinEventLogFilter::WinEventLogFilter(const WinEventLogRules& rules, const std::wstring& name)
    : inner_(std::make_unique<Inner>(name)) {
  for (const auto& rule : rules) {
    // Null entries add neither productions nor channels.
    if (!rule) continue;
    const std::size_t productions = rule->FieldFilters.empty() ? 1 : rule->FieldFilters.size();
    for (std::size_t i = 0; i < productions; ++i) {
      auto node = std::make_shared<rete::production_node>(std::wstring());
      // The id is compared as text, so rule id 4624 is tested as "4624".
      node->add_condition(rete::condition(rete::field(L"#evtid"), rete::field(L"evtid"),
                                          rete::field(std::to_wstring(rule->EventId))));
      Filter::AddWildcardCondition(*node, L"provider", rule->ProviderName);
      inner_->network.Add(node);
    }
    if (!rule->ProviderName.empty()) {
      // The set keeps one entry for a channel that several rules or providers share.
      for (auto& channel : eventlog_metadata::get_channels(rule->ProviderName))
        inner_->channels.insert(std::move(channel));
    }
  }
}

WinEventLogFilter::~WinEventLogFilter() = default;

const std::set<std::wstring>& WinEventLogFilter::Channels() const {
  return inner_->channels;
}

bool WinEventLogFilter::Match(const system_audit::wel::event_record& record) const {
  std::deque<rete::working_memory_element> facts;
  if (!system_audit::wel::make_facts(record, facts)) return false;
  return inner_->network.Match(facts, "WinEventLogFilter", [&] {
    // The id may be missing from a record, in which case the log text is left empty.
    const std::wstring* event_id = record.find(L"evtid");
    return event_id ? L", evtid=" + *event_id : std::wstring();
  });
}

std::size_t WinEventLogFilter::ProductionCount() const {
  return inner_->network.ProductionCount();
}

}  // namespace VELTA::BL
