/*
 * Rules and events meet here in a rete network: a rule becomes one production per address pair,
 * and an event becomes a flat list of facts matched against those productions. Conditions and
 * facts are tied together by attribute names such as "remotePort", so a name changed on one side
 * must change on the other. NetworkConnectionFilter fills the facts from a message and consults
 * predefined and custom, include and exclude networks in an order that depends on the message kind
 * and on mode_. Networks are built during construction; the matching methods are const and keep
 * the facts of an event in locals.
 */
#include "velta/filters/network_filter.h"

#include <stdexcept>

#include "component/predicates/predicates.h"
#include "platform/base/text.h"
#include "tool/system/util.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/xmldom/rule_document.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/rule_elements.h"
#include "velta/filters/rule_network.h"
#include "velta/messages/network_messages.h"
#include "velta/qel_service.h"

namespace VELTA::BL {

namespace {

constexpr const char* kNetworkSource = "velta\\networkoperationsfilter";

// Created with the module: the two port bounds, both inclusive.
const std::shared_ptr<const rete::equality>& PortAtLeast() {
  // Built on the first call and returned by reference afterwards, so the lower bounds of all port
  // ranges share one predicate object.
  static const std::shared_ptr<const rete::equality> instance =
      std::make_shared<const system_audit::ioc::builtin::greater_than_or_equal>(L"grtoreq", false);
  return instance;
}
const std::shared_ptr<const rete::equality>& PortAtMost() {
  static const std::shared_ptr<const rete::equality> instance =
      std::make_shared<const system_audit::ioc::builtin::less_than_or_equal>(L"lstoreq", false);
  return instance;
}
// The comma expression calls both functions while the module's static objects are initialised, so
// the predicates exist before the first rule is compiled. The constant itself is not read.
[[maybe_unused]] const bool kNetworkPredicatesMade = (PortAtLeast(), PortAtMost(), true);

// An unsigned decimal port number; anything else ends the document.
std::uint32_t ParsePort(const std::wstring& text) {
  // Five digits are enough for 65535, and the limit also keeps the sum below from overflowing 32
  // bits. Leading zeros count as digits: "00080" gives 80, while "000080" is refused.
  if (text.empty() || text.size() > 5) throw std::invalid_argument("malformed port number");
  std::uint32_t value = 0;
  for (const wchar_t c : text) {
    if (c < L'0' || c > L'9') throw std::invalid_argument("malformed port number");
    // Shifts the digits read so far by one decimal place: "443" runs through 4, 44 and 443.
    value = value * 10 + static_cast<std::uint32_t>(c - L'0');
  }
  // Five digits can still exceed 16 bits: "70000" passes the loop and is refused here.
  if (value > 0xFFFF) throw std::out_of_range("port number out of range");
  return value;
}

// Turns one rule element into a match rule. Absent or empty attributes leave the rule's defaults
// in place, which later means no condition for that field. An exception from ParsePort passes
// through to the loader that called this function.
std::shared_ptr<Settings::NetworkConnectionMatchRule> ReadNetworkRule(
    const VELTA::xmldom::RuleDocumentReader& reader, const platform::xml::Element& element) {
  auto rule = std::make_shared<Settings::NetworkConnectionMatchRule>();
  const platform::xml::AttributeMap attributes = reader.Attributes(element);
  rule->Id = msxml::get_named_attribute(attributes, L"Id");
  // A document rule carries at most one pattern per side, so the list holds one entry or none;
  // AddressPairs handles the empty list.
  if (auto remote = msxml::get_named_attribute(attributes, L"RemoteAddress"); !remote.empty())
    rule->RemoteAddressRange.push_back(remote);
  if (auto local = msxml::get_named_attribute(attributes, L"SourceAddress"); !local.empty())
    rule->LocalAddressRange.push_back(local);
  // The zero upper bound marks a single port, which AddPortConditions turns into an equality test
  // instead of a range.
  if (auto port = msxml::get_named_attribute(attributes, L"RemotePort"); !port.empty())
    rule->RemotePort = Settings::PortRange(ParsePort(port), 0);
  if (auto port = msxml::get_named_attribute(attributes, L"SourcePort"); !port.empty())
    rule->LocalPort = Settings::PortRange(ParsePort(port), 0);
  // The comparison ignores case, so "Inbound" gives 1. Any other non-empty text gives 2, and a
  // missing attribute leaves the direction unset.
  if (auto direction = msxml::get_named_attribute(attributes, L"Direction"); !direction.empty())
    rule->Direction = platform::ToUpper(direction) == L"INBOUND" ? 1 : 2;
  rule->HttpUrl = msxml::get_named_attribute(attributes, L"Url");
  for (const platform::xml::Node& child : reader.ChildNodes(element)) {
    const platform::xml::AttributeMap child_attributes = reader.ChildAttributes(child);
    // Text nodes have no element and are skipped together with elements of other names. If there
    // are several process elements, all write into the same rule->Process, and the UserSid of the
    // last one stays.
    if (!child.element || platform::ToUpper(child.name) != L"PROCESS") continue;
    Filter::ReadExecImageElement(reader, *child.element, rule->Process);
    rule->Process.UserSid = msxml::get_named_attribute(child_attributes, L"UserSid");
  }
  return rule;
}

// Translates a port range into zero, one or two conditions on the same attribute. A lower bound of
// 0 means the port is not restricted, whatever the upper bound holds.
void AddPortConditions(rete::production_node& node, const wchar_t* attribute,
                       const Settings::PortRange& range) {
  if (range.MinPort == 0) return;
  // An upper bound of 0 asks for exactly MinPort: (443, 0) accepts 443 alone.
  if (range.MaxPort == 0) {
    Filter::AddIntegerCondition(node, attribute, range.MinPort);
    return;
  }
  // Both conditions must hold. For 8000 to 8080, port 8080 meets both, 7999 fails the first and
  // 8081 the second.
  Filter::AddIntegerCondition(node, attribute, range.MinPort, PortAtLeast());
  Filter::AddIntegerCondition(node, attribute, range.MaxPort, PortAtMost());
}

}  // namespace

NetworkRules NetworkOperationsFilter::LoadRules(const std::wstring& path,
                                                const std::wstring& schema_path) {
  // The shared loader finds the elements and hands each one to ReadNetworkRule; kNetworkSource
  // tells it on whose behalf it reads.
  return Filter::LoadRuleElements<NetworkRules>(path, schema_path, kNetworkSource,
                                                L"NetworkConnection", ReadNetworkRule);
}

NetworkOperationsFilter::NetworkOperationsFilter(const NetworkRules& rules,
                                                 const std::wstring& name)
    : inner_(std::make_unique<Filter::RuleNetwork>(name, false)) {
  // Null entries are skipped. One rule can add several productions or none, so the count logged
  // below is not the number of rules.
  for (const auto& rule : rules) {
    if (!rule) continue;
    for (const auto& production : CreateProductions(*rule)) inner_->Add(production);
  }
  VELTA_FILTER_LOG(400) << "NetworkOperationsFilter(" << name
                        << "): productions = " << inner_->ProductionCount();
}

// Defined here because the header only declares RuleNetwork, and unique_ptr needs the complete
// type to delete it.
NetworkOperationsFilter::~NetworkOperationsFilter() = default;

std::vector<std::pair<std::wstring, std::wstring>> NetworkOperationsFilter::AddressPairs(
    const std::vector<std::wstring>& local, const std::vector<std::wstring>& remote) {
  // One empty string stands in for an empty list, so the loops below run at least once and a rule
  // without addresses still yields a pair. The object is static because the references below may
  // bind to it.
  static const std::vector<std::wstring> kAnyAddress{std::wstring()};
  const auto& locals = local.empty() ? kAnyAddress : local;
  const auto& remotes = remote.empty() ? kAnyAddress : remote;
  std::vector<std::pair<std::wstring, std::wstring>> pairs;
  // Two local and three remote patterns give six pairs; no local and three remote ones give three.
  pairs.reserve(locals.size() * remotes.size());
  for (const auto& l : locals) {
    for (const auto& r : remotes) pairs.emplace_back(l, r);
  }
  return pairs;
}

// Builds the production for one address pair, named after the rule's Id, so all the pairs of a
// rule share that name. Its conditions are joined by "and"; alternatives between addresses are
// expressed by separate productions.
std::shared_ptr<rete::production_node> NetworkOperationsFilter::CreateProductionNode(
    const Settings::NetworkConnectionMatchRule& rule, const std::wstring& local,
    const std::wstring& remote) {
  auto node = std::make_shared<rete::production_node>(rule.Id);
  // Direction 0 means either way and adds no condition.
  if (rule.Direction != 0) Filter::AddIntegerCondition(*node, L"direction", rule.Direction);
  AddPortConditions(*node, L"localPort", rule.LocalPort);
  AddPortConditions(*node, L"remotePort", rule.RemotePort);
  Filter::AddWildcardCondition(*node, L"localAddress", local);
  Filter::AddWildcardCondition(*node, L"remoteAddress", remote);
  Filter::AddWildcardCondition(*node, L"url", rule.HttpUrl);
  const Settings::ExecImageInfo& process = rule.Process;
  // The rule's path is normalised before it becomes a pattern; the check keeps an absent path out
  // of that step.
  if (!process.Path.empty())
    Filter::AddWildcardCondition(*node, L"path", Filter::NormalizePath(process.Path));
  Filter::AddImageConditions(*node, process);
  // A rule that restricts nothing is given up instead of becoming a production without conditions.
  // CreateProductions relies on the null to leave it out.
  if (node->conditions().empty()) return nullptr;
  return node;
}

std::list<std::shared_ptr<rete::production_node>> NetworkOperationsFilter::CreateProductions(
    const Settings::NetworkConnectionMatchRule& rule) {
  std::list<std::shared_ptr<rete::production_node>> productions;
  for (const auto& [local, remote] :
       AddressPairs(rule.LocalAddressRange, rule.RemoteAddressRange)) {
    if (auto production = CreateProductionNode(rule, local, remote))
      productions.push_back(std::move(production));
  }
  return productions;
}

// Appends the facts to out without clearing it, so the caller passes an empty deque. The result
// tells whether out holds anything afterwards; IsMatched does not need it, since it passes the
// deque on either way.
bool NetworkOperationsFilter::CreateFacts(const NetworkConnectionFacts& facts,
                                          std::deque<rete::working_memory_element>& out) {
  Filter::AddIntegerFact(out, L"direction", facts.direction);
  Filter::AddTextFact(out, L"path", facts.path);
  Filter::AddTextFact(out, L"cmdline", facts.cmdline);
  Filter::AddImageDescriptionFacts(out, facts);
  Filter::AddTextFact(out, L"remoteAddress", facts.remoteAddress);
  Filter::AddTextFact(out, L"localAddress", facts.localAddress);
  Filter::AddTextFact(out, L"url", facts.url);
  Filter::AddIntegerFact(out, L"localPort", facts.localPort);
  Filter::AddIntegerFact(out, L"remotePort", facts.remotePort);
  return !out.empty();
}

bool NetworkOperationsFilter::IsMatched(const NetworkConnectionFacts& facts) const {
  std::deque<rete::working_memory_element> event_facts;
  CreateFacts(facts, event_facts);
  // The callback supplies the remote end as extra text, with the port in decimal, for example
  // ending in ":443". It captures facts by reference and is therefore valid only during this call.
  return inner_->Match(event_facts, "NetworkOperationsFilter", [&] {
    return L", remote=" + facts.remoteAddress + L":" + std::to_wstring(facts.remotePort);
  });
}

const std::wstring& NetworkOperationsFilter::Name() const {
  return inner_->Name();
}

std::size_t NetworkOperationsFilter::ProductionCount() const {
  return inner_->ProductionCount();
}

std::unique_ptr<NetworkOperationsFilter> MakeNetworkOperationsFilter(const NetworkRules& rules,
                                                                     const std::wstring& name) {
  return std::make_unique<NetworkOperationsFilter>(rules, name);
}

}  // namespace VELTA::BL

