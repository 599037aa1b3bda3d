#include "velta/handlers/registry_operation_handler.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/base/time.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system/util.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/file_change_handler.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/sensor_event_ids.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/registry_messages.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {

namespace rmsg = VELTA::Messages;

constexpr const char* kRegistryPackedName = "_TAVSEN_EVENT_REGISTRY_SET_VALUE_KEY_PACKED_DATA";
constexpr wchar_t kMuiCachePattern[] =
    L"\\REGISTRY\\USER\\.DEFAULT\\Software\\Classes\\Local Settings\\MuiCache\\*\\*";

std::string RegNarrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

std::vector<std::uint8_t> RegBytes(etw::extractor& extractor, const wchar_t* name) {
  const auto p = extractor.find(name);
  if (p.data == nullptr && p.info == nullptr)
    throw std::runtime_error("Property with the given name '" + RegNarrow(name) +
                             "' does not exist");
  if (p.data == nullptr) return {};
  return std::vector<std::uint8_t>(p.data, p.data + p.size);
}

// The event time as UTC date-time text.
std::string RegTimeText(std::uint64_t file_time) {
  const auto st = platform::FileTimeToSystemTime(file_time);
  if (!st) return std::to_string(file_time);
  char text[64];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u.%03u", st->wYear, st->wMonth,
                st->wDay, st->wHour, st->wMinute, st->wSecond, st->wMilliseconds);
  return text;
}

void RegAppendValue(std::ostringstream& out, const std::vector<std::uint8_t>& data,
                    std::uint32_t type) {
  out << RegNarrow(VELTA::util::FormatRegistryValue(type, data)) << ", size: " << data.size()
      << ", type: " << type;
}

}  // namespace

Kernel::RegistrySetValuePackedRecord ReadRegistrySetValuePacked(etw::extractor& extractor) {
  const auto p = extractor.find(L"PackedData");
  if (p.data == nullptr) throw std::invalid_argument("Raw pointer to structure is invalid");
  if (p.size != sizeof(Kernel::RegistrySetValuePackedRecord))
    throw std::runtime_error(std::string("Size of requested structure ") + kRegistryPackedName +
                             " differs from the event's: sz=" + std::to_string(p.size));
  Kernel::RegistrySetValuePackedRecord out;
  std::memcpy(&out, p.data, sizeof(out));
  return out;
}

WindowsRegistryOperationHandler3::WindowsRegistryOperationHandler3(QueuedEventContext& context)
    : AsyncHandler<WindowsRegistryOperationHandler3>(kBound), context_(context) {}

WindowsRegistryOperationHandler3::~WindowsRegistryOperationHandler3() {
  Stop();
}

void WindowsRegistryOperationHandler3::OnEvent(const EVENT_RECORD& record) {
  const std::uint32_t offset =
      static_cast<std::uint32_t>(record.EventHeader.EventDescriptor.Id) - RegistrySetValueKeyNotify;
  if (offset <= RegistryRenameKeyNotify - RegistrySetValueKeyNotify) Enqueue(record);
}

WindowsRegistryOperationHandler3::Ids WindowsRegistryOperationHandler3::ReadIds(
    const EVENT_RECORD& record, etw::extractor& extractor) {
  Ids ids;
  if (record.EventHeader.EventDescriptor.Id == RegistrySetValueKeyNotify) {
    const auto packed = ReadRegistrySetValuePacked(extractor);
    ids.pid = packed.CallerProcessId;
    ids.upid = packed.CallerProcessUniqueId;
    ids.flags = packed.RegistryFlags;
  } else {
    ids.pid = extractor.extract<std::uint32_t>(L"CallerProcessId");
    ids.upid = extractor.extract<std::uint64_t>(L"CallerProcessUniqueId");
    ids.flags = extractor.extract<std::uint32_t>(L"RegistryFlags");
  }
  return ids;
}

bool WindowsRegistryOperationHandler3::NeedToSkip(const EVENT_RECORD& record) {
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const Ids ids = ReadIds(record, extractor);
    auto process = context_.ProcessCache().find_by_unique_pid(ids.upid);
    if (!process) {
      VELTA_BL_LOG(300) << "WindowsRegistryOperationHandler3::NeedToSkip: notification skipped pid="
                        << ids.pid << ", upid=" << ids.upid << " not found:\r\n"
                        << "KeyPath: " << RegNarrow(extractor.extract<std::wstring>(L"KeyName"));
      return false;
    }
    const auto& counter = process->stats().registry;
    counter->add();
    const std::uint64_t start = counter->start_time() + platform::kFileTimeUnixEpoch;
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    std::uint64_t seconds = now > start ? (now - start) / 10000000 : 0;
    if (seconds == 0) seconds = 1;
    const std::uint64_t rate = counter->count() / seconds;
    if (rate <= kRateLimit) return false;
    bool written = false;
    if (Kernel::ISensorProcess* sensor = context_.Sensor())
      written = sensor->OrProcessFlags(ids.pid, kExclusionBits);
    VELTA_BL_LOG(300) << "WindowsRegistryOperationHandler3::NeedToSkip: speed=" << rate
                      << " evts/sec"
                      << ", excluded pid=" << ids.pid
                      << ", path=" << RegNarrow(process->image_path())
                      << ", result=" << (written ? "true" : "false");
    return true;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WindowsRegistryOperationHandler3::NeedToSkip failed: " << e.what();
    return false;
  }
}

