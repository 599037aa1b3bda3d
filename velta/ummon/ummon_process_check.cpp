#include "velta/ummon/ummon_process_check.h"

#include <cwctype>
#include <exception>
#include <filesystem>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/security/process.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/sensor_api.h"
#include "velta/ummon/um_loader_controller.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::detail {

const logging::logger& InjectLog() {
  static const logging::logger logger =
      logging::log_manager::default_manager().get_logger("inject");
  return logger;
}

}  // namespace VELTA::detail

namespace VELTA::BL {

namespace {

#define INJECT_LOG(level) LOGGING_STREAM(::VELTA::detail::InjectLog(), level)

constexpr std::uint32_t kVerdictAllowValue = 2;
constexpr DWORD kInjectAccess = 0x438;
constexpr DWORD kProcessQueryInformation = 0x400;
constexpr DWORD kNotSupported = 50;  // ERROR_NOT_SUPPORTED
constexpr const char kServiceSource[] = "velta\\usermodeapimonitorservice";

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  return true;
}

std::wstring LowerHex(const std::vector<std::uint8_t>& bytes) {
  static const wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::wstring VersionText(std::uint64_t v) {
  return std::to_wstring(v >> 48) + L"." + std::to_wstring((v >> 32) & 0xFFFF) + L"." +
         std::to_wstring((v >> 16) & 0xFFFF) + L"." + std::to_wstring(v & 0xFFFF);
}

std::string U8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << std::uppercase << value;
  return out.str();
}

std::string ImageFields(const ProcessData& p) {
  return ", imageType=0x" + Hex(p.image_type) + ", imageDllCharacteristics=0x" +
         Hex(p.image_dll_characteristics) + ", imageSubsystem=0x" + Hex(p.image_subsystem) +
         ", imageCharacteristics=0x" + Hex(p.image_characteristics);
}

const char* TrueFalseText(bool value) {
  return value ? "true" : "false";
}

}  // namespace

TelemetryMask CombineTelemetryFilters(const std::vector<MatchedRule>& matched) {
  TelemetryMask out;
  for (const auto& rule : matched) out.mask |= rule.telemetry_filters;
  if (out.mask == 0) {
    out.mask = kDefaultTelemetryMask;
    out.is_default = true;
  }
  return out;
}

std::uint64_t ParentMark(const std::vector<MatchedRule>& matched) {
  static const wchar_t* const kWidening[] = {
      L"{D0000000-0000-0000-0000-000000000000}", L"{E0000000-0000-0000-0000-000000000000}",
      L"{F0000000-0000-0000-0000-000000000000}", L"{11000000-0000-0000-0000-000000000000}",
      L"{12000000-0000-0000-0000-000000000000}"};
  static const wchar_t* const kConhost[] = {L"{C0000000-0000-0000-0000-000000000000}",
                                            L"{C0000000-0000-0000-0000-000000000001}"};
  std::uint64_t mark = 0x790000;
  for (const auto& rule : matched) {
    for (const auto* id : kConhost)
      if (EqualsNoCase(rule.id, id)) return 0;
  }
  for (const auto& rule : matched) {
    for (const auto* id : kWidening)
      if (EqualsNoCase(rule.id, id)) mark |= 0xE0800000;
  }
  return mark;
}

bool IsBusyByActivity(std::uint64_t count, std::uint64_t seconds) {
  if (seconds == 0) seconds = 1;
  return count > 10 && static_cast<double>(count) / static_cast<double>(seconds) >= 0.9;
}

bool IsExemptFromActivity(const std::wstring& image_path, const std::wstring& command_line) {
  static const wchar_t* const kPrograms[] = {L"%SystemRoot%\\system32\\services.exe",
                                             L"%SystemRoot%\\system32\\wininit.exe",
                                             L"%SystemRoot%\\explorer.exe"};
  for (const auto* program : kPrograms)
    if (EqualsNoCase(image_path, platform::ExpandEnvironmentStrings(program))) return true;
  if (EqualsNoCase(image_path,
                   platform::ExpandEnvironmentStrings(L"%SystemRoot%\\system32\\svchost.exe"))) {
    // "*DcomLaunch*" without regard to case.
    std::wstring lower = command_line;
    for (auto& c : lower) c = static_cast<wchar_t>(std::towlower(c));
    return lower.find(L"dcomlaunch") != std::wstring::npos;
  }
  return false;
}

const char* ArchitectureName(int arch) {
  switch (arch) {
    case kArchUnknown:
      return "Unknown";
    case kArchX86:
      return "x86";
    case kArchX64:
      return "x64";
    default:
      return "Invalid Architecture Type";
  }
}

