// The event-log rule filter: a rule document ("wel.filters.xml") compiled into
// one rule-engine production per rule, each with its own inclusion and
// exclusion networks over the record's parameters.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "rete/network.h"
#include "tool/system_audit/wel/event_filter.h"

namespace platform::xml {
class Element;
}

namespace system_audit::wel {

class event_record;

// One rule: its production tests event id, channel, provider and OS family;
// its inclusions ("incl0000000001", ...) and exclusions ("excl...") test the
// parameters. Any inclusion admits a record (none admits every record), any
// exclusion rejects it.
class filter : public rete::production_node {
 public:
  filter(std::wstring name, const std::shared_ptr<rete::node_factory>& factory);
  ~filter() override;

  void add_inclusion(const rete::condition& condition);
  void add_inclusion(const std::deque<rete::condition>& conditions);
  void add_exclusion(const rete::condition& condition);
  void add_exclusion(const std::deque<rete::condition>& conditions);

  bool check(const std::deque<rete::working_memory_element>& facts) const;

 private:
  static void add(rete::network& network, std::uint32_t& counter, const wchar_t* prefix,
                  const std::deque<rete::condition>& conditions);

  mutable rete::network inclusions_;
  mutable rete::network exclusions_;
  std::uint32_t inclusion_count_ = 0;
  std::uint32_t exclusion_count_ = 0;
};

// The rule of one Event element of a rule document.
std::shared_ptr<filter> make_rule(const platform::xml::Element& event,
                                  const std::shared_ptr<rete::node_factory>& factory);

class event_filter : public event_rule_set {
 public:
  // Loads the rule document at `rules` (Windows paths both) validated against
  // `schema`; a document type declaration, nesting deeper than 64 levels, a
  // schema failure or a missing attribute fails the whole load.
  event_filter(const std::wstring& rules, const std::wstring& schema);
  ~event_filter() override;

  std::set<std::wstring> channels() const override { return channels_; }
  bool has_event_id(std::uint32_t id) const override { return is_watched_event_id(id); }
  bool is_watched_event_id(std::uint32_t id) const;
  std::set<std::wstring> match(const event_record& record) const override;

 private:
  void load(const std::wstring& rules, const std::wstring& schema);

  mutable std::recursive_mutex mutex_;
  std::shared_ptr<rete::node_factory> factory_;
  mutable rete::network network_;
  std::set<std::wstring> channels_;
  std::set<std::uint32_t> event_ids_;
};

}  // namespace system_audit::wel
