/*
 * Turns the isolation section into filter rules and keeps the engine, the time-out wait and the
 * reported state in step with it. InitComplete subscribes to setting changes and applies the
 * section once; later changes of the section arrive through that subscription. OnSettingsChanged
 * then runs Activate or Deactivate and records the outcome. The time-out takes the same path: its
 * callback stores the section switched off and leaves a flag for the next run to read. The atomic
 * members carry this state between the threads involved.
 */
#include "velta/isolation/network_isolation_service.h"

#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "logging/logger.h"
#include "platform/base/command_line.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/security/wts.h"
#include "platform/threading/thread_pool.h"
#include "settings/settings_ser/default_network_profiles.h"
#include "tool/system/file_io.h"
#include "tool/system/system_version.h"
#include "tool/system/util.h"
#include "tool/system/winapi_service.h"
#include "tool/system/work_queue.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/settings_manager.h"

namespace VELTA::BL {

namespace {

namespace wts = platform::security;
using Settings::NetworkIsolationSettings;
using Settings::NetworkProfile;
using Settings::NetworkRule;

constexpr DWORD kMessageBoxIconExclamation = 0x30;
// How long a user's message box stays open when nobody answers it.
constexpr DWORD kMessageTimeoutSeconds = 60;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string Hex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

const char* Bool(bool value) {
  return value ? "true" : "false";
}

// Only asks for the attributes: the file is not opened, and a directory passes too.
bool Readable(const std::wstring& path) {
  return platform::fs::GetFileAttributes(path) != platform::fs::INVALID_FILE_ATTRIBUTES;
}

// "name.ext" of a path; a name without a dot keeps a trailing dot.
std::wstring RuleName(const std::wstring& path) {
  // C:\Tools\agent.exe gives "agent.exe" and C:\Tools\agent gives "agent.". A path without any
  // slash is taken whole.
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::wstring file = slash == std::wstring::npos ? path : path.substr(slash + 1);
  const std::size_t dot = file.rfind(L'.');
  if (dot == std::wstring::npos) return file + L".";
  return file.substr(0, dot) + L"." + file.substr(dot + 1);
}

// Fills both sides of the lockable value, so Get() returns the added profile whether the local or
// the enforced list is in force.
void Append(Settings::LockableValue<Settings::NetworkProfileList>& list,
            const std::shared_ptr<NetworkProfile>& local,
            const std::shared_ptr<NetworkProfile>& enforced) {
  list.Local.push_back(local);
  list.Enforced.push_back(enforced);
}

std::wstring TrimRight(std::wstring text) {
  while (!text.empty() && std::iswspace(static_cast<wint_t>(text.back()))) text.pop_back();
  return text;
}

}  // namespace

std::wstring NetworkIsolationHost::GetProgramFolder() {
  return winapi::get_module_file_name();
}

const std::vector<std::wstring>& NetworkIsolationService::AdministrativeServices() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::wstring> services = {L"qvnodrel",      L"qvactprx", L"qvwebsrv",
                                                     L"qvadminserver", L"qvakaut",  L"qelproxy",
                                                     L"ulq",           L"ulqsus",   L"zanfs"};
  return services;
}

NetworkIsolationService::NetworkIsolationService(NetworkIsolationHost& host) : host_(host) {
  // Never signalled: only the wait's time-out ever fires.
  timeout_event_.create(true, false);
}

NetworkIsolationService::~NetworkIsolationService() {
  // Waits for a running callback to return, because the callback holds a bare pointer to this
  // object. Repeating the steps of Shutdown covers a service that was never shut down.
  timeout_wait_.unregister(INVALID_HANDLE_VALUE);
  subscription_.Disconnect();
}

void NetworkIsolationService::Initialize() {
  VELTA_BL_LOG(500) << "Network Isolation Service: initializing...";
}

void NetworkIsolationService::InitComplete() {
  VELTA_BL_LOG(500) << "Network Isolation Service: completing initialization...";
  try {
    // Subscribes before the first application below, so a change made between the two is not lost.
    subscription_ =
        host_.GetSignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& s) {
          // The signal is raised for other sections too; those must not rebuild the filters.
          if (s.section != kSection) return;
          // Caught here so that a failed change does not throw into the code that delivers the
          // signal.
          try {
            OnSettingsChanged();
          } catch (const std::exception& e) {
            VELTA_BL_LOG(200) << "NetworkIsolationService::OnSettingsChanged: " << e.what();
          }
        });
    // A failure here is only logged. The subscription stays, so the next change of the section
    // tries again.
    OnSettingsChanged();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "NetworkIsolationService::InitComplete: " << e.what();
  }
  VELTA_BL_LOG(500) << "Network Isolation Service: initialization complete.";
}

