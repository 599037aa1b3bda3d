// One element of the caller's document, with the operations the DOM
// container needs; document failures become XmlElementError.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extlib/cctool/src/serialization/msxml_variant.h"
#include "platform/xml/dom.h"

namespace cctool::Serialization::Xml {

class XmlElement {
 public:
  explicit XmlElement(platform::xml::Element element) : element_(std::move(element)) {}

  std::shared_ptr<XmlElement> GetChild(const std::wstring& name) const;
  bool HasChild(const std::wstring& name) const;
  std::shared_ptr<XmlElement> AddChild(const std::wstring& name);

  std::uint32_t GetItemCount() const;
  std::shared_ptr<XmlElement> GetItem(std::uint32_t index) const;
  std::shared_ptr<XmlElement> ReplaceItem(std::uint32_t index);
  void AppendItems(std::uint32_t count);

  void GetValue(ElementValue& value) const;
  void SetValue(const ElementValue& value);

  const platform::xml::Element& element() const { return element_; }

 private:
  // The "element" children, selected again only when the element's child
  // list changed since the last selection, so that walking an array stays linear.
  const std::vector<platform::xml::Element>& Items() const;

  platform::xml::Element element_;
  mutable std::vector<platform::xml::Element> items_;
  mutable std::uint64_t items_version_ = 0;
  mutable bool items_valid_ = false;
};

using XmlElementPtr = std::shared_ptr<XmlElement>;

}  // namespace cctool::Serialization::Xml
