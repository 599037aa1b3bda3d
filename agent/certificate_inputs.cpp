#include "agent/certificate_inputs.h"

#include <algorithm>
#include <stdexcept>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/utils.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/pfx.h"
#include "platform/crypto/wincrypt.h"
#include "platform/fs/file.h"
#include "tool/certificates/certificates.h"
#include "tool/system/error.h"

namespace certificates {

platform::crypto::PCCERT_CONTEXT load_certificate_file(const std::wstring& path) {
  namespace fs = platform::fs;
  DWORD error = 0;
  fs::File file =
      fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0, &error);
  if (!file) error::throw_last_error(error, kSource, 1013);
  std::uint64_t size = 0;
  if (const DWORD sized = file.Size(&size); sized != 0 || size > kCertificateFileLimit)
    error::throw_last_error(sized != 0 ? sized : ERROR_FILE_TOO_LARGE, kSource, 1018);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t read = 0;
  if (const DWORD failed = file.Read(bytes.data(), bytes.size(), &read);
      failed != 0 || read != bytes.size())
    error::throw_last_error(failed != 0 ? failed : ERROR_READ_FAULT, kSource, 1024);
  return load_certificate(bytes);
}

}  // namespace certificates

namespace agent {

namespace pc = platform::crypto;

namespace {

// A context released on every way out.
class CertificateContext {
 public:
  explicit CertificateContext(pc::PCCERT_CONTEXT context) : context_(context) {}
  ~CertificateContext() {
    if (context_ != nullptr) pc::CertFreeCertificateContext(context_);
  }
  CertificateContext(const CertificateContext&) = delete;
  CertificateContext& operator=(const CertificateContext&) = delete;
  pc::PCCERT_CONTEXT get() const { return context_; }

 private:
  pc::PCCERT_CONTEXT context_;
};

// A store closed on every way out.
class CertificateStore {
 public:
  explicit CertificateStore(pc::HCERTSTORE store) : store_(store) {}
  ~CertificateStore() {
    if (store_ != nullptr) pc::CertCloseStore(store_, 0);
  }
  CertificateStore(const CertificateStore&) = delete;
  CertificateStore& operator=(const CertificateStore&) = delete;
  pc::HCERTSTORE get() const { return store_; }

 private:
  pc::HCERTSTORE store_;
};

constexpr DWORD kAllowOverwriteKey = 0x4000;

// The blob is imported to judge its certificate only: its private key is kept
// in memory with the store and goes with it, so no key container is left
// behind by a check.
pc::HCERTSTORE ImportForCheck(const pc::CRYPT_DATA_BLOB& blob, const std::wstring& password,
                              DWORD flags) {
  return pc::PFXImportCertStore(&blob, password.c_str(), flags | pc::PKCS12_NO_PERSIST_KEY);
}

void ValidateCertificateSchannel(const std::vector<std::uint8_t>& pkcs12,
                                 const std::wstring& password) {
  pc::CRYPT_DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(pkcs12.size());
  blob.pbData = const_cast<BYTE*>(pkcs12.data());
  if (!pc::PFXIsPFXBlob(&blob)) throw std::runtime_error("PKCS#12 is corrupted");
  if (!pc::PFXVerifyPassword(&blob, password.c_str(), 0))
    throw std::runtime_error("Password for client certificate is required");
  DWORD flags =
      kAllowOverwriteKey | pc::CRYPT_MACHINE_KEYSET | pc::PKCS12_INCLUDE_EXTENDED_PROPERTIES;
  AGENT_LOG(500) << "ValidateCertificateSchannel Flags: " << flags;
  pc::HCERTSTORE imported = ImportForCheck(blob, password, flags);
  if (imported == nullptr) {
    AGENT_LOG(200) << "client certificate import try another flags";
    flags = pc::CRYPT_MACHINE_KEYSET | pc::PKCS12_INCLUDE_EXTENDED_PROPERTIES;
    imported = ImportForCheck(blob, password, flags);
    if (imported == nullptr) {
      AGENT_LOG(500) << "ValidateCertificateSchannel PFXImportCertStore: "
                     << Hex(platform::GetLastError());
      throw std::runtime_error("Cannot import client certificate");
    }
  }
  const CertificateStore store(imported);
  const CertificateContext certificate(pc::CertEnumCertificatesInStore(store.get(), nullptr));
  if (!utils::CheckCertificateTrust(certificate.get(), true))
    throw std::runtime_error("Client certificate is untrusted or corrupted");
}

}  // namespace

std::vector<std::uint8_t> AcceptPinnedCertificate(const std::wstring& path) {
  const CertificateContext certificate(certificates::load_certificate_file(path));
  if (!utils::CheckCertificateTrust(certificate.get(), true))
    throw std::runtime_error("Certificate is untrusted or corrupted");
  return certificates::to_base64(certificate.get());
}

void ValidateCertificateOpenSsl(const std::vector<std::uint8_t>& pkcs12,
                                const std::wstring& password) {
  try {
    std::string utf8 = platform::WideToUtf8(password);
    const certificates::DerKeyPair parsed = utils::ParsePkcs12(pkcs12, utf8);
    std::fill(utf8.begin(), utf8.end(), '\0');
  } catch (const std::exception& e) {
    PrintMessage(e.what());
    throw std::runtime_error("Client certificate is untrusted or corrupted");
  }
}

void ValidateClientCertificate(const std::vector<std::uint8_t>& pkcs12,
                               const std::wstring& password) {
  if (platform::GetOsIdentity().major_version < 6) {
    ValidateCertificateOpenSsl(pkcs12, password);
    return;
  }
  ValidateCertificateSchannel(pkcs12, password);
}

bool ImportProductPublicKey(VELTA::SystemMonitorAgentController& controller,
                            tool::crypt::crypt_key& key) {
  std::vector<std::uint8_t> blob;
  if (controller.GetPublicCryptoKeyForSettings(blob) != 0) {
    AGENT_LOG(200) << "Cant get public key buffer from product";
    return false;
  }
  pc::HCRYPTPROV provider = 0;
  if (!pc::CryptAcquireContextW(&provider, nullptr, L"Microsoft Strong Cryptographic Provider",
                                pc::PROV_RSA_FULL, pc::CRYPT_VERIFYCONTEXT | pc::CRYPT_SILENT)) {
    AGENT_LOG(200) << "Cant open provider crypto provider";
    return false;
  }
  tool::crypt::crypt_context context;
  context.reset(provider);
  if (blob.empty()) {
    AGENT_LOG(200) << "key's buffer is empty";
    return false;
  }
  if (!context.import_key(key, blob.data(), static_cast<DWORD>(blob.size()))) {
    AGENT_LOG(200) << "Cant import key from buffer. Error: " << platform::GetLastError();
    return false;
  }
  return true;
}

bool EncryptWithProductKey(VELTA::SystemMonitorAgentController& controller,
                           std::vector<std::uint8_t>& field) {
  if (field.empty()) return true;
  tool::crypt::crypt_key key;
  if (!ImportProductPublicKey(controller, key)) {
    AGENT_LOG(200) << "Cannot get public key from product";
    return false;
  }
  try {
    // The padding is the one the service's settings key pair decrypts.
    std::vector<std::uint8_t> sealed = tool::crypt::encryption::Encrypt(
        key, tool::secure_buffer(field.data(), field.size()), true);
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    field = std::move(sealed);
  } catch (const error::win32exception& e) {
    AGENT_LOG(200) << "Cant encrypt by product key. Error: " << e.code();
    return false;
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "Cant encrypt by product key. Error: " << e.what();
    return false;
  }
  return true;
}

}  // namespace agent
