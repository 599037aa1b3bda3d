// XML back end over the DOM: the container is bound to an element of a
// document the caller owns, and every entry is one child element named by the
// tag name. This is the text form of every settings, policy and task file.
#pragma once

#include <memory>

#include "extlib/cctool/include/cctool/error.h"
#include "extlib/cctool/include/cctool/serialization/container.h"
#include "platform/xml/dom.h"

namespace cctool::Serialization {

// A failed document operation or a value that does not read as its kind.
class XmlElementError : public Error {
 public:
  XmlElementError(const char* description, const char* file, int line,
                  const Error* inner = nullptr);
};

namespace Xml {

// A container over an existing element (for files, the document element).
// The element's document must outlive the container tree.
std::shared_ptr<IContainer> CreateContainer(const platform::xml::Element& element);

}  // namespace Xml
}  // namespace cctool::Serialization
