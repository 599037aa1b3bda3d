#include "velta/handlers/image_load_handler.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/base/text.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system_audit/runtime_process_info.h"
#include "tool/trustee_provider/hash_provider.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/dll_search_order.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/sensor_event_ids.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/process_messages.h"

namespace VELTA::BL {

namespace msg = VELTA::Messages;
using system_audit::image_info;
using ImageProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

namespace {

constexpr std::uint32_t kPeTypeDriverFlag = 0x1000;
constexpr std::uint32_t kPeTypeDll = 0x2000;
constexpr std::uint32_t kSignedMask = 0x5;
constexpr std::int32_t kReputationClean = 2;

std::string IlNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

Kernel::LoadImagePackedData ReadLoadImagePacked(etw::extractor& extractor) {
  return ReadPackedStruct<Kernel::LoadImagePackedData>(extractor,
                                                       "_TAVSEN_EVENT_LOAD_IMAGE_PACKED_DATA");
}

bool HasExeExtension(const std::wstring& path) {
  const auto slash = path.find_last_of(L'\\');
  const auto dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return false;
  return detail::EqualsNoCase(std::wstring_view(path).substr(dot + 1), L"exe");
}

struct LoadStrings {
  std::wstring image_name, company, description, file_version, original, product, product_version;
};

// The record's event-derived fields.
void SetLoadFields(image_info& record, const std::wstring& dos_path,
                   const std::vector<std::uint8_t>& unique_id,
                   const Kernel::LoadImagePackedData& packed, const LoadStrings& strings) {
  record.set_file_path(dos_path);
  record.set_image_hash(unique_id);
  record.set_image_hash_md5(std::vector<std::uint8_t>(packed.MD5Hash, packed.MD5Hash + 16));
  record.set_image_hash_sha256(
      std::vector<std::uint8_t>(packed.SHA256Hash, packed.SHA256Hash + 32));
  record.set_file_description(strings.description);
  record.set_vendor_name(strings.company);
  record.set_product_name(strings.product);
  record.set_original_file_name(strings.original);
  record.set_product_version(packed.ProductVersion);
  record.set_product_version_string(strings.product_version);
  record.set_file_version(packed.FileVersion);
  record.set_file_version_string(strings.file_version);
  std::uint32_t pe_type = system_audit::combine_type_flag(packed.Subsystem, packed.Characteristics);
  if (packed.ImageFlags & 1)
    pe_type |= kPeTypeDriverFlag;
  else if ((pe_type & kPeTypeDll) == 0 && !HasExeExtension(dos_path))
    pe_type |= kPeTypeDll;
  record.set_pe_type(pe_type);
  record.set_file_size(packed.FileSize);
  record.set_file_attributes(packed.FileAttributes);
  record.set_creation_time(packed.CreationTime);
  record.set_last_write_time(packed.LastWriteTime);
  record.set_change_time(packed.ChangeTime);
  record.set_last_modify_time(packed.LastWriteTime);
}

}  // namespace

ImageLoadHandler::ImageLoadHandler(QueuedEventContext& context)
    : AsyncHandler<ImageLoadHandler>(kBound), context_(context) {
  unresolved_enabled_ = !context_.ServerProfile();
  timer_.Start(context_.ResolveTimerMs(), [this] { OnResolveTimer(); });
}

ImageLoadHandler::~ImageLoadHandler() {
  Stop();
  unresolved_.Clear();
}

void ImageLoadHandler::Stop() {
  AsyncHandler<ImageLoadHandler>::Stop();
  timer_.Stop();
}

void ImageLoadHandler::OnEvent(const EVENT_RECORD& record) {
  if (record.EventHeader.EventDescriptor.Id == LoadImageNotify) Enqueue(record);
}

namespace {

// The target process the skip rule read from the record Enqueue is taking,
// for the process look-up that follows it on the same thread: the payload is
// walked once on the trace thread, not twice.
struct TraceReading {
  const void* handler = nullptr;
  const EVENT_RECORD* record = nullptr;
  std::uint64_t target_upid = 0;
};
thread_local TraceReading t_reading;

}  // namespace

bool ImageLoadHandler::NeedToSkip(const EVENT_RECORD& record) {
  return Skip(record, nullptr);
}

bool ImageLoadHandler::SkipOnTrace(const EVENT_RECORD& record) {
  t_reading = {};
  std::uint64_t target_upid = 0;
  const bool skip = Skip(record, &target_upid);
  if (!skip && target_upid != kUnread) t_reading = {this, &record, target_upid};
  return skip;
}

std::shared_ptr<system_audit::runtime_process_info> ImageLoadHandler::QueryOnTrace(
    const EVENT_RECORD& record) {
  const TraceReading reading = std::exchange(t_reading, TraceReading{});
  if (reading.handler != this || reading.record != &record) return QueryProcess(record);
  try {
    return LookupQueuedProcess(context_, "ImageLoadHandler", reading.target_upid);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ImageLoadHandler::QueryProcess: " << e.what();
    return nullptr;
  }
}

bool ImageLoadHandler::Skip(const EVENT_RECORD& record, std::uint64_t* target_upid) {
  if (target_upid) *target_upid = kUnread;
  if (record.EventHeader.EventDescriptor.Id != LoadImageNotify ||
      record.EventHeader.ProcessId == context_.OwnProcessId())
    return true;
  Kernel::LoadImagePackedData packed;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    packed = ReadLoadImagePacked(extractor);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ImageLoadHandler::NeedToSkip: " << e.what();
    return false;
  }
  if (target_upid) *target_upid = packed.TargetProcessUniqueId;
  ProcessRateRule rule;
  rule.class_name = "ImageLoadHandler";
  rule.threshold = kRateThreshold;
  rule.exclusion_bits = kExclusionBits;
  rule.file_counter = false;
  return CheckProcessRate(context_, rule, packed.TargetProcessId, packed.TargetProcessUniqueId);
}

