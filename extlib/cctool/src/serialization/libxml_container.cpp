#include "extlib/cctool/include/cctool/serialization/libxml_container.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <limits>
#include <stdexcept>
#include <vector>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/text/codecs.h"
#include "extlib/cctool/include/cctool/text/strconv.h"
#include "extlib/cctool/src/serialization/xml_value_text.h"
#include "platform/base/text.h"

namespace cctool::Serialization::Libxml {

namespace detail {

struct XmlNode {
  std::wstring name;
  std::wstring text;
  std::wstring namespaceUri;
  std::vector<std::shared_ptr<XmlNode>> children;
};

}  // namespace detail

namespace {

using detail::XmlNode;
using NodePtr = std::shared_ptr<XmlNode>;
using Serialization::detail::IsXmlText;
using Serialization::detail::ParseBoolText;
using Serialization::detail::ParseIntegerText;
using Serialization::detail::ParseVersionText;

constexpr wchar_t kItemName[] = L"element";

// ---- value text ------------------------------------------------------------------------------

// Reasons a text does not read as the wanted kind.
enum class TextFailure { kNone, kType, kData };

template <class T>
std::wstring ToText(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? L"yes" : L"no";
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    return value.substr(0, value.find(L'\0'));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return conv_to_wchar(value);
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    return conv_to_wchar(text::Base64Encode(value));
  } else if constexpr (std::is_same_v<T, char>) {
    return std::to_wstring(static_cast<int>(static_cast<signed char>(value)));
  } else {
    return std::to_wstring(value);
  }
}

template <class T>
TextFailure FromText(const std::wstring& text, T& out) {
  if constexpr (std::is_same_v<T, bool>) {
    auto value = ParseBoolText(text);
    if (!value) return TextFailure::kType;
    out = *value;
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    out = text;
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = conv_to_char(text);
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    ByteVector bytes;
    if (!text::Base64Decode(conv_to_char(text), bytes)) return TextFailure::kData;
    out.swap(bytes);
  } else {
    auto value = ParseIntegerText<T>(text);
    if (!value) return TextFailure::kType;
    out = *value;
  }
  return TextFailure::kNone;
}

NodePtr NewNode(const std::wstring& name, std::wstring text = {}) {
  auto node = std::make_shared<XmlNode>();
  node->name = name;
  node->text = std::move(text);
  return node;
}

// ---- handles ---------------------------------------------------------------------------------

class ArrayImpl;

class ContainerImpl final : public IContainerWithBinary {
 public:
  explicit ContainerImpl(NodePtr node) : node_(std::move(node)) {}

  const NodePtr& node() const { return node_; }

  bool Contains(const Tag& tag) const override { return Find(tag) != nullptr; }
  bool TryGet(const Tag& t, bool& v) const override { return TryGetValue(t, v); }
  bool TryGet(const Tag& t, std::wstring& v) const override { return TryGetValue(t, v); }

  void Put(const Tag& t, const ByteVector& v) override { PutValue(t, v); }
  void Put(const Tag& t, bool v) override { PutValue(t, v); }
  void Put(const Tag& t, const std::wstring& v) override { PutValue(t, v); }
  void Put(const Tag& t, const std::string& v) override { PutValue(t, v); }
  void Put(const Tag& t, std::uint64_t v) override { PutValue(t, v); }
  void Put(const Tag& t, std::int64_t v) override { PutValue(t, v); }
  void Put(const Tag& t, std::uint32_t v) override { PutValue(t, v); }
  void Put(const Tag& t, std::int32_t v) override { PutValue(t, v); }
  void Put(const Tag& t, std::uint16_t v) override { PutValue(t, v); }
  void Put(const Tag& t, std::int16_t v) override { PutValue(t, v); }
  void Put(const Tag& t, char v) override { PutValue(t, v); }
  void Put(const Tag& t, std::uint8_t v) override { PutValue(t, v); }
  void PutVersion(const Tag& tag, const VersionInfo& version) override {
    PutValue(tag, std::to_wstring(version.major) + L"." + std::to_wstring(version.minor));
  }

