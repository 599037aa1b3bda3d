// The precise date-time texts of FILETIMEs at the edges that callers meet:
// the FILETIME epoch (a zeroed field), the last second before 1970, 1970
// with a fraction, and the values of 2^63 and above, which have no calendar
// date and keep the form with zeroed fields. Shared by the tests of every
// caller that writes a FILETIME it is handed.
#pragma once

#include <cstdint>

namespace system_audit::testing {

struct precise_time_edge {
  std::uint64_t filetime;
  const char* text;
};

inline constexpr precise_time_edge kPreciseTimeEdges[] = {
    {0, "1601-01-01T00:00:00.000000000Z"},
    {116444735990000000ull, "1969-12-31T23:59:59.000000000Z"},
    {116444736000000000ull, "1970-01-01T00:00:00.000000000Z"},
    {116444736000000000ull + 12345678, "1970-01-01T00:00:01.234567800Z"},
    {std::uint64_t{1} << 63, "0000-00-00T00:00:00.000000000Z"},
    {~std::uint64_t{0}, "0000-00-00T00:00:00.000000000Z"},
};

}  // namespace system_audit::testing
