// The records every update engine task is made from: the engine settings
// (folders, index and configuration paths, sources, proxy authentication,
// preferred country), the task parameters with the update target text, and
// the network services' proxy settings converted from the product's
// connection options.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/settings_ser/connection_settings.h"
#include "settings/tasks/update_task_settings.h"

namespace updater {

struct UpdateSource {
  std::int32_t type = 0;
  std::wstring url;
  std::wstring reserved;  // always empty
  bool use_proxy = false;
};

// The engine settings record, fields in the engine's order.
struct UpdaterSettings {
  std::vector<UpdateSource> sources;
  std::int32_t proxy_authentication = 0;
  std::wstring base_folder;
  std::wstring data_folder;
  std::wstring temp_folder;
  std::wstring text4;
  std::wstring text5;
  std::wstring index_path;
  std::wstring configuration_path;
  std::wstring text8;
  std::int32_t value4 = 0;
  std::wstring preferred_country;
  bool flag1 = true;
  bool flag2 = true;
  std::wstring text6;
  std::int32_t value7 = 0;
};

struct EngineTaskParameters {
  std::wstring target;
  bool flags[4] = {false, true, true, true};
  std::int32_t value = 1;
  // The bases-update variant's extra value.
  std::int32_t bases_value = 0;
};

}  // namespace updater

namespace network_services {

// The network services' proxy settings of an update run, converted from the
// connection options. (The cloud client's record of the same services has
// another layout and keeps the name ProxySettingsProviderSettings.)
struct UpdaterProxySettings {
  std::int32_t usage = 0;  // 0 no proxy, 1 the given server, 2 automatic detection
  std::wstring server;
  std::uint16_t port = 0;
  bool auto_detect = false;
  std::int32_t authentication = 0;
  std::wstring user;
  std::wstring password;
  std::int32_t flag = 0;
  bool use_proxy_for_local = false;
  std::uint32_t cache_timeout = 0;
  std::int32_t reserved = 0;
  std::uint32_t error_cache_timeout = 0;
};

}  // namespace network_services

namespace VELTA {
// The ISO 639 language name, "-" and the ISO 3166 country name of a locale
// id ("en-US"); empty for 0 or when a lookup fails.
std::wstring LcidToLanguageTag(std::uint32_t lcid);
}  // namespace VELTA

namespace VELTA::BL {

// The engine's defaults ("%BaseFolder%", "index/u1313g.xml", one source of
// type 2, ...).
updater::UpdaterSettings UpdaterSettings();

// The source list of a task's source options; A proxies the maker's servers,
// B the custom sources.
std::vector<updater::UpdateSource> MakeUpdateSources(const Settings::UpdateSourceOptions& options,
                                                     bool proxy_for_servers, bool proxy_for_custom);

// The engine's proxy authentication kind; a check failure "Unknown proxy
// authentication specified" for a type outside 0-3.
std::int32_t UpdaterSettingsConvertor(const Settings::ConnectionOptions& options);

// Fills the settings record for an engine task (folders, sources, proxy
// authentication, preferred country, index and configuration paths).
void FillUpdaterSettings(updater::UpdaterSettings& settings, const std::wstring& base_folder,
                         const std::wstring& temp_folder, const std::wstring& data_folder,
                         const Settings::UpdateCommonSettings& common,
                         const Settings::ConnectionOptions& connection,
                         const std::wstring& index_path, const std::wstring& configuration_path);

// Decrypts a stored proxy password.
using CredentialsCallback = std::function<std::wstring(const std::vector<std::uint8_t>&)>;
network_services::UpdaterProxySettings ConvertProxySettings(
    const Settings::ConnectionOptions& options, const CredentialsCallback& decrypt);

// "Updater", "QEL", "FERROW", "VXSCRL", "SCO" and "VELTA3" when modules or
// planned updates are checked.
std::vector<std::wstring> MakeUpdateComponentList(const Settings::UpdateBasesSettings& settings);

// 5381-based hash of the UTF-16 units scaled into 0..262143.
std::uint32_t TargetBucket(const std::wstring& id_text);
// "Win" and the system's suffix ("-1000-W-0", "-2008-R2", ...); a runtime
// error "Failed to get OS information" when the version cannot be read.
std::wstring GetUpdateOsName();
// "App=VELTA <version>[:Lang=..]:OS=..:Arch=i386[:Target=..:SysArch=..][:ComponentID=..;..]"
std::wstring MakeUpdateTarget(const std::wstring& version, const std::wstring& language,
                              const std::wstring& id_text,
                              const std::vector<std::wstring>& components);

}  // namespace VELTA::BL
