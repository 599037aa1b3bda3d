/*
 * Turns one WQL text into a WqlQuery, or into nullopt at the first thing that does not fit.
 * ParseWql sets the order of the grammar, while Scanner holds the position and reads one token at
 * a time. Scanner's token readers do not skip blanks themselves, so ParseWql decides at each gap
 * whether a blank is optional or required. There is no backtracking: a failed step ends the parse.
 */
#include "platform/wmi/wql.h"

#include "platform/base/text.h"

namespace platform::wmi {

namespace {

class Scanner {
 public:
  explicit Scanner(std::wstring_view text) : text_(text) {}

  // Tells whether at least one blank was passed, which lets the caller demand a separator.
  bool SkipBlanks() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
    return pos_ > start;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }

  // A keyword must end at a blank or the end, so "SELECT*" or "FROMx" fail.
  bool Keyword(std::wstring_view word) {
    // pos_ never exceeds the text size, so the subtraction cannot wrap. A keyword that does not
    // match leaves pos_ where it was.
    if (text_.size() - pos_ < word.size()) return false;
    if (!EqualsNoCase(text_.substr(pos_, word.size()), word)) return false;
    const std::size_t end = pos_ + word.size();
    if (end < text_.size() && !IsBlank(text_[end])) return false;
    pos_ = end;
    return true;
  }
  bool Char(wchar_t c) {
    if (AtEnd() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }
  std::optional<std::wstring> Name() {
    const std::size_t start = pos_;
    if (AtEnd() || !(IsAlpha(text_[pos_]) || text_[pos_] == L'_')) return std::nullopt;
    while (pos_ < text_.size() &&
           (IsAlpha(text_[pos_]) || IsDigit(text_[pos_]) || text_[pos_] == L'_'))
      ++pos_;
    if (pos_ - start > kMaxNameLength) return std::nullopt;
    return std::wstring(text_.substr(start, pos_ - start));
  }
  std::optional<std::wstring> Quoted() {
    if (AtEnd() || (text_[pos_] != L'\'' && text_[pos_] != L'"')) return std::nullopt;
    const wchar_t quote = text_[pos_++];
    std::wstring value;
    while (pos_ < text_.size()) {
      wchar_t c = text_[pos_++];
      // Only the quote that opened the value closes it, so "it's" needs no escape.
      if (c == quote) return value;
      if (c == L'\\') {
        if (pos_ >= text_.size()) return std::nullopt;
        c = text_[pos_++];
      }
      value.push_back(c);
    }
    return std::nullopt;  // unterminated
  }

 private:
  static bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
  static bool IsAlpha(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }
  static bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

  // A view only: the text must outlive the scanner.
  std::wstring_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<WqlQuery> ParseWql(std::wstring_view text) {
  if (text.size() > kMaxQueryLength) return std::nullopt;
  Scanner s(text);
  s.SkipBlanks();
  if (!s.Keyword(L"SELECT")) return std::nullopt;
  s.SkipBlanks();
  if (!s.Char(L'*')) return std::nullopt;
  if (!s.SkipBlanks() || !s.Keyword(L"FROM") || !s.SkipBlanks()) return std::nullopt;
  WqlQuery query;
  auto class_name = s.Name();
  if (!class_name) return std::nullopt;
  query.class_name = std::move(*class_name);
  // Whether a blank followed the name matters only if more text comes: trailing blanks are fine,
  // but in A-B the name stops at A and the rest is refused for want of a blank.
  const bool blank = s.SkipBlanks();
  if (s.AtEnd()) return query;
  if (!blank || !s.Keyword(L"WHERE") || !s.SkipBlanks()) return std::nullopt;
  auto property = s.Name();
  if (!property) return std::nullopt;
  s.SkipBlanks();
  if (!s.Char(L'=')) return std::nullopt;
  s.SkipBlanks();
  auto value = s.Quoted();
  if (!value) return std::nullopt;
  s.SkipBlanks();
  // Anything after the closing quote, such as AND or a second condition, refuses the query.
  if (!s.AtEnd()) return std::nullopt;
  query.where_property = std::move(*property);
  query.where_value = std::move(*value);
  return query;
}

}  // namespace platform::wmi