  void Get(const Tag& t, ByteVector& v) const override { GetValue(t, v); }
  void Get(const Tag& t, bool& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::wstring& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::string& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint64_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int64_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint32_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int32_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint16_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::int16_t& v) const override { GetValue(t, v); }
  void Get(const Tag& t, char& v) const override { GetValue(t, v); }
  void Get(const Tag& t, std::uint8_t& v) const override { GetValue(t, v); }
  void GetVersion(const Tag& tag, VersionInfo& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    auto node = NewNode(tag.name);
    ReplaceOrAppend(node);
    return std::make_shared<ContainerImpl>(node);
  }
  std::shared_ptr<IContainer> GetContainer(const Tag& tag) override {
    return std::make_shared<ContainerImpl>(Require(tag));
  }
  std::shared_ptr<const IContainer> GetContainer(const Tag& tag) const override {
    return std::make_shared<ContainerImpl>(Require(tag));
  }

  bool GetBinary(ByteVector& out, bool append) const override;

 private:
  NodePtr Find(const Tag& tag) const {
    for (const auto& child : node_->children)
      if (child->name == tag.name) return child;
    return nullptr;
  }
  NodePtr Require(const Tag& tag) const {
    NodePtr child = Find(tag);
    if (!child) throw ContainerElementAccessError(tag.id, tag.name, NotFound, __FILE__, __LINE__);
    return child;
  }
  void ReplaceOrAppend(const NodePtr& node) {
    for (auto& child : node_->children) {
      if (child->name == node->name) {
        child = node;
        return;
      }
    }
    node_->children.push_back(node);
  }
  template <class T>
  void PutValue(const Tag& tag, const T& value) {
    ReplaceOrAppend(NewNode(tag.name, ToText(value)));
  }
  template <class T>
  void GetValue(const Tag& tag, T& out) const {
    switch (FromText(Require(tag)->text, out)) {
      case TextFailure::kNone:
        return;
      case TextFailure::kType:
        throw ContainerElementAccessError(tag.id, tag.name, InvalidType, __FILE__, __LINE__);
      case TextFailure::kData:
        throw ContainerElementAccessError(tag.id, tag.name, InvalidData, __FILE__, __LINE__);
    }
  }

  template <class T>
  bool TryGetValue(const Tag& tag, T& out) const {
    const NodePtr child = Find(tag);
    T read{};
    if (!child || FromText(child->text, read) != TextFailure::kNone) return false;
    out = std::move(read);
    return true;
  }

  NodePtr node_;
};

class ArrayImpl final : public IArray {
 public:
  explicit ArrayImpl(NodePtr node) : node_(std::move(node)) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(node_->children.size()); }

  void Put(std::uint32_t i, const ByteVector& v) override { PutValue(i, v); }
  void Put(std::uint32_t i, bool v) override { PutValue(i, v); }
  void Put(std::uint32_t i, const std::wstring& v) override { PutValue(i, v); }
  void Put(std::uint32_t i, const std::string& v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::uint64_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::int64_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::uint32_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::int32_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::uint16_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::int16_t v) override { PutValue(i, v); }
  void Put(std::uint32_t i, char v) override { PutValue(i, v); }
  void Put(std::uint32_t i, std::uint8_t v) override { PutValue(i, v); }

  void Get(std::uint32_t i, ByteVector& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, bool& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::wstring& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::string& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint64_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int64_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint32_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int32_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint16_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::int16_t& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, char& v) const override { GetValue(i, v); }
  void Get(std::uint32_t i, std::uint8_t& v) const override { GetValue(i, v); }

