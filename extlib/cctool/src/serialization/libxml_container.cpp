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
#include "extlib/cctool/src/serialization/typed_values.h"
#include "extlib/cctool/src/serialization/xml_value_text.h"
#include "platform/base/text.h"

namespace cctool::Serialization::Libxml {

namespace detail {

// One element: its name, text and namespace in the container's character type.
template <class C>
struct XmlNode {
  std::basic_string<C> name;
  std::basic_string<C> text;
  std::basic_string<C> namespaceUri;
  std::vector<std::shared_ptr<XmlNode>> children;
};

template <class C>
class ContainerImpl;
template <class C>
class ArrayImpl;

}  // namespace detail

namespace {

using Serialization::detail::IsXmlText;
using Serialization::detail::ParseBoolText;
using Serialization::detail::ParseIntegerText;
using Serialization::detail::ParseVersionText;

// The text conversions that tell the two variants apart. The wide one keeps
// wide text and hands UTF-8 to the writer; the narrow one keeps text in the
// ANSI code page (narrow strings unchanged, wide ones converted) and
// converts it to UTF-8 for the writer, so its documents match their
// declaration as the wide variant's do.
template <class C>
struct Chars;

template <>
struct Chars<wchar_t> {
  using String = std::wstring;
  static String Name(const wchar_t* name) { return name ? name : L""; }
  static String FromWide(const std::wstring& text) { return text.substr(0, text.find(L'\0')); }
  static const std::wstring& ToWide(const String& text) { return text; }
  static String FromNarrow(const std::string& text) { return conv_to_wchar(text); }
  static std::string ToNarrow(const String& text) { return conv_to_char(text); }
  static String FromAscii(const std::string& text) { return String(text.begin(), text.end()); }
  static std::string ToUtf8(const String& text) { return platform::WideToUtf8(text); }
};

template <>
struct Chars<char> {
  using String = std::string;
  static String Name(const wchar_t* name) { return conv_to_char(name ? name : L""); }
  static String FromWide(const std::wstring& text) { return conv_to_char(text); }
  static std::wstring ToWide(const String& text) { return conv_to_wchar(text); }
  static String FromNarrow(const std::string& text) { return text.substr(0, text.find('\0')); }
  static const std::string& ToNarrow(const String& text) { return text; }
  static String FromAscii(const std::string& text) { return text; }
  static std::string ToUtf8(const String& text) { return platform::WideToUtf8(ToWide(text)); }
};

template <class C>
using NodeOf = detail::XmlNode<C>;
template <class C>
using NodePtrOf = std::shared_ptr<detail::XmlNode<C>>;

template <class C>
std::basic_string<C> ItemName() {
  return Chars<C>::FromAscii("element");
}

// ---- value text ------------------------------------------------------------------------------

// Reasons a text does not read as the wanted kind.
enum class TextFailure { kNone, kType, kData };

template <class C, class T>
std::basic_string<C> ToText(const T& value) {
  using Ch = Chars<C>;
  if constexpr (std::is_same_v<T, bool>) {
    return Ch::FromAscii(value ? "yes" : "no");
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    return Ch::FromWide(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Ch::FromNarrow(value);
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    return Ch::FromAscii(text::Base64Encode(value));
  } else if constexpr (std::is_same_v<T, char>) {
    return Ch::FromAscii(std::to_string(static_cast<int>(static_cast<signed char>(value))));
  } else {
    return Ch::FromAscii(std::to_string(value));
  }
}

template <class C, class T>
TextFailure FromText(const std::basic_string<C>& text, T& out) {
  using Ch = Chars<C>;
  if constexpr (std::is_same_v<T, bool>) {
    auto value = ParseBoolText(Ch::ToWide(text));
    if (!value) return TextFailure::kType;
    out = *value;
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    out = Ch::ToWide(text);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out = Ch::ToNarrow(text);
  } else if constexpr (std::is_same_v<T, ByteVector>) {
    ByteVector bytes;
    if (!text::Base64Decode(Ch::ToNarrow(text), bytes)) return TextFailure::kData;
    out.swap(bytes);
  } else {
    auto value = ParseIntegerText<T>(Ch::ToWide(text));
    if (!value) return TextFailure::kType;
    out = *value;
  }
  return TextFailure::kNone;
}

template <class C>
NodePtrOf<C> NewNode(const std::basic_string<C>& name, std::basic_string<C> text = {}) {
  auto node = std::make_shared<NodeOf<C>>();
  node->name = name;
  node->text = std::move(text);
  return node;
}

}  // namespace

// ---- handles ---------------------------------------------------------------------------------

namespace detail {

template <class C>
class ContainerImpl final : public TypedValues<IContainerWithBinary, const Tag&, ContainerImpl<C>> {
 public:
  using String = std::basic_string<C>;
  using NodePtr = NodePtrOf<C>;

