/*
 * Adapts libxml2's pull reader to an XmlLite-like interface that returns HRESULTs. SetInput builds
 * a new State around the stream, Read moves from node to node, and the getters describe the node
 * or attribute the reader stands on. A read error is remembered in State, so later reads keep
 * failing until SetInput supplies new input.
 */
#include "platform/xml/xmllite.h"

#include <libxml/xmlreader.h>

#include "platform/base/text.h"

namespace platform::xml {

// Holds the stream next to the reader so the bytes live as long as the parser that reads them. The
// destructor body runs before the members go, so the stream is still there while the reader is
// freed.
struct XmlLiteReader::State {
  std::shared_ptr<const MemoryStream> stream;
  xmlTextReaderPtr reader = nullptr;
  bool on_attribute = false;
  bool failed = false;
  // Asking the reader for its document makes the document ours to free.
  xmlDocPtr doc = nullptr;
  ~State() {
    if (reader != nullptr) xmlFreeTextReader(reader);
    if (doc != nullptr) xmlFreeDoc(doc);
  }
};

namespace {

std::wstring Text(const xmlChar* text) {
  return text == nullptr ? std::wstring() : Utf8ToWide(reinterpret_cast<const char*>(text));
}

// Parse errors go to the read result, never to stderr.
void IgnoreError(void*, const char*, xmlParserSeverities, xmlTextReaderLocatorPtr) {}

}  // namespace

// Defined here because the unique_ptr needs the complete State to destroy it.
XmlLiteReader::~XmlLiteReader() = default;

HRESULT CreateXmlReader(std::unique_ptr<XmlLiteReader>* reader) {
  if (reader == nullptr) return E_POINTER;
  // The constructor is private and open to this friend only, so make_unique could not call it.
  reader->reset(new XmlLiteReader());
  return S_OK;
}

HRESULT XmlLiteReader::SetProperty(XmlReaderProperty property, std::intptr_t value) {
  if (property != XmlReaderProperty_DtdProcessing) return E_INVALIDARG;
  if (value != DtdProcessing_Prohibit && value != DtdProcessing_Parse) return E_INVALIDARG;
  // Kept outside State, so the setting survives a later SetInput.
  dtd_ = static_cast<DtdProcessing>(value);
  return S_OK;
}

HRESULT XmlLiteReader::SetInput(std::shared_ptr<const MemoryStream> stream,
                                const std::wstring& encoding) {
  if (!stream) return E_INVALIDARG;
  if (encoding != L"utf-8" && encoding != L"UTF-8") return E_INVALIDARG;
  // Built aside and moved into state_ at the end; a refused argument or failed creation leaves the
  // previous input in place.
  auto state = std::make_unique<State>();
  state->stream = std::move(stream);
  const auto& bytes = state->stream->bytes();
  if (bytes.empty()) {
    // Nothing to read: the first Read reports the missing root element.
    state->failed = true;
    state_ = std::move(state);
    return S_OK;
  }
  // Never the network, never external entities or a loaded DTD: the
  // documents are outside input.
  state->reader = xmlReaderForMemory(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<int>(bytes.size()), nullptr, "UTF-8",
                                     XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (state->reader == nullptr) return E_OUTOFMEMORY;
  xmlTextReaderSetErrorHandler(state->reader, &IgnoreError, nullptr);
  state_ = std::move(state);
  return S_OK;
}

HRESULT XmlLiteReader::Read(XmlNodeType* node_type) {
  if (!state_) return E_FAIL;
  if (state_->failed) return XML_E_INVALID;
  if (state_->on_attribute) {
    // Returns from the attribute to its element, so that reading goes on from the element and
    // on_attribute is correct for the next node.
    xmlTextReaderMoveToElement(state_->reader);
    state_->on_attribute = false;
  }
  int rc = xmlTextReaderRead(state_->reader);
  // The reader parses ahead: a document type declaration may already be in
  // the document before its node, or have failed the parse.
  if (state_->doc == nullptr) state_->doc = xmlTextReaderCurrentDoc(state_->reader);
  xmlDocPtr doc = state_->doc;
  // Tested before rc, so a prohibited declaration gives its own error even when the same step also
  // ended or failed the parse.
  if (dtd_ == DtdProcessing_Prohibit && doc != nullptr && doc->intSubset != nullptr) {
    state_->failed = true;
    return XML_E_DTDPROHIBITED;
  }
  if (rc == 0) {
    if (node_type) *node_type = XmlNodeType_None;
    return S_FALSE;
  }
  if (rc < 0) {
    state_->failed = true;
    return XML_E_INVALID;
  }
  const int type = xmlTextReaderNodeType(state_->reader);
  if (type == XML_READER_TYPE_DOCUMENT_TYPE && dtd_ == DtdProcessing_Prohibit) {
    state_->failed = true;
    return XML_E_DTDPROHIBITED;
  }
  // The root has depth 0, so a node at depth 64 still passes and one at 65 fails.
  if (xmlTextReaderDepth(state_->reader) > kMaxDepth) {
    state_->failed = true;
    return XML_E_TOO_DEEP;
  }
  // The cast works because the enumerators share libxml2's numbers. Kinds without an enumerator,
  // such as 14 for significant whitespace, pass through as bare values.
  if (node_type) *node_type = static_cast<XmlNodeType>(type);
  return S_OK;
}

// For empty input the reader is null; libxml2 then returns a null name, which Text turns into an
// empty string with S_OK.
HRESULT XmlLiteReader::GetLocalName(std::wstring* name) const {
  if (!state_ || name == nullptr) return E_FAIL;
  *name = Text(xmlTextReaderConstLocalName(state_->reader));
  return S_OK;
}

HRESULT XmlLiteReader::GetQualifiedName(std::wstring* name) const {
  if (!state_ || name == nullptr) return E_FAIL;
  *name = Text(xmlTextReaderConstName(state_->reader));
  return S_OK;
}

HRESULT XmlLiteReader::GetValue(std::wstring* value) const {
  if (!state_ || value == nullptr) return E_FAIL;
  *value = Text(xmlTextReaderConstValue(state_->reader));
  return S_OK;
}

HRESULT XmlLiteReader::GetAttributeCount(unsigned* count) const {
  if (!state_ || count == nullptr) return E_FAIL;
  const int n = xmlTextReaderAttributeCount(state_->reader);
  if (n < 0) return XML_E_INVALID;
  *count = static_cast<unsigned>(n);
  return S_OK;
}

// Must be asked before MoveToNextAttribute, since it answers false while the reader stands on an
// attribute.
bool XmlLiteReader::IsEmptyElement() const {
  return state_ && state_->reader != nullptr && !state_->on_attribute &&
         xmlTextReaderIsEmptyElement(state_->reader) == 1;
}

HRESULT XmlLiteReader::MoveToNextAttribute() {
  if (!state_) return E_FAIL;
  // The flag picks between first and next attribute. After S_FALSE the reader stays on the last
  // attribute, so another call gives S_FALSE again.
  const int rc = state_->on_attribute ? xmlTextReaderMoveToNextAttribute(state_->reader)
                                      : xmlTextReaderMoveToFirstAttribute(state_->reader);
  if (rc < 0) return XML_E_INVALID;
  if (rc == 0) return S_FALSE;
  state_->on_attribute = true;
  return S_OK;
}

}  // namespace platform::xml
