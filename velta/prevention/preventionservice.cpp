/*
 * Decides whether a starting process, or a file opened by an interpreter, may go ahead, and keeps
 * the driver and the RPC endpoint in step with the settings. ApplySettings builds the filter,
 * serves the endpoint and registers it with the sensor; requests then arrive through Checks and
 * end in CheckCreateProcess, CheckCreateFile or CheckCreateSection. These categorize the process,
 * match it or its files against the filter, and report denies and audits. apply_mutex_ orders
 * settings changes and shutdown, mutex_ guards the current filter and registration, and
 * recognition_mutex_ guards the interpreter engines. Starting serves the endpoint before the
 * driver hears of it, and stopping goes the other way.
 */
#include "velta/prevention/preventionservice.h"

#include <chrono>
#include <cstdio>
#include <cwctype>
#include <exception>

#include "interpreter/categorization.h"
#include "interpreter/recognition.h"
#include "logging/logger.h"
#include "platform/base/command_line.h"
#include "platform/base/guid.h"
#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "platform/rpc/runtime.h"
#include "settings/store/section_table.h"
#include "tool/system/impersonation.h"
#include "tool/system/util.h"
#include "tool/system/velta_error.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/device_path_resolver.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"
#include "velta/sco_verifier.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace rpc = platform::rpc;

namespace {

constexpr const char* kSource = "velta\\preventionservice";
// Upper limit on the rule positions written by DescribeSettings, so that a long list does not
// flood the log.
constexpr std::size_t kDumpedRules = 25;

// The agent's own "bl" channel, taken once for the whole service: taking a
// channel again applies its configuration again.
const logging::logger& Log() {
  return VELTA::BL::detail::SettingsLogger();
}

#define PREVENTION_LOG(level) LOGGING_STREAM(Log(), level)

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// The shortest form, without leading zeros: 255 gives ff. Sixteen digits and the terminator fit
// the buffer, so no 64-bit value is cut.
std::string Hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(value));
  return text;
}

// Padded to the full 64-bit width, so 255 gives 00000000000000ff.
std::string Hex16(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string LowerHex(const std::vector<std::uint8_t>& bytes) {
  return Narrow(system_audit::convertor::to_hex_wstring(bytes));
}

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

const wchar_t* TrueFalseWide(bool value) {
  return value ? L"true" : L"false";
}

bool HasDeny(std::uint32_t verdict) {
  return (verdict & PreventionCodes::kDeny) != 0;
}
bool HasAudit(std::uint32_t verdict) {
  return (verdict & PreventionCodes::kAudit) != 0;
}
// An audited deny becomes an allow; the audit and cache bits stay.
std::uint32_t AuditedAllow(std::uint32_t verdict) {
  // Apply this only after the audit has been reported. Once the deny bit is gone, the later
  // HasDeny tests are false and the callers treat the object as allowed.
  return (verdict & ~PreventionCodes::kDeny) | PreventionCodes::kAllow;
}

// "X:\..." and nothing else: no share, no device, no "\\?\" form.
bool IsLocalDrivePath(const std::wstring& path) {
  // C:\a.js passes. C:a.js fails because it depends on a current directory, and
  // \\server\share\a.js fails at the first character. GetFileHashes relies on this before it reads
  // a file under the service's own account.
  return path.size() >= 3 && std::iswalpha(static_cast<wint_t>(path[0])) && path[1] == L':' &&
         (path[2] == L'\\' || path[2] == L'/');
}

// A digest that is all zeros stands for a file that could not be read.
bool IsDigest(const std::vector<std::uint8_t>& digest) {
  // An empty digest is refused as well, because the loop finds no byte other than zero.
  for (std::uint8_t b : digest) {
    if (b != 0) return true;
  }
  return false;
}

// The file name with its extension of a Windows path.
std::wstring FileNameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// Parsed on first use and then shared; initialization of a local static is thread-safe. The parse
// result is dereferenced unchecked, so kPreventionObjectUuid must remain a well-formed GUID.
const GUID& PreventionObject() {
  static const GUID object = *platform::ParseGuid(std::wstring_view(kPreventionObjectUuid));
  return object;
}

// Logs which step failed and throws the status as an exception. The line is a parameter so that
// the error carries the caller's position and not that of this helper.
[[noreturn]] void Fail(const char* what, rpc::RPC_STATUS status, int line) {
  PREVENTION_LOG(200) << what << Hex(status);
  throw VELTA::RpcError(status, kSource, line);
}

}  // namespace

