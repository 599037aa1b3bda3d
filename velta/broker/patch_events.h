// The product events of a patch run: applied and recalled patches, their
// failures and the reboot the run needs.
#pragma once

#include <functional>

#include "velta/eventnotifier/product_event_writer.h"
#include "velta/feature_views.h"

namespace VELTA::BL {

// The writers the steps emit through (events 66, 67, 69, 70 and 83).
struct PatchEventWriters {
  std::function<void(const PatchRecord&)> applied;
  std::function<void(const PatchRecord&)> recalled;
  std::function<void(const PatchRecord&)> not_applied;
  std::function<void(const PatchRecord&)> not_recalled;
  std::function<void()> reboot;
};
PatchEventWriters WritersOf(ProductEventWriter& notifier);

// True when every event of the record is out and the record may go; with
// false, *updated says the record changed (its antipatches cleared) and is
// to be stored again.
bool PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated,
                           const PatchEventWriters& writers);

}  // namespace VELTA::BL
