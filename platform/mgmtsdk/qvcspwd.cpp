#include "platform/mgmtsdk/qvcspwd.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/crypto/dpapi.h"

namespace QVCSPWD {
namespace {

// Binds the protected form to the SDK: data protected by another user of the
// data protection does not unprotect here.
const std::vector<BYTE> kEntropy = {'Q', 'V', 'C', 'S', 'P', 'W', 'D', '2'};

int Hand(const std::vector<BYTE>& bytes, void** out, std::size_t* out_size) {
  void* buffer = std::malloc(bytes.empty() ? 1 : bytes.size());
  if (buffer == nullptr) return 8;
  if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
  *out = buffer;
  *out_size = bytes.size();
  return 0;
}

}  // namespace

int ProtectDataLocally(const void* data, std::size_t size, void** out, std::size_t* out_size) {
  if ((data == nullptr && size != 0) || out == nullptr || out_size == nullptr) return 87;
  const auto* bytes = static_cast<const BYTE*>(data);
  std::vector<BYTE> plain(bytes, bytes + size);
  std::vector<BYTE> protected_data;
  if (!platform::crypto::CryptProtectData(
          plain, L"", &kEntropy, platform::crypto::CRYPTPROTECT_UI_FORBIDDEN, &protected_data)) {
    return 13;
  }
  return Hand(protected_data, out, out_size);
}

int UnprotectData(const void* data, std::size_t size, void** out, std::size_t* out_size) {
  if ((data == nullptr && size != 0) || out == nullptr || out_size == nullptr) return 87;
  const auto* bytes = static_cast<const BYTE*>(data);
  std::vector<BYTE> protected_data(bytes, bytes + size);
  std::vector<BYTE> plain;
  if (!platform::crypto::CryptUnprotectData(protected_data, nullptr, &kEntropy,
                                            platform::crypto::CRYPTPROTECT_UI_FORBIDDEN, &plain)) {
    return 13;
  }
  return Hand(plain, out, out_size);
}

void Free(void* buffer) {
  std::free(buffer);
}

}  // namespace QVCSPWD
