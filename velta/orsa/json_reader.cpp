/*
 * Parses JSON text into a tree of nodes, writes such a tree back through a writer and looks
 * members up by name. Parsing is recursive descent: one position moves forward through the text,
 * Value picks the routine from the next character, and Object and Array call Value again for what
 * they hold. Bad syntax travels up as false, and the entry point turns it into a result code. On
 * failure the caller's node may be partly filled. Number and string text is appended to the node,
 * so parsing needs a fresh one.
 */
#include "velta/orsa/json_reader.h"

#include <utility>

#include "velta/orsa/json_writer.h"

namespace VELTA::Messages::OrsaServer {
namespace {

// Thrown instead of returned, so that nesting beyond the limit unwinds the whole recursion and
// stays distinct from false, which means bad syntax.
struct TooDeep {};

// A strict JSON reader over wide text (one code point per character).
class Reader {
 public:
  Reader(std::wstring_view text, int max_depth) : text_(text), max_depth_(max_depth) {}
  bool repeated() const { return repeated_; }

  // The top value has depth 0. After it only blanks may follow: `1 2` stops at the 2, short of the
  // end, and is refused.
  bool Document(JsonNode& node) {
    if (!Value(node, 0)) return false;
    Blank();
    return pos_ == text_.size();
  }

 private:
  void Blank() {
    while (pos_ < text_.size() && (text_[pos_] == L' ' || text_[pos_] == L'\t' ||
                                   text_[pos_] == L'\n' || text_[pos_] == L'\r'))
      ++pos_;
  }
  bool Take(wchar_t c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  bool Word(std::wstring_view word) {
    // substr shortens at the end of the text, so a cut-off `tru` compares unequal instead of
    // reading past the end.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(JsonNode& node, int depth) {
    // Checked before a character is looked at. With a limit of 0, `[]` still reads, since Array
    // closes it without asking for an element, but `[1]` throws at depth 1.
    if (depth > max_depth_) throw TooDeep{};
    Blank();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case L'{':
        return Object(node, depth);
      case L'[':
        return Array(node, depth);
      case L'"':
        node.kind = JsonNode::kString;
        return String(node.text);
      case L't':
        node.kind = JsonNode::kBool, node.text = "true";
        return Word(L"true");
      case L'f':
        node.kind = JsonNode::kBool, node.text = "false";
        return Word(L"false");
      case L'n':
        node.kind = JsonNode::kNull;
        return Word(L"null");
      default:
        node.kind = JsonNode::kNumber;
        return Number(node.text);
    }
  }

  bool Object(JsonNode& node, int depth) {
    node.kind = JsonNode::kObject;
    ++pos_;
    Blank();
    if (Take(L'}')) return true;
    for (;;) {
      Blank();
      std::string name;
      if (!String(name)) return false;
      Blank();
      if (!Take(L':')) return false;
      JsonNode value;
      if (!Value(value, depth + 1)) return false;
      // A repeated name keeps its first place and its last value, so the
      // output never repeats a name.
      bool replaced = false;
      for (auto& member : node.members) {
        if (member.name == name) {
          member.value = std::move(value);
          replaced = repeated_ = true;
          break;
        }
      }
      if (!replaced) node.members.push_back({std::move(name), std::move(value)});
      Blank();
      if (Take(L'}')) return true;
      if (!Take(L',')) return false;
    }
  }

  bool Array(JsonNode& node, int depth) {
    node.kind = JsonNode::kArray;
    ++pos_;
    Blank();
    if (Take(L']')) return true;
    for (;;) {
      node.items.emplace_back();
      // The reference stays good during the call: the recursion grows the new element's own lists,
      // not this one.
      if (!Value(node.items.back(), depth + 1)) return false;
      Blank();
      if (Take(L']')) return true;
      if (!Take(L',')) return false;
    }
  }

  static int HexDigit(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
  }
  bool Hex4(std::uint32_t& value) {
    if (pos_ + 4 > text_.size()) return false;
    value = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = HexDigit(text_[pos_++]);
      if (d < 0) return false;
      value = value * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  bool String(std::string& out) {
    if (!Take(L'"')) return false;
    std::wstring decoded;
    for (;;) {
      if (pos_ >= text_.size()) return false;
      const wchar_t c = text_[pos_++];
      if (c == L'"') break;
      if (static_cast<std::uint32_t>(c) < 0x20) return false;
      if (c != L'\\') {
        decoded.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const wchar_t e = text_[pos_++];
      switch (e) {
        case L'"':
        case L'\\':
        case L'/':
          decoded.push_back(e);
          break;
        case L'b':
          decoded.push_back(L'\b');
          break;
        case L'f':
          decoded.push_back(L'\f');
          break;
        case L'n':
          decoded.push_back(L'\n');
          break;
        case L'r':
          decoded.push_back(L'\r');
          break;
        case L't':
          decoded.push_back(L'\t');
          break;
        case L'u': {
          std::uint32_t unit = 0;
          if (!Hex4(unit)) return false;
          decoded.push_back(static_cast<wchar_t>(unit));  // pairs are joined below
          break;
        }
        default:
          return false;
      }
    }
    AppendUtf8(out, decoded);
    return true;
  }

  bool Number(std::string& out) {
    const std::size_t start = pos_;
    Take(L'-');
    // A leading 0 stands alone: of `01` only the 0 is taken, and the leftover 1 makes the caller
    // fail.
    if (Take(L'0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take(L'.') && !Digits()) return false;
    if (Take(L'e') || Take(L'E')) {
      if (!Take(L'+')) Take(L'-');
      if (!Digits()) return false;
    }
    // The literal is kept as written, so no digits are lost to rounding when it is written back.
    // The narrowing cast is exact, as only ASCII passed the steps above.
    for (std::size_t i = start; i < pos_; ++i) out.push_back(static_cast<char>(text_[i]));
    return true;
  }
  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= L'0' && text_[pos_] <= L'9') ++pos_;
    return pos_ > start;
  }

  std::wstring_view text_;
  int max_depth_;
  std::size_t pos_ = 0;
  bool repeated_ = false;
};

}  // namespace

JsonReadResult ReadJson(std::wstring_view text, JsonNode& node, int max_depth,
                        bool* repeated_names) {
  Reader reader(text, max_depth);
  try {
    if (!reader.Document(node)) return JsonReadResult::kNotJson;
  } catch (const TooDeep&) {
    return JsonReadResult::kTooDeep;
  }
  // Set only on a successful read; after a failure the caller's flag keeps its old value.
  if (repeated_names) *repeated_names = reader.repeated();
  return JsonReadResult::kRead;
}

void WriteJson(JsonWriter& writer, const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::kNull:
      writer.Raw("null");
      return;
    case JsonNode::kBool:
    case JsonNode::kNumber:
      writer.Raw(node.text);
      return;
    case JsonNode::kString:
      writer.Utf8String(node.text);
      return;
    case JsonNode::kArray:
      writer.BeginArray();
      for (const auto& item : node.items) WriteJson(writer, item);
      writer.EndArray();
      return;
    case JsonNode::kObject:
      writer.BeginObject();
      for (const auto& [name, value] : node.members) {
        writer.Utf8Key(name);
        WriteJson(writer, value);
      }
      writer.EndObject();
      return;
  }
}

// A linear search; the pointer leads into the node and holds only while its members are not
// changed.
const JsonNode* MemberOf(const JsonNode& node, std::string_view name) {
  if (node.kind != JsonNode::kObject) return nullptr;
  for (const auto& member : node.members)
    if (member.name == name) return &member.value;
  return nullptr;
}

}  // namespace VELTA::Messages::OrsaServer
