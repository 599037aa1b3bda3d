/*
 * Builds task result events whose class depends on a task type code known only at run time. The
 * three Make functions switch over the codes 1 to 5, pick the result class from that task's
 * namespace and return it as a pointer to the common event base, so a caller holding just a number
 * need not name the class. The constructor of the revealed event is here as well, because its
 * status comes from the creator and has to be checked.
 */
#include "velta/mdr/mdr_messages.h"

#include <stdexcept>

namespace VELTA::Messages::MDR::task {

isolate_host::revealed::revealed(std::string id, std::int32_t revival_status)
    : task_id(std::move(id)), status(revival_status) {
  // The throw comes before construction ends, so no revealed event can exist with another status:
  // 7, 8 and 9 pass, 6 (kFailed) and 10 (kSuperseded) do not.
  if (revival_status < 7 || revival_status > 9)
    throw std::invalid_argument("invalid revival status provided");
}

namespace {

// The return type turns the pointer to the concrete result into one to the base, which gives the
// switch branches below a common type.
template <class Result, class... Args>
std::shared_ptr<telemetry::events::BaseEvent> Shared(Args&&... args) {
  return std::make_shared<Result>(std::forward<Args>(args)...);
}

}  // namespace

std::shared_ptr<telemetry::events::BaseEvent> MakeAccepted(std::int32_t type, std::string id) {
  switch (type) {
    case kGetFile:
      return Shared<get_file::accepted>(std::move(id));
    case kIsolateHost:
      return Shared<isolate_host::accepted>(std::move(id));
    case kRevealHost:
      return Shared<reveal_host::accepted>(std::move(id));
    case kRemoveRegistry:
      return Shared<remove_registry::accepted>(std::move(id));
    case kDumpMemory:
      return Shared<dump_memory::accepted>(std::move(id));
    // The settings switch codes 9 and 10 have no accepted class and end here too.
    default:
      throw std::invalid_argument("accepted: unsupported task type");
  }
}

std::shared_ptr<telemetry::events::BaseEvent> MakeTimeout(std::int32_t type, std::string id) {
  switch (type) {
    case kGetFile:
      return Shared<get_file::timeout>(std::move(id));
    case kIsolateHost:
      return Shared<isolate_host::timeout>(std::move(id));
    case kRevealHost:
      return Shared<reveal_host::timeout>(std::move(id));
    case kRemoveRegistry:
      return Shared<remove_registry::timeout>(std::move(id));
    case kDumpMemory:
      return Shared<dump_memory::timeout>(std::move(id));
    default:
      throw std::invalid_argument("timeout: unsupported task type");
  }
}

std::shared_ptr<telemetry::events::BaseEvent> MakeInvalidParameters(std::int32_t type,
                                                                    std::string id,
                                                                    std::string error) {
  switch (type) {
    case kGetFile:
      // The string becomes an engaged optional, so an empty text is still a reason that is
      // present.
      return Shared<get_file::invalid_parameters>(std::move(id), std::move(error));
    case kIsolateHost:
      return Shared<isolate_host::invalid_parameters>(std::move(id), std::move(error));
    case kRevealHost:
      return Shared<reveal_host::invalid_parameters>(std::move(id), std::move(error));
    case kRemoveRegistry:
      return Shared<remove_registry::invalid_parameters>(std::move(id), std::move(error));
    case kDumpMemory:
      return Shared<dump_memory::invalid_parameters>(std::move(id), std::move(error));
    default:
      throw std::invalid_argument("invalid parameters: unsupported task type");
  }
}

}  // namespace VELTA::Messages::MDR::task
