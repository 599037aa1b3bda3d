#include "agent/help_text.h"

#include <sstream>
#include <vector>

namespace agent {

namespace {

// Where a line's description starts: after the first run of two blanks that
// follows the option's name; 0 for a line that has none (a caption).
std::size_t DescriptionColumn(const std::string& line) {
  const std::size_t text = line.find_first_not_of(' ');
  if (text == std::string::npos) return 0;
  const std::size_t gap = line.find("  ", text);
  if (gap == std::string::npos) return text == 0 ? 0 : text;
  const std::size_t start = line.find_first_not_of(' ', gap);
  return start == std::string::npos ? 0 : start;
}

// Where a word longer than `room` breaks: after its last bar within the room,
// npos when it has none there.
std::size_t BarBreak(const std::string& word, std::size_t room) {
  if (room == 0) return std::string::npos;
  const std::size_t bar = word.rfind('|', room - 1);
  return bar == std::string::npos ? bar : bar + 1;
}

void WrapLine(const std::string& line, std::size_t width, std::string& out) {
  const std::size_t end = line.find_last_not_of(' ');
  const std::string trimmed = end == std::string::npos ? std::string() : line.substr(0, end + 1);
  const std::size_t column = DescriptionColumn(trimmed);
  if (trimmed.size() <= width || column == 0 || column + 20 > width) {
    out += trimmed + "\n";
    return;
  }
  const std::size_t full = width - column;  // the room of a continuation line
  std::string current = trimmed.substr(0, column);
  bool empty = true;  // no word on the current line yet
  auto next_line = [&] {
    out += current + "\n";
    current.assign(column, ' ');
    empty = true;
  };
  std::istringstream words(trimmed.substr(column));
  std::string rest;
  while (words >> rest) {
    while (!rest.empty()) {
      const std::size_t used = current.size() + (empty ? 0 : 1);
      const std::size_t room = used < width ? width - used : 0;
      if (rest.size() <= room) {
        current += (empty ? "" : " ") + rest;
        empty = false;
        break;
      }
      if (!empty && rest.size() <= full) {
        next_line();
        continue;
      }
      // Longer than a whole line: it breaks after a bar, else at the line's end.
      std::size_t cut = BarBreak(rest, room);
      if (cut == std::string::npos && empty) cut = room;
      if (cut != std::string::npos) {
        current += (empty ? "" : " ") + rest.substr(0, cut);
        rest.erase(0, cut);
      }
      next_line();
    }
  }
  if (!empty) out += current + "\n";
}

}  // namespace

std::string WrapHelp(const std::string& listing, std::size_t width) {
  std::string out;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) WrapLine(line, width, out);
  if (!listing.empty() && listing.back() != '\n' && !out.empty()) out.pop_back();
  return out;
}

}  // namespace agent
