// Loading of rule files that must be valid against an XML schema: one call
// that loads, validates and turns every failure into error::win32exception
// (source "velta\xmldom") with a readable reason.
#pragma once

#include <memory>
#include <string>

#include "platform/xml/dom.h"
#include "platform/xml/schema.h"

namespace VELTA::xmldom {

// Loads the file, validating it against the schema file (none for an empty
// path). The exception's line tells the step: 48 the schema does not load,
// 57 it cannot be added, 95 the document is invalid or not well-formed.
std::shared_ptr<platform::xml::Document> LoadValidated(const std::wstring& path,
                                                       const std::wstring& schema_path,
                                                       bool preserve_white_space);
// The schema loaded into a collection; null for an empty path.
std::shared_ptr<platform::xml::SchemaCollection> CreateSchemaCache(const std::wstring& schema_path);
// "validation failed:\r\nreason: ...source: ...line  : N", in the ANSI code page.
std::string FormatParseError(const platform::xml::ValidationError& error);

}  // namespace VELTA::xmldom