namespace PreventionCodes {

// Whole values are compared, not single bits, so only the combinations listed here have a text of
// their own.
const char* VerdictText(std::uint32_t verdict) {
  switch (verdict) {
    case 0x0:
      return "None";
    case 0x1:
      return "NotProcessed";
    case kAllow:
      return "Allow";
    case kDeny:
      return "Deny";
    case kAudit:
      return "Audit";
    case kCache:
      return "Cache";
    case kAllowCached:
      return "AllowCached";
    case kDenyCached:
      return "DenyCached";
    default:
      return "Invalid Prevention Verdict value";
  }
}

// Joins the targets of all rules into one bit set; a null rule or an unlisted target value adds
// nothing. A list with targets 1 and 3 gives 0x1 | 0x4 = 0x5. ApplySettings compares the old and
// new sets to decide whether the driver needs a new registration.
std::uint16_t TargetFlags(const Settings::PreventionRuleList& rules) {
  std::uint16_t flags = 0;
  for (const auto& rule : rules) {
    if (!rule) continue;
    switch (static_cast<std::int32_t>(rule->Target)) {
      case 0:
        flags |= 0x2 | 0x4 | 0x10;
        break;
      case 1:
        flags |= 0x1;
        break;
      case 2:
        flags |= 0x2;
        break;
      case 3:
        flags |= 0x4;
        break;
      case 4:
        flags |= 0x8;
        break;
      case 5:
        flags |= 0x10;
        break;
      default:
        break;
    }
  }
  return flags;
}

// Process starts are requested whatever the rules say; file opens cost a request each and are
// added only when a flag calls for them. Flags 0x2 give process starts alone, since 0x2 & 0x15 is
// 0, while 0x6 adds file opens because of its 0x4 bit.
std::uint32_t RequestKindMask(std::uint16_t target_flags) {
  std::uint32_t mask = kProcessStarts;
  if ((target_flags & (0x1 | 0x4 | 0x10)) != 0) mask |= kFileOpens;
  return mask;
}

// Writes the settings as name=value lines for the log. The limit counts list positions, so null
// entries use it up too.
std::wstring DescribeSettings(const Settings::PreventionSettings& settings) {
  const bool sco = settings.CheckScoObjects.Get();
  std::wstring text = L"prevention.enable=" + std::wstring(TrueFalseWide(settings.Enable.Get())) +
                      L"\r\n" + L"prevention.mode=" +
                      Settings::PreventionModeToString(settings.Mode.Get()) + L"\r\n" +
                      L"prevention.check_sco_objects=" + TrueFalseWide(sco) + L"\r\n";
  const auto& rules = settings.Rules.Get();
  for (std::size_t i = 0; i < rules.size() && i < kDumpedRules; ++i) {
    // A skipped entry leaves a gap in the numbers: with a null at position 1, the ids read 0 and
    // 2. They thus remain true positions in the settings.
    if (!rules[i]) continue;
    const auto& rule = *rules[i];
    // A rule has no identifier of its own: its place in the list names it.
    text += L"prevention.rule.id=" + std::to_wstring(i) + L"\r\n";
    text += L"prevention.rule.target=" +
            std::wstring(Settings::PreventionTargetToString(rule.Target)) + L"\r\n";
    text += L"prevention.rule.md5=" + rule.Md5 + L"\r\n";
    text += L"prevention.rule.sha256=" + rule.Sha256 + L"\r\n";
    text += L"prevention.rule.pattern=" + rule.PathPattern + L"\r\n";
    text += L"prevention.rule.case_sensitive=" + std::wstring(TrueFalseWide(rule.CaseSensitive)) +
            L"\r\n";
    text +=
        L"prevention.rule.notify_user=" + std::wstring(TrueFalseWide(rule.NotifyUser)) + L"\r\n";
    text += L"prevention.check_sco_objects=" + std::wstring(TrueFalseWide(sco)) + L"\r\n";
  }
  return text;
}

}  // namespace PreventionCodes

// ---- host defaults ---------------------------------------------------------

std::wstring PreventionServiceHost::ToDosPath(const std::wstring& path) {
  return DevicePathResolver::TryToDosPath(path);
}

std::wstring PreventionServiceHost::AccountName(const std::wstring& sid) {
  if (sid.empty()) return std::wstring();
  try {
    return VELTA::util::GetAccountNameBySid(sid);
  } catch (const std::exception&) {
    // An account that cannot be resolved, such as a deleted one, is reported by its SID, so the
    // event still says who it was.
    return sid;
  }
}

std::unique_ptr<ISysmonActivityControl> PreventionServiceHost::CreateSensorRegistration(
    const std::wstring& object_uuid, const std::wstring& endpoint, std::uint32_t mask,
    std::uint32_t timeout_ms) {
  // The port registration: the driver's message port forwarded to the
  // endpoint (the kernel-RPC registration of newer systems does not exist
  // here).
  try {
    return std::make_unique<Kernel::SysmonActivityControlCommPort>(object_uuid, endpoint, mask,
                                                                   timeout_ms);
  } catch (const std::exception& e) {
    PREVENTION_LOG(200) << "Unable to reister RPC endpoint in sensor: uuid=" << Narrow(object_uuid)
                        << ": " << e.what();
    // Null tells RegisterWithSensor that nothing was registered; the exception goes no further
    // than here.
    return nullptr;
  }
}

// ---- the checks the routines reach -----------------------------------------

// The service as the interface's routines ask it; Close waits for the checks
// under way before the service goes.
class PreventionService::Checks : public ActivityCheckView {
 public:
  explicit Checks(PreventionService& service) : service_(service) {}

  bool IsRunning() override { return service_.IsEnabled(); }
  std::uint32_t CheckCreateProcess(const ProcessData& process, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateProcess(process);
  }
  std::uint32_t CheckCreateSection(const SectionData& section, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateSection(section);
  }
  std::uint32_t CheckCreateFile(const FileData& file, const Cancelled&) override {
    const Call call(*this);
    return service_.CheckCreateFile(file);
  }
  void Close() {
    std::unique_lock lock(mutex_);
    closed_ = true;
    idle_.wait(lock, [this] { return calls_ == 0; });
  }
  // The caller passes the owning pointer in, so the routine that receives the view shares
  // ownership of it during its call. After Close the answer is null.
  std::shared_ptr<ActivityCheckView> Find(const std::shared_ptr<Checks>& self) {
    std::lock_guard lock(mutex_);
    if (closed_) return nullptr;
    return self;
  }

 private:
  // Counts one check under way for as long as it is in scope. The destructor does the counting
  // down, so a check that throws is also taken off the count and cannot leave Close waiting.
  struct Call {
    explicit Call(Checks& checks) : checks(checks) {
      std::lock_guard lock(checks.mutex_);
      ++checks.calls_;
    }
    ~Call() {
      std::lock_guard lock(checks.mutex_);
      if (--checks.calls_ == 0) checks.idle_.notify_all();
    }
    Checks& checks;
  };

  PreventionService& service_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int calls_ = 0;
  bool closed_ = false;
};

// ---- lifecycle -------------------------------------------------------------

namespace {
// A random name, made once in the constructor. It stays the same through every stop and start of
// the service, so a new sensor registration can use endpoint_ again.
std::wstring NewEndpointName() {
  try {
    return platform::FormatGuid(platform::NewGuid(), platform::GuidFormat::kPlainLower);
  } catch (const std::exception&) {
    return std::wstring();
  }
}
}  // namespace

