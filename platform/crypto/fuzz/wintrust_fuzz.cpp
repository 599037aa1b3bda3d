// PE images and catalogs come from any file on the machine: the Authenticode
// digest, the embedded-signature walk and the catalog reader must refuse or
// read any bytes without leaving them. Signed messages and the structures
// their attributes carry come from the same files, through the message and
// decode calls. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include <vector>

#include "platform/crypto/cert_store.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/wintrust.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> input(data + 1, size - 1);
  namespace pc = platform::crypto;
  const auto decode = [&](DWORD encoding, const char* type) {
    DWORD needed = 0;
    if (!pc::CryptDecodeObject(encoding, type, input.data(), static_cast<DWORD>(input.size()), 0,
                               nullptr, &needed)) {
      return;
    }
    std::vector<BYTE> out(needed);
    (void)pc::CryptDecodeObject(encoding, type, input.data(), static_cast<DWORD>(input.size()), 0,
                                out.data(), &needed);
  };
  switch (data[0] % 8) {
    case 3: {
      pc::CRYPT_DATA_BLOB blob{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
      pc::HCRYPTMSG message = nullptr;
      pc::HCERTSTORE store = nullptr;
      if (pc::CryptQueryObject(pc::CERT_QUERY_OBJECT_BLOB, &blob, 0x700, 0xE, 0, nullptr, nullptr,
                               nullptr, &store, &message, nullptr)) {
        DWORD needed = 0;
        if (pc::CryptMsgGetParam(message, pc::CMSG_SIGNER_INFO_PARAM, 0, nullptr, &needed)) {
          std::vector<BYTE> out(needed);
          (void)pc::CryptMsgGetParam(message, pc::CMSG_SIGNER_INFO_PARAM, 0, out.data(), &needed);
        }
        if (auto cert = pc::CertFindCertificateInStore(store, 0x10001, 0, pc::CERT_FIND_ANY,
                                                       nullptr, nullptr)) {
          (void)pc::CryptMsgControl(message, 0, pc::CMSG_CTRL_VERIFY_SIGNATURE, cert->pCertInfo);
          pc::CertFreeCertificateContext(cert);
        }
        pc::CryptMsgClose(message);
        pc::CertCloseStore(store, 0);
      }
      break;
    }
    case 4:
      decode(0x10001, pc::SPC_SP_OPUS_INFO_OBJID);
      break;
    case 5:
      decode(0x10001, pc::PKCS7_SIGNER_INFO);
      break;
    case 6:
      decode(0x10001, pc::szOID_RSA_signingTime);
      break;
    case 7:
      decode(pc::PKCS_7_ASN_ENCODING, pc::PKCS_CONTENT_INFO);
      break;
    case 0:
      (void)platform::crypto::PeAuthenticodeDigest(input, "SHA1");
      (void)platform::crypto::PeAuthenticodeDigest(input, "SHA256");
      break;
    case 1:
      (void)platform::crypto::PeEmbeddedSignature(input);
      break;
    default:
      (void)platform::crypto::CatalogMemberTags(input);
      break;
  }
  return 0;
}
