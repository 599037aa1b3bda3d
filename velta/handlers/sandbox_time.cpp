// The sandbox result's time through cpprestsdk's ISO 8601 parser, apart so
// that only this unit reads its headers.
#include <cpprest/asyncrt_utils.h>

#include <exception>

#include "platform/base/text.h"

#include "velta/handlers/threats_notification.h"

namespace VELTA::BL {

std::optional<std::uint64_t> ThreatsNotification::SandboxTime(const std::wstring& text) {
  constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
  constexpr std::uint64_t kSecond = 10000000ull;
  try {
    const auto parsed =
        utility::datetime::from_string(platform::WideToUtf8(text), utility::datetime::ISO_8601);
    if (!parsed.is_initialized()) return std::nullopt;
    const std::uint64_t ticks = parsed.to_interval();  // 100 ns since 1601
    if (ticks < kFileTimeOf1970) return std::nullopt;
    return ticks - ticks % kSecond;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace VELTA::BL
