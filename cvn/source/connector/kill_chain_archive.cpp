#include "connector/kill_chain_archive.h"

#include <cstring>

#include "dorran/agent_folders.h"
#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/module/ansi_files.h"
#include "tool/system/error.h"

namespace VELTA::kill_chain::archive {

namespace {

constexpr char kArchiveSource[] = "connector\\source\\connector\\kill_chain_archive";

// Calls `visit` with every entry but "." and ".." until it returns false.
template <class Visit>
void Enumerate(const std::string& path, Visit visit) {
  platform::kernel32::WIN32_FIND_DATAA data;
  auto handle = platform::kernel32::FindFirstFileA((path + "*").c_str(), &data);
  if (!handle.valid()) return;
  do {
    const std::string name(data.cFileName);
    if (name == "." || name == "..") continue;
    if (!visit(name, data.dwFileAttributes)) return;
  } while (platform::kernel32::FindNextFileA(handle, &data));
}

platform::fs::File OpenArchive(const std::string& path) {
  DWORD error = ERROR_SUCCESS;
  platform::fs::File file = platform::fs::File::Open(
      platform::AnsiToWide(path), platform::fs::GENERIC_READ, platform::fs::FILE_SHARE_READ,
      platform::fs::OPEN_EXISTING, 0, &error);
  if (!file.valid()) throw bad_file();
  return file;
}

}  // namespace

folder::folder()
    : path_(platform::WideToAnsi(VELTA::Agents::GetAgentDataFolder() +
                                 L"Data\\killchain\\detects\\")) {}

folder::folder(std::string path) : path_(std::move(path)) {}

std::string folder::IdOf(const std::string& name) {
  const std::size_t at = name.find(extension);
  return at == std::string::npos ? name : name.substr(0, at);
}

std::vector<std::string> folder::list() const {
  std::vector<std::string> ids;
  Enumerate(path_, [&](const std::string& name, DWORD attributes) {
    if ((attributes & platform::fs::FILE_ATTRIBUTE_ARCHIVE) == 0) ids.push_back(IdOf(name));
    return true;
  });
  return ids;
}

std::string folder::FindEntry(const std::string& detect_id) const {
  std::string found;
  bool matched = false;
  Enumerate(path_, [&](const std::string& name, DWORD) {
    if (IdOf(name) != detect_id) return true;
    found = name;
    matched = true;
    return false;
  });
  if (!matched) throw not_found();
  return found;
}

std::vector<std::uint8_t> folder::read(const std::string& detect_id) const {
  platform::fs::File file = OpenArchive(path_ + FindEntry(detect_id));
  std::uint64_t size = 0;
  if (file.Size(&size) != ERROR_SUCCESS) throw bad_file();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::size_t read = 0;
    if (file.Read(bytes.data() + done, bytes.size() - done, &read) != ERROR_SUCCESS) {
      throw bad_file();
    }
    if (read == 0) break;
    done += read;
  }
  bytes.resize(done);
  return bytes;
}

std::uint64_t folder::size(const std::string& detect_id) const {
  platform::fs::File file = OpenArchive(path_ + FindEntry(detect_id));
  std::uint64_t size = 0;
  if (file.Size(&size) != ERROR_SUCCESS) throw bad_file();
  return size;
}

void folder::publish(const std::string& detect_id) const {
  const std::wstring path = platform::AnsiToWide(path_ + detect_id + extension);
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES) {
    throw error::win32exception(platform::GetLastError(), kArchiveSource, __LINE__,
                                "cannot get file attributes");
  }
  if ((attributes & platform::fs::FILE_ATTRIBUTE_ARCHIVE) == 0) return;
  const DWORD result =
      platform::fs::SetFileAttributes(path, attributes & ~platform::fs::FILE_ATTRIBUTE_ARCHIVE);
  if (result != ERROR_SUCCESS) {
    throw error::win32exception(result, kArchiveSource, __LINE__, "cannot set file attributes");
  }
}

std::vector<std::uint8_t> read(const std::string& detect_id) {
  return folder().read(detect_id);
}
std::uint64_t size(const std::string& detect_id) {
  return folder().size(detect_id);
}
void publish(const std::string& detect_id) {
  folder().publish(detect_id);
}

}  // namespace VELTA::kill_chain::archive
