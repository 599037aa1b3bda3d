#include "velta/ummon/ummon_channel.h"

#include <time.h>

#include <cstdio>
#include <exception>

#include "platform/base/os_identity.h"
#include "platform/base/time.h"
#include "tool/asyncio/completion_port.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA {

namespace detail {

const logging::logger& UmmonLog() {
  static const logging::logger logger = logging::log_manager::default_manager().get_logger("ummon");
  return logger;
}

std::string UtcFileTimeText(std::uint64_t file_time) {
  if (file_time < platform::kFileTimeUnixEpoch) return std::to_string(file_time);
  const std::uint64_t since_1970 = file_time - platform::kFileTimeUnixEpoch;
  const time_t seconds = static_cast<time_t>(since_1970 / 10000000);
  tm parts{};
  gmtime_r(&seconds, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03u", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<unsigned>(since_1970 / 10000 % 1000));
  return text;
}

std::string LocalSecondsText(std::int64_t seconds) {
  const time_t value = static_cast<time_t>(seconds);
  tm parts{};
  localtime_r(&value, &parts);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace detail

namespace {

// Owner and group Administrators; full access for Administrators, LocalSystem
// and Everyone, application packages from Windows 10, a low integrity label
// from Vista on. The pipe is written by monitored processes of any user.
std::wstring UmmonPipeSecurity() {
  std::wstring sddl = L"O:BAG:BAD:(A;;0x1fffff;;;BA)(A;;0x1fffff;;;SY)(A;;0x1fffff;;;WD)";
  const DWORD major = platform::GetOsIdentity().major_version;
  if (major > 9) sddl += L"(A;;0x1fffff;;;S-1-15-2-1)(A;;0x1fffff;;;S-1-15-2-2)";
  if (major > 5) sddl += L"S:(ML;;NW;;;LW)";
  return sddl;
}

}  // namespace

UserModeApiMonitorChannel::UserModeApiMonitorChannel(BL::UserModeApiMonitorContext& context)
    : context_(context),
      transport_(std::make_unique<asyncio::completion_port>(2, 1)),
      pipes_(kUmmonPipeInstances),
      pool_([this](Report& report) { ParseReport(report); }) {
  resolve_enabled_ = !context_.ServerProfile();
  timer_.Start(context_.ResolveTimerMs(), [this] { OnResolveTimer(); });
  UMMON_LOG(500) << "Monitor channel created";
}

UserModeApiMonitorChannel::~UserModeApiMonitorChannel() {
  transport_->stop();
  UMMON_LOG(500) << "Transport channel closed";
  for (auto& pipe : pipes_) {
    if (pipe) pipe->close();
  }
  UMMON_LOG(500) << "Message channel closed";
  try {
    pool_.join();
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "Control channel join failed: " << e.what();
  }
  UMMON_LOG(500) << "Control channel joined";
  pipes_.clear();
  UMMON_LOG(500) << "Message channel released";
  timer_.Stop();
  UMMON_LOG(500) << "Control periodic operation closed";
}

void UserModeApiMonitorChannel::Start() {
  const std::wstring sddl = UmmonPipeSecurity();
  UMMON_LOG(500) << "Control channel: security=" << sddl;
  for (auto& slot : pipes_) {
    slot.reset();
    slot = std::make_unique<tpl::pipe>(kUmmonPipeName, tpl::pipe::server, transport_.get(), this,
                                       sddl, kUmmonMaxReport);
  }
  UMMON_LOG(500) << "Control channel started";
}

bool UserModeApiMonitorChannel::on_message(const std::uint8_t*, const std::uint8_t*) {
  return false;
}

bool UserModeApiMonitorChannel::on_pipe_message(const std::uint8_t* first,
                                                const std::uint8_t* last,
                                                std::uint32_t client_pid) {
  try {
    Report report;
    report.bytes.assign(first, last);
    report.client_pid = client_pid;
    pool_.submit(std::move(report));
    return true;
  } catch (const std::exception& e) {
    UMMON_LOG(200) << "Read message failed: " << e.what();
    return false;
  }
}

void UserModeApiMonitorChannel::on_message_dropped(std::size_t size, std::uint32_t client_pid) {
  UMMON_LOG(300) << "Report dropped: " << size << " bytes from pid " << client_pid
                 << " exceed the limit of " << kUmmonMaxReport;
}

void UserModeApiMonitorChannel::QueueConsoleInput(
    std::shared_ptr<Messages::ConsoleKeyboardInput> message) {
  if (!resolve_enabled_) return;
  console_inputs_.Add(PendingConsole{std::move(message), BL::UnresolvedStamp::Now()},
                      [](const PendingConsole& dropped) {
                        UMMON_LOG(300) << "Pending console inputs full: dropped pid="
                                       << dropped.message->info().processId;
                      });
}

void UserModeApiMonitorChannel::QueueCodeInjection(const Messages::CodeInjectionInfo& info) {
  if (!resolve_enabled_) return;
  code_injections_.Add(PendingInjection{info, BL::UnresolvedStamp::Now()},
                       [](const PendingInjection& dropped) {
                         UMMON_LOG(300) << "Pending code injections full: dropped pid="
                                        << dropped.info.callingProcessId;
                       });
}

void UserModeApiMonitorChannel::QueueModuleLoad(std::shared_ptr<Messages::LoadedImage> message) {
  if (!resolve_enabled_ || !message->extras().pending) return;
  module_loads_.Add(PendingModule{std::move(message), BL::UnresolvedStamp::Now()},
                    [](const PendingModule&) {
                      UMMON_LOG(300) << "Pending module loads full: dropped the oldest";
                    });
}

UserModeApiMonitorChannel::PendingSizes UserModeApiMonitorChannel::Pending() const {
  return PendingSizes{code_injections_.Size(), module_loads_.Size(), console_inputs_.Size()};
}

}  // namespace VELTA
