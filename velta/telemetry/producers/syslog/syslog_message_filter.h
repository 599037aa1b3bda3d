// Whether the syslog receiver gets an event: the same per-type decision over
// the notification sections' filters as the central server's, over the
// syslog producer's own filters. An event of a class without a decision
// (and without a syslog text) is dropped.
#pragma once

#include "velta/orsa/message_filter.h"

namespace VELTA::BL::Syslog {

class MessageFilter : public BL::MessageFilter {
 public:
  explicit MessageFilter(const OrsaFilterSlots& filters) : BL::MessageFilter(filters, true) {}
};

}  // namespace VELTA::BL::Syslog
