/*
 * Reads single values from the Install and Environment keys under HKEY_LOCAL_MACHINE, writes one
 * of them back, and turns missing or unreadable data into fallback answers. Small helpers in the
 * unnamed namespace open a key and read a number or a text; ReadEnvironment adds the shared path
 * for switches and limits, where the caller supplies the conversion and the log lines. No call
 * depends on an earlier one, so a changed value is seen at the next read. The rest compares
 * version texts, reads the machine GUID, queries installed patches and resolves the local IPv4
 * address.
 */
#include "velta/registry_const_provider.h"

#include <cwchar>
#include <exception>
#include <optional>
#include <sstream>

#include "component/process/constants.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/net/addrinfo.h"
#include "platform/registry/registry.h"
#include "platform/threading/sync.h"
#include "settings/status/installed_patches.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"
#include "velta/detail/update_mode.h"

namespace VELTA {

namespace {

namespace reg = platform::registry;

constexpr wchar_t kInstallKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";
constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";
// Serves twice: as the answer when no decorated version is stored, and as the lower bound below
// which GetProductVersionW does not go.
constexpr const wchar_t* kBuiltinVersion = BL::constants::kProductVersion;
constexpr wchar_t kZeroGuid[] = L"00000000-0000-0000-0000-000000000000";

std::string Narrow(const std::wstring& text) {
  return platform::WideToAnsi(text);
}

// The key for reading, or nullopt when it cannot be opened.
std::optional<winapi::scoped_reg_key> OpenKey(const wchar_t* path, REGSAM access = reg::KEY_READ) {
  HKEY key = nullptr;
  // A refused access ends here just like a missing key, so callers of this helper see one "no key"
  // case and cannot tell the two apart. Code that needs the reason uses OpenKeyChecked.
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, access, &key) != ERROR_SUCCESS)
    return std::nullopt;
  return winapi::scoped_reg_key(key);
}

// Opens or raises the Win32 error.
winapi::scoped_reg_key OpenKeyChecked(const wchar_t* path, REGSAM access = reg::KEY_READ) {
  return winapi::scoped_reg_key(winapi::reg_open_key_checked(HKEY_LOCAL_MACHINE, path, access));
}

// A number value: nullopt when absent; any type of at most four bytes, read
// little-endian into zero; longer values raise ERROR_INVALID_PARAMETER.
std::optional<std::uint32_t> ReadNumber(HKEY key, const wchar_t* name) {
  return winapi::reg_query_number(key, name);
}

// A text value of any type up to its first NUL; nullopt when absent.
std::optional<std::wstring> ReadText(HKEY key, const wchar_t* name) {
  // The flag keeps a stored empty text apart from an absent value: the first comes back as an
  // empty string, the second as nullopt.
  bool found = false;
  std::wstring text = winapi::reg_query_value(key, name, found);
  if (!found) return std::nullopt;
  return text;
}

