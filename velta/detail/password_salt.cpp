#include "velta/detail/password_salt.h"

#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/wincrypt.h"
#include "tool/system/error.h"
#include "velta/detail/storage_api.h"

namespace VELTA::BL::detail {

bool SystemRandomBytes(std::uint8_t* buffer, std::size_t size) {
  using namespace platform::crypto;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContext(&provider, nullptr, nullptr, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return false;
  }
  const bool ok = CryptGenRandom(provider, static_cast<DWORD>(size), buffer) != 0;
  CryptReleaseContext(provider, 0);
  return ok;
}

std::wstring GenerateDefaultPasswordSalt(const RandomBytesSource& source) {
  std::vector<std::uint8_t> bytes(64);
  if (!source || !source(bytes.data(), bytes.size())) {
    DWORD code = platform::GetLastError();
    if (code == ERROR_SUCCESS) code = static_cast<DWORD>(platform::crypto::NTE_FAIL);
    throw error::win32exception(code, kStorageSource, __LINE__,
                                "no random source for the password salt");
  }
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring salt;
  salt.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    salt += kDigits[byte >> 4];
    salt += kDigits[byte & 0xF];
  }
  return salt;
}

}  // namespace VELTA::BL::detail
