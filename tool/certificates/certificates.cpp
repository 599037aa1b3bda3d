#include "tool/certificates/certificates.h"

#include <cstddef>
#include <limits>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/cert_name.h"
#include "platform/crypto/key_container.h"
#include "platform/crypto/string_encoding.h"
#include "platform/crypto/wincrypt.h"
#include "tool/system/error.h"

namespace certificates {

namespace pc = platform::crypto;

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr DWORD kEncoding = pc::X509_ASN_ENCODING | pc::PKCS_7_ASN_ENCODING;
constexpr DWORD kNameType = pc::CERT_X500_NAME_STR | pc::CERT_NAME_STR_COMMA_FLAG;
constexpr const wchar_t* kEnhancedProvider = L"Microsoft Enhanced Cryptographic Provider v1.0";
constexpr const wchar_t* kSchannelProvider = L"Microsoft RSA SChannel Cryptographic Provider";
constexpr DWORD kSerialSize = 16;
constexpr BYTE kAuthorityUsage = pc::CERT_KEY_CERT_SIGN_KEY_USAGE;
constexpr BYTE kClientUsage = pc::CERT_DIGITAL_SIGNATURE_KEY_USAGE |
                              pc::CERT_KEY_ENCIPHERMENT_KEY_USAGE |
                              pc::CERT_DATA_ENCIPHERMENT_KEY_USAGE;
// The key-provider flags the authority's and the self-signed certificate's
// property carry.
constexpr DWORD kAuthorityKeyInfoFlags = 1;
constexpr DWORD kSelfSignedKeyInfoFlags = 5;

[[noreturn]] void ThrowCode(DWORD code, int line, const char* message = "") {
  error::throw_win32_error(code, kSource, line, message);
}

[[noreturn]] void ThrowLastError(int line, const char* message = "") {
  ThrowCode(platform::GetLastError(), line, message);
}

struct StoreCloser {
  void operator()(void* store) const { pc::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct ContextFree {
  void operator()(PCCERT_CONTEXT context) const { pc::CertFreeCertificateContext(context); }
};
using Context = std::unique_ptr<const pc::CERT_CONTEXT, ContextFree>;

class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  ~Provider() {
    if (handle_ != 0) pc::CryptReleaseContext(handle_, 0);
  }
  pc::HCRYPTPROV* out() { return &handle_; }
  pc::HCRYPTPROV get() const { return handle_; }

 private:
  pc::HCRYPTPROV handle_ = 0;
};

// A size query, then the bytes; a failure of either throws the last error.
template <class Call>
Bytes Sized(int line, const char* message, Call call) {
  DWORD size = 0;
  if (!call(nullptr, &size)) ThrowLastError(line, message);
  Bytes out(size);
  if (!call(out.data(), &size)) ThrowLastError(line, message);
  out.resize(size);
  return out;
}

// Room for a structure that a call writes flat, with its pointers into the
// same buffer.
class FlatBuffer {
 public:
  template <class Call>
  FlatBuffer(int line, Call call) {
    DWORD size = 0;
    if (!call(nullptr, &size)) ThrowLastError(line);
    storage_.resize(size / sizeof(std::max_align_t) + 1);
    if (!call(storage_.data(), &size)) ThrowLastError(line);
  }
  template <class T>
  const T* as() const {
    return reinterpret_cast<const T*>(storage_.data());
  }

