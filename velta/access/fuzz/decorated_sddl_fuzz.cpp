// Product and service rights come from the server's settings as decorated
// SDDL ("<" stored SID "|" account name ">" for an account): every text must
// be undecorated (names looked up, unknown ones keeping their SID, a
// malformed decoration refused) into a text the access manager hands to the
// SDDL parser, which must parse or refuse it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "platform/base/global_memory.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/base/text.h"
#include "platform/security/sddl.h"
#include "velta/access/decorated_sddl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool root = (platform::testing::UseProcessHostRoot("decorated-sddl-fuzz-"), true);
  (void)root;
  const auto decorated = platform::TryUtf8ToWide(std::string(data, data + size));
  if (!decorated) return 0;
  std::string sddl;
  try {
    VELTA::BL::UndecorateSddl(*decorated, sddl);
  } catch (const std::exception&) {
    return 0;  // a malformed decoration: the settings are refused
  }
  void* descriptor = nullptr;
  if (platform::security::ConvertStringSecurityDescriptorToSecurityDescriptorA(
          sddl.c_str(), 1, &descriptor, nullptr)) {
    platform::LocalFree(descriptor);
  }
  return 0;
}
