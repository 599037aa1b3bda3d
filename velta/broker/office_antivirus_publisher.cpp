#include "velta/broker/office_antivirus_publisher.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "logging/logger.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/operations.h"
#include "tool/system/file_io.h"
#include "tool/system/hex_string.h"
#include "tool/system/winapi.h"
#include "tool/system/wow64.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/broker/office_antivirus_report.h"
#include "velta/sensor_api.h"
#include "velta/ummon/ummon_json.h"
#include "velta/ummon/ummon_log.h"

namespace VELTA::BL {

logging::logger& udex_log() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("udex");
  return lg;
}

#define UDEX_LOG(level) LOGGING_STREAM(udex_log(), level)

namespace {

std::string Narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

std::string Hex(std::uint32_t value) { return tool::to_hex_number(value); }

std::string TimeText(std::uint64_t file_time) { return detail::UtcFileTimeText(file_time); }

// Owner and group Administrators; full access for Administrators,
// LocalSystem and Everyone (Office runs as any user), application packages
// from Windows 10, a low integrity label from Vista on.
std::wstring PipeSecurity() {
  std::wstring sddl = L"O:BAG:BAD:(A;;0x1fffff;;;BA)(A;;0x1fffff;;;SY)(A;;0x1fffff;;;WD)";
  const DWORD major = platform::GetOsIdentity().major_version;
  if (major > 9) sddl += L"(A;;0x1fffff;;;S-1-15-2-1)(A;;0x1fffff;;;S-1-15-2-2)";
  if (major > 5) sddl += L"S:(ML;;NW;;;LW)";
  return sddl;
}

std::shared_ptr<system_audit::runtime_process_info> Placeholder(std::uint32_t pid,
                                                                std::uint64_t create_time) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, 0, L"", L"", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}, L"", create_time,
      0, std::vector<std::uint8_t>{}, 0, 0, 0, 0, 0, 0, 0, L"", L"", std::vector<std::uint8_t>{},
      0, 0, L"", L"", std::vector<std::uint8_t>{}, L"");
}

}  // namespace

std::wstring OfficeAntivirusContext::ServiceFolder() { return winapi::get_module_file_name(); }

OfficeAntivirusPublisher::OfficeAntivirusPublisher(OfficeAntivirusContext& context)
    : context_(context),
      port_(2, 1),
      pool_([this](std::vector<std::uint8_t>& message) { PublishMessage(message); }) {
  UDEX_LOG(500) << "Monitoring channel created";
  InstallProviderLibrary(winapi::expand_environment_text(L"%SystemRoot%\\apppatch\\udex.dll"),
                         L"udex.dll");
  InstallProviderLibrary(
      winapi::expand_environment_text(L"%SystemRoot%\\apppatch\\apppatch64\\udex.dll"),
      L"x64\\udex.dll");
  timer_.Start(context_.ResolveTimerMs(), [this] { ResolveUnresolved(); });
}

OfficeAntivirusPublisher::~OfficeAntivirusPublisher() {
  Stop();
  timer_.Stop();
  unresolved_.Clear();
}

void OfficeAntivirusPublisher::Configure(
    const Settings::AutoStartEntriesNotificationSettings& settings) {
  const bool next = settings.Enable.Get();
  const bool previous = enabled_.exchange(next);
  if (previous && !next) Stop();
  if (!previous && next) {
    try {
      Start();
    } catch (...) {
      enabled_ = false;  // a later Configure tries again
      throw;
    }
  }
  UDEX_LOG(500) << "Configured: " << previous << " -> " << next;
}

void OfficeAntivirusPublisher::Start() {
  port_.Create(2, 1);
  pool_.reopen();
  const std::wstring sddl = PipeSecurity();
  UDEX_LOG(500) << "Control channel: security=" << Narrow(sddl);
  pipes_.resize(kOfficeAntivirusInstances);
  for (auto& slot : pipes_) {
    slot = std::make_unique<tpl::pipe>(kOfficeAntivirusPipe, tpl::pipe::server, &port_, this, sddl,
                                       kOfficeAntivirusMaxReport);
  }
  UDEX_LOG(500) << "Monitoring channel started";
}

