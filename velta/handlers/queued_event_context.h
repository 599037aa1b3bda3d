// What the queued sensor handlers (file changes, image loads) need of the rest
// of the service beyond the process handler's context: the sensor driver's
// interface, the shutdown flag, the environment switches, the cloud
// reputation and the file-side work on changed files. Each is reached at the
// time of use; the defaults are the service's own facilities.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/handlers/process_event_context.h"
#include "velta/qel_service.h"

namespace platform::security {
class Token;
}

namespace VELTA::BL {

namespace Kernel {
class ISensorProcess;
}

// The file work of the file change handler.
class ChangedFileProvider {
 public:
  virtual ~ChangedFileProvider() = default;
  // The record of a changed file (hashes, header, type, times, version data),
  // opened with the writer's token when one is given. Raises on failure.
  virtual system_audit::image_info CollectFile(const std::wstring& dos_path, std::uint32_t flags,
                                               std::shared_ptr<platform::security::Token> token);
  // The record of an existing file from its path and content hashes.
  virtual system_audit::image_info DescribeFile(const std::wstring& dos_path);
  // SHA-256 of the file's content; raises when it cannot be read.
  virtual std::vector<std::uint8_t> FileSha256(const std::wstring& dos_path);
  // The image key of (path, SHA-256).
  virtual std::vector<std::uint8_t> UniqueFileId(const std::vector<std::uint8_t>& sha256,
                                                 const std::wstring& dos_path);
  // Whether a regular file exists there, with its size.
  virtual bool RegularFileSize(const std::wstring& dos_path, std::uint64_t* size);
  // The zone of the file's Zone.Identifier stream, 0 without one.
  virtual std::int32_t ZoneId(const std::wstring& dos_path);
  // INVALID_FILE_ATTRIBUTES when the path cannot be read.
  virtual std::uint32_t FileAttributes(const std::wstring& dos_path);
  // The writer's token for opening its file: nullptr when the process or its
  // token cannot be opened (the error then in *error).
  virtual std::shared_ptr<platform::security::Token> OpenProcessToken(std::uint32_t pid,
                                                                      std::uint32_t* error,
                                                                      bool* process_opened);
};

class QueuedEventContext : public ProcessEventContext {
 public:
  // May be null (no driver).
  virtual Kernel::ISensorProcess* Sensor() { return nullptr; }
  virtual bool IsShuttingDown() { return false; }
  // The Environment switch ServerProfile (present: on).
  virtual bool ServerProfile();
  // Whether a Windows service of that name exists; raises when the service
  // manager cannot tell.
  virtual bool ServiceExists(const std::wstring& name);
  virtual std::uint32_t OwnProcessId();
  // The period of the handlers' retry pass over unresolved events; 0 runs no
  // timer (the pass is then driven by its caller).
  virtual unsigned ResolveTimerMs() { return 1000; }
  // May be null (no cloud network service).
  virtual IQelService* QelService() { return nullptr; }
  virtual ChangedFileProvider& Files() { return default_files_; }

 private:
  ChangedFileProvider default_files_;
};

}  // namespace VELTA::BL
