/*
 * Compiles a rule document into a rule-engine network and tells which rules an event record
 * satisfies. Loading first streams through the document to check its shape, then opens it as a DOM
 * and turns each Event element into a filter, whose own conditions go into the shared network
 * while its parameter tests go into two private ones. Matching turns a record into facts, lets the
 * shared network pick the candidate rules, and then has each candidate check the same facts
 * against its inclusions and exclusions. Facts stay in a network only for the length of one match,
 * so the mutex is held from adding them to removing them.
 */
#include "tool/system_audit/wel/wel_event_filter.h"

#include <cwchar>
#include <optional>
#include <vector>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "platform/xml/xmllite.h"
#include "tool/system/error.h"
#include "tool/system_audit/ioc/builtin_predicates.h"
#include "tool/system_audit/ioc/msxml.h"
#include "tool/system_audit/wel/event_record.h"

namespace system_audit::wel {

namespace {

namespace xml = platform::xml;
constexpr const char* kSource = "tool\\system_audit\\wel_event_filter";
// What MSXML answers for an attribute that is missing when it is read as text.
constexpr HRESULT kTypeMismatch = static_cast<HRESULT>(0x80020005u);

// The shared case-sensitive wildcard match of the provider and Match tests.
std::shared_ptr<const rete::equality> wildcard_predicate() {
  return ioc::builtin::SharedMatches();
}

// The rule engine takes every text that begins with "#" for a variable, also
// a predicate's operand, and a variable matches anything. Rule values that
// begin with "#" are therefore held behind a one-character guard that these
// predicates drop before they compare.
constexpr wchar_t kGuard = L'=';

// Exact comparison for guarded values. The operand must hold at least the guard, as substr(1)
// throws on an empty one; constant() sees to that.
class guarded_equal : public ioc::builtin::term_predicate {
 public:
  guarded_equal() : term_predicate(L"weq", true) {}
  bool match(std::wstring_view value, std::wstring_view operand) const override {
    return value == operand.substr(1);
  }
  using term_predicate::compare;
};

class guarded_matches : public ioc::builtin::matches {
 public:
  guarded_matches() : matches(L"wmc", true) {}
  bool match(std::wstring_view value, std::wstring_view pattern) const override {
    // The qualified call reaches the base version directly; an unqualified one would come back to
    // this override without end.
    return matches::match(value, pattern.substr(1));
  }
  using matches::compare;
};

bool needs_guard(const std::wstring& text) {
  return !text.empty() && text[0] == L'#';
}

// Chooses how a fixed value is held: plain text goes in as it is, text beginning with "#" goes in
// guarded. The guarded predicate is created once and shared by all rules.
rete::field constant(const std::wstring& text) {
  static const auto guarded = std::make_shared<const guarded_equal>();
  if (needs_guard(text)) return rete::field(guarded, kGuard + text);
  return rete::field(text);
}

// As constant(), but for patterns: both branches match wildcards, and the guarded one differs only
// in dropping the first character of the pattern.
rete::field wildcard(const std::wstring& pattern) {
  static const auto guarded = std::make_shared<const guarded_matches>();
  if (needs_guard(pattern)) return rete::field(guarded, kGuard + pattern);
  return rete::field(wildcard_predicate(), pattern);
}

// Reads a required attribute. A missing one throws and so ends the load, while one that is present
// but empty is returned as an empty string.
std::wstring attribute(const xml::Element& element, const wchar_t* name) {
  const std::optional<std::wstring> value = element.GetAttribute(name);
  if (!value)
    throw error::win32exception(static_cast<DWORD>(kTypeMismatch), kSource, __LINE__, "COM error");
  return *value;
}

bool named(const xml::Element& element, const wchar_t* name) {
  return platform::CompareNoCase(element.TagName(), name) == 0;
}

std::vector<xml::Element> child_elements(const xml::Element& element) {
  std::vector<xml::Element> out;
  for (const auto& node : element.ChildNodes())
    if (node.type == xml::NodeType::Element && node.element) out.push_back(*node.element);
  return out;
}

// The condition of an Equal or Match element; nothing for other elements.
std::optional<rete::condition> parameter_condition(const xml::Element& element) {
  const bool equal = named(element, L"Equal");
  if (!equal && !named(element, L"Match")) return std::nullopt;
  const std::wstring order = attribute(element, L"OrderNum");
  const std::wstring value = attribute(element, L"Value");
  return rete::condition(rete::field(L"#p" + order), rete::field(L"p" + order),
                         equal ? constant(value) : wildcard(value));
}

// Collects the tests that must hold together. Children other than Equal and Match are passed over,
// a nested Conjunction included, so the result may be empty.
std::deque<rete::condition> conjunction(const xml::Element& element) {
  std::deque<rete::condition> conditions;
  for (const auto& child : child_elements(element))
    if (auto c = parameter_condition(child)) conditions.push_back(std::move(*c));
  return conditions;
}

// Rule documents are read without a document type and at most 64 levels deep
// before the DOM sees them.
void check_document_shape(const std::wstring& rules) {
  std::vector<std::uint8_t> bytes;
  if (const DWORD e = platform::fs::ReadFileBytes(rules, &bytes))
    throw error::win32exception(e, kSource, __LINE__, "Unable to read rules document");
  std::unique_ptr<xml::XmlLiteReader> reader;
  HRESULT hr = xml::CreateXmlReader(&reader);
  if (SUCCEEDED(hr))
    hr = reader->SetProperty(xml::XmlReaderProperty_DtdProcessing, xml::DtdProcessing_Prohibit);
  if (SUCCEEDED(hr))
    hr = reader->SetInput(std::make_shared<const xml::MemoryStream>(std::move(bytes)), L"utf-8");
  xml::XmlNodeType type{};
  // The loop has no body because parsing is itself the check. The end of input gives S_FALSE,
  // which stops the loop without counting as a failure below.
  while (SUCCEEDED(hr) && (hr = reader->Read(&type)) == S_OK) {
  }
  if (FAILED(hr))
    throw error::HresultException(hr, kSource, __LINE__, "Unable to read rules document");
}

}  // namespace

filter::filter(std::wstring name, const std::shared_ptr<rete::node_factory>& factory)
    : rete::production_node(std::move(name)), inclusions_(factory), exclusions_(factory) {}

filter::~filter() = default;

// Registers one alternative: the conditions of a single call must all hold, while separate calls
// give separate productions, any of which is enough. The numbered name needs 15 characters with
// its terminator, for instance "incl0000000001".
void filter::add(rete::network& network, std::uint32_t& counter, const wchar_t* prefix,
                 const std::deque<rete::condition>& conditions) {
  // An empty list takes no number and leaves the network as it was, so an empty Conjunction
  // neither admits nor rejects anything.
  if (conditions.empty()) return;
  wchar_t name[24];
  std::swprintf(name, 24, L"%ls%010u", prefix, static_cast<unsigned>(++counter));
  auto production = std::make_shared<rete::production_node>(name);
  for (const auto& c : conditions) production->add_condition(c);
  network.add_production(production);
  // Only after add_production, which needs the conditions to build the production into the
  // network.
  production->clear_conditions();
}

void filter::add_inclusion(const rete::condition& condition) {
  add(inclusions_, inclusion_count_, L"incl", {condition});
}
void filter::add_inclusion(const std::deque<rete::condition>& conditions) {
  add(inclusions_, inclusion_count_, L"incl", conditions);
}
void filter::add_exclusion(const rete::condition& condition) {
  add(exclusions_, exclusion_count_, L"excl", {condition});
}
void filter::add_exclusion(const std::deque<rete::condition>& conditions) {
  add(exclusions_, exclusion_count_, L"excl", conditions);
}

// Decides on the parameters once the rule's own conditions have matched. With inclusions p1=a and
// p1=b and an exclusion p2=x, the facts p1=b, p2=y pass and p1=b, p2=x do not. The networks change
// during the call despite the const, so callers must not run it concurrently on one filter;
// event_filter::match holds its lock around it.
bool filter::check(const std::deque<rete::working_memory_element>& facts) const {
  const auto any_activated = [&](rete::network& network) {
    network.add_facts(facts);
    // Read before the facts are taken out again, since removing them also withdraws the
    // activations.
    const bool activated = !network.activated_productions()->empty();
    network.remove_facts(facts);
    return activated;
  };
  if (!inclusions_.empty() && !any_activated(inclusions_)) return false;
  return exclusions_.empty() || !any_activated(exclusions_);
}

// Id, Channel, Provider and OsType are all required and must all match. Only Provider is a
// wildcard pattern; the other three are compared as exact text.
std::shared_ptr<filter> make_rule(const xml::Element& event,
                                  const std::shared_ptr<rete::node_factory>& factory) {
  auto rule = std::make_shared<filter>(attribute(event, L"Name"), factory);
  rule->add_condition(rete::condition(rete::field(L"#evtid"), rete::field(L"evtid"),
                                      constant(attribute(event, L"Id"))));
  rule->add_condition(rete::condition(rete::field(L"#channel"), rete::field(L"channel"),
                                      constant(attribute(event, L"Channel"))));
  rule->add_condition(rete::condition(rete::field(L"#provider"), rete::field(L"provider"),
                                      wildcard(attribute(event, L"Provider"))));
  rule->add_condition(rete::condition(rete::field(L"#ostype"), rete::field(L"ostype"),
                                      constant(attribute(event, L"OsType"))));
  // Each Equal or Match directly under the event is an alternative of its own, whereas the tests
  // inside one Conjunction count together. Other children, such as Exclusions, are skipped here.
  for (const auto& child : child_elements(event)) {
    if (auto c = parameter_condition(child))
      rule->add_inclusion(*c);
    else if (named(child, L"Conjunction"))
      rule->add_inclusion(conjunction(child));
  }
  if (const auto exclusions = event.SelectSingleNode(L"Exclusions")) {
    for (const auto& child : child_elements(*exclusions)) {
      if (auto c = parameter_condition(child))
        rule->add_exclusion(*c);
      else if (named(child, L"Conjunction"))
        rule->add_exclusion(conjunction(child));
    }
  }
  return rule;
}

// Relies on factory_ being declared before network_, as members are initialised in that order.
event_filter::event_filter(const std::wstring& rules, const std::wstring& schema)
    : factory_(rete::make_node_factory()), network_(factory_) {
  load(rules, schema);
}

event_filter::~event_filter() = default;

// Runs from the constructor, so a rule that fails to load leaves no half-filled event_filter
// behind.
void event_filter::load(const std::wstring& rules, const std::wstring& schema) {
  check_document_shape(rules);
  const msxml::document document = msxml::load_document(rules, msxml::schema_location{schema, L""});
  const std::optional<xml::Element> root = document->DocumentElement();
  if (!root)
    throw error::HresultException(E_FAIL, kSource, __LINE__, "Unable to get document element");
  std::vector<xml::Element> events;
  try {
    events = document->SelectNodesXPath(L"//Events/Event");
  } catch (const xml::DomError& e) {
    throw error::HresultException(e.code(), kSource, __LINE__, "Unable to get providers nodes");
  }
  for (const auto& event : events) {
    try {
      const std::wstring id = attribute(event, L"Id");
      channels_.insert(attribute(event, L"Channel"));
      // The number serves the quick lookup by id; the rule itself compares the Id as text.
      event_ids_.insert(static_cast<std::uint32_t>(std::wcstoul(id.c_str(), nullptr, 10)));
      auto rule = make_rule(event, factory_);
      network_.add_production(rule);
      // The shared network has taken the conditions by now. The filter's inclusion and exclusion
      // networks are separate and stay in place for check().
      rule->clear_conditions();
    } catch (const xml::DomError& e) {
      throw error::win32exception(static_cast<DWORD>(e.code()), kSource, __LINE__, "COM error");
    }
  }
}

// The ids of all rules share one set whatever their channel, so true means only that some rule
// names this id; match() decides the rest.
bool event_filter::is_watched_event_id(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  return event_ids_.count(id) != 0;
}

// Returns the names of the rules that accept the record, or an empty set when no facts can be made
// from it. Rules with the same name appear once.
std::set<std::wstring> event_filter::match(const event_record& record) const {
  std::deque<rete::working_memory_element> facts;
  if (!make_facts(record, facts)) return {};
  std::set<std::wstring> names;
  std::lock_guard lock(mutex_);
  network_.add_facts(facts);
  try {
    const auto activated = network_.activated_productions();
    for (const auto& production : *activated) {
      const auto* rule = dynamic_cast<const filter*>(production.get());
      // An activation only shows that id, channel, provider and OS family fit; the parameters are
      // still to be tested.
      if (rule && rule->check(facts)) names.insert(rule->name());
    }
  } catch (...) {
    // Facts left behind would be matched together with those of the next record.
    network_.remove_facts(facts);
    throw;
  }
  network_.remove_facts(facts);
  return names;
}

}  // namespace system_audit::wel
