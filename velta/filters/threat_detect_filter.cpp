/*
 * Decides whether a threat detection is dropped by matching it against include and exclude rules.
 * Rules come from the Detect elements of a document or from the settings, and a rule with at least
 * one usable field becomes a production in a rete network. A detection is flattened into
 * ThreatDetectFacts, and just the facts some rule tests are put before a network. The filter then
 * combines two networks: an include miss drops the detection, and an exclude hit drops what the
 * include let through. The attribute names of the conditions and of the facts must stay equal,
 * since a condition meets a fact by its attribute.
 */
#include "velta/filters/threat_detect_filter.h"

#include <algorithm>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "rete/network.h"
#include "tool/system/util.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_network.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL {

namespace {

constexpr const char* kThreatDetectSource = "velta\\threatdetectfilter";

// Created with the module: the content size compares through "LessThanMatch"
// (the fact at most the rule's value), every text through the shared wildcard.
[[maybe_unused]] const bool kThreatDetectPredicatesMade =
    (system_audit::ioc::builtin::SharedLessThanMatch(), Filter::SharedWildcardMatch(false), true);

// The attributes of CreateFacts, in its order.
constexpr const wchar_t* kDetectFactAttributes[] = {
    L"path",      L"cmdline",     L"md5",         L"sha256",      L"accountType",
    L"logonType", L"contentSize", L"contentType", L"contentValue"};

// Upper-cases both sides, so "process" and "Process" name the same child element.
bool DetectChildNameIs(const std::wstring& name, const wchar_t* expected) {
  return platform::ToUpper(name) == platform::ToUpper(expected);
}

// The Process child of a Detect element: Id, Path, CmdLine and the hashes of
// its "Hash" child. With white space kept, the text between the children is
// skipped: only elements are children of a rule.
void ReadDetectProcess(const VELTA::xmldom::RuleDocumentReader& reader,
                       const platform::xml::Element& element, Settings::ExecImageInfo& process) {
  // The three attributes are assigned on each call, so when a rule has several Process children
  // the last one decides them.
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  process.Id = msxml::get_named_attribute(attributes, L"Id");
  process.Path = msxml::get_named_attribute(attributes, L"Path");
  process.CmdLine = msxml::get_named_attribute(attributes, L"CmdLine");
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    // The element test comes first because text nodes also appear among the children.
    if (!child.element || !DetectChildNameIs(child.name, L"Hash")) continue;
    const platform::xml::AttributeMap hash = reader.ChildAttributes(child);
    process.MD5 = msxml::get_named_attribute(hash, L"MD5");
    process.SHA256 = msxml::get_named_attribute(hash, L"SHA256");
  }
}

std::shared_ptr<Settings::ThreatDetectMatchRule> ReadDetectRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  // Fields whose attributes are missing or empty keep the defaults of the rule type.
  // CreateProductionNode later reads an empty text or a zero number as "not tested".
  auto rule = std::make_shared<Settings::ThreatDetectMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  if (auto value = msxml::get_named_attribute(attributes, L"ContentValue"); !value.empty())
    rule->ObjectContent = std::move(value);
  // The number is parsed just for a non-empty text. An absent ContentType therefore does not count
  // as a malformed number, which would end the loading.
  if (auto type = msxml::get_named_attribute(attributes, L"ContentType"); !type.empty())
    rule->ObjectContentType = Filter::ParseRuleNumber(type, "ContentType");
  if (auto size = msxml::get_named_attribute(attributes, L"MaxContentSize"); !size.empty())
    rule->ObjectContentSize = Filter::ParseRuleNumber(size, "MaxContentSize");
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    // The name test lets other child elements pass without an error.
    if (!child.element || !DetectChildNameIs(child.name, L"Process")) continue;
    ReadDetectProcess(reader, *child.element, rule->Process);
  }
  return rule;
}

}  // namespace

ThreatDetectRuleList ThreatDetectRules::LoadRules(const std::wstring& path,
                                                  const std::wstring& schema_path) {
  // The list lives outside the callback, so rules pushed before a failure inside it are still
  // returned.
  ThreatDetectRuleList rules;
  Filter::ReadRuleDocument(path, [&] {
    const VELTA::xmldom::RuleDocumentReader reader(kThreatDetectSource);
    // The literal true asks for white space to be kept, which is why the readers above have to
    // skip text nodes.
    for (const platform::xml::Element& element :
         reader.SelectRules(path, schema_path, true, L"Detect")) {
      rules.push_back(ReadDetectRule(reader, element));
    }
  });
  return rules;
}

