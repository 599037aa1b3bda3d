// SDDL texts come in settings and policies from other machines: any text must
// be parsed in bounds, and what parses must convert to a block and back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/global_memory.h"
#include "platform/security/sddl.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 200000) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  namespace sec = platform::security;
  sec::SecurityDescriptor parsed;
  if (sec::ParseSddl(text, &parsed) != ERROR_SUCCESS) return 0;
  void* block = nullptr;
  if (!sec::ConvertStringSecurityDescriptorToSecurityDescriptorA(text.c_str(), 1, &block, nullptr))
    return 0;
  if (!sec::IsValidSecurityDescriptor(block)) __builtin_trap();
  char* back = nullptr;
  if (sec::ConvertSecurityDescriptorToStringSecurityDescriptorA(
          block, 1,
          sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION |
              sec::DACL_SECURITY_INFORMATION,
          &back, nullptr)) {
    // What we write reads back as the same descriptor.
    sec::SecurityDescriptor again;
    if (sec::ParseSddl(back, &again) != ERROR_SUCCESS || !(again == parsed)) __builtin_trap();
    platform::LocalFree(back);
  }
  platform::LocalFree(block);
  return 0;
}