ImageProcessPtr ImageLoadHandler::QueryProcess(const EVENT_RECORD& record) {
  if (record.EventHeader.EventDescriptor.Id != LoadImageNotify) return nullptr;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    return LookupQueuedProcess(context_, "ImageLoadHandler",
                               ReadLoadImagePacked(extractor).TargetProcessUniqueId);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ImageLoadHandler::QueryProcess: " << e.what();
    return nullptr;
  }
}

void ImageLoadHandler::HandleEvent(AsyncQueueItem& item) {
  const EVENT_RECORD& record = *item.record;
  try {
    if (record.EventHeader.ProcessId == context_.OwnProcessId() ||
        record.EventHeader.EventDescriptor.Id != LoadImageNotify)
      return;
    etw::event event(record);
    etw::extractor extractor(event);
    LoadStrings strings;
    strings.image_name = extractor.extract<std::wstring>(L"ImageName");
    strings.original = extractor.extract<std::wstring>(L"OriginalFileName");
    strings.description = extractor.extract<std::wstring>(L"FileDescription");
    strings.product = extractor.extract<std::wstring>(L"ProductName");
    strings.company = extractor.extract<std::wstring>(L"CompanyName");
    strings.product_version = extractor.extract<std::wstring>(L"ProductVersionString");
    strings.file_version = extractor.extract<std::wstring>(L"FileVersionString");
    const auto packed = ReadLoadImagePacked(extractor);
    const std::wstring dos_path = context_.ToDosPath(strings.image_name);
    const std::vector<std::uint8_t> sha256(packed.SHA256Hash, packed.SHA256Hash + 32);
    const auto unique_id = context_.Files().UniqueFileId(sha256, dos_path);
    const std::uint64_t event_time = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);

    image_info image;
    SetLoadFields(image, dos_path, unique_id, packed, strings);
    ImageTrackChangesStore* store = context_.ImageTrackChangesDatabase();
    bool hit = false;
    if (store != nullptr) {
      image_info cached = image;
      hit = store->GetImageInfo(unique_id, cached);
      if (hit) image = std::move(cached);
    }
    const std::uint32_t type = packed.ImageType;
    image.set_dotnet_module(type == 11 || type == 12 || type == 13 || type == 19);
    const std::uint32_t count = image.execution_count();
    if (!hit || count == 0) {
      SetLoadFields(image, dos_path, unique_id, packed, strings);
      image.set_first_exec_time(event_time);
      image.set_zone_id(context_.Files().ZoneId(dos_path));
      context_.ImageProvider().CollectSignatureInfo(dos_path, image);
    }
    image.set_execution_count(count + 1);
    if (store != nullptr) store->Update(image);

    ImageProcessPtr process = item.process;
    if (!process)
      process = context_.ProcessCache().find_by_unique_pid(packed.TargetProcessUniqueId);
    VELTA_BL_LOG(500) << "LoadImageNotify: PID = " << packed.TargetProcessId
                      << ", UPID = " << packed.TargetProcessUniqueId
                      << "\r\nNative    : " << IlNarrow(strings.image_name)
                      << "\r\nName      : " << IlNarrow(dos_path)
                      << "\r\nEventTime : " << event_time
                      << "\r\nCLRPID    : " << packed.CallerProcessId
                      << "\r\nCLRUPID   : " << packed.CallerProcessUniqueId
                      << "\r\nEXECCNT   : " << image.execution_count()
                      << "\r\nIMGFLAGS  : " << packed.ImageFlags
                      << "\r\nIMGTYPE   : " << image.pe_type()
                      << "\r\nCLR       : " << image.dotnet_module()
                      << "\r\nResolved  : " << (process != nullptr) << "\r\nProcessSHA256:"
                      << (process ? IlNarrow(tool::crypt::to_hex(process->image_hash_sha256()))
                                  : std::string("empty"))
                      << "\r\nCacheMiss : " << !hit
                      << "\r\nSignature : " << IlNarrow(image.signer_organization())
                      << "\r\nSignFlags : " << image.sigflags() << "\r\nChngReason: 0"
                      << "\r\nFileUnqId : " << IlNarrow(tool::crypt::to_hex(unique_id))
                      << "\r\nFile Version: " << IlNarrow(strings.file_version)
                      << "\r\nProduct Version: " << IlNarrow(strings.product_version)
                      << "\r\nsignLevel : " << unsigned(packed.SignatureLevel)
                      << "\r\nsignType  : " << unsigned(packed.SignatureType);

    if (!process) {
      auto entry = std::make_shared<UnresolvedLoadImage>();
      entry->uniqueProcessId = packed.TargetProcessUniqueId;
      entry->image = std::move(image);
      entry->eventTime = event_time;
      AddUnresolved(std::move(entry));
      return;
    }

    msg::LoadedImageExtras extras;
    if (image.pe_type() & kPeTypeDll) {
      bool check = (image.sigflags() & kSignedMask) == 0;
      if (check) {
        IQelService* qel = context_.QelService();
        if (qel != nullptr &&
            qel->GetFileReputation(dos_path, image.image_hash_md5()) == kReputationClean)
          check = false;
      }
      if (check) {
        const auto hijacking =
            FindHijackingPath(context_.Sensor(), context_.Files(), platform::ToUpper(dos_path),
                              packed.TargetProcessId, platform::ToUpper(process->image_path()),
                              platform::ToUpper(process->current_directory()),
                              image.image_hash_sha256(), image.file_size());
        VELTA_BL_LOG(500) << "LoadImageNotify: hijackingPath: "
                          << (hijacking ? IlNarrow(*hijacking) : std::string("<none>"));
        if (hijacking) extras.hijacking_path = *hijacking;
      }
    }
    context_.MessageBrokerProxy().Process(msg::MakeLoadedImage(
        msg::FileTimeToMessageTime(event_time), process, std::move(image), std::move(extras)));
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "ImageLoadHandler failed: " << e.what();
  }
}

