/*
 * Loads a filter-rule document, selects its rule elements by XPath and hands out their attributes
 * and children. SelectRules comes first; the elements it returns are the input to Attributes and
 * ChildNodes, and the nodes from ChildNodes go to ChildAttributes. Failures detected here go
 * through Fail, which joins the reader's source name with the line the caller passed in.
 */
#include "tool/xmldom/rule_document.h"

#include "tool/system/error.h"
#include "tool/xmldom/xmldom.h"

namespace msxml {

// Names are compared exactly, case included. An absent attribute and one with an empty value give
// the same result, so callers cannot tell them apart here.
std::wstring get_named_attribute(const platform::xml::AttributeMap& attributes,
                                 std::wstring_view name) {
  for (const auto& [attribute, value] : attributes) {
    if (attribute == name) return value;
  }
  return std::wstring();
}

}  // namespace msxml

namespace VELTA::xmldom {

void RuleDocumentReader::Fail(HRESULT hr, const char* text, int line) const {
  throw error::HresultException(hr, source_, line, text);
}

std::vector<platform::xml::Element> RuleDocumentReader::SelectRules(const std::wstring& path,
                                                                    const std::wstring& schema_path,
                                                                    bool preserve_white_space,
                                                                    std::wstring_view kind,
                                                                    int line) const {
  std::shared_ptr<platform::xml::Document> document =
      LoadValidated(path, schema_path, preserve_white_space);
  if (HRESULT hr = document->SetProperty(L"SelectionLanguage", L"XPath"); hr != S_OK)
    Fail(hr, "Unable setup property 'SelectionLanguage'", line);
  if (!document->DocumentElement()) Fail(E_FAIL, "Unable to get document element", line);
  // The kind is appended unchanged and becomes part of the XPath: L"Image" gives
  // "//Filters/Image", which matches Image elements directly under a Filters element at any depth.
  std::wstring expression = L"//Filters/";
  expression += kind;
  try {
    return document->SelectNodesXPath(expression);
  } catch (const platform::xml::DomError& error) {
    // The DOM's own exception is replaced so that callers see one type, with the original code
    // kept. Fail does not return, so no value is needed after it.
    Fail(error.code(), "Unable to get providers nodes", line);
  }
}

platform::xml::AttributeMap RuleDocumentReader::Attributes(const platform::xml::Element& element,
                                                           int) const {
  return element.Attributes();
}

std::vector<platform::xml::Node> RuleDocumentReader::ChildNodes(
    const platform::xml::Element& element, int) const {
  return element.ChildNodes();
}

platform::xml::AttributeMap RuleDocumentReader::ChildAttributes(const platform::xml::Node& child,
                                                                int line) const {
  // The element pointer is empty for nodes such as comments and text, so it has to be tested
  // before it is followed.
  if (!child.element) Fail(E_FAIL, "Unable to get child attributes", line);
  return child.element->Attributes();
}

}  // namespace VELTA::xmldom
