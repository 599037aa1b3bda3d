// The retry of reports whose processes were not known when they were parsed:
// once a second for ten seconds (on the monotonic clock), then dropped.
#include <cstring>
#include <list>
#include <string>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "velta/sensor_api.h"
#include "velta/ummon/ummon_channel.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA {

namespace {

std::int64_t NowSecondsForLog() {
  return platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
}

// The three list sizes as the timer's records give them.
std::string SizesText(const UserModeApiMonitorChannel::PendingSizes& sizes) {
  return "ciqsz = " + std::to_string(sizes.code_injections) +
         "mlsz = " + std::to_string(sizes.module_loads) +
         "cisz = " + std::to_string(sizes.console_inputs);
}

// One pass over a pending list (see UnresolvedList::RetryPass); a shutdown is
// logged with `cancel_text`.
template <class Entry, class Step>
void RetryUnresolved(BL::UnresolvedList<Entry>& list, BL::UserModeApiMonitorContext& context,
                     const char* cancel_text, Step step) {
  list.RetryPass([&context] { return context.IsShuttingDown(); },
                 [cancel_text] { UMMON_LOG(500) << cancel_text; }, std::move(step));
}

// A resolved entry's publication; a failure only costs the entry.
template <class Publish>
void PublishResolved(Publish publish) {
  try {
    publish();
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "Publish message failed: " << e.what();
  }
}

}  // namespace

void UserModeApiMonitorChannel::LogSizes(const char* what) const {
  UMMON_LOG(500) << "UserModeApiMonitorChannel resolve info: " << what << " "
                 << SizesText(Pending());
}

void UserModeApiMonitorChannel::OnResolveTimer() {
  if (!resolve_enabled_) {
    LogSizes("disabled");
    return;
  }
  LogSizes("start");
  ResolveCodeInjections();
  ResolveModuleLoads();
  ResolveConsoleInputs();
  LogSizes("end");
}

void UserModeApiMonitorChannel::ResolveCodeInjections() {
  RetryUnresolved(
      code_injections_, context_, "Unresolved result queue was canceled: shutdown",
      [this](PendingInjection& entry) {
        auto& info = entry.info;
        auto calling = FindProcess(info.callingProcessId, info.callingProcessCreateTime);
        std::shared_ptr<system_audit::runtime_process_info> target;
        if (info.targetUniqueProcessId != 0) {
          try {
            target = context_.ProcessCache().get_by_unique_pid(
                static_cast<std::uint64_t>(info.targetUniqueProcessId));
          } catch (const system_audit::not_found_error&) {
          }
        } else {
          target = FindProcess(info.targetProcessId, info.targetProcessCreateTime);
        }
        if (calling && target) {
          info.callingUniqueProcessId = static_cast<std::int64_t>(calling->unique_pid());
          info.targetUniqueProcessId = static_cast<std::int64_t>(target->unique_pid());
          UMMON_LOG(500) << "CodeInjectNotify(Resolved):\r\n"
                         << "Type              : "
                         << Messages::UserModeApiFunctionTypeName(info.functionType) << "\r\n"
                         << "CallingPID        : " << info.callingProcessId << "\r\n"
                         << "CallingUPID       : " << info.callingUniqueProcessId << "\r\n"
                         << "CallingName       : " << platform::WideToUtf8(info.callingImagePath)
                         << "\r\n"
                         << "CallingStartTime  : "
                         << detail::UtcFileTimeText(info.callingProcessCreateTime) << "\r\n"
                         << "TargetPID         : " << info.targetProcessId << "\r\n"
                         << "TargetUPID        : " << info.targetUniqueProcessId << "\r\n"
                         << "TargetStartTime   : "
                         << detail::UtcFileTimeText(info.targetProcessCreateTime) << "\r\n"
                         << "CallingStackFrames: " << platform::WideToUtf8(info.callingStackFrames);
          // No console event is counted: this is not console input, and the
          // immediate path counts none either.
          auto message = std::make_shared<Messages::CodeInjection>(calling, target, info);
          PublishResolved([&] { context_.MessageBrokerProxy().Process(message); });
          return true;
        }
        const std::string times =
            "CurrentTime       : " + detail::LocalSecondsText(NowSecondsForLog()) +
            "\r\nResolvingStartTime: " + detail::LocalSecondsText(info.receiveTime);
        if (!entry.stamp.Expired()) {
          if (calling) {
            UMMON_LOG(300) << "Unresolved result: target process was not found:\r\n"
                           << "TargetPID         : " << info.targetProcessId << "\r\n"
                           << "TargetUPID        : " << info.targetUniqueProcessId << "\r\n"
                           << "TargetStartTime   : "
                           << detail::UtcFileTimeText(info.targetProcessCreateTime) << "\r\n"
                           << times;
          } else {
            UMMON_LOG(300) << "Unresolved result: calling process was not found:\r\n"
                           << "CallingPID        : " << info.callingProcessId << "\r\n"
                           << "CallingUPID       : " << info.callingUniqueProcessId << "\r\n"
                           << "CallingName       : " << platform::WideToUtf8(info.callingImagePath)
                           << "\r\n"
                           << "CallingStartTime  : "
                           << detail::UtcFileTimeText(info.callingProcessCreateTime) << "\r\n"
                           << times;
          }
          return false;
        }
        UMMON_LOG(300) << "Unresolved result: calling or target process was not found but timeout "
                          "exprired:\r\n"
                       << "CallingPID        : " << info.callingProcessId << "\r\n"
                       << "CallingUPID       : " << info.callingUniqueProcessId << "\r\n"
                       << "CallingStartTime  : "
                       << detail::UtcFileTimeText(info.callingProcessCreateTime) << "\r\n"
                       << "TargetPID         : " << info.targetProcessId << "\r\n"
                       << "TargetUPID        : " << info.targetUniqueProcessId << "\r\n"
                       << "TargetStartTime   : "
                       << detail::UtcFileTimeText(info.targetProcessCreateTime) << "\r\n"
                       << times;
        return true;
      });
}