  std::shared_ptr<IArray> CreateArray(std::uint32_t i, std::uint32_t count) override {
    auto node = NewItem(count);
    Replace(i, node);
    return std::make_shared<ArrayImpl>(node);
  }
  std::shared_ptr<IArray> GetArray(std::uint32_t i) override {
    return std::make_shared<ArrayImpl>(At(i));
  }
  std::shared_ptr<const IArray> GetArray(std::uint32_t i) const override {
    return std::make_shared<ArrayImpl>(At(i));
  }
  std::shared_ptr<IContainer> CreateContainer(std::uint32_t i) override {
    auto node = NewNode(kItemName);
    Replace(i, node);
    return std::make_shared<ContainerImpl>(node);
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    return std::make_shared<ContainerImpl>(At(i));
  }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return std::make_shared<ContainerImpl>(At(i));
  }

  static NodePtr NewItem(std::uint32_t count) {
    auto node = NewNode(kItemName);
    for (std::uint32_t k = 0; k < count; ++k) node->children.push_back(NewNode(kItemName));
    return node;
  }

 private:
  const NodePtr& At(std::uint32_t i) const {
    if (i >= node_->children.size()) throw std::out_of_range("array index out of range");
    return node_->children[i];
  }
  void Replace(std::uint32_t i, NodePtr node) {
    if (i >= node_->children.size()) throw ArrayElementAccessError(i, NotFound, __FILE__, __LINE__);
    node_->children[i] = std::move(node);
  }
  template <class T>
  void PutValue(std::uint32_t i, const T& value) {
    Replace(i, NewNode(kItemName, ToText(value)));
  }
  template <class T>
  void GetValue(std::uint32_t i, T& out) const {
    switch (FromText(At(i)->text, out)) {
      case TextFailure::kNone:
        return;
      case TextFailure::kType:
        throw ArrayElementAccessError(i, InvalidType, __FILE__, __LINE__);
      case TextFailure::kData:
        throw ArrayElementAccessError(i, InvalidData, __FILE__, __LINE__);
    }
  }

  NodePtr node_;
};

void ContainerImpl::GetVersion(const Tag& tag, VersionInfo& version) const {
  NodePtr child = Require(tag);
  VersionInfo read;
  if (child->children.empty()) {
    if (!ParseVersionText(child->text, read.major, read.minor))
      throw ContainerElementAccessError(tag.id, tag.name, InvalidType, __FILE__, __LINE__);
  } else {
    // Files written through the common version helper hold the two-item form.
    ArrayImpl array(child);
    array.Get(0, read.major);
    array.Get(1, read.minor);
  }
  version = read;
}

std::shared_ptr<IArray> ContainerImpl::CreateArray(const Tag& tag, std::uint32_t count) {
  auto node = ArrayImpl::NewItem(count);
  node->name = tag.name;
  // A second array under the same name replaces the first: appending would
  // leave a duplicate that the getters never reach.
  ReplaceOrAppend(node);
  return std::make_shared<ArrayImpl>(node);
}

std::shared_ptr<IArray> ContainerImpl::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl>(Require(tag));
}

std::shared_ptr<const IArray> ContainerImpl::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl>(Require(tag));
}

// ---- writing ---------------------------------------------------------------------------------

struct WriterDeleter {
  void operator()(xmlTextWriter* w) const { xmlFreeTextWriter(w); }
};
struct BufferDeleter {
  void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
};

const xmlChar* X(const std::string& s) {
  return reinterpret_cast<const xmlChar*>(s.c_str());
}

bool WriteNode(xmlTextWriter* writer, const XmlNode& node) {
  const std::string name = platform::WideToUtf8(node.name);
  if (xmlValidateName(X(name), 0) != 0) return false;
  if (xmlTextWriterStartElement(writer, X(name)) < 0) return false;
  if (!node.namespaceUri.empty() &&
      xmlTextWriterWriteAttribute(writer, X("xmlns"), X(platform::WideToUtf8(node.namespaceUri))) <
          0)
    return false;
  if (!node.text.empty()) {
    if (!IsXmlText(node.text)) return false;
    if (xmlTextWriterWriteString(writer, X(platform::WideToUtf8(node.text))) < 0) return false;
  }
  for (const auto& child : node.children)
    if (!WriteNode(writer, *child)) return false;
  // Full end tags keep "<a></a>" and "<a/>" alike on reading; the short form is fine.
  return xmlTextWriterEndElement(writer) >= 0;
}

