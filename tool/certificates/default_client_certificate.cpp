#include "tool/certificates/default_client_certificate.h"

#include <cstdio>
#include <exception>
#include <sstream>

#include "platform/base/text.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/wincrypt.h"
#include "platform/registry/registry.h"
#include "tool/certificates/certificates.h"
#include "tool/system/error.h"
#include "tool/system/winreg.h"

namespace certificates {

namespace {

namespace pc = platform::crypto;

// One log record made of streamed parts.
class Line {
 public:
  Line(const certificate_log& log, int level) : log_(log), level_(level) {}
  ~Line() {
    if (log_) log_(level_, out_.str());
  }
  template <class T>
  Line& operator<<(const T& part) {
    out_ << part;
    return *this;
  }

 private:
  const certificate_log& log_;
  int level_;
  std::ostringstream out_;
};

certificate_ptr Own(pc::PCCERT_CONTEXT context) {
  return certificate_ptr(context, [](pc::PCCERT_CONTEXT c) {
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
pc::PCCERT_CONTEXT CheckPrivateKey(pc::PCCERT_CONTEXT found, const std::string& subject,
                                   const certificate_log& log) {
  try {
    const DWORD status = private_key_error(found);
    if (status == 0) {
      Line(log, 400) << "OrsaServer client certificate '" << subject << "' private key was found";
      return found;
    }
    Line(log, 300) << "OrsaServer client certificate '" << subject
                   << "' private key not found: status=0x" << Hex(status);
    pc::PCCERT_CONTEXT doomed = found;
    found = nullptr;
    delete_certificate(doomed);
    return nullptr;
  } catch (const std::exception& e) {
    Line(log, 200) << "OrsaServer default client certificate '" << subject << "': " << e.what();
    return found;
  }
}

pc::PCCERT_CONTEXT Create(const std::wstring& subject, const char* algorithm, DWORD bits) {
  static const char* const kUsages[] = {kServerAuthentication, kClientAuthentication};
  return create_self_signed(subject, L"CN=" + subject, algorithm, bits, kUsages, 2);
}

}  // namespace

certificate_ptr find_or_create_client_certificate(const std::wstring& subject,
                                                  const certificate_log& log) {
  const std::string narrow = platform::WideToUtf8(subject);
  pc::PCCERT_CONTEXT found = find_in_store(L"MY", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                           pc::CERT_FIND_SUBJECT_STR_W, subject.c_str());
  found = CheckPrivateKey(found, narrow, log);
  if (found != nullptr) {
    Line(log, 500) << "Default orsaServer client certificate '" << narrow << "' has been found";
    return Own(found);
  }
  // Another vendor's cryptographic provider takes no longer keys.
  DWORD bits = winapi::reg_key_exists(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Crypto Pro\\Cryptography")
                   ? 1024
                   : 2048;
  certificate_ptr created;
  try {
    created = Own(Create(subject, pc::szOID_RSA_SHA256RSA, bits));
  } catch (const error::win32exception& e) {
    if (e.code() != static_cast<DWORD>(pc::NTE_BAD_ALGID)) throw;
    Line(log, 300) << "Default orsaServer client certificate '" << narrow
                   << "' not created: " << e.what();
    bits = 1024;
    created = Own(Create(subject, pc::szOID_RSA_SHA1RSA, bits));
  }
  if (!created)
    throw error::win32exception(ERROR_INVALID_PARAMETER, kSource, __LINE__,
                                "the default client certificate was not made");
  Line(log, 500) << "Default OrsaServer client certificate '" << narrow
                 << "' has been created: keySize=" << bits;
  add_to_store(created.get(), pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"MY");
  return created;
}

}  // namespace certificates
