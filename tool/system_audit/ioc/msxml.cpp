/*
 * Loads XML through the platform DOM and turns load failures into error::win32exception with one
 * text layout. Schema files are loaded without a cache and registered in a shared one, which then
 * validates documents. A document is read into memory once, searched for a document type
 * declaration and only then parsed, so the search and the parser see the same bytes. Failures
 * found before the parser runs fill the same ValidationError that the parser would fill, so
 * format_parse_error serves them all.
 */
#include "tool/system_audit/ioc/msxml.h"

#include <cstdio>
#include <string>

#include "platform/base/error.h"
#include "platform/fs/file.h"

#include "tool/system/codepage.h"
#include "tool/system/error.h"

namespace system_audit::msxml {
namespace {

constexpr char kSource[] = "tool\\system_audit\\msxml";

// HRESULT is signed and the exception takes a DWORD; the cast keeps the bits, so 0x80004003 stays
// 0x80004003.
DWORD code_of(HRESULT hr) { return static_cast<DWORD>(hr); }

// The DOM's code for a document type declaration, which indicator documents
// may not carry (MSXML 6 prohibits DTDs unless asked to parse them).
constexpr HRESULT kDtdProhibited = static_cast<HRESULT>(0xC00CEE3Bu);

// The line of a document type declaration in the prolog, or 0 when there is
// none. UTF-16 documents are read by their low bytes, which is enough for
// the ASCII markup of a prolog.
long doctype_line(const std::vector<std::uint8_t>& bytes) {
  std::size_t pos = 0;
  std::size_t step = 1;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) pos = 3;
  if (bytes.size() >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) ||
                            (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    step = 2;
    // The first low byte follows the mark: FF FE 3C 00 has its '<' at index 2, FE FF 00 3C at
    // index 3. With a step of 2, only low bytes are read from there on.
    pos = bytes[0] == 0xFF ? 2 : 3;
  }
  auto at = [&](std::size_t i) -> char {
    const std::size_t index = pos + i * step;
    // Reading past the end yields a zero, which matches no character of a searched text, so
    // starts() needs no length check of its own.
    return index < bytes.size() ? static_cast<char>(bytes[index]) : '\0';
  };
  auto starts = [&](const char* text) {
    for (std::size_t i = 0; text[i]; ++i)
      if (at(i) != text[i]) return false;
    return true;
  };
  long line = 1;
  // Moves by characters, not bytes, and is the one place that counts lines, so pos must not be
  // moved in any other way once scanning begins.
  auto advance = [&](std::size_t n) {
    for (std::size_t i = 0; i < n && pos < bytes.size(); ++i) {
      if (bytes[pos] == '\n') ++line;
      pos += step;
    }
  };
  // Also steps over the terminator. When there is none, pos runs to the end of the bytes, the main
  // loop stops and the result is 0; reporting the broken markup is left to the parser.
  auto skip_past = [&](const char* end) {
    while (pos < bytes.size() && !starts(end)) advance(1);
    advance(std::char_traits<char>::length(end));
  };
  while (pos < bytes.size()) {
    const char c = at(0);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      advance(1);
    } else if (starts("<?")) {
      skip_past("?>");
    } else if (starts("<!--")) {
      skip_past("-->");
    } else if (starts("<!DOCTYPE")) {
      // Lines count from 1: an XML declaration, a line feed and then the declaration give 2.
      return line;
    } else {
      // Anything else, normally the root element, ends the prolog, so the body of a large document
      // is not scanned.
      return 0;
    }
  }
  return 0;
}

}  // namespace

std::string hex_code(HRESULT hr) {
  // Eight digits and the terminator are the most that is written; E_POINTER gives "80004003" and
  // S_OK gives "0".
  char text[16];
  std::snprintf(text, sizeof(text), "%x", static_cast<unsigned>(hr));
  return text;
}

void throw_null_pointer() {
  throw platform::xml::DomError(E_POINTER, L"");
}