  explicit ContainerImpl(NodePtr node) : node_(std::move(node)) {}

  const NodePtr& node() const { return node_; }

  bool Contains(const Tag& tag) const override { return Find(tag) != nullptr; }
  bool TryGet(const Tag& t, bool& v) const override { return TryGetValue(t, v); }
  bool TryGet(const Tag& t, std::wstring& v) const override { return TryGetValue(t, v); }

  void PutVersion(const Tag& tag, const VersionInfo& version) override {
    ReplaceOrAppend(NewNode<C>(
        Chars<C>::Name(tag.name),
        Chars<C>::FromAscii(std::to_string(version.major) + "." + std::to_string(version.minor))));
  }

  void GetVersion(const Tag& tag, VersionInfo& version) const override;

  std::shared_ptr<IArray> CreateArray(const Tag& tag, std::uint32_t count) override;
  std::shared_ptr<IArray> GetArray(const Tag& tag) override;
  std::shared_ptr<const IArray> GetArray(const Tag& tag) const override;
  std::shared_ptr<IContainer> CreateContainer(const Tag& tag) override {
    auto node = NewNode<C>(Chars<C>::Name(tag.name));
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
  friend TypedValues<IContainerWithBinary, const Tag&, ContainerImpl<C>>;

  NodePtr Find(const Tag& tag) const {
    const String name = Chars<C>::Name(tag.name);
    for (const auto& child : node_->children)
      if (child->name == name) return child;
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
    ReplaceOrAppend(NewNode<C>(Chars<C>::Name(tag.name), ToText<C>(value)));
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

template <class C>
class ArrayImpl final : public TypedValues<IArray, std::uint32_t, ArrayImpl<C>> {
 public:
  using NodePtr = NodePtrOf<C>;

  explicit ArrayImpl(NodePtr node) : node_(std::move(node)) {}

  std::uint32_t Size() const override { return static_cast<std::uint32_t>(node_->children.size()); }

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
    auto node = NewNode<C>(ItemName<C>());
    Replace(i, node);
    return std::make_shared<ContainerImpl<C>>(node);
  }
  std::shared_ptr<IContainer> GetContainer(std::uint32_t i) override {
    return std::make_shared<ContainerImpl<C>>(At(i));
  }
  std::shared_ptr<const IContainer> GetContainer(std::uint32_t i) const override {
    return std::make_shared<ContainerImpl<C>>(At(i));
  }

  static NodePtr NewItem(std::uint32_t count) {
    auto node = NewNode<C>(ItemName<C>());
    for (std::uint32_t k = 0; k < count; ++k) node->children.push_back(NewNode<C>(ItemName<C>()));
    return node;
  }

 private:
  friend TypedValues<IArray, std::uint32_t, ArrayImpl<C>>;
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
    Replace(i, NewNode<C>(ItemName<C>(), ToText<C>(value)));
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

template <class C>
void ContainerImpl<C>::GetVersion(const Tag& tag, VersionInfo& version) const {
  NodePtr child = Require(tag);
  VersionInfo read;
  if (child->children.empty()) {
    if (!ParseVersionText(Chars<C>::ToWide(child->text), read.major, read.minor))
      throw ContainerElementAccessError(tag.id, tag.name, InvalidType, __FILE__, __LINE__);
  } else {
    // Files written through the common version helper hold the two-item form.
    ArrayImpl<C> array(child);
    array.Get(0, read.major);
    array.Get(1, read.minor);
  }
  version = read;
}

template <class C>
std::shared_ptr<IArray> ContainerImpl<C>::CreateArray(const Tag& tag, std::uint32_t count) {
  auto node = ArrayImpl<C>::NewItem(count);
  node->name = Chars<C>::Name(tag.name);
  // A second array under the same name replaces the first: appending would
  // leave a duplicate that the getters never reach.
  ReplaceOrAppend(node);
  return std::make_shared<ArrayImpl<C>>(node);
}

template <class C>
std::shared_ptr<IArray> ContainerImpl<C>::GetArray(const Tag& tag) {
  return std::make_shared<ArrayImpl<C>>(Require(tag));
}

template <class C>
std::shared_ptr<const IArray> ContainerImpl<C>::GetArray(const Tag& tag) const {
  return std::make_shared<ArrayImpl<C>>(Require(tag));
}

}  // namespace detail

namespace {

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

template <class C>
bool WriteNode(xmlTextWriter* writer, const NodeOf<C>& node) {
  using Ch = Chars<C>;
  const std::string name = Ch::ToUtf8(node.name);
  if (xmlValidateName(X(name), 0) != 0) return false;
  if (xmlTextWriterStartElement(writer, X(name)) < 0) return false;
  if (!node.namespaceUri.empty() &&
      xmlTextWriterWriteAttribute(writer, X("xmlns"), X(Ch::ToUtf8(node.namespaceUri))) < 0)
    return false;
  if (!node.text.empty()) {
    if (!IsXmlText(Ch::ToWide(node.text))) return false;
    if (xmlTextWriterWriteString(writer, X(Ch::ToUtf8(node.text))) < 0) return false;
  }
  for (const auto& child : node.children)
    if (!WriteNode<C>(writer, *child)) return false;
  // Full end tags keep "<a></a>" and "<a/>" alike on reading; the short form is fine.
  return xmlTextWriterEndElement(writer) >= 0;
}

}  // namespace

template <class C>
bool detail::ContainerImpl<C>::GetBinary(ByteVector& out, bool /*append*/) const {
  std::unique_ptr<xmlBuffer, BufferDeleter> buffer(xmlBufferCreate());
  if (!buffer) throw std::bad_alloc();
  std::unique_ptr<xmlTextWriter, WriterDeleter> writer(xmlNewTextWriterMemory(buffer.get(), 0));
  if (!writer) throw std::bad_alloc();
  if (xmlTextWriterStartDocument(writer.get(), "1.0", "UTF-8", nullptr) < 0) return false;
  if (!WriteNode<C>(writer.get(), *node_)) return false;
  if (xmlTextWriterEndDocument(writer.get()) < 0) return false;
  writer.reset();  // flushes into the buffer
  const xmlChar* content = xmlBufferContent(buffer.get());
  const int length = xmlBufferLength(buffer.get());
  out.assign(content, content + length);
  return true;
}

template class detail::ContainerImpl<wchar_t>;
template class detail::ContainerImpl<char>;
template class detail::ArrayImpl<wchar_t>;
template class detail::ArrayImpl<char>;

namespace {

// ---- parsing ---------------------------------------------------------------------------------

using XmlNode = detail::XmlNode<wchar_t>;
using NodePtr = NodePtrOf<wchar_t>;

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
  auto node = NewNode<wchar_t>(FromUtf8(localname));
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
  auto node = NewNode<wchar_t>(root_name);
  node->namespaceUri = namespace_uri;
  return std::make_shared<detail::ContainerImpl<wchar_t>>(node);
}

std::shared_ptr<IContainer> CreateContainer(const std::string& root_name,
                                            const std::string& namespace_uri) {
  auto node = NewNode<char>(root_name.substr(0, root_name.find('\0')));
  node->namespaceUri = namespace_uri.substr(0, namespace_uri.find('\0'));
  return std::make_shared<detail::ContainerImpl<char>>(node);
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
  return std::make_shared<detail::ContainerImpl<wchar_t>>(state.root);
}

std::wstring RootName(const IContainer& container) {
  if (const auto* wide = dynamic_cast<const detail::ContainerImpl<wchar_t>*>(&container))
    return wide->node()->name;
  if (const auto* narrow = dynamic_cast<const detail::ContainerImpl<char>*>(&container))
    return conv_to_wchar(narrow->node()->name);
  return std::wstring();
}

}  // namespace cctool::Serialization::Libxml
