// The comma-separated tables of the indicator feeds: a header line and rows,
// fields returned as the file's bytes (no character-set conversion).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Csv {

// A column name that the header lacks.
class ColumnNotFound : public std::invalid_argument {
 public:
  explicit ColumnNotFound(const std::string& column)
      : std::invalid_argument("column not found: " + column) {}
};

class Reader {
 public:
  // A feed is read whole into memory and split there: larger files are
  // refused before anything is allocated.
  static constexpr std::size_t kMaxFileBytes = 64 * 1024 * 1024;

  explicit Reader(char separator) : separator_(separator) {}

  // Fills the header (when still empty) and appends the rows of the file at
  // a Windows path. Nothing at the path raises std::runtime_error
  // "File does not exist: <>", a file above kMaxFileBytes std::length_error
  // "File is too large: <>"; a file that cannot be read adds nothing.
  bool Read(const std::wstring& path);

  std::size_t RowCount() const { return rows_.size(); }
  // The field of row `row` (from 0) in the first column named exactly
  // `column`; a row shorter than the header gives an empty field. An unknown
  // column raises ColumnNotFound, a row beyond the table std::out_of_range.
  std::string Get(std::size_t row, const std::string& column) const;

  const std::vector<std::string>& Header() const { return header_; }

  // One line split into fields at the separator, with double-quoted parts.
  static std::vector<std::string> SplitLine(std::string_view line, char separator);

 private:
  char separator_;
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace Csv
