#include "component/ozu/json/document.h"

#include <charconv>
#include <cstring>

#include "component/ozu/exception.h"

namespace ozu::json {

namespace {

// Largest piece handed to the stream in one write.
constexpr std::size_t kMaxWritePiece = 0x10000000;

result_t ParseIndex(const char* text, std::size_t* index) {
  if (text == nullptr || *text == 0) return result::kInvalidArgument;
  const std::size_t length = std::strlen(text);
  std::size_t value = 0;
  const auto [end, ec] = std::from_chars(text, text + length, value);
  if (ec != std::errc() || end != text + length) return result::kInvalidArgument;
  *index = value;
  return result::kOk;
}

result_t CopyOut(const std::string& text, char* buffer, std::size_t* size) {
  if (size == nullptr) return result::kInvalidArgument;
  const std::size_t needed = text.size() + 1;
  if (buffer == nullptr) {
    *size = needed;
    return result::kOk;
  }
  if (*size < needed) {
    *size = needed;
    return result::kBufferTooSmall;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = 0;
  *size = needed;
  return result::kOk;
}

#define OZU_JSON_GUARD_BEGIN try {
#define OZU_JSON_GUARD_END                                  \
  }                                                         \
  catch (...) {                                             \
    return ResultFromCurrentException(nullptr, 0, nullptr); \
  }

}  // namespace

JsonDocument::~JsonDocument() {
  if (stream_) stream_->Release();
}

result_t JsonDocument::Parse(const char* text, std::size_t length) {
  if (text == nullptr && length != 0) return result::kInvalidArgument;
  std::unique_ptr<Node> root;
  const result_t code = json::Parse(std::string_view(text ? text : "", length), &root);
  if (code != result::kOk) return code;
  root_ = std::move(root);
  return result::kOk;
}

result_t JsonDocument::Put(Node* parent, const char* key, std::unique_ptr<Node> node, Node** out) {
  OZU_JSON_GUARD_BEGIN
  Node* raw = node.get();
  if (parent == nullptr) {
    root_ = std::move(node);
  } else if (parent->kind == NodeKind::kObject) {
    if (key == nullptr) return result::kInvalidArgument;
    if (ignore_unique_id_ && std::strcmp(key, "unique_id") == 0) {
      if (out) *out = nullptr;
      return result::kOk;
    }
    parent->members.emplace_back(key, std::move(node));
  } else if (parent->kind == NodeKind::kArray) {
    std::size_t index = 0;
    if (result_t r = ParseIndex(key, &index); r != result::kOk) return r;
    if (index > parent->elements.max_size() / 2) return result::kOutOfMemory;
    if (index >= parent->elements.size()) parent->elements.resize(index + 1);
    if (parent->elements[index]) return result::kAlreadyDone;
    parent->elements[index] = std::move(node);
  } else {
    return result::kInvalidType;
  }
  if (out) *out = raw;
  return result::kOk;
  OZU_JSON_GUARD_END
}

result_t JsonDocument::SetValue(Node* parent, const char* key, const char* text, bool quoted,
                                Node** out) {
  if (text == nullptr) return result::kInvalidArgument;
  OZU_JSON_GUARD_BEGIN
  return Put(parent, key, Node::Scalar(text, quoted), out);
  OZU_JSON_GUARD_END
}

result_t JsonDocument::AddContainer(Node* parent, const char* key, NodeKind kind, Node** out) {
  OZU_JSON_GUARD_BEGIN
  return Put(parent, key, kind == NodeKind::kScalar ? nullptr : Node::Container(kind), out);
  OZU_JSON_GUARD_END
}

result_t JsonDocument::SetNull(Node* parent, const char* key) {
  return Put(parent, key, nullptr, nullptr);
}

result_t JsonDocument::GetChildByIndex(Node* parent, const char* index, Node** out) {
  if (out == nullptr) return result::kInvalidArgument;
  if (parent == nullptr) parent = root_.get();
  if (parent == nullptr || parent->kind != NodeKind::kArray) return result::kInvalidType;
  std::size_t i = 0;
  if (result_t r = ParseIndex(index, &i); r != result::kOk) return r;
  if (i >= parent->elements.size()) return result::kNotFound;
  *out = parent->elements[i].get();
  return result::kOk;
}

result_t JsonDocument::GetChildByName(Node* parent, const char* name, Node** out) {
  if (out == nullptr || name == nullptr) return result::kInvalidArgument;
  if (parent == nullptr) parent = root_.get();
  if (parent == nullptr || parent->kind != NodeKind::kObject) return result::kInvalidType;
  for (auto& [key, value] : parent->members) {
    if (key == name) {
      *out = value.get();
      return result::kOk;
    }
  }
  return result::kNotFound;
}

result_t JsonDocument::Remove(Node* parent, const char* key) {
  if (parent == nullptr) parent = root_.get();
  if (parent == nullptr || key == nullptr) return result::kInvalidArgument;
  if (parent->kind == NodeKind::kObject) {
    for (auto it = parent->members.begin(); it != parent->members.end(); ++it) {
      if (it->first == key) {
        parent->members.erase(it);
        return result::kOk;
      }
    }
    return result::kNotFound;
  }
  if (parent->kind == NodeKind::kArray) {
    std::size_t i = 0;
    if (result_t r = ParseIndex(key, &i); r != result::kOk) return r;
    if (i >= parent->elements.size()) return result::kNotFound;
    parent->elements.erase(parent->elements.begin() + static_cast<std::ptrdiff_t>(i));
    return result::kOk;
  }
  return result::kInvalidType;
}

result_t JsonDocument::GetText(const Node* node, char* buffer, std::size_t* size) {
  OZU_JSON_GUARD_BEGIN
  std::string text;
  if (node != nullptr && node->kind == NodeKind::kScalar) {
    text = node->text;
  } else {
    json::Write(node, options_, text);
  }
  return CopyOut(text, buffer, size);
  OZU_JSON_GUARD_END
}

result_t JsonDocument::GetRoot(Node** out) {
  if (out == nullptr) return result::kInvalidArgument;
  *out = root_.get();
  return result::kOk;
}

result_t JsonDocument::ScalarText(const Node* node, const std::string** text) {
  if (node == nullptr) return result::kInvalidArgument;
  if (node->kind != NodeKind::kScalar) return result::kInvalidType;
  *text = &node->text;
  return result::kOk;
}

#define OZU_JSON_TYPED(Name, Type, ParseFn, FormatExpr)                         \
  result_t JsonDocument::Get##Name(const Node* node, Type* value) {             \
    const std::string* text = nullptr;                                          \
    if (result_t r = ScalarText(node, &text); r != result::kOk) return r;       \
    return ParseFn(*text, value);                                               \
  }                                                                             \
  result_t JsonDocument::Set##Name(Node* parent, const char* key, Type value) { \
    OZU_JSON_GUARD_BEGIN                                                        \
    return Put(parent, key, FormatExpr, nullptr);                               \
    OZU_JSON_GUARD_END                                                          \
  }

