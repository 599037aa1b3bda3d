// The handler of the security audit log's logon events: a successful logon
// (4624) becomes an AccountLogon message, a failed one (4625) is decoded and
// traced only. It runs on its tracer's trace thread and keeps no state
// between events; nothing it raises reaches that thread.
#pragma once

#include <string>

#include "platform/etw/etw.h"
#include "tool/etw/tracer.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/event_processor.h"

namespace VELTA::BL {

// What logon reporting needs of the agent.
class AccountLogonContext {
 public:
  virtual ~AccountLogonContext() = default;
  // Raises the agent's error when there is no proxy.
  virtual telemetry::broker::EventProcessor& MessageBrokerProxy() = 0;
  virtual system_audit::runtime_process_cache& ProcessCache() {
    return system_audit::runtime_process_cache::instance();
  }
  // The members of the built-in Administrators group, enumerated again.
  virtual void RefreshBuiltinAdministrators() = 0;
  // Whether the SID is in the list last enumerated.
  virtual bool IsBuiltinAdministratorsMember(const std::wstring& sid) const = 0;
};

class AccountLogonHandler : public etw::consumer {
 public:
  static constexpr USHORT kLogonSucceeded = 4624;
  static constexpr USHORT kLogonFailed = 4625;

  explicit AccountLogonHandler(AccountLogonContext& context) : context_(context) {}

  void OnEvent(const EVENT_RECORD& record) override;

 private:
  AccountLogonContext& context_;
};

}  // namespace VELTA::BL
