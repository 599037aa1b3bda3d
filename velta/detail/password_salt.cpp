/*
 * Produces the salt text for the product password. GenerateDefaultPasswordSalt asks its byte
 * source, by default the system provider, for 64 bytes and spells them in hexadecimal. When the
 * source is empty or fails, it turns to the registry value, and when that is missing, malformed or
 * unreadable, to the built-in constant, so the caller gets a text in every one of these cases.
 */
#include "velta/detail/password_salt.h"

#include <cwctype>
#include <exception>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/wincrypt.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL::detail {

bool SystemRandomBytes(std::uint8_t* buffer, std::size_t size) {
  using namespace platform::crypto;
  HCRYPTPROV provider = 0;
  if (!CryptAcquireContext(&provider, nullptr, nullptr, PROV_RSA_FULL,
                           CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
    return false;
  }
  // The result is kept in a variable so that the provider is released on failure too.
  const bool ok = CryptGenRandom(provider, static_cast<DWORD>(size), buffer) != 0;
  CryptReleaseContext(provider, 0);
  return ok;
}

namespace {

constexpr wchar_t kSaltEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

bool IsFallbackSalt(const std::wstring& text) {
  return text.size() == 64 &&
         text.find_first_not_of(L"0123456789ABCDEFabcdef") == std::wstring::npos;
}

}  // namespace

std::wstring ConfiguredFallbackPasswordSalt() {
  try {
    if (winapi::reg_key_exists(HKEY_LOCAL_MACHINE, kSaltEnvironmentKey)) {
      winapi::scoped_reg_key key(winapi::reg_open_key_checked(
          HKEY_LOCAL_MACHINE, kSaltEnvironmentKey, platform::registry::KEY_READ));
      bool found = false;
      std::wstring value = winapi::reg_query_string(key, L"PasswordFallbackSalt", found);
      if (found && IsFallbackSalt(value)) {
        for (wchar_t& c : value) c = static_cast<wchar_t>(std::towupper(c));
        return value;
      }
      // A missing value is normal and passes silently; only one that is present but malformed is
      // logged.
      if (found) {
        VELTA_BL_LOG(200) << "PasswordFallbackSalt is not 64 hexadecimal characters";
      }
    }
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Unable to read PasswordFallbackSalt value: " << e.what();
  }
  return kDefaultFallbackPasswordSalt;
}

std::wstring GenerateDefaultPasswordSalt(const RandomBytesSource& source) {
  std::vector<std::uint8_t> bytes(64);
  // The empty function is tested first, since calling an empty std::function throws.
  if (!source || !source(bytes.data(), bytes.size())) {
    VELTA_BL_LOG(300) << "GenerateDefaultPasswordSalt: no random source (error 0x" << std::hex
                      << platform::GetLastError() << "), the configured fallback salt is used";
    return ConfiguredFallbackPasswordSalt();
  }
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring salt;
  salt.reserve(bytes.size() * 2);
  // High half first: byte 0xA7 becomes "a7", so 64 bytes give 128 characters.
  for (const std::uint8_t byte : bytes) {
    salt += kDigits[byte >> 4];
    salt += kDigits[byte & 0xF];
  }
  return salt;
}

}  // namespace VELTA::BL::detail