OZU_JSON_TYPED(Bool, bool, ParseBool, Node::Scalar(FormatBool(value), false))
OZU_JSON_TYPED(Int32, std::int32_t, ParseInteger, Node::Scalar(FormatInteger(value), false))
OZU_JSON_TYPED(UInt32, std::uint32_t, ParseInteger, Node::Scalar(FormatInteger(value), false))
OZU_JSON_TYPED(Int64, std::int64_t, ParseInteger, Node::Scalar(FormatInteger(value), false))
OZU_JSON_TYPED(UInt64, std::uint64_t, ParseInteger, Node::Scalar(FormatInteger(value), false))
OZU_JSON_TYPED(Double, double, ParseDouble, Node::Scalar(FormatDouble(value), false))
OZU_JSON_TYPED(DateTime, std::uint64_t, ParseDateTime, Node::Scalar(FormatDateTime(value), true))

#undef OZU_JSON_TYPED

result_t JsonDocument::GetBytes(const Node* node, std::uint8_t* buffer, std::size_t* size) {
  if (size == nullptr) return result::kInvalidArgument;
  const std::string* text = nullptr;
  if (result_t r = ScalarText(node, &text); r != result::kOk) return r;
  OZU_JSON_GUARD_BEGIN
  std::vector<std::uint8_t> bytes;
  if (result_t r = ParseBytes(*text, &bytes); r != result::kOk) return r;
  if (buffer == nullptr) {
    *size = bytes.size();
    return result::kOk;
  }
  if (*size < bytes.size()) {
    *size = bytes.size();
    return result::kBufferTooSmall;
  }
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *size = bytes.size();
  return result::kOk;
  OZU_JSON_GUARD_END
}

result_t JsonDocument::SetBytes(Node* parent, const char* key, const std::uint8_t* data,
                                std::size_t size) {
  if (data == nullptr && size != 0) return result::kInvalidArgument;
  OZU_JSON_GUARD_BEGIN
  return Put(parent, key, Node::Scalar(FormatBytes(data, size), true), nullptr);
  OZU_JSON_GUARD_END
}

result_t JsonDocument::SetOptions(const WriteOptions& options) {
  options_ = options;
  return result::kOk;
}

result_t JsonDocument::SetIgnoreUniqueId(bool ignore) {
  ignore_unique_id_ = ignore;
  return result::kOk;
}

result_t JsonDocument::AttachBuffer(char* buffer, std::size_t size) {
  buffer_ = buffer;
  buffer_size_ = size;
  return result::kOk;
}

result_t JsonDocument::AttachStream(IIO* stream) {
  if (stream) stream->AddRef();
  if (stream_) stream_->Release();
  stream_ = stream;
  return result::kOk;
}

result_t JsonDocument::Write(std::size_t* size) {
  OZU_JSON_GUARD_BEGIN
  std::string text;
  json::Write(root_.get(), options_, text);
  if (buffer_ != nullptr) {
    std::size_t capacity = buffer_size_;
    const result_t r = CopyOut(text, buffer_, &capacity);
    if (size) *size = capacity;
    return r;
  }
  if (stream_ == nullptr) return result::kInvalidState;
  if (result_t r = stream_->SetSize(0); Failed(r)) return r;
  if (result_t r = stream_->Seek(0, 0, nullptr); Failed(r)) return r;
  std::size_t offset = 0;
  while (offset < text.size()) {
    const std::size_t piece = std::min(kMaxWritePiece, text.size() - offset);
    std::uint32_t written = 0;
    if (result_t r =
            stream_->Write(text.data() + offset, static_cast<std::uint32_t>(piece), &written);
        Failed(r)) {
      return r;
    }
    if (written != piece) return result::kOutOfMemory;
    offset += piece;
  }
  if (size) *size = text.size();
  return stream_->Flush();
  OZU_JSON_GUARD_END
}

result_t CreateJsonDocument(IServiceLocator* locator, IJsonDocument** out) {
  return CreateObject<JsonDocument>(locator, out);
}

}  // namespace ozu::json
