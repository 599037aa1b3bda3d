// How every rule module reads a predefined document: the "//Filters/<kind>"
// elements, each turned into one rule, with the rules read before a failure
// kept (Filter::ReadRuleDocument logs the failure).
#pragma once

#include <string>
#include <string_view>

#include "tool/xmldom/rule_document.h"
#include "velta/filters/filter_common.h"

namespace VELTA::BL::Filter {

// `read` (reader, element) gives the shared rule of one element. Never throws.
template <class Rules, class Read>
Rules LoadRuleElements(const std::wstring& path, const std::wstring& schema_path,
                       const char* source, std::wstring_view kind, Read read) {
  Rules rules;
  ReadRuleDocument(path, [&] {
    const VELTA::xmldom::RuleDocumentReader reader(source);
    for (const platform::xml::Element& element :
         reader.SelectRules(path, schema_path, false, kind)) {
      rules.push_back(read(reader, element));
    }
  });
  return rules;
}

}  // namespace VELTA::BL::Filter
