// The pieces of the check that need no service state: the telemetry mask of the
// matched exclusion rules, the parent mark and the activity rule.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "velta/prevention_rpc/verdict_records.h"

namespace VELTA::BL {

// Process flags that mark a system or protected process: never injected.
inline constexpr std::uint32_t kNeverInjectFlags = 0x118000C0;
// The monitor's own mask bits, never sent to the driver.
inline constexpr std::uint64_t kMaskNotInjected = 0x100;
inline constexpr std::uint64_t kMaskReserved = 0x200;
inline constexpr std::uint64_t kMaskMarksParent = 0x30000;
// The mask of a match whose rules all carry TelemetryFilters 0.
inline constexpr std::uint64_t kDefaultTelemetryMask = 0xFFFC0100;
inline constexpr std::uint64_t kActivitySuppressionFlags = 0xFFFC0000;
inline constexpr DWORD kErrorNotFound = 1168;

// One matched rule: its Id and TelemetryFilters.
struct MatchedRule {
  std::wstring id;
  std::uint64_t telemetry_filters = 0;
};

struct TelemetryMask {
  std::uint64_t mask = 0;
  bool is_default = false;
  bool NotInjected() const { return (mask & kMaskNotInjected) != 0; }
  bool MarksParent() const { return (mask & kMaskMarksParent) != 0; }
  // The bits the driver gets.
  std::uint64_t DriverBits() const { return mask & ~(kMaskNotInjected | kMaskReserved); }
};
TelemetryMask CombineTelemetryFilters(const std::vector<MatchedRule>& matched);

// The bits the parent gains: none when a conhost rule matched, else 0x790000,
// widened by 0xE0800000 for the shell-family rules. Ids compare without case.
std::uint64_t ParentMark(const std::vector<MatchedRule>& matched);

// A chain member is busy with more than 10 process events at 0.9 per second or more.
bool IsBusyByActivity(std::uint64_t count, std::uint64_t seconds);
// The system programs whose bursts count as normal.
bool IsExemptFromActivity(const std::wstring& image_path, const std::wstring& command_line);

// "x86", "x64", ... for the architecture values 0, 1, 2.
const char* ArchitectureName(int arch);

}  // namespace VELTA::BL
