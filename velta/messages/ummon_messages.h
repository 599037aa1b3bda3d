// The messages of the user-mode API monitor: one process manipulating the
// memory or threads of another (CodeInjection) and a console keyboard input
// read by a monitored process (ConsoleKeyboardInput). The channel builds them
// from its reports and, when a process was not yet known, fills the process
// records in before it publishes them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

// The kind of a report ("FuntionType").
enum UserModeApiFunctionType : std::int32_t {
  kUmUndefined = 0,
  kUmConsoleReadInput = 1,
  kUmAllocateMemory = 2,
  kUmWriteVirtualMemory = 3,
  kUmWindowsHook = 4,
  kUmQueueApcThread = 5,
  kUmThreadContext = 6,
  kUmMapViewOfSection = 7,
  kUmRemoteThread = 8,
  kUmProtectMemory = 9,
  kUmCreatingProcess = 10,
  kUmDotModuleLoaded = 11,
};

// How console input reached the process.
enum InteractiveInputType : std::int32_t {
  kInputUndefined = 0,
  kInputInteractive = 1,
  kInputPipe = 2,
  kInputAmsi = 3,
};

// The names the log records use; "Invalid ..." for values outside the tables.
const char* UserModeApiFunctionTypeName(std::int32_t type);
const char* InteractiveInputTypeName(std::int32_t type);

struct CodeInjectionInfo {
  std::int32_t functionType = kUmUndefined;
  std::uint32_t callingProcessId = 0;
  std::uint32_t callingThreadId = 0;
  std::int64_t callingUniqueProcessId = 0;     // 0 until the caller is resolved
  std::uint64_t callingProcessCreateTime = 0;  // FILETIME
  std::wstring callingImagePath;
  std::wstring callingStackFrames;  // the report's frames joined with "|"
  std::uint32_t targetProcessId = 0;
  std::int64_t targetUniqueProcessId = 0;     // 0 until the target is resolved
  std::uint64_t targetProcessCreateTime = 0;  // FILETIME
  std::uint64_t sectionAddress = 0;
  std::uint64_t sectionSize = 0;
  std::uint32_t sectionProtect = 0;
  std::uint32_t callingSessionId = 0;
  std::int64_t receiveTime = 0;  // seconds since 1970 (UTC)
};

class CodeInjection : public telemetry::events::Event<CodeInjection> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  CodeInjection(ProcessPtr callingProcess, ProcessPtr targetProcess, const CodeInjectionInfo& info)
      : callingProcess_(std::move(callingProcess)),
        targetProcess_(std::move(targetProcess)),
        info_(info) {}

  const ProcessPtr& callingProcess() const { return callingProcess_; }
  const ProcessPtr& targetProcess() const { return targetProcess_; }
  const CodeInjectionInfo& info() const { return info_; }

 private:
  ProcessPtr callingProcess_;
  ProcessPtr targetProcess_;
  CodeInjectionInfo info_;
};

struct ConsoleKeyboardInputInfo {
  std::uint32_t processId = 0;
  std::int64_t uniqueProcessId = -1;  // -1 until the process is resolved
  std::uint32_t sessionId = 0;
  std::wstring imagePath;
  std::uint64_t processCreateTime = 0;  // FILETIME
  std::wstring text;                    // never empty, at most kMaxConsoleText characters
  std::int64_t receiveTime = 0;         // seconds since 1970 (UTC)
};

inline constexpr std::size_t kMaxConsoleText = 8192;

class ConsoleKeyboardInput : public telemetry::events::Event<ConsoleKeyboardInput> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  // A message whose parents are not known (or whose process is not yet).
  ConsoleKeyboardInput(ProcessPtr process, std::int32_t inputType,
                       const ConsoleKeyboardInputInfo& info)
      : process_(std::move(process)), inputType_(inputType), info_(info) {}
  ConsoleKeyboardInput(ProcessPtr process, ProcessPtr parentProcess, ProcessPtr grandParentProcess,
                       std::int32_t inputType, const ConsoleKeyboardInputInfo& info)
      : process_(std::move(process)),
        parentProcess_(std::move(parentProcess)),
        grandParentProcess_(std::move(grandParentProcess)),
        inputType_(inputType),
        info_(info) {}

  // The processes of a message resolved later, before it is published; the
  // unique id follows the process (-1 without one).
  void SetProcesses(ProcessPtr process, ProcessPtr parentProcess, ProcessPtr grandParentProcess);

  const ProcessPtr& process() const { return process_; }
  const ProcessPtr& parentProcess() const { return parentProcess_; }
  const ProcessPtr& grandParentProcess() const { return grandParentProcess_; }
  std::int32_t inputType() const { return inputType_; }
  const ConsoleKeyboardInputInfo& info() const { return info_; }

 private:
  ProcessPtr process_;
  ProcessPtr parentProcess_;
  ProcessPtr grandParentProcess_;
  std::int32_t inputType_ = kInputInteractive;
  ConsoleKeyboardInputInfo info_;
};

}  // namespace VELTA::Messages
