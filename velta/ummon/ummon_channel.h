// The service's end of the user-mode API monitor: the pipe "\\.\pipe\ummon"
// served by 255 instances on a completion port with two threads. Each pipe
// message is one report, parsed on the work pool into a message for the
// broker proxy; reports whose processes are not known yet wait on pending
// lists that a one-second timer retries for ten seconds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/pipe/pipe.h"
#include "tool/system/win_thread_pool.h"
#include "velta/handlers/queued_sensor_events.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/ummon/ummon_context.h"

namespace asyncio {
class completion_port;
}

namespace VELTA {

struct DotNetModuleFileData;

inline constexpr wchar_t kUmmonPipeName[] = L"\\\\.\\pipe\\ummon";
inline constexpr std::size_t kUmmonPipeInstances = 255;
// Reports are small JSON documents; longer pipe messages are dropped unread.
inline constexpr std::size_t kUmmonMaxReport = 64 * 1024;

class UserModeApiMonitorChannel : public tpl::iasync {
 public:
  // One pipe message and the process id of the client that wrote it.
  struct Report {
    std::vector<std::uint8_t> bytes;
    std::uint32_t client_pid = 0;
  };

  // Builds the transport, the work pool and the pending lists and starts the
  // resolution timer (the context's period; 0 starts none).
  explicit UserModeApiMonitorChannel(BL::UserModeApiMonitorContext& context);
  // Stops the transport, closes the pipes, joins the work pool, stops the timer.
  ~UserModeApiMonitorChannel() override;
  UserModeApiMonitorChannel(const UserModeApiMonitorChannel&) = delete;
  UserModeApiMonitorChannel& operator=(const UserModeApiMonitorChannel&) = delete;

  // Creates the 255 pipe instances; raises error::win32exception when one
  // cannot be created.
  void Start();

  // The message callback: copies the report with its writer's process id and
  // queues its parsing.
  bool on_pipe_message(const std::uint8_t* first, const std::uint8_t* last,
                       std::uint32_t client_pid) override;
  // Every message of the pipe comes with its writer; one without is refused.
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override;
  void on_message_dropped(std::size_t size, std::uint32_t client_pid) override;

  // One report; every failure ends in a log record.
  void ParseReport(const Report& report);

  void QueueConsoleInput(std::shared_ptr<Messages::ConsoleKeyboardInput> message);
  void QueueCodeInjection(const Messages::CodeInjectionInfo& info);
  // Reserved: no report queues a module load (see the resolver).
  void QueueModuleLoad(std::shared_ptr<Messages::LoadedImage> message);

  // The timer's callback: the three resolvers in order.
  void OnResolveTimer();

  struct PendingSizes {
    std::size_t code_injections = 0;
    std::size_t module_loads = 0;
    std::size_t console_inputs = 0;
  };
  PendingSizes Pending() const;
  bool ResolveEnabled() const { return resolve_enabled_.load(); }

 private:
  struct PendingInjection {
    Messages::CodeInjectionInfo info;
    BL::UnresolvedStamp stamp;
  };
  struct PendingConsole {
    std::shared_ptr<Messages::ConsoleKeyboardInput> message;
    BL::UnresolvedStamp stamp;
  };
  struct PendingModule {
    std::shared_ptr<Messages::LoadedImage> message;
    BL::UnresolvedStamp stamp;
  };

  void ParseConsoleInput(const void* object, std::uint32_t client_pid);
  void ParseCodeInjection(const void* object, std::int32_t type, std::uint32_t client_pid);
  void ParseCreatingProcess(const void* object, std::uint32_t client_pid);
  void ParseDotNetModule(const void* object, std::uint32_t client_pid);
  // False (logged at 300) when the report names another process than its writer.
  system_audit::image_info DescribeDotNetModule(const std::wstring& module,
                                                const DotNetModuleFileData& file);
  bool CheckCaller(std::uint32_t reported_pid, std::uint32_t client_pid) const;

  void ResolveCodeInjections();
  void ResolveModuleLoads();
  void ResolveConsoleInputs();
  void PublishConsoleInput(const std::shared_ptr<Messages::ConsoleKeyboardInput>& message,
                           const std::shared_ptr<system_audit::runtime_process_info>& process);
  std::shared_ptr<system_audit::runtime_process_info> FindProcess(std::uint32_t pid,
                                                                  std::uint64_t create_time);
  void LogSizes(const char* what) const;

  BL::UserModeApiMonitorContext& context_;
  std::unique_ptr<asyncio::completion_port> transport_;
  std::vector<std::unique_ptr<tpl::pipe>> pipes_;
  winapi::thread_pool::task_pool<Report> pool_;
  BL::UnresolvedList<PendingInjection> code_injections_;
  BL::UnresolvedList<PendingModule> module_loads_;
  BL::UnresolvedList<PendingConsole> console_inputs_;
  std::atomic<bool> resolve_enabled_{true};
  BL::ResolveTimer timer_;
};

}  // namespace VELTA