void NetworkIsolationService::Shutdown() {
  VELTA_BL_LOG(500) << "Network Isolation Service: shutting down...";
  // The subscription goes first, so that a new change cannot arm the wait again after it is
  // removed. The engine is left as it is: stopping the service does not call Clear.
  subscription_.Disconnect();
  // No time-out may store the section once the service stops.
  timeout_wait_.unregister(INVALID_HANDLE_VALUE);
}

// Enabled and Malfunctioned can both be true: when new rules fail to apply over an isolation
// already in force, the old filters still block. The two flags are read one after the other, so a
// call made during a change can see one updated before the other.
Settings::IsolationStatus NetworkIsolationService::GetStatus() const {
  Settings::IsolationStatus status;
  status.Enabled = active_.load();
  status.Malfunctioned = malfunctioned_.load();
  status.Installed = true;
  return status;
}

void NetworkIsolationService::OnSettingsChanged() {
  // Reads and clears the flag in one step, so a time-out marks a single change and a later
  // switch-off by a user is reported with false.
  const bool byTimeout = timeout_fired_.exchange(false);
  NetworkIsolationSettings settings;
  if (!host_.GetSettingsManager().GetSettings(settings)) {
    VELTA_BL_LOG(200) << "Unable to load settings for NetworkIsolationService";
    // Thrown before any state is touched: the filters, active_ and malfunctioned_ keep their
    // earlier values.
    throw std::runtime_error("NetworkIsolationService reload settings was failed");
  }
  const bool enable = settings.Enable.Get();
  const bool wasActive = active_.load();
  // What is in force after this change: the new state when it was applied,
  // else whatever the failed step left in place (the previous filters of a
  // failed activation, the filters a failed switch-off could not remove).
  bool nowActive = enable;
  try {
    if (enable) {
      Activate(settings);
    } else {
      Deactivate(byTimeout);
    }
    // One successful change clears the malfunction left by an earlier one.
    malfunctioned_.store(false);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "NetworkIsolationService::OnSettingsChanged: " << e.what();
    malfunctioned_.store(true);
    // If the first activation fails in Apply, wasActive is false and so is the result. If Apply
    // fails while isolated, the result stays true. If Clear throws, engine_ has not been reset
    // yet, so the result is true as well.
    nowActive = enable ? wasActive : engine_ != nullptr;
  }
  // Users are told of an isolation only once it is in force.
  NotifyAllUsers(nowActive, wasActive, settings);
  active_.store(nowActive);
}

// The order matters: ApplyProfiles adds the built-in exclusions to the caller's settings object,
// and BuildRules then turns them into rules with the configured ones. The additions stay in that
// object, so the user message and the signal list them too, but they are not written back to the
// stored section.
void NetworkIsolationService::Activate(NetworkIsolationSettings& settings) {
  ApplyProfiles(settings);
  const std::vector<network_isolation::Rule> rules = BuildRules(settings);
  DumpSettings(settings);
  // BFE is the Base Filtering Engine, the Windows service the filtering platform depends on, so it
  // is dealt with before any engine applies rules.
  winapi::push_service(L"BFE");
  std::uint32_t status = kNoEngineStatus;
  if (platform::IsVersionAtLeast(6, 0)) {
    // The engine in force replaces its filter set in one transaction, so a
    // failed Apply leaves the previous set blocking; a new engine is taken
    // into use only once its filters are committed. (A second engine beside
    // the first would share the product's provider and sublayer, which go
    // with the session that added them.)
    if (engine_) {
      status = engine_->Apply(rules);
    } else {
      auto engine = std::make_unique<network_isolation::WfpEngine>();
      status = engine->Apply(rules);
      engine_ = std::move(engine);
    }
  } else {
    VELTA_BL_LOG(200) << "Network Isolation does not support Windows XP will be fixed";
  }
  VELTA_BL_LOG(400) << "Network Isolation was activated: status=0x" << Hex(status);
  // Reached only when applying the rules did not throw. It also runs when an active isolation
  // merely changes its rules, so the wait is requested again with its full length.
  ArmTimeout(settings);
  // Posted to the queue rather than raised here, so subscribers do not run inside the activation.
  // The signal owns a copy of the settings, which later changes to this object cannot reach.
  host_.GetWorkQueue().Post(
      signals::MakeFireTask(host_.GetSignalCommutator(),
                            signals::NetworkIsolationEnabled{
                                std::make_shared<const NetworkIsolationSettings>(settings)}));
}

