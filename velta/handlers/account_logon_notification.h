// The feature that reports logons: the logon handler on a consumer of the
// system's security-log session "EventLog-Security", switched by the
// AccountLogon settings section (17). While enabled it keeps the success bit
// of the "Logon" audit subcategory set (never lowering it) and reports every
// logon session that exists at each enabling update.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/guid.h"
#include "settings/settings_ser/account_logon_settings.h"
#include "tool/etw/tracer.h"
#include "velta/detail/settings_signals.h"
#include "velta/handlers/account_logon_handler.h"

namespace VELTA::BL {

class AccountLogonHost : public AccountLogonContext {
 public:
  virtual SettingsSignalCommutator& SignalCommutator() = 0;
  // False when the settings manager cannot give the section.
  virtual bool GetSettings(Settings::AccountLogonSettings& out) = 0;
  // The provider's GUID by its name (the provider list's look-up by default).
  virtual GUID FindProvider(const std::wstring& name);
};

class AccountLogonNotification {
 public:
  static constexpr const wchar_t* kSessionName = L"EventLog-Security";
  static constexpr const wchar_t* kProviderName = L"Microsoft-Windows-Security-Auditing";
  static constexpr std::uint32_t kSection = 17;

  explicit AccountLogonNotification(AccountLogonHost& host);
  ~AccountLogonNotification();

  // Subscribes the handler (unless legacy), connects to the settings signal
  // and applies the settings; subscription and connection failures raise.
  void InitComplete();
  // Never throws.
  void OnSettingsChanged();
  // Raises the success bit of logon auditing when enabled. Never throws.
  void AdjustAuditPolicy(bool enabled);
  void Shutdown();
  void OnSectionChanged(std::uint32_t section);

  bool enabled() const { return enabled_.load() != 0; }
  bool running() const { return tracer_.is_running(); }
  const std::shared_ptr<AccountLogonHandler>& handler() const { return handler_; }

 private:
  void ReportLoggedOnSessions();

  std::recursive_mutex mutex_;
  AccountLogonHost& host_;
  std::shared_ptr<AccountLogonHandler> handler_;
  std::atomic<std::uint8_t> enabled_{0};
  etw::tracer tracer_;
  SignalConnection connection_;
  bool legacy_;
};

}  // namespace VELTA::BL
