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

XmlElement XmlElement::GetChild(std::wstring_view name) const {
  try {
    auto child = element_.SelectSingleNode(name);
    if (!child) throw XmlElementError("Child not found", __FILE__, __LINE__);
    return XmlElement(std::move(*child));
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

bool XmlElement::HasChild(std::wstring_view name) const {
  try {
    return element_.SelectSingleNode(name).has_value();
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

std::optional<XmlElement> XmlElement::FindChild(std::wstring_view name) const {
  try {
    if (auto child = element_.SelectSingleNode(name)) return XmlElement(std::move(*child));
  } catch (const DomError&) {
  }
  return std::nullopt;
}

XmlElement XmlElement::AddChild(std::wstring_view name) {
  try {
    // A new element of the owner document, in place of the first one of the
    // same name or at the end.
    Element created = element_.CreateElement(name);
    if (auto existing = element_.SelectSingleNode(name)) {
      element_.ReplaceChild(created, *existing);
    } else {
      element_.AppendChild(created);
    }
    return XmlElement(std::move(created));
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

const Element& XmlElement::Item(std::uint32_t index) const {
  const auto& items = Items();
  if (index >= items.size()) throw XmlElementError("Array index out of range", __FILE__, __LINE__);
  return items[index];
}

std::uint32_t XmlElement::GetItemCount() const {
  return static_cast<std::uint32_t>(Items().size());
}

XmlElement XmlElement::GetItem(std::uint32_t index) const {
  try {
    return XmlElement(Item(index));
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}

XmlElement XmlElement::ReplaceItem(std::uint32_t index) {
  try {
    const Element old = Item(index);
    Element created = element_.CreateElement(kItemName);
    element_.ReplaceChild(created, old);
    // Our own change is the only one since the selection: keep it current.
    items_[index] = created;
    items_version_ = element_.children_version();
    return XmlElement(std::move(created));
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

namespace {
void ReadDomElementValue(const Element& element, ElementValue& value) {
  try {
    if (!FromVariant(element.NodeTypedValue(), value))
      throw XmlElementError("Failed to extract value", __FILE__, __LINE__);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
}
}  // namespace

void XmlElement::GetValue(ElementValue& value) const {
  ReadDomElementValue(element_, value);
}

void XmlElement::GetChildValue(std::wstring_view name, ElementValue& value) const {
  std::optional<Element> child;
  try {
    child = element_.SelectSingleNode(name);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
  if (!child) throw XmlElementError("Child not found", __FILE__, __LINE__);
  ReadDomElementValue(*child, value);
}

void XmlElement::GetItemValue(std::uint32_t index, ElementValue& value) const {
  const Element* item = nullptr;
  try {
    item = &Item(index);
  } catch (const DomError& e) {
    Raise(e, __FILE__, __LINE__);
  }
  ReadDomElementValue(*item, value);
}

bool XmlElement::TryGetChildValue(std::wstring_view name, ElementValue& value) const {
  try {
    const auto child = element_.SelectSingleNode(name);
    return child && FromVariant(child->NodeTypedValue(), value);
  } catch (const DomError&) {
    return false;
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
