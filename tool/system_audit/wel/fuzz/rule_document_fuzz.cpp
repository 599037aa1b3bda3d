// A rule document is read from the data folder: any bytes must either fail
// the load with an exception or give a rule set that matches records.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "tool/system_audit/wel/event_record.h"
#include "tool/system_audit/wel/wel_event_filter.h"

namespace {

void UseOwnHostRoot() {
  static const bool done = [] {
    const auto& root = platform::testing::UseProcessHostRoot("rule-document-fuzz-");
    std::filesystem::copy_file(WEL_SCHEMA, root / "c" / "wel.xsd",
                               std::filesystem::copy_options::overwrite_existing);
    return true;
  }();
  (void)done;
}

system_audit::wel::event_record Record(const wchar_t* id, const wchar_t* p7) {
  system_audit::wel::event_record r;
  r.add(L"ostype", L"Vista+");
  r.add(L"channel", L"Security");
  r.add(L"evtid", id);
  r.add(L"provider", L"Microsoft-Windows-Security-Auditing");
  r.add(L"p7", p7);
  r.add(L"p8", L"#x");
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  UseOwnHostRoot();
  if (platform::fs::WriteFileBytes(L"C:\\rules.xml", data, size) != ERROR_SUCCESS) return 0;
  try {
    const system_audit::wel::event_filter rules(L"C:\\rules.xml", L"C:\\wel.xsd");
    for (const wchar_t* id : {L"1", L"4624", L"4625"}) {
      rules.match(Record(id, L"a"));
      rules.match(Record(id, L"*"));
    }
    rules.channels();
    rules.has_event_id(4624);
  } catch (const std::exception&) {
    // Refused documents are refused as a whole.
  }
  return 0;
}
