// The handler of the sensor's registry events (1010-1014): on the trace
// thread a flood guard that excludes a process writing more than 100
// registry events per second in the driver itself, then a copy into the
// queue; on the worker the WindowsRegistryOperation message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tool/etw/tracer.h"
#include "velta/handlers/async_handler.h"

namespace etw {
class extractor;
}

namespace VELTA::BL {

class QueuedEventContext;

namespace Kernel {

// Event 1010's packed block as the driver writes it (48 bytes, the last four
// padding). Members the handler does not read keep the driver's names.
struct RegistrySetValuePackedRecord {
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
  std::uint32_t Padding1;
};
static_assert(sizeof(RegistrySetValuePackedRecord) == 48);
static_assert(offsetof(RegistrySetValuePackedRecord, DataType) == 0);
static_assert(offsetof(RegistrySetValuePackedRecord, PreviousDataType) == 8);
static_assert(offsetof(RegistrySetValuePackedRecord, RegistryFlags) == 16);
static_assert(offsetof(RegistrySetValuePackedRecord, CallerProcessId) == 20);
static_assert(offsetof(RegistrySetValuePackedRecord, CallerProcessUniqueId) == 24);

}  // namespace Kernel

class WindowsRegistryOperationHandler3 : public etw::consumer,
                                         public AsyncHandler<WindowsRegistryOperationHandler3> {
 public:
  static constexpr std::uint32_t kBound = 10000;
  static constexpr std::uint64_t kRateLimit = 100;  // events per second
  // The driver's suppression bits of value set, value deleted, key created,
  // key deleted and key renamed.
  static constexpr std::uint64_t kExclusionBits = 0x1F000000;
  // Flag bit of event 1010: a new value, reported as Created.
  static constexpr std::uint32_t kNewValueFlag = 0x4;

  explicit WindowsRegistryOperationHandler3(QueuedEventContext& context);
  ~WindowsRegistryOperationHandler3() override;

  void OnEvent(const EVENT_RECORD& record) override;
  bool NeedToSkip(const EVENT_RECORD& record);
  std::shared_ptr<system_audit::runtime_process_info> QueryProcess(const EVENT_RECORD& record);
  void HandleEvent(AsyncQueueItem& item);

  // The services.exe MUI-cache write that is never reported.
  static bool IsNoise(const std::wstring& image_path, const std::wstring& key_path,
                      const std::wstring& value_name);

 private:
  struct Ids {
    std::uint32_t pid = 0;
    std::uint64_t upid = 0;
    std::uint32_t flags = 0;
  };
  static Ids ReadIds(const EVENT_RECORD& record, etw::extractor& extractor);

  QueuedEventContext& context_;
};

// Event 1010's packed block through a size-checked read: the property must
// hold exactly the driver's 48 bytes.
Kernel::RegistrySetValuePackedRecord ReadRegistrySetValuePacked(etw::extractor& extractor);

}  // namespace VELTA::BL