std::shared_ptr<system_audit::runtime_process_info> WindowsRegistryOperationHandler3::QueryProcess(
    const EVENT_RECORD& record) {
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    return context_.ProcessCache().find_by_unique_pid(ReadIds(record, extractor).upid);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WindowsRegistryOperationHandler3::NeedToSkip QueryProcess: " << e.what();
    return nullptr;
  }
}

bool WindowsRegistryOperationHandler3::IsNoise(const std::wstring& image_path,
                                               const std::wstring& key_path,
                                               const std::wstring& value_name) {
  static const std::wstring services =
      detail::ExpandEnvironment(L"%SystemRoot%\\system32\\services.exe");
  return detail::EqualsNoCase(image_path, services) &&
         WildcardMatchNoCase(key_path, kMuiCachePattern) &&
         detail::EqualsNoCase(value_name, L"LanguageList");
}

void WindowsRegistryOperationHandler3::HandleEvent(AsyncQueueItem& item) {
  const EVENT_RECORD& record = *item.record;
  const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const Ids ids = ReadIds(record, extractor);
    auto process = item.process;
    if (!process) process = context_.ProcessCache().find_by_unique_pid(ids.upid);
    if (!process) {
      VELTA_BL_LOG(300) << "WindowsRegistryOperationHandler3: notification skipped pid=" << ids.pid
                        << ", upid=" << ids.upid << " not found:\r\n"
                        << "KeyPath: " << RegNarrow(extractor.extract<std::wstring>(L"KeyName"));
      return;
    }

    rmsg::RegistryOperationInfo info;
    switch (id) {
      case RegistrySetValueKeyNotify: {
        const auto packed = ReadRegistrySetValuePacked(extractor);
        const bool created = (packed.RegistryFlags & kNewValueFlag) != 0;
        info.Operation = created ? rmsg::kRegistryCreated : rmsg::kRegistryModified;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.ValueName = extractor.extract<std::wstring>(L"ValueName");
        info.NewValueType = packed.DataType;
        info.NewValue = RegBytes(extractor, L"CapturedData");
        if (!created) {
          info.OldValueType = packed.PreviousDataType;
          info.OldValue = RegBytes(extractor, L"CapturedPreviousData");
        }
        break;
      }
      case RegistryDeleteValueKeyNotify:
        info.Operation = rmsg::kRegistryDeleted;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.ValueName = extractor.extract<std::wstring>(L"ValueName");
        break;
      case RegistryCreateKeyNotify:
        info.Operation = rmsg::kRegistryCreated;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        break;
      case RegistryDeleteKeyNotify:
        info.Operation = rmsg::kRegistryDeleted;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        break;
      default:  // RegistryRenameKeyNotify
        info.Operation = rmsg::kRegistryRenamed;
        info.KeyPath = extractor.extract<std::wstring>(L"NewKeyName");
        info.PrevKeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.HasPrevKeyPath = true;
        break;
    }

    if (IsNoise(process->image_path(), info.KeyPath, info.ValueName)) {
      VELTA_BL_LOG(500) << "WindowsRegistryOperationNotify(" << id
                        << ") has been skipped: PID=" << ids.pid
                        << ", image=" << RegNarrow(process->image_path())
                        << ", key=" << RegNarrow(info.KeyPath);
      return;
    }

    const auto file_time = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    const std::uint64_t time = rmsg::FileTimeToMessageTime(file_time);
    const auto& log = detail::SettingsLogger();
    if (logging::log_manager::enabled() && log.enabled(500)) {
      std::ostringstream out;
      out << "WindowsRegistryOperationNotify(" << id << "):\r\n"
          << "ChangeTime   : " << RegTimeText(file_time) << "\r\n"
          << "KeyPath      : " << RegNarrow(info.KeyPath) << "\r\n"
          << "PrevKeyPath  : " << RegNarrow(info.PrevKeyPath) << "\r\n"
          << "ValueName    : " << RegNarrow(info.ValueName) << "\r\n"
          << "NewValueType : " << rmsg::RegistryValueTypeName(info.NewValueType) << "("
          << info.NewValueType << ")\r\n"
          << "NewValue     : ";
      RegAppendValue(out, info.NewValue, info.NewValueType);
      out << "\r\nOldValue     : ";
      RegAppendValue(out, info.OldValue, info.OldValueType);
      out << "\r\nOldValueType : " << rmsg::RegistryValueTypeName(info.OldValueType) << "("
          << info.OldValueType << ")\r\n"
          << "PID          : " << ids.pid << "\r\n"
          << "UPID         : " << ids.upid << "\r\n"
          << "Flags        : 0x" << std::hex << ids.flags << std::dec << "\r\n"
          << "ProcessName  : " << RegNarrow(process->image_path());
      VELTA_BL_LOG(500) << out.str();
    }
    auto message = std::make_shared<rmsg::WindowsRegistryOperation>(time, std::move(process), info);
    context_.MessageBrokerProxy().Process(message);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "WindowsRegistryOperationHandler3 failed: " << e.what();
  }
}

}  // namespace VELTA::BL
