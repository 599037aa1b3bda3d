/*
 * Runs the verdict selection over a table of graded records, then checks the error for an empty
 * collection. Each row is built into a fresh result and goes through both overloads, which must
 * agree. Pointers are compared instead of field values, so a copy or an equal record from another
 * position fails.
 */
#include "settings/sandbox/sandbox_verdict.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace VELTA::BL {
namespace {

namespace d = sandbox_danger;
namespace c = sandbox_confidence;
namespace t = sandbox_verdict_type;

struct Graded {
  std::uint32_t danger, confidence, type, severity;
};

TEST(SelectBestSandboxVerdict, PicksTheMostSevereEarliestRecord) {
  struct Case {
    const char* name;
    std::vector<Graded> verdicts;
    std::size_t expected;  // index of the record that must come back
  };
  // In the rows that name a deciding field, the fields before it are equal and those after it
  // favour the losing record, so a wrong comparison order shows. In the unsigned row 0xFFFFFFFF
  // would be -1 if signed and win over 3; unsigned it loses, so index 1 is expected.
  const Case cases[] = {
      {"single", {{d::Low, c::Silent, t::AdWare, 9}}, 0},
      {"danger decides first",
       {{d::Medium, c::Detect, t::UndefinedHigh, 0}, {d::High, c::Suspicion, t::Undetect, 9}},
       1},
      {"then confidence",
       {{d::High, c::Heuristic, t::TrojanPrograms, 1}, {d::High, c::Detect, t::RiskWare, 7}},
       1},
      {"then verdict type",
       {{d::High, c::Detect, t::Xfiles, 0}, {d::High, c::Detect, t::VirusesAndWorms, 5}},
       1},
      {"then severity",
       {{d::Low, c::Warning, t::AdWare, 5}, {d::Low, c::Warning, t::AdWare, 2}},
       1},
      {"ties keep the earlier",
       {{d::Low, c::Warning, t::AdWare, 2},
        {d::Low, c::Warning, t::AdWare, 2},
        {d::Low, c::Warning, t::AdWare, 2}},
       0},
      {"numbers compare unsigned",
       {{0xFFFFFFFFu, c::Detect, t::UndefinedHigh, 0},
        {d::Informational, c::Ignored, t::Undetect, 0}},
       1},
      {"best in the middle",
       {{d::Informational, c::Detect, t::AdWare, 0},
        {d::Medium, c::Ignored, t::Undetect, 3},
        {d::Medium, c::Ignored, t::Undetect, 1},
        {d::Low, c::Detect, t::UndefinedHigh, 0}},
       2},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    SandboxResult result;
    for (const auto& g : cs.verdicts) {
      auto v = std::make_shared<SandboxVerdict>();
      v->Danger = g.danger;
      v->Confidence = g.confidence;
      v->VerdictType = g.type;
      v->Severity = g.severity;
      result.Verdicts.push_back(v);
    }
    // This copies the pointers, not the records, so the last check catches reordered or replaced
    // entries but not edits inside a record.
    const auto before = result.Verdicts;
    EXPECT_EQ(SelectBestSandboxVerdict(result.Verdicts).get(), result.Verdicts[cs.expected].get());
    EXPECT_EQ(SelectBestSandboxVerdict(result).get(), result.Verdicts[cs.expected].get());
    EXPECT_EQ(result.Verdicts, before);
  }
}

TEST(SelectBestSandboxVerdict, EmptyCollectionIsAnError) {
  SandboxResult empty;
  try {
    SelectBestSandboxVerdict(empty);
    // Reached only when the call returns normally.
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "unable to select best sandbox verdict: verdict collection is empty");
  }
}

}  // namespace
}  // namespace VELTA::BL
