#include "velta/orsa/certificate_chains.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "velta/orsa/json_writer.h"

namespace VELTA::Messages::OrsaServer {
namespace {

struct Node {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // number literal, "true"/"false", or the string as UTF-8
  std::vector<Node> items;
  std::vector<std::pair<std::string, Node>> members;
};

struct TooDeep {};

// A strict JSON reader over wide text (one code point per character).
class Reader {
 public:
  explicit Reader(std::wstring_view text) : text_(text) {}

  bool Document(Node& node) {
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
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool Value(Node& node, int depth) {
    if (depth > kMaxChainDepth) throw TooDeep{};
    Blank();
    if (pos_ >= text_.size()) return false;
    switch (text_[pos_]) {
      case L'{':
        return Object(node, depth);
      case L'[':
        return Array(node, depth);
      case L'"':
        node.kind = Node::kString;
        return String(node.text);
      case L't':
        node.kind = Node::kBool, node.text = "true";
        return Word(L"true");
      case L'f':
        node.kind = Node::kBool, node.text = "false";
        return Word(L"false");
      case L'n':
        node.kind = Node::kNull;
        return Word(L"null");
      default:
        node.kind = Node::kNumber;
        return Number(node.text);
    }
  }

  bool Object(Node& node, int depth) {
    node.kind = Node::kObject;
    ++pos_;
    Blank();
    if (Take(L'}')) return true;
    for (;;) {
      Blank();
      std::string name;
      if (!String(name)) return false;
      Blank();
      if (!Take(L':')) return false;
      Node value;
      if (!Value(value, depth + 1)) return false;
      // A repeated name keeps its first place and its last value, so the
      // output never repeats a name.
      bool replaced = false;
      for (auto& member : node.members) {
        if (member.first == name) {
          member.second = std::move(value);
          replaced = true;
          break;
        }
      }
      if (!replaced) node.members.emplace_back(std::move(name), std::move(value));
      Blank();
      if (Take(L'}')) return true;
      if (!Take(L',')) return false;
    }
  }

  bool Array(Node& node, int depth) {
    node.kind = Node::kArray;
    ++pos_;
    Blank();
    if (Take(L']')) return true;
    for (;;) {
      node.items.emplace_back();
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
    if (Take(L'0')) {
    } else if (!Digits()) {
      return false;
    }
    if (Take(L'.') && !Digits()) return false;
    if (Take(L'e') || Take(L'E')) {
      if (!Take(L'+')) Take(L'-');
      if (!Digits()) return false;
    }
    for (std::size_t i = start; i < pos_; ++i) out.push_back(static_cast<char>(text_[i]));
    return true;
  }
  bool Digits() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= L'0' && text_[pos_] <= L'9') ++pos_;
    return pos_ > start;
  }

  std::wstring_view text_;
  std::size_t pos_ = 0;
};

void Write(JsonWriter& writer, const Node& node) {
  switch (node.kind) {
    case Node::kNull:
      writer.Raw("null");
      return;
    case Node::kBool:
    case Node::kNumber:
      writer.Raw(node.text);
      return;
    case Node::kString:
      writer.Utf8String(node.text);
      return;
    case Node::kArray:
      writer.BeginArray();
      for (const auto& item : node.items) Write(writer, item);
      writer.EndArray();
      return;
    case Node::kObject:
      writer.BeginObject();
      for (const auto& [name, value] : node.members) {
        writer.Utf8Key(name);
        Write(writer, value);
      }
      writer.EndObject();
      return;
  }
}

// A decimal 32-bit number: an optional minus sign and digits, nothing else.
bool ChainTypeNumber(const std::string& text, std::int32_t& value) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (*first == '+') return false;
  const auto [end, error] = std::from_chars(first, last, value);
  return error == std::errc() && end == last;
}

const Node* MemberOf(const Node& node, std::string_view name) {
  if (node.kind != Node::kObject) return nullptr;
  for (const auto& member : node.members)
    if (member.first == name) return &member.second;
  return nullptr;
}

}  // namespace

ChainOutcome WriteCertificateChains(JsonWriter& writer, std::wstring_view text) {
  const auto empty = [&writer](ChainOutcome outcome) {
    writer.BeginArray();
    writer.EndArray();
    return outcome;
  };
  if (text.size() > kMaxChainTextLength) return empty(ChainOutcome::kTooLarge);
  Node document;
  try {
    if (!Reader(text).Document(document)) return empty(ChainOutcome::kNoChains);
  } catch (const TooDeep&) {
    return empty(ChainOutcome::kTooLarge);
  }
  const Node* chains = MemberOf(document, "certificateChains");
  if (!chains || chains->kind != Node::kArray) return empty(ChainOutcome::kNoChains);
  // Every element first, so that a bad one leaves the whole array empty.
  std::vector<std::int32_t> types;
  types.reserve(chains->items.size());
  for (const auto& chain : chains->items) {
    const Node* type = MemberOf(chain, "chainType");
    std::int32_t value = 0;
    if (!type || type->kind != Node::kString || !ChainTypeNumber(type->text, value))
      return empty(ChainOutcome::kBadChainType);
    types.push_back(value);
  }
  writer.BeginArray();
  for (std::size_t i = 0; i < chains->items.size(); ++i) {
    writer.BeginObject();
    for (const auto& [name, value] : chains->items[i].members) {
      writer.Utf8Key(name);
      if (name == "chainType") {
        writer.Int(types[i]);
      } else {
        Write(writer, value);
      }
    }
    writer.EndObject();
  }
  writer.EndArray();
  return ChainOutcome::kWritten;
}

}  // namespace VELTA::Messages::OrsaServer