void OfficeAntivirusPublisher::Stop() {
  if (pipes_.empty()) return;
  port_.stop();
  UDEX_LOG(500) << "Transport channel closed";
  for (auto& pipe : pipes_) {
    if (pipe) pipe->close();
  }
  UDEX_LOG(500) << "Message channel closed";
  try {
    pool_.join();
  } catch (const std::exception& e) {
    UDEX_LOG(200) << "Control channel join failed: " << e.what();
  }
  UDEX_LOG(500) << "Control channel joined";
  pipes_.clear();
  // The aborted operations of the closed pipes go with the port.
  port_.Close();
  UDEX_LOG(500) << "Message channel released";
  UDEX_LOG(500) << "Server closed";
}

bool OfficeAntivirusPublisher::on_message(const std::uint8_t* first, const std::uint8_t* last) {
  try {
    pool_.submit(std::vector<std::uint8_t>(first, last));
    return true;
  } catch (const std::exception& e) {
    UDEX_LOG(200) << "Read message failed: " << e.what();
    return false;
  }
}

void OfficeAntivirusPublisher::on_message_dropped(std::size_t size, std::uint32_t client_pid) {
  const std::size_t count = ++dropped_;
  UDEX_LOG(300) << "Report dropped: " << size << " bytes from pid " << client_pid
                << " exceed the limit of " << kOfficeAntivirusMaxReport << " (" << count
                << " dropped)";
}

void OfficeAntivirusPublisher::InstallProviderLibrary(const std::wstring& destination,
                                                      const std::wstring& source_name) {
  const std::wstring source = context_.ServiceFolder() + source_name;
  std::uint64_t size = 0;
  if (!context_.Files().RegularFileSize(source, &size)) {
    // Nothing to put in its place: the installed library stays.
    UDEX_LOG(300) << "OfficeAntivirusPublisher: the shipped library '" << Narrow(source)
                  << "' is missing, dest='" << Narrow(destination) << "' is left as it is";
    return;
  }
  try {
    auto hashes = tool::crypt::get_hash_provider();
    if (hashes->file_sha256(source) == hashes->file_sha256(destination)) {
      UDEX_LOG(400) << "OfficeAntivirusPublisher: dest='" << Narrow(destination)
                    << " is equal the src='" << Narrow(source) << "'";
      return;
    }
  } catch (const std::exception&) {
    UDEX_LOG(200) << "OfficeAntivirusPublisher: unable calc hashes dest='" << Narrow(destination)
                  << ", src='" << Narrow(source) << "'";
  }
  const DWORD copied = platform::fs::CopyFile(source, destination, false);
  if (copied == ERROR_SUCCESS) return;
  const std::wstring replacement = destination + L"." + winapi::new_uuid();
  UDEX_LOG(200) << "unable to copy='" << Narrow(destination) << "' failed: " << Hex(copied)
                << ", replace='" << Narrow(replacement) << "'";
  if (const DWORD moved = platform::fs::MoveFileEx(destination, replacement, 0);
      moved != ERROR_SUCCESS) {
    UDEX_LOG(200) << "unable to replace='" << Narrow(destination)
                  << "' no unique name failed: " << Hex(moved);
  }
  if (const DWORD again = platform::fs::CopyFile(source, destination, false);
      again != ERROR_SUCCESS) {
    UDEX_LOG(200) << "unable to try the next copy='" << Narrow(destination)
                  << "' failed: " << Hex(again);
  }
  if (const DWORD scheduled = platform::fs::MoveFileEx(replacement, L"",
                                                        platform::fs::MOVEFILE_DELAY_UNTIL_REBOOT);
      scheduled != ERROR_SUCCESS) {
    UDEX_LOG(200) << "unable to move on boot file='" << Narrow(replacement)
                  << "' failed: " << Hex(scheduled);
  }
}

