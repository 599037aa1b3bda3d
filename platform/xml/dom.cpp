/*
 * Wraps a libxml2 tree as a DOM of Document and Element handles. A Document and its elements share
 * one DocumentState, which owns the tree and the nodes taken out of it, so a handle stays usable
 * after its node is removed or the document loads something else. Loading builds a fresh state and
 * swaps it in; edits work on the shared state in place. Two counters tell callers about change: a
 * generation for the document and a per-node count of child list changes. Failed loads are
 * reported through the parse error, while failed edits and selections throw DomError.
 */
#include "platform/xml/dom.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <limits>
#include <unordered_set>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"

namespace platform::xml {

// what_ is computed from description_, and members are initialized in the order of their
// declaration, so description_ has to be declared before what_.
DomError::DomError(HRESULT hr, std::wstring description)
    : hr_(hr), description_(std::move(description)), what_(WideToUtf8(description_)) {}

// The libxml2 document and the nodes taken out of it. Removed nodes stay
// allocated until the document goes, since element handles may still point at them.
struct DocumentState {
  xmlDocPtr doc = nullptr;
  // A node stays listed after it is put back into a tree, so an entry means "was outside the tree
  // at some time", not "is outside now". Reset sorts this out by looking at the parent.
  std::unordered_set<xmlNodePtr> detached;
  ParseError parse_error;
  std::uint64_t generation = 1;

  DocumentState() { NewDoc(); }
  ~DocumentState() { Reset(); }
  void NewDoc() { doc = xmlNewDoc(BAD_CAST "1.0"); }
  void Reset() {
    // Decide first, free second: freeing a node frees its subtree, and some
    // of those nodes may be in the list too.
    std::vector<xmlNodePtr> roots;
    // A listed node with a parent is freed along with the tree it hangs in. Freeing it here as
    // well would free it twice.
    for (xmlNodePtr node : detached)
      if (!node->parent) roots.push_back(node);
    // The loose nodes go before the document, because xmlFreeNode looks at the node's document to
    // learn which strings belong to its dictionary.
    for (xmlNodePtr node : roots) xmlFreeNode(node);
    detached.clear();
    if (doc) xmlFreeDoc(doc);
    doc = nullptr;
    ++generation;
  }
};

namespace {

std::string U8(std::wstring_view text) {
  return WideToUtf8(text);
}
// Null becomes an empty string, so optional libxml2 fields can be passed without a check.
std::wstring W(const xmlChar* text) {
  return text ? Utf8ToWide(reinterpret_cast<const char*>(text)) : std::wstring();
}
xmlNodePtr N(void* node) {
  return static_cast<xmlNodePtr>(node);
}

// Each node counts the changes of its own child list in its _private field,
// so a selection of one element's children stays valid while other parts of
// the document change.
void TouchChildren(xmlNodePtr parent) {
  // A node just created or removed has no parent. For the root element the parent is the document
  // itself, whose struct also starts with _private, so the count works there too.
  if (!parent) return;
  // The pointer field is used as a plain integer and must never be dereferenced or used for
  // anything else.
  parent->_private =
      reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(parent->_private) + 1);
}

std::wstring QualifiedName(xmlNodePtr node) {
  std::wstring name = W(node->name);
  if (node->ns && node->ns->prefix) return W(node->ns->prefix) + L":" + name;
  return name;
}

// Matches the UTF-8 text against wide[pos...] and moves pos past it: true or
// false while every byte is ASCII (each one character), no answer at the first
// other byte.
std::optional<bool> MatchAsciiAt(const xmlChar* text, std::wstring_view wide, std::size_t& pos) {
  for (; *text; ++text, ++pos) {
    if (*text >= 0x80) return std::nullopt;
    // The bounds check comes first, so a name shorter than the UTF-8 text gives false instead of
    // reading past its end.
    if (pos >= wide.size() || wide[pos] != static_cast<wchar_t>(*text)) return false;
  }
  return true;
}

// QualifiedName(node) == name, without building the name for ASCII names.
bool HasQualifiedName(xmlNodePtr node, std::wstring_view name) {
  // pos runs on from the prefix over the colon into the local name. For a node a:b and the name
  // "a:bc" it stops at 3 while the size is 4, so the names differ; without that last check every
  // longer name with the same start would match.
  std::size_t pos = 0;
  std::optional<bool> same = true;
  if (node->ns && node->ns->prefix) {
    same = MatchAsciiAt(node->ns->prefix, name, pos);
    if (same == true) {
      if (pos < name.size() && name[pos] == L':') {
        ++pos;
      } else {
        same = false;
      }
    }
  }
  if (same == true) {
    same = MatchAsciiAt(node->name, name, pos);
    if (same == true) same = pos == name.size();
  }
  // No answer means a non-ASCII byte was met, and only then is the full name built and compared.
  if (!same.has_value()) return QualifiedName(node) == name;
  return *same;
}

// Called with the parser context; its _private field points at the result.
void CollectError(void* ctx, xmlErrorPtr error) {
  auto* result = static_cast<ParseError*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  // The first error is the cause; later ones follow from it.
  if (result->errorCode != S_OK || !error || error->level < XML_ERR_ERROR) return;
  result->errorCode = XML_E_PARSE_FAILED;
  std::wstring reason = W(reinterpret_cast<const xmlChar*>(error->message));
  while (!reason.empty() && (reason.back() == L'\n' || reason.back() == L' ')) reason.pop_back();
  result->reason = reason;
  // For parser errors libxml2 keeps the column in int2.
  result->line = error->line;
  result->linepos = error->int2;
}

void IgnoreGenericError(void*, const char*, ...) {}

}  // namespace