// The two engines are built once and serve every check, one at a time under recognition_mutex_.
// Checks only stores the reference to the service here and does not use it yet.
PreventionService::PreventionService(PreventionServiceHost& host)
    : host_(host),
      endpoint_(NewEndpointName()),
      categorizer_(interpreter::services::categorization::BuildReteCategorizerEngine()),
      recognizer_(interpreter::services::recognition::CreateRecognizerEngine()),
      checks_(std::make_shared<Checks>(*this)) {}

// Cuts the sources of new work in turn: settings changes, the driver, the RPC interface. After a
// Shutdown enabled_ is already false, and the RPC part is skipped instead of being undone twice.
PreventionService::~PreventionService() {
  connection_.Disconnect();
  std::unique_ptr<ISysmonActivityControl> registration;
  {
    std::lock_guard lock(mutex_);
    registration = std::move(registration_);
  }
  // Destroyed after the lock is released, because ending a registration waits for requests whose
  // checks take mutex_ in Filter.
  registration.reset();
  if (enabled_.exchange(false)) {
    // With false as the last argument the call does not wait for routines that are still running.
    rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &kPreventionManagerType, false);
    rpc::RpcObjectSetType(PreventionObject(), nullptr);
  }
  // The routines that found the service finish before it goes.
  checks_->Close();
}

// Nothing starts here; the settings are first applied in CompleteInitialization.
void PreventionService::Initialize() {
  PREVENTION_LOG(500) << "Prevention Service: initializing...";
}

void PreventionService::CompleteInitialization() {
  PREVENTION_LOG(500) << "Prevention Service: completing initialization...";
  // Subscribed before the first ApplySettings, so a change that arrives between the two is not
  // lost. If both run at once, apply_mutex_ puts them in order. Changes to other sections are
  // ignored.
  connection_ = host_.SubscribeSettingsChanged([this](std::uint32_t section) {
    if (section == Settings::SectionTraits<Settings::PreventionSettings>::kId) ApplySettings();
  });
  ApplySettings();
}

void PreventionService::Shutdown() {
  PREVENTION_LOG(500) << "Prevention Service: shutting down...";
  connection_.Disconnect();
  // Waits for a settings change already being applied, so that stopping does not run in the middle
  // of a start.
  std::lock_guard apply(apply_mutex_);
  // The exchange lets the teardown run once; a second Shutdown, or one with prevention off, does
  // nothing more. The driver is detached before the endpoint closes, so it is not left asking an
  // endpoint that no longer answers.
  if (enabled_.exchange(false)) {
    UnregisterFromSensor();
    try {
      StopRpcServer();
    } catch (const std::exception&) {
      // Logged by the stop.
    }
  }
}

// Returns a shared copy. A check keeps the filter it began with even if CreateFilters swaps in
// another meanwhile, and it does not hold mutex_ while matching.
std::shared_ptr<PreventionFilter> PreventionService::Filter() const {
  std::lock_guard lock(mutex_);
  return filter_;
}

bool PreventionService::IsRegisteredWithSensor() const {
  std::lock_guard lock(mutex_);
  return registration_ != nullptr;
}

// ---- settings --------------------------------------------------------------

void PreventionService::ApplySettings() {
  // Held for the whole change, including the start or stop of the RPC server, so two changes
  // cannot mix their steps.
  std::lock_guard apply(apply_mutex_);
  if (host_.IsShuttingDown()) {
    PREVENTION_LOG(400) << "Prevention: apply settings canceled: shutdown in progress";
    return;
  }
  auto settings = std::make_shared<Settings::PreventionSettings>();
  // On a failed read the service goes on with its former settings: nothing has been touched up to
  // here.
  if (!host_.ReadSettings(*settings)) {
    PREVENTION_LOG(200)
        << "Prevention: unable to load PreventionService settings: settings was not applyed";
    return;
  }
  // These values are read by checks on other threads without mutex_, through load().
  notify_on_prevent_ = settings->NotifyOnPrevent.Get();
  mode_ = static_cast<std::uint32_t>(settings->Mode.Get());
  check_sco_ = settings->CheckScoObjects.Get();
  // Read before enabled_ is overwritten, since the pair of old and new values picks the branch:
  // off to on starts, on to off stops, on to on registers again if the targets differ, and off to
  // off changes the stored settings only.
  const bool was_enabled = enabled_.load();
  const bool enabled = settings->Enable.Get();
  enabled_ = enabled;
  // Must be taken before CreateFilters, which overwrites target_flags_; afterwards the comparison
  // would find no difference.
  const std::uint16_t old_targets = target_flags_.load();
  // Done before any start, so the first request from the driver already meets the new rules.
  CreateFilters(*settings);
  std::shared_ptr<const Settings::PreventionSettings> in_force = settings;

  if (!was_enabled && enabled) {
    PREVENTION_LOG(500) << "Prevention: start prevention";
    const std::wstring endpoint = StartRpcServer();
    if (endpoint.empty()) {
      // The driver would be told of an endpoint nobody serves and every
      // check would go unasked: prevention stays off, and being off, the
      // next settings application starts it again.
      enabled_ = false;
      PREVENTION_LOG(200) << "Prevention: not started: the RPC server is not running; the next "
                             "settings application tries again";
    } else {
      // Running processes get their file-open flag before the driver registration exists, so the
      // ones that are no interpreters do not send a wave of file requests at the start.
      HookRunningProcesses();
      RegisterWithSensor(endpoint);
      host_.RaiseEnabled(in_force);
    }
  } else if (was_enabled && !enabled) {
    PREVENTION_LOG(500) << "Prevention: stop prevention";
    // The driver stops asking first; closing the endpoint before that would leave its requests
    // without an answer.
    UnregisterFromSensor();
    try {
      StopRpcServer();
    } catch (const std::exception&) {
      // Logged by the stop; prevention is off all the same.
    }
    host_.RaiseDisabled(in_force);
  } else if (was_enabled && enabled && old_targets != target_flags_.load()) {
    // The request mask is fixed when a registration is made, so other targets need a new one.
    // Going from target 2 to target 3 changes the flags from 0x2 to 0x4 and adds file opens. If
    // the flags stay equal, the swapped filter and the cleared cache below are enough. The RPC
    // server keeps running and endpoint_ stays valid.
    PREVENTION_LOG(500) << "Prevention: settings changed";
    UnregisterFromSensor();
    RegisterWithSensor(endpoint_);
  }

  {
    std::lock_guard lock(mutex_);
    if (registration_) {
      // Verdicts with the cache bit were given under the former rules and mode; without this step
      // they could go on answering for the new ones. It is done after every change, as a changed
      // rule need not change the targets.
      registration_->InvalidateVerdictCache();
      PREVENTION_LOG(500) << "Prevention: invalidate verdicts cache";
    }
  }
  // The level is tested first because the description is costly to build and would be thrown away
  // at a lower log level.
  if (Log().enabled(500)) OnSettingsChanged(*settings);
}

