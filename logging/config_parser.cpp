#include "logging/config_parser.h"

#include <cstdint>
#include <cwctype>
#include <stdexcept>

namespace logging::detail {

namespace {

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool is_space(wchar_t c) {
  return std::iswspace(static_cast<wint_t>(c)) != 0;
}

template <class Char>
Char lower(Char c) {
  return c >= Char('A') && c <= Char('Z') ? static_cast<Char>(c - Char('A') + Char('a')) : c;
}

template <class Char>
class parser {
 public:
  explicit parser(std::basic_string_view<Char> s) : s_(s) {}

  std::optional<config_keys<Char>> run() {
    config_keys<Char> keys;
    for (;;) {
      if (!item(keys)) return std::nullopt;
      skip_space();
      if (pos_ == s_.size()) return keys;
      if (s_[pos_] != Char(';')) return std::nullopt;
      ++pos_;  // an item must follow
    }
  }

 private:
  using text = std::basic_string<Char>;

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Matches an ASCII word without regard to case.
  bool match(const char* word) {
    std::size_t i = 0;
    for (; word[i]; ++i) {
      if (pos_ + i >= s_.size() || lower(s_[pos_ + i]) != Char(word[i])) return false;
    }
    pos_ += i;
    return true;
  }

  std::size_t next_semicolon() const {
    const auto p = s_.find(Char(';'), pos_);
    return p == std::basic_string_view<Char>::npos ? s_.size() : p;
  }

  bool item(config_keys<Char>& keys) {
    skip_space();
    static constexpr const char* kKeys[] = {"sub-system", "level",          "sink",
                                            "roll",       "max_roll_count", "layout",
                                            "logging",    "connections",    "concurrency"};
    int key = -1;
    for (int i = 0; i < 9 && key < 0; ++i) {
      if (match(kKeys[i])) key = i;
    }
    if (key < 0) return false;
    skip_space();
    if (pos_ == s_.size() || s_[pos_] != Char('=')) return false;
    ++pos_;
    if (key == 2) return sink(keys);
    const std::size_t end = next_semicolon();
    const auto value = s_.substr(pos_, end - pos_);
    bool has_content = false;
    for (Char c : value) has_content = has_content || !is_space(c);
    if (!has_content) return false;
    pos_ = end;
    std::optional<text>* slots[] = {&keys.subsystem, &keys.level,          nullptr,
                                    &keys.roll,      &keys.max_roll_count, &keys.layout,
                                    &keys.logging,   &keys.connections,    &keys.concurrency};
    *slots[key] = text(value);
    return true;
  }

  bool sink(config_keys<Char>& keys) {
    skip_space();
    static constexpr const char* kKinds[] = {"folder", "pipe", "file", "database", "dbg"};
    const std::size_t kind_start = pos_;
    int kind = -1;
    for (int i = 0; i < 5 && kind < 0; ++i) {
      if (match(kKinds[i])) kind = i;
    }
    if (kind < 0) return false;
    const text kind_text(s_.substr(kind_start, pos_ - kind_start));
    if (kind == 4) {
      // "dbg" takes no argument: ";" or the end must follow at once.
      if (pos_ != s_.size() && s_[pos_] != Char(';')) return false;
      keys.sink_kind = kind_text;
      keys.sink_argument.reset();
      return true;
    }
    if (pos_ == s_.size() || s_[pos_] != Char('(')) return true;  // accepted, nothing recorded
    const std::size_t open = pos_;
    const std::size_t end = next_semicolon();
    if (end < open + 2 || s_[end - 1] != Char(')')) return false;
    keys.sink_kind = kind_text;
    keys.sink_argument = text(s_.substr(open + 1, end - open - 2));
    pos_ = end;
    return true;
  }

  std::basic_string_view<Char> s_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<config_keys<char>> parse_config(std::string_view config) {
  return parser<char>(config).run();
}

std::optional<config_keys<wchar_t>> parse_config(std::wstring_view config) {
  return parser<wchar_t>(config).run();
}

std::uint32_t parse_config_number(std::wstring_view text) {
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
  std::uint64_t value = 0;
  std::size_t digits = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i, ++digits) {
    value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
    if (value > 0xFFFFFFFFull) throw std::runtime_error("ston(): conversion failed");
  }
  if (digits == 0) throw std::runtime_error("ston(): conversion failed");
  const auto result = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

}  // namespace logging::detail
