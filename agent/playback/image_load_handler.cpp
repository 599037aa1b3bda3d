#include "agent/playback/image_load_handler.h"

#include <cstring>
#include <cwctype>

#include "agent/playback/playback_log.h"
#include "platform/base/local_time.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system_audit/image_info_cache.h"
#include "tool/system_audit/native_name_resolver.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "velta/handlers/image_load_handler.h"
#include "velta/handlers/process_event_context.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/queued_sensor_events.h"
#include "velta/messages/file_messages.h"

namespace VELTA::Shell::Playback {
namespace {

constexpr std::uint16_t kLoadImage = 1002;
constexpr std::uint32_t kPeTypeDriverFlag = 0x1000;
constexpr std::uint32_t kPeTypeDll = 0x2000;
constexpr std::uint32_t kUsnReasonClose = 0x80000000u;
constexpr std::uint64_t kLoadFileTimeOf1970 = 116444736000000000ull;

std::string LoadNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

bool HasExeExtension(const std::wstring& path) {
  const auto dot = path.rfind(L'.');
  if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos)
    return false;
  std::wstring extension = path.substr(dot + 1);
  for (auto& c : extension) c = static_cast<wchar_t>(std::towlower(c));
  return extension == L"exe";
}

// The recorded strings and the sensor's packed block of the event.
struct Load {
  std::wstring native_name, original, description, product, company, product_version, file_version;
  BL::Kernel::LoadImagePackedData packed{};
};

Load ReadLoad(etw::extractor& extractor) {
  Load load;
  load.native_name = extractor.extract<std::wstring>(L"ImageName");
  load.original = extractor.extract<std::wstring>(L"OriginalFileName");
  load.description = extractor.extract<std::wstring>(L"FileDescription");
  load.product = extractor.extract<std::wstring>(L"ProductName");
  load.company = extractor.extract<std::wstring>(L"CompanyName");
  load.product_version = extractor.extract<std::wstring>(L"ProductVersionString");
  load.file_version = extractor.extract<std::wstring>(L"FileVersionString");
  const auto p = extractor.find(L"PackedData");
  if (p.data == nullptr)
    throw std::runtime_error("Property with the given name 'PackedData' does not exist");
  if (p.size != sizeof(load.packed))
    throw std::runtime_error("Size of requested structure PackedData is invalid");
  std::memcpy(&load.packed, p.data, sizeof(load.packed));
  return load;
}

// The event's fields in the image record.
void FillFromEvent(system_audit::image_info& image, const std::wstring& path, const Load& load) {
  const auto& packed = load.packed;
  image.set_file_path(path);
  image.set_image_hash_md5(std::vector<std::uint8_t>(packed.MD5Hash, packed.MD5Hash + 16));
  image.set_image_hash_sha256(std::vector<std::uint8_t>(packed.SHA256Hash, packed.SHA256Hash + 32));
  image.set_file_attributes(packed.FileAttributes);
  image.set_file_size(packed.FileSize);
  image.set_creation_time(packed.CreationTime);
  image.set_last_write_time(packed.LastWriteTime);
  image.set_last_modify_time(packed.LastWriteTime);
  image.set_change_time(packed.ChangeTime);
  image.set_file_version(packed.FileVersion);
  image.set_product_version(packed.ProductVersion);
  image.set_file_version_string(load.file_version);
  image.set_product_version_string(load.product_version);
  image.set_original_file_name(load.original);
  image.set_file_description(load.description);
  image.set_product_name(load.product);
  image.set_vendor_name(load.company);
  std::uint32_t type = system_audit::combine_type_flag(packed.Subsystem, packed.Characteristics);
  if (packed.ImageFlags & 0x1)
    type |= kPeTypeDriverFlag;
  else if (!(type & kPeTypeDll) && !HasExeExtension(path))
    type |= kPeTypeDll;
  image.set_pe_type(type);
}

std::int64_t WallClockSeconds() {
  return platform::GetTimeBuffer().time;
}

}  // namespace

ImageLoadHandler::ImageLoadHandler(
    std::shared_ptr<BL::IQelService> cloud,
    std::shared_ptr<system_audit::caches::image_info_cache> image_cache,
    telemetry::broker::EventProcessor& processor, std::size_t max_parked)
    : image_cache_(std::move(image_cache)),
      processor_(processor),
      timer_(std::make_unique<BL::ResolveTimer>()),
      max_parked_(max_parked),
      cloud_(std::move(cloud)) {
  timer_->Start(kTimerPeriodMs, [this] { ResolveParked(); });
}

ImageLoadHandler::~ImageLoadHandler() {
  timer_->Stop();
  std::lock_guard guard(lock_);
  parked_.clear();
}

std::size_t ImageLoadHandler::ParkedCount() {
  std::lock_guard guard(lock_);
  return parked_.size() + in_tick_;
}