void PreventionService::CreateFilters(const Settings::PreventionSettings& settings) {
  const auto& rules = settings.Rules.Get();
  PREVENTION_LOG(500) << "Prevention: create filters: " << rules.size();
  const auto started = std::chrono::steady_clock::now();
  // Compiled before mutex_ is taken, because a long rule list can take a while and checks need
  // that lock to fetch the current filter. An empty list gives null, which the checks read as no
  // rules.
  std::shared_ptr<PreventionFilter> filter = PreventionFilter::Build(rules);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  PREVENTION_LOG(500) << "Prevention: created filters: " << rules.size()
                      << ", time: " << seconds.count() << " seconds";
  // RegisterWithSensor computes its mask from this value, so it must be current before any
  // registration.
  target_flags_ = PreventionCodes::TargetFlags(rules);
  {
    std::lock_guard lock(mutex_);
    filter_.swap(filter);
  }
  // The former filter goes here, outside the lock (or with its last check).
}

void PreventionService::OnSettingsChanged(const Settings::PreventionSettings& settings) {
  PREVENTION_LOG(500) << "PreventionService::OnSettingsChanged: changed:\r\n"
                      << Narrow(PreventionCodes::DescribeSettings(settings));
}

// ---- the endpoint and the driver registration ------------------------------

std::wstring PreventionService::StartRpcServer() {
  // Marks the point from which a failure has something to take back: before the interface is
  // registered, the handler below must not unregister it.
  bool registered = false;
  try {
    rpc::RPC_STATUS status = rpc::RpcServerUseProtseqEp(
        L"ncalrpc", rpc::RPC_C_PROTSEQ_MAX_REQS_DEFAULT, endpoint_.c_str(), nullptr);
    // A duplicate endpoint is expected on a later start: RPC keeps an endpoint until the process
    // ends, so the name from the first start is still there after StopRpcServer.
    if (status != rpc::RPC_S_OK && status != rpc::RPC_S_DUPLICATE_ENDPOINT)
      Fail("Prevention: unable to register endpoint: status=0x", status, __LINE__);

    // The routines hold a weak pointer, so a registered interface does not prolong the life of
    // Checks, which refers back to the service. Once Checks is gone or closed, the lookup gives
    // null.
    std::weak_ptr<Checks> weak = checks_;
    const PreventionRpc routines([weak]() -> std::shared_ptr<ActivityCheckView> {
      auto checks = weak.lock();
      return checks ? checks->Find(checks) : nullptr;
    });
    // The routines are registered under a manager type, so RPC sends them only the calls whose
    // object UUID is mapped to that type; the mapping follows below.
    status = rpc::RpcServerRegisterIfEx(Prevention::kPreventionInterface, &kPreventionManagerType,
                                        routines.Vector(), 0, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT,
                                        ActivityCheckSecurityCallback);
    if (status != rpc::RPC_S_OK)
      Fail("Prevention: unable to register RPC interface: status=0x", status, __LINE__);
    registered = true;

    status = rpc::RpcObjectSetType(PreventionObject(), &kPreventionManagerType);
    // An object that is already mapped counts as success, since the mapping needed is in place.
    if (status != rpc::RPC_S_OK && status != rpc::RPC_S_ALREADY_REGISTERED)
      Fail("Prevention: unable to register object uuid for RPC interface: status=0x", status,
           __LINE__);

    std::wstring principal;
    // The default principal name is that of the account the process runs under, and it is what
    // clients authenticate against with NTLM.
    status = rpc::RpcServerInqDefaultPrincName(rpc::RPC_C_AUTHN_WINNT, &principal);
    if (status != rpc::RPC_S_OK)
      Fail("Prevention: unable to query server default Pricipal Name: status=0x", status, __LINE__);
    status = rpc::RpcServerRegisterAuthInfo(principal.c_str(), rpc::RPC_C_AUTHN_WINNT);
    if (status != rpc::RPC_S_OK)
      Fail("Prevention: unable to register auth info: status=0x", status, __LINE__);

    // The final true makes the call return at once instead of blocking this thread. Listening is a
    // state of the whole process, so another RPC server in it may have begun already; that answer
    // counts as success.
    status = rpc::RpcServerListen(1, rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
    if (status == RPC_S_ALREADY_LISTENING) status = rpc::RPC_S_OK;
    PREVENTION_LOG(400) << "Prevention: RPC server listen endpoint='" << Narrow(endpoint_)
                        << "': status=0x" << Hex(status);
    return endpoint_;
  } catch (const std::exception& e) {
    PREVENTION_LOG(200) << "Prevention: unable to start RPC server: " << e.what();
    // A half-made start is taken back, so that the next one can register again.
    if (registered) {
      // Removes the interface and the object mapping, in the same order as StopRpcServer. The
      // empty result then tells ApplySettings that the start failed.
      rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &kPreventionManagerType, false);
      rpc::RpcObjectSetType(PreventionObject(), nullptr);
    }
    return std::wstring();
  }
}