// An Environment switch or limit: the value, or the default with the reason.
template <class Value, class Convert, class Logged, class Defaulted>
Value ReadEnvironment(const wchar_t* name, Value fallback, Convert convert, Logged logged,
                      Defaulted defaulted) {
  // Three ways lead to the default, and each leaves its own reason here: the key did not open, the
  // value is absent, or something in the block threw.
  std::string reason;
  try {
    if (auto key = OpenKey(kEnvironmentKey)) {
      if (auto number = ReadNumber(*key, name)) {
        // Conversion and logging run inside the try block, so an exception from either also ends
        // in the default instead of reaching the caller.
        const Value value = convert(*number);
        logged(value);
        return value;
      }
      reason = "no value";
    } else {
      reason = "no environment";
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  defaulted(reason);
  return fallback;
}

// The parts of a dotted version; nullopt when the text is not one.
std::optional<std::vector<unsigned long>> VersionParts(const std::wstring& text) {
  std::vector<unsigned long> parts;
  std::size_t at = 0;
  while (true) {
    // A trailing dot is caught too: for "3." the search restarts at the end of the text, yields an
    // empty part, and the whole text is refused.
    std::size_t end = text.find(L'.', at);
    const std::wstring part = text.substr(at, end == std::wstring::npos ? end : end - at);
    // Nine digits is the limit because 999999999 still fits an unsigned long of 32 bits, so the
    // sum below cannot overflow; a ten-digit part such as 4294967296 would not fit.
    if (part.empty() || part.size() > 9) return std::nullopt;
    unsigned long value = 0;
    for (wchar_t c : part) {
      if (c < L'0' || c > L'9') return std::nullopt;
      value = value * 10 + static_cast<unsigned long>(c - L'0');
    }
    parts.push_back(value);
    if (end == std::wstring::npos) break;
    at = end + 1;
  }
  return parts;
}

}  // namespace

const wchar_t* RegistryConstProvider::InstallConfigKeyPath() {
  return kInstallKey;
}
const wchar_t* RegistryConstProvider::EnvironmentKeyPath() {
  return kEnvironmentKey;
}

std::uint64_t RegistryConstProvider::GetBasesUpdateTime() {
  constexpr std::uint64_t kTicks = 10'000'000;
  try {
    VELTA_BL_LOG(500) << "Read bases update time";
    if (auto key = OpenKey(kEnvironmentKey)) {
      const std::uint32_t seconds = ReadNumber(*key, L"BasesUpdateTime").value_or(0);
      VELTA_BL_LOG(500) << "Read bases update time = " << seconds;
      // kTicks is 64 bits wide, so the multiplication is done in 64 bits and a full 32-bit count
      // of seconds does not overflow: a stored 5 gives 50,000,000.
      if (seconds != 0) return seconds * kTicks;
    }
    VELTA_BL_LOG(500) << "Read bases update time use install time";
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get last update time id: " << e.what();
  }
  return static_cast<std::uint64_t>(GetInstallTime()) * kTicks;
}

void RegistryConstProvider::SetBasesUpdateTime(std::uint64_t time) {
  try {
    // A missing Environment key is left missing: the time is dropped without a log line rather
    // than creating the key.
    if (!winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kEnvironmentKey)) return;
    auto key = OpenKeyChecked(kEnvironmentKey,
                              reg::KEY_READ | reg::KEY_CREATE_SUB_KEY | reg::KEY_SET_VALUE);
    // The registry holds whole seconds, so the fraction is cut: 15,000,000 ticks are stored as 1
    // and read back as 10,000,000. A time under one second is stored as 0, which
    // GetBasesUpdateTime treats as no value.
    const DWORD seconds = static_cast<DWORD>(time / 10'000'000);
    if (LONG rc = reg::SetDwordValue(key, L"BasesUpdateTime", seconds); rc != ERROR_SUCCESS)
      throw winapi::last_error(static_cast<DWORD>(rc), __LINE__, __FILE__);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get last update time id: " << e.what();
  }
}

bool RegistryConstProvider::IsRetrospectiveIocScanEnabled() {
  return ReadEnvironment(
      L"RetrospectiveIoCScan", false, [](std::uint32_t v) { return v != 0; },
      [](bool on) {
        VELTA_BL_LOG(500) << "System Monitor Agent: retrospective IoC scan = "
                          << (on ? "always" : "default");
      },
      [](const std::string& reason) {
        VELTA_BL_LOG(400) << "System Monitor Agent: retrospective IoC scan = default, reason = "
                          << reason;
      });
}

// Only the value's presence counts, whatever its type and data.
bool RegistryConstProvider::GetServerProfile() {
  auto key = OpenKey(kEnvironmentKey);
  return key && winapi::reg_value_exists(*key, L"ServerProfile");
}

bool RegistryConstProvider::IsSvmUpdateMode() {
  return BL::ReadSvmUpdateMode();
}

bool RegistryConstProvider::IsUniqueSensorIdEnabled() {
  try {
    auto key = OpenKey(kEnvironmentKey);
    const bool on = key && ReadNumber(*key, L"EnableUniqueSensorId").value_or(0) != 0;
    VELTA_BL_LOG(400) << "Use unique sensor id value:" << on;
    return on;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read Uniaque sensor id value: " << e.what();
    return false;
  }
}

bool RegistryConstProvider::IsKillChainEnabled() {
  return ReadEnvironment(
      L"EnableKillChain", false, [](std::uint32_t v) { return v != 0; },
      [](bool on) {
        VELTA_BL_LOG(500) << "System Monitor Agent: kill chain " << (on ? "enabled" : "disabled")
                          << ".";
      },
      [](const std::string& reason) {
        VELTA_BL_LOG(400) << "System Monitor Agent: kill chain disabled, reason = " << reason;
      });
}

std::uint32_t RegistryConstProvider::GetEventsExpirationTimeout() {
  constexpr std::uint32_t kDefaultDays = 7;
  // Used when the value is present but 0: the default callback does not run then, so this text
  // stays. When the key or value is missing or the read fails, the callback replaces it with the
  // actual reason.
  std::string reason = "value set to 0 (zero)";
  // The fallback passed in is 0, not 7, so a stored 0 and a failed read meet in the single default
  // branch below.
  const std::uint32_t days = ReadEnvironment(
      L"EventsExpirationTimeout", std::uint32_t{0}, [](std::uint32_t v) { return v; },
      [](std::uint32_t) {}, [&](const std::string& why) { reason = why; });
  if (days != 0) {
    VELTA_BL_LOG(500) << "System Monitor Agent: kill chain events expiration timeout set to "
                      << days << " days.";
    return days;
  }
  VELTA_BL_LOG(500)
      << "System Monitor Agent: kill chain events expiration timeout set to (default) "
      << kDefaultDays << " days, reason = " << reason;
  return kDefaultDays;
}

