#include "tool/crypt/crypto_provider.h"

#include <cstring>
#include <filesystem>

#include "platform/base/error.h"
#include "platform/crypto/dpapi.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tool/crypt/encryption.h"
#include "tool/system/bl_log.h"
#include "tool/system/error.h"
#include "tool/system/velta_error.h"

namespace VELTA::BL {

namespace pc = platform::crypto;

namespace {

constexpr const char* kProviderSource = "velta\\cryptoprovider";
constexpr std::uint32_t kCryptoArea = 5;
constexpr std::uint32_t kInvalidArgument = 6;

// Unprotects a stored blob; tells a blob of another machine from a damaged one.
enum class Unprotected { kOk, kForeign, kDamaged };

Unprotected UnprotectBlob(const std::vector<std::uint8_t>& blob, tool::secure_buffer* out) {
  std::vector<std::uint8_t> plain;
  if (tool::crypt::dpapi::Unprotect(blob, plain, 0)) {
    *out = tool::secure_buffer(std::move(plain));
    return Unprotected::kOk;
  }
  return platform::GetLastError() == static_cast<DWORD>(pc::NTE_BAD_KEY_STATE)
             ? Unprotected::kForeign
             : Unprotected::kDamaged;
}

}  // namespace

class CryptoProvider::Impl {
 public:
  std::vector<std::uint8_t> protected_private_key;
  tool::secure_buffer public_key;
  tool::crypt::key_handle decryption_key;
  tool::crypt::key_handle encryption_key;
};

CryptoProvider::CryptoProvider(ICryptKeyPairStore& store) : impl_(std::make_unique<Impl>()) {
  pc::HCRYPTPROV provider = 0;
  if (!pc::CryptAcquireContext(&provider, nullptr, L"Microsoft Strong Cryptographic Provider",
                               pc::PROV_RSA_FULL, pc::CRYPT_VERIFYCONTEXT | pc::CRYPT_SILENT)) {
    error::throw_win32_error(platform::GetLastError(), kProviderSource, 47,
                             "CryptoProvider: failed to acquire crypt RSA context");
  }
  // The construction's own reference on the context, released on every path.
  tool::crypt::key_handle context_ref(0, provider);

  Settings::CryptKeyPairSettings stored;
  std::string reason;
  auto read = store.GetCryptKeyPair(stored, &reason);
  tool::secure_buffer private_blob;
  bool have_pair = false;
  if (read == ICryptKeyPairStore::ReadResult::kLoaded && !stored.PublicKey.empty() &&
      !stored.PrivateKey.empty()) {
    Unprotected pub = UnprotectBlob(stored.PublicKey, &impl_->public_key);
    Unprotected priv = UnprotectBlob(stored.PrivateKey, &private_blob);
    if (pub == Unprotected::kForeign || priv == Unprotected::kForeign) {
      // Replacing the pair would make every stored secret unreadable; refuse to start instead.
      Log(200, "CryptoProvider: the stored key pair was protected on another computer");
      throw ProductError(kCryptoArea, kInvalidArgument, "invalid decryption key", kProviderSource,
                         94);
    }
    if (pub == Unprotected::kOk && priv == Unprotected::kOk) {
      impl_->protected_private_key = stored.PrivateKey;
      have_pair = true;
    } else {
      read = ICryptKeyPairStore::ReadResult::kDamaged;
      reason = "a protected key does not decrypt";
    }
  }
  if (read == ICryptKeyPairStore::ReadResult::kDamaged && !have_pair) {
    bool kept = store.SetAsideDamaged();
    Log(200, "CryptoProvider: stored key pair is damaged (" + reason + "), " +
                 (kept ? "kept aside" : "could not be kept aside") + "; creating a new pair");
    impl_->public_key.clear();
    private_blob.clear();
  }

  if (!have_pair) {
    pc::HCRYPTKEY generated = 0;
    if (!pc::CryptContextAddRef(provider, nullptr, 0) ||
        !pc::CryptGenKey(provider, pc::CALG_RSA_KEYX, (kKeyBits << 16) | pc::CRYPT_EXPORTABLE,
                         &generated)) {
      DWORD error = platform::GetLastError();
      error::throw_win32_error(error, kProviderSource, 65,
                               "CryptoProvider: failed to create new key");
    }
    tool::crypt::key_handle key(generated, provider);
    std::vector<std::uint8_t> public_blob, protected_public, private_plain, protected_private;
    bool ok =
        tool::crypt::encryption::ExportKey(key, public_blob, pc::PUBLICKEYBLOB, 0) &&
        tool::crypt::dpapi::Protect(public_blob, protected_public, pc::CRYPTPROTECT_UI_FORBIDDEN) &&
        tool::crypt::encryption::ExportKey(key, private_plain, pc::PRIVATEKEYBLOB, 0) &&
        tool::crypt::dpapi::Protect(private_plain, protected_private,
                                    pc::CRYPTPROTECT_UI_FORBIDDEN);
    if (ok) {
      if (!store.SetCryptKeyPair({protected_public, protected_private})) {
        Log(300, "CryptoProvider: unable to save settings crypt keys");
      }
      impl_->protected_private_key = protected_private;
      impl_->public_key = tool::secure_buffer(std::move(public_blob));
      private_blob = tool::secure_buffer(std::move(private_plain));
    }
    tool::secure_zero(private_plain.data(), private_plain.size());
  }

  if (!private_blob.empty()) {
    pc::HCRYPTKEY imported = 0;
    if (!pc::CryptContextAddRef(provider, nullptr, 0) ||
        !pc::CryptImportKey(provider, private_blob.data(), static_cast<DWORD>(private_blob.size()),
                            0, 0, &imported)) {
      error::throw_win32_error(platform::GetLastError(), kProviderSource, 94,
                               "CryptoProvider: import private key failed");
    }
    impl_->decryption_key = tool::crypt::key_handle(imported, provider);
  }
  private_blob.clear();
  if (!impl_->decryption_key.initialized()) {
    // Without the private key every secret stored for us is lost; do not run half-way.
    throw ProductError(kCryptoArea, kInvalidArgument, "invalid decryption key", kProviderSource,
                       94);
  }

  pc::HCRYPTKEY imported = 0;
  if (impl_->public_key.empty() || !pc::CryptContextAddRef(provider, nullptr, 0) ||
      !pc::CryptImportKey(provider, impl_->public_key.data(),
                          static_cast<DWORD>(impl_->public_key.size()), 0, 0, &imported)) {
    DWORD error =
        impl_->public_key.empty() ? static_cast<DWORD>(pc::NTE_BAD_KEY) : platform::GetLastError();
    error::throw_win32_error(error, kProviderSource, 101,
                             "CryptoProvider: import public key failed");
  }
  impl_->encryption_key = tool::crypt::key_handle(imported, provider);
}

CryptoProvider::~CryptoProvider() = default;

std::vector<std::uint8_t> CryptoProvider::Encrypt(tool::secure_buffer plaintext) const {
  if (!impl_->encryption_key.initialized()) {
    throw ProductError(kCryptoArea, kInvalidArgument, "invalid encryption key", kProviderSource,
                       145);
  }
  return tool::crypt::encryption::Encrypt(impl_->encryption_key, std::move(plaintext), true);
}

tool::secure_buffer CryptoProvider::Decrypt(std::vector<std::uint8_t> ciphertext) const {
  if (!impl_->decryption_key.initialized()) {
    throw ProductError(kCryptoArea, kInvalidArgument, "invalid decryption key", kProviderSource,
                       135);
  }
  return tool::crypt::encryption::Decrypt(impl_->decryption_key, std::move(ciphertext), true);
}

std::vector<std::uint8_t> CryptoProvider::GetProtectedPrivateKey() const {
  return impl_->protected_private_key;
}

std::vector<std::uint8_t> CryptoProvider::GetPublicKey() const {
  return std::vector<std::uint8_t>(impl_->public_key.begin(), impl_->public_key.end());
}

namespace {

void PutBlob(std::vector<std::uint8_t>* out, const std::vector<std::uint8_t>& blob) {
  auto n = static_cast<std::uint32_t>(blob.size());
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<std::uint8_t>(n >> shift));
  out->insert(out->end(), blob.begin(), blob.end());
}

bool GetBlob(const std::vector<std::uint8_t>& in, std::size_t* pos,
             std::vector<std::uint8_t>* blob) {
  if (in.size() - *pos < 4) return false;
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | in[*pos + static_cast<std::size_t>(i)];
  *pos += 4;
  if (in.size() - *pos < n) return false;
  blob->assign(in.begin() + static_cast<std::ptrdiff_t>(*pos),
               in.begin() + static_cast<std::ptrdiff_t>(*pos + n));
  *pos += n;
  return true;
}

}  // namespace

