#include "tool/xmldom/rule_document.h"

#include "tool/system/error.h"
#include "tool/xmldom/xmldom.h"

namespace msxml {

std::wstring get_named_attribute(const platform::xml::AttributeMap& attributes,
                                 std::wstring_view name) {
  for (const auto& [attribute, value] : attributes) {
    if (attribute == name) return value;
  }
  return std::wstring();
}

}  // namespace msxml

namespace VELTA::xmldom {

void RuleDocumentReader::Fail(HRESULT hr, const char* text, std::source_location where) const {
  throw error::HresultException(hr, source_, static_cast<int>(where.line()), text);
}

std::vector<platform::xml::Element> RuleDocumentReader::SelectRules(
    const std::wstring& path, const std::wstring& schema_path, bool preserve_white_space,
    std::wstring_view kind, std::source_location where) const {
  std::shared_ptr<platform::xml::Document> document =
      LoadValidated(path, schema_path, preserve_white_space);
  if (HRESULT hr = document->SetProperty(L"SelectionLanguage", L"XPath"); hr != S_OK)
    Fail(hr, "Unable setup property 'SelectionLanguage'", where);
  if (!document->DocumentElement()) Fail(E_FAIL, "Unable to get document element", where);
  std::wstring expression = L"//Filters/";
  expression += kind;
  try {
    return document->SelectNodesXPath(expression);
  } catch (const platform::xml::DomError& error) {
    Fail(error.code(), "Unable to get providers nodes", where);
  }
}

platform::xml::AttributeMap RuleDocumentReader::Attributes(const platform::xml::Element& element,
                                                           std::source_location) const {
  return element.Attributes();
}

std::vector<platform::xml::Node> RuleDocumentReader::ChildNodes(
    const platform::xml::Element& element, std::source_location) const {
  return element.ChildNodes();
}

platform::xml::AttributeMap RuleDocumentReader::ChildAttributes(const platform::xml::Node& child,
                                                                std::source_location where) const {
  if (!child.element) Fail(E_FAIL, "Unable to get child attributes", where);
  return child.element->Attributes();
}

}  // namespace VELTA::xmldom
