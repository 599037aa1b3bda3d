// The reading steps every filter-rule document goes through: the validated
// load, the XPath selection of the rule elements "//Filters/<Kind>", the
// attribute maps and the child nodes of each rule element. A failing step
// throws error::HresultException with the step's text, the reader's source
// name and the reader's line, so that a reader can log what failed and keep
// the rules it had read before. The caller's line comes from a default
// argument of __builtin_LINE(), which GCC and clang both fill in at the call
// (clang 14 has no std::source_location with GCC 12's library).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/xml/dom.h"

namespace msxml {

// The attribute's text; empty when the element has no such attribute.
std::wstring get_named_attribute(const platform::xml::AttributeMap& attributes,
                                 std::wstring_view name);

}  // namespace msxml

namespace VELTA::xmldom {

class RuleDocumentReader {
 public:
  // `source`: a static text naming the reader ("velta\execimagefilter").
  explicit RuleDocumentReader(const char* source) : source_(source) {}

  // Loads the document validated against the schema (VELTA::xmldom::LoadValidated,
  // whose own exception passes through), sets "SelectionLanguage" to "XPath"
  // ("Unable setup property 'SelectionLanguage'"), takes the document element
  // ("Unable to get document element") and selects "//Filters/<kind>"
  // ("Unable to get providers nodes").
  std::vector<platform::xml::Element> SelectRules(const std::wstring& path,
                                                  const std::wstring& schema_path,
                                                  bool preserve_white_space, std::wstring_view kind,
                                                  int line = __builtin_LINE()) const;

  // The attributes of a selected rule element ("Unable to get attributes").
  platform::xml::AttributeMap Attributes(const platform::xml::Element& element,
                                         int line = __builtin_LINE()) const;
  // The child nodes of an element ("Unable to get child node").
  std::vector<platform::xml::Node> ChildNodes(const platform::xml::Element& element,
                                              int line = __builtin_LINE()) const;
  // The attributes of a child node; only an element has them, so a comment,
  // a processing instruction or text among the children fails the document
  // ("Unable to get child attributes").
  platform::xml::AttributeMap ChildAttributes(const platform::xml::Node& child,
                                              int line = __builtin_LINE()) const;

  // Throws error::HresultException(hr, source, line, text).
  [[noreturn]] void Fail(HRESULT hr, const char* text, int line) const;

 private:
  const char* source_;
};

}  // namespace VELTA::xmldom