void ImageLoadHandler::OnEvent(const EVENT_RECORD& record) {
  if (record.EventHeader.ProcessId == platform::GetCurrentProcessId() ||
      record.EventHeader.EventDescriptor.Id != kLoadImage)
    return;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const Load load = ReadLoad(extractor);
    const auto& packed = load.packed;
    const std::wstring path =
        system_audit::native_name_resolver::instance().to_dos_path(load.native_name);

    system_audit::image_info image;
    FillFromEvent(image, path, load);
    BL::ImageInformationProvider files;
    BL::ChangedFileProvider changed_files;
    const auto key = changed_files.UniqueFileId(image.image_hash_sha256(), path);
    image.set_image_hash(key);
    const BL::ImageChange change =
        files.IsImageModified(path, static_cast<std::int64_t>(packed.Usn));
    bool hit = false;
    if (image_cache_) {
      system_audit::image_info cached = image;
      hit = image_cache_->get_image_info(key, cached);
      if (hit) image = std::move(cached);
    }
    const std::uint32_t type = packed.ImageType;
    image.set_dotnet_module(type == 11 || type == 12 || type == 13 || type == 19);
    std::int64_t current_usn = static_cast<std::int64_t>(packed.Usn);
    try {
      current_usn = files.ReadFileUsn(path);
    } catch (const std::exception&) {
      // The file is not on this computer: the recorded values stay.
    }
    const std::uint32_t count = image.execution_count();
    const auto event_time = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    if (!hit || count == 0) {
      FillFromEvent(image, path, load);
      image.set_image_hash(key);
      image.set_first_exec_time(event_time);
      image.set_zone_id(changed_files.ZoneId(path));
      files.CollectSignatureInfo(path, image);
    } else if (change.changed && current_usn != static_cast<std::int64_t>(packed.Usn) &&
               change.reason != kUsnReasonClose) {
      image.set_change_time(change.change_time);
    }
    image.set_execution_count(count + 1);
    if (image_cache_) image_cache_->update(image);

    auto process = system_audit::runtime_process_cache::instance().find_by_unique_pid(
        packed.TargetProcessUniqueId);
    if (PlaybackLogEnabled(500))
      PlaybackLogger().stream(500)
          << "LoadImageNotify:\r\nNative    : " << LoadNarrow(load.native_name)
          << "\r\nName      : " << LoadNarrow(path) << "\r\nEventTime : " << event_time
          << "\r\nPID       : " << packed.TargetProcessId
          << "\r\nUPID      : " << packed.TargetProcessUniqueId
          << "\r\nCLRPID    : " << packed.CallerProcessId
          << "\r\nCLRUPID   : " << packed.CallerProcessUniqueId
          << "\r\nEXECCNT   : " << image.execution_count() << "\r\nUSN       : 0x" << std::hex
          << packed.Usn << "\r\nCRNTUSN   : 0x" << current_usn << "\r\nIMGFLAGS  : 0x"
          << packed.ImageFlags << std::dec << "\r\nIMGTYPE   : " << type
          << "\r\nCLR       : " << image.dotnet_module()
          << "\r\nResolved  : " << (process != nullptr) << "\r\nCacheMiss : " << !hit
          << "\r\nChanged   : " << change.changed << "\r\nChngTime  : " << change.change_time
          << "\r\nChngReason: 0x" << std::hex << change.reason << "\r\nsignLevel : 0x"
          << unsigned(packed.SignatureLevel) << "\r\nsignType  : 0x"
          << unsigned(packed.SignatureType) << std::dec;
    if (process) {
      processor_.Process(Messages::MakeLoadedImage(
          event_time > kLoadFileTimeOf1970 ? event_time - kLoadFileTimeOf1970 : 0, process,
          std::move(image)));
      return;
    }
    auto entry = std::make_shared<UnresolvedLoadImage>();
    entry->uniqueProcessId = packed.TargetProcessUniqueId;
    entry->eventTime = event_time;
    entry->parkedSeconds = WallClockSeconds();
    entry->imageName = path;
    entry->image = std::move(image);
    PlaybackLog(
        500, "ImageLoadHandler: unresolved image upid=" + std::to_string(entry->uniqueProcessId) +
                 ", name='" + LoadNarrow(path) + "'");
    std::lock_guard guard(lock_);
    if (parked_.size() + in_tick_ >= max_parked_) {
      PlaybackLog(300, "ImageLoadHandler: too many unresolved images, dropped upid=" +
                           std::to_string(entry->uniqueProcessId));
      return;
    }
    parked_.push_back(std::move(entry));
  } catch (const std::exception& e) {
    PlaybackLog(200, std::string("ImageLoadHandler failed: ") + e.what());
  }
}

void ImageLoadHandler::ResolveParked() {
  std::list<std::shared_ptr<UnresolvedLoadImage>> pending;
  {
    std::lock_guard guard(lock_);
    pending.swap(parked_);
    in_tick_ = pending.size();
  }
  const std::int64_t now = WallClockSeconds();
  for (auto it = pending.begin(); it != pending.end();) {
    const auto& entry = *it;
    auto process =
        system_audit::runtime_process_cache::instance().find_by_unique_pid(entry->uniqueProcessId);
    if (process) {
      PlaybackLog(
          500, "ImageLoadHandler: resolved image upid=" + std::to_string(entry->uniqueProcessId) +
                   ", name='" + LoadNarrow(entry->imageName) + "'");
      try {
        processor_.Process(Messages::MakeLoadedImage(
            entry->eventTime > kLoadFileTimeOf1970 ? entry->eventTime - kLoadFileTimeOf1970 : 0,
            process, entry->image));
      } catch (const std::exception& e) {
        PlaybackLog(200, std::string("ImageLoadHandler failed: ") + e.what());
      }
      it = pending.erase(it);
    } else if (now - entry->parkedSeconds > kParkSeconds) {
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
  std::lock_guard guard(lock_);
  parked_.splice(parked_.begin(), pending);
  in_tick_ = 0;
}

}  // namespace VELTA::Shell::Playback