// A failure to remove the interface is only logged, so the object mapping is still taken away. A
// failure there is logged and thrown, and the callers swallow it because prevention is going off
// in either case.
void PreventionService::StopRpcServer() {
  rpc::RPC_STATUS status =
      rpc::RpcServerUnregisterIf(&Prevention::kPreventionInterface, &kPreventionManagerType, false);
  if (status != rpc::RPC_S_OK) {
    PREVENTION_LOG(200) << "Prevention: unable to unregister RPC interface: status=0x"
                        << Hex(status);
  }
  // A null type removes the mapping of the object.
  status = rpc::RpcObjectSetType(PreventionObject(), nullptr);
  if (status != rpc::RPC_S_OK) {
    PREVENTION_LOG(300) << "Prevention: unable to unregister object uuid for RPC interface: "
                           "status=0x"
                        << Hex(status);
    throw VELTA::RpcError(status, kSource, __LINE__);
  }
}

// Replaces any former registration with one for the current targets. The endpoint must already be
// served, because the driver may send requests as soon as the registration starts.
void PreventionService::RegisterWithSensor(const std::wstring& endpoint) {
  const std::uint32_t mask = PreventionCodes::RequestKindMask(target_flags_.load());
  std::unique_ptr<ISysmonActivityControl> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::move(registration_);
  }
  // A former registration stops outside the lock: its stop waits for the
  // driver's requests under way, whose checks take the lock.
  previous.reset();
  auto registration = host_.CreateSensorRegistration(kPreventionObjectUuid, endpoint, mask,
                                                     PreventionCodes::kRegistrationTimeoutMs);
  if (!registration) return;
  // Started before it is stored, so whoever finds registration_ set finds a registration that is
  // running.
  registration->Start();
  {
    std::lock_guard lock(mutex_);
    registration_ = std::move(registration);
  }
  PREVENTION_LOG(400) << "Prevention: RPC endpoint was registered: eventMask=0x" << Hex(mask)
                      << ", timeout=" << PreventionCodes::kRegistrationTimeoutMs;
}

void PreventionService::UnregisterFromSensor() {
  std::unique_ptr<ISysmonActivityControl> registration;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and stopped outside it: Stop waits for requests under way, and
    // their checks need mutex_ to fetch the filter. A second call finds nothing and returns.
    registration = std::move(registration_);
  }
  if (!registration) return;
  registration->Stop();
  registration.reset();
  PREVENTION_LOG(400) << "Prevention: communication with sensor closed";
}

// ---- running processes and the driver's file-open flag ---------------------

void PreventionService::HookRunningProcesses() {
  const auto sensor = host_.Sensor();
  if (!sensor) return;
  try {
    // Goes through the processes that were running before prevention started, for which no start
    // request will come. If the sensor throws midway, the rest keep the flag they had.
    for (const auto& info : sensor->EnumerateProcesses()) {
      if (!info) continue;
      ProcessData process;
      // Only the path and the id are filled in. The category thus rests on the path and file name,
      // and with no MD5 it is not stored.
      process.ProcessImagePath = info->image_path();
      process.ProcessId = info->pid();
      const Category category = CategorizeProcess(process);
      PREVENTION_LOG(500) << "Prevention: file hook for process: "
                          << Narrow(process.ProcessImagePath) << ", pid: " << process.ProcessId
                          << ", category: " << category.first;
      SetFileHook(category.first != 0, process.ProcessId, process.ProcessImagePath);
    }
  } catch (const std::exception& e) {
    PREVENTION_LOG(200) << "Cannot skip RPC open file for process: " << e.what();
  }
}

void PreventionService::SetFileHook(bool interpreter, std::uint32_t pid,
                                    const std::wstring& image_path) {
  const auto sensor = host_.Sensor();
  if (!sensor) return;
  // The flag works in reverse: setting it spares a process the file-open requests, clearing it
  // brings them back. Clearing matters even for a new process, whose id may have been judged
  // differently before.
  if (interpreter) {
    sensor->ClearProcessFlags(pid, PreventionCodes::kNoFileOpenChecks);
    PREVENTION_LOG(500) << "Prevention: Process: " << Narrow(image_path)
                        << " add rpc hook for interpreter process : pid=" << pid;
  } else {
    sensor->OrProcessFlags(pid, PreventionCodes::kNoFileOpenChecks);
    PREVENTION_LOG(500) << "Prevention: Process: " << Narrow(image_path)
                        << " skip rpc hook for interpreter process : pid=" << pid;
  }
}

// ---- categorization and recognition ----------------------------------------

PreventionService::Category PreventionService::CategorizeProcess(const ProcessData& process) {
  interpreter::services::categorization::CategorizeRequest request;
  request.FileName = FileNameOf(process.ProcessImagePath);
  request.FilePath = process.ProcessImagePath;
  request.VendorName = process.CompanyName;
  request.ProductName = process.ProductName;
  request.FileDescription = process.FileDescription;
  request.OriginalFileName = process.OriginalFilename;
  // One lock covers the stored categories and the engine, so two checks of the same image cannot
  // both work on them at once.
  std::lock_guard lock(recognition_mutex_);
  // Without an image digest there is no key: such a process (one running
  // before prevention started) is categorized every time, so that its answer
  // never stands for another image.
  const bool keyed = !process.MD5.empty();
  if (keyed) {
    // A known image is answered from the map, without asking the engine again; the category does
    // not depend on the rules, so the entries survive a settings change.
    const auto found = categories_.find(process.MD5);
    if (found != categories_.end()) return found->second;
  }
  const auto result = categorizer_->Categorize(request);
  // The first value is the interpreter, 0 for none; the second is the category, which later
  // becomes FileData::Kind.
  const Category category{result.Interpreter, result.Category};
  if (keyed) categories_.emplace(process.MD5, category);
  return category;
}