bool ContainerImpl::GetBinary(ByteVector& out, bool /*append*/) const {
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) throw std::bad_alloc();
  std::unique_ptr<xmlTextWriter, WriterDeleter> writer(xmlNewTextWriterMemory(buffer.get(), 0));
  if (!writer) throw std::bad_alloc();
  if (xmlTextWriterStartDocument(writer.get(), "1.0", "UTF-8", nullptr) < 0) return false;
  if (!WriteNode(writer.get(), *node_)) return false;
  if (xmlTextWriterEndDocument(writer.get()) < 0) return false;
  writer.reset();  // flushes into the buffer
  const xmlChar* content = xmlBufferContent(buffer.get());
  const int length = xmlBufferLength(buffer.get());
  out.assign(content, content + length);
  return true;
}

// ---- parsing ---------------------------------------------------------------------------------

struct ParseState {
  NodePtr root;
  NodePtr current;
  std::vector<NodePtr> stack;
  bool text_before_root = false;
};

std::wstring FromUtf8(const xmlChar* text, int length = -1) {
  if (!text) return {};
  const char* chars = reinterpret_cast<const char*>(text);
  return platform::Utf8ToWide(length < 0 ? std::string_view(chars)
                                         : std::string_view(chars, length));
}

void OnStartElement(void* ctx, const xmlChar* localname, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int, int, const xmlChar**) {
  auto* state = static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
  auto node = NewNode(FromUtf8(localname));
  if (!state->root) {
    state->root = node;
    state->current = node;
    return;
  }
  state->current->children.push_back(node);
  state->stack.push_back(state->current);
  state->current = node;
}

// Indentation between child elements is no value: drop white space of
// elements that hold elements. A leaf keeps its text whole.
void FinishNode(XmlNode& node) {
  if (node.children.empty()) return;
  for (wchar_t c : node.text)
    if (c != L' ' && c != L'\t' && c != L'\n' && c != L'\r') return;
  node.text.clear();
}

void OnEndElement(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* state = static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
  if (state->current) FinishNode(*state->current);
  if (!state->stack.empty()) {
    state->current = state->stack.back();
    state->stack.pop_back();
  }
}

void OnCharacters(void* ctx, const xmlChar* chars, int length) {
  auto* state = static_cast<ParseState*>(static_cast<xmlParserCtxt*>(ctx)->_private);
  if (length <= 0) return;
  if (!state->current) {
    state->text_before_root = true;
    return;
  }
  state->current->text += FromUtf8(chars, length);
}

void IgnoreError(void*, xmlError*) {}

struct ParserDeleter {
  void operator()(xmlParserCtxt* c) const {
    if (c->myDoc) xmlFreeDoc(c->myDoc);
    xmlFreeParserCtxt(c);
  }
};

}  // namespace

std::shared_ptr<IContainer> CreateContainer(const std::wstring& root_name,
                                            const std::wstring& namespace_uri) {
  auto node = NewNode(root_name);
  node->namespaceUri = namespace_uri;
  return std::make_shared<ContainerImpl>(node);
}

std::shared_ptr<IContainer> LoadContainer(const std::uint8_t* begin, const std::uint8_t* end) {
  if (!begin || end < begin || end - begin > std::numeric_limits<int>::max())
    throw InvalidDataError(__FILE__, __LINE__);
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = OnStartElement;
  sax.endElementNs = OnEndElement;
  sax.characters = OnCharacters;
  sax.cdataBlock = OnCharacters;
  sax.serror = IgnoreError;

  ParseState state;
  std::unique_ptr<xmlParserCtxt, ParserDeleter> ctxt(
      xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr));
  if (!ctxt) throw std::bad_alloc();
  ctxt->_private = &state;
  xmlCtxtUseOptions(ctxt.get(), XML_PARSE_NONET);
  const int result = xmlParseChunk(ctxt.get(), reinterpret_cast<const char*>(begin),
                                   static_cast<int>(end - begin), 1);
  // A document that is not well-formed (a truncated file included) would
  // otherwise load as whatever came before the fault.
  if (result != 0 || !ctxt->wellFormed || !state.root || state.text_before_root)
    throw InvalidDataError(__FILE__, __LINE__);
  return std::make_shared<ContainerImpl>(state.root);
}

std::wstring RootName(const IContainer& container) {
  const auto* impl = dynamic_cast<const ContainerImpl*>(&container);
  return impl ? impl->node()->name : std::wstring();
}

}  // namespace cctool::Serialization::Libxml
