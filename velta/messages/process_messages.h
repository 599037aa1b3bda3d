// The process messages the process event handler sends: a process started,
// exited, had its token changed, opened the local security authority, or is
// an autostart entry. Each is built once and never changed after it is sent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// 100-ns ticks since 1970 of a FILETIME (earlier times give 0).
std::uint64_t FileTimeToMessageTime(std::uint64_t file_time);

class ProcessCreation : public telemetry::events::Event<ProcessCreation> {
 public:
  // std::invalid_argument when `process` is empty. Without a time the time
  // stamp is taken now.
  ProcessCreation(std::uint64_t time, ProcessPtr process, ProcessPtr parent, ProcessPtr creator);
  ProcessCreation(std::uint64_t time, ProcessPtr process);
  ProcessCreation(ProcessPtr process, ProcessPtr parent, ProcessPtr creator);
  explicit ProcessCreation(ProcessPtr process);

  const ProcessPtr& process() const { return process_; }
  const ProcessPtr& parent() const { return parent_; }
  const ProcessPtr& creator() const { return creator_; }

 private:
  ProcessPtr process_;
  ProcessPtr parent_;
  ProcessPtr creator_;
};

class ProcessExit : public telemetry::events::Event<ProcessExit> {
 public:
  // std::invalid_argument when `process` is empty.
  ProcessExit(std::uint64_t time, ProcessPtr process, std::uint32_t exit_status,
              std::uint64_t exit_time);

  const ProcessPtr& process() const { return process_; }
  std::uint32_t exit_status() const { return exit_status_; }
  // FILETIME.
  std::uint64_t exit_time() const { return exit_time_; }

 private:
  ProcessPtr process_;
  std::uint32_t exit_status_;
  std::uint64_t exit_time_;
};

// What the sensor reported of a token change.
struct TokenChangeInfo {
  std::uint32_t process_id = 0xFFFFFFFF;
  std::uint64_t unique_process_id = 0;
  std::uint64_t original_logon_session_id = 0;
  std::uint64_t new_logon_session_id = 0;
  std::uint32_t original_integrity_level = 0;
  std::uint32_t new_integrity_level = 0;
  std::uint32_t change_mask = 0;
  std::vector<std::uint8_t> original_token_privileges;
  std::vector<std::uint8_t> new_token_privileges;

  bool operator==(const TokenChangeInfo&) const = default;
};

class ProcessTokenChanged : public telemetry::events::Event<ProcessTokenChanged> {
 public:
  // The process may be empty: the change of a process the service never saw
  // start is still reported.
  ProcessTokenChanged(std::uint64_t time, ProcessPtr process, TokenChangeInfo info);

  const ProcessPtr& process() const { return process_; }
  const TokenChangeInfo& info() const { return info_; }

 private:
  ProcessPtr process_;
  TokenChangeInfo info_;
};

class OpenLsass : public telemetry::events::Event<OpenLsass> {
 public:
  // std::invalid_argument when `target` is empty; `source` may be empty.
  OpenLsass(std::uint64_t time, ProcessPtr target, ProcessPtr source, std::uint32_t desired_access);

  const ProcessPtr& target() const { return target_; }
  const ProcessPtr& source() const { return source_; }
  std::uint32_t desired_access() const { return desired_access_; }

 private:
  ProcessPtr target_;
  ProcessPtr source_;
  std::uint32_t desired_access_;
};

// An autostart entry: made empty, filled by its sender, then sent. The
// autostart publisher sends one per executable and command line of the
// autorun areas; the process handler one for a process started from an
// autostart location (the running-process flag, the serializers' state flag).
class AutoStartEntry : public telemetry::events::Event<AutoStartEntry> {
 public:
  AutoStartEntry() = default;

  const std::wstring& command_line() const { return command_line_; }
  void set_command_line(std::wstring text) { command_line_ = std::move(text); }
  // The item's files do not lie on a local disk.
  bool not_on_disk() const { return not_on_disk_ != 0; }
  void set_not_on_disk(bool value) { not_on_disk_ = value ? 1 : 0; }
  // The entry is a running process rather than a configured location.
  bool running_process() const { return running_process_ != 0; }
  void set_running_process(bool value) { running_process_ = value ? 1 : 0; }
  const std::shared_ptr<system_audit::image_info>& image() const { return image_; }
  void set_image(std::shared_ptr<system_audit::image_info> image) { image_ = std::move(image); }

 private:
  std::wstring command_line_;
  std::uint8_t not_on_disk_ = 0;
  std::uint8_t running_process_ = 0;
  std::shared_ptr<system_audit::image_info> image_;
};

}  // namespace VELTA::Messages
