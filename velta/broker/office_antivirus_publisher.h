// The Office antivirus provider's download reports turned into FileDownload
// messages: the provider library udex.dll, kept installed in the Windows
// application-compatibility folders, writes one JSON report per download to
// the pipe "\\.\pipe\oav"; each report becomes a FileDownload for the broker
// proxy. Reports whose process the service does not know yet wait up to
// about ten seconds in an unresolved queue. Log channel "udex".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logging/logger.h"
#include "settings/settings_ser/autostart_settings.h"
#include "tool/asyncio/completion_port.h"
#include "tool/pipe/pipe.h"
#include "tool/system/win_thread_pool.h"
#include "velta/feature_views.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/queued_sensor_events.h"
#include "velta/messages/network_messages.h"

namespace VELTA::BL {

inline constexpr wchar_t kOfficeAntivirusPipe[] = L"\\\\.\\pipe\\oav";
inline constexpr std::size_t kOfficeAntivirusInstances = 255;
// Reports are small JSON documents; one client message may not take more.
inline constexpr std::size_t kOfficeAntivirusMaxReport = 64 * 1024;

// What the publisher needs of the service beyond the queued handlers'
// context (broker proxy, process cache, image cache, sensor, shutdown flag,
// file collection).
class OfficeAntivirusContext : public QueuedEventContext {
 public:
  // The folder udex.dll and x64\udex.dll ship in, with a trailing backslash.
  virtual std::wstring ServiceFolder();
  // The pause between two attempts to read a downloaded file.
  virtual unsigned ExtractRetryMs() { return 1000; }
};

// The publisher's log channel "udex".
logging::logger& udex_log();

class OfficeAntivirusPublisher : public tpl::iasync, public OfficeAntivirusPublisherView {
 public:
  // Installs the provider library twice and starts the one-second timer of
  // the unresolved queue; the pipe is not served until Configure enables it.
  explicit OfficeAntivirusPublisher(OfficeAntivirusContext& context);
  ~OfficeAntivirusPublisher() override;
  OfficeAntivirusPublisher(const OfficeAntivirusPublisher&) = delete;
  OfficeAntivirusPublisher& operator=(const OfficeAntivirusPublisher&) = delete;

  // Starts or stops the pipe on the effective "Enable" of section 27.
  void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) override;
  // The 255 pipe instances; raises error::win32exception when one cannot be made.
  void Start();
  void Stop();

  // The pipe's sink: a copy of the report goes to the task pool.
  bool on_message(const std::uint8_t* first, const std::uint8_t* last) override;
  void on_message_dropped(std::size_t size, std::uint32_t client_pid) override;

  // One report; every failure ends in a log record.
  void PublishMessage(const std::vector<std::uint8_t>& message);
  // One pass of the unresolved queue.
  void ResolveUnresolved();

  // Copies the shipped library over the installed one unless both have the
  // same digest; an installed file that cannot be overwritten is renamed
  // away and deleted at the next reboot. A missing shipped library leaves
  // the installed one as it is.
  void InstallProviderLibrary(const std::wstring& destination, const std::wstring& source_name);

  bool enabled() const { return enabled_.load(); }
  bool serving() const { return !pipes_.empty(); }
  std::size_t unresolved() const { return unresolved_.Size(); }
  std::size_t dropped_reports() const { return dropped_.load(); }

 private:
  struct Pending {
    std::shared_ptr<Messages::FileDownload> message;
    UnresolvedStamp stamp;
  };

  system_audit::image_info ExtractFileInformation(const std::wstring& path);
  // The process of the report from the running-process cache, or from the
  // driver's cache when it started no later than create_time; null otherwise.
  std::shared_ptr<system_audit::runtime_process_info> FindProcess(std::uint32_t pid,
                                                                  std::uint64_t create_time,
                                                                  std::int64_t resolving_since,
                                                                  bool unresolved_step);
  void FindTargetImageInfo(system_audit::runtime_process_info& process);
  void Publish(const std::shared_ptr<system_audit::runtime_process_info>& process,
               system_audit::image_info image, const Messages::FileDownloadInfo& download,
               const char* title);

  OfficeAntivirusContext& context_;
  asyncio::completion_port port_;
  std::vector<std::unique_ptr<tpl::pipe>> pipes_;
  winapi::thread_pool::task_pool<std::vector<std::uint8_t>> pool_;
  UnresolvedList<Pending> unresolved_;
  std::atomic<bool> enabled_{false};
  std::atomic<std::size_t> dropped_{0};
  ResolveTimer timer_;
};

}  // namespace VELTA::BL
