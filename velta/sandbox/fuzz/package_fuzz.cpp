// A sandbox package is a tar archive an administrator or a user hands the
// console utility: its members are hashed, its two description files read
// and the indicator document of its files made with a threat name filled in.
// Any archive must be read or refused with the library's error, and the
// document must stay XML whatever the member and threat names hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "platform/base/testing/process_host_root.h"
#include "platform/fs/file.h"
#include "platform/xml/dom.h"
#include "velta/sandbox/sandbox_package.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("sandbox-package-fuzz-"), true);
  (void)root;
  if (platform::fs::WriteFileBytes(L"C:\\package.tar", data, size) != ERROR_SUCCESS) return 0;
  try {
    const sandboxlib::package_hashes hashes = sandboxlib::get_package_hashes(L"C:\\package.tar");
    (void)sandboxlib::read_package_info(L"C:\\package.tar");
    if (hashes.empty()) return 0;
    // The first member's name stands in for a verdict's threat name.
    const std::string document =
        sandboxlib::set_threat_name(sandboxlib::make_openioc(hashes), hashes.begin()->first);
    auto xml = platform::xml::Document::Create();
    if (!xml->LoadBytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()))
      std::abort();
  } catch (const std::exception&) {
    // An archive that does not read is refused.
  }
  return 0;
}