Document::Document() : state_(std::make_shared<DocumentState>()) {}
Document::~Document() = default;

std::shared_ptr<Document> Document::Create() {
  return std::shared_ptr<Document>(new Document());
}

bool Document::LoadBytes(const std::uint8_t* data, std::size_t size) {
  // Handles on the old tree keep the old state; the document gets a new one.
  auto state = std::make_shared<DocumentState>();
  // The constructor has already made an empty document; it is freed here because the parser
  // returns one of its own.
  xmlFreeDoc(state->doc);
  state->doc = nullptr;
  ParseError error;
  // xmlCtxtReadMemory takes the size as an int, so a larger buffer must be turned away before the
  // cast below.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    error.errorCode = XML_E_PARSE_FAILED;
    error.reason = L"document too large";
  } else {
    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) throw std::bad_alloc();
    ctxt->_private = &error;
    ctxt->sax->serror = CollectError;
    // Encoding failures are reported through the generic channel, which would
    // print to stderr; they end in a parse error all the same.
    const xmlGenericErrorFunc old_handler = xmlGenericError;
    // The handler and its context are restored right after the parse, so other users of libxml2 on
    // this thread keep their own.
    void* const old_context = xmlGenericErrorContext;
    xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
    // No network, no external entities, no entity expansion: outside files
    // cannot pull in other content.
    state->doc =
        xmlCtxtReadMemory(ctxt, reinterpret_cast<const char*>(data), static_cast<int>(size),
                          nullptr, nullptr,
                          XML_PARSE_NONET | (preserve_white_space_ ? 0 : XML_PARSE_NOBLANKS));
    xmlSetGenericErrorFunc(old_context, old_handler);
    if (!ctxt->wellFormed && state->doc) {
      xmlFreeDoc(state->doc);
      state->doc = nullptr;
    }
    xmlFreeParserCtxt(ctxt);
    // Some failures never reach CollectError, empty input for one. Without this fallback such a
    // load would leave no reason behind.
    if (!state->doc && error.errorCode == S_OK) {
      error.errorCode = XML_E_PARSE_FAILED;
      error.reason = L"the document is empty or not well-formed";
    }
  }
  // Whatever went wrong, the state ends up with a document, if an empty one, so the other methods
  // can use doc without a null check.
  if (!state->doc || !xmlDocGetRootElement(state->doc)) {
    if (state->doc) xmlFreeDoc(state->doc);
    state->NewDoc();
    if (error.errorCode == S_OK) {
      error.errorCode = XML_E_PARSE_FAILED;
      error.reason = L"the document has no root element";
    }
  }
  state->parse_error = error;
  // The count carries on from the old state: after generation 7 the new tree has 8. Starting again
  // at 1 could make a caller take the new tree for one it has already seen.
  state->generation = state_->generation + 1;
  state_ = std::move(state);
  // The result follows the recorded error, not the presence of a tree.
  return state_->parse_error.errorCode == S_OK;
}

