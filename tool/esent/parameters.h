// Per-instance system parameters of one instance (session JET_sesidNil).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tool/esent/types.h"

namespace JetBlue {

class Parameters {
 public:
  explicit Parameters(InstancePtr instance) : instance_(std::move(instance)) {}

  void SetSystemPath(const std::string& path);
  void SetTempPath(const std::string& path);
  void SetLogFilePath(const std::string& path);
  void SetRecovery(bool on);  // "on" / "off"
  void SetCircularLog(bool on);
  void SetCreatePathIfNotExist(bool on);
  // Makes no call before Windows 6.0 (the low byte of GetVersion below 6).
  void SetCacheSizeMax(std::uint32_t pages);
  void SetCheckpointDepthMax(std::uint32_t bytes);
  // A storage folder's instance: logs, checkpoint and temporary database in
  // its "log\\", "system\\" and "temp\\" (made when missing), recovery on,
  // circular logs, a cache of at most 512 pages. `folder` ends in a backslash.
  void SetFolderLayout(const std::string& folder);
  std::uint32_t GetCheckpointDepthMax() const;
  // Both false before Windows 6.0, where the engine has no such parameter.
  bool GetEnableFileCache() const;
  bool GetEnableViewCache() const;

 private:
  void SetNumber(std::uint32_t id, JET_API_PTR value, std::uint32_t line, const char* message);
  void SetText(std::uint32_t id, const std::string& value, std::uint32_t line, const char* message);
  JET_API_PTR GetNumber(std::uint32_t id, std::uint32_t line, const char* message) const;

  InstancePtr instance_;
};

// What the recovery from an attachment mismatch deletes in a storage folder
// of that layout: "log\\edb*.*", "system\\edb*.*", "temp\\tmp*.*" and the
// database's own `database_mask`; `cleaned` hears each sub-folder and mask,
// in that order. Results are not checked: a file left behind shows as a
// further mismatch.
void DropFolderLayoutFiles(const std::string& folder, const std::string& database_mask,
                           const std::function<void(const std::string& sub_and_mask)>& cleaned);

}  // namespace JetBlue
