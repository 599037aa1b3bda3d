// The handler of the sensor's file events: new or modified files (1009),
// renames (1015), deletions (1016) and, from registry writes (1010), files
// scheduled for deletion at the next reboot. Events are accepted on the trace
// thread and handled one at a time on the queue's worker; events whose
// process is not yet known wait in the unresolved list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/etw/tracer.h"
#include "tool/system_audit/image_info.h"
#include "velta/handlers/async_handler.h"
#include "velta/handlers/queued_sensor_events.h"

namespace etw {
class extractor;
}

namespace VELTA::BL {

class QueuedEventContext;

namespace Kernel {

// Event 1009's packed block (88 bytes).
struct CreateNewFilePackedData {
  std::uint32_t RequestorProcessId;
  std::uint32_t Padding1;
  std::uint64_t RequestorProcessUniqueId;
  std::uint64_t CreationTime;
  std::uint64_t LastWriteTime;
  std::uint64_t ChangeTime;
  std::uint32_t FileAttributes;
  std::uint32_t Padding2;
  std::uint64_t FileSize;
  std::uint64_t Usn;
  std::uint32_t NumberOfStreams;
  std::uint32_t FileFlags;
  std::uint32_t ImageType;
  std::uint32_t FileModificationFlags;
  std::uint32_t FileSystemType;
  std::uint32_t Payload;
};
static_assert(sizeof(CreateNewFilePackedData) == 88);

// Event 1010's packed block (44 bytes).
#pragma pack(push, 4)
struct RegistrySetValueKeyPackedData {
  std::uint32_t DataType;
  std::uint32_t DataSize;
  std::uint32_t PreviousDataType;
  std::uint32_t PreviousDataSize;
  std::uint32_t RegistryFlags;
  std::uint32_t CallerProcessId;
  std::uint64_t CallerProcessUniqueId;
  std::uint32_t ProcessingTime;
  std::uint32_t PreviousValueQueryTime;
  std::uint32_t Payload;
};
#pragma pack(pop)
static_assert(sizeof(RegistrySetValueKeyPackedData) == 44);

}  // namespace Kernel

class FileChangeHandler : public etw::consumer, public AsyncHandler<FileChangeHandler> {
 public:
  struct UnresolvedFileChange {
    std::uint64_t eventTime = 0;  // FILETIME of the event
    std::uint64_t uniqueProcessId = 0;
    system_audit::image_info file;
    std::uint32_t changeType = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t modificationFlags = 0;
    UnresolvedStamp queued;
    std::wstring previousPath;
  };

  static constexpr std::uint32_t kBound = 10000;
  static constexpr std::uint64_t kExclusionBits = 0x60800000;

  // Chooses the rate threshold, reads the unresolved switch and the driver's
  // QueryFileInfoOnCleanup, starts the resolve timer.
  explicit FileChangeHandler(QueuedEventContext& context);
  ~FileChangeHandler() override;

  void OnEvent(const EVENT_RECORD& record) override;
  bool NeedToSkip(const EVENT_RECORD& record);
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD& record);
  void HandleEvent(AsyncQueueItem& item);
  // Refuses further events, discards what waits, stops the resolve timer.
  void Stop();

  void AddUnresolved(UnresolvedFileChange entry);
  void OnResolveTimer();
  void ResolvePending();
  std::size_t UnresolvedCount() const { return unresolved_.Size(); }
  bool UnresolvedEnabled() const { return unresolved_enabled_.load(); }
  std::uint32_t RateThreshold() const { return rate_threshold_; }

  static bool IsTemporaryOfficeFile(const std::wstring& process_image_path,
                                    const std::wstring& file_path);
  static bool IsPendingFileRenameOperations(const std::wstring& key_name,
                                            const std::wstring& value_name);
  // The source of the last pair: the text after the last "\??\".
  static std::wstring PendingDeletePath(const std::wstring& text);
  // The REG_MULTI_SZ bytes of HKLM\key_path\value_name (64-bit view).
  static std::vector<std::uint8_t> ReadRegistryMultiString(const std::wstring& key_path,
                                                           const std::wstring& value_name);

 private:
  struct EventIds {
    std::uint32_t pid = 0;
    std::uint64_t upid = 0;
  };
  EventIds RatedIds(const EVENT_RECORD& record, etw::extractor& extractor) const;
  std::shared_ptr<system_audit::runtime_process_info> Resolve(
      std::shared_ptr<system_audit::runtime_process_info> queued, std::uint64_t upid);
  void HandleCreate(const EVENT_RECORD& record, etw::extractor& extractor,
                    std::shared_ptr<system_audit::runtime_process_info> process);
  void HandleRename(const EVENT_RECORD& record, etw::extractor& extractor,
                    std::shared_ptr<system_audit::runtime_process_info> process);
  void HandleDelete(const EVENT_RECORD& record, etw::extractor& extractor,
                    std::shared_ptr<system_audit::runtime_process_info> process);
  void HandleRegistry(const EVENT_RECORD& record, etw::extractor& extractor,
                      std::shared_ptr<system_audit::runtime_process_info> process);
  void UpdateZoneOfStream(const std::wstring& dos_path, std::uint32_t pid);
  void WriteBack(system_audit::image_info& record, bool* cache_missed);
  void Publish(std::shared_ptr<telemetry::broker::Event> event);

  QueuedEventContext& context_;
  UnresolvedList<UnresolvedFileChange> unresolved_;
  std::atomic<bool> unresolved_enabled_{true};
  std::uint32_t rate_threshold_ = 50;
  ResolveTimer timer_;
};

// "*" and "?" wildcards, case-insensitive, over the whole text.
bool WildcardMatchNoCase(std::wstring_view text, std::wstring_view pattern);

}  // namespace VELTA::BL