system_audit::image_info OfficeAntivirusPublisher::ExtractFileInformation(
    const std::wstring& path) {
  system_audit::image_info info;
  info.set_file_path(path);
  std::uint64_t size = 0;
  if (!context_.Files().RegularFileSize(path, &size)) {
    // Only regular files are opened and hashed.
    UDEX_LOG(300) << "Extract file information: file='" << Narrow(path)
                  << "' is not a regular file";
    return info;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      info = context_.Files().CollectFile(path, 48, nullptr);
    } catch (const std::exception& e) {
      UDEX_LOG(300) << "Extract file information: file='" << Narrow(path) << "' " << e.what();
    }
    UDEX_LOG(500) << "Extract file information: file='" << Narrow(path) << "'"
                  << ", count = " << attempt;
    if (!info.image_hash_md5().empty() || !info.image_hash_sha256().empty() ||
        !info.file_header().empty()) {
      break;
    }
    if (attempt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(context_.ExtractRetryMs()));
  }
  if (info.file_path().empty()) info.set_file_path(path);
  return info;
}

void OfficeAntivirusPublisher::FindTargetImageInfo(system_audit::runtime_process_info& process) {
  ImageTrackChangesStore* cache = context_.ImageTrackChangesDatabase();
  system_audit::image_info image = process.image();
  if (cache && !image.image_hash().empty() && cache->GetImageInfo(image.image_hash(), image)) {
    process.set_image(std::move(image));
    UDEX_LOG(500) << "Found target image info in cache";
  } else {
    UDEX_LOG(200) << "Not found target image info in cache";
  }
}

std::shared_ptr<system_audit::runtime_process_info> OfficeAntivirusPublisher::FindProcess(
    std::uint32_t pid, std::uint64_t create_time, std::int64_t resolving_since,
    bool unresolved_step) {
  try {
    return context_.ProcessCache().get_by_pid(pid, create_time);
  } catch (const system_audit::not_found_error&) {
  }
  const std::string lines = "PID        : " + std::to_string(pid) + "\r\n" +
                            "StartTime  : " + TimeText(create_time) +
                            (unresolved_step ? "\r\nResolvingStartTime: " +
                                                   std::to_string(resolving_since)
                                             : std::string());
  if (!unresolved_step) {
    UDEX_LOG(500) << "File downloading process not found:\r\n" << lines;
  }
  Kernel::ISensorProcess* sensor = context_.Sensor();
  std::shared_ptr<system_audit::runtime_process_info> process;
  try {
    if (sensor) process = sensor->QueryProcessInformation(pid);
  } catch (const std::exception& e) {
    UDEX_LOG(300) << "File downloading process: driver cache failed: " << e.what();
  }
  if (!process) {
    if (unresolved_step) {
      UDEX_LOG(300) << "Unresolved File downloading message result: target process was not "
                       "found:\r\n"
                    << lines;
    }
    return nullptr;
  }
  if (!unresolved_step) {
    UDEX_LOG(500) << "File downloading process found in driver cache:\r\n" << lines;
  }
  if (process->start_time() > create_time) {
    UDEX_LOG(300) << (unresolved_step ? "Unresolved File downloading message result: target "
                                        "process time not equal:\r\n"
                                      : "File downloading message result: target process time "
                                        "not equal:\r\n")
                  << lines << "\r\nTargetStartTime: " << TimeText(process->start_time());
    return nullptr;
  }
  FindTargetImageInfo(*process);
  return process;
}

void OfficeAntivirusPublisher::Publish(
    const std::shared_ptr<system_audit::runtime_process_info>& process,
    system_audit::image_info image, const Messages::FileDownloadInfo& download, const char* title) {
  image.set_downloader_image_path(process->image_path());
  image.set_downloader_image_md5(process->image_hash_md5());
  UDEX_LOG(400) << title << ":\r\n"
                << "UPID: " << process->unique_pid() << "\r\n"
                << "PID: " << process->pid() << "\r\n"
                << "DownloadPath: " << Narrow(download.DownloadPath) << "\r\n"
                << "URL: " << Narrow(download.DownloadUrl) << "\r\n"
                << "Referer: " << Narrow(download.Referer) << "\r\n"
                << "UserAgent: " << Narrow(download.UserAgent) << "\r\n"
                << "FileUnqId: " << detail::HexText(image.image_hash()) << "\r\n"
                << "FileType: " << download.FileType;
  auto message = std::make_shared<Messages::FileDownload>(process, std::move(image), download);
  context_.MessageBrokerProxy().Process(message);
}

