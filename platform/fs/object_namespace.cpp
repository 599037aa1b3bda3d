#include "platform/fs/object_namespace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/fs/volumes.h"
#include "platform/security/logon_session.h"
#include "platform/security/wts.h"

namespace platform::fs {

namespace {

constexpr wchar_t kDirectoryType[] = L"Directory";
constexpr wchar_t kSymbolicLinkType[] = L"SymbolicLink";

// Links every namespace has beside those of its volumes.
constexpr const wchar_t* kFixedGlobalLinks[] = {L"Global",         L"NUL", L"PIPE", L"MAILSLOT",
                                                L"PhysicalDrive0", L"COM1"};

struct ObjectEntry {
  std::wstring name;
  const wchar_t* type;
};

std::mutex g_logon_drives_mutex;
std::map<std::uint64_t, std::set<wchar_t>>& LogonDrives() {
  static auto* drives = new std::map<std::uint64_t, std::set<wchar_t>>;
  return *drives;
}

std::uint64_t LogonKey(const security::LUID& luid) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) |
         luid.LowPart;
}

std::wstring LogonDirectoryName(const security::LUID& luid) {
  wchar_t text[24];
  std::swprintf(text, 24, L"%08x-%08x", static_cast<unsigned>(luid.HighPart),
                static_cast<unsigned>(luid.LowPart));
  return text;
}

std::wstring DriveName(wchar_t letter) {
  return std::wstring(1, ToUpper(letter)) + L":";
}

std::vector<ObjectEntry> GlobalLinks() {
  std::vector<ObjectEntry> out;
  for (const wchar_t* name : kFixedGlobalLinks) out.push_back({name, kSymbolicLinkType});
  for (const auto& v : ListVolumes()) {
    const auto slash = v.device_name.find_last_of(L'\\');
    out.push_back({v.device_name.substr(slash + 1), kSymbolicLinkType});
    std::wstring guid = VolumeGuidPath(v.device_name);  // "\\?\Volume{...}\"
    out.push_back({guid.substr(4, guid.size() - 5), kSymbolicLinkType});
  }
  for (wchar_t letter : DriveLetters()) out.push_back({DriveName(letter), kSymbolicLinkType});
  return out;
}

std::vector<DWORD> SessionIds() {
  std::vector<DWORD> ids;
  security::WTS_SESSION_INFOW* sessions = nullptr;
  DWORD count = 0;
  if (!security::WTSEnumerateSessionsW(security::WTS_CURRENT_SERVER_HANDLE, 0, 1, &sessions,
                                       &count))
    return ids;
  for (DWORD i = 0; i < count; ++i) ids.push_back(sessions[i].SessionId);
  security::WTSFreeMemory(sessions);
  return ids;
}

std::vector<security::LUID> LogonsOfSession(DWORD session) {
  std::vector<security::LUID> out;
  for (const auto& luid : security::EnumerateLogonSessions()) {
    security::LogonSession data;
    if (security::GetLogonSessionData(luid, &data) == STATUS_SUCCESS && data.session == session)
      out.push_back(luid);
  }
  return out;
}

std::optional<DWORD> SessionIdOf(const std::wstring& name) {
  for (DWORD id : SessionIds())
    if (std::to_wstring(id) == name) return id;
  return std::nullopt;
}

