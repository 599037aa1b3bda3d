// The registry change message: a key was created, deleted or renamed, or a
// value was set or deleted, by a known process. Built once from a sensor
// event and never changed after it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

// The operation codes shared with the registry filter rules.
enum RegistryOperation : std::int32_t {
  kRegistryCreated = 0,
  kRegistryDeleted = 1,
  kRegistryModified = 2,
  kRegistryRenamed = 3,
  kRegistrySecurityDescriptorModified = 4,  // rule value only
};

struct RegistryOperationInfo {
  std::int32_t Operation = 0;
  std::wstring KeyPath;      // kernel form; the new path of a rename
  std::wstring PrevKeyPath;  // the old path of a rename
  // Set when the event names a previous key (a rename), even an empty one:
  // the receiver tells "renamed from an empty name" from "not renamed".
  bool HasPrevKeyPath = false;
  std::wstring ValueName;
  std::uint32_t NewValueType = 0;
  std::vector<std::uint8_t> NewValue;
  std::vector<std::uint8_t> OldValue;
  std::uint32_t OldValueType = 0;
};

class WindowsRegistryOperation : public telemetry::events::Event<WindowsRegistryOperation> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  // time: 100-ns ticks since 1970 of the sensor event.
  WindowsRegistryOperation(std::uint64_t time, ProcessPtr process,
                           const RegistryOperationInfo& info);

  const ProcessPtr& process() const { return process_; }
  const RegistryOperationInfo& info() const { return info_; }

 private:
  ProcessPtr process_;
  RegistryOperationInfo info_;
};

// The standard text of a registry value type; "REG_NONE" for 0 and unknown.
const char* RegistryValueTypeName(std::uint32_t type);

}  // namespace VELTA::Messages
