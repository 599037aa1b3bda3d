#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "dorran/dorran_log.h"
#include "dorran/orsaserveragent.h"
#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "tool/system/strconv.h"
#include "tool/system/winapi.h"
#include "tool/system/winreg.h"

namespace VELTA {

namespace {

namespace fs = platform::fs;

constexpr char kSource[] = "dorran\\orsaserveragent";
constexpr wchar_t kEntrySuffix[] = L".task.report";
// An entry being written; the list pattern does not match it.
constexpr wchar_t kPartialSuffix[] = L".partial";
// An entry that could not be read, kept aside for a look by hand.
constexpr wchar_t kDamagedSuffix[] = L".damaged";
constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

// A format fault of an entry file: it ends early, a count exceeds what is left
// or bytes follow the last field.
class damaged_entry : public error::win32exception {
 public:
  using error::win32exception::win32exception;
};

[[noreturn]] void Raise(DWORD code, int line, const char* text) {
  throw error::win32exception(code, kSource, line, text);
}

std::string Narrow(const std::wstring& text) {
  return strconv::to_utf8(text);
}

bool IsHex(wchar_t c) {
  return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

// 8-4-4-4-12 hexadecimal digits, braces around them optional.
bool IsGuidText(std::wstring_view text) {
  if (text.size() == 38) {
    if (text.front() != L'{' || text.back() != L'}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != L'-' : !IsHex(text[i])) return false;
  }
  return true;
}

template <typename T>
std::size_t WriteRaw(fs::File& file, T value) {
  std::array<std::uint8_t, sizeof(T)> bytes;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  std::size_t written = 0;
  if (DWORD e = file.Write(bytes.data(), bytes.size(), &written))
    Raise(e, __LINE__, "cannot write data to file");
  return written;
}

constexpr char kNumberText[] = "cannot read data from file";
constexpr char kTextText[] = "cannot read 'std::wstring' from file";

template <typename T>
T DecodeRaw(const std::uint8_t* bytes) {
  T value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[i]) << (8 * i);
  return value;
}

// An entry file read whole, its fields taken in order: nothing is read past
// the end, and a count the bytes left cannot hold is refused before anything
// is allocated.
class EntryBytes {
 public:
  explicit EntryBytes(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  template <typename T>
  void Read(T& value) {
    if (left() < sizeof(T)) throw damaged_entry(ERROR_HANDLE_EOF, kSource, __LINE__, kNumberText);
    value = DecodeRaw<T>(bytes_.data() + at_);
    at_ += sizeof(T);
  }

  void Read(std::wstring& text) {
    std::uint32_t count = 0;
    Read(count);
    if (std::uint64_t{count} * 2 > left())
      throw damaged_entry(ERROR_INVALID_DATA, kSource, __LINE__, kTextText);
    const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(at_);
    text = platform::Utf16LeDecode(std::vector<std::uint8_t>(begin, begin + count * 2));
    at_ += std::size_t{count} * 2;
  }

  std::size_t left() const { return bytes_.size() - at_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void LogLine(int level, const std::string& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text);
}

// For the lines of every entry: the text is made only when the level is logged.
template <typename Text>
void LogLineOf(int level, Text&& text) {
  if (dorran::LogEnabled(level)) dorran::Log(level, text());
}

std::string Ids(const Events::TaskStateChanged& event) {
  return "ptid = " + Narrow(event.ptid) + ", rtid = " + Narrow(event.rtid);
}

}  // namespace

std::wstring OrsaGateAgent::GetServerInstallationId() {
  namespace reg = platform::registry;
  // The key that opens is the one read: one open per call (each open costs
  // a look-up in the registry store).
  HKEY opened = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, reg::KEY_READ, &opened) !=
      ERROR_SUCCESS)
    throw std::runtime_error("cannot get ORSA Server Installation ID: HKEY_LOCAL_MACHINE\\" +
                             Narrow(kEnvironmentKey) + " key does not exist.");
  winapi::scoped_reg_key key(opened);
  try {
    DWORD size = 0;
    if (reg::RegQueryValueEx(key, L"ServerUuid", nullptr, nullptr, &size) != ERROR_SUCCESS)
      return {};
    std::vector<std::uint8_t> data((size / 2 + 1) * 2, 0);
    DWORD room = static_cast<DWORD>(data.size());
    if (LONG e = reg::RegQueryValueEx(key, L"ServerUuid", nullptr, data.data(), &room))
      throw winapi::last_error(static_cast<DWORD>(e), __LINE__, kSource);
    return platform::Utf16LeDecode(data, /*stop_at_nul=*/true);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("failed to retrieve ORSA Server Installation ID: ") +
                             e.what());
  }
}

std::wstring OrsaGateAgent::RetryEntryPath(const Events::TaskStateChanged& event) {
  if (!IsGuidText(event.rtid))
    throw std::invalid_argument("runtime task id is not a GUID: " + Narrow(event.rtid));
  return Agents::GetTasksFolder() + event.rtid + kEntrySuffix;
}

std::size_t OrsaGateAgent::WriteValue(fs::File& file, std::uint32_t value) {
  return WriteRaw(file, value);
}

std::size_t OrsaGateAgent::WriteValue(fs::File& file, std::uint64_t value) {
  return WriteRaw(file, value);
}

std::size_t OrsaGateAgent::WriteWideString(fs::File& file, const std::wstring& text) {
  const std::vector<std::uint8_t> units = platform::Utf16LeEncode(text);
  std::size_t written = WriteValue(file, static_cast<std::uint32_t>(units.size() / 2));
  std::size_t part = 0;
  if (!units.empty()) {
    if (DWORD e = file.Write(units.data(), units.size(), &part))
      Raise(e, __LINE__, "cannot write 'std::wstring' to file");
  }
  return written + part;
}

std::size_t OrsaGateAgent::WriteRetryEntry(const Events::TaskStateChanged& event,
                                           const std::wstring& installation_id) {
  const std::wstring path = RetryEntryPath(event);
  const std::wstring partial = path + kPartialSuffix;
  const std::lock_guard lock(retry_write_lock_);
  DWORD error = ERROR_SUCCESS;
  std::size_t total = 0;
  {
    fs::File file = fs::File::Open(
        partial, fs::GENERIC_WRITE, 0, fs::CREATE_ALWAYS,
        fs::FILE_ATTRIBUTE_HIDDEN | fs::FILE_ATTRIBUTE_TEMPORARY | fs::FILE_FLAG_SEQUENTIAL_SCAN,
        &error);
    if (!file) Raise(error, __LINE__, "cannot open file to write");
    try {
      total += WriteWideString(file, installation_id);
      total += WriteValue(file, event.localTime);
      total += WriteWideString(file, event.userName);
      total += WriteValue(file, event.settingsVersion);
      total += WriteValue(file, event.taskState);
      total += WriteValue(file, event.prevTaskState);
      total += WriteValue(file, event.taskType);
      total += WriteValue(file, event.taskCategory);
      total += WriteValue(file, event.reason);
      total += WriteWideString(file, event.taskName);
      total += WriteWideString(file, event.ptid);
      total += WriteWideString(file, event.rtid);
      if (DWORD e = file.Flush()) Raise(e, __LINE__, "cannot write data to file");
    } catch (...) {
      file.Close();
      fs::DeleteFile(partial);
      throw;
    }
  }
  // Without MOVEFILE_REPLACE_EXISTING an existing entry of the rtid refuses the
  // new one, atomically: one entry per rtid. Write-through makes
  // the new name durable (the folder is flushed too).
  if (DWORD e = fs::MoveFileEx(partial, path, fs::MOVEFILE_WRITE_THROUGH)) {
    fs::DeleteFile(partial);
    Raise(e, __LINE__, "cannot open file to write");
  }
  return total;
}

OrsaGateAgent::RetryListEntry OrsaGateAgent::ReadRetryEntry(const std::wstring& path) {
  DWORD error = ERROR_SUCCESS;
  fs::File file = fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING,
                                 fs::FILE_FLAG_SEQUENTIAL_SCAN, &error);
  if (!file) Raise(error, __LINE__, "cannot open file to read");
  // The whole file at once: every byte of it is read below in any case (bytes
  // after the last field refuse the entry).
  std::uint64_t size = 0;
  if (DWORD e = file.Size(&size)) Raise(e, __LINE__, kNumberText);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t read = 0;
  if (DWORD e = file.Read(bytes.data(), bytes.size(), &read)) Raise(e, __LINE__, kNumberText);
  bytes.resize(read);
  EntryBytes fields(std::move(bytes));
  RetryListEntry entry;
  Events::TaskStateChanged& event = entry.event;
  fields.Read(entry.installationId);
  fields.Read(event.localTime);
  fields.Read(event.userName);
  fields.Read(event.settingsVersion);
  fields.Read(event.taskState);
  fields.Read(event.prevTaskState);
  fields.Read(event.taskType);
  fields.Read(event.taskCategory);
  fields.Read(event.reason);
  fields.Read(event.taskName);
  fields.Read(event.ptid);
  fields.Read(event.rtid);
  if (fields.left() != 0)
    throw damaged_entry(ERROR_INVALID_DATA, kSource, __LINE__, "unexpected data after the entry");
  return entry;
}