ThreatDetectRules::ThreatDetectRules(const ThreatDetectRuleList& rules, const std::wstring& name,
                                     bool restricting)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, restricting)) {
  for (const auto& rule : rules) {
    // Null entries are tolerated, and a rule without conditions yields no production. A list made
    // up of such rules gives the same network as an empty list.
    if (!rule) continue;
    if (auto production = CreateProductionNode(*rule)) inner_->Add(production);
  }
  // Asked once all productions are in, because the answer depends on them. If the rules test just
  // "path" and "md5", bits 0 and 2 are set and tested_ is 5. Nine attributes fit easily into the
  // 32 bits; a network changed after this point would leave the mask stale.
  for (std::size_t i = 0; i < std::size(kDetectFactAttributes); ++i) {
    if (inner_->Tests(kDetectFactAttributes[i])) tested_ |= 1u << i;
  }
}

// Defined here because the header merely declares RuleNetwork, and the unique_ptr needs the
// complete type to delete it.
ThreatDetectRules::~ThreatDetectRules() = default;

std::shared_ptr<rete::production_node> ThreatDetectRules::CreateProductionNode(
    const Settings::ThreatDetectMatchRule& rule) {
  // The rule's Id becomes the name of the production. Conditions are added for the fields that are
  // set, so a field left out of the rule does not narrow it.
  auto node = std::make_shared<rete::production_node>(rule.Id);
  const Settings::ExecImageInfo& process = rule.Process;
  // The rule's path is normalized before it becomes a pattern, whereas the command line and hashes
  // are used as written. The emptiness test keeps an unset path out of the normalization.
  if (!process.Path.empty())
    Filter::AddWildcardCondition(*node, L"path", Filter::NormalizePath(process.Path));
  Filter::AddWildcardCondition(*node, L"cmdline", process.CmdLine);
  Filter::AddWildcardCondition(*node, L"md5", process.MD5);
  Filter::AddWildcardCondition(*node, L"sha256", process.SHA256);
  // Zero means no limit. With a limit of 4096, a content of 4096 bytes still meets the condition
  // and one of 4097 does not. A detection without content has no contentSize fact, so it cannot
  // meet a limit at all.
  if (rule.ObjectContentSize != 0) {
    VELTA_FILTER_LOG(500) << "ThreatDetectFilter::CreateProductionNode::Size = "
                          << rule.ObjectContentSize;
    Filter::AddIntegerCondition(*node, L"contentSize", rule.ObjectContentSize,
                                system_audit::ioc::builtin::SharedLessThanMatch());
  }
  // Compared for equality, and zero means any type. MakeFacts produces 1 or 3, or leaves 0 when
  // the detection has no type.
  if (rule.ObjectContentType != 0)
    Filter::AddIntegerCondition(*node, L"contentType", rule.ObjectContentType);
  if (!rule.ObjectContent.empty())
    Filter::AddWildcardCondition(*node, L"contentValue", EscapeLeadingHash(rule.ObjectContent));
  // The null result tells the constructor to leave the rule out.
  if (node->conditions().empty()) return nullptr;
  return node;
}

// Builds the full set of facts, whatever the rules test. CreateTestedFacts repeats these
// conditions one by one, so a change to a fact here has to be made there too, or the two will
// describe the same detection differently.
bool ThreatDetectRules::CreateFacts(const ThreatDetectFacts& facts,
                                    std::deque<rete::working_memory_element>& out) {
  Filter::AddTextFact(out, L"path", facts.path);
  Filter::AddTextFact(out, L"cmdline", facts.cmdline);
  Filter::AddTextFact(out, L"md5", facts.md5);
  Filter::AddTextFact(out, L"sha256", facts.sha256);
  // The account type is a number with two values: 1 for an administrator, 2 for everyone else.
  Filter::AddIntegerFact(out, L"accountType", facts.isAdministrator ? 1 : 2);
  Filter::AddIntegerFact(out, L"logonType", facts.logonType);
  // An empty content gives no size fact rather than a size of 0, which would satisfy any positive
  // limit.
  if (!facts.content.empty()) {
    VELTA_FILTER_LOG(500) << "ThreatDetectFilter::CreateFacts::Size = " << facts.content.size();
    Filter::AddIntegerFact(out, L"contentSize", static_cast<std::int64_t>(facts.content.size()));
  }
  if (facts.contentType != 0) Filter::AddIntegerFact(out, L"contentType", facts.contentType);
  // The text needs both the bytes and their type, since the type chooses the decoding in
  // ContentText.
  if (!facts.content.empty() && facts.contentType != 0) {
    // Not through the undefined marker: content that decodes to nothing is
    // the empty text, which only a pattern of stars accepts.
    out.emplace_back(rete::field(L"*"), rete::field(L"contentValue"),
                     rete::field(ContentText(facts.content, facts.contentType)));
  }
  return true;
}