std::uint32_t RegistryConstProvider::GetMdrNetworkConnectionEventsLimit() {
  return ReadEnvironment(
      L"MDRNetworkConnectionEventsLimit", std::uint32_t{1000}, [](std::uint32_t v) { return v; },
      [](std::uint32_t v) {
        VELTA_BL_LOG(500) << "System Monitor Agent: MDR network connection events limit = " << v;
      },
      [](const std::string& reason) {
        VELTA_BL_LOG(400) << "System Monitor Agent: MDR network connection events limit = 1000 "
                             "(default), reason = "
                          << reason;
      });
}

std::uint32_t RegistryConstProvider::GetMdrWelEventsLimit() {
  return ReadEnvironment(
      L"MDRWELEventsLimit", std::uint32_t{500}, [](std::uint32_t v) { return v; },
      [](std::uint32_t v) {
        VELTA_BL_LOG(500) << "System Monitor Agent: MDR WEL events limit = " << v;
      },
      [](const std::string& reason) {
        VELTA_BL_LOG(400) << "System Monitor Agent: MDR WEL events limit = 500 (default), reason = "
                          << reason;
      });
}

bool IsOwnTelemetryEnabled() {
  // This text survives when the key opens but the value is absent; a key that does not open throws
  // and supplies its own text.
  std::string reason = "no value";
  try {
    auto key = OpenKeyChecked(kEnvironmentKey);
    if (auto value = ReadNumber(key, L"EnableCollectTelemetry")) {
      const bool on = *value != 0;
      VELTA_BL_LOG(500) << "System Monitor Agent: own telemetry " << (on ? "enabled" : "disabled")
                        << ".";
      return on;
    }
  } catch (const std::exception& e) {
    reason = e.what();
  }
  VELTA_BL_LOG(400) << "System Monitor Agent: own telemetry disabled, reason = " << reason;
  return false;
}

std::optional<std::uint32_t> RegistryConstProvider::ReadEnvironmentNumber(const wchar_t* name) {
  auto key = OpenKey(kEnvironmentKey);
  if (!key) return std::nullopt;
  return ReadNumber(*key, name);
}

std::optional<std::wstring> RegistryConstProvider::ReadEnvironmentText(const wchar_t* name) {
  auto key = OpenKey(kEnvironmentKey);
  if (!key) return std::nullopt;
  return ReadText(*key, name);
}

bool RegistryConstProvider::IsUdpTransferTelemetryDisabled() {
  try {
    auto key = OpenKeyChecked(kEnvironmentKey);
    auto value = ReadNumber(key, L"DisableUdpTransferTelemetry");
    if (!value) return false;
    const bool disabled = *value != 0;
    VELTA_BL_LOG(500) << "System Monitor Agent: udp telemetry "
                      << (disabled ? "disabled" : "enabled") << ".";
    return disabled;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(400) << "System Monitor Agent: udp telemetry enabled, reason = " << e.what();
    return false;
  }
}

std::wstring RegistryConstProvider::GetApplicationVersion() {
  try {
    auto key = OpenKeyChecked(kInstallKey);
    const std::wstring version = ReadText(key, L"Version").value_or(std::wstring());
    VELTA_BL_LOG(500) << "Application version: " << Narrow(version);
    return version;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read application version: " << e.what();
    return std::wstring();
  }
}

std::wstring RegistryConstProvider::GetDecoratedProductVersion() {
  try {
    auto key = OpenKey(kInstallKey);
    if (!key) throw std::runtime_error("key not found");
    const std::wstring version = ReadText(*key, L"OrsaVersion").value_or(std::wstring());
    if (version.empty()) throw std::runtime_error("empty value");
    return version;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "Unable to get decorated product version: " << e.what();
    return kBuiltinVersion;
  }
}

std::int64_t RegistryConstProvider::GetInstallTime() {
  try {
    auto key = OpenKey(kInstallKey);
    if (!key) return 0;
    return ReadNumber(*key, L"InstallTime").value_or(0);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get product install time: " << e.what();
    // Absent data answers 0, but a read that throws answers the current time, so a caller that
    // sees a recent time cannot take it as proof of a stored value.
    return platform::FileTimeToUnixSeconds(platform::CurrentClock()->NowFileTime());
  }
}

