/*
 * Decodes recorded registry events and passes them on as messages that name the process behind
 * each change. OnEvent filters by event id, has ReadHeader collect the caller and flags, looks the
 * caller up in the process-wide runtime cache, fills in the operation for the id and gives the
 * result to the processor. Events from a caller not in the cache, and those judged to be noise,
 * are dropped, so the process must have entered the cache before its registry events are replayed.
 * A standard exception during any of this is logged and costs only the one event.
 */
#include "agent/playback/windows_registry_handler.h"

#include <cstring>
#include <sstream>

#include "agent/playback/playback_log.h"
#include "platform/base/text.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/handlers/registry_operation_handler.h"
#include "velta/messages/registry_messages.h"

namespace VELTA::Shell::Playback {
namespace {

namespace rmsg = VELTA::Messages;
constexpr std::uint16_t kSetValue = 1010;
constexpr std::uint16_t kDeleteValue = 1011;
constexpr std::uint16_t kCreateKey = 1012;
constexpr std::uint16_t kDeleteKey = 1013;
constexpr std::uint16_t kRenameKey = 1014;
// Set in the flags of a value set when the value did not exist before. Flags of 0x5 contain it and
// mean created; flags of 0 mean modified, with previous data to report.
constexpr std::uint32_t kNewValueFlag = 0x4;

std::string Narrow(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Tells a missing property from an empty one: with neither data nor description it throws, with a
// description alone it returns an empty vector. The bytes are copied because a message can be kept
// after the event record is gone.
std::vector<std::uint8_t> Bytes(etw::extractor& extractor, const wchar_t* name) {
  const auto p = extractor.find(name);
  if (p.data == nullptr && p.info == nullptr)
    throw std::runtime_error("Property with the given name '" +
                             platform::WideToUtf8(std::wstring(name)) + "' does not exist");
  if (p.data == nullptr) return {};
  return std::vector<std::uint8_t>(p.data, p.data + p.size);
}

// What every registry event names: the caller and the sensor's flags. The
// sensor writes those of a value set, with the value types, in the packed
// block of event 1010; the other events carry them as properties.
struct Header {
  std::uint32_t pid = 0;
  std::uint64_t upid = 0;
  std::uint32_t flags = 0;
  // Both types are filled in for event 1010 only and stay 0 for the others.
  std::uint32_t data_type = 0;
  std::uint32_t previous_data_type = 0;
};

// Takes the caller and flags from the packed block when event 1010 has one. Without it, 1010 is
// read from single properties like the other events, along with its value types.
Header ReadHeader(std::uint16_t id, etw::extractor& extractor) {
  Header header;
  if (id == kSetValue) {
    const auto packed = extractor.find(L"PackedData");
    if (packed.data) {
      BL::Kernel::RegistrySetValuePackedRecord record{};
      // Checked before the copy, so that a shorter block is never read past its end and a longer
      // one of another layout is not taken for this one.
      if (packed.size != sizeof(record))
        throw std::runtime_error("Size of requested structure PackedData is invalid");
      // Copied instead of cast: the block follows strings and data of varying length, so its
      // address need not be aligned for the record.
      std::memcpy(&record, packed.data, sizeof(record));
      header.pid = record.CallerProcessId;
      header.upid = record.CallerProcessUniqueId;
      header.flags = record.RegistryFlags;
      header.data_type = record.DataType;
      header.previous_data_type = record.PreviousDataType;
      return header;
    }
    header.data_type = extractor.extract<std::uint32_t>(L"DataType");
  }
  header.pid = extractor.extract<std::uint32_t>(L"CallerProcessId");
  header.upid = extractor.extract<std::uint64_t>(L"CallerProcessUniqueId");
  header.flags = extractor.extract<std::uint32_t>(L"RegistryFlags");
  // The flags must have been read by now, since they decide whether there is a previous type. For
  // a new value it stays 0.
  if (id == kSetValue && !(header.flags & kNewValueFlag))
    header.previous_data_type = extractor.extract<std::uint32_t>(L"PreviousDataType");
  return header;
}

}  // namespace

void WindowsRegistryHandler::OnEvent(const EVENT_RECORD& record) {
  const std::uint16_t id = record.EventHeader.EventDescriptor.Id;
  // Ids outside 1010 to 1014 leave before any decoding. The switch below relies on this: its
  // default case can only be 1014.
  if (id < kSetValue || id > kRenameKey) return;
  try {
    etw::event event(record);
    etw::extractor extractor(event);
    const Header header = ReadHeader(id, extractor);
    // Looked up by the unique id and not by the plain pid, which Windows reuses once a process has
    // ended.
    const auto process =
        system_audit::runtime_process_cache::instance().find_by_unique_pid(header.upid);
    if (!process) {
      // The key name is extracted inside the level check, so a skipped event costs no further
      // decoding when this log level is off.
      if (PlaybackLogEnabled(300))
        PlaybackLogger().stream(300)
            << "WindowsRegistryHandler: notification skipped pid=" << header.pid
            << ", upid=" << header.upid << " not found:\r\n"
            << "KeyPath: " << Narrow(extractor.extract<std::wstring>(L"KeyName"));
      return;
    }

    rmsg::RegistryOperationInfo info;
    switch (id) {
      case kSetValue: {
        const bool created = (header.flags & kNewValueFlag) != 0;
        info.Operation = created ? rmsg::kRegistryCreated : rmsg::kRegistryModified;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.ValueName = extractor.extract<std::wstring>(L"ValueName");
        info.NewValueType = header.data_type;
        info.NewValue = Bytes(extractor, L"CapturedData");
        // For a new value the old type and data keep their defaults of 0 and empty, even if the
        // event carries captured previous data.
        if (!created) {
          info.OldValueType = header.previous_data_type;
          info.OldValue = Bytes(extractor, L"CapturedPreviousData");
        }
        break;
      }
      case kDeleteValue:
        info.Operation = rmsg::kRegistryDeleted;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.ValueName = extractor.extract<std::wstring>(L"ValueName");
        break;
      case kCreateKey:
        info.Operation = rmsg::kRegistryCreated;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        break;
      case kDeleteKey:
        info.Operation = rmsg::kRegistryDeleted;
        info.KeyPath = extractor.extract<std::wstring>(L"KeyName");
        break;
      // Rename. KeyName is the path before the change, so it becomes the previous path, and
      // NewKeyName becomes the key of the message.
      default:
        info.Operation = rmsg::kRegistryRenamed;
        info.KeyPath = extractor.extract<std::wstring>(L"NewKeyName");
        info.PrevKeyPath = extractor.extract<std::wstring>(L"KeyName");
        info.HasPrevKeyPath = true;
        break;
    }

    // Runs only after the switch because it needs the decoded names. It is given the new path for
    // a rename and an empty value name for events about whole keys.
    if (BL::WindowsRegistryOperationHandler3::IsNoise(process->image_path(), info.KeyPath,
                                                      info.ValueName)) {
      if (PlaybackLogEnabled(500))
        PlaybackLogger().stream(500)
            << "WindowsRegistryOperationNotify(" << id << ") has been skipped: PID=" << header.pid
            << ", image=" << Narrow(process->image_path()) << ", key=" << Narrow(info.KeyPath);
      return;
    }
    const auto time = static_cast<std::uint64_t>(record.EventHeader.TimeStamp);
    // Logs only the sizes of the old and new data, not their contents.
    if (PlaybackLogEnabled(500))
      PlaybackLogger().stream(500)
          << "WindowsRegistryOperationNotify(" << id << "):\r\n"
          << "ChangeTime   : " << time << "\r\nKeyPath      : " << Narrow(info.KeyPath)
          << "\r\nPrevKeyPath  : " << Narrow(info.PrevKeyPath)
          << "\r\nValueName    : " << Narrow(info.ValueName)
          << "\r\nNewValueType : " << info.NewValueType
          << "\r\nNewValue     : " << info.NewValue.size()
          << " bytes\r\nOldValue     : " << info.OldValue.size()
          << " bytes\r\nOldValueType : " << info.OldValueType << "\r\nPID          : " << header.pid
          << "\r\nUPID         : " << header.upid << "\r\nFlags        : " << header.flags
          << "\r\nProcessName  : " << Narrow(process->image_path());
    // The message's time counts from 1970, the record's from 1601.
    constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
    // Both times count in 100-nanosecond steps, so moving the start is a plain subtraction:
    // 130604389193744640 becomes 14159653193744640. A record at or before 1970 gives 0, as the
    // unsigned difference would otherwise wrap to a huge value.
    processor_.Process(std::make_shared<rmsg::WindowsRegistryOperation>(
        time > kFileTimeOf1970 ? time - kFileTimeOf1970 : 0, process, info));
  } catch (const std::exception& e) {
    // Reached for a property that doesn't exist or a packed block of the wrong size, among others.
    // OnEvent then returns normally and the next event can be handled.
    PlaybackLog(200, std::string("WindowsRegistryHandler failed: ") + e.what());
  }
}

}  // namespace VELTA::Shell::Playback
