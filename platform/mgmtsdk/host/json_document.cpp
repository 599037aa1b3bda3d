/*
 * Holds JSON values, reads text into them and writes them back as text. ParseDocument runs a
 * recursive-descent Reader over the text with one cursor, at_; the first failure is kept in error_
 * and travels up as nullopt or false. WriteDocument walks the tree into one string and escapes
 * control characters, so the output has no raw line break and can serve as one line of a protocol.
 * Integers and doubles are separate kinds, so a whole number that fits 64 bits is kept without
 * rounding.
 */
#include "platform/mgmtsdk/host/json_document.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace nodrel::host {

// Shares integer_ with the integer kind, so boolean() is also true for a nonzero integer.
Json Json::Bool(bool value) {
  Json json;
  json.kind_ = Kind::kBool;
  json.integer_ = value ? 1 : 0;
  return json;
}

Json Json::Integer(std::int64_t value) {
  Json json;
  json.kind_ = Kind::kInteger;
  json.integer_ = value;
  return json;
}

Json Json::Double(double value) {
  Json json;
  json.kind_ = Kind::kDouble;
  json.double_ = value;
  return json;
}

Json Json::String(std::string value) {
  Json json;
  json.kind_ = Kind::kString;
  json.string_ = std::move(value);
  return json;
}

Json Json::Array(std::vector<Json> elements) {
  Json json;
  json.kind_ = Kind::kArray;
  json.elements_ = std::move(elements);
  return json;
}

Json Json::Object(Members members) {
  Json json;
  json.kind_ = Kind::kObject;
  json.members_ = std::move(members);
  return json;
}

// Kinds that are not numbers leave double_ at its default and give 0.
double Json::number() const {
  return kind_ == Kind::kInteger ? static_cast<double>(integer_) : double_;
}

// Linear search that returns the first match. Values of other kinds have no members, so they give
// null as well. The pointer holds until the next Add, which may move the members.
const Json* Json::Find(std::string_view name) const {
  for (const auto& [key, value] : members_) {
    if (key == name) return &value;
  }
  return nullptr;
}

// Does not look for a member of the same name; the reader checks that itself before it calls. The
// returned reference holds until the next Add, when the vector may reallocate.
Json& Json::Add(std::string name, Json value) {
  members_.emplace_back(std::move(name), std::move(value));
  return members_.back().second;
}

Json& Json::Push(Json value) {
  elements_.push_back(std::move(value));
  return elements_.back();
}

namespace {

// Good for one document, since at_, values_ and error_ are never reset. It holds a view of the
// text and a reference to the limits, so both must outlive it. at_ never passes the end of the
// text, which keeps the substr calls and the size subtractions below valid.
class Reader {
 public:
  Reader(std::string_view text, const DocumentLimits& limits) : text_(text), limits_(limits) {}

  // error_ alone decides the result, so trailing text turns a value already read into a failure.
  // For "1 2" the value 1 is read, at_ stops at the 2, and the message is "text after the document
  // at offset 2".
  std::optional<Json> Document(std::string* error) {
    std::optional<Json> value;
    if (text_.size() > limits_.max_text) {
      Fail("document too long");
    } else {
      SkipSpace();
      // Depth starts at 1, so max_depth is the number of containers that may nest: with 32, the
      // 33rd open bracket is refused while a number inside the 32nd is still read.
      value = Value(1);
      SkipSpace();
      if (value && at_ != text_.size()) Fail("text after the document");
    }
    if (!error_.empty()) {
      if (error != nullptr) *error = error_ + " at offset " + std::to_string(at_);
      return std::nullopt;
    }
    return value;
  }

 private:
  // Keeps the first reason, which is the one closest to the cause. Returning nullopt lets callers
  // fail in one statement; those that return bool add ", false".
  std::optional<Json> Fail(const char* reason) {
    if (error_.empty()) error_ = reason;
    return std::nullopt;
  }

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // Moves at_ only on a full match. substr clips at the end of the text, so "tru" simply compares
  // unequal. What follows the word is left to the caller: "truex" fails there on the x.
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  std::optional<Json> Value(std::size_t depth) {
    // Containers count as well as what they hold, so [1,[2]] is four values. Member names are not
    // counted.
    if (++values_ > limits_.max_values) return Fail("too many values");
    if (at_ >= text_.size()) return Fail("value expected");
    switch (text_[at_]) {
      case '{':
        return ObjectValue(depth);
      case '[':
        return ArrayValue(depth);
      case '"': {
        std::string text;
        if (!StringValue(&text)) return std::nullopt;
        return Json::String(std::move(text));
      }
      case 't':
        if (Literal("true")) return Json::Bool(true);
        return Fail("bad literal");
      case 'f':
        if (Literal("false")) return Json::Bool(false);
        return Fail("bad literal");
      case 'n':
        if (Literal("null")) return Json();
        return Fail("bad literal");
      default:
        return NumberValue();
    }
  }