bool Document::LoadXml(std::wstring_view text) {
  // Text given as a string carries no encoding of its own; drop a declared one.
  std::string utf8 = U8(text);
  // The text has just become UTF-8, so a declaration such as encoding="UTF-16" would contradict
  // the bytes handed to the parser.
  if (utf8.rfind("<?xml", 0) == 0) {
    const std::size_t end = utf8.find("?>");
    if (end != std::string::npos) utf8.erase(0, end + 2);
  }
  return LoadBytes(reinterpret_cast<const std::uint8_t*>(utf8.data()), utf8.size());
}

bool Document::Load(std::wstring_view windows_path) {
  std::vector<std::uint8_t> bytes;
  const DWORD error = fs::ReadFileBytes(windows_path, &bytes);
  if (error != ERROR_SUCCESS) {
    // Loading nothing swaps in an empty document with a new generation. It must come first, since
    // it replaces state_ and with it the parse error that the next lines overwrite with the file
    // error.
    LoadBytes(nullptr, 0);
    state_->parse_error.errorCode = HRESULT_FROM_WIN32(error);
    state_->parse_error.reason = Win32MessageText(error);
    return false;
  }
  return LoadBytes(bytes.data(), bytes.size());
}

const ParseError& Document::parseError() const {
  return state_->parse_error;
}

std::vector<std::uint8_t> Document::SaveBytes(bool indent) const {
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(state_->doc, &memory, &size, "UTF-8", indent ? 1 : 0);
  if (!memory) throw std::bad_alloc();
  std::vector<std::uint8_t> bytes(memory, memory + size);
  // The buffer was allocated by libxml2 and has to go back through xmlFree, after the bytes are
  // copied.
  xmlFree(memory);
  return bytes;
}

void Document::Save(std::wstring_view windows_path, bool indent) const {
  const auto bytes = SaveBytes(indent);
  const DWORD error = fs::WriteFileBytes(windows_path, bytes.data(), bytes.size());
  if (error != ERROR_SUCCESS) throw DomError(HRESULT_FROM_WIN32(error), Win32MessageText(error));
}

std::optional<Element> Document::DocumentElement() const {
  xmlNodePtr root = xmlDocGetRootElement(state_->doc);
  if (!root) return std::nullopt;
  return Element(state_, root);
}

HRESULT Document::SetSelectionNamespaces(std::wstring_view declarations) {
  // The pairs are collected aside and stored only when the whole text is valid, so a refused text
  // leaves the earlier declarations in force. For example, xmlns:a="urn:x" xmlns:b='urn:y' gives
  // (a, urn:x) and (b, urn:y), and an empty text clears the list.
  std::vector<std::pair<std::string, std::string>> parsed;
  const std::string text = U8(declarations);
  std::size_t at = 0;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (;;) {
    while (at < text.size() && is_space(text[at])) ++at;
    if (at == text.size()) break;
    constexpr std::string_view kXmlns = "xmlns";
    if (text.compare(at, kXmlns.size(), kXmlns) != 0) return E_INVALIDARG;
    at += kXmlns.size();
    std::string prefix;
    if (at < text.size() && text[at] == ':') {
      const std::size_t start = ++at;
      while (at < text.size() && text[at] != '=' && !is_space(text[at])) ++at;
      prefix = text.substr(start, at - start);
      if (prefix.empty() || xmlValidateNCName(BAD_CAST prefix.c_str(), 0) != 0) return E_INVALIDARG;
    }
    // A default namespace has no meaning in XPath 1.0 selection.
    if (prefix.empty()) return E_INVALIDARG;
    // No blank is allowed on either side of the equals sign: the prefix ends at a blank, which
    // then fails this test.
    if (at >= text.size() || text[at] != '=') return E_INVALIDARG;
    ++at;
    if (at >= text.size() || (text[at] != '"' && text[at] != '\'')) return E_INVALIDARG;
    const char quote = text[at++];
    const std::size_t end = text.find(quote, at);
    if (end == std::string::npos) return E_INVALIDARG;
    // The URI is taken literally between the quotes; entities in it are not decoded.
    parsed.emplace_back(prefix, text.substr(at, end - at));
    at = end + 1;
  }
  selection_namespaces_ = std::move(parsed);
  return S_OK;
}

