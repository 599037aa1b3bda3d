// A YARA rule file comes with a scan task from the server: it is compiled as
// the task compiles it (through an open handle, every include refused), its
// rule set taken and a small sample scanned with tag and identifier hints.
// Any file must compile or be refused with the classifier's exception.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "platform/base/handle.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "tool/system_audit/yara_classifier.h"
#include "tool/system_audit/yara_initializer.h"

namespace {

namespace pfs = platform::fs;

struct Harness {
  Harness() {
    const auto root = platform::testing::UseProcessHostRoot("yara-rules-fuzz-");
    std::ofstream(root / "c" / "sample.bin", std::ios::binary)
        << "MZ\x90 This program cannot be run in DOS mode. evil powershell -enc AAAA";
  }
  system_audit::yara::yara_initializer initializer;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (pfs::WriteFileBytes(L"C:\\rules.yar", data, size) != ERROR_SUCCESS) return 0;
  system_audit::yara::classifier yara;
  try {
    auto compiler = yara.create_compiler();
    HANDLE file = pfs::CreateFileW(L"C:\\rules.yar", pfs::GENERIC_READ, pfs::FILE_SHARE_READ,
                                   nullptr, pfs::OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    try {
      yara.add_rules(compiler.get(), file, "rules.yar",
                     size % 2 ? std::optional<std::string>("ns") : std::nullopt);
    } catch (...) {
      platform::CloseHandle(file);
      throw;
    }
    platform::CloseHandle(file);
    if (yara.take_rules(compiler.get()) == 0) return 0;
    (void)yara.rule_identifiers();
    system_audit::yara::scan_context context(16, 0, 5, "^mal", "evil|demo");
    (void)yara.scan_file("C:\\sample.bin", context);
  } catch (const std::exception&) {
    // Refused rule files are refused as a whole.
  }
  return 0;
}
