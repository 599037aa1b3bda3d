// How many agreement statistics went out in the current window: "AgrCounter"
// and "AgrTime" under the Environment key. At most seven are sent while each
// follows the last within a day.
#pragma once

#include <cstdint>

namespace VELTA::BL {

inline constexpr std::int64_t kAgreementWindowSeconds = 86400;
// More than this many sends in the window stop further ones.
inline constexpr std::uint32_t kAgreementSendsBeforeStop = 6;

// The sends counted in the window in force at `now` (seconds since 1970);
// 0 once the window passed. Absent values are created (0 and `now`).
std::uint32_t ReadAgreementCounter(std::int64_t now);
// Counts one more send after `counted`, made at `now`.
void UpdateAgreementCounter(std::uint32_t counted, std::int64_t now);

}  // namespace VELTA::BL
