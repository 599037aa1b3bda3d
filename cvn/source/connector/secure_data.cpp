/*
 * Moves secret bytes between three forms: encrypted with the product's key pair, protected by the
 * management SDK, and open. The product's keys are imported anew for each operation, the public
 * one to encrypt and the private one to decrypt, while local protection is left to the SDK. The
 * operations replace the caller's buffer, report failure by returning false and accept an empty
 * buffer as already done. After a successful decryption or unprotection the caller holds open
 * bytes and has to wipe them.
 */
#include "connector/secure_data.h"

#include "platform/base/error.h"
#include "platform/crypto/dpapi.h"
#include "platform/mgmtsdk/qvcspwd.h"
#include "tool/crypt/encryption.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/error.h"

namespace VELTA::CVN {
namespace {

namespace crypto = platform::crypto;

constexpr wchar_t kProviderName[] = L"Microsoft Strong Cryptographic Provider";

// CRYPT_VERIFYCONTEXT asks for no stored key container, which suffices because the keys are
// imported from blobs, and CRYPT_SILENT keeps the provider from showing any window. On success the
// context takes over the handle.
bool OpenProvider(tool::crypt::crypt_context& context) {
  crypto::HCRYPTPROV provider = 0;
  if (!crypto::CryptAcquireContext(&provider, nullptr, kProviderName, crypto::PROV_RSA_FULL,
                                   crypto::CRYPT_VERIFYCONTEXT | crypto::CRYPT_SILENT)) {
    return false;
  }
  context.reset(provider);
  return true;
}

// Replaces the data by the SDK's answer; the bytes it had and the SDK's own
// copy are wiped before they are let go (one of the two is a password).
template <class Call>
bool CallSdk(Call&& call, SecureData::Bytes& data) {
  void* out = nullptr;
  std::size_t out_size = 0;
  // The SDK reports success as 0; on any other result the data is not replaced.
  if (call(data.data(), data.size(), &out, &out_size) != 0) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(out);
  // The order matters: copy the answer, wipe the SDK's block while it is still allocated, then
  // return it through the SDK's own Free.
  SecureData::Bytes answer(bytes, bytes + out_size);
  tool::secure_zero(out, out_size);
  QVCSPWD::Free(out);
  tool::secure_wipe_buffer(data);
  data = std::move(answer);
  return true;
}

}  // namespace

// Runs on each way out of a scope, early returns and exceptions included. Declare the guard after
// the buffer it is given, so that it is destroyed first.
OpenPassword::~OpenPassword() {
  tool::secure_wipe_buffer(bytes_);
}

SecureData::SecureData(const TracerProvider& tracer,
                       std::shared_ptr<Facade::CryptoKeyProvider> keys)
    : TracerProvider(tracer), keys_(std::move(keys)) {}

bool SecureData::ImportPublicKey(tool::crypt::key_handle& key) const {
  Bytes blob;
  if (keys_->GetPublicCryptoKeyForSettings(blob) != 0) {
    Log(LogLevel::kError) << "Cant get public key buffer from product";
    return false;
  }
  tool::crypt::crypt_context context;
  if (!OpenProvider(context)) {
    Log(LogLevel::kError) << "Cant open provider crypto provider";
    return false;
  }
  if (blob.empty()) {
    Log(LogLevel::kError) << "key's buffer is empty";
    return false;
  }
  if (!context.import_key(key, blob.data(), static_cast<DWORD>(blob.size()))) {
    Log(LogLevel::kError) << "Cant import key from buffer. Error: " << platform::GetLastError();
    return false;
  }
  return true;
}

// The private key arrives protected by DPAPI and is opened only for the import.
// CRYPTPROTECT_UI_FORBIDDEN makes the call fail where it would otherwise have to prompt.
bool SecureData::ImportPrivateKey(tool::crypt::key_handle& key) const {
  Bytes protected_blob;
  if (keys_->GetPrivateCryptoKeyForSettingsProtected(protected_blob) != 0) {
    Log(LogLevel::kError) << "Cant get private key buffer";
    return false;
  }
  Bytes blob;
  if (!tool::crypt::dpapi::Unprotect(protected_blob, blob,
                                     platform::crypto::CRYPTPROTECT_UI_FORBIDDEN)) {
    Log(LogLevel::kError) << "Cant unprotect private key's data";
    return false;
  }
  // From here the open key belongs to this buffer and blob is moved from, so the size check and
  // the import must use wipe_on_exit.
  tool::secure_buffer wipe_on_exit(std::move(blob));
  tool::crypt::crypt_context context;
  if (!OpenProvider(context)) {
    Log(LogLevel::kError) << "Cant open provider";
    return false;
  }
  if (wipe_on_exit.size() == 0) {
    Log(LogLevel::kError) << "key's buffer is empty";
    return false;
  }
  if (!context.import_key(key, wipe_on_exit.data(), static_cast<DWORD>(wipe_on_exit.size()))) {
    Log(LogLevel::kError) << "Cant import key from buffer Error: " << platform::GetLastError();
    return false;
  }
  return true;
}

bool SecureData::EncryptByProductKey(Bytes& data) const {
  // Returning before the key import lets an unset password pass even when the product has no key
  // to offer.
  if (data.empty()) return true;
  tool::crypt::key_handle key;
  if (!ImportPublicKey(key)) {
    Log(LogLevel::kError) << "Cannot get public key from product";
    return false;
  }
  try {
    // The cipher is built in a separate buffer, so a throwing Encrypt leaves data as it was. The
    // open bytes are wiped before the move, which would otherwise release their memory with the
    // content still in it.
    Bytes cipher =
        tool::crypt::encryption::Encrypt(key, tool::secure_buffer(data.data(), data.size()), true);
    tool::secure_wipe_buffer(data);  // the open password
    data = std::move(cipher);
  } catch (const error::win32exception& error) {
    Log(LogLevel::kError) << "Cant encrypt by product key. Error: " << error.code();
    return false;
  }
  return true;
}

bool SecureData::DecryptByProductKey(Bytes& data) const {
  if (data.empty()) return true;
  tool::crypt::key_handle key;
  if (!ImportPrivateKey(key)) return false;
  try {
    // Decrypt fills a buffer of its own, so data still holds the cipher when a win32exception
    // turns into false.
    const tool::secure_buffer plain = tool::crypt::encryption::Decrypt(key, data, true);
    data.assign(plain.data(), plain.data() + plain.size());
  } catch (const error::win32exception& error) {
    Log(LogLevel::kError) << "Cant decrypt by product key. Error: " << error.code();
    return false;
  }
  return true;
}

bool SecureData::ProtectLocally(Bytes& data) const {
  if (data.empty()) return true;
  return CallSdk(QVCSPWD::ProtectDataLocally, data);
}

bool SecureData::UnprotectLocally(Bytes& data) const {
  if (data.empty()) return true;
  return CallSdk(QVCSPWD::UnprotectData, data);
}

}  // namespace VELTA::CVN
