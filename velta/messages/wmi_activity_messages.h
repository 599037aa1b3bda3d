// The WMI activity message: a failed WMI operation, a temporary event
// consumer registered, a permanent one bound, or a watched WMI operation
// started, with the client process and its parent when they are known.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

struct WMIActivityInfo {
  std::int32_t Type = 0;  // the event id
  std::wstring Id;
  std::wstring ClientMachine;
  std::wstring User;
  std::uint32_t ClientProcessId = 0;
  std::wstring Component;
  std::uint32_t ResultCode = 0;
  std::wstring Operation;
  std::wstring PossibleCause;
  std::wstring Namespace;
  std::wstring Query;
  std::wstring Consumer;
  std::wstring ESS;
  bool IsLocal = true;
};

class WMIActivity : public telemetry::events::Event<WMIActivity> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  // The time stamp is taken now; either process may be empty.
  WMIActivity(ProcessPtr process, ProcessPtr parent, const WMIActivityInfo& info);

  const ProcessPtr& process() const { return process_; }
  const ProcessPtr& parent() const { return parent_; }
  const WMIActivityInfo& info() const { return info_; }

 private:
  ProcessPtr process_;
  ProcessPtr parent_;
  WMIActivityInfo info_;
};

}  // namespace VELTA::Messages
