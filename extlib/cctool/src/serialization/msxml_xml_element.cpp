#include "extlib/cctool/src/serialization/msxml_xml_element.h"

#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::Serialization {

XmlElementError::XmlElementError(const char* description, const char* file, int line,
                                 const Error* inner)
    : Error(ErrorContextPtr(new ErrorContext("XmlElementError", 0, 0,
                                             description ? description : "", file, line)),
            inner) {}

namespace Xml {

using platform::xml::DomError;
using platform::xml::Element;

namespace {
constexpr wchar_t kItemName[] = L"element";

[[noreturn]] void Raise(const DomError& e, const char* file, int line) {
  throw XmlElementError(conv_to_char(e.description()).c_str(), file, line);
}
}  // namespace

XmlElementPtr XmlElement::GetChild(const std::wstring& name) const {
  try {
    auto child = element_.SelectSingleNode(name);
    if (!child) throw XmlElementError("Child not found", __FILE__, __LINE__);
    return std::make_shared<XmlElement>(*child);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

bool XmlElement::HasChild(const std::wstring& name) const {
  try {
    return element_.SelectSingleNode(name).has_value();
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

XmlElementPtr XmlElement::AddChild(const std::wstring& name) {
  try {
    // A new element of the owner document, in place of the first one of the
    // same name or at the end.
    Element created = element_.CreateElement(name);
    if (auto existing = element_.SelectSingleNode(name)) {
      element_.ReplaceChild(created, *existing);
    } else {
      element_.AppendChild(created);
    }
    return std::make_shared<XmlElement>(created);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

const std::vector<Element>& XmlElement::Items() const {
  if (!items_valid_ || items_version_ != element_.children_version()) {
    items_ = element_.SelectNodes(kItemName);
    items_version_ = element_.children_version();
    items_valid_ = true;
  }
  return items_;
}

std::uint32_t XmlElement::GetItemCount() const {
  return static_cast<std::uint32_t>(Items().size());
}

XmlElementPtr XmlElement::GetItem(std::uint32_t index) const {
  try {
    const auto& items = Items();
    if (index >= items.size())
      throw XmlElementError("Array index out of range", __FILE__, __LINE__);
    return std::make_shared<XmlElement>(items[index]);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

XmlElementPtr XmlElement::ReplaceItem(std::uint32_t index) {
  try {
    Items();
    if (index >= items_.size())
      throw XmlElementError("Array index out of range", __FILE__, __LINE__);
    Element created = element_.CreateElement(kItemName);
    element_.ReplaceChild(created, items_[index]);
    // Our own change is the only one since the selection: keep it current.
    items_[index] = created;
    items_version_ = element_.children_version();
    return std::make_shared<XmlElement>(created);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

void XmlElement::AppendItems(std::uint32_t count) {
  try {
    for (std::uint32_t i = 0; i < count; ++i)
      element_.AppendChild(element_.CreateElement(kItemName));
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

void XmlElement::GetValue(ElementValue& value) const {
  try {
    if (!FromVariant(element_.NodeTypedValue(), value))
      throw XmlElementError("Failed to extract value", __FILE__, __LINE__);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

void XmlElement::SetValue(const ElementValue& value) {
  try {
    element_.PutNodeTypedValue(ToVariant(value));
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

}  // namespace Xml
}  // namespace cctool::Serialization
