// The service-control task (0x1010): starts, stops, pauses, resumes, deletes
// or changes the start type of one named service, of every service whose name
// matches a pattern, or of every service whose binary has a given digest,
// optionally only where the binary (a shared-process service's DLL) matches
// the digest. One result entry per service dealt with; no events of its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velta/tasks/task.h"

namespace VELTA::Settings {
struct ServiceControlResult;
}

namespace system_audit {
struct service_entry;
}

namespace VELTA::BL {

// "started", "stopped", "paused", "resumed", "deleted", "[start type] changed";
// std::runtime_error "unknown service control code" for any other code.
std::wstring ServiceControlCodeToString(std::uint32_t code);
// A configured image path as the file it names (SensorApi::GetDriverPath).
std::wstring NormalizeServiceImagePath(const std::wstring& path);
// The digests of a file's content, opened for reading with every sharing and
// WOW64 redirection off; error::win32exception "cannot create/open a file".
std::vector<std::uint8_t> HashFileMd5(const std::wstring& path);
std::vector<std::uint8_t> HashFileSha256(const std::wstring& path);

class ServiceControlTask : public TaskImpl<0x1010, NormalPriorityTaskTrait> {
 public:
  explicit ServiceControlTask(const TaskCreation& creation);
  ~ServiceControlTask() override;

 protected:
  void Run() override;

 private:
  struct Digest;
  void Work();
  // Performs one control; on success appends (name, 0).
  void ExecuteControl(const std::wstring& name, std::uint32_t code, std::uint32_t start_type);
  void AddProcessedService(const std::wstring& name, std::uint32_t code);
  Settings::ServiceControlResult& Result() const;
  // The file a service's binary is: the service DLL for a service hosted by svchost.
  std::wstring ServiceBinary(const system_audit::service_entry& service, bool log) const;
  bool MatchesDigest(const std::wstring& binary, const Digest& digest, bool log) const;
  // Controls one service of the pattern and digest modes; failures become entries.
  void ControlOne(const std::wstring& name, std::uint32_t code, std::uint32_t start_type,
                  unsigned& count, bool& failed);

  std::wstring svchost_path_;
};

}  // namespace VELTA::BL