// The entries of the directory at `path` (components as the view spells
// them); nullopt when there is no such directory.
std::optional<std::vector<ObjectEntry>> Children(const std::vector<std::wstring>& path) {
  if (path.empty())
    return std::vector<ObjectEntry>{{L"GLOBAL??", kDirectoryType}, {L"Sessions", kDirectoryType}};
  if (path[0] == L"GLOBAL??") {
    if (path.size() == 1) return GlobalLinks();
    return std::nullopt;
  }
  if (path[0] != L"Sessions") return std::nullopt;
  if (path.size() == 1) {
    std::vector<ObjectEntry> out;
    for (DWORD id : SessionIds()) out.push_back({std::to_wstring(id), kDirectoryType});
    return out;
  }
  const auto session = SessionIdOf(path[1]);
  if (!session) return std::nullopt;
  if (path.size() == 2) return std::vector<ObjectEntry>{{L"DosDevices", kDirectoryType}};
  if (path[2] != L"DosDevices") return std::nullopt;
  const auto logons = LogonsOfSession(*session);
  if (path.size() == 3) {
    std::vector<ObjectEntry> out;
    for (const auto& luid : logons) out.push_back({LogonDirectoryName(luid), kDirectoryType});
    return out;
  }
  if (path.size() > 4) return std::nullopt;
  for (const auto& luid : logons) {
    if (LogonDirectoryName(luid) != path[3]) continue;
    std::vector<ObjectEntry> out;
    std::lock_guard lock(g_logon_drives_mutex);
    auto it = LogonDrives().find(LogonKey(luid));
    if (it != LogonDrives().end())
      for (wchar_t letter : it->second) out.push_back({DriveName(letter), kSymbolicLinkType});
    return out;
  }
  return std::nullopt;
}

// An open directory: its path in the view's own spelling.
class DirectoryObject : public KernelObject {
 public:
  DirectoryObject(std::vector<std::wstring> path, DWORD access)
      : path(std::move(path)), access(access) {}
  std::vector<std::wstring> path;
  DWORD access;
};

std::wstring TextOf(const UNICODE_STRING& s) {
  if (s.Buffer == nullptr) return {};
  return std::wstring(s.Buffer, s.Length / 2);
}

// Walks `text` from `start`, component by component, to a directory.
NTSTATUS Resolve(std::vector<std::wstring> start, std::wstring_view text,
                 std::vector<std::wstring>* resolved) {
  std::vector<std::wstring> path = std::move(start);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find(L'\\', pos);
    if (end == std::wstring_view::npos) end = text.size();
    if (end == pos) return STATUS_OBJECT_NAME_INVALID;
    const std::wstring_view component = text.substr(pos, end - pos);
    const auto entries = Children(path);
    if (!entries) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto found = std::find_if(entries->begin(), entries->end(), [&](const ObjectEntry& e) {
      return EqualsNoCase(e.name, component);
    });
    if (found == entries->end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (found->type != kDirectoryType)
      return end == text.size() ? STATUS_OBJECT_TYPE_MISMATCH : STATUS_OBJECT_NAME_NOT_FOUND;
    path.push_back(found->name);
    pos = end + 1;
  }
  *resolved = std::move(path);
  return STATUS_SUCCESS;
}

// Bytes of one entry's names: each with its terminator.
std::size_t NamesBytes(const ObjectEntry& e) {
  return (e.name.size() + 1 + std::wcslen(e.type) + 1) * sizeof(wchar_t);
}

// Writes the terminated name at `at` and its counted string at `out`.
void PutName(std::uint8_t*& at, std::wstring_view text, std::uint8_t* out) {
  std::uint8_t* const chars = at;
  std::memcpy(at, text.data(), text.size() * sizeof(wchar_t));
  const wchar_t nul = L'\0';
  std::memcpy(at + text.size() * sizeof(wchar_t), &nul, sizeof(wchar_t));
  at += (text.size() + 1) * sizeof(wchar_t);
  UNICODE_STRING s;
  s.Length = static_cast<USHORT>(text.size() * 2);
  s.MaximumLength = static_cast<USHORT>((text.size() + 1) * 2);
  s.Buffer = reinterpret_cast<wchar_t*>(chars);
  std::memcpy(out, &s, sizeof(s));
}

}  // namespace