HRESULT Document::SetProperty(std::wstring_view name, std::wstring_view value) {
  // The language is only checked, not stored, since XPath is the one selection language accepted.
  if (name == L"SelectionLanguage") return value == L"XPath" ? S_OK : E_INVALIDARG;
  if (name == L"SelectionNamespaces") return SetSelectionNamespaces(value);
  return E_INVALIDARG;
}

std::vector<Element> Document::SelectNodesXPath(std::wstring_view expression) const {
  std::unique_ptr<xmlXPathContext, decltype(&xmlXPathFreeContext)> context(
      xmlXPathNewContext(state_->doc), xmlXPathFreeContext);
  if (!context) throw std::bad_alloc();
  // XPath resolves prefixes through what is registered here, not through the declarations written
  // in the document, so an expression using an undeclared prefix fails to evaluate.
  for (const auto& [prefix, uri] : selection_namespaces_) {
    if (xmlXPathRegisterNs(context.get(), BAD_CAST prefix.c_str(), BAD_CAST uri.c_str()) != 0)
      throw DomError(E_FAIL, L"Unable to declare the namespace prefix.");
  }
  // Compile errors go to the generic channel, which would print to stderr.
  const xmlGenericErrorFunc old_handler = xmlGenericError;
  void* const old_context = xmlGenericErrorContext;
  xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
  context->error = [](void*, xmlErrorPtr) {};
  const std::string expr = U8(expression);
  std::unique_ptr<xmlXPathObject, decltype(&xmlXPathFreeObject)> result(
      xmlXPathEvalExpression(BAD_CAST expr.c_str(), context.get()), xmlXPathFreeObject);
  xmlSetGenericErrorFunc(old_context, old_handler);
  if (!result) throw DomError(E_FAIL, L"The XPath expression could not be evaluated.");
  // An expression like count(//a) is valid but yields a number, so it is refused rather than
  // returned as an empty list.
  if (result->type != XPATH_NODESET)
    throw DomError(E_FAIL, L"The XPath expression does not select nodes.");
  std::vector<Element> nodes;
  if (result->nodesetval) {
    for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
      xmlNodePtr node = result->nodesetval->nodeTab[i];
      // Attributes, text and other nodes in the result are dropped without an error, because an
      // Element may only point at an element node.
      if (node && node->type == XML_ELEMENT_NODE) nodes.push_back(Element(state_, node));
    }
  }
  return nodes;
}

void Document::SetDocumentElement(const Element& element) {
  if (element.state_ != state_)
    throw DomError(E_INVALIDARG, L"The element belongs to another document.");
  xmlNodePtr old = xmlDocSetRootElement(state_->doc, N(element.node_));
  // The old root is now out of the tree, and no tree will free it. Listing it keeps it alive for
  // existing handles and has it freed with the state. An empty document has no old root.
  if (old && old != N(element.node_)) state_->detached.insert(old);
  ++state_->generation;
}

Element Document::CreateElement(std::wstring_view name) {
  return NewElement(state_, name);
}

Element Document::NewElement(const std::shared_ptr<DocumentState>& state, std::wstring_view name) {
  const std::string utf8 = U8(name);
  if (xmlValidateName(BAD_CAST utf8.c_str(), 0) != 0)
    throw DomError(E_FAIL, L"This name may not contain the given character.");
  // No namespace is bound: in a name such as a:b the colon is simply part of the node's name.
  xmlNodePtr node = xmlNewDocNode(state->doc, nullptr, BAD_CAST utf8.c_str(), nullptr);
  if (!node) throw std::bad_alloc();
  // A new element has no parent yet, so it is listed at once; if it is never inserted, the state
  // still frees it.
  state->detached.insert(node);
  return Element(state, node);
}