void OfficeAntivirusPublisher::PublishMessage(const std::vector<std::uint8_t>& message) {
  try {
    if (message.empty()) {
      UDEX_LOG(200) << "Publish message failed: recieved message is invalid";
      return;
    }
    const std::string text(message.begin(), message.end());
    if (!platform::TryUtf8ToWide(text)) throw std::runtime_error("the report is not UTF-8");
    UDEX_LOG(400) << "Recieved packet:\r\n" << text;
    const OfficeAntivirusReport report = ParseOfficeAntivirusReport(text);

    system_audit::image_info image;
    {
      winapi::wow64_fs_redirection_guard redirection;
      image = ExtractFileInformation(report.download_path);
    }
    if (ImageTrackChangesStore* cache = context_.ImageTrackChangesDatabase();
        cache && !image.image_hash().empty()) {
      system_audit::image_info cached = image;
      if (cache->GetImageInfo(image.image_hash(), cached)) {
        image = std::move(cached);
        UDEX_LOG(500) << "File found in cache";
      }
    }
    if (image.pe_type() != 0) context_.ImageProvider().CollectSignatureInfo(report.download_path, image);

    Messages::FileDownloadInfo download;
    download.DownloadPath = report.download_path;
    download.DownloadUrl = report.download_url;
    download.FileType =
        DownloadFileType(image.file_header(), image.pe_type(), report.download_path,
                         report.download_url);
    download.ReceiveTime = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());

    if (auto process = FindProcess(report.pid, report.create_time, download.ReceiveTime, false)) {
      Publish(process, std::move(image), download, "FileDownload");
      return;
    }
    auto pending = std::make_shared<Messages::FileDownload>(
        Placeholder(report.pid, report.create_time), std::move(image), download);
    unresolved_.Add(Pending{pending, UnresolvedStamp::Now()}, [](const Pending& dropped) {
      UDEX_LOG(300) << "Unresolved file downloads full: dropped pid="
                    << dropped.message->process()->pid();
    });
    UDEX_LOG(400) << "File downloading message delayed: process not found pid=" << report.pid;
  } catch (const std::exception& e) {
    UDEX_LOG(200) << "Unable to send file downloading event: " << e.what();
  }
}

void OfficeAntivirusPublisher::ResolveUnresolved() {
  unresolved_.RetryPass(
      [this] { return context_.IsShuttingDown(); },
      [] { UDEX_LOG(500) << "Unresolved result queue was canceled: shutdown"; },
      [this](Pending& entry) {
        try {
          const auto& placeholder = entry.message->process();
          const std::uint32_t pid = placeholder->pid();
          const std::uint64_t create_time = placeholder->start_time();
          const std::int64_t since = entry.message->download().ReceiveTime;
          std::shared_ptr<system_audit::runtime_process_info> process;
          try {
            process = context_.ProcessCache().get_by_pid(pid, create_time);
          } catch (const system_audit::not_found_error&) {
          }
          if (!process && entry.stamp.Expired()) {
            UDEX_LOG(300) << "Unresolved file downloading message result: target process was "
                             "not found but timeout exprired:\r\n"
                          << "PID        : " << pid << "\r\n"
                          << "StartTime  : " << TimeText(create_time) << "\r\n"
                          << "ResolvingStartTime: " << since;
            return true;
          }
          if (!process) process = FindProcess(pid, create_time, since, true);
          if (!process) return false;
          Publish(process, entry.message->image(), entry.message->download(),
                  "FileDownload(Resolved)");
        } catch (const std::exception& e) {
          UDEX_LOG(200) << "Unable to send file downloading event: " << e.what();
        }
        return true;
      });
}

}  // namespace VELTA::BL
