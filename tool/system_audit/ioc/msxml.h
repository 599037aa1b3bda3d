// The XML helpers of the IOC engine's readers: a schema cache built from a
// list of schema files, validating loads of documents against it, one text
// for a parse error, and attribute reads. Failed calls on an empty object
// raise the DOM's error (platform::xml::DomError) with E_POINTER.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/xml/dom.h"
#include "platform/xml/schema.h"

namespace system_audit::msxml {

// A schema file and the namespace it is registered under in a cache.
struct schema_location {
  std::wstring path;
  std::wstring target_namespace;
};

using schema_cache = std::shared_ptr<platform::xml::SchemaCollection>;
using document = std::shared_ptr<platform::xml::Document>;

// A cache holding every schema of the list, in list order.
schema_cache create_schema_cache(const std::vector<schema_location>& schemas);
// Adds one schema (an empty path is skipped). Raises error::win32exception:
// line 35 for a schema file that does not load, 48 for the namespace property,
// 57 for a schema the cache refuses.
void add_schema_to_cache(const schema_cache& cache, const schema_location& schema);
// A validating document loaded from `path` (against `cache` when there is
// one). External entities and DTDs are never fetched or expanded. Raises
// error::win32exception: line 74 for a cache the document refuses, 82 for a
// file that cannot be read, 89 (with format_parse_error's text) for a document
// that does not parse or validate.
document attach_schema_collection(const std::wstring& path, const schema_cache& cache);
// attach_schema_collection with a cache made of the list (or the one schema).
document load_document(const std::wstring& path, const std::vector<schema_location>& schemas);
document load_document(const std::wstring& path, const schema_location& schema);

// "validation failed:\r\n", "reason: " and the reason (or "\r\n"), "source: "
// and the source text (or "\r\n"), "line  : " and the line.
std::string format_parse_error(const platform::xml::ValidationError& error);

// The attribute's text; empty when it is absent or empty.
std::wstring get_attribute(const platform::xml::Element& node, const std::wstring& name);

// A COM result in lower-case hexadecimal without leading zeros, as the
// readers' log lines write it after "hr=0x".
std::string hex_code(HRESULT hr);

// The DOM's error for a call through an empty object.
[[noreturn]] void throw_null_pointer();

}  // namespace system_audit::msxml