// ---- the service's side --------------------------------------------------

std::unique_ptr<UmLoader> UserModeApiMonitorServiceHost::CreateLoader(
    const std::wstring& endpoint) {
  return std::make_unique<detail::UmLoaderController>(endpoint, ServiceFolder(), Sensor());
}

DWORD UserModeApiMonitorServiceHost::OpenProcess(DWORD access, DWORD pid,
                                                 platform::security::ProcessHandle* handle) {
  return platform::security::OpenProcess(access, pid, handle);
}

bool UserModeApiMonitorServiceHost::IsCheckedProcess(
    const platform::security::ProcessHandle& process, const ProcessData& checked) {
  std::filesystem::path image;
  if (platform::security::GetProcessHostImagePath(process, &image) != ERROR_SUCCESS) return false;
  const auto path = platform::fs::ToWindowsPath(image);
  return path && EqualsNoCase(*path, checked.ProcessImagePath);
}

int UserModeApiMonitorServiceHost::ProcessArchitecture(const platform::security::ProcessHandle&) {
  // Every process of this system is a 64-bit one on a 64-bit system.
  return Is64BitWindows() ? kArchX64 : kArchX86;
}

HRESULT UserModeApiMonitorServiceHost::QueryUserModeCodeIntegrity(bool* enabled) {
  return QvcommIsUserModeCodeIntegrityEnabled(enabled);
}

void UserModeApiMonitorService::ReadCodeIntegrity() {
  // The only query there is reads the user-mode option; both flags come from it.
  bool values[2] = {false, false};
  const char* const kFailures[2] = {
      "UserModeApiMonitorService: unable to get information about user mode device guard: 0x",
      "UserModeApiMonitorService: unable to get information about kernel mode device guard: 0x"};
  for (int i = 0; i < 2; ++i) {
    const HRESULT hr = host_.QueryUserModeCodeIntegrity(&values[i]);
    if (hr < 0) {
      UMMON_LOG(300) << kFailures[i] << Hex(static_cast<std::uint32_t>(hr));
      values[i] = false;
    }
  }
  umci_ = values[0];
  kmci_ = values[1];
  UMMON_LOG(400) << "UserModeApiMonitorService: UMCI=" << TrueFalseText(umci_)
                 << ", KMCI=" << TrueFalseText(kmci_);
}

std::shared_ptr<UmLoader> UserModeApiMonitorService::Loader() const {
  std::lock_guard lock(mutex_);
  return loader_;
}

bool UserModeApiMonitorService::HasLoader() const {
  return Loader() != nullptr;
}

void UserModeApiMonitorService::ResetLoader(const std::wstring* endpoint) {
  std::lock_guard lock(mutex_);
  loader_.reset();
  if (endpoint) loader_ = host_.CreateLoader(*endpoint);
}

std::vector<MatchedRule> UserModeApiMonitorService::MatchRules(const ProcessData& p) {
  std::shared_ptr<const ExecImageFilter> filter;
  {
    std::lock_guard lock(mutex_);
    filter = filter_;
  }
  std::vector<MatchedRule> out;
  if (!filter_active_.load() || !filter) return out;
  ExecImageFacts facts;
  facts.path = p.ProcessImagePath;
  facts.cmdline = p.Arguments;
  facts.descr = p.FileDescription;
  facts.version = p.FileVersionNumber() ? VersionText(p.FileVersionNumber()) : std::wstring();
  facts.oname = p.OriginalFilename;
  facts.product = p.ProductName;
  facts.md5 = LowerHex(p.MD5);
  facts.sha256 = LowerHex(p.SHA256);
  facts.parentPath = p.ParentImagePath;
  if (auto* sensor = host_.Sensor()) {
    if (auto info = sensor->QueryProcessInformation(p.ProcessId))
      facts.parentCmdline = info->parent_command_line();
  }
  UMMON_LOG(500) << "Match pattern (Inject into process): pid=" << p.ProcessId
                 << ", upid=" << p.UniqueProcessId << "\r\nPath           : " << U8(facts.path)
                 << "\r\ncommandLine    : " << U8(facts.cmdline)
                 << "\r\nfileDescription: " << U8(facts.descr)
                 << "\r\nfileVersion    : " << U8(facts.version)
                 << "\r\norignFileName  : " << U8(facts.oname)
                 << "\r\nproductName    : " << U8(facts.product)
                 << "\r\nproductVersion : \r\nMd5            : " << U8(facts.md5)
                 << "\r\nSha256         : " << U8(facts.sha256)
                 << "\r\nParentPath     : " << U8(facts.parentPath)
                 << "\r\nParentCmdLine  : " << U8(facts.parentCmdline);
  std::vector<ExecImageMatch> matches;
  filter->GetMatchedRules(facts, matches);
  for (auto& m : matches) out.push_back({std::move(m.id), m.telemetryFilters});
  return out;
}

