// The query forms the event log answers: everything (no text or "*") and
// the events created within the last N milliseconds. The text is outside
// input: anything else is refused, never read loosely.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::eventlog {

struct ParsedQuery {
  // Only events whose age is at most this many milliseconds; none: every event.
  std::optional<std::uint64_t> max_age_ms;
};

// Accepts "", "*", "Event/System[TimeCreated[timediff(@SystemTime) <= N]]" and
// "*[System[TimeCreated[timediff(@SystemTime) <= N]]]" (blanks allowed between
// tokens, N unsigned decimal); nullopt for anything else.
std::optional<ParsedQuery> ParseQuery(std::u16string_view text);

}  // namespace platform::eventlog
