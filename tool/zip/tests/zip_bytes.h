// ZIP bytes laid out by hand from the format (local headers, central
// directory, end record), so the reader is tested against archives its own
// writer did not make, and the writer's archives are read back field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zip::testing {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;

// MS-DOS date and time fields.
constexpr std::uint16_t DosDate(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
constexpr std::uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

struct Entry {
  std::string name;  // as stored: UTF-8, '/' between folders
  std::string data;  // uncompressed
  std::uint16_t method = kStored;
  std::uint16_t dos_date = DosDate(2020, 1, 1);
  std::uint16_t dos_time = DosTime(0, 0, 0);
  std::uint16_t flags = 0;
  bool raw = false;  // `data` stands in the archive as given, whatever the method
};

// A whole archive; `declared_count` replaces the end record's entry count.
std::string BuildArchive(const std::vector<Entry>& entries,
                         std::optional<std::uint16_t> declared_count = std::nullopt);

// One entry as its local header and central record give it.
struct ParsedEntry {
  std::string name;
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint16_t dos_date = 0;
  std::uint16_t dos_time = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;
  std::string data;  // uncompressed: stored bytes, or the raw deflate stream inflated
};

// Walks the central directory from the end record and reads each entry's
// local header and data; an empty result with `error` set when any field is
// out of place.
std::vector<ParsedEntry> ParseArchive(const std::string& bytes, std::string* error);

std::string Deflate(const std::string& data, int level = 9);
std::string Inflate(const std::string& raw, std::size_t expected_size);
std::uint32_t Crc32(const std::string& data);

}  // namespace zip::testing