bool UserModeApiMonitorService::ApplyExclusionFilter(const ProcessData& p) {
  const auto matched = MatchRules(p);
  if (matched.empty()) return false;
  const auto mask = CombineTelemetryFilters(matched);
  UMMON_LOG(500) << "Inject into process '" << U8(p.ProcessImagePath)
                 << "' processed with filter: telemetry=0x" << Hex(mask.mask)
                 << ", default=" << TrueFalseText(mask.is_default) << ", pid=" << p.ProcessId;
  auto* sensor = host_.Sensor();
  if (sensor) {
    // One locked read-and-write per process, so the settings pass and the
    // checks never drop each other's bits.
    sensor->OrProcessFlags(p.ProcessId, mask.DriverBits());
    if (mask.MarksParent()) {
      const auto mark = ParentMark(matched);
      if (mark != 0) sensor->OrProcessFlags(p.ParentProcessId, mark);
    }
  }
  return mask.NotInjected();
}

bool UserModeApiMonitorService::IsSuppressedByActivity(const ProcessData& p) {
  auto& cache = host_.ProcessCache();
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> chain;
  if (auto parent = cache.find_by_unique_pid(p.UniqueParentProcessId)) chain.push_back(parent);
  if (auto* sensor = host_.Sensor()) {
    if (auto info = sensor->QueryProcessInformation(p.ParentProcessId)) {
      if (auto grand = cache.find_by_unique_pid(info->parent_unique_pid())) chain.push_back(grand);
    }
  }
  if (chain.empty()) return false;
  {
    const auto& first = chain.front();
    auto& stat = *first->stats().process;
    stat.add();
    UMMON_LOG(500) << "Inject into process '" << U8(p.ProcessImagePath)
                   << "' processed speed: pid=" << p.ProcessId << ", upid=" << p.UniqueProcessId
                   << ", chained pid=" << first->pid() << ", chained upid=" << first->unique_pid()
                   << ", chained path=" << U8(first->image_path()) << "\r\nspeed: " << stat.rate()
                   << ", count=" << stat.count() << ", sec=" << stat.elapsed_seconds();
  }
  for (const auto& member : chain) {
    const auto& stat = *member->stats().process;
    if (!IsBusyByActivity(stat.count(), stat.elapsed_seconds())) continue;
    if (IsExemptFromActivity(member->image_path(), member->command_line())) continue;
    std::uint64_t flags = kActivitySuppressionFlags;
    if (auto* sensor = host_.Sensor()) {
      sensor->OrProcessFlags(p.ProcessId, kActivitySuppressionFlags);
      flags = sensor->QueryProcessFlags(p.ProcessId);
    }
    const auto& s = member->stats();
    UMMON_LOG(500) << "Inject into process '" << U8(p.ProcessImagePath)
                   << "' processed suppressed by activity: telemetry=0x" << Hex(flags)
                   << ", pid=" << p.ProcessId << ", upid=" << p.UniqueProcessId
                   << ", chained pid=" << member->pid() << ", chained upid=" << member->unique_pid()
                   << ", chained path=" << U8(member->image_path())
                   << "\r\nchained registry events: " << s.registry->count()
                   << "\r\nchained file events    : " << s.file->count()
                   << "\r\nchained network events : " << s.network->count()
                   << "\r\nchained console events : " << s.console->count()
                   << "\r\nchained image events   : " << s.image->count()
                   << "\r\nchained process events : " << s.process->count();
    return true;
  }
  return false;
}

