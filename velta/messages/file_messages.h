// The messages of the queued sensor handlers: a file changed (created,
// modified, renamed, deleted, or scheduled for deletion at the next reboot)
// and an image was loaded into a process. Both carry the time of the sensor
// event, not the time they were built.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

// Change types of FileChanged (operation codes 6-8 come from other sources).
enum FileChangeType : std::int32_t {
  kFileChangeNone = 0,
  kFileCreated = 1,
  kFileModified = 2,
  kFileRenamed = 3,
  kFileDeleted = 4,
  kFileDeleteAtReboot = 5,
  kFileAttributesModified = 6,
  kFileRead = 7,
  kFileCopied = 8,
};

class FileChanged : public telemetry::events::Event<FileChanged> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  // time: 100-ns units since 1970. previous_id: the previous file's unique id
  // (renames and events published by the retry pass), else empty.
  FileChanged(std::uint64_t time, std::int32_t operation, std::uint32_t file_flags,
              std::uint32_t modification_flags, ProcessPtr process, system_audit::image_info file,
              std::wstring previous_path, std::vector<std::uint8_t> previous_id);
  FileChanged(std::uint64_t time, std::int32_t operation, std::uint32_t file_flags,
              std::uint32_t modification_flags, ProcessPtr process, system_audit::image_info file);

  const ProcessPtr& process() const { return process_; }
  const system_audit::image_info& file() const { return file_; }
  const std::wstring& previous_path() const { return previous_path_; }
  const std::vector<std::uint8_t>& previous_id() const { return previous_id_; }
  std::int32_t operation() const { return operation_; }
  std::uint32_t file_flags() const { return file_flags_; }
  std::uint32_t modification_flags() const { return modification_flags_; }
  // 2 for a file opened with the writer's token (0x40); 1 for 0x80 with 0x20;
  // 3 for 0x20 alone; otherwise 1.
  int ObjectKind() const;

 private:
  ProcessPtr process_;
  system_audit::image_info file_;
  std::wstring previous_path_;
  std::vector<std::uint8_t> previous_id_;
  std::int32_t operation_;
  std::uint32_t file_flags_;
  std::uint32_t modification_flags_;
};

// The log text of a change type: "undefined", "created", "modified",
// "renamed", "deleted", "unknown" for the rest.
const char* FileChangeTypeText(std::int32_t type);

// The message in one allocation with its control block; `process` is taken
// over (empty afterwards).
std::shared_ptr<FileChanged> MakeFileChanged(std::uint64_t time, std::int32_t operation,
                                             std::uint32_t file_flags,
                                             std::uint32_t modification_flags,
                                             FileChanged::ProcessPtr& process,
                                             system_audit::image_info file,
                                             std::wstring previous_path = {},
                                             std::vector<std::uint8_t> previous_id = {});

// The optional parts of a LoadedImage.
struct LoadedImageExtras {
  struct Service {
    std::wstring name;
    std::wstring display_name;
    std::wstring key;
  };
  std::optional<Service> service;
  // Private to the API monitor channel's resolution of the loading process.
  std::optional<std::array<std::uint8_t, 32>> pending;
  std::optional<std::wstring> hijacking_path;

  bool empty() const { return !service && !pending && !hijacking_path; }
};

class LoadedImage : public telemetry::events::Event<LoadedImage> {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  LoadedImage(std::uint64_t time, ProcessPtr process, system_audit::image_info image);
  LoadedImage(std::uint64_t time, ProcessPtr process, system_audit::image_info image,
              LoadedImageExtras extras);

  // Under the message's lock.
  void SetProcess(ProcessPtr process);
  ProcessPtr process() const;
  const system_audit::image_info& image() const;
  const LoadedImageExtras& extras() const { return extras_; }

 private:
  mutable std::recursive_mutex mutex_;
  ProcessPtr process_;
  system_audit::image_info image_;
  LoadedImageExtras extras_;
};

// Both in one allocation with the control block; `process` is taken over.
std::shared_ptr<LoadedImage> MakeLoadedImage(std::uint64_t time, LoadedImage::ProcessPtr& process,
                                             system_audit::image_info image);
std::shared_ptr<LoadedImage> MakeLoadedImage(std::uint64_t time, LoadedImage::ProcessPtr& process,
                                             system_audit::image_info image,
                                             LoadedImageExtras extras);

}  // namespace VELTA::Messages
