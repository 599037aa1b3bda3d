// The message of one logon on the host: a successful logon the security
// audit log reports, or a logon session that already existed when logon
// reporting was switched on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

class AccountLogon : public telemetry::events::Event<AccountLogon> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  // Every field empty, 0 or false unless its producer fills it. Status,
  // SubStatus and FailureReason belong to failed logons, which give no message.
  struct Data {
    bool Administrator = false;
    std::wstring SubjectUserSid;
    std::wstring SubjectUserName;
    std::wstring SubjectDomainName;
    std::uint64_t SubjectLogonId = 0;
    std::wstring TargetUserSid;
    std::wstring TargetUserName;
    std::wstring TargetDomainName;
    std::uint64_t TargetLogonId = 0;
    std::uint32_t SessionId = 0;
    std::uint32_t LogonType = 0;
    std::wstring LogonProcessName;
    std::wstring AuthenticationPackageName;
    std::wstring WorkstationName;
    std::wstring TransmittedServices;
    std::wstring LmPackageName;
    std::uint32_t KeyLength = 0;
    std::uint32_t ProcessId = 0;
    std::wstring ProcessName;
    std::wstring IpAddress;
    std::wstring IpPort;
    std::wstring ImpersonationLevel;
    std::uint32_t Status = 0;
    std::uint32_t SubStatus = 0;
    std::wstring FailureReason;
  };

  // Stamped with the current time, without a process.
  explicit AccountLogon(const Data& data) : data_(data) {}
  // time: 100-ns units since 1970.
  AccountLogon(std::uint64_t time, ProcessPtr process, const Data& data)
      : Event(time), process_(std::move(process)), data_(data) {}

  const ProcessPtr& process() const { return process_; }
  const Data& data() const { return data_; }

 private:
  ProcessPtr process_;
  Data data_;
};

}  // namespace VELTA::Messages