// Finds the files named on an interpreter's command line and returns those that could be hashed,
// each carrying the details of the process for the reports. recognition_mutex_ stays held while
// the files are read, so other checks wait for the engines during that time.
std::vector<FileData> PreventionService::GetScriptFiles(Category category,
                                                        const ProcessData& process) {
  std::vector<FileData> files;
  std::lock_guard lock(recognition_mutex_);
  interpreter::services::recognition::RecognizeRequest request;
  request.Interpreter = category.first;
  request.ImagePath = process.ProcessImagePath;
  // Relative names on the command line only make sense against the directory the process starts
  // in.
  request.CurrentDirectory = process.CurrentDirectory;
  request.Arguments = platform::SplitCommandLine(process.Arguments);
  const auto paths = recognizer_->Recognize(request).Files;
  for (const auto& path : paths) {
    // A named pipe has no file content to hash, and opening one would connect to its server. The
    // search from position 0 tests the prefix alone.
    if (path.rfind(L"\\\\.\\pipe\\", 0) == 0) continue;
    FileData file;
    file.ClientId = process.ClientId;
    file.MessageId = process.MessageId;
    file.ProcessId = process.ProcessId;
    file.UniqueProcessId = process.UniqueProcessId;
    file.NativeImagePath = process.NativeImagePath;
    file.Arguments = process.Arguments;
    file.UserSid = process.UserSid;
    file.ProcessMD5 = process.MD5;
    file.ProcessSHA256 = process.SHA256;
    file.FileDosPath = path;
    file.Kind = static_cast<std::uint32_t>(category.second);
    file.SessionId = process.SessionId;
    GetFileHashes(path, process, file);
    // A file without a SHA-256, for example one that does not exist, is left out and so is not
    // matched against the rules at all.
    if (!file.FileSHA256.empty()) {
      PREVENTION_LOG(500) << "script file: " << Narrow(path) << " added to prevention list";
      files.push_back(std::move(file));
    } else {
      PREVENTION_LOG(500) << "script file: " << Narrow(path) << " not added to prevention list";
    }
  }
  return files;
}

// Tries the caller's identity first, if a token came with the request, and then the service's own
// account under the conditions below. With a token, C:\x\a.js that the caller may not read is
// hashed on the second try, while \\srv\x\a.js stays without a digest and GetScriptFiles drops it.
void PreventionService::GetFileHashes(const std::wstring& path, const ProcessData& process,
                                      FileData& file) {
  // Both digests are computed before either is stored, so an exception from the second leaves the
  // file with none, and the test for another attempt sees both empty.
  auto hash = [&] {
    try {
      std::vector<std::uint8_t> md5(tool::crypt::kMd5Length);
      auto provider = tool::crypt::get_hash_provider();
      provider->file_md5(path, md5.data());
      std::vector<std::uint8_t> sha256 = platform::HexToBytes(provider->file_sha256(path));
      // A file that is not there hashes as zeros: that is no digest.
      if (IsDigest(md5)) file.FileMD5 = std::move(md5);
      if (IsDigest(sha256)) file.FileSHA256 = std::move(sha256);
    } catch (const std::exception& e) {
      PREVENTION_LOG(200) << "Prevention: failed get hashes. Error: " << e.what();
    }
  };
  if (process.ClientToken.valid()) {
    PREVENTION_LOG(500) << "Prevention: impersonated";
    try {
      // The guard lives only in this block, so the attempt further down runs under the service's
      // account again. The lambda handles its own errors; the handler here is for a failed
      // impersonation.
      winapi::impersonation_guard guard;
      guard.impersonate(process.ClientToken);
      hash();
    } catch (const std::exception& e) {
      PREVENTION_LOG(200) << "Prevention: failed get hashes. Error: " << e.what();
    }
  }
  // The service's own account may read what the caller may not; only a
  // local drive path is hashed that way. A share or a device reached under
  // the service's account would be opened with its rights and its network
  // identity on the caller's word.
  if (file.FileMD5.empty() && file.FileSHA256.empty() &&
      (!process.ClientToken.valid() || IsLocalDrivePath(path)))
    hash();
}

void PreventionService::CalculateFileHashes(FileData& file) {
  // FilePath is a native path, which ordinary file functions do not accept. The prefix makes it
  // usable: \Device\HarddiskVolume3\a.js becomes \\?\GLOBALROOT\Device\HarddiskVolume3\a.js.
  const std::wstring path = L"\\\\?\\GLOBALROOT" + file.FilePath;
  PREVENTION_LOG(200) << "Prevention:[CalculateFileHashes] for file: " << Narrow(path);
  try {
    // In a 32-bit process on 64-bit Windows, System32 would be redirected to SysWOW64, and the
    // digest would belong to another file than the one being opened.
    const winapi::wow64_fs_redirection_guard native_paths;
    std::vector<std::uint8_t> md5(tool::crypt::kMd5Length);
    auto provider = tool::crypt::get_hash_provider();
    provider->file_md5(path, md5.data());
    std::vector<std::uint8_t> sha256 = platform::HexToBytes(provider->file_sha256(path));
    if (IsDigest(md5)) file.FileMD5 = std::move(md5);
    // A result that is too short is refused and a longer one cut, so a stored digest has the exact
    // length. On failure the file keeps the digests it came with, and rules on its path can still
    // match.
    if (sha256.size() >= tool::crypt::kSha256Length && IsDigest(sha256)) {
      sha256.resize(tool::crypt::kSha256Length);
      file.FileSHA256 = std::move(sha256);
    }
  } catch (const std::exception& e) {
    PREVENTION_LOG(200) << "Prevention:[CalculateFileHashes] failed: unable to calcculate hash: "
                        << e.what();
  }
}

// ---- system-critical objects -----------------------------------------------

