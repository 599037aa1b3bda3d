// The prevention and network isolation rules of the central server as the
// sections 22 and 20 of the main service, and the readers every rule
// converter shares.
#include "dorran/settings_rules.h"

#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/json_reading.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/text.h"
#include "tool/system/velta_error.h"
#include "tool/system/winapi.h"

namespace VELTA::Agents {
namespace settings_rules {

using web::json::value;

namespace {

constexpr char kSource[] = "dorran\\orsaserverproxy";
constexpr std::uint32_t kRuleErrorArea = 4;
constexpr std::uint32_t kInvalidArgument = 6;

}  // namespace

void Refuse(const char* text, int line) {
  throw ProductError(kRuleErrorArea, kInvalidArgument, text, kSource, line);
}

std::int32_t ParseDirection(const std::wstring& text) {
  if (text == L"inbound") return 1;
  if (text == L"outbound") return 2;
  if (text == L"both") return 3;
  Refuse("cannot recognize direction", __LINE__);
}

Settings::PortRange ParsePortRange(const value& range) {
  range.as_object();  // a range of another JSON type is the JSON error
  return Settings::PortRange(tasksettings::json::OptionalUnsigned<std::uint32_t>(range, "from", 0),
                             tasksettings::json::OptionalUnsigned<std::uint32_t>(range, "to", 0));
}

}  // namespace settings_rules

namespace {

using tasksettings::json::Text;
using web::json::value;

void Log(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

bool HasText(const value& object, const char* key) {
  return object.has_field(key) && object.at(key).is_string();
}

// ---- prevention ------------------------------------------------------------------------------

Settings::PreventionTarget ParsePreventionFileType(const std::wstring& text) {
  if (text == L"executable") return Settings::PreventionTarget::Process;
  if (text == L"script") return Settings::PreventionTarget::Script;
  if (text == L"document") return Settings::PreventionTarget::Document;
  return Settings::PreventionTarget::Unknown;
}

std::wstring MakePreventionRuleName(Settings::PreventionTarget target,
                                    const std::vector<std::wstring>& values) {
  std::wstring name;
  switch (target) {
    case Settings::PreventionTarget::Process:
      name = L"Executable";
      break;
    case Settings::PreventionTarget::Script:
      name = L"Script";
      break;
    case Settings::PreventionTarget::Document:
      name = L"Document";
      break;
    default:
      name = L"Unknown";
  }
  name += L':';
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) name += L';';
    name += values[i];
  }
  return name;
}

std::shared_ptr<Settings::PreventionRule> MakePreventionRule(const value& file,
                                                             Settings::PreventionTarget target,
                                                             bool notify_user) {
  auto rule = std::make_shared<Settings::PreventionRule>();
  rule->Target = target;
  rule->NotifyUser = notify_user;
  const std::string type_text = std::to_string(static_cast<std::int32_t>(target));
  std::vector<std::wstring> values;
  struct Criterion {
    const char* key;
    bool Settings::PreventionRule::*flag;
    std::wstring Settings::PreventionRule::*text;
    const char* line;
  };
  static constexpr Criterion kCriteria[] = {
      {"md5", &Settings::PreventionRule::UseMd5, &Settings::PreventionRule::Md5,
       "Add MD5 prevention rule: hash("},
      {"sha256", &Settings::PreventionRule::UseSha256, &Settings::PreventionRule::Sha256,
       "Add SHA256 prevention rule: hash("},
      {"pathPattern", &Settings::PreventionRule::UsePathPattern,
       &Settings::PreventionRule::PathPattern, "Add pattern prevention rule: pattern("},
  };
  for (const Criterion& criterion : kCriteria) {
    if (!file.has_field(criterion.key)) continue;
    (*rule).*criterion.text = Text(file, criterion.key);
    (*rule).*criterion.flag = true;
    values.push_back((*rule).*criterion.text);
    Log(500, criterion.line + platform::WideToUtf8(values.back()) + "), type(" + type_text + ")");
  }
  if (file.has_field("caseSensitive")) {
    rule->CaseSensitive = file.at("caseSensitive").as_bool();
    Log(500, std::string("Add case sensitive prevention rule: ") +
                 (rule->CaseSensitive ? "true" : "false"));
  }
  rule->RuleName = MakePreventionRuleName(target, values);
  return rule;
}

// ---- network isolation -----------------------------------------------------------------------

std::wstring MakeNetworkRuleName() {
  std::wstring name = L"ORSA_NetworkIsolationRule_";
  try {
    name += platform::Utf8ToWide(winapi::new_uuid_string_a());
  } catch (const std::exception&) {
    // A name without its suffix still names the rule.
  }
  return name;
}

// The IPv4 member when present, else the IPv6 one (not read at all when
// the IPv4 one is there).
bool ReadAddress(const value& rule, const char* ipv4, const char* ipv6, std::wstring& address) {
  if (rule.has_field(ipv4)) {
    address = Text(rule, ipv4);
    return true;
  }
  if (rule.has_field(ipv6)) {
    address = Text(rule, ipv6);
    return true;
  }
  return false;
}

std::shared_ptr<Settings::NetworkRule> MakeNetworkRule(const value& element) {
  using tasksettings::json::Unsigned;
  // An element of another type is the JSON error, never a rule without
  // conditions that would let all traffic through.
  element.as_object();
  auto rule = std::make_shared<Settings::NetworkRule>();
  rule->AppProtocolName = MakeNetworkRuleName();
  rule->Direction = static_cast<Settings::NetworkDirection>(
      element.has_field("direction") ? settings_rules::ParseDirection(Text(element, "direction"))
                                     : 3);
  if (element.has_field("protocol")) {
    rule->UseProtocol = true;
    rule->Protocol = Unsigned<std::uint32_t>(element, "protocol");
  }
  rule->UseRemoteAddress =
      ReadAddress(element, "remoteIpv4Address", "remoteIpv6Address", rule->RemoteAddress);
  if (element.has_field("remotePortRange")) {
    rule->UseRemotePort = true;
    rule->RemotePort = settings_rules::ParsePortRange(element.at("remotePortRange"));
  }
  rule->UseLocalAddress =
      ReadAddress(element, "localIpv4Address", "localIpv6Address", rule->LocalAddress);
  if (element.has_field("localPortRange")) {
    rule->UseLocalPort = true;
    rule->LocalPort = settings_rules::ParsePortRange(element.at("localPortRange"));
  }
  if (element.has_field("process")) {
    const value& process = element.at("process");
    process.as_object();
    if (process.has_field("image")) {
      const value& image = process.at("image");
      image.as_object();
      if (image.has_field("path")) {
        rule->UseApplications = true;
        rule->Applications.push_back(Text(image, "path"));
      }
    }
  }
  return rule;
}

}  // namespace

