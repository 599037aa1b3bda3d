// Rule documents come with the bases and custom rules from the settings: any
// bytes must give rules (the ones read before a failure) without a crash or a
// throw, and whatever rules they give must compile into a network that
// matches a process. The same bytes also go through the load-image reader,
// whose exclusion entries are read by their own names.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "velta/filters/exec_image_filter.h"
#include "velta/filters/fuzz/rule_document_input.h"
#include "velta/filters/load_image_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto document =
      VELTA::BL::fuzzing::WriteRuleDocument(L"process.include.filters.xml", data, size);
  if (!document) return 0;
  const auto& [path, schema] = *document;
  const VELTA::BL::LoadImageRules image_rules = VELTA::BL::LoadImageFilter::LoadRules(path, schema);
  if (!image_rules.empty()) {
    const VELTA::BL::LoadImageFilter image_filter(image_rules, L"PredefinedExclude");
    VELTA::BL::LoadImageFacts load;
    load.path = L"C:\\WINDOWS\\SYSTEM32\\AMSI.DLL";
    load.cmdline = L"POWERSHELL -C 1";
    image_filter.IsMatched(load);
    image_filter.IsMatched(VELTA::BL::LoadImageFacts{});
  }
  const VELTA::BL::ExecImageRules rules = VELTA::BL::ExecImageFilter::LoadRules(path, schema);
  if (rules.empty()) return 0;
  VELTA::BL::ExecImageFilter filter(rules, L"PredefinedInclude");
  VELTA::BL::ExecImageFacts facts;
  facts.path = L"C:\\WINDOWS\\SYSTEM32\\CMD.EXE";
  facts.cmdline = L"cmd /c echo";
  std::vector<VELTA::BL::ExecImageMatch> matches;
  filter.GetMatchedRules(facts, matches);
  filter.IsMatched(VELTA::BL::ExecImageFacts{});
  return 0;
}
