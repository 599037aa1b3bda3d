#include "velta/handlers/autostart_entries_publisher.h"

#include <cstdio>
#include <sstream>

#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "tool/system/privileges.h"
#include "tool/system/usn_journal.h"
#include "tool/system/wow64.h"
#include "tool/system_audit/autoruns/area_scanner.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info_lookup.h"
#include "tool/system_audit/image_info_provider.h"
#include "velta/companion.h"
#include "velta/handlers/handler_support.h"
#include "velta/messages/process_messages.h"

namespace VELTA::BL {
namespace {

namespace fs = platform::fs;
constexpr ULONG kLongRunningScan = 16;  // WT_EXECUTELONGFUNCTION
constexpr DWORD kBareCloseReason = 0x80000000u;

// The value of an item as the item log shows it.
std::wstring ItemValueText(const AutoStartItem& item) {
  std::wostringstream out;
  out << L"Type: " << item.type << L" Value: \"";
  if (item.type == 1 || item.type == 2 || item.type == 7) {
    std::wstring text = platform::Utf16LeDecode(item.value);
    if (text.empty() || text.back() != L'\0') text.push_back(L'\0');
    text.pop_back();
    out << text;
  } else {
    for (const std::uint8_t b : item.value) {
      wchar_t buf[4];
      std::swprintf(buf, 4, L"%02x", b);
      out << buf << L' ';
    }
  }
  out << L'"';
  return out.str();
}

}  // namespace

AutoStartScanOptions MakeAutoStartScanOptions() {
  AutoStartScanOptions options;
  for (std::uint32_t area = 1; area <= 17; ++area) options.areas.push_back(area);
  options.areas.insert(options.areas.end(), {20, 18, 19});
  options.flags = 0x40000003u;
  options.option = false;
  return options;
}

bool AuditAutoStartAreaScanner::Scan(const AutoStartScanOptions& options,
                                     const std::function<bool(const AutoStartItem&)>& callback,
                                     const AutoStartCancellation& cancel) {
  namespace autoruns = system_audit::autoruns;
  system_audit::area_scanner::options scan_options;
  for (const std::uint32_t area : options.areas)
    scan_options.areas.push_back(static_cast<autoruns::areas::type>(area));
  scan_options.flags = options.flags;
  scan_options.multi_threaded = options.option;
  system_audit::area_scanner scanner(scan_options, {});
  // Called from the area jobs at once in a multi-threaded scan: every item
  // is built on the caller's stack and the publisher's callback locks what it
  // shares.
  return scanner.scan(
      [&](void*, const autoruns::entry& record) {
        if (cancel && cancel->load()) return false;
        AutoStartItem item;
        item.type = record.value_type;
        item.key = record.key;
        item.name = record.name;
        item.value = record.value;
        item.on_disk = record.on_disk;
        for (const auto& file : record.files) item.files.push_back({file.path, file.note});
        return callback(item);
      },
      nullptr);
}

AutoStartAreaScanner& AutoStartEntriesHost::Scanner() {
  static AuditAutoStartAreaScanner scanner;
  return scanner;
}

bool AutoStartEntriesHost::CompanionProductPresent() {
  return VELTA::IsCompanionProductDataPresent();
}

system_audit::image_info AutoStartEntriesHost::CollectImageInfo(
    const std::wstring& path, const std::vector<std::uint8_t>& md5,
    const std::vector<std::uint8_t>& sha256) {
  try {
    return system_audit::image_info_provider::get_image_info_with_hashes(
        path, system_audit::caches::image_cache_key(path, sha256), md5, sha256);
  } catch (const std::exception& e) {
    HANDLER_LOG(300) << L"AutoStartEntriesPublisher: no image information of " << path << L": "
                     << platform::Utf8ToWide(e.what());
    system_audit::image_info record;
    record.set_file_path(path);
    record.set_image_hash_md5(md5);
    record.set_image_hash_sha256(sha256);
    return record;
  }
}

bool AutoStartEntriesHost::IsImageModified(const std::wstring& path, std::int64_t usn,
                                           DWORD* reason) {
  std::uint64_t timestamp = 0;
  return system_audit::image_info_provider::is_image_modified(path, usn, timestamp, *reason);
}

bool AutoStartEntriesPublisher::EntryOrder::operator()(const Entry& a, const Entry& b) const {
  if (a.Path != b.Path) return a.Path < b.Path;
  if (a.CommandLine != b.CommandLine) return a.CommandLine < b.CommandLine;
  return !a.OnDisk && b.OnDisk;
}

AutoStartEntriesPublisher::AutoStartEntriesPublisher(
    AutoStartEntriesHost& host, std::shared_ptr<telemetry::broker::EventProcessor> processor)
    : host_(host),
      processor_(std::move(processor)),
      cancel_(std::make_shared<std::atomic<bool>>(false)),
      timer_queue_(tool::system::timer_queue::create()) {}

AutoStartEntriesPublisher::~AutoStartEntriesPublisher() {
  {
    std::lock_guard lock(cancel_mutex_);
    cancel_->store(true);
  }
  scan_timer_.stop();
}

void AutoStartEntriesPublisher::Configure(
    const Settings::AutoStartEntriesNotificationSettings& settings) {
  if (settings.Enable.Get()) {
    {
      std::lock_guard lock(cancel_mutex_);
      if (cancel_->load()) cancel_ = std::make_shared<std::atomic<bool>>(false);
    }
    scan_timer_.stop();
    scan_timer_.start(
        timer_queue_, [this](void*) { Process(); }, nullptr, host_.FirstScanDelayMs(),
        host_.ScanPeriodMs(), kLongRunningScan);
    HANDLER_LOG(500) << "AutoStartEntriesPublisher: enabled";
  } else {
    {
      std::lock_guard lock(cancel_mutex_);
      cancel_->store(true);
    }
    scan_timer_.stop();
    HANDLER_LOG(500) << "AutoStartEntriesPublisher: disabled";
  }
}

AutoStartEntriesPublisher::EntrySet AutoStartEntriesPublisher::Published() const {
  std::lock_guard lock(published_mutex_);
  return published_;
}

bool AutoStartEntriesPublisher::ProcessItemCallback(Collector& collector,
                                                    const AutoStartItem& item) {
  if (collector.cancel->load()) {
    HANDLER_LOG(500) << "AutoStartEntriesPublisher::ProcessItemCallback canceled";
    return false;
  }
  if (logging::log_manager::enabled() && detail::HandlersLog().enabled(500)) {
    std::wostringstream out;
    out << L" AutoStartEntriesPublisher::ProcessItemCallback: entry: " << item.name << L"\r\n"
        << L"Key: \"" << item.key << L"\"\r\n"
        << L"Name: \"" << item.name << L"\"\r\n"
        << L"Value: " << ItemValueText(item) << L"\r\n";
    for (std::size_t i = 0; i < item.files.size(); ++i)
      out << L"Executable  " << i << L": IMG: \"" << item.files[i].path << L"\" CMD: \""
          << item.files[i].command_line << L"\"\r\n";
    out << L"OnDisk: " << item.on_disk;
    HANDLER_LOG(500) << out.str();
  }
  std::lock_guard lock(collector.mutex);
  for (const auto& file : item.files) {
    Entry entry;
    entry.Path = file.path;
    entry.CommandLine = file.command_line;
    entry.OnDisk = item.on_disk;
    collector.entries.insert(std::move(entry));
  }
  return true;
}

void AutoStartEntriesPublisher::Process() {
  HANDLER_LOG(500) << "AutoStartEntriesPublisher::Process start";
  if (host_.MdrDisabled()) {
    HANDLER_LOG(500) << "AutoStartEntriesPublisher::Process MDR disabled. Skip this operation";
    return;
  }
  if (host_.CompanionProductPresent()) {
    HANDLER_LOG(500) << "AutoStartEntriesPublisher::Process Wbx Installed. Skip this operation";
    return;
  }
  Collector collector;
  {
    std::lock_guard lock(cancel_mutex_);
    collector.cancel = cancel_;
  }
  const bool complete = host_.Scanner().Scan(
      MakeAutoStartScanOptions(),
      [&](const AutoStartItem& item) { return ProcessItemCallback(collector, item); },
      collector.cancel);
  if (!complete) {
    HANDLER_LOG(500) << "AutoStartEntriesPublisher::Process scan canceled";
    return;
  }
  HANDLER_LOG(500) << "AutoStartEntriesPublisher::Process scan completed. Found entries: "
                   << collector.entries.size();

  VELTA::util::SetThreadMode background;
  winapi::wow64_fs_redirection_guard redirection;
  const EntrySet published = Published();
  EntrySet collected;
  for (Entry entry : collector.entries) {
    if (collector.cancel->load()) {
      HANDLER_LOG(500) << "AutoStartEntriesPublisher::Enrichment canceled";
      return;
    }
    try {
      bool changed = false;
      if (!Enrich(entry, published, &changed)) continue;
      if (published.count(entry) == 0 || changed) Send(entry);
      collected.insert(std::move(entry));
    } catch (const std::exception& e) {
      // Left out of the set, so that the next pass tries it again.
      HANDLER_LOG(300) << L"AutoStartEntriesPublisher: failed to process entry=" << entry.Path
                       << L": " << platform::Utf8ToWide(e.what());
    }
  }
  {
    std::lock_guard lock(published_mutex_);
    published_ = std::move(collected);
  }
  HANDLER_LOG(400) << "AutoStartEntriesPublisher: Completed.";
}

bool AutoStartEntriesPublisher::Enrich(Entry& entry, const EntrySet& published, bool* changed) {
  *changed = false;
  if (!entry.OnDisk) return true;
  HANDLE file = fs::CreateFileW(entry.Path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, fs::FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    HANDLER_LOG(500) << L"AutoStartEntriesPublisher: failed to open file:" << entry.Path
                     << L" gle: " << platform::GetLastError();
    return true;
  }
  struct Closer {
    HANDLE handle;
    ~Closer() { platform::CloseHandle(handle); }
  } closer{file};
  // Only files on disk are read: a pipe, FIFO or device named by an entry
  // could block the pass or feed it without end.
  if (fs::GetFileType(file) != fs::FILE_TYPE_DISK) {
    HANDLER_LOG(300) << L"AutoStartEntriesPublisher: not a file on disk, skipped: " << entry.Path;
    return false;
  }
  try {
    entry.Usn = static_cast<std::uint64_t>(winapi::usn_journal::read_file_usn_data(file).usn);
  } catch (const std::exception&) {
    entry.Usn = 0;
  }
  const auto before = published.find(entry);
  if (before != published.end() && entry.Usn != before->Usn) {
    // The file's number moves with each change; the record at the new number
    // tells a change from a bare close.
    DWORD reason = 0;
    *changed = !(host_.IsImageModified(entry.Path, static_cast<std::int64_t>(entry.Usn), &reason) &&
                 reason == kBareCloseReason);
  }
  if (before == published.end() || *changed) {
    // Both digests from the handle checked above, each from the start.
    fs::SetFilePointer(file, 0, nullptr, 0);
    entry.Md5 = system_audit::image_info_provider::get_file_md5(file);
    fs::SetFilePointer(file, 0, nullptr, 0);
    entry.Sha256 = system_audit::image_info_provider::get_file_sha256(file);
  } else {
    entry.Md5 = before->Md5;
    entry.Sha256 = before->Sha256;
  }
  return true;
}

void AutoStartEntriesPublisher::Send(const Entry& entry) {
  auto event = std::make_shared<Messages::AutoStartEntry>();
  event->set_command_line(entry.CommandLine);
  event->set_not_on_disk(!entry.OnDisk);
  event->set_running_process(false);
  auto record = std::make_shared<system_audit::image_info>();
  if (host_.GetCachedImageInfo(entry.Path, entry.Sha256, *record)) {
    HANDLER_LOG(400) << L"AutoStartEntriesPublisher: ImgInfoCache got info: "
                     << record->file_path();
  } else {
    *record = host_.CollectImageInfo(entry.Path, entry.Md5, entry.Sha256);
  }
  event->set_image(record);
  HANDLER_LOG(400) << L"AutoStartEntriesPublisher:" << L" Name: " << record->file_path()
                   << L" Command: " << entry.CommandLine << L" Hash: "
                   << system_audit::convertor::to_hex_wstring(entry.Md5);
  processor_->Process(event);
}

}  // namespace VELTA::BL
