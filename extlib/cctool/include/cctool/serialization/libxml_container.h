// XML back end over libxml2: the whole document is parsed into a small node
// tree, served through the container interface and written back as UTF-8 XML.
// One element per tag (named by the tag name), values as element text, array
// items as "element" children. Byte vectors are Base64 text in this form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "extlib/cctool/include/cctool/serialization/container.h"

namespace cctool::Serialization::Libxml {

// A new root element with the given name and default namespace (none when empty).
std::shared_ptr<IContainer> CreateContainer(const std::wstring& root_name,
                                            const std::wstring& namespace_uri);
// The narrow-character variant, for documents made from narrow text: names
// and wide values are kept in the ANSI code page (narrow values unchanged),
// and converted to UTF-8 when the document is written. For ASCII text it
// writes the same document as the wide variant.
std::shared_ptr<IContainer> CreateContainer(const std::string& root_name,
                                            const std::string& namespace_uri);

// Parses one XML document; raises InvalidDataError for a document that is
// not well-formed (truncated included) or has no root element.
std::shared_ptr<IContainer> LoadContainer(const std::uint8_t* begin, const std::uint8_t* end);

// Name of the root element of a container made by this back end.
std::wstring RootName(const IContainer& container);

}  // namespace cctool::Serialization::Libxml
