#include "platform/eventlog/query.h"

#include <array>

namespace platform::eventlog {

namespace {

class Cursor {
 public:
  explicit Cursor(std::u16string_view text) : text_(text) {}

  void SkipBlanks() {
    while (pos_ < text_.size() && (text_[pos_] == u' ' || text_[pos_] == u'\t' ||
                                   text_[pos_] == u'\r' || text_[pos_] == u'\n')) {
      ++pos_;
    }
  }
  // The token, after optional blanks.
  bool Take(std::u16string_view token) {
    SkipBlanks();
    if (text_.substr(pos_, token.size()) != token) return false;
    pos_ += token.size();
    return true;
  }
  bool Number(std::uint64_t* value) {
    SkipBlanks();
    const std::size_t start = pos_;
    std::uint64_t v = 0;
    while (pos_ < text_.size() && text_[pos_] >= u'0' && text_[pos_] <= u'9') {
      const unsigned digit = static_cast<unsigned>(text_[pos_] - u'0');
      if (v > (UINT64_MAX - digit) / 10) return false;
      v = v * 10 + digit;
      ++pos_;
    }
    *value = v;
    return pos_ > start;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ == text_.size();
  }

 private:
  std::u16string_view text_;
  std::size_t pos_ = 0;
};

// System[TimeCreated[timediff(@SystemTime) <= N]]
bool TimeFilter(Cursor& c, std::uint64_t* ms) {
  return c.Take(u"System") && c.Take(u"[") && c.Take(u"TimeCreated") && c.Take(u"[") &&
         c.Take(u"timediff") && c.Take(u"(") && c.Take(u"@SystemTime") && c.Take(u")") &&
         c.Take(u"<=") && c.Number(ms) && c.Take(u"]") && c.Take(u"]");
}

}  // namespace

std::optional<ParsedQuery> ParseQuery(std::u16string_view text) {
  {
    Cursor c(text);
    if (c.AtEnd()) return ParsedQuery{};
    if (c.Take(u"*") && c.AtEnd()) return ParsedQuery{};
  }
  {
    Cursor c(text);
    std::uint64_t ms = 0;
    if (c.Take(u"Event") && c.Take(u"/") && TimeFilter(c, &ms) && c.AtEnd()) {
      return ParsedQuery{ms};
    }
  }
  {
    Cursor c(text);
    std::uint64_t ms = 0;
    if (c.Take(u"*") && c.Take(u"[") && TimeFilter(c, &ms) && c.Take(u"]") && c.AtEnd()) {
      return ParsedQuery{ms};
    }
  }
  return std::nullopt;
}

}  // namespace platform::eventlog