 private:
  std::vector<std::max_align_t> storage_;
};

Store OpenSystemStore(const wchar_t* name, DWORD flags, int line, const char* message = "") {
  Store store(pc::CertOpenStore(pc::CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name));
  if (!store) ThrowLastError(line, message);
  return store;
}

Bytes EncodeName(const std::wstring& subject, int line) {
  return Sized(line, "", [&](BYTE* out, DWORD* size) {
    return pc::CertStrToNameW(pc::X509_ASN_ENCODING, subject.c_str(), kNameType, nullptr, out, size,
                              nullptr);
  });
}

Bytes Encode(const char* type, const void* info, int line) {
  return Sized(line, "", [&](BYTE* out, DWORD* size) {
    return pc::CryptEncodeObject(pc::X509_ASN_ENCODING, type, info, out, size);
  });
}

// Opens the machine container, creating it when it does not exist yet.
void OpenOrCreateContainer(Provider& provider, const std::wstring& name,
                           const wchar_t* provider_name, DWORD provider_type, int line) {
  if (pc::CryptAcquireContextW(provider.out(), name.c_str(), provider_name, provider_type,
                               pc::CRYPT_MACHINE_KEYSET | pc::CRYPT_NEWKEYSET)) {
    return;
  }
  if (platform::GetLastError() != static_cast<DWORD>(pc::NTE_EXISTS)) ThrowLastError(line);
  if (!pc::CryptAcquireContextW(provider.out(), name.c_str(), provider_name, provider_type,
                                pc::CRYPT_MACHINE_KEYSET)) {
    ThrowLastError(line);
  }
}

// A fresh key pair in the container's slot.
void GenerateKey(const Provider& provider, DWORD key_spec, DWORD key_bits, int line) {
  pc::HCRYPTKEY key = 0;
  if (!pc::CryptGenKey(provider.get(), key_spec, key_bits << 16, &key)) ThrowLastError(line);
  pc::CryptDestroyKey(key);
}

FlatBuffer ExportPublicKey(const Provider& provider, DWORD key_spec, const char* oid, int line) {
  return FlatBuffer(line, [&](void* out, DWORD* size) {
    return pc::CryptExportPublicKeyInfoEx(provider.get(), key_spec, kEncoding, oid, 0, nullptr,
                                          static_cast<pc::CERT_PUBLIC_KEY_INFO*>(out), size);
  });
}

Bytes KeyIdentifier(const Provider& provider, const pc::CERT_PUBLIC_KEY_INFO& key, int line) {
  return Sized(line, "", [&](BYTE* out, DWORD* size) {
    return pc::CryptHashPublicKeyInfo(provider.get(), pc::CALG_SHA1, 0, kEncoding, &key, out, size);
  });
}

FlatBuffer NewPublicKey(Provider& provider, const std::wstring& container, DWORD key_spec,
                        DWORD key_bits, int line) {
  OpenOrCreateContainer(provider, container, kEnhancedProvider, pc::PROV_RSA_FULL, line);
  GenerateKey(provider, key_spec, key_bits, line);
  return ExportPublicKey(provider, key_spec, nullptr, line);
}

// The authority's and the self-signed certificate's key: a fresh pair in a
// machine container of the enhanced provider, its public key and the SHA-1
// of that key as identifier.
struct ContainerKey {
  ContainerKey(const std::wstring& container, DWORD key_spec, DWORD key_bits, int line)
      : public_key(NewPublicKey(provider, container, key_spec, key_bits, line)),
        key_id(KeyIdentifier(provider, *public_key.as<pc::CERT_PUBLIC_KEY_INFO>(), line)) {}

  Provider provider;  // first: the members after it are made with it
  FlatBuffer public_key;
  Bytes key_id;
};

Bytes RandomSerial(const Provider& provider, int line) {
  Bytes serial(kSerialSize);
  if (!pc::CryptGenRandom(provider.get(), kSerialSize, serial.data())) ThrowLastError(line);
  return serial;
}

pc::CRYPTOAPI_BLOB Blob(Bytes& bytes) {
  return pc::CRYPTOAPI_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()};
}

// Extensions with the values they own.
class ExtensionList {
 public:
  void Add(const char* oid, bool critical, Bytes value) {
    values_.push_back(std::move(value));
    oids_.push_back(oid);
    critical_.push_back(critical);
  }
  // Valid until the next Add.
  pc::CERT_EXTENSIONS Get() {
    extensions_.clear();
    for (std::size_t i = 0; i < values_.size(); ++i) {
      pc::CERT_EXTENSION extension;
      extension.pszObjId = const_cast<char*>(oids_[i]);
      extension.fCritical = critical_[i] ? pc::TRUE : pc::FALSE;
      extension.Value = Blob(values_[i]);
      extensions_.push_back(extension);
    }
    return pc::CERT_EXTENSIONS{static_cast<DWORD>(extensions_.size()), extensions_.data()};
  }