GUID RegistryConstProvider::GetInstallId() {
  try {
    auto key = OpenKey(kInstallKey);
    if (!key)
      throw std::runtime_error(
          "Unable to open path from RegistryConstProvider::InstallConfigKeyPath()");
    const std::wstring text = ReadText(*key, L"InstallID").value_or(std::wstring());
    if (text.empty()) throw std::runtime_error("InstallID is empty");
    // The RPC parser: the GUID's text without braces.
    auto guid = text.front() == L'{' ? std::nullopt : platform::ParseGuid(text);
    if (!guid) throw std::runtime_error("UuidFromString failed: " + Narrow(text));
    return *guid;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get product installation id: " << e.what();
    // The zero GUID is used like a real one by RemediationActionCenter, which formats it and seeds
    // its generator from it, so installations without an ID share one seed.
    return GUID{};
  }
}

std::uint32_t RegistryConstProvider::GetInstallLcid() {
  try {
    auto key = OpenKey(kInstallKey);
    if (!key) return 0;
    return ReadNumber(*key, L"InstallLCID").value_or(0);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get product install LCID: " << e.what();
    // A failed read answers 1033, while a missing key or value answers 0 above; callers can meet
    // either.
    return 1033;
  }
}

std::wstring RegistryConstProvider::GetInstallPlatformType() {
  try {
    auto key = OpenKey(kInstallKey);
    if (!key) return std::wstring();
    return ReadText(*key, L"InstallPlatformType").value_or(std::wstring());
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "unable to get product platform: " << e.what();
    return std::wstring();
  }
}

std::wstring GetProductVersion() {
  return kBuiltinVersion;
}

bool IsLaterVersion(const std::wstring& a, const std::wstring& b) {
  auto left = VersionParts(a);
  auto right = VersionParts(b);
  if (!left || !right) return false;
  const std::size_t n = std::max(left->size(), right->size());
  left->resize(n, 0);
  right->resize(n, 0);
  // Vectors compare element by element from the left: {3, 12, 1, 399} is later than {3, 9, 0, 0}
  // because 12 exceeds 9. Equal versions give false.
  return *left > *right;
}

// Compared as numbers part by part: as text "3.9" would beat "3.12.1.399".
// A value that is no version at all leaves the built-in one.
std::wstring GetProductVersionW() {
  const std::wstring installed = RegistryConstProvider::GetApplicationVersion();
  if (installed.empty() || !IsLaterVersion(installed, kBuiltinVersion)) return kBuiltinVersion;
  return installed;
}

std::wstring GetMachineGuid() {
  try {
    // The 64-bit view is asked for by flag, because a 32-bit process would otherwise be redirected
    // to the 32-bit part of SOFTWARE.
    auto key = OpenKeyChecked(kCryptographyKey, reg::KEY_READ | reg::KEY_WOW64_64KEY);
    return ReadText(key, L"MachineGuid").value_or(std::wstring());
  } catch (const std::exception&) {
    return kZeroGuid;
  }
}

std::wstring GetMachineGuidString() {
  return GetMachineGuid();
}

Settings::RecordList<Settings::Nelmor> GetInstalledPatches() {
  return Settings::QueryInstalledPatches(Settings::kProductCode);
}

namespace util {
std::wstring GetLocalIpv4Address() {
  // This special name makes the Windows resolver return the addresses registered for the local
  // computer, so no host name has to be looked up first.
  return network::resolve_first_ipv4_address(L"..localmachine");
}
}  // namespace util

}  // namespace VELTA

namespace network {

std::wstring resolve_first_ipv4_address(const std::wstring& host) {
  namespace net = platform::net;
  const net::AddrInfoHints hints{net::AF_INET_W, net::SOCK_STREAM_W, net::IPPROTO_TCP_W};
  std::vector<net::AddrInfo> answers;
  int rc = net::GetAddrInfoW(host, hints, &answers);
  // A different error code ends the loop at once. If the resolver stays busy, the waits of 900/3,
  // 900/2 and 900/1 add up to 1650 ms during which the calling thread is blocked.
  for (int retries = 3; rc == net::WSATRY_AGAIN && retries > 0; --retries) {
    platform::threading::Sleep(static_cast<DWORD>(900 / retries));
    rc = net::GetAddrInfoW(host, hints, &answers);
  }
  if (rc != 0 || answers.empty()) return std::wstring();
  return net::AddressToString(answers.front());
}

}  // namespace network

namespace winapi {

std::pair<bool, bool> read_dword_flag(HKEY key, const std::wstring& name) {
  // Of the four combinations, absent but non-zero cannot occur: an absent value counts as 0 and
  // gives {false, false}, a stored 0 gives {true, false}, a stored 5 gives {true, true}. A value
  // longer than four bytes raises.
  auto value = VELTA::ReadNumber(key, name.c_str());
  return {value.has_value(), value.value_or(0) != 0};
}

}  // namespace winapi
