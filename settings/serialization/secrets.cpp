#include "settings/serialization/secrets.h"

#include <sstream>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/dpapi.h"

namespace VELTA::Settings {

namespace {

// Binding the blob to the key name keeps a secret from being moved into
// another field of the file.
ByteVector Entropy(const wchar_t* key_name) {
  const std::string name = platform::WideToUtf8(key_name ? key_name : L"");
  return ByteVector(name.begin(), name.end());
}

[[noreturn]] void Fail(const char* what, const wchar_t* key_name) {
  const DWORD code = platform::GetLastError();
  std::ostringstream text;
  text << what << " \"" << platform::WideToUtf8(key_name ? key_name : L"") << "\": 0x" << std::hex
       << code;
  throw SecretProtectionError(text.str(), code);
}

}  // namespace

bool IsProtectedSecret(const ByteVector& stored) {
  return stored.size() > kProtectedSecretMagic.size() &&
         std::equal(kProtectedSecretMagic.begin(), kProtectedSecretMagic.end(), stored.begin());
}

ByteVector ProtectSecret(const ByteVector& clear, const wchar_t* key_name) {
  if (clear.empty()) return {};
  const ByteVector entropy = Entropy(key_name);
  ByteVector blob;
  if (!platform::crypto::CryptProtectData(clear, L"settings secret", &entropy,
                                          platform::crypto::CRYPTPROTECT_UI_FORBIDDEN |
                                              platform::crypto::CRYPTPROTECT_LOCAL_MACHINE,
                                          &blob))
    Fail("cannot protect settings secret", key_name);
  ByteVector stored(kProtectedSecretMagic.begin(), kProtectedSecretMagic.end());
  stored.insert(stored.end(), blob.begin(), blob.end());
  return stored;
}

ByteVector UnprotectSecret(const ByteVector& stored, const wchar_t* key_name) {
  if (!IsProtectedSecret(stored)) return stored;
  const ByteVector entropy = Entropy(key_name);
  const ByteVector blob(stored.begin() + kProtectedSecretMagic.size(), stored.end());
  ByteVector clear;
  if (!platform::crypto::CryptUnprotectData(blob, nullptr, &entropy,
                                            platform::crypto::CRYPTPROTECT_UI_FORBIDDEN, &clear))
    Fail("cannot unprotect settings secret", key_name);
  return clear;
}

}  // namespace VELTA::Settings
