#include "velta/handlers/dll_search_order.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/handler_support.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/sensor_api.h"

namespace VELTA::BL {

namespace {

std::wstring ParentOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

std::wstring NameOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kMaxKnownDirectories = 1024;

bool IsDriveAbsolute(const std::wstring& path) {
  return path.size() >= 3 &&
         ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
         path[1] == L':' && path[2] == L'\\';
}

// Upper case, absolute and normalised; nullopt when it cannot be made so.
std::optional<std::wstring> UpperAbsolute(const std::wstring& path) {
  if (path.empty()) return std::nullopt;
  const auto full = platform::fs::NormalizeWindowsPath(path);
  if (!full) return std::nullopt;
  std::wstring out = platform::ToUpper(*full);
  while (out.size() > 3 && out.back() == L'\\') out.pop_back();
  return out;
}

std::wstring SearchSystemRoot() {
  auto root = platform::GetEnvironmentVariable(L"SystemRoot");
  return root ? *root : std::wstring();
}

// The safe search mode as the registry holds it now. Every load asks, so the
// answer is kept with the registry's commits as they stood before the read
// and read again only once anyone has committed since: a change of the key
// is seen by the first load after it. Kept per thread, each asking as itself.
bool SafeDllSearchModeNow() {
  thread_local platform::registry::CommitMark mark;
  thread_local bool enabled = false;
  const platform::registry::CommitMark now = platform::registry::TakeCommitMark();
  if (mark.Matches(now)) return enabled;
  enabled = IsSafeDllSearchModeEnabled();
  mark = now;
  return enabled;
}

}  // namespace

bool IsSafeDllSearchModeEnabled() {
  namespace reg = platform::registry;
  HKEY key = nullptr;
  if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"System\\CurrentControlSet\\Control\\Session Manager",
                        0, reg::KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  DWORD value = 0;
  const LONG status = reg::QueryDwordValue(key, L"SafeDllSearchMode", &value);
  reg::RegCloseKey(key);
  return status == ERROR_SUCCESS && value != 0;
}

const std::wstring& UpperWindowsDirectory() {
  static const std::wstring directory = UpperAbsolute(SearchSystemRoot()).value_or(std::wstring());
  return directory;
}

const std::wstring& UpperSystemDirectory() {
  static const std::wstring directory = [] {
    const std::wstring root = SearchSystemRoot();
    return root.empty() ? std::wstring()
                        : UpperAbsolute(root + L"\\System32").value_or(std::wstring());
  }();
  return directory;
}

namespace {

// SearchableDirectory's answer, kept: a drive path normalises by its text
// alone, and the same PATH entries and current directories come with load
// after load. Per thread; the reference holds until the thread asks again.
const std::optional<std::wstring>& KnownSearchable(const std::wstring& path) {
  static const std::optional<std::wstring> kNone;
  // Only local drive paths: a relative entry would name the service's own
  // directory, a share or device path would make us reach out to it.
  if (!IsDriveAbsolute(path)) return kNone;
  thread_local std::unordered_map<std::wstring, std::optional<std::wstring>> known;
  if (const auto found = known.find(path); found != known.end()) return found->second;
  if (known.size() >= kMaxKnownDirectories) known.clear();
  return known.emplace(path, UpperAbsolute(path)).first->second;
}

// The searchable directories of the service's own PATH, split again only
// when its text changed.
const std::vector<std::wstring>& OwnPathDirectories() {
  thread_local std::optional<std::wstring> text;
  thread_local std::vector<std::wstring> dirs;
  thread_local bool split = false;
  auto now = platform::GetEnvironmentVariable(L"PATH");
  if (split && now == text) return dirs;
  dirs.clear();
  std::size_t start = 0;
  while (now && start <= now->size()) {
    const auto end = now->find(L';', start);
    const std::wstring entry =
        now->substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (dirs.size() >= kMaxSearchPathEntries) break;
    if (const auto& dir = KnownSearchable(entry)) dirs.push_back(*dir);
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  text = std::move(now);
  split = true;
  return dirs;
}

}  // namespace

std::optional<std::wstring> SearchableDirectory(const std::wstring& path) {
  return KnownSearchable(path);
}

std::vector<std::wstring> DllSearchDirectories(Kernel::ISensorProcess* sensor, std::uint32_t pid,
                                               const std::wstring& process_image_path,
                                               const std::wstring& current_directory) {
  const std::wstring app_dir = platform::ToUpper(ParentOf(process_image_path));
  std::vector<std::wstring> entries;
  if (sensor) entries = sensor->QueryProcessEnvironment(pid);
  const std::wstring& system_dir = UpperSystemDirectory();
  const std::wstring& windows_dir = UpperWindowsDirectory();
  // The list without duplicates, the first place kept, and without empty names.
  std::vector<std::wstring> out;
  const std::vector<std::wstring>* own = entries.empty() ? &OwnPathDirectories() : nullptr;
  out.reserve(4 + (own ? own->size() : std::min(entries.size(), kMaxSearchPathEntries)));
  auto add = [&out](const std::wstring& dir) {
    if (!dir.empty() && std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  };
  if (SafeDllSearchModeNow()) {
    for (const std::wstring* dir : {&app_dir, &system_dir, &windows_dir, &current_directory})
      add(*dir);
  } else {
    for (const std::wstring* dir : {&app_dir, &current_directory, &system_dir, &windows_dir})
      add(*dir);
  }
  if (own) {
    for (const auto& dir : *own) add(dir);
    return out;
  }
  std::size_t searchable = 0;
  for (const auto& entry : entries) {
    if (searchable >= kMaxSearchPathEntries) break;
    if (const auto& dir = KnownSearchable(entry)) {
      ++searchable;
      add(*dir);
    }
  }
  return out;
}

std::optional<std::wstring> FindHijackingPath(Kernel::ISensorProcess* sensor,
                                              ChangedFileProvider& files,
                                              const std::wstring& image_path, std::uint32_t pid,
                                              const std::wstring& process_image_path,
                                              const std::wstring& current_directory,
                                              const std::vector<std::uint8_t>& image_sha256,
                                              std::uint64_t image_size) {
  try {
    const std::wstring current = SearchableDirectory(current_directory).value_or(std::wstring());
    const auto dirs = DllSearchDirectories(sensor, pid, process_image_path, current);
    const std::wstring image_dir = platform::ToUpper(ParentOf(image_path));
    const std::wstring name = platform::ToUpper(NameOf(image_path));
    auto it = std::find(dirs.begin(), dirs.end(), image_dir);
    it = it == dirs.end() ? dirs.begin() : it + 1;
    for (; it != dirs.end(); ++it) {
      std::wstring candidate;
      candidate.reserve(it->size() + 1 + name.size());
      candidate.append(*it).append(1, L'\\').append(name);
      std::uint64_t size = 0;
      if (!files.RegularFileSize(candidate, &size)) continue;
      if (image_size != 0 && size != image_size) return candidate;
      if (files.FileSha256(candidate) != image_sha256) return candidate;
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "ImageLoadHandler: hijacking check failed: " << e.what();
  }
  return std::nullopt;
}

}  // namespace VELTA::BL