void UserModeApiMonitorChannel::ResolveModuleLoads() {
  RetryUnresolved(
      module_loads_, context_, "Unresolved module load result queue was canceled: shutdown",
      [this](PendingModule& entry) {
        const auto& value = entry.message->extras().pending;
        if (!value) return true;
        std::uint32_t pid = 0;
        std::uint64_t create_time = 0;
        std::int64_t receive_time = 0;
        std::memcpy(&pid, value->data(), 4);
        std::memcpy(&create_time, value->data() + 4, 8);
        std::memcpy(&receive_time, value->data() + 24, 8);
        if (auto process = FindProcess(pid, create_time)) {
          auto message = entry.message;
          UMMON_LOG(500) << "DotNetModuleLoadedNotify(Resolved):\r\n"
                         << "ProcessPID        : " << pid << "\r\n"
                         << "ProcessUPID       : " << process->unique_pid() << "\r\n"
                         << "ModuleName        : "
                         << platform::WideToUtf8(message->image().file_path());
          auto* sensor = context_.Sensor();
          if (sensor && (sensor->QueryProcessFlags(pid) & 0x40000) != 0) return true;
          process->stats().image->add();
          message->SetProcess(process);
          PublishResolved([&] { context_.MessageBrokerProxy().Process(message); });
          return true;
        }
        const bool expired = entry.stamp.Expired();
        UMMON_LOG(300) << (expired ? "Unresolved load module result: target process was not found "
                                     "but timeout exprired:\r\n"
                                   : "Unresolved load module result: target process was not "
                                     "found:\r\n")
                       << "ProcessPID        : " << pid << "\r\n"
                       << "CallingStartTime  : " << detail::UtcFileTimeText(create_time) << "\r\n"
                       << "ResolvingStartTime: " << detail::LocalSecondsText(receive_time);
        return expired;
      });
}

void UserModeApiMonitorChannel::ResolveConsoleInputs() {
  RetryUnresolved(
      console_inputs_, context_,
      "Unresolved console keyboard input result queue was canceled: shutdown",
      [this](PendingConsole& entry) {
        const auto& message = entry.message;
        const auto& info = message->info();
        if (auto process = FindProcess(info.processId, info.processCreateTime)) {
          UMMON_LOG(500) << "ConsoleKeyboardInputNotify(Resolved):\r\n"
                         << "ProcessPID        : " << info.processId << "\r\n"
                         << "ProcessUPID       : " << process->unique_pid() << "\r\n"
                         << "ProcessName       : " << platform::WideToUtf8(info.imagePath) << "\r\n"
                         << "CallingStartTime  : "
                         << detail::UtcFileTimeText(info.processCreateTime) << "\r\n"
                         << "InputType         : "
                         << Messages::InteractiveInputTypeName(message->inputType()) << "\r\n"
                         << "ConsoleBuf        : " << platform::WideToUtf8(info.text);
          PublishResolved([&] { PublishConsoleInput(message, process); });
          return true;
        }
        const bool expired = entry.stamp.Expired();
        UMMON_LOG(300) << (expired ? "Unresolved console keyboard input result: target process was "
                                     "not found but timeout exprired:\r\n"
                                   : "Unresolved console keyboard input result: target process was "
                                     "not found:\r\n")
                       << "CallingPID        : " << info.processId << "\r\n"
                       << "CallingStartTime  : " << detail::UtcFileTimeText(info.processCreateTime)
                       << "\r\n"
                       << "CallingImagePath  : " << platform::WideToUtf8(info.imagePath) << "\r\n"
                       << "InputType         : "
                       << Messages::InteractiveInputTypeName(message->inputType()) << "\r\n"
                       << "ConsoleBuf        : " << platform::WideToUtf8(info.text) << "\r\n"
                       << "ResolvingStartTime: " << detail::LocalSecondsText(info.receiveTime);
        return expired;
      });
}

}  // namespace VELTA
