#include "platform/fs/shared_file.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/base/error.h"
#include "platform/fs/path.h"

namespace platform::fs {

namespace {

struct OpenEntry {
  std::string key;
  DWORD access;
  DWORD share;
};

struct ShareTable {
  std::mutex mutex;
  std::map<std::uint64_t, OpenEntry> entries;
  std::uint64_t next_id = 1;
};

ShareTable& Table() {
  static ShareTable table;
  return table;
}

bool Reads(DWORD access) {
  return (access & (GENERIC_READ | GENERIC_EXECUTE)) != 0;
}
bool Writes(DWORD access) {
  return (access & (GENERIC_WRITE | FILE_APPEND_DATA)) != 0;
}

bool Conflicts(const OpenEntry& held, DWORD access, DWORD share) {
  if (Reads(access) && !(held.share & FILE_SHARE_READ)) return true;
  if (Writes(access) && !(held.share & FILE_SHARE_WRITE)) return true;
  if (Reads(held.access) && !(share & FILE_SHARE_READ)) return true;
  if (Writes(held.access) && !(share & FILE_SHARE_WRITE)) return true;
  return false;
}

}  // namespace

SharedFile::~SharedFile() {
  Close();
}

SharedFile::SharedFile(SharedFile&& other) noexcept
    : file_(std::move(other.file_)), key_(std::move(other.key_)), id_(other.id_) {
  other.id_ = 0;
}

SharedFile& SharedFile::operator=(SharedFile&& other) noexcept {
  if (this != &other) {
    Close();
    file_ = std::move(other.file_);
    key_ = std::move(other.key_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

SharedFile SharedFile::Open(std::wstring_view windows_path, DWORD access, DWORD share,
                            DWORD disposition, DWORD* error) {
  auto fail = [&](DWORD code) {
    SetLastError(code);
    if (error) *error = code;
    return SharedFile();
  };
  DWORD path_error = ERROR_SUCCESS;
  auto host = TryToHostPath(windows_path, &path_error);
  if (!host) return fail(path_error);
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(*host, ec);
  const std::string key = (ec ? *host : canonical).string();

  // A name collision is found before any sharing check, as Windows finds it.
  if (disposition == CREATE_NEW && std::filesystem::exists(*host, ec))
    return fail(ERROR_FILE_EXISTS);

  ShareTable& table = Table();
  std::lock_guard lock(table.mutex);
  for (const auto& [id, entry] : table.entries) {
    if (entry.key == key && Conflicts(entry, access, share)) return fail(ERROR_SHARING_VIOLATION);
  }
  SharedFile result;
  DWORD open_error = ERROR_SUCCESS;
  result.file_ = File::OpenHost(*host, access, disposition, &open_error);
  if (!result.file_.valid()) return fail(open_error);
  result.key_ = key;
  result.id_ = table.next_id++;
  table.entries.emplace(result.id_, OpenEntry{key, access, share});
  return result;
}

void SharedFile::Close() {
  file_.Close();
  if (id_ != 0) {
    ShareTable& table = Table();
    std::lock_guard lock(table.mutex);
    table.entries.erase(id_);
    id_ = 0;
  }
}

}  // namespace platform::fs
