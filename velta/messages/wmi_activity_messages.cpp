/*
 * Builds the message with the current system time as its stamp, so it records when the message was
 * made, not when the operation ran.
 */
#include "velta/messages/wmi_activity_messages.h"

#include "platform/base/time.h"
#include "velta/messages/process_messages.h"

namespace VELTA::Messages {

WMIActivity::WMIActivity(ProcessPtr process, ProcessPtr parent, const WMIActivityInfo& info)
    : Event(FileTimeToMessageTime(platform::GetSystemTimeAsFileTime())),
      process_(std::move(process)),
      parent_(std::move(parent)),
      info_(info) {}

}  // namespace VELTA::Messages