 private:
  std::vector<Bytes> values_;
  std::vector<const char*> oids_;
  std::vector<bool> critical_;
  std::vector<pc::CERT_EXTENSION> extensions_;
};

Bytes EnhancedKeyUsage(const char* const* usages, DWORD count, int line) {
  pc::CERT_ENHKEY_USAGE usage;
  usage.cUsageIdentifier = count;
  usage.rgpszUsageIdentifier = const_cast<char**>(usages);
  return Encode(pc::szOID_ENHANCED_KEY_USAGE, &usage, line);
}

Bytes KeyUsage(BYTE bits, int line) {
  pc::CRYPT_BIT_BLOB blob{1, &bits, 0};
  return Encode(pc::szOID_KEY_USAGE, &blob, line);
}

Bytes KeyAttributes(Bytes& key_id, BYTE bits, int line) {
  pc::CERT_KEY_ATTRIBUTES_INFO attributes;
  attributes.KeyId = Blob(key_id);
  attributes.IntendedKeyUsage = pc::CRYPT_BIT_BLOB{1, &bits, 0};
  return Encode(pc::szOID_KEY_ATTRIBUTES, &attributes, line);
}

// The validity of a new certificate: from now to the same moment `years`
// later. The 29th of February ends on the 28th in a year without one, where
// the calendar has no same day.
struct Validity {
  SYSTEMTIME start_time{};
  SYSTEMTIME end_time{};
  FILETIME start{};
  FILETIME end{};
};

bool IsLeapYear(unsigned year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

Validity ValidFromNow(int years, int line) {
  Validity v;
  const std::uint64_t now = platform::GetSystemTimeAsFileTime();
  const auto start = platform::FileTimeToSystemTime(now);
  if (!start) ThrowCode(ERROR_INVALID_PARAMETER, line);
  v.start_time = *start;
  v.end_time = *start;
  v.end_time.wYear = static_cast<WORD>(v.end_time.wYear + years);
  if (v.end_time.wMonth == 2 && v.end_time.wDay == 29 && !IsLeapYear(v.end_time.wYear)) {
    v.end_time.wDay = 28;
  }
  const auto end = platform::SystemTimeToFileTime(v.end_time);
  if (!end) ThrowCode(ERROR_INVALID_PARAMETER, line);
  v.start = platform::ToFileTime(now);
  v.end = platform::ToFileTime(*end);
  return v;
}

// Signs the certificate fields with the provider's key and makes a context
// of the result (null when the bytes give none).
Context SignCertificate(const Provider& signer, DWORD key_spec, pc::CERT_INFO& info, int line) {
  const Bytes der = Sized(line, "", [&](BYTE* out, DWORD* size) {
    return pc::CryptSignAndEncodeCertificate(signer.get(), key_spec, kEncoding,
                                             pc::X509_CERT_TO_BE_SIGNED, &info,
                                             &info.SignatureAlgorithm, nullptr, out, size);
  });
  return Context(
      pc::CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size())));
}

void SetKeyProviderInfo(PCCERT_CONTEXT certificate, const std::wstring& container,
                        const wchar_t* provider_name, DWORD flags, DWORD key_spec, int line) {
  pc::CRYPT_KEY_PROV_INFO info;
  info.pwszContainerName = const_cast<wchar_t*>(container.c_str());
  info.pwszProvName = const_cast<wchar_t*>(provider_name);
  info.dwProvType = pc::PROV_RSA_FULL;
  info.dwFlags = flags;
  info.dwKeySpec = key_spec;
  if (!pc::CertSetCertificateContextProperty(certificate, pc::CERT_KEY_PROV_INFO_PROP_ID, 0,
                                             &info)) {
    ThrowLastError(line);
  }
}

