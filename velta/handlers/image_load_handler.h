// The handler of the sensor's image loads (1002): the image record from the
// event, merged with the image track changes database (execution count,
// first execution, zone, signature), the DLL hijacking check, and a
// LoadedImage message. Accepted on the trace thread, handled on the queue's
// worker; loads whose process is not yet known wait in the unresolved list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tool/system_audit/image_info.h"
#include "velta/handlers/async_handler.h"
#include "velta/handlers/queued_sensor_events.h"
#include "velta/loaded_image_notification.h"

namespace VELTA::BL {

class QueuedEventContext;

namespace Kernel {

// Event 1002's packed block (272 bytes, natural alignment).
struct LoadImagePackedData {
  std::uint32_t CallerProcessId;
  std::uint32_t TargetProcessId;
  std::uint64_t ImageBase;
  std::uint64_t ImageSize;
  std::uint8_t CallerUserSid[68];
  std::uint8_t SignatureLevel;
  std::uint8_t SignatureType;
  std::uint8_t MD5Hash[16];
  std::uint8_t SHA256Hash[32];
  std::uint64_t CreationTime;
  std::uint64_t LastWriteTime;
  std::uint64_t ChangeTime;
  std::uint32_t FileAttributes;
  std::uint64_t FileSize;
  std::uint64_t Usn;
  std::uint32_t NumberOfStreams;
  std::uint64_t ImageFlags;
  std::uint64_t CallerProcessUniqueId;
  std::uint64_t TargetProcessUniqueId;
  std::uint64_t FileVersion;
  std::uint64_t ProductVersion;
  std::uint16_t Characteristics;
  std::uint16_t DllCharacteristics;
  std::uint16_t Subsystem;
  std::uint32_t ImageType;
  std::uint32_t ProcessingTime;
  std::uint32_t ReopenTime;
  std::uint32_t HashTime;
  std::uint32_t Payload;
};
static_assert(sizeof(LoadImagePackedData) == 272);
static_assert(offsetof(LoadImagePackedData, CreationTime) == 144);
static_assert(offsetof(LoadImagePackedData, ImageType) == 248);

}  // namespace Kernel

class ImageLoadHandler : public ImageLoadConsumer, public AsyncHandler<ImageLoadHandler> {
 public:
  struct UnresolvedLoadImage {
    std::uint64_t uniqueProcessId = 0;
    system_audit::image_info image;
    UnresolvedStamp queued;
    std::uint64_t eventTime = 0;  // FILETIME
  };

  static constexpr std::uint32_t kBound = 10000;
  static constexpr std::uint32_t kRateThreshold = 1000;
  static constexpr std::uint64_t kExclusionBits = 0x00040000;

  explicit ImageLoadHandler(QueuedEventContext& context);
  ~ImageLoadHandler() override;

  void OnEvent(const EVENT_RECORD& record) override;
  bool NeedToSkip(const EVENT_RECORD& record);
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD& record);
  // The two as Enqueue asks them, one after the other for one record on one
  // thread: the look-up uses the target the skip rule read.
  bool SkipOnTrace(const EVENT_RECORD& record);
  std::shared_ptr<system_audit::runtime_process_info> QueryOnTrace(const EVENT_RECORD& record);
  void HandleEvent(AsyncQueueItem& item);
  void Stop() override;

  void AddUnresolved(std::shared_ptr<UnresolvedLoadImage> entry);
  void OnResolveTimer();
  void ResolvePending();
  std::size_t UnresolvedCount() const { return unresolved_.Size(); }

 private:
  static constexpr std::uint64_t kUnread = ~std::uint64_t{0};
  // NeedToSkip, with the target read from the payload in *target_upid
  // (kUnread when it was not read).
  bool Skip(const EVENT_RECORD& record, std::uint64_t* target_upid);

  QueuedEventContext& context_;
  UnresolvedList<std::shared_ptr<UnresolvedLoadImage>> unresolved_;
  std::atomic<bool> unresolved_enabled_{true};
  ResolveTimer timer_;
};

}  // namespace VELTA::BL
