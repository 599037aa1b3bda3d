/*
 * Inspects the signature of a file and fills records for callers: cert_info with the verdict,
 * certificate chain and signing time, auth_info with readable signer texts. Both paths ask
 * WinVerifyTrust about the embedded signature first and turn to a catalog found by the file's hash
 * when that gives no accepted answer. The accepted trust state then supplies the message and
 * stores from which the signer and its certificate are read, so that state has to stay open until
 * the reading is done. Helpers report failure by throwing, and the handle overloads of
 * get_cert_info and get_auth_info turn standard exceptions into the record's error field.
 * Last-error codes are picked up right after the failing call, before cleanup or a token change
 * can overwrite them.
 */
#include "tool/trustee_provider/trustee_provider.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <sstream>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/chain.h"
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/wintrust.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/module/module.h"
#include "platform/security/thread_token.h"
#include "tool/system/error.h"
#include "tool/system/impersonation.h"
#include "tool/trustee_provider/catroot.h"
#include "tool/trustee_provider/file_hashing.h"
#include "tool/trustee_provider/hash_provider.h"

namespace tool::crypt {
namespace {

namespace pc = platform::crypto;

constexpr DWORD kCertEExpired = 0x800B0101u;
constexpr DWORD kCertERevoked = 0x800B010Cu;
constexpr DWORD kCertEUntrustedRoot = 0x800B0109u;
constexpr DWORD kTrustESubjectNotTrusted = 0x800B0004u;
constexpr DWORD kTrustEProviderUnknown = 0x800B0001u;
constexpr DWORD kTrustEFail = 0x800B010Bu;
constexpr DWORD kCertEMalformed = 0x800B0108u;
constexpr DWORD kCertEInvalidName = 0x800B0114u;
constexpr DWORD kTrustENoSignature = 0x800B0100u;
constexpr DWORD kTrustEBadDigest = 0x80096010u;
constexpr DWORD kTrustESubjectFormUnknown = 0x800B0003u;
// Bounds the recursion of walk, so deeply nested input ends in "not found" instead of exhausting
// the stack. The outermost call has depth 0, so depths 0 to 64 are walked and depth 65 is refused.
constexpr std::size_t kMaxDerDepth = 64;

logging::logger& log() {
  return detail::trustee_logger();
}

std::string hex_code(DWORD code) {
  std::ostringstream out;
  out << std::hex << code;
  return out.str();
}

// The file and line recorded in the exception are those of this helper, not of the caller, so the
// text is what tells one failure from another in the log.
[[noreturn]] void raise(DWORD code, const char* text) {
  throw error::win32exception(code, __FILE__, __LINE__, text);
}
// Call it directly after the failing API call: anything in between, even a release or a log write,
// may replace the thread's last error.
[[noreturn]] void raise_last(const char* text) {
  raise(platform::GetLastError(), text);
}

// Closes a trust state on every exit.
class trust_state {
 public:
  trust_state() = default;
  // Copying is ruled out because data_ holds pointers into this object's own members and a handle
  // that must be closed once.
  trust_state(const trust_state&) = delete;
  trust_state& operator=(const trust_state&) = delete;
  ~trust_state() { close(); }

  // The path is kept as a bare pointer, and close() later passes the same structure to
  // WinVerifyTrust again, so the caller's string must outlive this object. The callers here meet
  // this by using their own path parameter with a local trust_state.
  LONG verify_file(HANDLE file, const std::wstring& path) {
    close();
    file_.pcwszFilePath = path.c_str();
    file_.hFile = file;
    data_ = base();
    data_.dwUnionChoice = pc::WTD_CHOICE_FILE;
    data_.pFile = &file_;
    return run();
  }
  // Unlike verify_file, this copies its strings into members, because a caller may pass a
  // temporary such as to_hex(hash), which would be gone by the time the state is closed. It may be
  // called repeatedly on one object; get_auth_info does so to try a second tag against the same
  // catalog.
  LONG verify_catalog(const std::wstring& catalog, const std::wstring& tag,
                      const std::wstring& path) {
    // Closing has to come first: the assignments below change the strings the open state points
    // to, and base() overwrites the only copy of its handle.
    close();
    catalog_path_ = catalog;
    tag_ = tag;
    member_path_ = path;
    catalog_.pcwszCatalogFilePath = catalog_path_.c_str();
    catalog_.pcwszMemberTag = tag_.c_str();
    catalog_.pcwszMemberFilePath = member_path_.c_str();
    data_ = base();
    data_.dwUnionChoice = pc::WTD_CHOICE_CATALOG;
    data_.pCatalog = &catalog_;
    return run();
  }
  HANDLE state() const { return data_.hWVTStateData; }
  // WinVerifyTrust allocates the state on a verify action and frees it on a close action, so each
  // verify needs this counterpart. Clearing the handle afterwards makes a second call, for
  // instance from the destructor, do nothing. Pointers obtained through provider_data are dead
  // after this.
  void close() {
    if (data_.hWVTStateData == nullptr) return;
    data_.dwStateAction = pc::WTD_STATEACTION_CLOSE;
    data_.dwUIChoice = pc::WTD_UI_NONE;
    GUID action = pc::WINTRUST_ACTION_GENERIC_VERIFY_V2;
    pc::WinVerifyTrust(nullptr, &action, &data_);
    data_.hWVTStateData = nullptr;
  }

 private:
  static pc::WINTRUST_DATA base() {
    pc::WINTRUST_DATA d;
    d.cbStruct = 48;
    d.dwUIChoice = pc::WTD_UI_NONE;
    d.fdwRevocationChecks = pc::WTD_REVOKE_NONE;
    d.dwStateAction = pc::WTD_STATEACTION_VERIFY;
    // Neither flag lets the check depend on the network: revocation is not checked, and URL
    // retrieval is answered from the local cache alone.
    d.dwProvFlags = pc::WTD_REVOCATION_CHECK_NONE | pc::WTD_CACHE_ONLY_URL_RETRIEVAL;
    return d;
  }
  LONG run() {
    GUID action = pc::WINTRUST_ACTION_GENERIC_VERIFY_V2;
    return pc::WinVerifyTrust(nullptr, &action, &data_);
  }