bool GetKeyProviderInfo(PCCERT_CONTEXT certificate, void* out, DWORD* size) {
  return pc::CertGetCertificateContextProperty(certificate, pc::CERT_KEY_PROV_INFO_PROP_ID, out,
                                               size) != pc::FALSE;
}

}  // namespace

void add_to_store(PCCERT_CONTEXT certificate, DWORD store_flags, const wchar_t* store_name) {
  Store store = OpenSystemStore(store_name != nullptr ? store_name : L"ROOT", store_flags, __LINE__,
                                "Unable to open Local Machine System Store");
  if (!pc::CertAddCertificateContextToStore(store.get(), certificate,
                                            pc::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    ThrowLastError(__LINE__, "Unable to add certificate to store");
  }
}

void add_encoded_to_root(PCCERT_CONTEXT certificate, DWORD store_flags) {
  if (certificate == nullptr) ThrowCode(ERROR_INVALID_PARAMETER, __LINE__);
  Store store =
      OpenSystemStore(L"ROOT", store_flags, __LINE__, "Unable to open Local Machine System Store");
  if (!pc::CertAddEncodedCertificateToStore(store.get(), kEncoding, certificate->pbCertEncoded,
                                            certificate->cbCertEncoded,
                                            pc::CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
    ThrowLastError(__LINE__);
  }
}

PCCERT_CONTEXT find_in_store(const wchar_t* store_name, DWORD store_flags, DWORD find_type,
                             const void* find_parameter) {
  Store store = OpenSystemStore(store_name, store_flags, __LINE__);
  // The context found keeps its store alive after this handle is closed.
  return pc::CertFindCertificateInStore(store.get(), kEncoding, 0, find_type, find_parameter,
                                        nullptr);
}

PCCERT_CONTEXT load_certificate(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.empty() || bytes.size() > std::numeric_limits<DWORD>::max()) return nullptr;
  const auto size = static_cast<DWORD>(bytes.size());
  if (PCCERT_CONTEXT context = pc::CertCreateCertificateContext(kEncoding, bytes.data(), size)) {
    return context;
  }
  if (platform::GetLastError() != pc::CRYPT_E_ASN1_BADTAG) return nullptr;
  // The length is always given: a length of 0 would make the decoder look
  // for a terminator beyond the range.
  const auto* text = reinterpret_cast<const char*>(bytes.data());
  DWORD decoded_size = 0;
  if (!pc::CryptStringToBinaryA(text, size, pc::CRYPT_STRING_BASE64_ANY, nullptr, &decoded_size,
                                nullptr, nullptr) ||
      decoded_size == 0) {
    return nullptr;
  }
  Bytes decoded(decoded_size);
  if (!pc::CryptStringToBinaryA(text, size, pc::CRYPT_STRING_BASE64_ANY, decoded.data(),
                                &decoded_size, nullptr, nullptr)) {
    return nullptr;
  }
  return pc::CertCreateCertificateContext(kEncoding, decoded.data(), decoded_size);
}

std::vector<std::uint8_t> to_base64(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr) ThrowCode(ERROR_INVALID_PARAMETER, __LINE__);
  DWORD length = 0;
  if (!pc::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                pc::CRYPT_STRING_BASE64_ANY, nullptr, &length)) {
    ThrowLastError(__LINE__);
  }
  std::vector<char> text(length);
  if (!pc::CryptBinaryToStringA(certificate->pbCertEncoded, certificate->cbCertEncoded,
                                pc::CRYPT_STRING_BASE64_ANY, text.data(), &length)) {
    ThrowLastError(__LINE__);
  }
  return std::vector<std::uint8_t>(text.begin(), text.begin() + length);
}