bool PreventionService::IsFilePreventable(const FileData& file) {
  // True means the file may be blocked. With the check switched off, or no verifier at hand, a
  // matching rule is carried out; only the answer kScoCritical spares the file.
  if (!check_sco_.load()) return true;
  const auto verifier = host_.ScoVerifier();
  if (!verifier) {
    PREVENTION_LOG(200) << "Prevention:[sco]: cannot get sco verifier for file path:"
                        << Narrow(file.FileDosPath);
    return true;
  }
  const bool preventable =
      verifier->CheckFile(kScoAskCloud | 0x2 | kScoAskComponent,
                          ScoFile{file.FileDosPath, file.FileMD5}) != kScoCritical;
  PREVENTION_LOG(400) << "Prevention:[sco] file path:" << Narrow(file.FileDosPath)
                      << " sco check: " << TrueFalse(preventable);
  return preventable;
}

// The counterpart of IsFilePreventable for a process. The flag passed next to the path tells the
// verifier whether the path is known.
bool PreventionService::IsProcessPreventable(const ProcessData& process) {
  if (!check_sco_.load()) return true;
  const auto verifier = host_.ScoVerifier();
  if (!verifier) {
    PREVENTION_LOG(200) << "Prevention:[sco]: cannot get sco verifier for process pid:"
                        << process.ProcessId;
    return true;
  }
  const bool preventable =
      verifier->CheckProcess(kScoAskComponent,
                             ScoProcess{process.ProcessId, !process.ProcessImagePath.empty(),
                                        process.ProcessImagePath}) != kScoCritical;
  PREVENTION_LOG(400) << "Prevention:[sco] process pid:" << process.ProcessId
                      << " sco check: " << TrueFalse(preventable);
  return preventable;
}

// ---- verdicts --------------------------------------------------------------

PreventionService::Verdict PreventionService::CheckFileVerdict(const PreventionFilter& filter,
                                                               const FileData& file,
                                                               bool cacheable) {
  // Starts as an allow and changes only if a rule matches and the file may be blocked. In mode 1
  // the deny also carries the audit bit, which the callers report and then turn into an allow. The
  // caller chooses whether the answer may be cached.
  Verdict v{false, cacheable ? PreventionCodes::kAllowCached : PreventionCodes::kAllow};
  const PreventionMatch match = filter.MatchFile(file);
  if (match.matched) {
    if (IsFilePreventable(file)) {
      v.verdict = (cacheable ? PreventionCodes::kDenyCached : PreventionCodes::kDeny) |
                  (mode_.load() == 1 ? PreventionCodes::kAudit : 0);
      v.notify = match.notify;
    } else {
      // The verdict remains an allow; the event is the only trace of the rule that matched.
      ReportSkippedFile(file);
    }
  }
  PREVENTION_LOG(400) << "Prevention: create process with interpreter verdict="
                      << PreventionCodes::VerdictText(v.verdict)
                      << "\r\nScriptPath           : " << Narrow(file.FileDosPath)
                      << "\r\nScriptCategory       : " << file.Kind
                      << "\r\nScriptMD5            : " << LowerHex(file.FileMD5)
                      << "\r\nScriptSHA256         : " << LowerHex(file.FileSHA256);
  return v;
}

PreventionService::Verdict PreventionService::CheckProcessVerdict(const PreventionFilter* filter,
                                                                  const ProcessData& process,
                                                                  std::int32_t category) {
  // An interpreter's answer depends on its command line: never cached.
  const bool cacheable = category == 0;
  Verdict v{false, cacheable ? PreventionCodes::kAllowCached : PreventionCodes::kAllow};
  // No filter means no rules, and the process is allowed.
  const PreventionMatch match = filter ? filter->MatchProcess(process) : PreventionMatch{};
  if (match.matched) {
    if (IsProcessPreventable(process)) {
      v.verdict = (cacheable ? PreventionCodes::kDenyCached : PreventionCodes::kDeny) |
                  (mode_.load() == 1 ? PreventionCodes::kAudit : 0);
      v.notify = match.notify;
    } else {
      ReportSkippedProcess(process);
    }
  }
  PREVENTION_LOG(400) << "Prevention: create process verdict="
                      << PreventionCodes::VerdictText(v.verdict)
                      << "\r\nClientId             : " << process.ClientId
                      << "\r\nMessageId            : 0x" << Hex16(process.MessageId)
                      << "\r\nProcessId            : " << process.ProcessId
                      << "\r\nUniqueProcessId      : " << process.UniqueProcessId
                      << "\r\nNativeImagePath      : " << Narrow(process.NativeImagePath)
                      << "\r\nProcessImagePath     : " << Narrow(process.ProcessImagePath)
                      << "\r\nArguments            : " << Narrow(process.Arguments)
                      << "\r\nUserSid              : " << Narrow(process.UserSid)
                      << "\r\nMD5                  : " << LowerHex(process.MD5)
                      << "\r\nSHA256               : " << LowerHex(process.SHA256)
                      << "\r\nParentProcessId      : " << process.ParentProcessId
                      << "\r\nUniqueParentProcessId: 0x" << Hex16(process.UniqueParentProcessId)
                      << "\r\nParentImagePath      : " << Narrow(process.ParentImagePath);
  return v;
}