bool UserModeApiMonitorService::InjectProcess(const ProcessData& p) {
  const std::string path = U8(p.ProcessImagePath);
  // The handle is never inheritable; it reaches the loader by duplication.
  platform::security::ProcessHandle process;
  if (DWORD error = host_.OpenProcess(kInjectAccess, p.ProcessId, &process))
    throw error::win32exception(error, kServiceSource, __LINE__, "Unable open process");
  // The id is the checked process's only while that process exists: one that
  // names another process is treated as gone.
  if (!host_.IsCheckedProcess(process, p))
    throw error::win32exception(ERROR_INVALID_PARAMETER, kServiceSource, __LINE__,
                                "Unable open process");
  if (auto policy = host_.SignaturePolicy(process)) {
    const std::uint32_t f = *policy;
    INJECT_LOG(500) << "Mitigation signature policy of process '" << path
                    << "', pid=" << p.ProcessId << ", result=0x0:\r\nFlags: 0x" << Hex(f)
                    << "\r\nMicrosoftSignedOnly: " << TrueFalseText(f & 1)
                    << "\r\nStoreSignedOnly: " << TrueFalseText(f & 2)
                    << "\r\nMitigationOptIn: " << TrueFalseText(f & 4)
                    << "\r\nAuditMicrosoftSignedOnly: " << TrueFalseText(f & 8)
                    << "\r\nAuditStoreSignedOnly: " << TrueFalseText(f & 16);
    if (f & 5) {
      INJECT_LOG(500) << "Inject into process '" << path
                      << "' was skipped by mitigation policy: pid=" << p.ProcessId;
      return false;
    }
  }
  INJECT_LOG(400) << "Found process='" << path << "', pid=" << p.ProcessId
                  << ", upid=" << p.UniqueProcessId << ", flags=0x" << Hex(p.Flags)
                  << ImageFields(p) << " to inject";
  const int arch = host_.ProcessArchitecture(process);
  INJECT_LOG(500) << "Inject into process='" << path << "', arch=" << ArchitectureName(arch);
  if (arch == kArchX64) {
    auto loader = Loader();
    const DWORD result = loader ? loader->Inject(process) : kErrorNotFound;
    if (result == 0) {
      INJECT_LOG(500) << "Successfully injected into process='" << path << "'";
    } else {
      INJECT_LOG(200) << "Injected into process='" << path << "' was failed: status=" << result;
    }
    return true;
  }
  // Rewriting the import table of a 32-bit image is not available here.
  INJECT_LOG(200) << "Injected into process='" << path << "' was failed: status=" << kNotSupported;
  return true;
}

std::uint32_t UserModeApiMonitorService::CheckCreateProcess(const ProcessData& p) {
  const std::string path = U8(p.ProcessImagePath);
  try {
    if (p.Flags & kNeverInjectFlags) {
      INJECT_LOG(500) << "Inject into process '" << path
                      << "' was skipped: system or protected process: flags=0x" << Hex(p.Flags)
                      << ImageFields(p);
      return kVerdictAllowValue;
    }
    if (ApplyExclusionFilter(p)) {
      INJECT_LOG(500) << "Inject into process '" << path
                      << "' skipped by filter: pid=" << p.ProcessId;
      return kVerdictAllowValue;
    }
    if (umci_ || kmci_) {
      INJECT_LOG(500) << "Inject into process '" << path
                      << "' was skipped by Device Guard mode: pid=" << p.ProcessId;
      return kVerdictAllowValue;
    }
    if (activity_limit_ != 0 && IsSuppressedByActivity(p)) return kVerdictAllowValue;
    if (!InjectProcess(p)) return kVerdictAllowValue;
  } catch (const std::exception& e) {
    INJECT_LOG(300) << "Inject failed: " << e.what() << ", '" << path << "'";
  }
  INJECT_LOG(400) << "UserModeApiMonitorService: create process verdict=Allow";
  return kVerdictAllowValue;
}

std::uint32_t UserModeApiMonitorService::CheckCreateSection() {
  UMMON_LOG(400) << "UserModeApiMonitorService: create section verdict=Allow";
  return kVerdictAllowValue;
}

std::uint32_t UserModeApiMonitorService::CheckCreateFile() {
  UMMON_LOG(400) << "UserModeApiMonitorService: create file verdict=Allow";
  return kVerdictAllowValue;
}

void UserModeApiMonitorService::DumpProcessMemory(DWORD pid, DWORD dump_type,
                                                  const std::wstring& path) {
  platform::security::ProcessHandle process;
  if (DWORD error = host_.OpenProcess(kProcessQueryInformation, pid, &process))
    throw error::win32exception(error, kServiceSource, __LINE__,
                                "cannot open an existing local process object");
  const int arch = host_.ProcessArchitecture(process);
  if (arch == kArchX64) {
    UMMON_LOG(500) << "Platform: x64";
    auto loader = Loader();
    if (!loader)
      throw ProductError(5, 17, "User Mode API Monitor Service not initialized", kServiceSource,
                         __LINE__);
    if (DWORD status = loader->DumpProcess(pid, dump_type, path))
      throw error::win32exception(status, kServiceSource, __LINE__,
                                  "cannot dump specified process memory");
    return;
  }
  if (arch == kArchX86) {
    UMMON_LOG(500) << "Platform: x86";
    throw error::win32exception(kNotSupported, kServiceSource, __LINE__,
                                "cannot dump specified process memory");
  }
  throw ProductError(5, 6, "unknown process platform/architecture", kServiceSource, __LINE__);
}

}  // namespace VELTA::BL
