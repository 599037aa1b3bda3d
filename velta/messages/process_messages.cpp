/*
 * Builds the messages about process starts, exits, token changes and the opening of a process.
 * Where the subject process is mandatory, its pointer is checked while the members are
 * initialised, so a null one throws std::invalid_argument and no message comes into being.
 * Secondary processes such as parent, creator or source may be null, and readers have to allow for
 * that.
 */
#include "velta/messages/process_messages.h"

#include <stdexcept>
#include <utility>

#include "platform/base/time.h"

namespace VELTA::Messages {

// Times at or before 1970 give 0, since the unsigned subtraction would otherwise wrap to a huge
// value. One second after the epoch gives 10000000.
std::uint64_t FileTimeToMessageTime(std::uint64_t file_time) {
  return file_time > platform::kFileTimeUnixEpoch ? file_time - platform::kFileTimeUnixEpoch : 0;
}

namespace {

ProcessPtr Required(ProcessPtr process, const char* what) {
  if (!process) throw std::invalid_argument(what);
  return process;
}

}  // namespace

ProcessCreation::ProcessCreation(std::uint64_t time, ProcessPtr process, ProcessPtr parent,
                                 ProcessPtr creator)
    : Event(time),
      process_(
          Required(std::move(process), "ProcessCreation failed: target process info is invalid")),
      parent_(std::move(parent)),
      creator_(std::move(creator)) {}

ProcessCreation::ProcessCreation(std::uint64_t time, ProcessPtr process)
    : ProcessCreation(time, std::move(process), nullptr, nullptr) {}

// Passes no time to Event, unlike the overload above.
ProcessCreation::ProcessCreation(ProcessPtr process, ProcessPtr parent, ProcessPtr creator)
    : process_(
          Required(std::move(process), "ProcessCreation failed: target process info is invalid")),
      parent_(std::move(parent)),
      creator_(std::move(creator)) {}

ProcessCreation::ProcessCreation(ProcessPtr process)
    : ProcessCreation(std::move(process), nullptr, nullptr) {}

// The exit time is kept apart from the message time and stored as passed, without conversion.
ProcessExit::ProcessExit(std::uint64_t time, ProcessPtr process, std::uint32_t exit_status,
                         std::uint64_t exit_time)
    : Event(time),
      process_(Required(std::move(process), "ProcessExit failed: target process info is invalid")),
      exit_status_(exit_status),
      exit_time_(exit_time) {}

// Does not check the process, so process_ can be null here.
ProcessTokenChanged::ProcessTokenChanged(std::uint64_t time, ProcessPtr process,
                                         TokenChangeInfo info)
    : Event(time), process_(std::move(process)), info_(std::move(info)) {}

OpenLsass::OpenLsass(std::uint64_t time, ProcessPtr target, ProcessPtr source,
                     std::uint32_t desired_access)
    : Event(time),
      target_(Required(std::move(target), "OpenLsass failed: target process info is invalid")),
      source_(std::move(source)),
      desired_access_(desired_access) {}

}  // namespace VELTA::Messages
