// The temporary zip archive in which scan-ioc and scan-yara hand their
// documents and rules to the service: made in the user's temporary folder,
// read back whole and gone once read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/options.h"
#include "tool/zip/minizipper.h"

namespace agent {

class TaskArchive {
 public:
  // The largest archive handed to the service: the task settings carry it
  // whole in one RPC call and the service unpacks it.
  static constexpr std::uint64_t kMaxBytes = 64 * 1024 * 1024;

  // Creates the archive; the zip writer's errors pass on.
  TaskArchive();
  ~TaskArchive();
  TaskArchive(const TaskArchive&) = delete;
  TaskArchive& operator=(const TaskArchive&) = delete;

  // Adds the file as one entry named by its file name and extension.
  void Add(const std::wstring& path);
  // Closes the archive and reads it whole through a handle that deletes it
  // on close; empty after a logged failure (an archive above kMaxBytes among
  // them).
  std::vector<std::uint8_t> Take();
  const std::wstring& path() const { return path_; }

 private:
  std::wstring path_;
  std::unique_ptr<zip::minizipper> zip_;
};

// The file's attributes, or INVALID_FILE_ATTRIBUTES after the log record
// "Unable to get file '<path>': error=0x<error>".
std::uint32_t FileAttributesLogged(const std::wstring& path);
bool IsFolder(std::uint32_t attributes);
// The folder of the "path" option of scan-ioc and scan-yara, when given: 0
// for a folder, else the exit code 4 after "failed: path is invalid or does
// not exist" or "failed: path sould be a directory".
int CheckPathOption(const po::variables_map& vm);

// The names of the files (not folders) directly in `folder` whose extension,
// compared without regard to case, is one of `extensions`: full paths.
std::vector<std::wstring> FilesWithExtensions(const std::wstring& folder,
                                              const std::vector<std::wstring>& extensions);

}  // namespace agent