std::vector<std::uint8_t> public_key_hash(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr) ThrowCode(ERROR_INVALID_PARAMETER, __LINE__);
  return Sized(__LINE__, "CryptHashPublicKeyInfo failed", [&](BYTE* out, DWORD* size) {
    return pc::CryptHashPublicKeyInfo(0, 0, 0, certificate->dwCertEncodingType,
                                      &certificate->pCertInfo->SubjectPublicKeyInfo, out, size);
  });
}

void delete_certificate(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr)
    ThrowCode(ERROR_INVALID_PARAMETER, __LINE__, "certificate is nullptr");
  if (!pc::CertDeleteCertificateFromStore(certificate)) {
    ThrowLastError(__LINE__, "certificate was not removed");
  }
}

DWORD private_key_error(PCCERT_CONTEXT certificate) noexcept {
  if (certificate == nullptr) return ERROR_INVALID_PARAMETER;
  if (pc::CryptFindCertificateKeyProvInfo(certificate, 0, nullptr)) return 0;
  return platform::GetLastError();
}

PCCERT_CONTEXT create_authority(const std::wstring& container_name, const std::wstring& subject,
                                DWORD key_bits, const char* const* usages, DWORD usage_count) {
  Bytes name = EncodeName(subject, __LINE__);
  ContainerKey key(container_name, pc::AT_SIGNATURE, key_bits, __LINE__);
  const Provider& provider = key.provider;
  Bytes& key_id = key.key_id;
  Bytes serial = RandomSerial(provider, __LINE__);

  pc::CERT_AUTHORITY_KEY_ID_INFO authority;
  authority.KeyId = Blob(key_id);
  authority.CertIssuer = Blob(name);
  authority.CertSerialNumber = Blob(serial);
  pc::CERT_BASIC_CONSTRAINTS2_INFO constraints;
  constraints.fCA = pc::TRUE;
  ExtensionList extensions;
  extensions.Add(pc::szOID_ENHANCED_KEY_USAGE, false,
                 EnhancedKeyUsage(usages, usage_count, __LINE__));
  extensions.Add(pc::szOID_KEY_ATTRIBUTES, false, KeyAttributes(key_id, kAuthorityUsage, __LINE__));
  extensions.Add(pc::szOID_KEY_USAGE, false, KeyUsage(kAuthorityUsage, __LINE__));
  extensions.Add(pc::szOID_BASIC_CONSTRAINTS2, true,
                 Encode(pc::szOID_BASIC_CONSTRAINTS2, &constraints, __LINE__));
  extensions.Add(pc::szOID_AUTHORITY_KEY_IDENTIFIER, false,
                 Encode(pc::szOID_AUTHORITY_KEY_IDENTIFIER, &authority, __LINE__));
  const pc::CERT_EXTENSIONS list = extensions.Get();

  const Validity validity = ValidFromNow(20, __LINE__);
  pc::CERT_INFO info;
  info.dwVersion = 2;
  info.SerialNumber = Blob(serial);
  info.SignatureAlgorithm.pszObjId = const_cast<char*>(pc::szOID_RSA_SHA512RSA);
  info.Issuer = info.Subject = Blob(name);
  info.NotBefore = validity.start;
  info.NotAfter = validity.end;
  info.SubjectPublicKeyInfo = *key.public_key.as<pc::CERT_PUBLIC_KEY_INFO>();
  info.cExtension = list.cExtension;
  info.rgExtension = list.rgExtension;
  Context certificate = SignCertificate(provider, pc::AT_SIGNATURE, info, __LINE__);
  if (!certificate) return nullptr;
  SetKeyProviderInfo(certificate.get(), container_name, kEnhancedProvider, kAuthorityKeyInfoFlags,
                     pc::AT_SIGNATURE, __LINE__);
  return certificate.release();
}

