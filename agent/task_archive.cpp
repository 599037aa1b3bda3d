/*
 * Builds a temporary zip, returns its bytes and removes the file, and holds the path and file
 * search helpers that go with it. The zip writer pointer doubles as the state: while it is set,
 * files can be added and the destructor deletes the archive; once Take has reset it, Take has
 * charge of the removal.
 */
#include "agent/task_archive.h"

#include <chrono>
#include <cstdio>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/utils.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/find.h"
#include "platform/fs/operations.h"

namespace agent {

namespace fs = platform::fs;

namespace {

// The high and low halves of a high-resolution counter in hexadecimal.
std::wstring ArchiveName() {
  const auto count = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  wchar_t name[40];
  // The halves are not zero-padded: a count of 0x500000001 gives "5.1.zip". The longest name has
  // 21 characters, well within the buffer.
  std::swprintf(name, 40, L"%x.%x.zip", static_cast<unsigned>(count >> 32),
                static_cast<unsigned>(count & 0xFFFFFFFFu));
  return name;
}

// Only the text after the last dot counts: "a.tar.gz" gives "gz". A name without a dot and one
// ending in a dot both give an empty extension.
std::wstring Extension(const std::wstring& name) {
  const auto dot = name.rfind(L'.');
  return dot == std::wstring::npos ? std::wstring() : name.substr(dot + 1);
}

}  // namespace

TaskArchive::TaskArchive() : path_(fs::GetTempPath() + ArchiveName()) {
  zip_ = std::make_unique<zip::minizipper>(path_, false, 9);
}

TaskArchive::~TaskArchive() {
  if (!zip_) return;
  // Not taken: the archive is not left behind.
  try {
    // The writer is closed before the file is deleted, and its errors are swallowed because a
    // destructor must not throw.
    zip_.reset();
  } catch (...) {
  }
  fs::DeleteFile(path_);
}

// Valid only before Take, which leaves zip_ null.
void TaskArchive::Add(const std::wstring& path) {
  zip_->AddFile(path);
}

std::vector<std::uint8_t> TaskArchive::Take() {
  // Closing the writer finishes the archive, so this has to come before the file is opened for
  // reading.
  zip_.reset();
  const std::string name = platform::WideToUtf8(path_);
  HANDLE file = fs::CreateFileW(path_, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                fs::OPEN_EXISTING, fs::FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    AGENT_LOG(200) << "Unable to open file '" << name << "': error=0x"
                   << Hex(platform::GetLastError());
    // No handle exists to delete the file on close, and the destructor skips it now that zip_ is
    // null, so it is removed by name.
    fs::DeleteFile(path_);
    return {};
  }
  std::vector<std::uint8_t> buffer = utils::ReadOpenFile(file, name, kMaxBytes);
  platform::CloseHandle(file);
  return buffer;
}

std::uint32_t FileAttributesLogged(const std::wstring& path) {
  const DWORD attributes = fs::GetFileAttributes(path);
  if (attributes == fs::INVALID_FILE_ATTRIBUTES) {
    AGENT_LOG(200) << "Unable to get file '" << platform::WideToUtf8(path) << "': error=0x"
                   << Hex(platform::GetLastError());
  }
  return attributes;
}

bool IsFolder(std::uint32_t attributes) {
  return (attributes & fs::FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int CheckPathOption(const po::variables_map& vm) {
  namespace rc = VELTA::Shell::ResultCodes;
  if (vm.count("path") == 0) return rc::Success;
  const std::uint32_t attributes = FileAttributesLogged(WideOption(vm, "path"));
  // Tested before IsFolder because the invalid value has all bits set, the directory bit included,
  // and would pass as a folder.
  if (attributes == fs::INVALID_FILE_ATTRIBUTES) {
    PrintMessage("failed: path is invalid or does not exist");
    return rc::InvalidArgument;
  }
  if (!IsFolder(attributes)) {
    PrintMessage("failed: path sould be a directory");
    return rc::InvalidArgument;
  }
  return rc::Success;
}

std::vector<std::wstring> FilesWithExtensions(const std::wstring& folder,
                                              const std::vector<std::wstring>& extensions) {
  std::wstring prefix = folder;
  // "C:\rules" becomes "C:\rules\", while an empty folder stays empty, so the search pattern is
  // "*" in the current directory.
  if (!prefix.empty() && prefix.back() != L'\\' && prefix.back() != L'/') prefix += L'\\';
  std::vector<std::wstring> files;
  fs::WIN32_FIND_DATAW data;
  fs::FindHandle search = fs::FindFirstFile(prefix + L"*", &data);
  if (!search) return files;
  do {
    if (IsFolder(data.dwFileAttributes)) continue;
    const std::wstring extension = Extension(data.cFileName);
    for (const std::wstring& wanted : extensions) {
      if (platform::EqualsNoCase(extension, wanted)) {
        files.push_back(prefix + data.cFileName);
        // Stops at the first match, so an extension listed twice does not add the file twice.
        break;
      }
    }
  } while (fs::FindNextFile(search, &data));
  return files;
}

}  // namespace agent
