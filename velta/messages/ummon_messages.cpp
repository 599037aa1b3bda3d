/*
 * Names the monitor's report and input kinds for the log, and attaches late-resolved processes to
 * a console input message.
 */
#include "velta/messages/ummon_messages.h"

namespace VELTA::Messages {

const char* UserModeApiFunctionTypeName(std::int32_t type) {
  static const char* const kNames[] = {
      "Undefined",    "ConsoleReadInput", "AllocateMemory",  "WriteVirtualMemory",
      "WindowsHook",  "QueueApcThread",   "ThreadContext",   "MapViewOfSection",
      "RemoteThread", "ProtectMemory",    "CreatingProcess", "DotModuleLoaded",
  };
  // The bound is the last enumerator, not the table's size, so a new kind needs both a name in its
  // place and a new bound here.
  if (type < 0 || type > kUmDotModuleLoaded) return "Invalid User mode API function Type";
  return kNames[type];
}

const char* InteractiveInputTypeName(std::int32_t type) {
  switch (type) {
    case kInputUndefined:
      return "Undefined";
    case kInputInteractive:
      return "Interactive";
    case kInputPipe:
      return "Pipe";
    case kInputAmsi:
      return "Amsi";
    default:
      return "Invalid Interactive Input Type";
  }
}

void ConsoleKeyboardInput::SetProcesses(ProcessPtr process, ProcessPtr parentProcess,
                                        ProcessPtr grandParentProcess) {
  // The id must be read before the move below empties the pointer. A null process resets an id set
  // earlier to -1.
  info_.uniqueProcessId = process ? static_cast<std::int64_t>(process->unique_pid()) : -1;
  process_ = std::move(process);
  parentProcess_ = std::move(parentProcess);
  grandParentProcess_ = std::move(grandParentProcess);
}

}  // namespace VELTA::Messages
