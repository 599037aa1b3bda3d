// The publisher of the host's autostart entries to the managed-detection
// channel: 15 minutes after it is enabled and then a day after the end of
// each scan, it scans the autorun areas, reduces the items to one entry per
// executable and command line, and sends an AutoStartEntry for every entry
// that is new since the last complete scan or whose file changed since (by
// its update sequence number). Only while managed detection is enabled, and
// not when the companion product is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "settings/settings_ser/autostart_settings.h"
#include "tool/system/timer.h"
#include "tool/system_audit/image_info.h"
#include "velta/event_processor.h"
#include "velta/feature_views.h"

namespace VELTA::BL {

// What the autorun scanner is asked for: the areas, the option word and the
// boolean option (their meaning is the scanner's).
struct AutoStartScanOptions {
  std::vector<std::uint32_t> areas;
  std::uint32_t flags = 0;
  bool option = false;
};
// The options shared by the autostart scan task and the publisher: areas 1 to
// 17, 20, 18, 19, options 0x40000003 and false.
AutoStartScanOptions MakeAutoStartScanOptions();

struct AutoStartFile {
  std::wstring path;
  std::wstring command_line;
};

// One autostart item the scanner found.
struct AutoStartItem {
  std::uint32_t type = 0;  // registry value type
  std::wstring key;
  std::wstring name;
  std::vector<std::uint8_t> value;
  bool on_disk = false;
  std::vector<AutoStartFile> files;
};

// Set to cancel; a scan and an enrichment poll it.
using AutoStartCancellation = std::shared_ptr<std::atomic<bool>>;

// The autorun area scanner of the audit collectors. Scan calls `callback`
// once per item (possibly from several threads) and answers false when the
// callback answered false or `cancel` was set, true when every area was scanned.
class AutoStartAreaScanner {
 public:
  virtual ~AutoStartAreaScanner() = default;
  virtual bool Scan(const AutoStartScanOptions& options,
                    const std::function<bool(const AutoStartItem&)>& callback,
                    const AutoStartCancellation& cancel) = 0;
};

// The scanner of the audit collectors' autorun areas (system_audit::area_scanner):
// each entry becomes an item with its files, and a set cancellation answers
// the scan's item callback false, which stops it.
class AuditAutoStartAreaScanner : public AutoStartAreaScanner {
 public:
  bool Scan(const AutoStartScanOptions& options,
            const std::function<bool(const AutoStartItem&)>& callback,
            const AutoStartCancellation& cancel) override;
};

class AutoStartEntriesHost {
 public:
  virtual ~AutoStartEntriesHost() = default;
  // True when the managed-detection service exists and is not enabled.
  virtual bool MdrDisabled() = 0;
  virtual bool CompanionProductPresent();
  // The autorun area scanner; by default the audit collectors' one.
  virtual AutoStartAreaScanner& Scanner();
  // The image information cache's record of (path, SHA-256); false when not held.
  virtual bool GetCachedImageInfo(const std::wstring& path, const std::vector<std::uint8_t>& sha256,
                                  system_audit::image_info& record) = 0;
  // A record collected from the file with the given digests (signature part
  // for portable executables); the path and digests alone when the file
  // cannot be read.
  virtual system_audit::image_info CollectImageInfo(const std::wstring& path,
                                                    const std::vector<std::uint8_t>& md5,
                                                    const std::vector<std::uint8_t>& sha256);
  // The change reason of the file's journal record after `usn`; false when
  // the journal cannot answer.
  virtual bool IsImageModified(const std::wstring& path, std::int64_t usn, DWORD* reason);
  virtual DWORD FirstScanDelayMs() const { return 900000; }
  virtual DWORD ScanPeriodMs() const { return 86400000; }
};

class AutoStartEntriesPublisher : public AutoStartEntriesPublisherView {
 public:
  // One entry per executable file of an item, ordered and unique by
  // (Path, CommandLine, OnDisk).
  struct Entry {
    std::wstring Path;
    std::wstring CommandLine;
    bool OnDisk = false;
    std::uint64_t Usn = 0;
    std::vector<std::uint8_t> Md5;
    std::vector<std::uint8_t> Sha256;
  };
  struct EntryOrder {
    bool operator()(const Entry& a, const Entry& b) const;
  };
  using EntrySet = std::set<Entry, EntryOrder>;

  AutoStartEntriesPublisher(AutoStartEntriesHost& host,
                            std::shared_ptr<telemetry::broker::EventProcessor> processor);
  ~AutoStartEntriesPublisher() override;
  AutoStartEntriesPublisher(const AutoStartEntriesPublisher&) = delete;
  AutoStartEntriesPublisher& operator=(const AutoStartEntriesPublisher&) = delete;

  void Configure(const Settings::AutoStartEntriesNotificationSettings& settings) override;
  // One scan and publication (the timer's callback).
  void Process();

  // The entries of the last complete pass.
  EntrySet Published() const;

 private:
  struct Collector {
    std::mutex mutex;
    EntrySet entries;
    AutoStartCancellation cancel;
  };
  bool ProcessItemCallback(Collector& collector, const AutoStartItem& item);
  // False when the entry is to be left out of the pass.
  bool Enrich(Entry& entry, const EntrySet& published, bool* changed);
  void Send(const Entry& entry);

  AutoStartEntriesHost& host_;
  std::shared_ptr<telemetry::broker::EventProcessor> processor_;
  mutable std::mutex published_mutex_;
  EntrySet published_;
  std::mutex cancel_mutex_;
  AutoStartCancellation cancel_;
  tool::system::timer_queue timer_queue_;
  tool::system::timer scan_timer_;
};

}  // namespace VELTA::BL