namespace VELTA::BL::Filters {

namespace {

const char* NetworkTrueFalse(bool value) {
  return value ? "true" : "false";
}

// The facts every network message takes from its process; `prefix` starts
// the signer's log line.
void NetworkProcessFacts(NetworkConnectionFacts& facts,
                         const system_audit::runtime_process_info* process, const char* prefix) {
  // Without a process the path, command line, hashes and signer fields keep the values they had,
  // which are empty in new facts.
  if (process == nullptr) return;
  facts.path = process->image_path();
  facts.cmdline = VELTA::util::RemoveQuotes(process->command_line());
  facts.md5 = system_audit::convertor::to_hex_wstring(process->image_hash_md5());
  facts.sha256 = system_audit::convertor::to_hex_wstring(process->image_hash_sha256());
  const system_audit::image_info& image = process->image();
  // Fills subject and issuer from the image's signer; the braces hold the pieces of text for its
  // log line.
  Filter::ReadImageSigner(image, facts.subject, facts.issuer,
                          {prefix, "Process subject: ", ", issuer: "});
}

}  // namespace

// The base class receives the loader and a factory, so it can read the documents and compile the
// networks without knowing the rule type. A null reputation is accepted here and first matters
// when a file download is checked.
NetworkConnectionFilter::NetworkConnectionFilter(
    const Settings::NetworkConnectionNotificationSettings& settings,
    const std::wstring& include_document_name, const std::wstring& exclude_document_name,
    const std::wstring& data_folder, std::shared_ptr<IQelService> reputation)
    : FilterNetworks(settings, include_document_name, exclude_document_name, data_folder,
                     "NetworkConnectionFilter", "NetworkConnectionFilter",
                     &NetworkOperationsFilter::LoadRules,
                     [](const NetworkRules& rules, const wchar_t* name, bool) {
                       // The factory signature carries a flag that network rules have no use for,
                       // hence the unnamed bool.
                       return MakeNetworkOperationsFilter(rules, name);
                     }),
      reputation_(std::move(reputation)) {}

NetworkConnectionFilter::~NetworkConnectionFilter() = default;

void NetworkConnectionFilter::CreateFacts(NetworkConnectionFacts& facts,
                                          const Messages::NetworkConnection& message) const {
  const Messages::NetworkConnectionData& data = message.connection();
  // Only 1 and 2 are directions a rule can name; any other value becomes 0, so a rule with a
  // direction does not match such an event.
  facts.direction = (data.direction == 1 || data.direction == 2) ? data.direction : 0;
  facts.localAddress = data.localAddress;
  facts.localPort = data.localPort;
  facts.remoteAddress = data.remoteAddress;
  facts.remotePort = data.remotePort;
  NetworkProcessFacts(facts, message.process().get(), "NetworkConnectionFilter: ");
}

void NetworkConnectionFilter::CreateFacts(NetworkConnectionFacts& facts,
                                          const Messages::HttpRequest& message) const {
  const Messages::HttpRequestInfo& request = message.request();
  // The same value ReadNetworkRule gives to a direction other than inbound, so inbound rules never
  // match a request.
  facts.direction = 2;
  facts.localAddress = request.localAddress;
  facts.localPort = request.localPort;
  facts.remoteAddress = request.remoteAddress;
  facts.remotePort = request.remotePort;
  facts.url = !request.path.empty() && request.path.front() == L'/'
                  ? L"http://" + request.host + request.path
                  : request.path;
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter: url: " << facts.url;
  NetworkProcessFacts(facts, message.process().get(), "NetworkConnectionFilter: ");
}

void NetworkConnectionFilter::CreateFacts(NetworkConnectionFacts& facts,
                                          const Messages::FileDownload& message) const {
  // Facts without a source here keep their defaults, so a rule that demands a direction or a port
  // cannot match a download.
  facts.url = message.download().DownloadUrl;
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter:FileDownload url: " << facts.url;
  NetworkProcessFacts(facts, message.process().get(), "NetworkConnectionFilter:FileDownload ");
}

bool NetworkConnectionFilter::IsFiltered(const Messages::NetworkConnection& message) const {
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::NetworkConnection was not filtered: object is nullptr";
    return false;
  }
  NetworkConnectionFacts facts;
  CreateFacts(facts, message);
  if (mode_ != EventTransferMode::Filtered) {
    // Outside Filtered mode only the predefined networks count. An include network, if there is
    // one, must match or the event is dropped; without one, nothing is dropped at this step. The
    // exclude network is then asked only about events that are still kept.
    bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
    if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered by "
                             "predefined filters: filtered="
                          << NetworkTrueFalse(result);
    return result;
  }
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered = : "
                        << "true excludeFilter = " << NetworkTrueFalse(customExcludeInUse_)
                        << " includeFilter = " << NetworkTrueFalse(customIncludeInUse_);
  // A custom include network in use decides together with the custom exclude network alone: the
  // predefined ones are not consulted, and an event that it does not match is dropped at once.
  if (customIncludeInUse_) {
    if (!customInclude_->IsMatched(facts)) return true;
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered by "
                             "include";
    // Exclude wins over include: an event matched by both is dropped.
    const bool result = customExcludeInUse_ && customExclude_->IsMatched(facts);
    if (result) {
      VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered "
                               "by exclude";
    }
    return result;
  }
  // Without a custom include network the predefined one takes its place, and both exclude networks
  // can still drop what it lets through, the custom one first.
  bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
  if (!result && customExclude_ && customExclude_->IsMatched(facts)) {
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered by "
                             "exclude after predefined include";
    return true;
  }
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(NetworkConnection) filtered by "
                           "predefined filters after custom exclude: filtered="
                        << NetworkTrueFalse(result);
  return result;
}

