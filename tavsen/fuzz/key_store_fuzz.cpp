// The driver's key store reads two kinds of outside bytes: the root list the
// service sends with command 40, and the revocation data of the registry value
// "CRL" read at start. The first byte chooses which (even: command 40 with the
// rest; odd: the rest as the CRL value, then a start); either way the store
// then verifies a buffer, clears and stops, so every iteration starts clean.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/kernel/registry.h"
#include "tavsen/sig_key_store.h"

namespace {

const wchar_t kKeyPath[] =
    L"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavsen\\VxsData";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  platform::kernel::RegistryClearForTesting();
  if (data[0] & 1) {
    platform::kernel::RegistrySetValueForTesting(kKeyPath, L"CRL", platform::kernel::REG_BINARY,
                                                 rest);
  }
  if (tavsen::TavsenSigKeyStoreInit(kKeyPath) == STATUS_SUCCESS) {
    if (!(data[0] & 1)) tavsen::TavsenSigHandleLoadKeysCommand(rest.data(), rest.size());
    tavsen::TavsenSigVerifyBuffer(rest.data(), rest.size());
    tavsen::TavsenSigHandleClearKeysCommand();
  }
  tavsen::TavsenSigKeyStoreUninit();
  return 0;
}
