#include "dorran/orsaserverproxy.h"

#include <cpprest/json.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

#include "dorran/dorran_log.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/error.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/dpapi.h"
#include "platform/crypto/wincrypt.h"
#include "tool/crypt/encryption.h"
#include "tool/crypt/secure_buffer.h"
#include "tool/system/error.h"

namespace VELTA::Agents {

std::string OrsaServerProxy::MaskPasswords(const web::json::value& reply) {
  // The library keeps its text as UTF-8 here, so the serialisation is the log text.
  const std::string text = reply.serialize();
  constexpr std::string_view kMember = "\"password\":\"";
  std::string masked;
  masked.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kMember); at != std::string::npos;
       at = text.find(kMember, from)) {
    const std::size_t value = at + kMember.size();
    masked.append(text, from, value - from);
    std::size_t end = value;
    // An escaped quote belongs to the value; the first bare one closes it.
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    masked += '*';
    from = end < text.size() ? end : text.size();
  }
  masked.append(text, from, std::string::npos);
  return masked;
}

const wchar_t* OrsaServerProxy::TaskStateName(std::int32_t state) {
  switch (state) {
    case 1:  // prepared to start
    case 2:  // starting
      return L"starting";
    case 3:  // started
    case 6:  // reloading
    case 7:  // recovering
      return L"started";
    case 4:  // stopping
    case 5:  // stopped
      return L"stopped";
    case 8:
      return L"failed";
    case 9:
      return L"completed";
    default:
      return L"inactive";
  }
}

const wchar_t* OrsaServerProxy::SettingsStateName(std::uint32_t state) {
  switch (state) {
    case 1:
      return L"enabled";
    case 3:
      return L"failed";
    default:
      return L"disabled";
  }
}

namespace {

namespace pc = platform::crypto;

constexpr char kSource[] = "dorran\\orsaserverproxy";
constexpr wchar_t kStrongProvider[] = L"Microsoft Strong Cryptographic Provider";

}  // namespace

tool::crypt::key_handle LoadProductPrivateKey() {
  SystemMonitorAgentController client;
  if (client.RegisterTrustedClient() != 0)
    throw std::runtime_error("Unable to register RPC client");
  std::vector<std::uint8_t> protected_key;
  if (client.GetPrivateCryptoKeyForSettingsProtectedChecked(protected_key) != 0)
    throw std::runtime_error("Cant get private key buffer");
  std::vector<std::uint8_t> unprotected;
  const bool unprotected_ok =
      tool::crypt::dpapi::Unprotect(protected_key, unprotected, pc::CRYPTPROTECT_UI_FORBIDDEN);
  // From here the clear blob lives only in a buffer that wipes itself.
  const tool::secure_buffer blob(std::move(unprotected));
  if (!unprotected_ok) throw std::runtime_error("Cant unprotect private key's data");
  tool::crypt::crypt_context context;
  pc::HCRYPTPROV provider = 0;
  if (!pc::CryptAcquireContextW(&provider, nullptr, kStrongProvider, pc::PROV_RSA_FULL,
                                pc::CRYPT_VERIFYCONTEXT | pc::CRYPT_SILENT))
    throw std::runtime_error("Cant open provider");
  context.reset(provider);
  if (blob.empty()) throw std::runtime_error("key's buffer is empty");
  tool::crypt::crypt_key key;
  if (!context.import_key(key, blob.data(), static_cast<DWORD>(blob.size())))
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "Cant import key from buffer");
  return key;
}

tool::secure_buffer DecryptByProductKey(const std::vector<std::uint8_t>& encrypted) {
  if (encrypted.empty()) return {};
  try {
    const tool::crypt::crypt_key key = LoadProductPrivateKey();
    return tool::crypt::encryption::Decrypt(key, encrypted, true);
  } catch (const error::win32exception& e) {
    if (dorran::LogEnabled(200))
      dorran::Log(200, "Cant decrypt by product key. Error: " + std::to_string(e.code()));
  } catch (const std::exception& e) {
    if (dorran::LogEnabled(200))
      dorran::Log(200, std::string("Cannot get public key from product: ") + e.what());
  }
  return {};
}

std::vector<std::uint8_t> HashPublicKey(const pc::CERT_CONTEXT* certificate) {
  const DWORD encoding = certificate->dwCertEncodingType;
  const pc::CERT_PUBLIC_KEY_INFO* info = &certificate->pCertInfo->SubjectPublicKeyInfo;
  DWORD size = 0;
  if (!pc::CryptHashPublicKeyInfo(0, 0, 0, encoding, info, nullptr, &size) || size == 0)
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "CryptHashPublicKeyInfo failed");
  std::vector<std::uint8_t> hash(size);
  if (!pc::CryptHashPublicKeyInfo(0, 0, 0, encoding, info, hash.data(), &size))
    throw error::win32exception(platform::GetLastError(), kSource, __LINE__,
                                "CryptHashPublicKeyInfo failed");
  hash.resize(size);
  return hash;
}

void CloseCertificateStore(void* store) {
  if (!pc::CertCloseStore(store, 0)) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%x", static_cast<unsigned>(platform::GetLastError()));
    if (dorran::LogEnabled(200))
      dorran::Log(200, std::string("Unable to close certificate store: status=0x") + hex);
  }
}

}  // namespace VELTA::Agents