// In Filtered mode this overload starts from dropping: exclude networks are asked first, and the
// request is kept only if an include network then matches.
bool NetworkConnectionFilter::IsFiltered(const Messages::HttpRequest& message) const {
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::HttpRequest was not filtered: object is nullptr";
    return false;
  }
  NetworkConnectionFacts facts;
  if (mode_ != EventTransferMode::Filtered) {
    CreateFacts(facts, message);
    bool result = predefinedInclude_ && !predefinedInclude_->IsMatched(facts);
    if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
    VELTA_FILTER_LOG(500)
        << "NetworkConnectionFilter::IsFiltered filtered by predefined filters: filtered="
        << NetworkTrueFalse(result);
    return result;
  }
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered filtered = : true excludeFilter = "
                        << NetworkTrueFalse(customExcludeInUse_)
                        << " includeFilter = " << NetworkTrueFalse(customIncludeInUse_);
  // With neither custom network in use every request is dropped here, before any facts are built
  // and without asking the predefined networks.
  if (!customExcludeInUse_ && !customIncludeInUse_) return true;
  CreateFacts(facts, message);
  // The predefined exclude network is a substitute, not an addition: it is asked only when the
  // custom one is not in use. The include step below follows the same pattern.
  if (customExcludeInUse_) {
    if (customExclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered filtered by exclude";
      return true;
    }
  } else if (predefinedExclude_ && predefinedExclude_->IsMatched(facts)) {
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered filtered by predefined exclude";
    return true;
  }
  if (customIncludeInUse_) {
    if (customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered not filtered by include";
      return false;
    }
  } else if (predefinedInclude_ && predefinedInclude_->IsMatched(facts)) {
    VELTA_FILTER_LOG(500)
        << "NetworkConnectionFilter::IsFiltered not filtered by predefined include";
    return false;
  }
  // Reached when no include network matched, or when there was none to ask.
  return true;
}