std::uint64_t Document::generation() const {
  return state_->generation;
}

// ---- Element ---------------------------------------------------------------------------------

std::uint64_t Element::children_version() const {
  return reinterpret_cast<std::uintptr_t>(N(node_)->_private);
}

Element Element::CreateElement(std::wstring_view name) const {
  // The element is created in this element's own state, which is what AppendChild and ReplaceChild
  // require of their arguments.
  return Document::NewElement(state_, name);
}

std::wstring Element::TagName() const {
  return QualifiedName(N(node_));
}

std::wstring Element::NamespaceUri() const {
  const xmlNodePtr node = N(node_);
  return node->ns && node->ns->href ? W(node->ns->href) : std::wstring();
}

std::optional<Element> Element::SelectSingleNode(std::wstring_view name) const {
  // Only direct children are looked at, and the first in document order wins. The name is compared
  // as written, prefix included, so the same namespace under another prefix does not match.
  for (xmlNodePtr child = N(node_)->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && HasQualifiedName(child, name))
      return Element(state_, child);
  }
  return std::nullopt;
}

std::vector<Element> Element::SelectNodes(std::wstring_view name) const {
  std::vector<Element> nodes;
  for (xmlNodePtr child = N(node_)->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && HasQualifiedName(child, name))
      nodes.push_back(Element(state_, child));
  }
  return nodes;
}

void Element::AppendChild(const Element& child) {
  if (child.state_ != state_)
    throw DomError(E_INVALIDARG, L"The node belongs to another document.");
  // The walk starts at this node itself, so appending an element to itself is refused as well as
  // appending one of its ancestors. Either would tie the tree into a loop.
  for (xmlNodePtr p = N(node_); p; p = p->parent)
    if (p == N(child.node_))
      throw DomError(E_FAIL, L"This operation would make a node its own ancestor.");
  // The old parent loses a child too and must be counted before the unlink, which clears the
  // parent pointer.
  TouchChildren(N(child.node_)->parent);
  xmlUnlinkNode(N(child.node_));
  if (!xmlAddChild(N(node_), N(child.node_))) throw DomError(E_FAIL, L"Unable to append the node.");
  TouchChildren(N(node_));
  ++state_->generation;
}

void Element::ReplaceChild(const Element& new_child, const Element& old_child) {
  if (new_child.state_ != state_ || old_child.state_ != state_)
    throw DomError(E_INVALIDARG, L"The node belongs to another document.");
  if (N(old_child.node_)->parent != N(node_))
    throw DomError(E_INVALIDARG, L"The node to replace is not a child of this node.");
  // Replacing a child with itself changes nothing. Going on would unlink the very node whose place
  // is to be filled.
  if (new_child == old_child) return;
  TouchChildren(N(new_child.node_)->parent);
  xmlUnlinkNode(N(new_child.node_));
  xmlReplaceNode(N(old_child.node_), N(new_child.node_));
  TouchChildren(N(node_));
  // The replaced node may still have handles, so it is listed for later instead of being freed
  // here.
  state_->detached.insert(N(old_child.node_));
  ++state_->generation;
}

std::wstring Element::Text() const {
  // The content is that of the whole subtree joined together, not just of the direct text
  // children, and the returned copy belongs to the caller.
  xmlChar* content = xmlNodeGetContent(N(node_));
  std::wstring text = W(content);
  xmlFree(content);
  return text;
}

void Element::SetText(std::wstring_view text) {
  xmlNodePtr node = N(node_);
  if (node->children) TouchChildren(node);
  // Child elements may have handles pointing at them and are only set aside; text, comments and
  // the like are never given out as handles, so they can be freed at once.
  while (xmlNodePtr child = node->children) {
    xmlUnlinkNode(child);
    if (child->type == XML_ELEMENT_NODE)
      state_->detached.insert(child);
    else
      xmlFreeNode(child);
  }
  if (!text.empty()) {
    const std::string utf8 = U8(text);
    // A text node takes the characters as they are; escaping happens on output.
    xmlNodePtr text_node =
        xmlNewDocTextLen(state_->doc, BAD_CAST utf8.data(), static_cast<int>(utf8.size()));
    if (!text_node) throw std::bad_alloc();
    // The child list is empty by now, so the new text cannot be merged into a neighbouring text
    // node.
    xmlAddChild(node, text_node);
  }
}