  pc::WINTRUST_DATA data_ = base();
  pc::WINTRUST_FILE_INFO file_;
  pc::WINTRUST_CATALOG_INFO catalog_;
  std::wstring catalog_path_, tag_, member_path_;
};

struct admin_owner {
  pc::HCATADMIN admin = nullptr;
  ~admin_owner() { reset(nullptr); }
  // Releases the held context before taking the new one, so passing the handle already held would
  // leave a released handle in place. Passing null just releases.
  void reset(pc::HCATADMIN next) {
    if (admin != nullptr) pc::CryptCATAdminReleaseContext(admin, 0);
    admin = next;
  }
};

HANDLE open_shared(const std::wstring& path) {
  using namespace platform::fs;
  // Sharing read, write and delete lets the file be examined while other programs hold it open for
  // writing or deletion. The handle itself is opened for reading only.
  return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Opens the file for a by-path query; a file that cannot be opened gives a
// fresh record with error 0xFFFFFFFF.
template <class Record, class Query>
Record by_path(const std::wstring& path, const char* open_text, Query query) {
  HANDLE file = open_shared(path);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = platform::GetLastError();
    log().stream(200) << open_text << path
                      << "' failed with error: " << platform::Win32MessageText(code);
    // The marker 0xFFFFFFFF replaces the real code in the record; the cause of the failed open is
    // found in the log alone.
    Record record;
    record.error = 0xFFFFFFFFu;
    return record;
  }
  Record record = query(file);
  platform::CloseHandle(file);
  return record;
}

constexpr DWORD kEncoding = pc::X509_ASN_ENCODING | pc::PKCS_7_ASN_ENCODING;
constexpr const char* kCounterSignatureOid = "1.2.840.113549.1.9.6";
constexpr const char* kRfc3161Oid = "1.3.6.1.4.1.311.3.3.1";

// Scope owners of the message calls' handles.
struct message_owner {
  pc::HCRYPTMSG handle = nullptr;
  ~message_owner() { pc::CryptMsgClose(handle); }
};
struct store_owner {
  pc::HCERTSTORE handle = nullptr;
  ~store_owner() { pc::CertCloseStore(handle, 0); }
};
// Takes over a context returned by a find call. der() has no null check, so the context must be
// tested before it is used, and the span it returns is valid only while this owner lives.
struct certificate_owner {
  pc::PCCERT_CONTEXT context = nullptr;
  ~certificate_owner() { pc::CertFreeCertificateContext(context); }
  std::span<const std::uint8_t> der() const {
    return {context->pbCertEncoded, context->cbCertEncoded};
  }
};

// A flat structure from a size query and a call with a buffer of that size.
template <class Call>
std::optional<std::vector<BYTE>> flat_result(Call call) {
  // The first call passes a null buffer and learns the size, the second fills a buffer of that
  // size. The structure at the front holds pointers to data further back in the same buffer, so
  // the vector may be moved, which keeps its storage, but a copy would still point into the
  // original.
  DWORD size = 0;
  if (!call(nullptr, &size)) return std::nullopt;
  std::vector<BYTE> buffer(size);
  if (!call(buffer.data(), &size)) return std::nullopt;
  return buffer;
}

// Views the start of the buffer as a T without any check, so the buffer must come from a decode or
// query that yields a T. The reference lives only as long as the buffer does.
template <class T>
const T& as(const std::vector<BYTE>& buffer) {
  return *reinterpret_cast<const T*>(buffer.data());
}

// The type may be an object identifier string or one of the predefined structure constants, since
// CryptDecodeObject takes both through the same parameter. A failed decode gives nullopt and is
// not logged here.
std::optional<std::vector<BYTE>> decode(DWORD encoding, const char* type,
                                        const pc::CRYPT_ATTR_BLOB& value) {
  return flat_result([&](void* out, DWORD* size) {
    return pc::CryptDecodeObject(encoding, type, value.pbData, value.cbData, 0, out, size);
  });
}

const pc::CRYPT_ATTRIBUTE* first_attribute(const pc::CRYPT_ATTRIBUTES& attributes,
                                           const char* oid) {
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    const auto& attribute = attributes.rgAttr[i];
    // An attribute with the right identifier but no values is passed over, which is what allows
    // callers to read rgValue[0] without checking the count.
    if (std::strcmp(attribute.pszObjId, oid) == 0 && attribute.cValue > 0) return &attribute;
  }
  return nullptr;
}

// The first signer's information (CMSG_SIGNER_INFO in its buffer).
std::vector<BYTE> first_signer_info(pc::HCRYPTMSG message) {
  auto buffer = flat_result([&](void* out, DWORD* size) {
    return pc::CryptMsgGetParam(message, pc::CMSG_SIGNER_INFO_PARAM, 0, out, size);
  });
  if (!buffer) raise_last("CryptMsgGetParam failed");
  // Moved, never copied: the structure points into its own buffer.
  return std::move(*buffer);
}

// The certificate with the signer's issuer and serial number, or null.
pc::PCCERT_CONTEXT find_signer_certificate(pc::HCERTSTORE store,
                                           const pc::CMSG_SIGNER_INFO& signer) {
  // CERT_FIND_SUBJECT_CERT compares just the issuer and serial number, so the other fields of this
  // structure need no values. The context found belongs to the caller, who has to free it.
  pc::CERT_INFO wanted;
  wanted.Issuer = signer.Issuer;
  wanted.SerialNumber = signer.SerialNumber;
  return pc::CertFindCertificateInStore(store, kEncoding, 0, pc::CERT_FIND_SUBJECT_CERT, &wanted,
                                        nullptr);
}

// The signing certificate: the first store of the trust state's list that
// holds it.
pc::PCCERT_CONTEXT get_signer_info_from_store(const pc::CRYPT_PROVIDER_DATA& data,
                                              const std::vector<BYTE>& signer_info) {
  const auto& signer = as<pc::CMSG_SIGNER_INFO>(signer_info);
  // The stores belong to the trust state and are not closed here. The certificate returned is the
  // caller's to free; get_cert_info puts it straight into a certificate_owner.
  for (DWORD i = 0; i < data.chStores; ++i) {
    if (auto* found = find_signer_certificate(data.pahStores[i], signer)) return found;
  }
  raise_last("get_signer_info_from_store failed");
}

struct chain_owner {
  pc::PCCERT_CHAIN_CONTEXT chain = nullptr;
  ~chain_owner() { pc::CertFreeCertificateChain(chain); }
};

bool access_denied(DWORD code) {
  // The same refusal arrives in two forms, as the plain Win32 code 5 or wrapped as the HRESULT
  // 0x80070005, and both have to trigger the retry.
  return code == ERROR_ACCESS_DENIED || code == static_cast<DWORD>(E_ACCESSDENIED);
}

// The certificate's chain for code signing from the local machine's stores,
// with the certificate's own store as the additional store.
pc::PCCERT_CHAIN_CONTEXT build_code_signing_chain(pc::PCCERT_CONTEXT certificate, DWORD& out_code,
                                                  DWORD* record_error) {
  // A writable array because the usage list takes non-const char pointers. With the AND match and
  // a single entry, the chain has to be valid for code signing.
  char code_signing[] = "1.3.6.1.5.5.7.3.3";
  char* usages[] = {code_signing};
  pc::CERT_CHAIN_PARA para;
  para.RequestedUsage.dwType = pc::USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const DWORD flags = pc::CERT_CHAIN_CACHE_END_CERT | pc::CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  const auto build = [&](pc::PCCERT_CHAIN_CONTEXT* chain) {
    return pc::CertGetCertificateChain(nullptr, certificate, nullptr, certificate->hCertStore,
                                       &para, flags, nullptr, chain);
  };
  pc::PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (build(&chain)) return chain;
  DWORD code = platform::GetLastError();
  log().stream(200) << "CertGetCertificateChain() failed: error=0x" << hex_code(code);
  if (access_denied(code)) {
    // A thread impersonating a user may lack rights that the process has. The current token is
    // handed to the guard first, then dropped, so the second attempt runs as the process itself.
    // Once SetThreadToken(nullptr) has run, the old token could no longer be read from the thread.
    winapi::impersonation_guard restore(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
    if (build(&chain)) return chain;
    code = platform::GetLastError();
    log().stream(200) << "CertGetCertificateChain() second try was failed: error=0x"
                      << hex_code(code);
  }
  // The code is stored before throwing because verify_signature catches the exception and only
  // returns false; without this the caller would lose the reason.
  out_code = code;
  if (record_error != nullptr) *record_error = code;
  raise(code, "CertGetCertificateChain failed");
}

// Checks the signer's signature with the certificate, builds the
// certificate's chain and judges it by the Authenticode policy. The verdict
// goes to `out_code` (and the record, which also keeps the certificate and
// the chain); true when the chain is trusted.
bool verify_signature(pc::HCRYPTMSG message, pc::PCCERT_CONTEXT certificate,
                      const pc::CMSG_SIGNER_INFO& signer, DWORD& out_code, cert_info* record) {
  try {
    // With a message, the signature itself is checked against the certificate's public key before
    // any chain is built. Without one, this step is skipped and only the chain is judged.
    if (message != nullptr &&
        !pc::CryptMsgControl(message, 0, pc::CMSG_CTRL_VERIFY_SIGNATURE, certificate->pCertInfo)) {
      const DWORD code = platform::GetLastError();
      log().stream(200) << "CryptMsgControl failed: error=0x" << hex_code(code);
      out_code = code;
      if (record != nullptr) record->error = code;
      return false;
    }
    chain_owner chain{
        build_code_signing_chain(certificate, out_code, record ? &record->error : nullptr)};

    // Expiry and revocation answers are left to the trust check that accepted
    // the file (it honours a time stamp); explicit distrust still counts.
    pc::AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    // With these settings an expired certificate does not by itself produce a policy error here,
    // whereas an untrusted root still does.
    extra.dwRegPolicySettings =
        pc::WTPF_IGNOREEXPIRATION | pc::WTPF_IGNOREREVOKATION | pc::WTPF_IGNOREREVOCATIONONTS;
    extra.pSignerInfo = &signer;
    pc::CERT_CHAIN_POLICY_PARA para;
    para.pvExtraPolicyPara = &extra;
    pc::AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_STATUS extra_status;
    pc::CERT_CHAIN_POLICY_STATUS status;
    status.pvExtraPolicyStatus = &extra_status;
    // A true return means only that the policy could be evaluated. The verdict is in
    // status.dwError, where 0 stands for an accepted chain, so both have to be looked at.
    if (!pc::CertVerifyCertificateChainPolicy(pc::CERT_CHAIN_POLICY_AUTHENTICODE, chain.chain,
                                              &para, &status)) {
      const DWORD code = platform::GetLastError();
      log().stream(200) << "CertVerifyCertificateChainPolicy() failed: error=0x" << hex_code(code);
      out_code = code;
      if (record != nullptr) record->error = code;
      raise(code, "CertVerifyCertificateChainPolicy failed");
    }
    const bool trusted = status.dwError == 0;
    out_code = status.dwError;
    if (record != nullptr) {
      record->error = status.dwError;
      // The first simple chain starts at the end certificate and goes up towards the root, and the
      // list keeps that order. The encoded bytes are copied because the chain context is freed
      // when this block ends, while the record lives on.
      const pc::CERT_SIMPLE_CHAIN& simple = *chain.chain->rgpChain[0];
      auto elements = std::make_shared<std::vector<certificate_der>>();
      for (DWORD i = 0; i < simple.cElement; ++i) {
        const auto* element = simple.rgpElement[i]->pCertContext;
        elements->emplace_back(element->pbCertEncoded,
                               element->pbCertEncoded + element->cbCertEncoded);
      }
      record->certificate = std::make_shared<const certificate_der>(
          certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded);
      record->chain = std::move(elements);
    }
    log().stream(500) << "certificate chain policy status "
                      << (trusted ? "is trusted" : "is not trusted") << ", status=0x"
                      << hex_code(status.dwError);
    return trusted;
  } catch (const std::exception& e) {
    // No standard exception leaves this method. Codes stored before the throw stay in out_code and
    // the record, so false together with the stored code describes the failure.
    log().stream(200) << "verify_signature failed: " << e.what();
    return false;
  }
}

// Signing time: the counter-signature first, RFC 3161 tokens only without one.
std::uint64_t signing_time(const pc::CMSG_SIGNER_INFO& signer) {
  // Once a counter-signature decodes, its answer is final: if its signing time is missing or
  // unreadable the result is 0 and the RFC 3161 tokens are not consulted. If the attribute is
  // there but does not decode, control falls through to the loop below.
  if (const auto* counter = first_attribute(signer.UnauthAttrs, kCounterSignatureOid)) {
    if (auto counter_info = decode(kEncoding, pc::PKCS7_SIGNER_INFO, counter->rgValue[0])) {
      const auto& counter_signer = as<pc::CMSG_SIGNER_INFO>(*counter_info);
      if (const auto* when = first_attribute(counter_signer.AuthAttrs, pc::szOID_RSA_signingTime)) {
        // The signing time decodes to a fixed-size FILETIME, so one call with a local variable is
        // enough and no size query is needed. The value returned counts 100-nanosecond units since
        // 1601.
        FILETIME time{};
        DWORD size = sizeof time;
        if (pc::CryptDecodeObject(kEncoding, pc::szOID_RSA_signingTime, when->rgValue[0].pbData,
                                  when->rgValue[0].cbData, 0, &time, &size)) {
          return platform::ToUint64(time);
        }
        log().stream(200) << "could get date of timestamp: error=0x"
                          << hex_code(platform::GetLastError());
      }
      return 0;
    }
  }
  std::uint64_t result = 0;
  // A token that cannot be decoded is logged and skipped, so it does not spoil the others. When
  // several give a time, the last one wins, because each non-zero answer overwrites result; 0
  // means none was found.
  for (DWORD i = 0; i < signer.UnauthAttrs.cAttr; ++i) {
    const auto& attribute = signer.UnauthAttrs.rgAttr[i];
    if (std::strcmp(attribute.pszObjId, kRfc3161Oid) != 0 || attribute.cValue == 0) continue;
    const auto& value = attribute.rgValue[0];
    DWORD size = 0;
    if (!pc::CryptDecodeObject(pc::PKCS_7_ASN_ENCODING, pc::PKCS_CONTENT_INFO, value.pbData,
                               value.cbData, 0, nullptr, &size)) {
      log().stream(200) << "Could not get CounterSigner (timestamp) data size: err=0x"
                        << hex_code(platform::GetLastError());
      continue;
    }
    std::vector<BYTE> buffer(size);
    if (!pc::CryptDecodeObject(pc::PKCS_7_ASN_ENCODING, pc::PKCS_CONTENT_INFO, value.pbData,
                               value.cbData, 0, buffer.data(), &size)) {
      log().stream(200) << "Could not retrieve CounterSigner (timestamp) data: err=0x"
                        << hex_code(platform::GetLastError());
      continue;
    }
    // The decode strips only the outer ContentInfo wrapper. Content points into buffer and is
    // still encoded, so its bytes are handed on for rfc3161_signing_time to search.
    const auto& content = as<pc::CRYPT_CONTENT_INFO>(buffer);
    const std::vector<std::uint8_t> bytes(content.Content.pbData,
                                          content.Content.pbData + content.Content.cbData);
    if (auto t = rfc3161_signing_time(bytes)) result = t;
  }
  return result;
}

// The reference points into memory owned by the trust state. It must not be used after that state
// is closed or used for another verification.
const pc::CRYPT_PROVIDER_DATA& provider_data(const trust_state& trust) {
  if (trust.state() == nullptr) raise(ERROR_INVALID_DATA, "hWVTStateData is null");
  const auto* data = pc::WTHelperProvDataFromStateData(trust.state());
  if (data == nullptr) raise_last("WTHelperProvDataFromStateData failed");
  return *data;
}

// Turns an absent text into an exception, so in fill_certificate_texts a single missing name ends
// the filling there and later fields keep their former values.
std::wstring required(std::optional<std::wstring> text, const char* what) {
  if (!text) raise(ERROR_INVALID_DATA, what);
  return *text;
}

std::wstring link_text(const pc::SPC_LINK* link) {
  if (link == nullptr || link->pwszUrl == nullptr) return {};
  // In an SPC_LINK the URL and the file name share storage with a moniker structure, so the
  // pointer is meaningful as text just for these two choices. Other kinds give an empty string.
  if (link->dwLinkChoice != pc::SPC_URL_LINK_CHOICE &&
      link->dwLinkChoice != pc::SPC_FILE_LINK_CHOICE) {
    return {};
  }
  return link->pwszUrl;
}

// Program name and links of the signer's SpcSpOpusInfo; a failed decode
// leaves the texts as they are.
void fill_opus_texts(const pc::CMSG_SIGNER_INFO& signer, auth_info& info) {
  const auto* opus = first_attribute(signer.AuthAttrs, pc::SPC_SP_OPUS_INFO_OBJID);
  if (opus == nullptr) return;
  auto decoded = decode(kEncoding, pc::SPC_SP_OPUS_INFO_OBJID, opus->rgValue[0]);
  if (!decoded) return;
  // The strings lie inside the decoded buffer, which is gone on return, so they are copied into
  // info. A null program name becomes an empty text.
  const auto& value = as<pc::SPC_SP_OPUS_INFO>(*decoded);
  info.program_name = value.pwszProgramName != nullptr ? value.pwszProgramName : L"";
  info.publisher_link = link_text(value.pPublisherInfo);
  info.more_info_link = link_text(value.pMoreInfo);
}

// Expects the encoded certificate and assigns each field only when its value is complete. The
// organization text is built in one expression, as in "O=Org, L=City, S=State, C=US", so if any of
// the four parts is missing the field stays unchanged and nothing after it is filled.
void fill_certificate_texts(std::span<const std::uint8_t> der, auth_info& info) {
  info.organization =
      L"O=" +
      required(pc::CertificateSubjectAttribute(der, "2.5.4.10"), "CertGetNameStringW failed") +
      L", L=" +
      required(pc::CertificateSubjectAttribute(der, "2.5.4.7"), "CertGetNameStringW failed") +
      L", S=" +
      required(pc::CertificateSubjectAttribute(der, "2.5.4.8"), "CertGetNameStringW failed") +
      L", C=" +
      required(pc::CertificateSubjectAttribute(der, "2.5.4.6"), "CertGetNameStringW failed");
  auto serial = pc::CertificateSerial(der);
  if (!serial) raise(ERROR_INVALID_DATA, "serial number failed");
  info.serial_number = to_hex(*serial);
  info.issuer_name = required(pc::CertificateName(der, pc::NameKind::kSimpleDisplay, true),
                              "CertGetNameStringW failed");
  info.subject_name = required(pc::CertificateName(der, pc::NameKind::kSimpleDisplay, false),
                               "CertGetNameStringW failed");
  info.issuer =
      required(pc::CertificateName(der, pc::NameKind::kX500, true), "CertNameToStrW failed");
  info.subject =
      required(pc::CertificateName(der, pc::NameKind::kX500, false), "CertNameToStrW failed");
  info.thumbprint = to_hex(pc::CertificateThumbprint(der));
}

// Signer texts of a file opened as a signed object: its message's first
// signer, whose certificate is looked for in the message's store (or in the
// machine's roots when the message has none).
bool fill_texts_from_file(const std::wstring& path, auth_info& info) {
  // These owners are released in reverse order of declaration, so the certificate declared further
  // down is freed before the stores are closed, and the message goes last.
  message_owner message;
  store_owner store;
  auto query = [&] {
    return pc::CryptQueryObject(pc::CERT_QUERY_OBJECT_FILE, path.c_str(), 0x700, 0xE, 0, nullptr,
                                nullptr, nullptr, &store.handle, &message.handle, nullptr);
  };
  BOOL ok = query();
  const DWORD error = platform::GetLastError();
  // Access denied gets one more attempt without the thread's impersonation token, as in
  // build_code_signing_chain. The code was saved beforehand because opening the token may change
  // the last error.
  if (!ok && (error == ERROR_ACCESS_DENIED || error == 0x80070005u)) {
    winapi::impersonation_guard restore(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
    ok = query();
  }
  // False means that the file could not be read as a signed object, and info is untouched. Later
  // failures throw instead, so a caller can tell "no signature to read" from "signature found but
  // unusable".
  if (!ok) return false;
  if (message.handle == nullptr) raise(ERROR_INVALID_DATA, "HCRYPTMSG ia null");
  store_owner root;
  // Only borrowed: the handle is closed by whichever owner holds it, store or root.
  pc::HCERTSTORE search = store.handle;
  if (search == nullptr) {
    root.handle = pc::CertOpenStore(pc::CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                    pc::CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    search = root.handle;
  }
  const auto signer_info = first_signer_info(message.handle);
  const auto& signer = as<pc::CMSG_SIGNER_INFO>(signer_info);
  certificate_owner certificate{find_signer_certificate(search, signer)};
  if (certificate.context == nullptr) raise_last("CertFindCertificateInStore failed");
  fill_opus_texts(signer, info);
  fill_certificate_texts(certificate.der(), info);
  return true;
}
// Folds trust errors into flag bits, several codes sharing one bit: 0x800B0109 (untrusted root)
// and 0x800B0004 (subject not trusted) both give Untrusted. Codes outside the list, among them the
// missing signature and the bad digest, add no bit.
std::uint32_t error_bit(DWORD error) {
  switch (error) {
    case kCertERevoked:
      return sigflag::Revoked;
    case kCertEExpired:
      return sigflag::Expired;
    case kTrustEProviderUnknown:
    case kTrustEFail:
      return sigflag::Failure;
    case kTrustESubjectNotTrusted:
    case kCertEUntrustedRoot:
      return sigflag::Untrusted;
    case kCertEMalformed:
    case kCertEInvalidName:
      return sigflag::Invalid;
    default:
      return 0;
  }
}

// Searches encoded ASN.1 depth first for the object identifier and then for the next non-empty
// primitive element with the wanted tag. The flag seen is shared by all levels through the
// reference, so the identifier and its value may sit in different branches: in SEQUENCE { id, [0]
// { OCTET STRING } } the id sets the flag and the string inside [0] is returned. A null from a
// nested call may mean malformed or not found; the outer level just moves on to the next sibling.
const std::uint8_t* walk(const std::uint8_t* data, std::size_t length, const std::uint8_t* oid,
                         std::size_t oid_length, int tag, std::size_t* out_length, bool& seen,
                         std::size_t depth) {
  if (depth > kMaxDerDepth) return nullptr;
  std::size_t pos = 0;
  while (pos < length) {
    const std::uint8_t identifier = data[pos];
    // Only the low five bits are compared, so the class of a tag is ignored, and the 0x20 bit says
    // whether the content is a series of elements to descend into.
    const int number = identifier & 0x1F;
    const bool constructed = (identifier & 0x20) != 0;
    // NULL is encoded as the two bytes 05 00, so it is stepped over without reading a length. If
    // this takes pos past the end, the loop condition stops the walk.
    if (number == 5) {
      pos += 2;
      continue;
    }
    if (pos + 1 >= length) return nullptr;
    std::size_t header = 2;
    std::size_t size = data[pos + 1];
    // Below 0x80 the byte is the length itself; otherwise its low seven bits count the length
    // bytes that follow, high byte first. For 82 01 2C the count is 2, size becomes (1 << 8) |
    // 0x2C = 300 and header grows to 4. Two bytes are the limit, so an element can hold at most
    // 65535 bytes.
    if (size >= 0x80) {
      const std::size_t count = size & 0x7F;
      if (count > 2) {
        log().stream(200)
            << "get_oid_data_from_asn1: Length fields larger than 2 bytes are unsupported";
        return nullptr;
      }
      if (pos + 2 + count > length) return nullptr;
      size = 0;
      for (std::size_t i = 0; i < count; ++i) size = (size << 8) | data[pos + 2 + i];
      header += count;
    }
    // Cannot wrap below zero: the checks above have shown that the identifier and all length bytes
    // lie within the data. Comparing size with what remains, rather than adding it to pos, keeps
    // content inside the buffer.
    const std::size_t remaining = length - pos - header;
    if (size > remaining) {
      log().stream(200) << "get_oid_data_from_asn1: Overflow error (computed length=" << size
                        << "is larger than remaining data)";
      return nullptr;
    }
    const std::uint8_t* content = data + pos + header;
    if (size != 0) {
      if (constructed) {
        if (const auto* found =
                walk(content, size, oid, oid_length, tag, out_length, seen, depth + 1)) {
          return found;
        }
      } else if (!seen) {
        // Before the identifier has been met, primitive elements are examined only as candidates
        // for it. Length is compared before the bytes, so memcmp reads no more than the element
        // holds.
        if (number == 6 && size == oid_length && std::memcmp(content, oid, oid_length) == 0) {
          seen = true;
        }
      } else if (number == tag) {
        *out_length = size;
        return content;
      }
    }
    pos += header + size;
  }
  return nullptr;
}

}  // namespace

// The error code matters only when the record is not trusted; a trusted record gets the Trusted
// bit and no error bit. Catalog is added for a signed record whose signature was not embedded, so
// an unsigned record never shows it.
std::uint32_t signature_flags(const cert_info& info) {
  std::uint32_t flags = 0;
  if (info.signed_) {
    flags |= sigflag::Signed;
    if (!info.embedded) flags |= sigflag::Catalog;
  }
  if (info.trusted) {
    flags |= sigflag::Trusted;
  } else {
    flags |= error_bit(info.error);
  }
  return flags;
}

const std::uint8_t* get_oid_data_from_asn1(const std::uint8_t* data, std::size_t length,
                                           const std::uint8_t* oid, std::size_t oid_length, int tag,
                                           std::size_t* out_length) {
  // The result points into data and is valid as long as that buffer is. When nothing is found,
  // out_length keeps its old value, so the pointer has to be tested first.
  if (data == nullptr || out_length == nullptr) return nullptr;
  // A null identifier starts the search as if it had been met already, so the first non-empty
  // primitive element with the given tag is returned.
  bool seen = oid == nullptr;
  return walk(data, length, oid, oid_length, tag, out_length, seen, 0);
}

std::uint64_t rfc3161_signing_time(const std::vector<std::uint8_t>& content) {
  static const std::uint8_t kTstInfo[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D,
                                          0x01, 0x09, 0x10, 0x01, 0x04};
  // Two searches are needed because the walk does not enter an OCTET STRING, which is primitive,
  // although the bytes inside are encoded ASN.1 themselves. The first finds that string (tag 4)
  // after the identifier; the second starts afresh inside it and takes the first GeneralizedTime
  // (tag 24).
  std::size_t size = 0;
  const auto* tst =
      get_oid_data_from_asn1(content.data(), content.size(), kTstInfo, sizeof kTstInfo, 4, &size);
  if (tst == nullptr) return 0;
  std::size_t time_size = 0;
  const auto* when = get_oid_data_from_asn1(tst, size, nullptr, 0, 24, &time_size);
  if (when == nullptr) return 0;
  const std::string text(reinterpret_cast<const char*>(when), time_size);
  // The text must end in Z, meaning UTC, because no offset is applied below. A text of any other
  // form is logged and gives 0, the same value as "no time found".
  if (text.size() < 14 || text.back() != 'Z') {
    log().stream(200) << "Not an RFC 3161 timestamp: '" << text << "'";
    return 0;
  }
  // Reads up to count digits and stops at the first other character or the end of the text,
  // without reporting an error. For "20300102030405Z", number(0, 4) gives 2030 and number(4, 2)
  // gives 1. Four digits at most are read, so a WORD cannot overflow.
  auto number = [&](std::size_t at, std::size_t count) {
    WORD value = 0;
    for (std::size_t i = at; i < at + count && i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') break;
      value = static_cast<WORD>(value * 10 + (text[i] - '0'));
    }
    return value;
  };
  SYSTEMTIME st{};
  st.wYear = number(0, 4);
  st.wMonth = number(4, 2);
  st.wDay = number(6, 2);
  st.wHour = number(8, 2);
  st.wMinute = number(10, 2);
  st.wSecond = number(12, 2);
  if (text.size() > 15 && text[14] == '.') st.wMilliseconds = number(15, 3);
  // Range checks on month, day and so on are left to the conversion; when it yields no value the
  // result is 0.
  return platform::SystemTimeToFileTime(st).value_or(0);
}

trustee_provider::trustee_provider() {
  // GetModuleHandle neither loads the library nor adds a reference, so it succeeds only if
  // wintrust.dll is already in the process, and there is nothing to free.
  platform::HMODULE module = platform::GetModuleHandle(L"wintrust.dll");
  if (module == nullptr) {
    const DWORD code = platform::GetLastError();
    log().stream(200) << "could not load wintrust.dll";
    raise(code, "could not load wintrust.dll");
  }
  log().stream(500) << "wintrust.dll loaded";
  const auto os = platform::GetOsIdentity();
  // Selects SHA-256 catalogs from Windows 6.2 upwards: 6.3 passes the first test, 6.1 fails both,
  // and 10.0, whose minor version is 0, passes through the second. The entry points are looked up
  // at run time, and find_catalog tests each for null before using it, falling back to the older
  // call.
  if ((os.major_version > 5 && os.minor_version > 1) || os.major_version > 9) {
    catalog_hash_algorithm_ = L"SHA256";
    acquire_context2_ =
        platform::GetProcAddressAs<acquire2_fn>(module, "CryptCATAdminAcquireContext2");
    calc_hash2_ =
        platform::GetProcAddressAs<calc_hash2_fn>(module, "CryptCATAdminCalcHashFromFileHandle2");
  } else if (os.major_version == 5 && os.minor_version != 0 &&
             os.product_type == platform::VER_NT_WORKSTATION) {
    log().stream(500) << "use only cached system catroot";
    // Set for workstations of version 5 with a non-zero minor version, such as 5.1. find_catalog
    // then gives up when the catroot cache has no entry instead of asking the system to search by
    // hash.
    cached_catalog_only_ = true;
  }
}

// Returns the catalog's path and the member tag, which is the hex form of the hash that led to
// that catalog. The two belong together: verify_catalog needs the tag of the algorithm by which
// the catalog was found. The file handle must be readable, and its position is moved; failures
// throw.
std::pair<std::wstring, std::wstring> trustee_provider::find_catalog(HANDLE file,
                                                                     const std::wstring& path) {
  admin_owner admin;
  if (acquire_context2_ != nullptr) {
    void* context = nullptr;
    if (!acquire_context2_(&context, &pc::DRIVER_ACTION_VERIFY, catalog_hash_algorithm_.c_str(),
                           nullptr, 0)) {
      raise_last("CryptCATAdminAcquireContext2 failed");
    }
    admin.reset(context);
  }
  if (admin.admin == nullptr) {
    void* context = nullptr;
    if (!pc::CryptCATAdminAcquireContext(&context, &pc::DRIVER_ACTION_VERIFY, 0)) {
      raise_last("CryptCATAdminAcquireContext failed");
    }
    admin.reset(context);
  }
  // The hash has to cover the file from its start, and an earlier check on the same handle may
  // have moved the position. A successful rewind returns 0, so it cannot be confused with the
  // failure value.
  if (platform::fs::SetFilePointer(file, 0, nullptr, 0) == platform::fs::INVALID_SET_FILE_POINTER) {
    raise_last("SetFilePointer failed");
  }
  // The buffer is larger than needed, and the call writes the true length to size: 20 for SHA-1,
  // 32 for SHA-256. Trimming to that length keeps unused bytes out of the tag.
  std::vector<BYTE> hash(256);
  DWORD size = static_cast<DWORD>(hash.size());
  if (calc_hash2_ != nullptr) {
    if (!calc_hash2_(admin.admin, file, &size, hash.data(), 0)) {
      raise_last("CryptCATAdminCalcHashFromFileHandle2 failed");
    }
  } else if (!pc::CryptCATAdminCalcHashFromFileHandle(file, &size, hash.data(), 0)) {
    raise_last("CryptCATAdminCalcHashFromFileHandle failed");
  }
  hash.resize(size);
  std::wstring tag = to_hex(hash);
  log().stream(500) << "Calculate hash=" << tag << " for file '" << path << "'";

  std::wstring cached;
  if (get_catroot()->find(tag, cached)) {
    log().stream(500) << "catalog file (by cache): '" << cached << "' for file '" << path << "'";
  } else if (cached_catalog_only_) {
    log().stream(500) << "Could not find catalog file in the cache for file '" << path << "'";
    raise(ERROR_NOT_FOUND, "Use enum catalog by hash desabled on Windows XP");
  }

  pc::HCATINFO catalog = nullptr;
  DWORD search_error = 0;
  {
    winapi::impersonation_guard restore(winapi::open_current_token());
    platform::security::SetThreadToken(nullptr);
    catalog = pc::CryptCATAdminEnumCatalogFromHash(admin.admin, hash.data(), size, 0, nullptr);
    // Read inside the block, before leaving it restores the thread's token, since that work could
    // change the last error. The lookup itself runs without impersonation, so it does not depend
    // on the rights of the impersonated user.
    search_error = platform::GetLastError();
  }
  // Older catalogs may list files by SHA-1 only, so a SHA-256 miss is followed by a second search.
  // Just ERROR_NOT_FOUND leads here; another error skips this block and is raised further down
  // with its own code.
  if (catalog == nullptr && search_error == ERROR_NOT_FOUND &&
      platform::ToUpper(catalog_hash_algorithm_) == L"SHA256") {
    log().stream(500) << "Try find signature by catalog with sha1 for file '" << path << "'";
    if (platform::fs::SetFilePointer(file, 0, nullptr, 0) ==
        platform::fs::INVALID_SET_FILE_POINTER) {
      raise_last("SetFilePointer sha1 failed");
    }
    // The vector was trimmed to the first hash's length, so it is brought back to full size before
    // the next hash call, together with size.
    hash.assign(256, 0);
    size = static_cast<DWORD>(hash.size());
    if (!pc::CryptCATAdminCalcHashFromFileHandle(file, &size, hash.data(), 0)) {
      raise_last("CryptCATAdminCalcHashFromFileHandle sha1 failed");
    }
    hash.resize(size);
    const std::wstring sha1 = to_hex(hash);
    log().stream(500) << "Calculate sha1 hash=" << sha1 << " for file '" << path << "'";
    admin_owner second;
    if (!pc::CryptCATAdminAcquireContext(&second.admin, &pc::DRIVER_ACTION_VERIFY, 0)) {
      raise_last("CryptCATAdminAcquireContext sha1 failed");
    }
    {
      winapi::impersonation_guard restore(winapi::open_current_token());
      platform::security::SetThreadToken(nullptr);
      catalog = pc::CryptCATAdminEnumCatalogFromHash(second.admin, hash.data(), size, 0, nullptr);
      search_error = platform::GetLastError();
    }
    if (catalog == nullptr) raise(search_error, "CryptCATAdminEnumCatalogFromHash sha1 failed");
    // The catalog context came from the second administrator context and has to be released with
    // that one. Ownership therefore moves to admin, which drops the first context, and second is
    // cleared so that the handle is not released twice.
    admin.reset(second.admin);
    second.admin = nullptr;
    tag = sha1;
  }
  pc::CATALOG_INFO info;
  const BOOL found = pc::CryptCATCatalogInfoFromContext(catalog, &info, 0);
  // Saved before the release below, which may change the last error. The message further down uses
  // search_error when there was no catalog and this code when a catalog was found but could not be
  // described.
  const DWORD info_error = platform::GetLastError();
  if (catalog != nullptr) pc::CryptCATAdminReleaseCatalogContext(admin.admin, catalog, 0);
  if (!found)
    raise(catalog == nullptr ? search_error : info_error, "CryptCATCatalogInfoFromContext failed");
  const std::wstring catalog_path = info.wszCatalogFile;
  log().stream(500) << "Found catalog file: '" << catalog_path << "' for file '" << path << "'";
  if (catalog_path.empty()) raise_last("Catalog file is empty");
  return {catalog_path, tag};
}

cert_info trustee_provider::get_cert_info(const std::wstring& path) {
  return by_path<cert_info>(path, "Unable to open file '",
                            [&](HANDLE file) { return get_cert_info(file, path); });
}

// Does not close the handle; the path overload does that for files it opens itself. Standard
// exceptions end in info.error: the code of a win32exception, or 0xFFFFFFFF for other kinds.
cert_info trustee_provider::get_cert_info(HANDLE file, const std::wstring& path) {
  cert_info info;
  // Declared outside the try block so that both states outlive the certificate and signer data
  // read from them. The one that was not used holds no handle or is simply closed on return.
  trust_state embedded, catalog;
  try {
    const LONG status = embedded.verify_file(file, path);
    log().stream(500) << "WinVerifyTruest status=0x" << hex_code(static_cast<DWORD>(status))
                      << " for file '" << path << "'";
    // Points at whichever state accepted the file, so the reading of the signer below is the same
    // for embedded and catalog signatures.
    const trust_state* accepted = &embedded;
    if (status == 0) {
      info.signed_ = info.trusted = true;
    } else if (static_cast<DWORD>(status) != kTrustENoSignature) {
      raise(static_cast<DWORD>(status), "WinVerifyTrust failed");
    } else {
      log().stream(500) << "Embedded signature was not found for file '" << path
                        << "' will try check signature by catalog";
      log().stream(500) << "Selected algorithm: " << catalog_hash_algorithm_ << " for file '"
                        << path << "'";
      // Reached only for "no signature". Any other refusal, such as a bad digest, was raised
      // above, so here a catalog cannot stand in for a broken embedded signature; get_auth_info
      // treats that case differently.
      auto [catalog_path, tag] = find_catalog(file, path);
      const LONG catalog_status = catalog.verify_catalog(catalog_path, tag, path);
      log().stream(500) << "WinVerifyTruest(catalog) status=0x"
                        << hex_code(static_cast<DWORD>(catalog_status)) << " for file '" << path
                        << "'";
      // The returned status decides: a last error of 0 must not read as success.
      if (catalog_status != 0) raise(static_cast<DWORD>(catalog_status), "WinVerifyTrust failed");
      info.signed_ = info.trusted = true;
      info.embedded = false;
      accepted = &catalog;
    }
    const auto& data = provider_data(*accepted);
    const auto signer_info = first_signer_info(data.hMsg);
    certificate_owner certificate{get_signer_info_from_store(data, signer_info)};
    const auto& signer = as<pc::CMSG_SIGNER_INFO>(signer_info);
    info.timestamp = signing_time(signer);
    info.subject = required(pc::CertificateName(certificate.der(), pc::NameKind::kX500, false),
                            "CertNameToStrW failed");
    // info.error is passed as the output code and is also reached through the record, so both
    // writes go to the same field. The call adds the certificate and chain to the record as well.
    verify_signature(data.hMsg, certificate.context, signer, info.error, &info);
  } catch (const error::win32exception& e) {
    log().stream(200) << "Unable to get cert info for file '" << path
                      << "' failed with win32error: " << e.what();
    info.error = e.code();
  } catch (const std::exception& e) {
    log().stream(200) << "Unable to get cert info for file '" << path
                      << "' failed with error: " << e.what();
    info.error = 0xFFFFFFFFu;
  }
  return info;
}

auth_info trustee_provider::get_auth_info(const std::wstring& path) {
  return by_path<auth_info>(path, "Unable to openfile '",
                            [&](HANDLE file) { return get_auth_info(file, path); });
}

// Sorts a refused embedded signature into three cases. A bad digest keeps the signer texts and
// still tries the catalog; an unknown form, unknown provider or missing signature goes straight to
// the catalog; anything else keeps the texts and stops. For an expired certificate, 0x800B0101,
// exists becomes true once the texts are read, and that code ends up in info.error.
auth_info trustee_provider::get_auth_info(HANDLE file, const std::wstring& path) {
  auth_info info;
  trust_state embedded, catalog;
  try {
    const LONG status = embedded.verify_file(file, path);
    log().stream(500) << "WinVerifyTruest status=0x" << hex_code(static_cast<DWORD>(status))
                      << " for file '" << path << "'";
    const trust_state* accepted = &embedded;
    if (status == 0) {
      info.exists = info.verified = true;
    } else {
      // The returned status, not the thread's last error, says why.
      const DWORD e = static_cast<DWORD>(status);
      if (e == kTrustEBadDigest) {
        if (fill_texts_from_file(path, info)) {
          info.exists = true;
          info.error = kTrustEBadDigest;
        }
      } else if (e != kTrustESubjectFormUnknown && e != kTrustEProviderUnknown &&
                 e != kTrustENoSignature) {
        if (fill_texts_from_file(path, info)) info.exists = true;
        raise(e, "WinVerifyTrust failed: Certificate extracted");
      }
      log().stream(500) << "Embedded signature was not found for file '" << path
                        << "' will try check signature by catalog";
      log().stream(500) << "Selected algorithm: " << catalog_hash_algorithm_ << " for file '"
                        << path << "'";
      auto [catalog_path, tag] = find_catalog(file, path);
      LONG catalog_status = catalog.verify_catalog(catalog_path, tag, path);
      log().stream(500) << "WinVerifyTruest(catalog) status=0x"
                        << hex_code(static_cast<DWORD>(catalog_status)) << " for file '" << path
                        << "'";
      if (catalog_status != 0 && static_cast<DWORD>(catalog_status) != kTrustEBadDigest) {
        raise(static_cast<DWORD>(catalog_status), "WinVerifyTrust failed");
      }
      // A bad digest from the catalog can mean that the tag was made with another algorithm than
      // the catalog's. The file is therefore hashed again with SHA-256 and checked once more
      // against the same catalog before the refusal is accepted.
      if (static_cast<DWORD>(catalog_status) == kTrustEBadDigest) {
        log().stream(500) << "Try to check sha256 catalog signature for file '" << path << "'";
        platform::HMODULE module = platform::GetModuleHandle(L"wintrust.dll");
        // Looked up again rather than taken from the members, which the constructor fills only
        // from version 6.2 on; an older system may still export both functions. If either is
        // absent, the bad digest stands.
        auto acquire2 =
            platform::GetProcAddressAs<acquire2_fn>(module, "CryptCATAdminAcquireContext2");
        auto calc2 = platform::GetProcAddressAs<calc_hash2_fn>(
            module, "CryptCATAdminCalcHashFromFileHandle2");
        if (acquire2 == nullptr || calc2 == nullptr)
          raise(kTrustEBadDigest, "WinVerifyTrust failed");
        admin_owner admin;
        if (!acquire2(&admin.admin, &pc::DRIVER_ACTION_VERIFY, L"SHA256", nullptr, 0)) {
          raise_last("CryptCATAdminAcquireContext2 sha256 failed");
        }
        if (platform::fs::SetFilePointer(file, 0, nullptr, 0) ==
            platform::fs::INVALID_SET_FILE_POINTER) {
          raise_last("SetFilePointer failed");
        }
        std::vector<BYTE> hash(256);
        DWORD size = static_cast<DWORD>(hash.size());
        if (!calc2(admin.admin, file, &size, hash.data(), 0)) {
          raise_last("CryptCATAdminCalcHashFromFileHandle2 sha256 failed");
        }
        hash.resize(size);
        // verify_catalog closes the previous state of this object before it starts, so reusing it
        // leaks nothing. The temporary tag is copied there.
        catalog_status = catalog.verify_catalog(catalog_path, to_hex(hash), path);
        log().stream(500) << "WinVerifyTruest(catalog sha256) status=0x"
                          << hex_code(static_cast<DWORD>(catalog_status)) << " for file '" << path
                          << "'";
        if (catalog_status != 0)
          raise(static_cast<DWORD>(catalog_status), "WinVerifyTrust failed: sha256");
      }
      info.exists = info.verified = true;
      info.embedded = false;
      accepted = &catalog;
    }
    const auto& data = provider_data(*accepted);
    log().stream(500) << "CertFindCertificateInStore for file '" << path << "'";
    const auto signer_info = first_signer_info(data.hMsg);
    const auto& signer = as<pc::CMSG_SIGNER_INFO>(signer_info);
    // The first store that holds the signer's certificate supplies the texts and ends the method.
    // Certificates are owned per round, so each one found is freed when its round ends.
    for (DWORD index = 0; index < data.chStores; ++index) {
      certificate_owner certificate{find_signer_certificate(data.pahStores[index], signer)};
      if (certificate.context == nullptr) {
        log().stream(500) << "Store " << index << " is not valid";
        continue;
      }
      log().stream(500) << "Store " << index << " is valid";
      fill_opus_texts(signer, info);
      fill_certificate_texts(certificate.der(), info);
      log().stream(500) << "file '" << path
                        << "' signed and signature valid: " << (info.verified ? "true" : "false");
      return info;
    }
    // Reached only when no store held the certificate: without a signer to show, the earlier
    // positive answers are withdrawn before the error is raised.
    info.exists = info.verified = false;
    raise_last("CertFindCertificateInStore failed");
  } catch (const error::win32exception& e) {
    log().stream(200) << "Unable to get auth info for file '" << path
                      << "' failed with win32error: " << e.what();
    // A bad digest noted for the embedded signature is kept, so that a failed catalog search
    // afterwards, for example with ERROR_NOT_FOUND, does not hide it.
    if (info.error != kTrustEBadDigest) info.error = e.code();
  } catch (const std::exception& e) {
    log().stream(200) << "Unable to get auth info for file '" << path
                      << "' failed with error: " << e.what();
    info.error = 0xFFFFFFFFu;
  }
  return info;
}

}  // namespace tool::crypt