ICryptKeyPairStore::ReadResult FileCryptKeyPairStore::GetCryptKeyPair(
    Settings::CryptKeyPairSettings& pair, std::string* reason) {
  std::vector<std::uint8_t> bytes;
  DWORD error = platform::fs::ReadFileBytes(path_, &bytes);
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ReadResult::kAbsent;
  if (error != ERROR_SUCCESS) {
    if (reason) *reason = "read error " + std::to_string(error);
    return ReadResult::kDamaged;
  }
  std::size_t pos = 4;
  Settings::CryptKeyPairSettings read;
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "VKP1", 4) != 0 ||
      !GetBlob(bytes, &pos, &read.PublicKey) || !GetBlob(bytes, &pos, &read.PrivateKey) ||
      pos != bytes.size()) {
    if (reason) *reason = "malformed key pair file";
    return ReadResult::kDamaged;
  }
  pair = std::move(read);
  return ReadResult::kLoaded;
}

bool FileCryptKeyPairStore::SetCryptKeyPair(const Settings::CryptKeyPairSettings& pair) {
  std::vector<std::uint8_t> bytes = {'V', 'K', 'P', '1'};
  PutBlob(&bytes, pair.PublicKey);
  PutBlob(&bytes, pair.PrivateKey);
  // Written beside the target and moved onto it, so a failed save leaves the old file whole.
  std::wstring temp = path_ + L".tmp";
  if (platform::fs::WriteFileBytes(temp, bytes.data(), bytes.size()) != ERROR_SUCCESS) return false;
  auto from = platform::fs::TryToHostPath(temp);
  auto to = platform::fs::TryToHostPath(path_);
  std::error_code ec;
  if (!from || !to) return false;
  std::filesystem::rename(*from, *to, ec);
  return !ec;
}

bool FileCryptKeyPairStore::SetAsideDamaged() {
  std::vector<std::uint8_t> bytes;
  if (platform::fs::ReadFileBytes(path_, &bytes) != ERROR_SUCCESS) return false;
  return platform::fs::WriteFileBytes(path_ + L".damaged", bytes.data(), bytes.size()) ==
         ERROR_SUCCESS;
}

}  // namespace VELTA::BL
