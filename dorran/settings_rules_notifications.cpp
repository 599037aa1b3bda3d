// The notification filter rules of the central server as the eight
// event-source sections of the main service.
#include <stdexcept>
#include <string>
#include <vector>

#include "dorran/json_reading.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/settings_rules.h"
#include "platform/base/text.h"

namespace VELTA::Agents {
namespace {

using tasksettings::json::Text;
using tasksettings::json::Unsigned;
using web::json::value;
namespace S = Settings;

std::int32_t MapAccountType(std::uint32_t type) {
  return type == 1 || type == 2 ? static_cast<std::int32_t>(type) : 0;
}

std::int32_t MapLogonType(std::uint32_t type) {
  return type >= 1 && type <= 13 ? static_cast<std::int32_t>(type) + 1 : 0;
}

std::int32_t ParseOperand(const std::wstring& text) {
  if (text == L"eq") return 1;
  if (text == L"not_eq") return 2;
  settings_rules::Refuse("cannot recognize operand", __LINE__);
}

// Strings become wide strings; each element must be one.
std::vector<std::wstring> Texts(const value& array) {
  std::vector<std::wstring> texts;
  for (const value& element : array.as_array())
    texts.push_back(platform::Utf8ToWide(element.as_string()));
  return texts;
}

S::ExecImageInfo ParseFileCondition(const value& file) {
  file.as_object();
  S::ExecImageInfo info;
  bool found = false;
  if (file.has_field("md5")) {
    info.MD5 = Text(file, "md5");
    found = true;
  }
  if (file.has_field("sha256")) {
    info.SHA256 = Text(file, "sha256");
    found = true;
  }
  if (file.has_field("path")) {
    info.Path = Text(file, "path");
    found = true;
  }
  if (file.has_field("certificate")) {
    const value& certificate = file.at("certificate");
    info.Issuer = Text(certificate, "issuerName");
    info.Subject = Text(certificate, "subjectName");
    found = true;
  }
  if (!found) settings_rules::Refuse("property 'file' has no required field", __LINE__);
  return info;
}

S::ExecImageInfo ParseProcessCondition(const value& process) {
  S::ExecImageInfo info = ParseFileCondition(process.at("image"));
  if (process.has_field("cmdLine")) info.CmdLine = Text(process, "cmdLine");
  if (process.has_field("accountType"))
    info.AccountType = MapAccountType(Unsigned<std::uint32_t>(process, "accountType"));
  if (process.has_field("logonType"))
    info.LogonType = MapLogonType(Unsigned<std::uint32_t>(process, "logonType"));
  return info;
}

// The optional process condition of a rule.
void ReadProcess(const value& element, S::ExecImageInfo& process) {
  if (element.has_field("process")) process = ParseProcessCondition(element.at("process"));
}

std::shared_ptr<S::ExecImageMatchRule> ParseProcessCreateRule(const value& element) {
  auto rule = std::make_shared<S::ExecImageMatchRule>();
  rule->Inclusion = ParseProcessCondition(element);
  return rule;
}

std::shared_ptr<S::FileChangeMatchRule> ParseFileChangeRule(const value& element) {
  auto rule = std::make_shared<S::FileChangeMatchRule>();
  ReadProcess(element, rule->Process);
  if (element.has_field("path")) rule->FilePath = Text(element, "path");
  return rule;
}

std::shared_ptr<S::LoadImageMatchRule> ParseModuleLoadRule(const value& element) {
  auto rule = std::make_shared<S::LoadImageMatchRule>();
  rule->Inclusion.Module = ParseFileCondition(element.at("module"));
  ReadProcess(element, rule->Inclusion.Process);
  return rule;
}

std::shared_ptr<S::NetworkConnectionMatchRule> ParseConnectionRule(const value& element) {
  auto rule = std::make_shared<S::NetworkConnectionMatchRule>();
  if (element.has_field("direction"))
    rule->Direction = settings_rules::ParseDirection(Text(element, "direction"));
  if (element.has_field("remoteAddressRange"))
    rule->RemoteAddressRange = Texts(element.at("remoteAddressRange"));
  if (element.has_field("localAddressRange"))
    rule->LocalAddressRange = Texts(element.at("localAddressRange"));
  if (element.has_field("remotePortRange"))
    rule->RemotePort = settings_rules::ParsePortRange(element.at("remotePortRange"));
  if (element.has_field("localPortRange"))
    rule->LocalPort = settings_rules::ParsePortRange(element.at("localPortRange"));
  ReadProcess(element, rule->Process);
  if (element.has_field("remoteHttpUrl")) rule->HttpUrl = Text(element, "remoteHttpUrl");
  return rule;
}

std::shared_ptr<S::WinRegistryMatchRule> ParseRegistryRule(const value& element) {
  auto rule = std::make_shared<S::WinRegistryMatchRule>();
  ReadProcess(element, rule->Process);
  if (element.has_field("path")) rule->KeyPath = Text(element, "path");
  if (element.has_field("valueName")) rule->KeyName = Text(element, "valueName");
  if (element.has_field("valueData")) rule->KeyValue = Text(element, "valueData");
  return rule;
}

std::shared_ptr<S::WindowsEventLogMatchRule> ParseEventLogRule(const value& element) {
  auto rule = std::make_shared<S::WindowsEventLogMatchRule>();
  rule->EventId = Unsigned<std::uint32_t>(element, "eventId");
  rule->ProviderName = Text(element, "providerName");
  if (element.has_field("dataFieldFilters")) {
    for (const value& filter : element.at("dataFieldFilters").as_array()) {
      auto operation = std::make_shared<S::LogicOperation>();
      operation->Field = Text(filter, "fieldName");
      operation->Value = Text(filter, "value");
      operation->Operand = ParseOperand(Text(filter, "operator"));
      rule->FieldFilters.push_back(std::move(operation));
    }
  }
  return rule;
}

// No rule without a process.
std::shared_ptr<S::InteractiveInputMatchRule> ParseInteractiveInputRule(const value& element) {
  if (!element.has_field("process")) return nullptr;
  auto rule = std::make_shared<S::InteractiveInputMatchRule>();
  rule->Process = ParseProcessCondition(element.at("process"));
  return rule;
}

std::shared_ptr<S::ThreatDetectMatchRule> ParseAmsiScanRule(const value& element) {
  auto rule = std::make_shared<S::ThreatDetectMatchRule>();
  ReadProcess(element, rule->Process);
  if (element.has_field("maxObjectContentSize"))
    rule->ObjectContentSize = Unsigned<std::uint32_t>(element, "maxObjectContentSize");
  if (element.has_field("objectContentType"))
    rule->ObjectContentType = Unsigned<std::uint32_t>(element, "objectContentType");
  return rule;
}

// What differs between the event kinds: the rule arrays, which of them is
// read first, and the value of Enable before they are looked at.
struct KindRules {
  const char* exclude;
  const char* include;
  bool include_first;
  bool enable_at_start;
};

template <class Section, class ParseRule>
SettingActions::UpdateSettings ConvertKind(const value& kind, std::uint64_t revision,
                                           const KindRules& rules, ParseRule parse_rule) {
  kind.as_object();
  Section section;
  section.Base.Revision.Local = revision;
  section.Enable.Local = rules.enable_at_start;
  auto read = [&](const char* key, auto& list, auto& use_filter) {
    if (!kind.has_field(key)) return;
    for (const value& element : kind.at(key).as_array()) {
      // An element of another type is the JSON error, never a rule that
      // matches every event.
      element.as_object();
      if (auto rule = parse_rule(element)) list.Local.push_back(std::move(rule));
    }
    use_filter.Local = true;
    section.Enable.Local = true;
    section.TransferMode.Local = EventTransferMode::Filtered;
  };
  auto read_exclude = [&] {
    read(rules.exclude, section.ExcludeFilterRules, section.UseExcludeFilter);
  };
  auto read_include = [&] {
    read(rules.include, section.IncludeFilterRules, section.UseIncludeFilter);
  };
  if (rules.include_first) {
    read_include();
    read_exclude();
  } else {
    read_exclude();
    read_include();
  }
  return settings_rules::MakeUpdate(std::move(section));
}

template <class Section>
SettingActions::UpdateSettings DefaultSection(std::uint64_t revision) {
  Section section;
  section.Base.Revision.Local = revision;
  return settings_rules::MakeUpdate(std::move(section));
}

// The event kinds in the order they are read.
struct EventKind {
  const char* member;
  std::uint32_t section;
  SettingActions::UpdateSettings (*convert)(const value& kind, std::uint64_t revision);
};

constexpr EventKind kEventKinds[] = {
    {"processCreate", 2, &OrsaServerProxy::ParseProcessCreateRules},
    {"fileChange", 19, &OrsaServerProxy::ParseFileChangeRules},
    {"processModuleLoad", 6, &OrsaServerProxy::ParseModuleLoadRules},
    {"networkConnection", 7, &OrsaServerProxy::ParseNetworkConnectionRules},
    {"registryChange", 5, &OrsaServerProxy::ParseRegistryChangeRules},
    {"eventLog", 8, &OrsaServerProxy::ParseEventLogRules},
    {"processInteractiveInput", 29, &OrsaServerProxy::ParseInteractiveInputRules},
    {"amsiScan", 30, &OrsaServerProxy::ParseAmsiScanRules},
};

}  // namespace

SettingActions::UpdateSettings OrsaServerProxy::ParseProcessCreateRules(const value& kind,
                                                                        std::uint64_t revision) {
  return ConvertKind<S::CreateProcessNotificationSettings>(
      kind, revision, {"processExcludeRules", "processIncludeRules", false, true},
      ParseProcessCreateRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseFileChangeRules(const value& kind,
                                                                     std::uint64_t revision) {
  return ConvertKind<S::FileChangeNotificationSettings>(
      kind, revision, {"fileExcludeRules", "fileIncludeRules", true, false}, ParseFileChangeRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseModuleLoadRules(const value& kind,
                                                                     std::uint64_t revision) {
  return ConvertKind<S::LoadImageNotificationSettings>(
      kind, revision, {"moduleExcludeRules", "moduleIncludeRules", false, false},
      ParseModuleLoadRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseNetworkConnectionRules(
    const value& kind, std::uint64_t revision) {
  return ConvertKind<S::NetworkConnectionNotificationSettings>(
      kind, revision, {"connectionExcludeRules", "connectionIncludeRules", true, false},
      ParseConnectionRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseRegistryChangeRules(const value& kind,
                                                                         std::uint64_t revision) {
  return ConvertKind<S::WindowsRegistryOperationNotificationSettings>(
      kind, revision, {"registryExcludeRules", "registryIncludeRules", true, false},
      ParseRegistryRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseEventLogRules(const value& kind,
                                                                   std::uint64_t revision) {
  return ConvertKind<S::WindowsEventLogNotificationSettings>(
      kind, revision, {"eventLogExcludeRules", "eventLogIncludeRules", true, false},
      ParseEventLogRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseInteractiveInputRules(const value& kind,
                                                                           std::uint64_t revision) {
  return ConvertKind<S::InteractiveInputNotificationSettings>(
      kind, revision, {"processExcludeRules", "processIncludeRules", false, true},
      ParseInteractiveInputRule);
}

SettingActions::UpdateSettings OrsaServerProxy::ParseAmsiScanRules(const value& kind,
                                                                   std::uint64_t revision) {
  return ConvertKind<S::ThreatDetectNotificationSettings>(
      kind, revision, {"amsiExcludeRules", "amsiIncludeRules", false, true}, ParseAmsiScanRule);
}

SettingActions::UpdateSettings OrsaServerProxy::MakeDefaultSectionUpdate(std::uint32_t section,
                                                                         std::uint64_t revision) {
  switch (section) {
    case 2:
      return DefaultSection<S::CreateProcessNotificationSettings>(revision);
    case 19:
      return DefaultSection<S::FileChangeNotificationSettings>(revision);
    case 6:
      return DefaultSection<S::LoadImageNotificationSettings>(revision);
    case 7:
      return DefaultSection<S::NetworkConnectionNotificationSettings>(revision);
    case 5:
      return DefaultSection<S::WindowsRegistryOperationNotificationSettings>(revision);
    case 8:
      return DefaultSection<S::WindowsEventLogNotificationSettings>(revision);
    case 29:
      return DefaultSection<S::InteractiveInputNotificationSettings>(revision);
    case 30:
      return DefaultSection<S::ThreatDetectNotificationSettings>(revision);
    default:
      throw std::invalid_argument("no notification section " + std::to_string(section));
  }
}

void OrsaServerProxy::ParseNotificationRules(const value& settings, std::uint64_t revision) {
  // Built whole before anything is raised: a kind that fails must not leave
  // the kinds before it under the new revision and those after it old.
  std::vector<SettingActions::UpdateSettings> sections;
  for (const EventKind& kind : kEventKinds)
    sections.push_back(settings.has_field(kind.member)
                           ? kind.convert(settings.at(kind.member), revision)
                           : MakeDefaultSectionUpdate(kind.section, revision));
  for (SettingActions::UpdateSettings& section : sections) Raise(std::move(section));
}

}  // namespace VELTA::Agents
