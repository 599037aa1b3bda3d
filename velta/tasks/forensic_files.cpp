// The file step of the forensic collection: a depth-first walk of one start
// folder that records every file passing the name filters, and optionally
// each of its named streams, from directory-listing data alone.
#include <sstream>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/find.h"
#include "settings/tasks/forensic_result.h"
#include "settings/tasks/task_result_holder.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/error.h"
#include "tool/system/path_pattern.h"
#include "tool/system/winapi.h"
#include "tool/system_audit/convertor.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/get_forensic_task.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"

namespace VELTA::BL {

namespace {

constexpr const char* kForensicSource = "velta/getforensictask";
constexpr DWORD kRecallOnOpen = 0x40000;  // FILE_ATTRIBUTE_RECALL_ON_OPEN: a cloud placeholder
constexpr std::uint32_t kUnidentifiedFailure = 1287;

std::string AttributesText(std::uint32_t value) {
  std::ostringstream text;
  text << "0x" << std::hex << value;
  return text.str();
}

std::int64_t FileTicks(const FILETIME& t) {
  return static_cast<std::int64_t>(std::uint64_t{t.dwHighDateTime} << 32 | t.dwLowDateTime);
}

bool AnyMatches(const std::vector<std::wstring>& patterns, const std::wstring& text,
                bool case_sensitive) {
  for (const auto& pattern : patterns)
    if (tool::path_wildcard_match(pattern, text, case_sensitive)) return true;
  return false;
}

std::wstring WithSeparator(const std::wstring& folder) {
  if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder;
  return folder + L"\\";
}

void SetTimes(Settings::ForensicFile& record, const FILETIME& created, const FILETIME& modified) {
  record.Created = FileTicks(created);
  record.Modified = FileTicks(modified);
  TaskLog(500, "Created: " + system_audit::convertor::filetime_to_string(
                                 static_cast<std::uint64_t>(record.Created)));
  TaskLog(500, "Modified: " + system_audit::convertor::filetime_to_string(
                                  static_cast<std::uint64_t>(record.Modified)));
}

// The record's fields read so far stay; the failure's code goes with it.
template <class Fill>
void FillRecord(Settings::ForensicFile& record, Fill&& fill) {
  try {
    fill();
  } catch (const error::win32exception& e) {
    record.ErrorCode = e.code();
    TaskLog(300, std::string("Skipped: ") + e.what());
  } catch (const std::exception& e) {
    record.ErrorCode = kUnidentifiedFailure;
    TaskLog(300, std::string("Skipped: ") + e.what());
  }
}

}  // namespace

std::vector<std::wstring> GetAlternateStreamNames(const std::wstring& path, bool case_sensitive) {
  QvcommStreamList* list = nullptr;
  const HRESULT hr = QvcommGetStreamNames(path.c_str(), case_sensitive ? 1 : 0, &list);
  if (FAILED(hr))
    throw error::HresultException(hr, kForensicSource, 130,
                                  "cannot retrieve a file's alternate data stream names");
  // The list: u32 count, then per stream {u32 name bytes, u32 offset of the
  // name from the list's start}, then the UTF-16 names.
  std::vector<std::wstring> names;
  const auto* block = reinterpret_cast<const std::uint8_t*>(list);
  auto u32_at = [&](std::size_t offset) {
    std::uint32_t value;
    std::memcpy(&value, block + offset, 4);
    return value;
  };
  const std::uint32_t count = list->count;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t bytes = u32_at(4 + 8 * i);
    const std::uint32_t offset = u32_at(8 + 8 * i);
    std::u16string units(bytes / 2, u'\0');
    std::memcpy(units.data(), block + offset, units.size() * 2);
    names.push_back(platform::FromUtf16(units));
  }
  QvcommFreeList(list);
  return names;
}

FileTimes GetFileTimesByPath(const std::wstring& path) {
  HANDLE file = OpenFileNoRedirection(path, 0, platform::fs::FILE_SHARE_ALL,
                                      platform::fs::OPEN_EXISTING, 0);
  if (file == INVALID_HANDLE_VALUE || file == nullptr)
    throw error::win32exception(platform::GetLastError(), kForensicSource, 172,
                                "cannot open a file to retrieve the file time");
  struct Closer {
    HANDLE handle;
    ~Closer() { platform::CloseHandle(handle); }
  } closer{file};
  return GetFileTimesOfHandle(file, kForensicSource, __LINE__);
}

bool GetForensicTask::IsFileExcluded(const platform::fs::WIN32_FIND_DATAW& entry) const {
  const auto& files = GetSettings().FilesSettings;
  return AnyMatches(files.ExcludeFiles, entry.cFileName, files.CaseSensitive);
}

bool GetForensicTask::IsFileIncluded(const platform::fs::WIN32_FIND_DATAW& entry) const {
  const auto& files = GetSettings().FilesSettings;
  return files.IncludeFiles.empty() ||
         AnyMatches(files.IncludeFiles, entry.cFileName, files.CaseSensitive);
}

bool GetForensicTask::IsDirectoryExcluded(const std::wstring& path) const {
  const auto& files = GetSettings().FilesSettings;
  return AnyMatches(files.ExcludeDirectories, path, files.CaseSensitive);
}

