#include "velta/ytm_signed_message.h"

#include <cstdint>
#include <cstring>

#include "platform/base/error.h"
#include "platform/crypto/cryptmsg.h"
#include "tool/system/error.h"
#include "velta/privateqelsettings.h"

namespace ytm::utils {

namespace crypto = platform::crypto;

std::string VerifySignedMessage(const std::string& message, void* signer) {
  if (message.size() < kSignedMessageHeaderSize) {
    error::throw_win32_error(ERROR_INVALID_DATA, __FILE__, __LINE__,
                             "Unable to get signed message: invalid header size");
  }
  if (std::memcmp(message.data(), kSignedMessageMagic, sizeof kSignedMessageMagic) != 0) {
    error::throw_win32_error(ERROR_INVALID_DATA, __FILE__, __LINE__,
                             "Unable to get signed message: invalid magic");
  }
  std::uint32_t payload_size = 0;
  for (int i = 3; i >= 0; --i) {
    payload_size = (payload_size << 8) | static_cast<std::uint8_t>(message[4 + i]);
  }
  if (payload_size == 0 || payload_size > message.size() - kSignedMessageHeaderSize) {
    error::throw_win32_error(ERROR_INVALID_DATA, __FILE__, __LINE__,
                             "Unable to get signed message: invalid payload size");
  }
  const auto* payload = reinterpret_cast<const BYTE*>(message.data() + kSignedMessageHeaderSize);
  crypto::CRYPT_VERIFY_MESSAGE_PARA para;
  para.dwMsgAndCertEncodingType = crypto::PKCS_7_ASN_ENCODING | crypto::X509_ASN_ENCODING;
  para.pfnGetSignerCertificate = &VELTA::BL::GetPrivateQelSigner;
  para.pvGetArg = signer;
  DWORD size = 0;
  if (!crypto::CryptVerifyMessageSignature(&para, 0, payload, payload_size, nullptr, &size,
                                           nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "Getting decoded message size was failed");
  }
  std::string content(size, '\0');
  if (!crypto::CryptVerifyMessageSignature(&para, 0, payload, payload_size,
                                           reinterpret_cast<BYTE*>(content.data()), &size,
                                           nullptr)) {
    error::throw_win32_error(platform::GetLastError(), __FILE__, __LINE__,
                             "Getting decoded message was failed");
  }
  content.resize(size);
  return content;
}

}  // namespace ytm::utils
