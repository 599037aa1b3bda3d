#include "velta/updates/updater_settings.h"

#include <cmath>
#include <stdexcept>

#include "component/ozu/exception.h"
#include "platform/base/locale.h"
#include "platform/base/os_identity.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "tool/system/system_version.h"
#include "tool/system/wow64.h"

namespace VELTA {

std::wstring LcidToLanguageTag(std::uint32_t lcid) {
  if (lcid == 0) return {};
  wchar_t language[16] = {};
  wchar_t country[16] = {};
  if (platform::GetLocaleInfo(lcid, platform::LOCALE_SISO639LANGNAME, language, 16) == 0) return {};
  if (platform::GetLocaleInfo(lcid, platform::LOCALE_SISO3166CTRYNAME, country, 16) == 0) return {};
  return std::wstring(language) + L"-" + country;
}

}  // namespace VELTA

namespace VELTA::BL {

namespace {

// A failed check of the settings conversion, with its text; the code is the
// framework's invalid-argument code.
[[noreturn]] void CheckFailed(const char* text, int line) {
  throw ozu::CheckResultFailedException("velta\\detail\\updater\\updatersettings", line,
                                        0x80000046u, platform::Utf8ToWide(text));
}

}  // namespace

updater::UpdaterSettings UpdaterSettings() {
  updater::UpdaterSettings settings;
  settings.sources.push_back({2, L"", L"", false});
  settings.base_folder = L"%BaseFolder%";
  settings.data_folder = L"%DataFolder%";
  settings.temp_folder = L"%DataFolder%/temp/";
  settings.index_path = L"index/u1313g.xml";
  settings.configuration_path = L"updates/upd/updcfg2.xml";
  return settings;
}

std::vector<updater::UpdateSource> MakeUpdateSources(const Settings::UpdateSourceOptions& options,
                                                     bool proxy_for_servers,
                                                     bool proxy_for_custom) {
  std::vector<updater::UpdateSource> sources;
  switch (options.SourceType) {
    case Settings::UpdateSourceType::ManagementServer:
      sources.push_back({0, L"", L"", false});
      break;
    case Settings::UpdateSourceType::UpdateServers:
      sources.push_back({7, L"", L"", proxy_for_servers});
      break;
    case Settings::UpdateSourceType::Custom:
      for (const auto& custom : options.CustomSources)
        if (custom && custom->Enabled) sources.push_back({3, custom->Url, L"", proxy_for_custom});
      break;
  }
  if (options.UseQVServersWhenUnavailable) sources.push_back({2, L"", L"", proxy_for_servers});
  return sources;
}

std::int32_t UpdaterSettingsConvertor(const Settings::ConnectionOptions& options) {
  switch (options.ProxySettings.Authentication.Type) {
    case 0:
      return options.ProxyUsage == Settings::ProxyUsageType::AutoDetect ? 7 : 0;
    case 1:
      return 2;
    case 2:
      return 1;
    case 3:
      return 4;
    default:
      CheckFailed("Unknown proxy authentication specified", __LINE__);
  }
}

void FillUpdaterSettings(updater::UpdaterSettings& settings, const std::wstring& base_folder,
                         const std::wstring& temp_folder, const std::wstring& data_folder,
                         const Settings::UpdateCommonSettings& common,
                         const Settings::ConnectionOptions& connection,
                         const std::wstring& index_path, const std::wstring& configuration_path) {
  settings.value7 = 2;
  settings.temp_folder = temp_folder;
  settings.base_folder = base_folder;
  settings.data_folder = data_folder;
  const bool a = common.ConnectionOptions.UseProxyForQVServers;
  const bool b = common.ConnectionOptions.UseProxyForCustomSources;
  settings.sources = MakeUpdateSources(common.SourceOptions, a, b);
  if (a || b) settings.proxy_authentication = UpdaterSettingsConvertor(connection);
  settings.preferred_country = common.ConnectionOptions.PreferredCountry;
  settings.value4 = 0;
  settings.index_path = index_path;
  settings.configuration_path = configuration_path;
}

network_services::UpdaterProxySettings ConvertProxySettings(
    const Settings::ConnectionOptions& options, const CredentialsCallback& decrypt) {
  network_services::UpdaterProxySettings out;
  switch (options.ProxyUsage) {
    case Settings::ProxyUsageType::Direct:
      out.usage = 0;
      out.auto_detect = false;
      break;
    case Settings::ProxyUsageType::AutoDetect:
      out.usage = 2;
      out.auto_detect = true;
      break;
    case Settings::ProxyUsageType::Manual:
      out.usage = 1;
      out.auto_detect = false;
      out.server = options.ProxySettings.Server;
      out.port = static_cast<std::uint16_t>(options.ProxySettings.Port);
      break;
    default:
      CheckFailed("Unknown proxy usage type", __LINE__);
  }
  const auto& authentication = options.ProxySettings.Authentication;
  if (authentication.Type == 2 || authentication.Type == 3) {
    out.user = authentication.User;
    if (!authentication.Password.empty() && decrypt)
      out.password = decrypt(authentication.Password);
  }
  out.authentication = (authentication.Type == 1 || authentication.Type == 3)
                           ? 2
                           : (authentication.Type == 2 ? 1 : 0);
  out.flag = 1;
  out.use_proxy_for_local = !options.BypassLocalAddresses;
  out.cache_timeout = options.CacheTimeout;
  out.reserved = 0;
  out.error_cache_timeout = options.CacheErrorResolvingTimeout;
  return out;
}

std::vector<std::wstring> MakeUpdateComponentList(const Settings::UpdateBasesSettings& settings) {
  std::vector<std::wstring> components = {L"Updater", L"QEL", L"FERROW", L"VXSCRL", L"SCO"};
  if (settings.ModulesSettings.CheckModulesUpdates ||
      settings.ModulesSettings.DownloadPlannedUpdatesInfo)
    components.push_back(L"VELTA3");
  return components;
}

std::uint32_t TargetBucket(const std::wstring& id_text) {
  std::uint32_t h = 5381;
  for (char16_t c : platform::ToUtf16(id_text)) h = h * 33 + c;
  return static_cast<std::uint32_t>(static_cast<double>(h) / 4294967295.0 * 262143.0 + 0.5);
}

std::wstring GetUpdateOsName() {
  const SystemVersionInfo info;
  if (!info.Valid) throw std::runtime_error("Failed to get OS information");
  std::wstring name = L"Win";
  const auto& v = info.VersionInfo;
  constexpr DWORD kPlatformNt = 2;
  if (v.dwPlatformId != kPlatformNt) return name;
  const bool workstation = v.wProductType == platform::VER_NT_WORKSTATION;
  const DWORD major = v.dwMajorVersion;
  const DWORD minor = v.dwMinorVersion;
  if (major == 5 && minor == 0) return name + L"-2000";
  if (info.IsWindowsXp()) {
    name += L"-XP";
    if (info.SystemInfo.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64)
      name += L"x64";
    return name;
  }
  if (info.IsWindowsServer2003()) {
    name += L"-2003";
    if (platform::GetSystemMetrics(platform::SM_SERVERR2) != 0) name += L"-R2";
    return name;
  }
  if (info.IsWindowsVista()) return name + L"-Vista";
  if (info.IsWindows7()) return name + L"-7";
  if (info.IsWindows8()) return name + L"-8";
  if (info.IsWindows81()) return name + L"-81";
  if (info.IsWindows10()) return name + L"-1000-W-0";
  const bool below_61 = major < 6 || (major == 6 && minor < 1);
  if (below_61 && !(major == 6 && minor == 0 && !workstation)) return name;
  if (workstation) return name + L"-7";
  if (major == 6 && minor == 1) return name + L"-2008-R2";
  if (major == 6 && minor == 2) return name + L"-2012";
  if (major == 6 && minor == 3) return name + L"-2012R2";
  if (major == 10 && minor == 0) return name + L"-1000-S-0";
  return name + L"-2008";
}

std::wstring MakeUpdateTarget(const std::wstring& version, const std::wstring& language,
                              const std::wstring& id_text,
                              const std::vector<std::wstring>& components) {
  std::wstring target = L"App=VELTA " + version;
  if (!language.empty()) target += L":Lang=" + language;
  target += L":OS=" + GetUpdateOsName();
  target += L":Arch=i386";
  if (!id_text.empty()) {
    target += L":Target=" + std::to_wstring(TargetBucket(id_text));
    target += L":SysArch=";
    target += winapi::is_wow64() ? L"x64" : L"i386";
  }
  for (std::size_t i = 0; i < components.size(); ++i)
    target += (i == 0 ? L":ComponentID=" : L";") + components[i];
  return target;
}

}  // namespace VELTA::BL
