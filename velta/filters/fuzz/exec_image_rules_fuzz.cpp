// Rule documents come with the bases and custom rules from the settings: any
// bytes must give rules (the ones read before a failure) without a crash or a
// throw, and whatever rules they give must compile into a network that
// matches a process.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/exec_image_filter.h"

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
  const VELTA::BL::ExecImageRules rules = VELTA::BL::ExecImageFilter::LoadRules(
      path, size % 2 == 0 ? std::wstring(L"C:\\Data\\filters.xsd") : std::wstring());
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
