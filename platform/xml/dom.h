// The DOM document the settings files are read and written through: load
// from text, bytes or a file, parse errors with code, reason and line, element
// creation, child selection by name, in-place replacement, typed values and
// saving as UTF-8. Backed by libxml2; libxml2 types stay inside dom.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/xml/variant.h"

namespace platform::xml {

// A failed DOM call: the HRESULT and the description the DOM gives.
class DomError : public std::exception {
 public:
  DomError(HRESULT hr, std::wstring description);
  HRESULT code() const noexcept { return hr_; }
  const std::wstring& description() const noexcept { return description_; }
  const char* what() const noexcept override { return what_.c_str(); }

 private:
  HRESULT hr_;
  std::wstring description_;
  std::string what_;
};

// What the last load reported; errorCode is S_OK after a successful load.
struct ParseError {
  HRESULT errorCode = S_OK;
  std::wstring reason;
  long line = 0;
  long linepos = 0;
};

// The DOM's code for a document that is not well-formed.
inline constexpr HRESULT XML_E_PARSE_FAILED = static_cast<HRESULT>(0xC00CE500u);

struct DocumentState;
class Element;

// The attributes of an element in document order, as name and value.
using AttributeMap = std::vector<std::pair<std::wstring, std::wstring>>;

// The DOM's node kinds that a child list can hold.
enum class NodeType { Element, Text, CData, Comment, ProcessingInstruction, Other };

struct Node;

class Document {
 public:
  static std::shared_ptr<Document> Create();
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Each load replaces the document; false and parseError() on failure, the
  // document then being empty. External entities and network access are off.
  bool LoadXml(std::wstring_view text);
  bool LoadBytes(const std::uint8_t* data, std::size_t size);
  bool Load(std::wstring_view windows_path);
  const ParseError& parseError() const;
  // The DOM's "preserveWhiteSpace": whether later loads keep text nodes that
  // hold only white space (off by default).
  void SetPreserveWhiteSpace(bool preserve) { preserve_white_space_ = preserve; }
  bool PreserveWhiteSpace() const { return preserve_white_space_; }

  // The document as UTF-8 with the XML declaration; indented when asked.
  std::vector<std::uint8_t> SaveBytes(bool indent) const;
  // Writes SaveBytes to a file; throws DomError with the Win32 failure.
  void Save(std::wstring_view windows_path, bool indent) const;

  std::optional<Element> DocumentElement() const;
  void SetDocumentElement(const Element& element);

  // The selection language's prefixes (the DOM's "SelectionNamespaces"
  // property): declarations "xmlns:prefix='uri'" separated by white space,
  // either quote. E_INVALIDARG for text that is not such a list; the previous
  // prefixes then stay.
  HRESULT SetSelectionNamespaces(std::wstring_view declarations);
  // The DOM's named properties: "SelectionLanguage" takes "XPath" (the only
  // language there is), "SelectionNamespaces" is SetSelectionNamespaces.
  // E_INVALIDARG for another name or value.
  HRESULT SetProperty(std::wstring_view name, std::wstring_view value);
  // Full XPath 1.0 selection over the document with those prefixes: the
  // selected elements in document order (other node kinds are skipped).
  // Throws DomError(E_FAIL) for an expression that does not compile or uses
  // an unknown prefix.
  std::vector<Element> SelectNodesXPath(std::wstring_view expression) const;
  // Throws DomError for a name that is no XML name.
  Element CreateElement(std::wstring_view name);

  // Changes on every structural change (load, insertion, replacement), so that
  // callers can keep selections between calls.
  std::uint64_t generation() const;

 private:
  friend class Element;
  Document();
  static Element NewElement(const std::shared_ptr<DocumentState>& state, std::wstring_view name);
  std::shared_ptr<DocumentState> state_;
  std::vector<std::pair<std::string, std::string>> selection_namespaces_;
  bool preserve_white_space_ = false;
};

// A handle on one element; it keeps its document alive.
class Element {
 public:
  std::wstring TagName() const;
  // The namespace name the element is in (the DOM's "namespaceURI"); empty
  // for an element in no namespace.
  std::wstring NamespaceUri() const;
  // A new element of the owner document, not yet placed anywhere.
  Element CreateElement(std::wstring_view name) const;
  // First child element whose qualified name is name (a child step of the
  // selection language with a plain name).
  std::optional<Element> SelectSingleNode(std::wstring_view name) const;
  std::vector<Element> SelectNodes(std::wstring_view name) const;
  // Every child node in document order: elements and also text, CDATA,
  // comments and processing instructions.
  std::vector<Node> ChildNodes() const;
  AttributeMap Attributes() const;
  void AppendChild(const Element& child);
  // Puts new_child in the place of old_child, which must be a child of this element.
  void ReplaceChild(const Element& new_child, const Element& old_child);

  // Concatenated text of the element; setting it replaces every child.
  std::wstring Text() const;
  void SetText(std::wstring_view text);
  // An element without a data type holds its text as a string.
  Variant NodeTypedValue() const;
  void PutNodeTypedValue(const Variant& value);

  void SetAttribute(std::wstring_view name, std::wstring_view value);
  std::optional<std::wstring> GetAttribute(std::wstring_view name) const;

  bool operator==(const Element& other) const { return node_ == other.node_; }
  // Changes whenever this element's own child list changes, so that callers
  // can keep a selection of its children between calls.
  std::uint64_t children_version() const;

 private:
  friend class Document;
  Element(std::shared_ptr<DocumentState> state, void* node)
      : state_(std::move(state)), node_(node) {}
  std::shared_ptr<DocumentState> state_;
  void* node_;
};

// One child node: its kind, its DOM name ("#text", "#comment", "#cdata-section",
// the target of a processing instruction, the qualified name of an element) and
// the element itself when it is one.
struct Node {
  NodeType type = NodeType::Other;
  std::wstring name;
  std::optional<Element> element;
};

}  // namespace platform::xml