schema_cache create_schema_cache(const std::vector<schema_location>& schemas) {
  schema_cache cache = platform::xml::SchemaCollection::Create();
  for (const auto& schema : schemas) add_schema_to_cache(cache, schema);
  return cache;
}

void add_schema_to_cache(const schema_cache& cache, const schema_location& schema) {
  // Tested before the cache, so an empty path returns quietly even when the cache is null.
  if (schema.path.empty()) return;
  if (!cache) throw_null_pointer();
  auto doc = platform::xml::Document::Create();
  platform::xml::ValidationError error;
  if (!platform::xml::LoadValidating(*doc, schema.path, nullptr, false, &error))
    throw error::win32exception(code_of(error.errorCode), kSource, 35, format_parse_error(error));
  if (!schema.target_namespace.empty()) {
    const HRESULT hr =
        doc->SetSelectionNamespaces(L"xmlns:tns='" + schema.target_namespace + L"'");
    if (hr < 0)
      throw error::win32exception(code_of(hr), kSource, 48,
                                  "Unable setup property 'SelectionNamespaces'");
  }
  const HRESULT hr = cache->Add(schema.target_namespace, *doc);
  if (hr < 0) throw error::win32exception(code_of(hr), kSource, 57, "Unable to add schema to cache");
}

document attach_schema_collection(const std::wstring& path, const schema_cache& cache) {
  // The DOM of this platform parses without entity expansion and never loads
  // an external DTD or entity, so an indicator document cannot make us read
  // another file or the network.
  auto doc = platform::xml::Document::Create();
  platform::xml::ValidationError error;
  std::vector<std::uint8_t> bytes;
  if (const DWORD read = platform::fs::ReadFileBytes(path, &bytes); read != ERROR_SUCCESS) {
    // As the DOM reports a file it cannot read: through the parse error.
    error.errorCode = HRESULT_FROM_WIN32(read);
    error.reason = platform::Win32MessageText(read) + L"\r\n";
    throw error::win32exception(code_of(error.errorCode), kSource, 89, format_parse_error(error));
  }
  // Has to come before the parse, so that a declaration is reported with its own code, line and
  // source text.
  if (const long line = doctype_line(bytes); line != 0) {
    error.errorCode = kDtdProhibited;
    error.reason = L"DTD is prohibited.\r\n";
    error.line = line;
    error.srcText = platform::xml::SourceLine(bytes.data(), bytes.size(), line);
    throw error::win32exception(code_of(error.errorCode), kSource, 89, format_parse_error(error));
  }
  // A null cache is passed on as a null pointer, which is how a caller asks for a load without
  // schemas.
  if (!platform::xml::LoadValidatingBytes(*doc, bytes.data(), bytes.size(), cache.get(), false,
                                          &error))
    throw error::win32exception(code_of(error.errorCode), kSource, 89, format_parse_error(error));
  return doc;
}

document load_document(const std::wstring& path, const std::vector<schema_location>& schemas) {
  return attach_schema_collection(path, create_schema_cache(schemas));
}

document load_document(const std::wstring& path, const schema_location& schema) {
  return load_document(path, std::vector<schema_location>{schema});
}

std::string format_parse_error(const platform::xml::ValidationError& error) {
  // No line break is added after the reason or the source, which is why an empty one is replaced
  // by "\r\n" and the reasons made in attach_schema_collection end with it.
  std::string text = "validation failed:\r\n";
  text += "reason: ";
  text += error.reason.empty() ? std::string("\r\n") : conv_to_char(error.reason);
  text += "source: ";
  text += error.srcText.empty() ? std::string("\r\n") : conv_to_char(error.srcText);
  text += "line  : ";
  text += std::to_string(error.line);
  return text;
}

std::wstring get_attribute(const platform::xml::Element& node, const std::wstring& name) {
  auto value = node.GetAttribute(name);
  return value ? *value : std::wstring();
}

}  // namespace system_audit::msxml