std::vector<OrsaGateAgent::RetryListEntry> OrsaGateAgent::ReadRetryList() {
  const std::wstring folder = Agents::GetTasksFolder();
  std::vector<RetryListEntry> entries;
  std::vector<std::wstring> names;
  for (winapi::find_file_iterator it(folder, std::wstring(L"*") + kEntrySuffix); !it.end(); ++it)
    names.emplace_back(it->cFileName);
  for (const std::wstring& name : names) {
    const std::wstring path = folder + name;
    LogLineOf(500, [&] { return "Reading event from the retry list, path = " + Narrow(path); });
    try {
      entries.push_back(ReadRetryEntry(path));
    } catch (const damaged_entry& e) {
      // One bad file must not hold back every later report: set it aside.
      const DWORD moved = fs::MoveFileEx(path, path + kDamagedSuffix, fs::MOVEFILE_WRITE_THROUGH);
      LogLine(300, "Damaged retry list entry set aside, path = " + Narrow(path) +
                       ", error = " + e.what() +
                       (moved ? ", cannot rename: " + std::to_string(moved) : std::string()));
    }
  }
  return entries;
}

void OrsaGateAgent::DeleteRetryEntry(const Events::TaskStateChanged& event) {
  if (DWORD e = fs::DeleteFile(RetryEntryPath(event))) Raise(e, __LINE__, "cannot delete a file");
}

