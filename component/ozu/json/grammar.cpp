#include "component/ozu/json/grammar.h"

#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu/text.h"

namespace ozu::json {

namespace {

bool IsWhite(char c) {
  return c == ' ' || c == '\r' || c == '\n' || c == '\t';
}

bool EndsToken(char c) {
  return IsWhite(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == '"';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The parser keeps its own stack of open containers, so nesting never grows the
// call stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  result_t Run(std::unique_ptr<Node>* root) {
    enum class State { kValue, kKey, kAfterValue } state = State::kValue;
    while (true) {
      switch (state) {
        case State::kValue: {
          if (stack_.size() + 1 > kMaxDepth) return result::kMediaError;
          SkipWhite();
          if (AtEnd()) return result::kMediaError;
          const char c = text_[pos_];
          if (c == '"') {
            std::string value;
            if (result_t r = ParseString(&value); r != result::kOk) return r;
            Place(Node::Scalar(std::move(value), true));
            state = State::kAfterValue;
          } else if (c == '[' || c == '{') {
            ++pos_;
            const bool array = c == '[';
            Node* node = Place(Node::Container(array ? NodeKind::kArray : NodeKind::kObject));
            stack_.push_back(Frame{node, {}});
            SkipWhite();
            if (!AtEnd() && text_[pos_] == (array ? ']' : '}')) {
              ++pos_;
              stack_.pop_back();
              state = State::kAfterValue;
            } else {
              state = array ? State::kValue : State::kKey;
            }
          } else if (c == ',' || c == ':' || c == '=' || c == '>' || c == ']' || c == '}') {
            return result::kMediaError;
          } else {
            const std::size_t start = pos_;
            while (!AtEnd() && !EndsToken(text_[pos_])) {
              if (static_cast<unsigned char>(text_[pos_]) < 0x20) return result::kMediaError;
              ++pos_;
            }
            std::string_view token = text_.substr(start, pos_ - start);
            Place(token == "null" ? nullptr : Node::Scalar(std::string(token), false));
            state = State::kAfterValue;
          }
          break;
        }
        case State::kKey: {
          if (AtEnd() || text_[pos_] != '"') return result::kMediaError;
          std::string key;
          if (result_t r = ParseString(&key); r != result::kOk) return r;
          SkipWhite();
          if (AtEnd() || text_[pos_] != ':') return result::kMediaError;
          ++pos_;
          stack_.back().key = std::move(key);
          state = State::kValue;
          break;
        }
        case State::kAfterValue: {
          SkipWhite();
          if (stack_.empty()) {
            if (!AtEnd()) return result::kMediaError;
            *root = std::move(root_);
            return result::kOk;
          }
          if (AtEnd()) return result::kMediaError;
          const bool array = stack_.back().node->kind == NodeKind::kArray;
          const char close = array ? ']' : '}';
          const char c = text_[pos_++];
          if (c == close) {
            stack_.pop_back();
          } else if (c == ',') {
            SkipWhite();
            if (!AtEnd() && text_[pos_] == close) {  // a trailing comma is accepted
              ++pos_;
              stack_.pop_back();
            } else {
              state = array ? State::kValue : State::kKey;
            }
          } else {
            return result::kMediaError;
          }
          break;
        }
      }
    }
  }

 private:
  struct Frame {
    Node* node;
    std::string key;
  };

  bool AtEnd() const { return pos_ >= text_.size(); }
  void SkipWhite() {
    while (!AtEnd() && IsWhite(text_[pos_])) ++pos_;
  }

  Node* Place(std::unique_ptr<Node> node) {
    Node* raw = node.get();
    if (stack_.empty()) {
      root_ = std::move(node);
    } else if (Frame& top = stack_.back(); top.node->kind == NodeKind::kArray) {
      top.node->elements.push_back(std::move(node));
    } else {
      top.node->members.emplace_back(std::move(top.key), std::move(node));
      top.key.clear();
    }
    return raw;
  }

  result_t ParseString(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      if (AtEnd()) return result::kMediaError;
      const char c = text_[pos_++];
      if (c == '"') return result::kOk;
      if (static_cast<unsigned char>(c) < 0x20) return result::kMediaError;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (AtEnd()) return result::kMediaError;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '/':
        case '\\':
          out->push_back(e);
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
          std::uint32_t unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int v = AtEnd() ? -1 : HexValue(text_[pos_]);
            if (v < 0) return result::kUnexpected;
            unit = unit * 16 + static_cast<std::uint32_t>(v);
            ++pos_;
          }
          // Each unit by itself: surrogate pairs are not combined.
          char bytes[4];
          out->append(bytes, text::CodePointToUtf8(unit, bytes));
          break;
        }
        default:
          return result::kMediaError;
      }
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  std::unique_ptr<Node> root_;
};

void WriteString(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('"');
  for (char c : text) {
    switch (c) {
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '/':
        out += "\\/";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out.push_back(kHex[(c >> 4) & 0xF]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

class Writer {
 public:
  Writer(const WriteOptions& options, std::string& out) : options_(options), out_(out) {}

  void Value(const Node* node, std::size_t level) {
    if (node == nullptr) {
      out_ += "null";
      return;
    }
    switch (node->kind) {
      case NodeKind::kScalar:
        if (node->quoted) {
          WriteString(node->text, out_);
        } else {
          out_ += node->text;
        }
        return;
      case NodeKind::kArray:
        Open('[');
        for (std::size_t i = 0; i < node->elements.size(); ++i) {
          Separator(i, level + 1);
          Value(node->elements[i].get(), level + 1);
        }
        Close(']', level, node->elements.empty());
        return;
      case NodeKind::kObject:
        Open('{');
        for (std::size_t i = 0; i < node->members.size(); ++i) {
          Separator(i, level + 1);
          WriteString(node->members[i].first, out_);
          out_ += options_.arrow_separator ? (options_.spacing < 0 ? "=>" : " => ")
                                           : (options_.spacing < 0 ? ":" : ": ");
          Value(node->members[i].second.get(), level + 1);
        }
        Close('}', level, node->members.empty());
        return;
    }
  }

 private:
  bool OneLine() const { return options_.indent < 0; }

  void Open(char c) { out_.push_back(c); }

  void Separator(std::size_t index, std::size_t level) {
    if (index > 0) out_.push_back(',');
    if (OneLine()) {
      if (options_.spacing >= 0) out_.push_back(' ');
    } else {
      out_.push_back('\n');
      out_.append(level * static_cast<std::size_t>(options_.indent), ' ');
    }
  }

  void Close(char c, std::size_t level, bool empty) {
    if (!empty) {
      if (OneLine()) {
        if (options_.spacing >= 0) out_.push_back(' ');
      } else {
        out_.push_back('\n');
        out_.append(level * static_cast<std::size_t>(options_.indent), ' ');
      }
    }
    out_.push_back(c);
  }

  const WriteOptions& options_;
  std::string& out_;
};

}  // namespace

result_t Parse(std::string_view text, std::unique_ptr<Node>* root) noexcept {
  if (root == nullptr) return result::kInvalidArgument;
  try {
    Parser parser(text);
    return parser.Run(root);
  } catch (...) {
    return ResultFromCurrentException(nullptr, 0, nullptr);
  }
}

void Write(const Node* node, const WriteOptions& options, std::string& out) {
  Writer writer(options, out);
  writer.Value(node, 0);
}

}  // namespace ozu::json
