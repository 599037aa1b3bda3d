// XML Schema validation for the DOM substitute: a schema collection (the
// XMLSchemaCache) and loading that validates while it parses. Errors carry
// the reason, the text of the offending source line and its number, as the
// DOM's parse error does. External entities, DTDs from outside and network
// access are never loaded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/xml/dom.h"

namespace platform::xml {

// The code of a document that is well-formed but not valid against its schema.
inline constexpr HRESULT XML_E_SCHEMA_INVALID = static_cast<HRESULT>(0xC00CE014u);
// The code of a schema document that is not a usable XML schema.
inline constexpr HRESULT XML_E_SCHEMA_UNUSABLE = static_cast<HRESULT>(0x80004005u);

struct ValidationError {
  HRESULT errorCode = S_OK;
  std::wstring reason;   // ends with "\r\n", as the DOM's parse error reason does
  std::wstring srcText;  // the source line the error is on
  long line = 0;
  long linepos = 0;
};

class SchemaCollection {
 public:
  static std::shared_ptr<SchemaCollection> Create();
  ~SchemaCollection();
  SchemaCollection(const SchemaCollection&) = delete;
  SchemaCollection& operator=(const SchemaCollection&) = delete;

  // Adds a loaded schema document under a target namespace URI ("" for none).
  // S_OK, or XML_E_SCHEMA_UNUSABLE when the document is no valid XML schema
  // (*error then says why), E_INVALIDARG for a second schema of the namespace.
  HRESULT Add(std::wstring_view namespace_uri, const Document& schema,
              ValidationError* error = nullptr);
  std::size_t length() const;

 private:
  SchemaCollection();
  friend bool LoadValidatingBytes(Document&, const std::uint8_t*, std::size_t,
                                  const SchemaCollection*, bool, ValidationError*);
  struct State;
  std::unique_ptr<State> state_;
};

// Loads the file into doc, checking that it is well-formed and, with schemas,
// valid against them. False and *error on failure; doc is then left empty.
bool LoadValidating(Document& doc, std::wstring_view windows_path, const SchemaCollection* schemas,
                    bool preserve_whitespace, ValidationError* error);
bool LoadValidatingBytes(Document& doc, const std::uint8_t* data, std::size_t size,
                         const SchemaCollection* schemas, bool preserve_whitespace,
                         ValidationError* error);

// The text of a line of a document (1-based), without its line break.
std::wstring SourceLine(const std::uint8_t* data, std::size_t size, long line);

}  // namespace platform::xml