std::wstring ThreatDetectRules::ContentText(const std::vector<std::uint8_t>& content,
                                            std::int32_t content_type) {
  // Covers the whole content, zero bytes included: the bytes 4D 5A 00 become "4d5a00".
  if (content_type == 3) return system_audit::convertor::to_hex_wstring(content);
  if (content.empty()) return std::wstring();
  // The length is passed explicitly, so the conversion sees the bytes behind a NUL as well; the
  // cut follows on the converted text.
  std::wstring text = platform::Utf8ToWide(
      std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  // The bytes of "ab", a NUL and "cd" give "ab". A content that starts with a NUL gives the empty
  // text.
  if (const auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  // Replaces characters one for one, so a carriage return and line feed pair becomes two line
  // feeds, not one. Patterns that span lines have to allow for that.
  std::replace(text.begin(), text.end(), L'\r', L'\n');
  return text;
}

std::wstring ThreatDetectRules::EscapeLeadingHash(const std::wstring& text) {
  // Just the first character matters: "#a#b" becomes "?a#b". The "?" accepts other characters in
  // that place too, so the pattern is slightly wider than the rule's text.
  if (text.empty() || text.front() != L'#') return text;
  return L"?" + text.substr(1);
}

// Saves building facts that no condition would look at, above all the decoded content, which can
// be large. The indexes are positions in kDetectFactAttributes and bits of tested_, so a reordered
// table needs the literals below reordered as well. The list can end up empty when, for example,
// the rules test contentSize alone and the detection has no content.
void ThreatDetectRules::CreateTestedFacts(const ThreatDetectFacts& facts,
                                          std::deque<rete::working_memory_element>& out) const {
  const auto tested = [&](std::size_t i) { return (tested_ & (1u << i)) != 0; };
  // Pointers avoid copying the texts; their order has to be that of the first four attributes.
  const std::wstring* texts[] = {&facts.path, &facts.cmdline, &facts.md5, &facts.sha256};
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    if (tested(i)) Filter::AddTextFact(out, kDetectFactAttributes[i], *texts[i]);
  }
  if (tested(4))
    Filter::AddIntegerFact(out, kDetectFactAttributes[4], facts.isAdministrator ? 1 : 2);
  if (tested(5)) Filter::AddIntegerFact(out, kDetectFactAttributes[5], facts.logonType);
  if (!facts.content.empty()) {
    VELTA_FILTER_LOG(500) << "ThreatDetectFilter::CreateFacts::Size = " << facts.content.size();
    if (tested(6)) {
      Filter::AddIntegerFact(out, kDetectFactAttributes[6],
                             static_cast<std::int64_t>(facts.content.size()));
    }
  }
  if (facts.contentType != 0 && tested(7))
    Filter::AddIntegerFact(out, kDetectFactAttributes[7], facts.contentType);
  // The mask is part of the condition so that ContentText does not run when no rule tests the
  // content.
  if (!facts.content.empty() && facts.contentType != 0 && tested(8)) {
    Filter::AddTextFactAsIs(out, kDetectFactAttributes[8],
                            ContentText(facts.content, facts.contentType));
  }
  // Facts of attributes no rule names reach nothing, but an empty list is no
  // detection at all: one of them stands in for the rest.
  if (out.empty()) Filter::AddTextFact(out, kDetectFactAttributes[0], facts.path);
}

bool ThreatDetectRules::IsMatched(const ThreatDetectFacts& facts) const {
  Filter::EventFactList detect_facts;
  // The facts belong to this call alone, so concurrent decisions do not share them.
  CreateTestedFacts(facts, *detect_facts);
  // The callback supplies the detection's details for the match log. It captures facts by
  // reference, which is valid as long as it is used within this call.
  return inner_->Match(*detect_facts, "ThreatDetectFilter", [&] {
    return L", CmdLine=" + facts.cmdline + L", cntType=" + std::to_wstring(facts.contentType);
  });
}

const std::wstring& ThreatDetectRules::Name() const {
  return inner_->Name();
}

std::size_t ThreatDetectRules::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<ThreatDetectRules> MakeThreatDetectRules(const ThreatDetectRuleList& rules,
                                                         const std::wstring& name,
                                                         bool restricting) {
  return std::make_unique<ThreatDetectRules>(rules, name, restricting);
}

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

namespace {

const char* ThreatTrueFalse(bool value) {
  return value ? "true" : "false";
}

}  // namespace

// The base class does the loading and compiling; this constructor supplies the loader and the
// factory. The factory's include flag becomes `restricting`, so an include network without
// productions lets everything through while an empty exclude network drops nothing.
ThreatDetectFilter::ThreatDetectFilter(const Settings::ThreatDetectNotificationSettings& settings,
                                       const std::wstring& include_document,
                                       const std::wstring& exclude_document,
                                       const std::wstring& schema)
    : FilterNetworks(settings, Filter::FilterDocuments{include_document, exclude_document, schema},
                     Filter::NetworkOrder::CustomFirst, "ThreatDetectFilter", "ThreatDetectFilter",
                     &ThreatDetectRules::LoadRules,
                     [](const auto& rules, const wchar_t* name, bool include) {
                       return MakeThreatDetectRules(rules, name, include);
                     }) {}

ThreatDetectFilter::~ThreatDetectFilter() = default;

void ThreatDetectFilter::MakeFacts(ThreatDetectFacts& facts, const Messages::ThreatObject& object,
                                   const Messages::AmsiInfo& content) {
  // With a process, its own data wins and the object's name, hashes and command line are ignored.
  if (const auto& process = object.process) {
    facts.cmdline = VELTA::util::RemoveQuotes(process->command_line());
    facts.logonType = process->logon_type();
    facts.path = platform::ToUpper(process->image_path());
    // The process carries its hashes as bytes, which become hexadecimal text so that they can be
    // compared with the text in the rules.
    facts.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
    facts.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
    Filter::ReadImageSigner(process->image(), facts.subject, facts.issuer,
                            {"", "ThreatDetectFilter: Process subject: ", ", issuer: "});
  } else {
    // An absent command line is treated as an empty one. Logon type and signer stay at their
    // defaults on this branch, as the object is not asked for them.
    facts.cmdline = VELTA::util::RemoveQuotes(object.commandLine.value_or(std::wstring()));
    facts.path = platform::ToUpper(object.objectName);
    // These hashes are already text, so they are widened and not hex-encoded a second time.
    if (object.md5) facts.md5 = platform::MultiByteToWide(platform::CP_ACP, *object.md5);
    if (object.sha256) facts.sha256 = platform::MultiByteToWide(platform::CP_ACP, *object.sha256);
  }
  // Without a type, contentType stays 0, and then neither the type nor the content text becomes a
  // fact, though the size still does.
  if (content.contentType)
    facts.contentType = content.contentType->find(L"text.") != std::wstring::npos ? 1 : 3;
  if (content.content) facts.content = *content.content;
}

bool ThreatDetectFilter::IsFiltered(const Messages::AmsiScan& scan) const {
  // The other fields stay empty, so a scan without a process is matched on empty path, command
  // line and hashes plus its content.
  Messages::ThreatObject object;
  object.process = scan.process();
  return IsFiltered(object, scan.amsiInfo());
}

bool ThreatDetectFilter::IsFiltered(const Messages::ThreatDetect& detect) const {
  return IsFiltered(detect.record().object, detect.record().amsiInfo);
}

bool ThreatDetectFilter::IsFiltered(const Messages::SilentDetect& detect) const {
  return IsFiltered(detect.record().object, detect.record().amsiInfo);
}

bool ThreatDetectFilter::IsFiltered(const Messages::ThreatObject& object,
                                    const Messages::AmsiInfo& content) const {
  ThreatDetectFacts facts;
  bool result = false;
  // In Filtered mode the custom networks alone decide, and the function returns before the
  // predefined ones are reached.
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "ThreatDetectFilter::IsFiltered filter_mode =" << ToString(mode_)
                          << ", excludeFilter = " << ThreatTrueFalse(customExcludeInUse_)
                          << ", includeFilter = " << ThreatTrueFalse(customIncludeInUse_);
    MakeFacts(facts, object, content);
    // This start value stands when an include filter is in use but has no network: the detection
    // is dropped and the exclude rules are not asked.
    result = customIncludeInUse_;
    if (customInclude_) {
      // Inverted, because matching an include rule means keeping the detection.
      result = !customInclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "ThreatDetectFilter::IsFiltered filtered by include: filtered="
                            << ThreatTrueFalse(result);
    }
    // Exclude rules can just add drops. A detection that matches both an include and an exclude
    // rule is dropped; one already dropped by the include skips this match.
    if (!result && customExclude_) {
      result = customExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "ThreatDetectFilter::IsFiltered filtered by exclude: filtered="
                            << ThreatTrueFalse(result);
    }
    VELTA_FILTER_LOG(500) << "ThreatDetectFilter::IsFiltered filtered by custom filters: filtered="
                          << ThreatTrueFalse(result);
    return result;
  }
  MakeFacts(facts, object, content);
  // A missing predefined include network lets everything through to the exclude network; with
  // neither network the detection is kept.
  result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500)
      << "ThreatDetectFilter::IsFiltered filtered by predefined filters: filtered="
      << ThreatTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
