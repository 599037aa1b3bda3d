// Reading XML documents held in memory: the memory stream, a forward-only
// reader that dispatches elements by local name to handlers, and the event
// template reader built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/xml/xmllite.h"

namespace winapi::eventlog {

struct evt_template_item {
  std::wstring name;
  std::wstring inType;
  std::wstring outType;
};

// The data items of an event template, in document order.
struct evt_template {
  std::vector<evt_template_item> items;
};

}  // namespace winapi::eventlog

// A stream owning a copy of the bytes; E_INVALIDARG error for a null pointer.
std::shared_ptr<const platform::xml::MemoryStream> GetMemoryBufferStream(const void* bytes,
                                                                         std::size_t length);

namespace xml_reader {

class XmlReader {
 public:
  explicit XmlReader(std::shared_ptr<const platform::xml::MemoryStream> stream);
  virtual ~XmlReader();

  bool MoveToNextElement();
  std::wstring GetLocalName() const;
  std::wstring GetQualifiedName() const;
  std::wstring GetValue() const;
  unsigned GetAttributeCount() const;
  // False when there is no further attribute.
  bool MoveToNextAttribute();

 protected:
  template <class Target>
  using ElementHandlers = std::vector<std::pair<std::wstring, std::function<bool(Target&)>>>;
  using AttributeHandlers = std::vector<std::pair<std::wstring, std::wstring*>>;

  // Visits the remaining elements flat, in document order; an element without
  // a handler fails with "undefined node: " and its name.
  template <class Target>
  void ReadElements(const ElementHandlers<Target>& handlers, Target& target) {
    while (MoveToNextElement()) {
      const std::wstring name = GetLocalName();
      bool handled = false;
      for (const auto& [element, handler] : handlers) {
        if (element == name) {
          handler(target);
          handled = true;
          break;
        }
      }
      if (!handled) UndefinedNode(name);
    }
  }
  // Stores the values of the named attributes of the current element.
  void ReadAttributes(const AttributeHandlers& handlers);

 private:
  [[noreturn]] static void UndefinedNode(const std::wstring& name);
  std::unique_ptr<platform::xml::XmlLiteReader> reader_;
};

}  // namespace xml_reader

namespace Xml {

class EventTemplateReader : public xml_reader::XmlReader {
 public:
  using XmlReader::XmlReader;
  void parse(winapi::eventlog::evt_template& target);
};

}  // namespace Xml
