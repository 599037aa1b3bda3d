/*
 * Loads a table whole, drops every carriage return and cuts the text at line feeds before quotes
 * are looked at, so a quoted field ends with its line at the latest. The first non-empty line
 * becomes the header and the later ones rows, whose fields are then found by column name.
 */
#include "agent/feeds/csv_reader.h"

#include <algorithm>
#include <cstdint>

#include "platform/fs/attributes.h"
#include "platform/fs/file.h"

namespace Csv {

bool Reader::Read(const std::wstring& path) {
  if (platform::fs::CheckFileExists(path) != 0) throw std::runtime_error("File does not exist: <>");
  std::vector<std::uint8_t> bytes;
  if (const DWORD error = platform::fs::ReadFileBytes(path, &bytes, kMaxFileBytes); error != 0) {
    if (error == ERROR_FILE_TOO_LARGE) throw std::length_error("File is too large: <>");
    return true;
  }
  std::string content(bytes.begin(), bytes.end());
  content.erase(std::remove(content.begin(), content.end(), '\r'), content.end());

  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const std::string_view line(content.data() + start, end - start);
    if (!line.empty()) {
      auto fields = SplitLine(line, separator_);
      if (header_.empty())
        header_ = std::move(fields);
      else
        rows_.push_back(std::move(fields));
    }
    // At the last line `end` is the content's size, so `start` lands one past it and the loop
    // stops.
    start = end + 1;
  }
  return true;
}

std::string Reader::Get(std::size_t row, const std::string& column) const {
  const auto it = std::find(header_.begin(), header_.end(), column);
  if (it == header_.end()) throw ColumnNotFound(column);
  const auto& fields = rows_.at(row);
  const auto index = static_cast<std::size_t>(it - header_.begin());
  return index < fields.size() ? fields[index] : std::string();
}

std::vector<std::string> Reader::SplitLine(std::string_view line, char separator) {
  std::vector<std::string> fields;
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\0') break;
    // A quote opens a quoted part only while the field is empty; elsewhere it is plain text.
    // Inside, a doubled quote stands for one: "a&b"".exe" gives a&b".exe.
    if (!quoted && field.empty() && c == '"') {
      quoted = true;
      continue;
    }
    if (quoted) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == separator) {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  // Pushed even when empty, so "a," gives two fields.
  fields.push_back(std::move(field));
  return fields;
}

}  // namespace Csv