void NetworkIsolationService::ArmTimeout(const NetworkIsolationSettings& settings) {
  // Switching the time-out off does not mean isolation without end: 18000 seconds, five hours,
  // apply instead.
  const std::uint32_t seconds =
      settings.UseIsolationTimeout.Get() ? settings.IsolationTimeout.Get() : kTimeoutWithoutLimit;
  // The wait counts milliseconds in 32 bits and INFINITE would never end:
  // longer time-outs are cut to the longest finite wait.
  const std::uint64_t wanted = static_cast<std::uint64_t>(seconds) * 1000;
  // 18000 seconds give 18,000,000 ms. 4,294,968 seconds would give 4,294,968,000 ms, above the
  // limit of 4,294,967,294, and are cut to it, about 49.7 days. The product is formed in 64 bits
  // because it would wrap in 32 before the comparison.
  const DWORD milliseconds = static_cast<DWORD>(std::min<std::uint64_t>(wanted, 0xFFFFFFFEu));
  // Runs the callback at most once for each registration. It passes this as a bare pointer, so the
  // wait must be unregistered before the service is destroyed.
  const bool armed = timeout_wait_.register_wait(
      timeout_event_.get(),
      [](void* context, bool fired) { isolationTimeoutFirer(context, fired); }, this, milliseconds,
      platform::threading::WT_EXECUTEONLYONCE);
  if (armed) {
    VELTA_BL_LOG(400) << "Network Isolation timer activated (timeout " << seconds << " sec)";
  } else {
    VELTA_BL_LOG(400) << "Network Isolation timer setting failed";
  }
}

void NetworkIsolationService::Deactivate(bool byTimeout) {
  // Cancelled before the filters go, and also when there is no engine, so that no time-out remains
  // for an isolation that is being switched off.
  timeout_wait_.unregister(INVALID_HANDLE_VALUE);
  // Nothing was in force, so no NetworkIsolationDisabled signal is raised.
  if (!engine_) {
    VELTA_BL_LOG(400) << "Network Isolation was deactivated: status=0x" << Hex(kNoEngineStatus);
    return;
  }
  const std::uint32_t status = engine_->Clear();
  VELTA_BL_LOG(400) << "Network Isolation was deactivated: status=0x" << Hex(status);
  // Released only after Clear has returned. If Clear throws, the engine stays, and
  // OnSettingsChanged takes its presence to mean that the filters are still in force.
  engine_.reset();
  host_.GetWorkQueue().Post(signals::MakeFireTask(host_.GetSignalCommutator(),
                                                  signals::NetworkIsolationDisabled{byTimeout}));
}

// Static because the wait takes a plain callback with a context pointer; it recovers the service
// from that pointer and hands over to OnTimeout.
void NetworkIsolationService::isolationTimeoutFirer(void* context, bool timerOrWaitFired) {
  VELTA_BL_LOG(400) << "isolationTimeoutFirer: TimerOrWaitFired = " << Bool(timerOrWaitFired);
  if (context == nullptr) {
    VELTA_BL_LOG(200) << "context in waiting_operation callback is empty";
    return;
  }
  static_cast<NetworkIsolationService*>(context)->OnTimeout(timerOrWaitFired);
}

