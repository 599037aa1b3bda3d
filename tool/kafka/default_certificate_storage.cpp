#include "tool/kafka/default_certificate_storage.h"

#include <cstdio>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/system_info.h"
#include "platform/base/text.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/wincrypt.h"
#include "tool/certificates/certificates.h"
#include "tool/kafka/kafka_log.h"
#include "tool/system/error.h"
#include "tool/system/hex_string.h"

namespace kafka {

namespace pc = platform::crypto;

logging::logger& kafka_log() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("kafka");
  return lg;
}

namespace {

constexpr char kSource[] = "tool\\kafka\\default_certificate_storage";
constexpr const wchar_t* kSchannelProvider = L"Microsoft RSA SChannel Cryptographic Provider";

std::string narrow(const std::wstring& text) { return platform::WideToUtf8(text); }

std::string hex(std::uint32_t value) { return tool::to_hex_number(value); }

std::shared_ptr<const pc::CERT_CONTEXT> hold(pc::PCCERT_CONTEXT context) {
  return std::shared_ptr<const pc::CERT_CONTEXT>(
      context, [](pc::PCCERT_CONTEXT c) { pc::CertFreeCertificateContext(c); });
}

std::wstring computer_dns_name() {
  wchar_t name[256];
  DWORD size = 256;
  if (!platform::GetComputerNameEx(platform::ComputerNameDnsFullyQualified, name, &size)) {
    return std::wstring();
  }
  return std::wstring(name, size);
}

}  // namespace

default_certificate_storage::default_certificate_storage(const std::wstring& authority_name) {
  const std::wstring subject = L"CN=" + authority_name;
  pc::PCCERT_CONTEXT found = certificates::find_in_store(
      L"ROOT", pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, pc::CERT_FIND_SUBJECT_STR_W,
      authority_name.c_str());
  if (found) {
    authority_ = hold(found);
    KAFKA_LOG(500) << "default certificate store: authority certificate '"
                   << narrow(authority_name) << "' has been found";
  } else {
    const char* usages[] = {certificates::kServerAuthentication,
                            certificates::kClientAuthentication};
    pc::PCCERT_CONTEXT made =
        certificates::create_authority(authority_name, subject, 2048, usages, 2);
    if (!made) throw error::win32exception(platform::GetLastError(), kSource, __LINE__);
    authority_ = hold(made);
    KAFKA_LOG(500) << "default certificate store: authority certificate '"
                   << narrow(authority_name) << "' has been created";
    certificates::add_encoded_to_root(made, pc::CERT_SYSTEM_STORE_LOCAL_MACHINE);
  }
  KAFKA_LOG(500) << "default certificate store: created";
}

default_certificate_storage::~default_certificate_storage() {
  std::vector<std::wstring> names;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [name, context] : certificates_) names.push_back(name);
    certificates_.clear();
  }
  for (const std::wstring& name : names) {
    const DWORD result = certificates::delete_key_container(name);
    KAFKA_LOG(500) << "default certificate store: delete crypto-container '" << narrow(name)
                   << "', result = 0x" << hex(result);
  }
  KAFKA_LOG(500) << "default certificate store: released.";
}

pc::PCCERT_CONTEXT default_certificate_storage::get(const std::string& name) {
  return get(platform::Utf8ToWide(name));
}

pc::PCCERT_CONTEXT default_certificate_storage::get(const std::wstring& name) {
  std::lock_guard lock(mutex_);
  auto found = certificates_.find(name);
  context_holder certificate = found != certificates_.end() ? found->second : issue(name);
  KAFKA_LOG(500) << "default certificate store: certificate '" << narrow(name) << "' was loaded";
  return pc::CertDuplicateCertificateContext(certificate.get());
}

// Under mutex_.
default_certificate_storage::context_holder default_certificate_storage::issue(
    const std::wstring& name) {
  KAFKA_LOG(500) << "default Certificate store: create certificate '" << narrow(name) << "'";
  const char* usages[] = {certificates::kClientAuthentication,
                          certificates::kServerAuthentication};
  const std::wstring dns = computer_dns_name();
  std::vector<const wchar_t*> dns_names{name.c_str()};
  if (!dns.empty()) dns_names.push_back(dns.c_str());
  pc::PCCERT_CONTEXT issued = nullptr;
  try {
    issued = certificates::issue_certificate(kSchannelProvider, pc::PROV_RSA_SCHANNEL,
                                             authority_.get(), L"CN=" + name, 2048, usages, 2,
                                             dns_names.data(),
                                             static_cast<DWORD>(dns_names.size()));
  } catch (const error::win32exception& e) {
    KAFKA_LOG(200) << "default certificate store: create certificate '" << narrow(name)
                   << "' failed: error=0x" << hex(e.code());
    throw;
  }
  if (!issued) {
    const DWORD error = platform::GetLastError();
    KAFKA_LOG(200) << "default certificate store: create certificate '" << narrow(name)
                   << "' failed: error=0x" << hex(error);
    throw error::win32exception(error, kSource, __LINE__);
  }
  context_holder certificate = hold(issued);
  if (!pc::CryptFindCertificateKeyProvInfo(issued, pc::CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr)) {
    const DWORD error = platform::GetLastError();
    KAFKA_LOG(200)
        << "find private key failed: certificate key provider info not found, error=0x"
        << hex(error);
    throw error::win32exception(error, kSource, __LINE__);
  }
  auto [at, inserted] = certificates_.emplace(name, certificate);
  if (!inserted) {
    KAFKA_LOG(300) << "default certificate store: certificate with name '" << narrow(name)
                   << "' already exists.";
  }
  KAFKA_LOG(500) << "default certificate store: certificate '" << narrow(name) << "' was created";
  return at->second;
}

}  // namespace kafka
