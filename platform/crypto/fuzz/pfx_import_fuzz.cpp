// PKCS #12 blobs arrive in settings (the client certificate of the central
// server's connection), where whoever writes the settings chooses every byte:
// any blob must be refused or imported, never read out of bounds, and never
// hold the caller for long. The password is "fuzz", the seeds' own; keys stay
// in memory (PKCS12_NO_PERSIST_KEY), so nothing is written.
#include <cstddef>
#include <cstdint>

#include "platform/crypto/cert_store.h"
#include "platform/crypto/pfx.h"
#include "platform/crypto/wincrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform::crypto;
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  if (!PFXIsPFXBlob(&blob)) return 0;
  PFXVerifyPassword(&blob, L"fuzz", 0);
  HCERTSTORE store = PFXImportCertStore(
      &blob, L"fuzz",
      PKCS12_NO_PERSIST_KEY | CRYPT_MACHINE_KEYSET | PKCS12_INCLUDE_EXTENDED_PROPERTIES);
  if (store == nullptr) return 0;
  for (PCCERT_CONTEXT at = nullptr; (at = CertEnumCertificatesInStore(store, at)) != nullptr;) {
    DWORD length = 0;
    CertGetCertificateContextProperty(at, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &length);
  }
  if (!CertCloseStore(store, 0)) __builtin_trap();
  return 0;
}
