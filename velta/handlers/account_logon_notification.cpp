#include "velta/handlers/account_logon_notification.h"

#include <cstdio>
#include <sstream>

#include "platform/base/os_identity.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "tool/etw/provider_list.h"
#include "tool/system/audit_policy.h"
#include "tool/system/error.h"
#include "tool/system/logon_sessions.h"
#include "tool/system/token_privileges.h"
#include "velta/handlers/handler_support.h"
#include "velta/logon_session.h"
#include "velta/messages/logon_messages.h"

namespace VELTA::BL {
namespace {

std::string Hex8(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", value);
  return text;
}

}  // namespace

GUID AccountLogonHost::FindProvider(const std::wstring& name) {
  return etw::provider_list::instance().find_provider_uuid(name);
}

AccountLogonNotification::AccountLogonNotification(AccountLogonHost& host)
    : host_(host),
      handler_(std::make_shared<AccountLogonHandler>(host)),
      tracer_(kSessionName, etw::tracer_mode::consumer, 0),
      legacy_(platform::GetOsIdentity().major_version < 6) {}

AccountLogonNotification::~AccountLogonNotification() {
  connection_.Disconnect();
}

void AccountLogonNotification::InitComplete() {
  if (!legacy_) {
    etw::subscription subscription(host_.FindProvider(kProviderName));
    subscription.level = 5;
    subscription.MatchAnyKeyword = 0;
    subscription.MatchAllKeyword = 0;
    subscription.consumers.push_back(handler_);
    tracer_.turn_on(subscription);
  }
  connection_ =
      host_.SignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
        OnSectionChanged(static_cast<std::uint32_t>(signal.section));
      });
  OnSettingsChanged();
  if (tracer_.is_running()) {
    try {
      tracer_.log_trace_info(tracer_.query_session());
    } catch (const std::exception& e) {
      HANDLER_LOG(200) << "AccountLogonNotification::InitComplete query tracer inforamtion failed: "
                       << e.what();
    }
  }
}

void AccountLogonNotification::OnSectionChanged(std::uint32_t section) {
  if (section == kSection) OnSettingsChanged();
}

void AccountLogonNotification::OnSettingsChanged() {
  try {
    Settings::AccountLogonSettings settings;
    if (!host_.GetSettings(settings)) {
      HANDLER_LOG(200) << "Unable to load AccountLogonSettings";
      throw std::runtime_error("AccountLogonSettings reload settings was failed");
    }
    const bool enabled = settings.Enable.Get() && host_.MessageBrokerProxy().IsActive();
    AdjustAuditPolicy(enabled);
    enabled_.store(enabled ? 1 : 0);
    if (tracer_.is_running() && !enabled) {
      if (!legacy_) {
        tracer_.turn_off();
        HANDLER_LOG(400) << "AccountLogonNotification stopped";
      } else {
        HANDLER_LOG(300)
            << "AccountLogonNotification not stopped: need implemetation for Windows XP";
      }
    } else if (!tracer_.is_running() && enabled) {
      if (!legacy_) {
        tracer_.start();
        HANDLER_LOG(400) << "AccountLogonNotification started";
      } else {
        HANDLER_LOG(300)
            << "AccountLogonNotification not started: need implemetation for Windows XP";
      }
    }
    if (enabled) ReportLoggedOnSessions();
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "AccountLogonNotification::OnSettingsChanged faild: " << e.what();
  }
}

void AccountLogonNotification::AdjustAuditPolicy(bool enabled) {
  if (!enabled) return;
  try {
    winapi::token_privileges security({L"SeSecurityPrivilege"});
    const audit_policy::subcategory logon =
        audit_policy::categories().category_by_id(1).find_subcategory(L"Logon");
    const ULONG current = logon.query();
    const ULONG raised = current | 1u;
    HANDLER_LOG(400) << L"Audit SubCategory: " << logon.name() << ", current policy=0x"
                     << Hex8(current) << ", new policy=0x" << Hex8(raised);
    logon.set(raised);
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "AccountLogonNotification::AdjustAuditPolicy faild: " << e.what();
  }
}

void AccountLogonNotification::ReportLoggedOnSessions() {
  try {
    for (const std::uint64_t luid : logon_sessions::enumerate()) {
      const logon_sessions::session_data session = logon_sessions::get_session_data(luid);
      Messages::AccountLogon::Data data;
      data.TargetLogonId = luid;
      data.LogonType = session.logon_type;
      data.SessionId = session.session_id;
      data.TargetDomainName = session.logon_domain;
      data.TargetUserName = session.user_name;
      data.TargetUserSid = session.sid;
      // A second failed look-up leaves this session without a SID; the
      // sessions after it are still reported.
      if (data.TargetUserSid.empty()) {
        data.TargetUserSid = LookupAccountSidByName(data.TargetUserName);
      }
      data.Administrator = host_.IsBuiltinAdministratorsMember(data.TargetUserSid);
      std::ostringstream luid_text;
      luid_text << "0x" << std::hex << luid;
      HANDLER_LOG(400) << "Logged session: luid=" << luid_text.str()
                       << ", logonType=" << data.LogonType << ", sessionId=" << data.SessionId
                       << L", user=" << data.TargetDomainName << L"\\" << data.TargetUserName
                       << L", sid=" << data.TargetUserSid
                       << ", admin=" << (data.Administrator ? "true" : "false");
      std::shared_ptr<telemetry::broker::Event> message =
          std::make_shared<Messages::AccountLogon>(data);
      host_.MessageBrokerProxy().Process(message);
    }
  } catch (const std::exception& e) {
    HANDLER_LOG(300) << "Unable to send already loggedon sessions: " << e.what();
  }
}

void AccountLogonNotification::Shutdown() {
  connection_.Disconnect();
  if (!tracer_.is_running()) return;
  try {
    tracer_.log_trace_info(tracer_.query_session());
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "AccountLogonNotification::Shutdown query tracer inforamtion failed: "
                     << e.what();
  }
  tracer_.turn_off();
}

}  // namespace VELTA::BL