PCCERT_CONTEXT create_self_signed(const std::wstring& container_name, const std::wstring& subject,
                                  const char* signature_algorithm, DWORD key_bits,
                                  const char* const* usages, DWORD usage_count) {
  Bytes name = EncodeName(subject, __LINE__);
  ContainerKey key(container_name, pc::AT_KEYEXCHANGE, key_bits, __LINE__);
  const Provider& provider = key.provider;
  Bytes& key_id = key.key_id;

  ExtensionList extensions;
  extensions.Add(pc::szOID_ENHANCED_KEY_USAGE, false,
                 EnhancedKeyUsage(usages, usage_count, __LINE__));
  extensions.Add(pc::szOID_KEY_ATTRIBUTES, false, KeyAttributes(key_id, kClientUsage, __LINE__));
  extensions.Add(pc::szOID_KEY_USAGE, false, KeyUsage(kClientUsage, __LINE__));
  const pc::CERT_EXTENSIONS list = extensions.Get();

  pc::CRYPT_KEY_PROV_INFO key_info;
  key_info.pwszContainerName = const_cast<wchar_t*>(container_name.c_str());
  key_info.pwszProvName = const_cast<wchar_t*>(kEnhancedProvider);
  key_info.dwProvType = pc::PROV_RSA_FULL;
  key_info.dwFlags = kSelfSignedKeyInfoFlags;
  key_info.dwKeySpec = pc::AT_KEYEXCHANGE;
  pc::CRYPT_ALGORITHM_IDENTIFIER algorithm;
  algorithm.pszObjId = const_cast<char*>(signature_algorithm);
  const Validity validity = ValidFromNow(20, __LINE__);
  pc::CERT_NAME_BLOB subject_name = Blob(name);
  Context certificate(pc::CertCreateSelfSignCertificate(provider.get(), &subject_name, 0, &key_info,
                                                        &algorithm, &validity.start_time,
                                                        &validity.end_time, &list));
  if (!certificate) ThrowLastError(__LINE__);
  SetKeyProviderInfo(certificate.get(), container_name, kEnhancedProvider, kSelfSignedKeyInfoFlags,
                     pc::AT_KEYEXCHANGE, __LINE__);
  if (!pc::CryptFindCertificateKeyProvInfo(certificate.get(), pc::CRYPT_FIND_MACHINE_KEYSET_FLAG,
                                           nullptr)) {
    ThrowLastError(__LINE__, "Unable to find private key associated with certificate");
  }
  return certificate.release();
}

