// One element of the caller's document, with the operations the DOM
// container needs; document failures become XmlElementError.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "extlib/cctool/src/serialization/msxml_variant.h"
#include "platform/xml/dom.h"

namespace cctool::Serialization::Xml {

class XmlElement {
 public:
  explicit XmlElement(platform::xml::Element element) : element_(std::move(element)) {}

  XmlElement GetChild(std::wstring_view name) const;
  bool HasChild(std::wstring_view name) const;
  XmlElement AddChild(std::wstring_view name);

  std::uint32_t GetItemCount() const;
  XmlElement GetItem(std::uint32_t index) const;
  XmlElement ReplaceItem(std::uint32_t index);
  void AppendItems(std::uint32_t count);

  void GetValue(ElementValue& value) const;
  void SetValue(const ElementValue& value);

  // GetChild(name).GetValue(value) and GetItem(index).GetValue(value), with
  // the same errors, without a handle on the child.
  void GetChildValue(std::wstring_view name, ElementValue& value) const;
  void GetItemValue(std::uint32_t index, ElementValue& value) const;
  // The first child of that name, if any; never throws.
  std::optional<XmlElement> FindChild(std::wstring_view name) const;
  // The child's value when the child is present and its text reads as the
  // kind value holds; false otherwise. Never throws for the bool, string and
  // 64-bit kinds (the only ones whose refusal is not the platform's error).
  bool TryGetChildValue(std::wstring_view name, ElementValue& value) const;

  const platform::xml::Element& element() const { return element_; }

 private:
  // The "element" children, selected again only when the element's child
  // list changed since the last selection, so that walking an array stays linear.
  const std::vector<platform::xml::Element>& Items() const;
  const platform::xml::Element& Item(std::uint32_t index) const;

  platform::xml::Element element_;
  mutable std::vector<platform::xml::Element> items_;
  mutable std::uint64_t items_version_ = 0;
  mutable bool items_valid_ = false;
};

}  // namespace cctool::Serialization::Xml
