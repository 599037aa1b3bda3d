// The proxy provider: which proxy the host uses and which credentials to give
// it, for the service's HTTPS clients. It finds the proxy in the machine's
// WinHTTP setting or the console user's Internet settings, remembers the last
// proxy and credentials in the ProxyProvider section (31) through its
// settings signal, and asks the console user for credentials with the prompt
// program when none are stored. Its public operations never throw.
#pragma once

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/token.h"
#include "settings/settings_ser/connection_settings.h"

namespace VELTA::BL {

class CryptoProvider;

// A primary token of the user of the active console session; the caller
// closes it. Throws error::win32exception naming `source` as its file.
platform::security::Token GetActiveUserToken(const char* source = "proxyprovider");

class ProxyProvider {
 public:
  using SettingsSignal = boost::signals2::signal<void(const Settings::ProxyProviderSettings&)>;
  // The crypto provider feature, looked up when a password is encrypted (the
  // provider is made before it).
  using CryptoSource = std::function<CryptoProvider&()>;

  // How a credential prompt runs.
  struct PromptOptions {
    std::int64_t timeout_seconds = 60;  // the call to the prompt program
    DWORD pause_ms = 1000;              // between the endpoint look-ups
    // Where askcred.exe lies; empty: the main program's folder.
    std::wstring program_folder;
  };

  ProxyProvider(const Settings::ProxyProviderSettings& settings, CryptoSource crypto);
  ProxyProvider(const Settings::ProxyProviderSettings& settings, CryptoSource crypto,
                PromptOptions prompt);
  // Ends a waiting prompt at once.
  ~ProxyProvider();
  ProxyProvider(const ProxyProvider&) = delete;
  ProxyProvider& operator=(const ProxyProvider&) = delete;

  // Emitted with a copy of the whole settings after every store, outside the
  // settings mutex.
  SettingsSignal& signal() { return signal_; }

  std::optional<Settings::HostProxyInfo> ResolveHostProxy();
  // The target is not looked at: the host has one proxy for every target.
  std::optional<Settings::HostProxyInfo> ResolveHostProxy(const std::wstring& target);
  // From the system, without touching the cache. Throws when the console
  // user's token cannot be had.
  std::optional<Settings::HostProxyInfo> DetectHostProxy();
  std::optional<Settings::UserCredentials> GetProxyAuth(const std::wstring& proxy_url);
  std::optional<Settings::UserCredentials> AskCredentials(const Settings::HostProxyInfo& proxy);
  // Forgets the remembered proxy and credentials; section 31 keeps its content
  // until the next store.
  void ClearCache();

  std::optional<Settings::HostProxyInfo> GetStoredProxy() const;
  std::optional<Settings::UserCredentials> GetStoredAuth() const;
  void StoreProxy(const Settings::HostProxyInfo& info);
  void StoreAuth(const Settings::UserCredentials& credentials);

  // "ProxyHost" and "ProxyPort" from a proxy text (proxy:3128,
  // http://proxy:3128/, URL:proxy:3128). Throws ozu::network::UrlSyntaxError,
  // std::invalid_argument "invalid stol argument" or std::out_of_range "stol
  // argument out of range".
  static Settings::HostProxyInfo ProxyInfoFromUrl(const std::wstring& url);

 private:
  void Store(const std::function<void(Settings::ActiveProxy&)>& change);

  SettingsSignal signal_;
  mutable std::mutex settings_mutex_;
  Settings::ProxyProviderSettings settings_;
  std::mutex prompt_mutex_;
  HANDLE stop_event_ = nullptr;
  CryptoSource crypto_;
  PromptOptions prompt_;
};

}  // namespace VELTA::BL