Variant Element::NodeTypedValue() const {
  return Variant::String(Text());
}

void Element::PutNodeTypedValue(const Variant& value) {
  Variant text;
  // Any variant that converts to a string is accepted; otherwise the conversion's own HRESULT is
  // thrown and the text stays unchanged.
  const HRESULT hr = VariantChangeType(text, value, VT_BSTR);
  if (FAILED(hr)) throw DomError(hr, L"");
  SetText(text.str);
}

void Element::SetAttribute(std::wstring_view name, std::wstring_view value) {
  const std::string n = U8(name);
  if (xmlValidateName(BAD_CAST n.c_str(), 0) != 0)
    throw DomError(E_FAIL, L"This name may not contain the given character.");
  // An existing attribute of this name gets the new value. The temporary UTF-8 string lives until
  // the call returns, and libxml2 keeps its own copy.
  xmlSetProp(N(node_), BAD_CAST n.c_str(), BAD_CAST U8(value).c_str());
}

std::vector<Node> Element::ChildNodes() const {
  std::vector<Node> nodes;
  for (xmlNodePtr child = N(node_)->children; child; child = child->next) {
    // Only the element case fills in node.element; for other kinds callers have just the type and
    // the name.
    Node node;
    switch (child->type) {
      case XML_ELEMENT_NODE:
        node.type = NodeType::Element;
        node.name = QualifiedName(child);
        node.element = Element(state_, child);
        break;
      case XML_TEXT_NODE:
        node.type = NodeType::Text;
        node.name = L"#text";
        break;
      case XML_CDATA_SECTION_NODE:
        node.type = NodeType::CData;
        node.name = L"#cdata-section";
        break;
      case XML_COMMENT_NODE:
        node.type = NodeType::Comment;
        node.name = L"#comment";
        break;
      case XML_PI_NODE:
        node.type = NodeType::ProcessingInstruction;
        node.name = W(child->name);
        break;
      default:
        // Entity references and the like: the DOM lists them under their name.
        node.name = W(child->name);
        break;
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

AttributeMap Element::Attributes() const {
  AttributeMap attributes;
  // libxml2 keeps namespace declarations apart from the properties, so they do not show up in this
  // map, though GetAttribute finds them.
  for (xmlAttrPtr attribute = N(node_)->properties; attribute; attribute = attribute->next) {
    std::wstring name = W(attribute->name);
    if (attribute->ns && attribute->ns->prefix)
      name = W(attribute->ns->prefix) + L":" + name;
    // A value may be spread over several nodes, which this call joins, with entities replaced by
    // their text. It can return null for an empty value, which W turns into an empty string.
    xmlChar* value = xmlNodeListGetString(state_->doc, attribute->children, 1);
    attributes.emplace_back(std::move(name), W(value));
    if (value) xmlFree(value);
  }
  return attributes;
}

std::optional<std::wstring> Element::GetAttribute(std::wstring_view name) const {
  // Namespace declarations read as the attributes they were written as.
  if (name == L"xmlns" || name.substr(0, 6) == L"xmlns:") {
    // The 6 is the length of "xmlns:". So xmlns:a looks for prefix a, and plain xmlns for the
    // empty prefix, which stands for a default declaration. Only declarations on this element
    // count, not inherited ones.
    const std::string prefix = name.size() > 6 ? U8(name.substr(6)) : std::string();
    for (xmlNsPtr ns = N(node_)->nsDef; ns; ns = ns->next) {
      const std::string ns_prefix = ns->prefix ? reinterpret_cast<const char*>(ns->prefix) : "";
      if (ns_prefix == prefix) return W(ns->href);
    }
  }
  xmlChar* value = xmlGetProp(N(node_), BAD_CAST U8(name).c_str());
  // Null means the attribute is absent; one that is present but empty comes back as an empty
  // string.
  if (!value) return std::nullopt;
  std::wstring text = W(value);
  xmlFree(value);
  return text;
}

}  // namespace platform::xml