void NetworkIsolationService::OnTimeout(bool fired) {
  // For a registered wait, true means that the time ran out and false that the event was
  // signalled.
  if (!fired) return;
  try {
    SettingsManager& manager = host_.GetSettingsManager();
    NetworkIsolationSettings settings;
    // Loads the section afresh instead of keeping the activated settings, so the profiles added by
    // ApplyProfiles are not stored with it.
    if (!manager.GetSettings(settings)) {
      VELTA_BL_LOG(200) << "Unable to load settings for NetworkIsolationService in timer callback";
      return;
    }
    // Must be set before SetSettings, since the change that call causes may be handled on another
    // thread at once and would otherwise report a switch-off by hand.
    timeout_fired_.store(true);
    settings.Enable.Local = false;
    manager.SetSettings(settings);
    VELTA_BL_LOG(400) << "Network Isolation settings disabled by timeout";
  } catch (const std::exception& e) {
    // The agent's settings manager is gone: the service is stopping.
    VELTA_BL_LOG(200) << "isolationTimeoutFirer: " << e.what();
  }
}

// Adds the exclusions that must hold whatever the section says: name resolution and address
// assignment first, then one profile with the agent's programs and the administrative services. A
// program that cannot be found is left out and does not fail the activation.
void NetworkIsolationService::ApplyProfiles(NetworkIsolationSettings& settings) {
  using Settings::CreateDefaultNetworkProfile;
  using Settings::DefaultNetworkProfile;
  // Without DNS and DHCP even the excluded programs could not resolve host names or renew the
  // machine's address.
  for (DefaultNetworkProfile id : {DefaultNetworkProfile::DnsServer, DefaultNetworkProfile::Dhcp}) {
    Append(settings.Exclusions, CreateDefaultNetworkProfile(id), CreateDefaultNetworkProfile(id));
  }
  VELTA_BL_LOG(500) << "Network Isolation service: add default profiles";
  std::vector<std::wstring> paths;
  try {
    const std::wstring folder = host_.GetProgramFolder();
    for (const wchar_t* name : {L"torvel.exe", L"velta.exe"}) {
      const std::wstring path = folder + name;
      if (Readable(path)) paths.push_back(path);
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Network Isolation service: program folder unknown: " << e.what();
  }
  for (const std::wstring& service : AdministrativeServices()) {
    const std::string name = Narrow(service);
    std::unique_ptr<platform::scm::QueryServiceConfigW> config;
    try {
      // Throws for a service that is not installed. That is an ordinary case, since not every
      // machine has all of them, so the loop moves on to the next name.
      config = winapi::query_service_config(service);
    } catch (const std::exception& e) {
      VELTA_BL_LOG(300) << "Network Isolation not found service '" << name << "': " << e.what();
      continue;
    }
    // The configured command line may carry arguments after the program; only its first element is
    // the path.
    const std::vector<std::wstring> arguments =
        platform::SplitCommandLine(config->lpBinaryPathName);
    if (arguments.empty()) {
      VELTA_BL_LOG(300) << "Network Isolation service: " << name << " binary path is empty";
      continue;
    }
    std::wstring path = TrimRight(arguments.front());
    // A quote cannot be part of a Windows path, and one left over would make the attribute check
    // fail.
    std::erase(path, L'"');
    if (Readable(path)) {
      VELTA_BL_LOG(500) << "Network Isolation service: " << name
                        << " excluded by path: " << Narrow(path);
      paths.push_back(path);
    } else {
      VELTA_BL_LOG(300) << "Network Isolation service: " << name
                        << " cannot get attributes for path: " << Narrow(path);
    }
  }
  // Without any path no profile is added, so users are not shown an empty one.
  if (paths.empty()) return;
  auto profile = std::make_shared<NetworkProfile>();
  profile->Name = L"Administrative Services";
  // Each program gets its own rule, limited by its path alone: with no port, protocol or address
  // set, BuildRules adds no other condition.
  for (const std::wstring& path : paths) {
    auto rule = std::make_shared<NetworkRule>();
    rule->AppProtocolName = RuleName(path);
    rule->Direction = Settings::NetworkDirection::Both;
    rule->UseApplications = true;
    rule->Applications = {path};
    // BuildRules skips rules that are not enabled.
    rule->Enable = true;
    profile->Rules.push_back(rule);
  }
  Append(settings.Exclusions, profile, profile);
}

// Flattens the exclusions in force into one list, with each enabled rule giving one engine rule.
// Null profiles and null or disabled rules are skipped.
std::vector<network_isolation::Rule> NetworkIsolationService::BuildRules(
    const NetworkIsolationSettings& settings) {
  using network_isolation::Condition;
  std::vector<network_isolation::Rule> rules;
  for (const auto& profile : settings.Exclusions.Get()) {
    if (!profile) continue;
    int n = 0;
    for (const auto& rule : profile->Rules) {
      if (!rule || !rule->Enable) continue;
      network_isolation::Rule out;
      // The counter moves only for enabled rules and restarts with each profile: in a profile
      // named Office, an enabled, a disabled and an enabled rule give "Office - [0]" and "Office -
      // [1]".
      out.name = profile->Name + L" - [" + std::to_wstring(n++) + L"]";
      out.description = profile->Description;
      const auto direction = static_cast<std::int32_t>(rule->Direction);
      // Directions 1 to 3 pass unchanged and any other value becomes 0, so a stored 4 is sent as
      // 0.
      out.direction = direction >= 1 && direction <= 3 ? direction : 0;
      // Takes values of several types, so the caller decides which type is stored. That is why the
      // protocol and the ports are cast before they are passed.
      auto add = [&](network_isolation::ExclusionType type, auto value) {
        Condition c;
        c.typeOfExclusion = type;
        c.value = std::move(value);
        out.conditions.push_back(std::move(c));
      };
      if (rule->UseApplications) {
        for (const std::wstring& path : rule->Applications) {
          VELTA_BL_LOG(500) << "Network Isolation exclude application by path " << Narrow(path);
          add(network_isolation::Application, path);
        }
      }
      auto range = [](const Settings::PortRange& r) {
        // Keeps the low 16 bits: 443 stays 443, while 65616 (65536 + 80) becomes 80.
        return network_isolation::PortRange{static_cast<std::uint16_t>(r.MinPort & 0xFFFF),
                                            static_cast<std::uint16_t>(r.MaxPort & 0xFFFF)};
      };
      if (rule->UseLocalPort) add(network_isolation::LocalPort, range(rule->LocalPort));
      if (rule->UseRemotePort) add(network_isolation::RemotePort, range(rule->RemotePort));
      if (rule->UseProtocol)
        add(network_isolation::Protocol, static_cast<std::uint8_t>(rule->Protocol & 0xFF));
      if (rule->UseLocalAddress) add(network_isolation::LocalAddress, rule->LocalAddress);
      if (rule->UseRemoteAddress) add(network_isolation::RemoteAddress, rule->RemoteAddress);
      rules.push_back(std::move(out));
    }
  }
  return rules;
}

void NetworkIsolationService::DumpSettings(const NetworkIsolationSettings& settings) {
  // Leaves early because building the text walks every profile and rule, which is wasted work when
  // level 500 is not logged.
  if (!logging::log_manager::enabled() || !detail::SettingsLogger().enabled(500)) return;
  std::ostringstream out;
  out << "NetworkIsolation Settings:\r\n";
  out << "isolation.enable=" << Bool(settings.Enable.Get()) << "\r\n";
  const auto& profiles = settings.Exclusions.Get();
  out << "settings size: " << profiles.size() << "\r\n";
  for (const auto& profile : profiles) {
    // The try block covers one profile, so a null profile or rule ends only that profile's part.
    // What was already written stays, the error text follows it, and the loop goes on.
    try {
      if (!profile) throw std::runtime_error("empty profile");
      out << "rules size: " << profile->Rules.size() << "\r\n";
      out << "isolation.profile.name=" << Narrow(profile->Name) << "\r\n";
      out << "isolation.profile.description=" << Narrow(profile->Description) << "\r\n";
      for (const auto& rule : profile->Rules) {
        if (!rule) throw std::runtime_error("empty rule");
        out << "isolation.profile.rule.name=" << Narrow(rule->AppProtocolName) << "\r\n";
        out << "isolation.profile.rule.direction="
            << Narrow(Settings::NetworkDirectionToString(rule->Direction)) << "\r\n";
        out << "isolation.profile.rule.enable=" << Bool(rule->Enable) << "\r\n";
        if (rule->UseProtocol) out << "isolation.profile.rule.protocol=" << rule->Protocol << "\n";
        if (rule->UseLocalPort)
          out << "isolation.profile.rule.local_port=[" << rule->LocalPort.MinPort << ".."
              << rule->LocalPort.MaxPort << "]\r\n";
        if (rule->UseRemotePort)
          out << "isolation.profile.rule.remote_port=[" << rule->RemotePort.MinPort << ".."
              << rule->RemotePort.MaxPort << "]\r\n";
        if (rule->UseLocalAddress)
          out << "isolation.profile.rule.local_address=" << Narrow(rule->LocalAddress) << "\r\n";
        if (rule->UseRemoteAddress)
          out << "isolation.profile.rule.remote_address=" << Narrow(rule->RemoteAddress) << "\r\n";
        if (rule->UseApplications) {
          out << "isolation.profile.rule.applications=\r\n";
          for (const auto& path : rule->Applications) out << Narrow(path) << "\r\n";
        }
      }
    } catch (const std::exception& e) {
      out << "NetworkIsolation: " << e.what();
    }
  }
  VELTA_BL_LOG(500) << out.str();
}

// Sends a message only when isolation goes from off to on; new exclusions during an active
// isolation do not disturb the users again. Exceptions end here, so a failed notification does not
// keep OnSettingsChanged from storing the new state.
void NetworkIsolationService::NotifyAllUsers(bool enable, bool wasActive,
                                             const NetworkIsolationSettings& settings) {
  try {
    const bool notify = settings.NotifyUser.Get();
    std::wstring message;
    if (enable && !wasActive) {
      message =
          L"Lumetrica Ostrel Agent has isolated the %COMPUTER_NAME% at %EVENT_TIME%. You have "
          L"limited access to the network now. Please contact your Security Officer. Network "
          L"profiles applied:\n%NETWORK_PROFILES%\n";
      std::wstring time;
      // The clock gives a UTC file time, and users expect local time. If the conversion fails, the
      // message goes out with an empty time.
      const auto local = platform::FileTimeToSystemTime(
          platform::FileTimeToLocalFileTime(platform::CurrentClock()->NowFileTime()));
      if (local) util::FormatLocalDateTime(*local, time);
      std::wstring profiles;
      for (const auto& profile : settings.Exclusions.Get()) {
        if (profile) profiles += profile->Name + L"\n";
      }
      // Replaces the first occurrence only, which is enough because each token stands once in the
      // text. A missing token changes nothing.
      auto replace = [&](const std::wstring& token, const std::wstring& value) {
        const std::size_t at = message.find(token);
        if (at != std::wstring::npos) message.replace(at, token.size(), value);
      };
      replace(L"%COMPUTER_NAME%", winapi::get_netbios_computer_name());
      replace(L"%EVENT_TIME%", time);
      // Replaced last, so that a profile name which happens to contain one of the other tokens is
      // shown as it is.
      replace(L"%NETWORK_PROFILES%", profiles);
    } else if (!enable && wasActive) {
      return;
    } else {
      VELTA_BL_LOG(400) << "Network Isolation is not activated";
      return;
    }
    if (!notify) return;
    const std::wstring title = L"Host Isolated";
    wts::WTS_SESSION_INFOW* sessions = nullptr;
    DWORD count = 0;
    // On success Windows allocates the array, which must be released with WTSFreeMemory below.
    if (!wts::WTSEnumerateSessionsW(wts::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions, &count)) {
      VELTA_BL_LOG(200)
          << "NetworkIsolationService::NotifyAllUsers() failed: unable to enumrate WTS sessions: "
             "err=0x"
          << Hex(platform::GetLastError());
      return;
    }
    for (DWORD i = 0; i < count; ++i) {
      // Skips sessions without a user at the screen, such as disconnected ones and the listener.
      if (sessions[i].State != wts::WTSActive) continue;
      DWORD response = 0;
      // Both lengths are in bytes: the 13 characters of the title count as 26. The final 0 means
      // the call does not wait for an answer, so one user's open box does not delay the next
      // session.
      wts::WTSSendMessageW(wts::WTS_CURRENT_SERVER_HANDLE, sessions[i].SessionId, title.c_str(),
                           static_cast<DWORD>(title.size() * sizeof(wchar_t)), message.c_str(),
                           static_cast<DWORD>(message.size() * sizeof(wchar_t)),
                           kMessageBoxIconExclamation, kMessageTimeoutSeconds, &response, 0);
    }
    wts::WTSFreeMemory(sessions);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "NetworkIsolationService::NotifyAllUsers() failed: " << e.what();
  }
}

}  // namespace VELTA::BL