void OrsaGateAgent::AddToRetryList(const Events::TaskStateChanged& event) {
  try {
    const std::wstring id = GetServerInstallationId();
    const std::size_t written = WriteRetryEntry(event, id);
    LogLineOf(500, [&] {
      return "'Task State Changed' event added to the retry list, " + Ids(event) +
             ", bytes written = " + std::to_string(written);
    });
  } catch (const std::exception& e) {
    LogLine(300,
            "Unable to add 'Task State Changed' event to the retry list (report will be lost), " +
                Ids(event) + ", error = " + e.what());
  }
}

void OrsaGateAgent::RemovePartialEntries() {
  const std::wstring folder = Agents::GetTasksFolder();
  const std::lock_guard lock(retry_write_lock_);
  std::vector<std::wstring> leftovers;
  for (winapi::find_file_iterator it(folder, std::wstring(L"*") + kEntrySuffix + kPartialSuffix);
       !it.end(); ++it)
    leftovers.push_back(folder + it->cFileName);
  for (const std::wstring& path : leftovers) {
    if (DWORD e = fs::DeleteFile(path))
      LogLine(300, "Unable to remove a half-written retry list entry, path = " + Narrow(path) +
                       ", error = " + std::to_string(e));
  }
}

void OrsaGateAgent::ReplayRetryList() {
  try {
    RemovePartialEntries();
    const std::vector<RetryListEntry> entries = ReadRetryList();
    if (entries.empty()) return;
    const std::wstring id = GetServerInstallationId();
    for (const RetryListEntry& entry : entries) {
      const Events::TaskStateChanged& event = entry.event;
      if (entry.installationId != id) {
        DeleteRetryEntry(event);
        continue;
      }
      LogLineOf(500, [&] { return "'Task State Changed' event retry, " + Ids(event); });
      if (on_task_state_changed_(event)) continue;
      try {
        DeleteRetryEntry(event);
        LogLineOf(500, [&] {
          return "'Task State Changed' event removed from the retry list, " + Ids(event);
        });
      } catch (const error::win32exception& e) {
        LogLine(300,
                "'Task State Changed' event cannot be removed from the retry list (server will "
                "receive dup report), " +
                    Ids(event) + ", error = " + e.what());
      }
    }
  } catch (const std::exception& e) {
    LogLine(300, std::string("Retry to POST task state failed: ") + e.what());
  }
}

void OrsaGateAgent::RemoveFromRetryList(const std::wstring& ptid) {
  for (const RetryListEntry& entry : ReadRetryList()) {
    if (entry.event.ptid == ptid) DeleteRetryEntry(entry.event);
  }
}

}  // namespace VELTA
