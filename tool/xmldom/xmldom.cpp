/*
 * Loads an XML document under an optional schema and reports each failing step as a Win32
 * exception with a fixed line number. LoadValidated builds the schema collection first through
 * CreateSchemaCache, then loads the document against it. Schema and document errors share one
 * structure, so FormatParseError words both alike.
 */
#include "tool/xmldom/xmldom.h"

#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "tool/system/error.h"

namespace VELTA::xmldom {

namespace {

constexpr const char* kSource = "velta\\xmldom";

// The schema document's parse error in the validation error's form, with the
// offending line of the file.
platform::xml::ValidationError SchemaLoadError(const platform::xml::Document& schema,
                                               const std::wstring& path) {
  const platform::xml::ParseError& parse = schema.parseError();
  platform::xml::ValidationError error;
  error.errorCode = parse.errorCode;
  // FormatParseError adds no break after a reason that has text, so the reason must end with its
  // own.
  error.reason = parse.reason + L"\r\n";
  error.line = parse.line;
  error.linepos = parse.linepos;
  std::vector<std::uint8_t> bytes;
  // The file is read again to quote the offending line. If that fails, the source text stays empty
  // and the report is still made.
  if (platform::fs::ReadFileBytes(path, &bytes) == ERROR_SUCCESS) {
    error.srcText = platform::xml::SourceLine(bytes.data(), bytes.size(), parse.line);
  }
  return error;
}

}  // namespace

std::string FormatParseError(const platform::xml::ValidationError& error) {
  std::string text = "validation failed:\r\n";
  text += "reason: ";
  // An empty field is replaced by a line break so that the next label starts on a new line. A
  // field with text is copied as it is, so its own ending decides where the next label stands.
  text += error.reason.empty() ? std::string("\r\n") : platform::WideToAnsi(error.reason);
  text += "source: ";
  text += error.srcText.empty() ? std::string("\r\n") : platform::WideToAnsi(error.srcText);
  text += "line  : ";
  text += std::to_string(error.line);
  return text;
}

std::shared_ptr<platform::xml::SchemaCollection> CreateSchemaCache(
    const std::wstring& schema_path) {
  // Null means "no schema" to LoadValidated, not a failure.
  if (schema_path.empty()) return nullptr;
  auto schema = platform::xml::Document::Create();
  if (!schema->Load(schema_path)) {
    platform::xml::ValidationError error = SchemaLoadError(*schema, schema_path);
    error::throw_win32_error(static_cast<DWORD>(error.errorCode), kSource, 48,
                             FormatParseError(error));
  }
  auto cache = platform::xml::SchemaCollection::Create();
  // Anything but S_OK counts as a failure here, including other success codes.
  if (HRESULT hr = cache->Add(L"", *schema); hr != S_OK) {
    error::throw_win32_error(static_cast<DWORD>(hr), kSource, 57, "Unable to add schema to cache");
  }
  return cache;
}

std::shared_ptr<platform::xml::Document> LoadValidated(const std::wstring& path,
                                                       const std::wstring& schema_path,
                                                       bool preserve_white_space) {
  auto document = platform::xml::Document::Create();
  // External entities stay unresolved: rule files must not pull in other content.
  std::shared_ptr<platform::xml::SchemaCollection> cache = CreateSchemaCache(schema_path);
  platform::xml::ValidationError error;
  // The collection is passed as a plain pointer, null without a schema; the local shared pointer
  // keeps it alive during the call. The load fills the error structure that the exception is built
  // from.
  if (!platform::xml::LoadValidating(*document, path, cache.get(), preserve_white_space, &error)) {
    error::throw_win32_error(static_cast<DWORD>(error.errorCode), kSource, 95,
                             FormatParseError(error));
  }
  return document;
}

}  // namespace VELTA::xmldom
