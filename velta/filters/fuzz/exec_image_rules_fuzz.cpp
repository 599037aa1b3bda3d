// Rule documents come with the bases and custom rules from the settings: any
// bytes must give rules (the ones read before a failure) without a crash or a
// throw, and whatever rules they give must compile into a network that
// matches a process. The same bytes also go through the load-image reader,
// whose exclusion entries are read by their own names.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/exec_image_filter.h"
#include "velta/filters/load_image_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::testing::ScopedHostRoot root;
  static const bool prepared = [] {
    platform::fs::CreateDirectories(L"C:\\Data");
    std::ifstream in(FILTERS_SCHEMA, std::ios::binary);
    const std::string schema((std::istreambuf_iterator<char>(in)), {});
    platform::fs::WriteFileBytes(L"C:\\Data\\filters.xsd", schema.data(), schema.size());
    return true;
  }();
  (void)prepared;
  const std::wstring path = L"C:\\Data\\process.include.filters.xml";
  if (platform::fs::WriteFileBytes(path, data, size) != ERROR_SUCCESS) return 0;
  // Odd sizes skip the schema, so that the reader itself sees what a schema
  // would have refused.
  const std::wstring schema =
      size % 2 == 0 ? std::wstring(L"C:\\Data\\filters.xsd") : std::wstring();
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
