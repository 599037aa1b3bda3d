/*
 * Wraps bytes held in memory as a stream and walks the XML in them forward, turning each failed
 * reader call into error::HresultException. The constructor prepares the reader, MoveToNextElement
 * advances it, and the getters describe the node it stands on, so what a handler needs must be
 * read before the next move. EventTemplateReader::parse checks the root element itself, then
 * leaves the loop to ReadElements, whose handlers use ReadAttributes to fill one item at a time.
 */
#include "tool/xml_reader/xml_reader.h"

#include "platform/base/text.h"
#include "tool/system/error.h"

namespace {

constexpr const char* kStreamSource = "tool\\xml_reader\\streambuilder";
constexpr const char* kReaderSource = "tool\\xml_reader\\XmlReader";
constexpr const char* kTemplateSource = "tool\\eventlog_metadata\\eventlog_metadata_reader";

// Negative results throw. S_FALSE is 1 and passes, so callers can still use it to detect the end
// of elements or attributes.
void Check(HRESULT hr, const char* text) {
  if (hr < 0) throw error::HresultException(hr, kReaderSource, 0, text);
}

}  // namespace

std::shared_ptr<const platform::xml::MemoryStream> GetMemoryBufferStream(const void* bytes,
                                                                         std::size_t length) {
  // A null pointer is refused even when length is 0; a non-null pointer with length 0 gives an
  // empty stream.
  if (bytes == nullptr) {
    throw error::HresultException(E_INVALIDARG, kStreamSource, 0,
                                  "GetMemoryBufferStream() Invalid arguments.");
  }
  const auto* begin = static_cast<const std::uint8_t*>(bytes);
  return std::make_shared<platform::xml::MemoryStream>(
      std::vector<std::uint8_t>(begin, begin + length));
}

namespace xml_reader {

XmlReader::XmlReader(std::shared_ptr<const platform::xml::MemoryStream> stream) {
  // The order matters: the reader must exist before it is configured, and DTDs are prohibited
  // before any input is attached, so the rule holds from the first node read.
  Check(platform::xml::CreateXmlReader(&reader_), "CreateXmlReader() failed.");
  Check(reader_->SetProperty(platform::xml::XmlReaderProperty_DtdProcessing,
                             platform::xml::DtdProcessing_Prohibit),
        "SetProperty() faild");
  Check(reader_->SetInput(std::move(stream), L"utf-8"),
        "CreateXmlReaderInputWithEncodingName() faild");
}

XmlReader::~XmlReader() = default;

bool XmlReader::MoveToNextElement() {
  if (!reader_) Check(E_POINTER, "MoveToNextElement() failed.");
  for (;;) {
    platform::xml::XmlNodeType type = platform::xml::XmlNodeType_None;
    const HRESULT hr = reader_->Read(&type);
    Check(hr, "MoveToNextElement() failed.");
    // The end of input is tested before the node type, because a read that found no node has no
    // type to act on. Comments, text and end tags just go round the loop again.
    if (hr == S_FALSE) return false;
    if (type == platform::xml::XmlNodeType_Element) return true;
  }
}

std::wstring XmlReader::GetLocalName() const {
  std::wstring text;
  Check(reader_ ? reader_->GetLocalName(&text) : E_POINTER, "GetLocalName() failed.");
  return text;
}

std::wstring XmlReader::GetQualifiedName() const {
  std::wstring text;
  Check(reader_ ? reader_->GetQualifiedName(&text) : E_POINTER, "GetQualifiedName() failed.");
  return text;
}

std::wstring XmlReader::GetValue() const {
  std::wstring text;
  Check(reader_ ? reader_->GetValue(&text) : E_POINTER, "GetValue() failed.");
  return text;
}

unsigned XmlReader::GetAttributeCount() const {
  unsigned count = 0;
  Check(reader_ ? reader_->GetAttributeCount(&count) : E_POINTER, "GetAttributeCount() failed.");
  return count;
}

bool XmlReader::MoveToNextAttribute() {
  const HRESULT hr = reader_ ? reader_->MoveToNextAttribute() : E_POINTER;
  Check(hr, "MoveToNextAttribute() failed.");
  // Three outcomes are kept apart: S_OK gives true, S_FALSE gives false for no further attribute,
  // and an error has already thrown in Check.
  return hr == S_OK;
}

// Attributes without a handler are skipped, and strings whose attribute is absent keep their
// earlier value. The reader is moved onto the attributes, so the element's own name has to be
// taken before this call, as ReadElements does.
void XmlReader::ReadAttributes(const AttributeHandlers& handlers) {
  const unsigned count = GetAttributeCount();
  for (unsigned i = 0; i < count; ++i) {
    if (!MoveToNextAttribute()) break;
    const std::wstring name = GetQualifiedName();
    for (const auto& [attribute, value] : handlers) {
      // The qualified name is compared, so an attribute written "x:name" does not match a handler
      // for "name".
      if (attribute == name) {
        *value = GetValue();
        break;
      }
    }
  }
}

void XmlReader::UndefinedNode(const std::wstring& name) {
  throw error::HresultException(E_FAIL, kReaderSource, 0,
                                "undefined node: " + platform::WideToUtf8(name));
}

}  // namespace xml_reader

namespace Xml {

void EventTemplateReader::parse(winapi::eventlog::evt_template& target) {
  // The target is cleared first, so items from an earlier parse do not survive. If a later element
  // fails, the items read up to then remain in it.
  target = winapi::eventlog::evt_template{};
  if (!MoveToNextElement() || GetLocalName() != L"template") {
    throw error::HresultException(E_FAIL, kTemplateSource, 0,
                                  "Incompatible event template format.");
  }
  const ElementHandlers<winapi::eventlog::evt_template> handlers{
      {L"data",
       [this](winapi::eventlog::evt_template& t) {
         // A new item per element leaves outType empty when the attribute is missing, instead of
         // repeating the previous element's.
         winapi::eventlog::evt_template_item item;
         ReadAttributes(
             {{L"name", &item.name}, {L"inType", &item.inType}, {L"outType", &item.outType}});
         t.items.push_back(std::move(item));
         return true;
       }},
      // Members of a struct are data elements the loop reads like any other.
      {L"struct", [](winapi::eventlog::evt_template&) { return true; }},
  };
  ReadElements(handlers, target);
}

}  // namespace Xml