void OrsaServerProxy::ParsePreventionRule(const value& settings, std::uint64_t revision) {
  if (!settings.has_field("objects")) return;
  Settings::PreventionSettings prevention;
  for (const value& element : settings.at("objects").as_array()) {
    if (!element.has_field("file") || !element.has_field("notifyUser")) continue;
    const bool notify_user = element.at("notifyUser").as_bool();
    const value& file = element.at("file");
    if (!HasText(file, "md5") && !HasText(file, "sha256") && !HasText(file, "pathPattern"))
      continue;
    const Settings::PreventionTarget target = file.has_field("fileType")
                                                  ? ParsePreventionFileType(Text(file, "fileType"))
                                                  : Settings::PreventionTarget::Unknown;
    prevention.Rules.Local.push_back(MakePreventionRule(file, target, notify_user));
  }
  prevention.Base.Revision.Local = revision;
  prevention.Enable.Local = true;
  prevention.Mode.Local = Settings::PreventionMode::Prevent;
  Raise(settings_rules::MakeUpdate(std::move(prevention)));
}

void OrsaServerProxy::ParseNetworkIsolationRule(const value& settings, std::uint64_t revision) {
  Settings::NetworkIsolationSettings isolation;
  isolation.Base.Revision.Local = revision;
  isolation.IsolationTimeout.Local =
      tasksettings::json::Unsigned<std::uint32_t>(settings, "autoTurnoffTimeoutInSec");
  isolation.UseIsolationTimeout.Local = true;
  if (settings.has_field("notifyUser") && settings.at("notifyUser").is_boolean())
    isolation.NotifyUser.Local = settings.at("notifyUser").as_bool();
  isolation.Enable.Local = true;
  if (settings.has_field("excludedRules")) {
    const web::json::array& rules = settings.at("excludedRules").as_array();
    auto profile = std::make_shared<Settings::NetworkProfile>();
    profile->Name = L"ORSA_NetworkIsolationProfile_" + std::to_wstring(revision);
    for (const value& element : rules) {
      try {
        profile->Rules.push_back(MakeNetworkRule(element));
      } catch (const ProductError& e) {
        Log(200, "Failed to parse network rule: " +
                     (e.context() ? e.context()->description() : std::string()) +
                     ", code = " + std::to_string(e.code()));
      }
    }
    if (!profile->Rules.empty()) isolation.Exclusions.Local.push_back(std::move(profile));
  }
  Log(500, "Updating: network isolation settings: enable = " +
               std::string(isolation.Enable.Local ? "1" : "0") +
               ", timeout = " + std::to_string(isolation.IsolationTimeout.Local) +
               ", exclusion rules = " + std::to_string(isolation.Exclusions.Local.size()) +
               ", revision = " + std::to_string(revision));
  Raise(settings_rules::MakeUpdate(std::move(isolation)));
}

}  // namespace VELTA::Agents
