// The sandbox verdict record (one detected item of a sandbox analysis) and the
// choice of the single most severe verdict of an object.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace VELTA::BL {

// Lower numbers are more severe in each of the four graded fields.
namespace sandbox_danger {
inline constexpr std::uint32_t High = 0, Medium = 1, Low = 2, Informational = 3;
}
namespace sandbox_confidence {
inline constexpr std::uint32_t Detect = 0, Warning = 1, Heuristic = 2, Suspicion = 3, Silent = 6,
                               FalseAlarm = 7, QelTrusted = 8, Ignored = 9;
}
namespace sandbox_verdict_type {
inline constexpr std::uint32_t UndefinedHigh = 0, VirusesAndWorms = 1, TrojanPrograms = 2,
                               MaliciousTools = 3, AdWare = 4, PornWare = 5, RiskWare = 6,
                               UndefinedMedium = 7, Xfiles = 20, SoftWare = 21, Undetect = 30;
}

struct SandboxVerdict {
  std::uint32_t Danger = sandbox_danger::Informational;
  std::uint32_t Confidence = sandbox_confidence::Ignored;
  std::uint32_t VerdictType = sandbox_verdict_type::Undetect;
  std::uint32_t Severity = 0;
  std::wstring Object;
  std::wstring Name;
  std::wstring Behaviour;
  std::wstring Md5;
  std::wstring Sha256;
};

using SandboxVerdictPtr = std::shared_ptr<SandboxVerdict>;
using SandboxVerdictCollection = std::vector<SandboxVerdictPtr>;

// The result of one sandbox analysis: its verdicts in the order received.
struct SandboxResult {
  SandboxVerdictCollection Verdicts;
};

// The most severe verdict: the lexicographic minimum of (danger, confidence,
// verdict type, severity); of equal ones the first in the collection. Returns
// the record itself, not a copy. Throws std::invalid_argument for an empty
// collection; the collection is never changed.
SandboxVerdictPtr SelectBestSandboxVerdict(const SandboxVerdictCollection& verdicts);
SandboxVerdictPtr SelectBestSandboxVerdict(const SandboxResult& result);

}  // namespace VELTA::BL
