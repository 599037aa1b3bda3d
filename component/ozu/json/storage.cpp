// Read-only storages over a parsed framework JSON document. Every node of one
// storage shares the parsed tree; a node object stays valid as long as it is
// referenced, even after the root is released.
#include <memory>
#include <string>
#include <vector>

#include "component/ozu/json/grammar.h"
#include "component/ozu/json/node.h"
#include "component/ozu/json/values.h"
#include "component/ozu/storage.h"

namespace ozu::json {
namespace {

// A JSON scalar as the variant kind its text denotes: quoted text as wide
// text, true/false as bool, integers by the smallest of the four integer
// classes that holds them, other numbers as double; null as the empty kind.
result_t ScalarToVariant(const Node* node, text::Variant* out) {
  text::Variant v;
  if (node == nullptr) {
    *out = std::move(v);
    return result::kOk;
  }
  if (node->kind != NodeKind::kScalar) return result::kInvalidType;
  if (node->quoted) {
    const std::u16string wide = text::Utf8ToUtf16(node->text);
    v.type = text::vt::kString;
    v.str = types::wstring_t(wide.data(), wide.size());
    *out = std::move(v);
    return result::kOk;
  }
  bool flag = false;
  if (ParseBool(node->text, &flag) == result::kOk) {
    v.type = text::vt::kBool;
    v.b = flag;
    *out = std::move(v);
    return result::kOk;
  }
  result_t code = result::kOk;
  switch (ClassifyInteger(node->text)) {
    case IntegerKind::kInt32:
      v.type = text::vt::kInt32;
      code = ParseInteger(node->text, &v.i32);
      break;
    case IntegerKind::kUInt32:
      v.type = text::vt::kUInt32;
      code = ParseInteger(node->text, &v.u32);
      break;
    case IntegerKind::kInt64:
      v.type = text::vt::kInt64;
      code = ParseInteger(node->text, &v.i64);
      break;
    case IntegerKind::kUInt64:
      v.type = text::vt::kUInt64;
      code = ParseInteger(node->text, &v.u64);
      break;
    case IntegerKind::kNone:
      v.type = text::vt::kDouble;
      code = ParseDouble(node->text, &v.dbl);
      break;
  }
  if (Failed(code)) return code;
  *out = std::move(v);
  return result::kOk;
}

class JsonStorage : public Object<JsonStorage, IStorage> {
 public:
  JsonStorage(std::shared_ptr<const Node> root, const Node* node)
      : root_(std::move(root)), node_(node) {}

  result_t GetChild(const char* name, IStorage** out) override {
    if (name == nullptr || out == nullptr) return result::kInvalidArgument;
    const Node* member = nullptr;
    if (const result_t code = Member(name, &member); Failed(code)) return code;
    if (member == nullptr || member->kind == NodeKind::kScalar) return result::kInvalidType;
    *out = new (std::nothrow) JsonStorage(root_, member);
    return *out ? result::kOk : result::kOutOfMemory;
  }

  result_t CreateChild(const char*, IStorage**) override { return result::kAccessDenied; }

  result_t GetValue(const char* name, text::Variant* out) override {
    if (name == nullptr || out == nullptr) return result::kInvalidArgument;
    const Node* member = nullptr;
    if (const result_t code = Member(name, &member); Failed(code)) return code;
    return ScalarToVariant(member, out);
  }

  result_t GetValueByIndex(std::uint32_t index, text::Variant* out) override {
    if (out == nullptr) return result::kInvalidArgument;
    if (node_->kind != NodeKind::kArray) return result::kInvalidType;
    if (index >= node_->elements.size()) return result::kInvalidIndex;
    return ScalarToVariant(node_->elements[index].get(), out);
  }

  result_t GetValuesCount(std::uint32_t* count) override {
    if (count == nullptr) return result::kInvalidArgument;
    *count = static_cast<std::uint32_t>(node_->kind == NodeKind::kArray ? node_->elements.size()
                                                                        : node_->members.size());
    return result::kOk;
  }

  result_t GetName(std::uint32_t index, std::string* name) override {
    if (name == nullptr) return result::kInvalidArgument;
    if (node_->kind != NodeKind::kObject) return result::kInvalidType;
    if (index >= node_->members.size()) return result::kInvalidIndex;
    *name = node_->members[index].first;
    return result::kOk;
  }

  result_t Flush() override { return result::kOk; }

 private:
  result_t Member(const char* name, const Node** out) const {
    if (node_->kind != NodeKind::kObject) return result::kInvalidType;
    const std::string_view key(name);
    for (const auto& [member_name, value] : node_->members) {
      if (member_name == key) {
        *out = value.get();
        return result::kOk;
      }
    }
    return result::kNotFound;
  }

  std::shared_ptr<const Node> root_;
  const Node* node_;
};

class JsonStorageFactory : public Object<JsonStorageFactory, IStorageFactory> {
 public:
  result_t OpenStorage(IIO* io, std::uint32_t mode, IStorage** out) override {
    if (io == nullptr || out == nullptr) return result::kInvalidArgument;
    if (mode != storage::kModeReadOnly) return result::kNotSupported;
    std::string text;
    char chunk[0x8000];
    for (;;) {
      std::uint32_t read = 0;
      if (const result_t code = io->Read(chunk, sizeof(chunk), &read); Failed(code)) return code;
      if (read == 0) break;
      text.append(chunk, read);
    }
    std::unique_ptr<Node> parsed;
    if (const result_t code = Parse(text, &parsed); Failed(code)) return code;
    // A document whose top value is not an object or array has no nodes.
    if (parsed == nullptr || parsed->kind == NodeKind::kScalar) return result::kMediaError;
    std::shared_ptr<const Node> root(std::move(parsed));
    const Node* top = root.get();
    *out = new (std::nothrow) JsonStorage(std::move(root), top);
    return *out ? result::kOk : result::kOutOfMemory;
  }
};

}  // namespace

result_t CreateStorageFactory(IObject** out) {
  if (out == nullptr) return result::kInvalidArgument;
  auto* factory = new (std::nothrow) JsonStorageFactory;
  if (factory == nullptr) return result::kOutOfMemory;
  *out = static_cast<IStorageFactory*>(factory);
  return result::kOk;
}

}  // namespace ozu::json
