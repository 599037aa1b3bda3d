#include "velta/handlers/account_logon_handler.h"

#include <sstream>

#include "platform/base/process_info.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "velta/handlers/handler_support.h"
#include "velta/messages/logon_messages.h"
#include "velta/messages/process_messages.h"

namespace VELTA::BL {
namespace {

using LogonData = Messages::AccountLogon::Data;

// A logon id as the trace writes it: lower-case hexadecimal with 0x, 0 alone.
std::wstring LogonIdText(std::uint64_t id) {
  if (id == 0) return L"0";
  std::wostringstream out;
  out << L"0x" << std::hex << id;
  return out.str();
}

void TraceLogon(const LogonData& d) {
  std::wostringstream out;
  out << L"AccountLogonNotify:\r\n"
      << L"SubjectUserSid            : " << d.SubjectUserSid << L"\r\n"
      << L"SubjectUserName           : " << d.SubjectUserName << L"\r\n"
      << L"SubjectDomainName         : " << d.SubjectDomainName << L"\r\n"
      << L"SubjectLogonId            : " << LogonIdText(d.SubjectLogonId) << L"\r\n"
      << L"TargetUserSid             : " << d.TargetUserSid << L"\r\n"
      << L"TargetUserName            : " << d.TargetUserName << L"\r\n"
      << L"TargetDomainName          : " << d.TargetDomainName << L"\r\n"
      << L"TargetLogonId             : " << LogonIdText(d.TargetLogonId) << L"\r\n"
      << L"LogonType                 : " << d.LogonType << L"\r\n"
      << L"LogonProcessName          : " << d.LogonProcessName << L"\r\n"
      << L"AuthenticationPackageName : " << d.AuthenticationPackageName << L"\r\n"
      << L"WorkstationName           : " << d.WorkstationName << L"\r\n"
      << L"TransmittedServices       : " << d.TransmittedServices << L"\r\n"
      << L"LmPackageName             : " << d.LmPackageName << L"\r\n"
      << L"KeyLength                 : " << d.KeyLength << L"\r\n"
      << L"ProcessId                 : " << d.ProcessId << L"\r\n"
      << L"ProcessName               : " << d.ProcessName << L"\r\n"
      << L"IpAddress                 : " << d.IpAddress << L"\r\n"
      << L"IpPort                    : " << d.IpPort << L"\r\n"
      << L"ImpersonationLevel        : " << d.ImpersonationLevel << L"\r\n"
      << L"Administrator             : " << (d.Administrator ? 1 : 0) << L"\r\n"
      << L"Failure status            : " << d.Status << L"\r\n"
      << L"Failure sub status        : " << d.SubStatus << L"\r\n"
      << L"Failure reason            : " << d.FailureReason;
  HANDLER_LOG(500) << out.str();
}

}  // namespace

void AccountLogonHandler::OnEvent(const EVENT_RECORD& record) {
  const USHORT id = record.EventHeader.EventDescriptor.Id;
  if (id != kLogonSucceeded && id != kLogonFailed) return;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const auto pid =
        static_cast<std::uint32_t>(extractor.extract<etw::pointer_sized>(L"ProcessId"));
    if (pid == platform::GetCurrentProcessId()) return;

    LogonData data;
    data.SubjectUserSid = extractor.extract<etw::sid_text>(L"SubjectUserSid");
    data.SubjectUserName = extractor.extract<std::wstring>(L"SubjectUserName");
    data.SubjectDomainName = extractor.extract<std::wstring>(L"SubjectDomainName");
    data.SubjectLogonId = extractor.extract<std::uint64_t>(L"SubjectLogonId");
    data.TargetUserSid = extractor.extract<etw::sid_text>(L"TargetUserSid");
    data.TargetUserName = extractor.extract<std::wstring>(L"TargetUserName");
    data.TargetDomainName = extractor.extract<std::wstring>(L"TargetDomainName");
    data.LogonType = extractor.extract<std::uint32_t>(L"LogonType");
    data.LogonProcessName = extractor.extract<std::wstring>(L"LogonProcessName");
    data.AuthenticationPackageName = extractor.extract<std::wstring>(L"AuthenticationPackageName");
    data.WorkstationName = extractor.extract<std::wstring>(L"WorkstationName");
    data.TransmittedServices = extractor.extract<std::wstring>(L"TransmittedServices");
    data.LmPackageName = extractor.extract<std::wstring>(L"LmPackageName");
    data.KeyLength = extractor.extract<std::uint32_t>(L"KeyLength");
    data.ProcessName = extractor.extract<std::wstring>(L"ProcessName");
    data.IpAddress = extractor.extract<std::wstring>(L"IpAddress");
    data.IpPort = extractor.extract<std::wstring>(L"IpPort");
    data.ProcessId = pid;

    if (id == kLogonSucceeded) {
      data.TargetLogonId = extractor.extract<std::uint64_t>(L"TargetLogonId");
      if (record.EventHeader.EventDescriptor.Version >= 1)
        data.ImpersonationLevel = extractor.extract<std::wstring>(L"ImpersonationLevel");
      context_.RefreshBuiltinAdministrators();
      data.Administrator = context_.IsBuiltinAdministratorsMember(data.TargetUserSid);
    } else {
      data.Status = extractor.extract<std::uint32_t>(L"Status");
      data.SubStatus = extractor.extract<std::uint32_t>(L"SubStatus");
      data.FailureReason = extractor.extract<std::wstring>(L"FailureReason");
    }

    const auto event_time = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    Messages::AccountLogon::ProcessPtr process;
    if (pid != 0) {
      process = context_.ProcessCache().find_by_pid(pid, event_time);
      if (process) data.SessionId = static_cast<std::uint32_t>(process->session_id());
    }

    if (detail::HandlersLog().enabled(500)) TraceLogon(data);
    if (id != kLogonSucceeded) return;
    std::shared_ptr<telemetry::broker::Event> message = std::make_shared<Messages::AccountLogon>(
        Messages::FileTimeToMessageTime(event_time), std::move(process), data);
    context_.MessageBrokerProxy().Process(message);
  } catch (const std::exception& e) {
    HANDLER_LOG(200) << "AccountLogonHandler failed: " << e.what();
  }
}

}  // namespace VELTA::BL