void ImageLoadHandler::AddUnresolved(std::shared_ptr<UnresolvedLoadImage> entry) {
  if (!unresolved_enabled_.load()) {
    VELTA_BL_LOG(300) << "ImageLoadHandler: skip unresolved image upid=" << entry->uniqueProcessId
                      << ", name='" << IlNarrow(entry->image.file_path()) << "'";
    return;
  }
  VELTA_BL_LOG(500) << "ImageLoadHandler: unresolved image upid=" << entry->uniqueProcessId
                    << ", name='" << IlNarrow(entry->image.file_path()) << "'";
  entry->queued = UnresolvedStamp::Now();
  unresolved_.Add(std::move(entry), [](const std::shared_ptr<UnresolvedLoadImage>& oldest) {
    VELTA_BL_LOG(300) << "ImageLoadHandler: unresolved list full, dropped upid="
                      << oldest->uniqueProcessId << ", name='"
                      << IlNarrow(oldest->image.file_path()) << "'";
  });
}

void ImageLoadHandler::OnResolveTimer() {
  ResolveTimerTick("ImageLoadHandler", unresolved_enabled_.load(), unresolved_.Size(),
                   [this] { ResolvePending(); });
}

void ImageLoadHandler::ResolvePending() {
  unresolved_.RetryPass(
      [this] { return context_.IsShuttingDown(); },
      [] {
        VELTA_BL_LOG(500) << "ImageLoadHandler: unresolved image queue was canceled: shutdown";
      },
      [this](const std::shared_ptr<UnresolvedLoadImage>& entry) {
        ImageProcessPtr process =
            context_.ProcessCache().find_by_unique_pid(entry->uniqueProcessId);
        if (!process) return entry->queued.Expired();
        try {
          VELTA_BL_LOG(500) << "ImageLoadHandler: resolved image upid=" << entry->uniqueProcessId
                            << ", name='" << IlNarrow(entry->image.file_path()) << "'";
          context_.MessageBrokerProxy().Process(msg::MakeLoadedImage(
              msg::FileTimeToMessageTime(entry->eventTime), process, entry->image));
        } catch (const std::exception& e) {
          VELTA_BL_LOG(200) << "ImageLoadHandler unresolved info failed: " << e.what();
        }
        return true;
      });
}

}  // namespace VELTA::BL