  std::optional<Json> ObjectValue(std::size_t depth) {
    if (depth > limits_.max_depth) return Fail("nesting too deep");
    ++at_;
    Json object = Json::Object();
    std::set<std::string, std::less<>> names;
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == '}') {
      ++at_;
      return object;
    }
    for (;;) {
      SkipSpace();
      if (at_ >= text_.size() || text_[at_] != '"') return Fail("member name expected");
      std::string name;
      if (!StringValue(&name)) return std::nullopt;
      if (!names.insert(name).second) return Fail("member named twice");
      SkipSpace();
      if (at_ >= text_.size() || text_[at_] != ':') return Fail("':' expected");
      ++at_;
      SkipSpace();
      auto value = Value(depth + 1);
      if (!value) return std::nullopt;
      object.Add(std::move(name), std::move(*value));
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        // The loop now demands another name, so a trailing comma as in {"a":1,} is refused.
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == '}') {
        ++at_;
        return object;
      }
      return Fail("',' or '}' expected");
    }
  }

  std::optional<Json> ArrayValue(std::size_t depth) {
    if (depth > limits_.max_depth) return Fail("nesting too deep");
    ++at_;
    Json array = Json::Array();
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == ']') {
      ++at_;
      return array;
    }
    for (;;) {
      SkipSpace();
      auto value = Value(depth + 1);
      if (!value) return std::nullopt;
      array.Push(std::move(*value));
      SkipSpace();
      if (at_ < text_.size() && text_[at_] == ',') {
        // A trailing comma fails here too: in [1,] the next Value meets the bracket and reports
        // "value expected".
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        return array;
      }
      return Fail("',' or ']' expected");
    }
  }

  // Expects a code point up to 0x10FFFF that is no surrogate, which StringValue ensures. For 0xE9
  // the two-byte form applies: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
  static void AppendUtf8(std::uint32_t code, std::string* out) {
    if (code < 0x80) {
      out->push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (code >> 6)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (code >> 12)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (code >> 18)));
      out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }

  // Takes exactly four hex digits of either case. *code is written only on success, but at_ may
  // have moved on failure, so callers must give up then.
  bool Hex4(std::uint32_t* code) {
    if (text_.size() - at_ < 4) return false;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        value |= static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
    }
    *code = value;
    return true;
  }

  // One UTF-8 sequence of the raw text, checked (no overlong forms, no
  // surrogates, nothing above U+10FFFF).
  bool RawCharacter(std::string* out) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[i]); };
    const unsigned char lead = byte(at_);
    std::size_t length = 0;
    std::uint32_t code = 0;
    if (lead < 0x80) {
      out->push_back(static_cast<char>(lead));
      ++at_;
      return true;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (text_.size() - at_ < length) return false;
    for (std::size_t i = 1; i < length; ++i) {
      if ((byte(at_ + i) & 0xC0) != 0x80) return false;
      code = (code << 6) | (byte(at_ + i) & 0x3F);
    }
    // Smallest code point for each length, indexed by that length. It refuses overlong forms: C0
    // 80 decodes to 0, which is below 0x80. One-byte characters returned earlier, so the first two
    // entries only fill the index.
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < kLeast[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    out->append(text_.substr(at_, length));
    at_ += length;
    return true;
  }

  // Starts with at_ on the opening quote and leaves it after the closing one. The limit counts
  // decoded bytes and is tested before each step, so a string of exactly max_string bytes passes
  // and one byte more fails.
  bool StringValue(std::string* out) {
    ++at_;
    for (;;) {
      if (out->size() > limits_.max_string) return Fail("string too long"), false;
      if (at_ >= text_.size()) return Fail("unterminated string"), false;
      const char c = text_[at_];
      if (c == '"') {
        ++at_;
        return true;
      }
      // The cast matters where char is signed: a UTF-8 byte of 0x80 or more would be negative and
      // pass for a control character.
      if (static_cast<unsigned char>(c) < 0x20) return Fail("control character in string"), false;
      if (c != '\\') {
        if (!RawCharacter(out)) return Fail("invalid UTF-8"), false;
        continue;
      }
      if (++at_ >= text_.size()) return Fail("unterminated string"), false;
      const char escape = text_[at_++];
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out->push_back(escape);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!Hex4(&code)) return Fail("bad \\u escape"), false;
          // A low half is valid only straight after a high half, and the branch below consumes it
          // there.
          if (code >= 0xDC00 && code <= 0xDFFF) return Fail("lone surrogate"), false;
          if (code >= 0xD800 && code <= 0xDBFF) {
            std::uint32_t low = 0;
            if (!Literal("\\u") || !Hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
              return Fail("lone surrogate"), false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("bad escape"), false;
      }
    }
  }

  // Checks the grammar itself before converting, because strtod also takes forms that JSON does
  // not have, such as hexadecimal or "inf".
  std::optional<Json> NumberValue() {
    const std::size_t start = at_;
    bool integral = true;
    if (at_ < text_.size() && text_[at_] == '-') ++at_;
    const auto digits = [&] {
      const std::size_t from = at_;
      while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
      return at_ - from;
    };
    const std::size_t first = at_;
    const std::size_t whole = digits();
    // Also the answer for a character that starts no value, since Value sends all of those here.
    if (whole == 0) return Fail("value expected");
    // A single zero is fine, so 0 and 0.5 pass while 01 is refused.
    if (whole > 1 && text_[first] == '0') return Fail("leading zero");
    if (at_ < text_.size() && text_[at_] == '.') {
      integral = false;
      ++at_;
      if (digits() == 0) return Fail("digits expected");
    }
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      integral = false;
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      if (digits() == 0) return Fail("digits expected");
    }
    const std::string_view token = text_.substr(start, at_ - start);
    if (integral) {
      std::int64_t value = 0;
      // A whole number too large for 64 bits falls through to the double below:
      // 9223372036854775807 stays an integer, 9223372036854775808 does not. "-0" becomes the
      // integer 0.
      const auto [end, code] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (code == std::errc() && end == token.data() + token.size()) return Json::Integer(value);
    }
    // strtod needs a terminating NUL, which a view into the text does not have.
    const std::string copy(token);
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    // ERANGE also reports underflow, so the value is tested too: 1e400 gives infinity and is
    // refused, while 1e-400 gives a finite result and is kept.
    if (errno == ERANGE && !std::isfinite(value)) return Fail("number out of range");
    return Json::Double(value);
  }

  std::string_view text_;
  const DocumentLimits& limits_;
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  std::string error_;
};