NTSTATUS NtOpenDirectoryObject(HANDLE* handle, DWORD access, const OBJECT_ATTRIBUTES* attributes) {
  if (handle == nullptr || attributes == nullptr || attributes->ObjectName == nullptr)
    return STATUS_INVALID_PARAMETER;
  const std::wstring name = TextOf(*attributes->ObjectName);
  std::vector<std::wstring> resolved;
  NTSTATUS status;
  if (attributes->RootDirectory != nullptr) {
    auto root = ReferenceHandleAs<DirectoryObject>(attributes->RootDirectory);
    if (!root) return STATUS_INVALID_HANDLE;
    if (!name.empty() && name[0] == L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    status = Resolve(root->path, name, &resolved);
  } else {
    if (name.empty() || name[0] != L'\\') return STATUS_OBJECT_PATH_SYNTAX_BAD;
    status = Resolve({}, std::wstring_view(name).substr(1), &resolved);
  }
  if (status != STATUS_SUCCESS) return status;
  *handle = InsertHandle(std::make_shared<DirectoryObject>(std::move(resolved), access));
  return STATUS_SUCCESS;
}

NTSTATUS NtQueryDirectoryObject(HANDLE directory, void* buffer, ULONG length,
                                BOOLEAN return_single_entry, BOOLEAN restart_scan, ULONG* context,
                                ULONG* return_length) {
  auto object = ReferenceHandleAs<DirectoryObject>(directory);
  if (!object) return STATUS_INVALID_HANDLE;
  if ((object->access & DIRECTORY_QUERY) == 0) return STATUS_ACCESS_DENIED;
  if (context == nullptr || (buffer == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
  const std::vector<ObjectEntry> entries =
      Children(object->path).value_or(std::vector<ObjectEntry>{});
  const std::size_t start = restart_scan ? 0 : *context;
  if (start >= entries.size()) {
    if (return_length) *return_length = 0;
    return STATUS_NO_MORE_ENTRIES;
  }
  // Count what fits before writing anything: the records, the zero record
  // and the names.
  constexpr std::size_t kRecord = sizeof(OBJECT_DIRECTORY_INFORMATION);
  std::size_t count = 0;
  std::size_t names = 0;
  while (start + count < entries.size() && !(return_single_entry && count == 1)) {
    const std::size_t more = NamesBytes(entries[start + count]);
    if ((count + 2) * kRecord + names + more > length) break;
    names += more;
    ++count;
  }
  if (count == 0) {
    if (return_length)
      *return_length = static_cast<ULONG>(2 * kRecord + NamesBytes(entries[start]));
    return STATUS_BUFFER_TOO_SMALL;
  }
  auto* base = static_cast<std::uint8_t*>(buffer);
  std::memset(base, 0, (count + 1) * kRecord);
  std::uint8_t* at = base + (count + 1) * kRecord;
  for (std::size_t i = 0; i < count; ++i) {
    auto* record = base + i * kRecord;
    const ObjectEntry& e = entries[start + i];
    PutName(at, e.name, record);
    PutName(at, e.type, record + sizeof(UNICODE_STRING));
  }
  *context = static_cast<ULONG>(start + count);
  if (return_length) *return_length = static_cast<ULONG>(at - base);
  return start + count < entries.size() ? STATUS_MORE_ENTRIES : STATUS_SUCCESS;
}

namespace object_namespace_testing {

void MapLogonDrive(const security::LUID& logon, wchar_t drive) {
  std::lock_guard lock(g_logon_drives_mutex);
  LogonDrives()[LogonKey(logon)].insert(ToUpper(drive));
}

void UnmapLogonDrive(const security::LUID& logon, wchar_t drive) {
  std::lock_guard lock(g_logon_drives_mutex);
  auto it = LogonDrives().find(LogonKey(logon));
  if (it != LogonDrives().end()) it->second.erase(ToUpper(drive));
}

void ResetLogonDrives() {
  std::lock_guard lock(g_logon_drives_mutex);
  LogonDrives().clear();
}

}  // namespace object_namespace_testing

}  // namespace platform::fs