// Judges the process itself first and then, for an interpreter, the scripts on its command line. A
// denied process returns at once, so its scripts are neither hashed nor reported.
std::uint32_t PreventionService::CheckCreateProcess(const ProcessData& process) {
  const Category category = CategorizeProcess(process);
  PREVENTION_LOG(400) << "Prevention: process categorized to category: " << category.first;
  // Set before the verdict, so that the files an allowed interpreter opens later are asked about.
  SetFileHook(category.first != 0, process.ProcessId, process.ProcessImagePath);
  const auto filter = Filter();
  Verdict v = CheckProcessVerdict(filter.get(), process, category.first);
  // An audited deny is reported and becomes an allow, which makes the next test false and lets the
  // script checks go on.
  if (HasAudit(v.verdict)) {
    ReportProcessEvent(process, true);
    v.verdict = AuditedAllow(v.verdict);
  }
  if (HasDeny(v.verdict)) {
    ReportProcessEvent(process, false);
    SendToBroker(CreateMessage(process, nullptr));
    NotifyUser(process.SessionId, process.ProcessImagePath, category.second,
               notify_on_prevent_.load() || v.notify);
    return v.verdict;
  }
  // Without an interpreter there are no scripts, and without a filter nothing could match them;
  // the verdict on the process stands.
  if (category.first == 0 || !filter) return v.verdict;
  std::uint32_t verdict = v.verdict;
  for (const FileData& script : GetScriptFiles(category, process)) {
    // Not cacheable, because the answer belongs to this command line and the next start of the
    // same interpreter may name another script.
    Verdict s = CheckFileVerdict(*filter, script, false);
    if (HasAudit(s.verdict)) {
      ReportFileEvent(script.Kind, script, true);
      s.verdict = AuditedAllow(s.verdict);
    }
    // The latest script's answer replaces the one before, and the loop ends at the first deny.
    // With three scripts of which the second is denied, the third is not checked and the start is
    // denied. If no script was found, the answer for the process remains.
    verdict = s.verdict;
    if (HasDeny(s.verdict)) {
      ReportFileDeny(process, script, category.second, process.SessionId, s.notify);
      break;
    }
  }
  return verdict;
}

void PreventionService::ReportFileDeny(const ProcessData& process, const FileData& file,
                                       std::int32_t kind, std::uint32_t session, bool rule_notify) {
  // A blocked file is reported in a fixed order: the product event, the user's message, the
  // creation of the process and then the block itself, so the broker knows the process before it
  // reads that something was blocked for it.
  ReportFileEvent(file.Kind, file, false);
  NotifyUser(session, file.FileDosPath, kind, notify_on_prevent_.load() || rule_notify);
  NotifyCreateProcess(process);
  SendToBroker(CreateMessage(process, &file));
}

std::uint32_t PreventionService::CheckCreateFile(const FileData& file) {
  std::uint32_t verdict = PreventionCodes::kAllowCached;
  const auto filter = Filter();
  // Without a filter every file open is answered with a cacheable allow.
  if (filter) {
    ProcessData process;
    process.ClientId = file.ClientId;
    process.MessageId = file.MessageId;
    process.ProcessId = file.ProcessId;
    process.UniqueProcessId = file.UniqueProcessId;
    process.NativeImagePath = file.NativeImagePath;
    // The request carries the native path only, while categorization and the reports work with a
    // drive-letter path.
    process.ProcessImagePath = host_.ToDosPath(file.NativeImagePath);
    process.Arguments = file.Arguments;
    process.UserSid = file.UserSid;
    process.MD5 = file.ProcessMD5;
    process.SHA256 = file.ProcessSHA256;
    process.SessionId = file.SessionId;
    const Category category = CategorizeProcess(process);
    PREVENTION_LOG(400) << "Prevention:CheckCreateFile: process categorized to category: "
                        << category.first;
    // Falls back to the native path when no drive-letter path could be given.
    const std::wstring& path = file.FileDosPath.empty() ? file.FilePath : file.FileDosPath;
    if (category.first == 0) {
      PREVENTION_LOG(400) << "Prevention: open file for non interpreter: (" << file.ProcessId << ","
                          << file.UniqueProcessId << ") open file: " << Narrow(path)
                          << " verdict=" << PreventionCodes::VerdictText(verdict);
      // Turns the requests off for this process: it is no interpreter, so its further file opens
      // need no check.
      SetFileHook(false, process.ProcessId, process.ProcessImagePath);
    } else {
      std::vector<std::wstring> found;
      {
        // The lock ends with this block, so hashing and reporting below do not keep other checks
        // from the engines.
        std::lock_guard lock(recognition_mutex_);
        interpreter::services::recognition::RecognizeRequest request;
        request.Interpreter = category.first;
        request.ImagePath = process.ProcessImagePath;
        // There is no real command line for a file open, so one is made up of the interpreter and
        // the opened file, and ByExtension asks for a decision by the file's extension.
        request.Arguments = {process.ProcessImagePath, path};
        request.ByExtension = true;
        found = recognizer_->Recognize(request).Files;
      }
      if (found.empty()) {
        PREVENTION_LOG(400) << "Prevention: skip open file for interpreter process: ("
                            << file.ProcessId << "," << file.UniqueProcessId
                            << ") open file: " << Narrow(path)
                            << " verdict=" << PreventionCodes::VerdictText(verdict);
        // The interpreter opened something that is not a script or document of its kind, such as a
        // library or a data file; this ends the check before any hashing.
        return PreventionCodes::kAllowCached;
      }
      // The request is const, while the category and the digests have to be added for matching and
      // for the reports.
      FileData copy = file;
      copy.Kind = static_cast<std::uint32_t>(category.second);
      CalculateFileHashes(copy);
      // Cacheable, unlike the check at process start, because the answer is about the opened file
      // and not about a command line.
      Verdict v = CheckFileVerdict(*filter, copy, true);
      if (HasAudit(v.verdict)) {
        ReportFileEvent(copy.Kind, copy, true);
        v.verdict = AuditedAllow(v.verdict);
      }
      if (HasDeny(v.verdict))
        ReportFileDeny(process, copy, category.second, file.SessionId, v.notify);
      verdict = v.verdict;
    }
  }
  PREVENTION_LOG(400) << "Prevention: process: (" << file.ProcessId << "," << file.UniqueProcessId
                      << ") open file: "
                      << Narrow(file.FileDosPath.empty() ? file.FilePath : file.FileDosPath)
                      << " verdict=" << PreventionCodes::VerdictText(verdict);
  return verdict;
}

// No rule is consulted for sections: each one is allowed, and the answer may be cached.
std::uint32_t PreventionService::CheckCreateSection(const SectionData&) {
  PREVENTION_LOG(400) << "Prevention: create section verdict="
                      << PreventionCodes::VerdictText(PreventionCodes::kAllowCached);
  return PreventionCodes::kAllowCached;
}

#undef PREVENTION_LOG

}  // namespace VELTA::BL
