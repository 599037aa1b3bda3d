/*
 * Runs PublishAllPatchEvents over a table of records and checks four results for each: the return
 * value, the `updated` flag, the events in order and the antipatch list left in the record.
 * RecordingWriters takes the place of real event writers and turns each call into one line of
 * text, so a whole sequence compares as a vector of strings. A fresh recorder per case keeps the
 * events of one record out of the next.
 */
#include "velta/broker/patch_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace VELTA::BL::testing {
namespace {

// Each event as "<kind> <rtid> <name> <error code>".
struct RecordingWriters {
  std::vector<std::string> events;
  // The callbacks keep a pointer to this recorder and append to its `events`, so the recorder must
  // outlive the writers and stay where it is.
  PatchEventWriters writers() {
    auto make = [this](const char* kind) {
      return [this, kind](const PatchRecord& r) {
        events.push_back(std::string(kind) + " " + std::string(r.rtid.begin(), r.rtid.end()) + " " +
                         std::string(r.name.begin(), r.name.end()) + " " +
                         std::to_string(r.error_code));
      };
    };
    return {make("applied"), make("recalled"), make("not-applied"), make("not-recalled"),
            [this] { events.push_back("reboot"); }};
  }
};

AppliedPatchRecord Record(std::int32_t stage, std::wstring patches, std::wstring antipatches,
                          bool reboot = false, std::int32_t error = 0) {
  AppliedPatchRecord r;
  r.rtid = L"{r1}";
  r.stage = stage;
  r.patch = std::move(patches);
  r.antipatch = std::move(antipatches);
  r.reboot_required = reboot;
  r.error_code = error;
  return r;
}

TEST(PatchEventsTest, EachStageGivesItsEventSequence) {
  struct Case {
    const char* name;
    AppliedPatchRecord record;
    bool done;
    bool updated;
    std::vector<std::string> events;
    std::wstring antipatches_after;
  } cases[] = {
      {"stage 4 recalls then applies, then the reboot",
       Record(4, L"KB1;;KB2", L"KB0", true),
       true,
       false,
       {"recalled {r1} KB0 0", "applied {r1} KB1 0", "applied {r1} KB2 0", "reboot"},
       L"KB0"},
      {"stage 4 failed: one event for the whole list",
       Record(4, L"KB1;KB2", L"", false, 1603),
       true,
       false,
       {"not-applied {r1} KB1;KB2 1603"},
       L""},
      {"stage 2 with patches to apply holds the reboot back",
       Record(2, L"KB1", L"KB0;KB9", true),
       false,
       true,
       {"recalled {r1} KB0 0", "recalled {r1} KB9 0"},
       L""},
      {"stage 2 with nothing to apply ends the run",
       Record(2, L"", L"KB0", true),
       true,
       false,
       {"recalled {r1} KB0 0", "reboot"},
       L"KB0"},
      {"stage 1 is not complete", Record(1, L"KB1", L"KB0", true), false, false, {}, L"KB0"},
      {"stage 3 is not complete", Record(3, L"KB1", L"", true), false, false, {}, L""},
      {"a negative stage only reboots",
       Record(-1, L"KB1", L"", true),
       true,
       false,
       {"reboot"},
       L""},
  };
  // Taken by non-const reference because the call may rewrite the record: in the first stage 2
  // case `antipatch` goes from KB0;KB9 to empty.
  for (auto& c : cases) {
    RecordingWriters recorder;
    // Starts as true so that the cases expecting false pass only when the call itself clears the
    // flag.
    bool updated = true;
    EXPECT_EQ(PublishAllPatchEvents(c.record, &updated, recorder.writers()), c.done) << c.name;
    EXPECT_EQ(updated, c.updated) << c.name;
    EXPECT_EQ(recorder.events, c.events) << c.name;
    EXPECT_EQ(c.record.antipatch, c.antipatches_after) << c.name;
  }
}

}  // namespace
}  // namespace VELTA::BL::testing
