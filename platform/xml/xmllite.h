// An XmlLite-style forward-only reader over libxml2's text reader, with the
// in-memory stream it reads from. Only what the service's readers use:
// node-by-node reading, names, values and attributes, and the prohibited DTD
// processing (a document type declaration fails the read).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::xml {

// The stream of CreateStreamOnHGlobal: it owns a copy of the bytes.
class MemoryStream {
 public:
  explicit MemoryStream(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

enum XmlNodeType : int {
  XmlNodeType_None = 0,
  XmlNodeType_Element = 1,
  XmlNodeType_Attribute = 2,
  XmlNodeType_Text = 3,
  XmlNodeType_CDATA = 4,
  XmlNodeType_ProcessingInstruction = 7,
  XmlNodeType_Comment = 8,
  XmlNodeType_DocumentType = 10,
  XmlNodeType_Whitespace = 13,
  XmlNodeType_EndElement = 15,
  XmlNodeType_XmlDeclaration = 17,
};

enum XmlReaderProperty : int { XmlReaderProperty_DtdProcessing = 5 };
enum DtdProcessing : int { DtdProcessing_Prohibit = 0, DtdProcessing_Parse = 1 };

// The error of a refused document type declaration (MX_E_... of XmlLite's DTD check).
inline constexpr HRESULT XML_E_DTDPROHIBITED = static_cast<HRESULT>(0xC00CEE3Bu);
// Malformed input, and input nested deeper than kMaxDepth.
inline constexpr HRESULT XML_E_INVALID = static_cast<HRESULT>(0xC00CEE01u);
inline constexpr HRESULT XML_E_TOO_DEEP = static_cast<HRESULT>(0xC00CEE3Du);
inline constexpr int kMaxDepth = 64;

class XmlLiteReader {
 public:
  ~XmlLiteReader();
  XmlLiteReader(const XmlLiteReader&) = delete;
  XmlLiteReader& operator=(const XmlLiteReader&) = delete;

  HRESULT SetProperty(XmlReaderProperty property, std::intptr_t value);
  // Only "utf-8" is accepted as encoding name; E_INVALIDARG otherwise or without a stream.
  HRESULT SetInput(std::shared_ptr<const MemoryStream> stream, const std::wstring& encoding);
  // S_OK with the next node, S_FALSE at the end, an error for malformed input.
  HRESULT Read(XmlNodeType* node_type);
  HRESULT GetLocalName(std::wstring* name) const;
  HRESULT GetQualifiedName(std::wstring* name) const;
  HRESULT GetValue(std::wstring* value) const;
  HRESULT GetAttributeCount(unsigned* count) const;
  // On an element node: whether it is written empty ("<a/>"), so that no end
  // element follows it.
  bool IsEmptyElement() const;
  // S_FALSE when there is no further attribute.
  HRESULT MoveToNextAttribute();

 private:
  friend HRESULT CreateXmlReader(std::unique_ptr<XmlLiteReader>* reader);
  XmlLiteReader() = default;
  struct State;
  std::unique_ptr<State> state_;
  DtdProcessing dtd_ = DtdProcessing_Prohibit;
};

HRESULT CreateXmlReader(std::unique_ptr<XmlLiteReader>* reader);

}  // namespace platform::xml
