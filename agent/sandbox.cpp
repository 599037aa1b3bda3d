// The sandbox command: the main service's integration with the central
// server's sandbox (section 13), its state and configuration, the submission
// of one file as a multitask package, the service's verdict cache and its
// purge.
#include <cpprest/json.h>

#include "agent/agent_log.h"
#include "agent/certificate_inputs.h"
#include "agent/commands.h"
#include "agent/connection.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/sandbox_package.h"
#include "agent/server_list.h"
#include "agent/settings_section.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/error.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "platform/security/wts.h"
#include "settings/sandbox/sandbox_verdict.h"
#include "settings/settings_ser/sandbox_settings.h"
#include "settings/status/product_status.h"
#include "tool/system/error.h"
#include "tool/system_audit/convertor.h"
#include "velta/records/verdict_records.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;

// The cached verdict of a task hash: 5 not cached, 2 query failed, 6 no
// usable verdict, 7 a verdict printed.
int QuerySandboxVerdict(VELTA::SystemMonitorAgentController& controller, const Bytes& hash);

namespace sandbox {
namespace {

constexpr const char* kSource = "agent\\sandbox";
constexpr int kCertificateRefused = 3;
constexpr std::int16_t kNotCached = 10;

const wchar_t* VerdictTypeName(std::uint32_t type) {
  switch (type) {
    case 0:
      return L"UndefinedHigh";
    case 1:
      return L"VirusesAndWorms";
    case 2:
      return L"TrojanPrograms";
    case 3:
      return L"MaliciousTools";
    case 4:
      return L"AdWare";
    case 5:
      return L"PornWare";
    case 6:
      return L"RiskWare";
    case 7:
      return L"UndefinedMedium";
    case 20:
      return L"Xfiles";
    case 21:
      return L"SoftWare";
    case 30:
      return L"Undetect";
    default:
      return L"Invalid Verdict Type";
  }
}

const wchar_t* DangerName(std::uint32_t danger) {
  switch (danger) {
    case 0:
      return L"High";
    case 1:
      return L"Medium";
    case 2:
      return L"Low";
    case 3:
      return L"Informational";
    default:
      return L"Invalid Danger Type";
  }
}

const wchar_t* ConfidenceName(std::uint32_t confidence) {
  switch (confidence) {
    case 0:
      return L"Detect";
    case 1:
      return L"Warning";
    case 2:
      return L"Heuristic";
    case 3:
      return L"Suspicion";
    case 6:
      return L"Silent";
    case 7:
      return L"FalseAlarm";
    case 8:
      return L"QelTrusted";
    case 9:
      return L"Ignored";
    default:
      return L"Invalid Confidence Type";
  }
}

// One detection of the verdict blob: keys 5 to 12 of a detection hold, in
// order, record type, type, danger, confidence, curability, behaviour,
// severity and the cloud-only flag.
struct Detect {
  std::wstring object;
  std::wstring name;
  std::uint32_t type = 0;
  std::uint32_t danger = 0;
  std::uint32_t confidence = 0;
  std::uint32_t behavior = 0;
  std::uint32_t severity = 0;
  std::wstring md5;
  std::wstring sha256;
};

Detect ToDetect(const VELTA::BL::SandboxVerdictDetail& detail) {
  Detect d;
  d.object = detail.text1;
  d.name = detail.text2;
  d.type = detail.values[1];
  d.danger = detail.values[2];
  d.confidence = detail.values[3];
  d.behavior = detail.values[5];
  d.severity = detail.values[6];
  d.md5 = detail.text13;
  d.sha256 = detail.text14;
  return d;
}

// The detect that stands for the verdict, chosen by the service's rule.
Detect BestDetect(const std::vector<Detect>& detects) {
  VELTA::BL::SandboxVerdictCollection collection;
  for (const Detect& d : detects) {
    auto verdict = std::make_shared<VELTA::BL::SandboxVerdict>();
    verdict->Danger = d.danger;
    verdict->Confidence = d.confidence;
    verdict->VerdictType = d.type;
    verdict->Severity = d.severity;
    collection.push_back(verdict);
  }
  const auto best = VELTA::BL::SelectBestSandboxVerdict(collection);
  for (std::size_t i = 0; i < collection.size(); ++i)
    if (collection[i] == best) return detects[i];
  return detects.front();
}

std::wstring HashText(const Bytes& hash) {
  return system_audit::convertor::to_hex_wstring(hash);
}

bool YesNo(const po::variables_map& vm, const char* name, bool& value) {
  const std::string word = TextOption(vm, name);
  if (EqualsNoCase(word, "yes")) {
    value = true;
    return true;
  }
  if (EqualsNoCase(word, "no")) {
    value = false;
    return true;
  }
  return false;
}

// ---- actions

int Show(const vs::SandBoxServerSettings& settings) {
  WriteW(L"sandbox.enable=" + std::wstring(BoolTextW(settings.Enable.Get())) + L"\n");
  PrintMessageW(L"sandbox.timeout=" + std::to_wstring(settings.Timeout.Get()));
  PrintMessageW(L"sandbox.tls=" + std::wstring(BoolTextW(settings.UseTls.Get())));
  std::wstring servers = L"sandbox.servers=";
  for (const auto& server : settings.Servers.Get()) {
    if (!server) continue;
    servers += server->Address + L":" + std::to_wstring(server->Port) + L";";
  }
  PrintMessageW(servers);
  WriteW(L"sandbox.actions=");
  for (const vs::SandboxActionType action : settings.Remediation.Get().Actions)
    ConsoleStream() << ConsoleText(vs::SandboxActionTypeToString(action)) << ";";
  ConsoleStream() << std::endl;
  return rc::Success;
}

int State(VELTA::SystemMonitorAgentController& controller) {
  Bytes blob;
  if (const std::int16_t status = controller.GetProductAggregatedStatus(blob); status != 0) {
    AGENT_LOG(200) << "Unable to product aggregated statistics: status=0x" << Hex(status);
    PrintMessage("Unable to query sandbox settings");
    return rc::UnexpectedError;
  }
  vs::ProductAggregatedStatus status;
  vs::Deserialize(status, *cctool::Serialization::StlDTree::CreateContainer(blob));
  const vs::IntegrationStatus& s = status.SandboxStatus;
  WriteW(L"sandbox.status.enable=" + std::wstring(BoolTextW(s.Enabled)) + L"\n");
  WriteW(L"sandbox.status.connected=" + std::wstring(BoolTextW(s.Connected)) + L"\n");
  WriteW(L"sandbox.status.integration_started=" + std::wstring(BoolTextW(s.IntegrationStarted)) +
         L"\n");
  WriteW(L"sandbox.status.malfunctioned=" + std::wstring(BoolTextW(s.Malfunctioned)) + L"\n");
  PrintMessageW(L"sandbox.status.node=" + s.Node);
  return rc::Success;
}

// The configuration's bytes, or the exit code after its message.
int QueryConfig(VELTA::SystemMonitorAgentController& controller, Bytes& config) {
  if (const std::int16_t status = controller.GetSandboxConfigJson(config); status != 0) {
    PrintMessage("unable to query config: result=" + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

int Config(VELTA::SystemMonitorAgentController& controller) {
  Bytes config;
  if (const int code = QueryConfig(controller, config); code != 0) return code;
  PrintMessage(std::string(config.begin(), config.end()));
  return rc::Success;
}

// The string SID of the account the utility runs as.
std::wstring CurrentUserSid() {
  namespace sec = platform::security;
  std::wstring user;
  if (const DWORD error = sec::GetUserName(&user); error != 0)
    error::throw_last_error(error, kSource, __LINE__);
  sec::Sid sid;
  if (const DWORD error = sec::LookupAccountName(user, &sid); error != 0)
    error::throw_last_error(error, kSource, __LINE__);
  return sec::ConvertSidToStringSid(sid);
}

void DeletePackage(const std::wstring& package, bool missing_is_fine) {
  const DWORD error = platform::fs::DeleteFile(package);
  if (error == 0) return;
  if (missing_is_fine && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) return;
  AGENT_LOG(200) << "Unable to delete file '" << platform::WideToUtf8(package) << "', error=0x"
                 << Hex(error);
}

int Submit(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm) {
  if (vm.count("path") == 0) {
    PrintMessage("path to file is missed");
    return rc::InvalidSyntax;
  }
  Bytes config;
  if (const int code = QueryConfig(controller, config); code != 0) return code;
  const std::optional<std::string> first_vm = sandboxlib::first_vm_id(config);
  if (!first_vm) {
    PrintMessage("invalid config: vms is empty");
    return rc::UnexpectedError;
  }
  const std::string& vm_id = *first_vm;
  PrintMessageW(L"current vm=" + platform::Utf8ToWide(vm_id));

  const std::wstring package = sandboxlib::create_multitask(WideOption(vm, "path"), vm_id);
  // The package is a copy of the sample: it goes on every way out, also when
  // reading it back or a call fails with an exception.
  struct PackageGuard {
    const std::wstring& path;
    bool submitted = false;
    ~PackageGuard() { DeletePackage(path, submitted); }
  } guard{package};
  const auto digests = sandboxlib::read_multitask(package);
  const auto config_entry = digests.find("sandbox_config.json");
  if (config_entry == digests.end()) throw std::runtime_error("the package has no task document");
  const Bytes hash = config_entry->second.first;
  const int cached = QuerySandboxVerdict(controller, hash);
  AGENT_LOG(400) << "Get SB cached result: result=" << cached;
  if (cached != 5) return cached;
  DWORD session = 0;
  if (!platform::security::ProcessIdToSessionId(platform::GetCurrentProcessId(), &session))
    error::throw_last_error(platform::GetLastError(), kSource, __LINE__);
  const std::wstring sid = CurrentUserSid();
  guard.submitted = true;
  const std::int16_t status =
      controller.SubmitSandboxMultiTask(static_cast<std::int32_t>(session), sid, hash, package);
  if (status != 0) {
    PrintMessage("unable to submit task: result=" + std::to_string(status));
    return rc::UnexpectedError;
  }
  PrintMessageW(L"submit task: hash=" + HashText(hash));
  return rc::Success;
}

int Cache(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm) {
  if (vm.count("hash") == 0) {
    PrintMessage("hash is missed");
    return rc::InvalidSyntax;
  }
  return QuerySandboxVerdict(controller,
                             system_audit::convertor::from_hex_string(TextOption(vm, "hash")));
}

int Reset(VELTA::SystemMonitorAgentController& controller) {
  if (const std::int16_t status = controller.PurgeSandboxLocalCache(); status != 0) {
    PrintMessage("unable to purge sandbox local cache: result=" + std::to_string(status));
    return rc::UnexpectedError;
  }
  return rc::Success;
}

struct Changes {
  bool enable = false;
  std::optional<bool> tls;
  std::optional<std::uint32_t> timeout;
  std::optional<Bytes> pinned;
  std::optional<vs::RecordList<vs::ServerAddress>> servers;
};

int Change(VELTA::SystemMonitorAgentController& controller, const po::variables_map& vm,
           const Changes& c, vs::SandBoxServerSettings& settings) {
  settings.Enable.Local = c.enable;
  if (c.timeout) settings.Timeout.Local = *c.timeout;
  if (c.tls) settings.UseTls.Local = *c.tls;
  if (c.pinned && !c.pinned->empty()) {
    settings.UsePinnedCertificate.Local = true;
    settings.UseTls.Local = true;
    settings.PinnedCertificate.Local = *c.pinned;
  }
  if (c.servers && !c.servers->empty()) settings.Servers.Local = *c.servers;
  if (vm.count("max-queue-size") != 0)
    settings.MaxRequestQueueSize.Local = vm["max-queue-size"].as<std::uint32_t>();
  if (vm.count("use-proxy") != 0) {
    bool use_proxy = false;
    if (!YesNo(vm, "use-proxy", use_proxy)) {
      PrintMessage("Invalid argument: use-proxy must be one of <yes, no>");
      return rc::InvalidArgument;
    }
    settings.UseProxy.Local = use_proxy;
  }
  AGENT_LOG(500) << "sandbox enabled=" << BoolText(settings.Enable.Get());
  if (const std::int16_t status = WriteSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to set settings: status=0x" << Hex(status);
    PrintMessage("Unable to apply sandbox settings");
    return rc::UnexpectedError;
  }
  return rc::Success;
}

}  // namespace
}  // namespace sandbox

int QuerySandboxVerdict(VELTA::SystemMonitorAgentController& controller, const Bytes& hash) {
  using sandbox::Detect;
  Bytes blob;
  const std::int16_t status = controller.GetSandboxVerdictBySandboxCache(hash, blob);
  if (status == sandbox::kNotCached) {
    PrintMessage("unable to query sandbox cahce: not found");
    return 5;
  }
  if (status != 0) {
    PrintMessage("unable to query sandbox cache: result=" + std::to_string(status));
    return 2;
  }
  const VELTA::BL::SandboxVerdictRecord verdict =
      VELTA::BL::DeserializeSandboxVerdict(*cctool::Serialization::StlDTree::CreateContainer(blob));
  if (verdict.details.empty()) return 6;
  std::vector<Detect> detects;
  for (const auto& detail : verdict.details) detects.push_back(sandbox::ToDetect(detail));
  const Detect best = sandbox::BestDetect(detects);
  const bool ignored = best.confidence == VELTA::BL::sandbox_confidence::Suspicion ||
                       best.confidence == VELTA::BL::sandbox_confidence::Silent;
  AGENT_LOG(400) << "Sandbox multitask best verdict: taskId="
                 << platform::WideToUtf8(sandbox::HashText(hash))
                 << ", ignored=" << BoolText(ignored) << "\r\n"
                 << "object    : " << platform::WideToUtf8(best.object) << "\r\n"
                 << "name      : " << platform::WideToUtf8(best.name) << "\r\n"
                 << "type      : " << platform::WideToUtf8(sandbox::VerdictTypeName(best.type))
                 << "\r\n"
                 << "danger    : " << platform::WideToUtf8(sandbox::DangerName(best.danger))
                 << "\r\n"
                 << "confidence: " << platform::WideToUtf8(sandbox::ConfidenceName(best.confidence))
                 << "\r\n"
                 << "behavior  : " << best.behavior << "\r\n"
                 << "severity  : " << best.severity << "\r\n"
                 << "md5       : " << platform::WideToUtf8(best.md5) << "\r\n"
                 << "sha256    : " << platform::WideToUtf8(best.sha256);
  PrintMessageW(L"Object: " + best.object + L"\n" + L"Name  : " + best.name + L"\n" + L"Md5   : " +
                best.md5 + L"\n" + L"sha256: " + best.sha256);
  return ignored ? 6 : 7;
}

po::options_description SandboxOptions() {
  po::options_description group = options::Group("Sandbox options");
  group.add_options()                                                           //
      ("tls", options::Text(), "Use TLS")                                       //
      ("servers", options::Text(), "Servers <server:port;server:port...>")      //
      ("timeout", options::Unsigned32(), "Timeout")                             //
      ("max-queue-size", options::Unsigned32(), "Maximum queue size in bytes")  //
      ("pinned-certificate", options::WideText(),
       "Path to public part of server pinned certificate")  //
      ("pwd", options::WideText(), "Current password")      //
      ("path", options::WideText(), "path to file")         //
      ("hash", options::Text(), "hash to multitask")        //
      ("use-proxy", options::Text(), "Proxy usage");
  return group;
}

int SandboxCommand(po::variables_map& vm) {
  const std::string action = TextOption(vm, "sandbox");
  bool known = false;
  for (const char* name :
       {"enable", "disable", "state", "show", "submit", "config", "cache", "reset"})
    known = known || EqualsNoCase(action, name);
  if (!known) {
    PrintMessage("Invalid argument");
    return rc::InvalidArgument;
  }
  sandbox::Changes changes;
  changes.enable = EqualsNoCase(action, "enable");
  if (vm.count("tls") != 0) changes.tls = EqualsNoCase(TextOption(vm, "tls"), "yes");
  if (vm.count("timeout") != 0) changes.timeout = vm["timeout"].as<std::uint32_t>();
  if (vm.count("pinned-certificate") != 0) {
    try {
      changes.pinned = AcceptPinnedCertificate(WideOption(vm, "pinned-certificate"));
    } catch (const std::exception& e) {
      PrintMessage(e.what());
      return sandbox::kCertificateRefused;
    }
  }
  if (vm.count("servers") != 0) changes.servers = ParseServerList(TextOption(vm, "servers"));

  VELTA::SystemMonitorAgentController controller;
  if (const int code = ConnectToProduct(controller, PasswordOption(vm)); code != 0) return code;
  vs::SandBoxServerSettings settings;
  if (const std::int16_t status = ReadSection(controller, settings); status != 0) {
    AGENT_LOG(200) << "Unable to get settings: status=0x" << Hex(status);
    PrintMessage("Unable to query sandbox settings");
    return rc::UnexpectedError;
  }
  if (EqualsNoCase(action, "show")) return sandbox::Show(settings);
  if (EqualsNoCase(action, "state")) return sandbox::State(controller);
  if (EqualsNoCase(action, "config")) return sandbox::Config(controller);
  if (EqualsNoCase(action, "submit")) return sandbox::Submit(controller, vm);
  if (EqualsNoCase(action, "cache")) return sandbox::Cache(controller, vm);
  if (EqualsNoCase(action, "reset")) return sandbox::Reset(controller);
  return sandbox::Change(controller, vm, changes, settings);
}

}  // namespace agent