std::uint32_t GetForensicTask::CollectFiles(const std::wstring& path, std::uint32_t attributes,
                                            std::optional<std::uint32_t> depth,
                                            std::optional<std::uint32_t> limit) {
  Walk walk{0, limit};
  return CollectFolder(path, attributes, depth, walk);
}

std::uint32_t GetForensicTask::CollectFolder(const std::wstring& path, std::uint32_t attributes,
                                             std::optional<std::uint32_t> depth, Walk& walk) {
  const std::uint32_t before = walk.count;
  TaskLog(500, "Accessing path: " + LogText(path) + ", attributes = " + AttributesText(attributes));
  if (attributes & kRecallOnOpen) {
    TaskLog(400, "Skipped: FILE_ATTRIBUTE_RECALL_ON_OPEN");
    return 0;
  }
  TaskLog(500, "Enumerating files: limit = " + FormatOptionalCount(walk.limit) +
                   ", depth = " + FormatOptionalCount(depth));
  const auto& files = GetSettings().FilesSettings;
  const std::wstring folder = WithSeparator(path);
  for (winapi::find_file_iterator it = OpenDirectoryIteratorEx(folder, files.CaseSensitive, false);
       !it.end() && (!walk.limit || *walk.limit > 0); it.next()) {
    const auto& entry = *it;
    if (IsDirectoryAttribute(entry.dwFileAttributes)) {
      const std::wstring sub = folder + entry.cFileName;
      if (IsDirectoryExcluded(sub)) {
        TaskLog(500, "Directory excluded: " + LogText(sub));
      } else if (entry.dwFileAttributes & platform::fs::FILE_ATTRIBUTE_REPARSE_POINT) {
        // A junction or symbolic link may lead back to a folder of this walk:
        // entering it by name would go round without end.
        TaskLog(500, "Link skipped: " + LogText(sub));
      } else if (!depth) {
        CollectFolder(sub, entry.dwFileAttributes, std::nullopt, walk);
      } else if (*depth > 1) {
        CollectFolder(sub, entry.dwFileAttributes, *depth - 1, walk);
      }
    } else if (IsFileExcluded(entry)) {
      TaskLog(500, "File excluded: " + LogText(entry.cFileName));
    } else if (!IsFileIncluded(entry)) {
      TaskLog(500, "File not included: " + LogText(entry.cFileName));
    } else {
      AddFileRecord(folder, entry, walk);
      if (files.IncludeAlternateDataStreams) AddStreams(folder, walk);
    }
    ThrowIfCanceled();
  }
  return walk.count - before;
}

void GetForensicTask::AddStreams(const std::wstring& folder, Walk& walk) {
  try {
    const auto recorded = *GetResult().Files.items().back();
    TaskLog(500, "Enumerating alternate data streams: path = " + LogText(recorded.Path));
    const auto names = GetAlternateStreamNames(recorded.Path, GetSettings().FilesSettings.CaseSensitive);
    for (const auto& name : names) {
      if (walk.limit && *walk.limit == 0) continue;
      if (name == L"::$DATA") continue;
      AddStreamRecord(folder, recorded.FileName + name, walk);
    }
  } catch (const Concurrency::task_canceled&) {
    throw;
  } catch (const std::exception& e) {
    TaskLog(200, std::string("Alternate data streams processing: skipped, reason = ") + e.what());
  }
}

void GetForensicTask::AddFileRecord(const std::wstring& folder,
                                    const platform::fs::WIN32_FIND_DATAW& entry, Walk& walk) {
  auto record = std::make_shared<Settings::ForensicFile>();
  record->FileName = entry.cFileName;
  record->Path = folder + record->FileName;
  TaskLog(500, "Accessing file: path = " + LogText(record->Path));
  FillRecord(*record, [&] {
    record->Attributes = entry.dwFileAttributes;
    TaskLog(500, "Attributes: " + AttributesText(record->Attributes));
    if (record->Attributes & kRecallOnOpen) return;
    record->Size = std::uint64_t{entry.nFileSizeHigh} << 32 | entry.nFileSizeLow;
    TaskLog(500, "Size: " + std::to_string(record->Size) + " bytes.");
    SetTimes(*record, entry.ftCreationTime, entry.ftLastWriteTime);
  });
  Append(record, walk);
}

void GetForensicTask::AddStreamRecord(const std::wstring& folder, const std::wstring& name,
                                      Walk& walk) {
  auto record = std::make_shared<Settings::ForensicFile>();
  record->FileName = name;
  record->Path = folder + name;
  TaskLog(500, "Accessing stream: " + LogText(record->FileName));
  const std::wstring path = winapi::to_long_path(record->Path);
  FillRecord(*record, [&] {
    record->Attributes = winapi::get_file_attributes(path);
    TaskLog(500, "Attributes: " + AttributesText(record->Attributes));
    if (record->Attributes & kRecallOnOpen) return;
    record->Size = GetFileSizeByPath(path);
    TaskLog(500, "Size: " + std::to_string(record->Size) + " bytes.");
    const FileTimes times = GetFileTimesByPath(path);
    SetTimes(*record, times.creation, times.last_write);
  });
  Append(record, walk);
}

void GetForensicTask::Append(const std::shared_ptr<Settings::ForensicFile>& record, Walk& walk) {
  GetResult().Files.push_back(record);
  ++walk.count;
  if (walk.limit) --*walk.limit;
}

}  // namespace VELTA::BL