// Bytes from 0x80 up are copied unchanged and not checked, so a string that did not come from the
// reader must already be UTF-8.
void WriteString(const std::string& text, std::string* out) {
  out->push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out->append(escaped);
        } else {
          out->push_back(c);
        }
    }
  }
  out->push_back('"');
}

// Recurses once per container level. The reader's max_depth bounds this for parsed documents; a
// tree built in code is as deep as its builder made it.
void Write(const Json& value, std::string* out) {
  switch (value.kind()) {
    case Json::Kind::kNull:
      out->append("null");
      break;
    case Json::Kind::kBool:
      out->append(value.boolean() ? "true" : "false");
      break;
    case Json::Kind::kInteger:
      out->append(std::to_string(value.integer()));
      break;
    case Json::Kind::kDouble: {
      // JSON has no form for NaN or infinity, so they are written as null and read back as that
      // kind.
      if (!std::isfinite(value.number())) {
        out->append("null");
        break;
      }
      // Negative zero keeps its point: "-0" would read back as the integer 0.
      if (value.number() == 0 && std::signbit(value.number())) {
        out->append("-0.0");
        break;
      }
      char text[32];
      // Seventeen significant digits are enough to read the same double back, though its kind may
      // change: 2.0 is written as "2" and returns as an integer. The longest result, with sign,
      // point and a three-digit exponent, is 24 characters.
      std::snprintf(text, sizeof text, "%.17g", value.number());
      out->append(text);
      break;
    }
    case Json::Kind::kString:
      WriteString(value.string(), out);
      break;
    case Json::Kind::kArray: {
      out->push_back('[');
      bool first = true;
      for (const auto& element : value.elements()) {
        if (!first) out->push_back(',');
        first = false;
        Write(element, out);
      }
      out->push_back(']');
      break;
    }
    case Json::Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [name, member] : value.members()) {
        if (!first) out->push_back(',');
        first = false;
        WriteString(name, out);
        out->push_back(':');
        Write(member, out);
      }
      out->push_back('}');
      break;
    }
  }
}

}  // namespace

// error may be null, and on success *error is left as it was.
std::optional<Json> ParseDocument(std::string_view text, const DocumentLimits& limits,
                                  std::string* error) {
  return Reader(text, limits).Document(error);
}

std::string WriteDocument(const Json& document) {
  std::string out;
  Write(document, &out);
  return out;
}

}  // namespace nodrel::host