bool NetworkConnectionFilter::IsFiltered(const Messages::FileDownload& message) const {
  // Asked on every call, before anything else: a missing cloud service
  // leaves here for the caller to decide.
  if (!reputation_) throw ProductError(17, __FILE__, __LINE__, "Qel service not initialized");
  const system_audit::image_info& file = message.image();
  // Only the answer 2 sets the flag. The query runs before the process check, so a message without
  // a process also causes a lookup, and also fails if the service is absent.
  const bool trusted = reputation_->GetFileReputation(file.file_path(), file.image_hash_md5()) == 2;
  if (!message.process()) {
    VELTA_FILTER_LOG(200) << "Messages::FileDownload was not filtered: object is nullptr";
    return false;
  }
  NetworkConnectionFacts facts;
  bool result = false;
  // In this mode only the custom networks can change the outcome; the predefined ones are not
  // consulted.
  if (mode_ == EventTransferMode::Filtered) {
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filter_mode ="
                          << ToString(mode_)
                          << ", excludeFilter = " << NetworkTrueFalse(customExcludeInUse_)
                          << ", includeFilter = " << NetworkTrueFalse(customIncludeInUse_);
    if (trusted) {
      VELTA_FILTER_LOG(500)
          << "NetworkConnectionFilter::IsFiltered(FileDownload): process filtered by qel";
      result = true;
    }
    CreateFacts(facts, message);
    // An include match only cancels the drop that came from the reputation. A miss changes
    // nothing, so here a download needs no include match to be kept.
    if (customInclude_ && customInclude_->IsMatched(facts)) {
      VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filtered by "
                               "include";
      result = false;
    }
    // Asked last, so exclude has the final word. A file with reputation 2 that matches both
    // networks goes from true to false at the include step and back to true here.
    if (!result && customExclude_) {
      result = customExclude_->IsMatched(facts);
      VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filtered by "
                               "exclude";
    }
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filtered by "
                             "custom filters: filtered="
                          << NetworkTrueFalse(result);
    return result;
  }
  CreateFacts(facts, message);
  // The same steps with the predefined networks: the reputation sets the start value, an include
  // match clears it, and an exclude match can set it again.
  result = trusted;
  if (predefinedInclude_ && predefinedInclude_->IsMatched(facts)) {
    result = false;
    VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filtered by "
                             "predefined include filters: filtered="
                          << NetworkTrueFalse(result);
  }
  // Skipped when the download is already to be dropped, as a match could not change the result.
  if (!result && predefinedExclude_) result = predefinedExclude_->IsMatched(facts);
  VELTA_FILTER_LOG(500) << "NetworkConnectionFilter::IsFiltered(FileDownload) filtered by "
                           "predefined filters: filtered="
                        << NetworkTrueFalse(result);
  return result;
}

}  // namespace VELTA::BL::Filters
