#include "settings/sandbox/sandbox_verdict.h"

#include <stdexcept>
#include <tuple>

namespace VELTA::BL {

SandboxVerdictPtr SelectBestSandboxVerdict(const SandboxVerdictCollection& verdicts) {
  if (verdicts.empty())
    throw std::invalid_argument(
        "unable to select best sandbox verdict: verdict collection is empty");
  // A null entry carries no verdict and can never be the most severe one.
  SandboxVerdictPtr best;
  auto key = [](const SandboxVerdict& v) {
    return std::tuple(v.Danger, v.Confidence, v.VerdictType, v.Severity);
  };
  for (const auto& verdict : verdicts) {
    if (!verdict) continue;
    if (!best || key(*verdict) < key(*best)) best = verdict;  // strict: the earlier stays
  }
  return best ? best : verdicts.front();
}

SandboxVerdictPtr SelectBestSandboxVerdict(const SandboxResult& result) {
  return SelectBestSandboxVerdict(result.Verdicts);
}

}  // namespace VELTA::BL
