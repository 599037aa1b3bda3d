#include "velta/orsa/default_certificate.h"

#include <cstdio>
#include <exception>

#include "platform/base/text.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/wincrypt.h"
#include "platform/registry/registry.h"
#include "tool/certificates/certificates.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

namespace pc = platform::crypto;

CertificatePtr Own(pc::PCCERT_CONTEXT context) {
  return CertificatePtr(context, [](pc::PCCERT_CONTEXT c) {
    if (c != nullptr) pc::CertFreeCertificateContext(c);
  });
}

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
  return text;
}

// The found certificate when its private key is there; otherwise it leaves
// the store and the answer is empty.
pc::PCCERT_CONTEXT CheckPrivateKey(pc::PCCERT_CONTEXT found, const std::string& subject) {
  try {
    const DWORD status = certificates::private_key_error(found);
    if (status == 0) {
      VELTA_BL_LOG(400) << "OrsaServer client certificate '" << subject
                        << "' private key was found";
      return found;
    }
    VELTA_BL_LOG(300) << "OrsaServer client certificate '" << subject
                      << "' private key not found: status=0x" << Hex(status);
    pc::PCCERT_CONTEXT doomed = found;
    found = nullptr;
    certificates::delete_certificate(doomed);
    return nullptr;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "OrsaServer default client certificate '" << subject << "': " << e.what();
    return found;
  }
}

pc::PCCERT_CONTEXT Create(const std::wstring& subject, const char* algorithm, DWORD bits) {
  static const char* const kUsages[] = {certificates::kServerAuthentication,
                                        certificates::kClientAuthentication};
  return certificates::create_self_signed(kDefaultClientCertificateSubject, L"CN=" + subject,
                                          algorithm, bits, kUsages, 2);
}

}  // namespace

CertificatePtr FindOrCreateDefaultClientCertificate() {
  const std::wstring subject = kDefaultClientCertificateSubject;
  const std::string narrow = platform::WideToUtf8(subject);
  pc::PCCERT_CONTEXT found = certificates::find_in_store(
      L"MY", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, pc::CERT_FIND_SUBJECT_STR_W, subject.c_str());
  found = CheckPrivateKey(found, narrow);
  if (found != nullptr) {
    VELTA_BL_LOG(500) << "Default orsaServer client certificate '" << narrow << "' has been found";
    return Own(found);
  }
  // Another vendor's cryptographic provider takes no longer keys.
  DWORD bits = winapi::reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Crypto Pro\\Cryptography")
                   ? 1024
                   : 2048;
  CertificatePtr created;
  try {
    created = Own(Create(subject, pc::szOID_RSA_SHA256RSA, bits));
  } catch (const error::win32exception& e) {
    if (e.code() != static_cast<DWORD>(pc::NTE_BAD_ALGID)) throw;
    VELTA_BL_LOG(300) << "Default orsaServer client certificate '" << narrow
                      << "' not created: " << e.what();
    bits = 1024;
    created = Own(Create(subject, pc::szOID_RSA_SHA1RSA, bits));
  }
  if (!created)
    throw error::win32exception(ERROR_INVALID_PARAMETER, certificates::kSource, __LINE__,
                                "the default client certificate was not made");
  VELTA_BL_LOG(500) << "Default OrsaServer client certificate '" << narrow
                    << "' has been created: keySize=" << bits;
  certificates::add_to_store(created.get(), pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
  return created;
}

}  // namespace VELTA::BL