PCCERT_CONTEXT issue_certificate(const wchar_t* provider_name, DWORD provider_type,
                                 PCCERT_CONTEXT issuer, const std::wstring& subject, DWORD key_bits,
                                 const char* const* usages, DWORD usage_count,
                                 const wchar_t* const* dns_names, DWORD dns_count) {
  if (issuer == nullptr) ThrowCode(ERROR_INVALID_PARAMETER, __LINE__);
  DWORD size = 0;
  if (!GetKeyProviderInfo(issuer, nullptr, &size) &&
      !pc::CryptFindCertificateKeyProvInfo(issuer, pc::CRYPT_FIND_MACHINE_KEYSET_FLAG, nullptr)) {
    ThrowLastError(__LINE__);
  }
  const FlatBuffer issuer_key(__LINE__, [&](void* out, DWORD* out_size) {
    return GetKeyProviderInfo(issuer, out, out_size);
  });
  const auto* issuer_info = issuer_key.as<pc::CRYPT_KEY_PROV_INFO>();
  Provider signer;
  if (!pc::CryptAcquireContextW(signer.out(), issuer_info->pwszContainerName,
                                issuer_info->pwszProvName, issuer_info->dwProvType,
                                pc::CRYPT_MACHINE_KEYSET)) {
    ThrowLastError(__LINE__);
  }

  // Refused before the subject's container is made, so that none is left behind.
  const pc::CERT_INFO& from = *issuer->pCertInfo;
  const pc::CERT_EXTENSION* authority =
      pc::CertFindExtension(pc::szOID_AUTHORITY_KEY_IDENTIFIER, from.cExtension, from.rgExtension);
  if (authority == nullptr) ThrowCode(pc::CRYPT_E_NOT_FOUND, __LINE__);

  Provider provider;
  OpenOrCreateContainer(provider, subject, provider_name, provider_type, __LINE__);
  GenerateKey(provider, pc::AT_KEYEXCHANGE, key_bits, __LINE__);
  Bytes name = EncodeName(subject, __LINE__);
  const FlatBuffer public_key =
      ExportPublicKey(provider, pc::AT_KEYEXCHANGE, pc::szOID_RSA_RSA, __LINE__);

  ExtensionList extensions;
  extensions.Add(pc::szOID_ENHANCED_KEY_USAGE, false,
                 EnhancedKeyUsage(usages, usage_count, __LINE__));
  extensions.Add(pc::szOID_AUTHORITY_KEY_IDENTIFIER, false,
                 Bytes(authority->Value.pbData, authority->Value.pbData + authority->Value.cbData));
  if (dns_count > 0) {
    std::vector<pc::CERT_ALT_NAME_ENTRY> entries(dns_count);
    for (DWORD i = 0; i < dns_count; ++i) {
      entries[i].dwAltNameChoice = pc::CERT_ALT_NAME_DNS_NAME;
      entries[i].pwszDNSName = const_cast<wchar_t*>(dns_names[i]);
    }
    pc::CERT_ALT_NAME_INFO alternative{dns_count, entries.data()};
    extensions.Add(pc::szOID_SUBJECT_ALT_NAME2, false,
                   Encode(pc::X509_ALTERNATE_NAME, &alternative, __LINE__));
  }
  const pc::CERT_EXTENSIONS list = extensions.Get();

  Bytes serial = RandomSerial(provider, __LINE__);
  const Validity validity = ValidFromNow(1, __LINE__);
  pc::CERT_INFO info;
  info.dwVersion = 2;
  info.SerialNumber = Blob(serial);
  info.SignatureAlgorithm.pszObjId = const_cast<char*>(pc::szOID_RSA_SHA512RSA);
  info.Issuer = from.Subject;
  info.NotBefore = validity.start;
  info.NotAfter = validity.end;
  info.Subject = Blob(name);
  info.SubjectPublicKeyInfo = *public_key.as<pc::CERT_PUBLIC_KEY_INFO>();
  info.cExtension = list.cExtension;
  info.rgExtension = list.rgExtension;
  Context certificate = SignCertificate(signer, issuer_info->dwKeySpec, info, __LINE__);
  if (!certificate) ThrowLastError(__LINE__);
  return certificate.release();
}

DWORD delete_key_container(const std::wstring& name) noexcept {
  const std::wstring container = L"CN=" + name;
  {
    Provider provider;
    if (!pc::CryptAcquireContextW(provider.out(), container.c_str(), kSchannelProvider,
                                  pc::PROV_RSA_SCHANNEL,
                                  pc::CRYPT_MACHINE_KEYSET | pc::CRYPT_NEWKEYSET)) {
      const DWORD error = platform::GetLastError();
      if (error != static_cast<DWORD>(pc::NTE_EXISTS)) return error;
      if (!pc::CryptAcquireContextW(provider.out(), container.c_str(), kSchannelProvider,
                                    pc::PROV_RSA_SCHANNEL, pc::CRYPT_MACHINE_KEYSET)) {
        return platform::GetLastError();
      }
    }
  }
  pc::HCRYPTPROV deleted = 0;
  if (!pc::CryptAcquireContextW(&deleted, container.c_str(), kSchannelProvider,
                                pc::PROV_RSA_SCHANNEL,
                                pc::CRYPT_MACHINE_KEYSET | pc::CRYPT_DELETEKEYSET)) {
    return platform::GetLastError();
  }
  return 0;
}

}  // namespace certificates
