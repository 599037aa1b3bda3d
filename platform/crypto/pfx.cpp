/*
 * Opens PKCS #12 blobs and turns their contents into a memory certificate store plus, when a key
 * comes with its certificate, a key container. Each public function first has the blob decoded
 * structurally; the two that take a password then search for the candidate that opens it, trying
 * one only after the round counts read from the blob pass a cap. A blob with a MAC is proven by
 * that MAC and parsed later by the import, while one without is parsed during the search and the
 * result kept. Helpers report by return value, and the password check and the import turn their
 * codes into the last error.
 */
#include "platform/crypto/pfx.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/key_detail.h"
#include "platform/crypto/wincrypt.h"
#include "platform/crypto/x509_detail.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr const wchar_t* kImportProvider = L"Microsoft Enhanced Cryptographic Provider v1.0";

struct Pkcs12Free {
  void operator()(PKCS12* p) const { PKCS12_free(p); }
};
using Pkcs12Ptr = std::unique_ptr<PKCS12, Pkcs12Free>;

// The password as OpenSSL reads it, wiped when it goes.
class Password {
 public:
  // A null and an empty password both leave text_ empty, so they behave alike from here on.
  explicit Password(const wchar_t* password) {
    if (password != nullptr) text_ = WideToUtf8(password);
  }
  ~Password() { OPENSSL_cleanse(text_.data(), text_.size()); }
  // Not copyable, so that no second object holds the text and the pointers from Candidates() keep
  // one clear owner.
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  // The forms to try: the text, and for an empty one also the absent one.
  std::vector<const char*> Candidates() const {
    // The pointers refer to text_ and are valid only while this object lives; OpeningPassword
    // passes one of them on to its caller.
    if (!text_.empty()) return {text_.c_str()};
    // PKCS #12 key derivation tells these two apart: an empty password contributes its two-byte
    // terminator, an absent one contributes nothing.
    return {"", nullptr};
  }

 private:
  std::string text_;
};

// Decodes the structure without a password and returns 0 or an error code. A null pointer with
// size 0 passes the parameter test and ends as CRYPT_E_ASN1_BADTAG, because there is no SEQUENCE
// to read.
DWORD ParseBlob(const CRYPT_DATA_BLOB* pfx, Pkcs12Ptr* out) {
  if (pfx == nullptr || (pfx->pbData == nullptr && pfx->cbData != 0))
    return ERROR_INVALID_PARAMETER;
  // Tested before any decoding, so an oversized blob costs nothing but this comparison.
  if (pfx->cbData > kMaxPfxSize) return CRYPT_E_ASN1_LARGE;
  const std::span<const std::uint8_t> bytes(pfx->pbData, pfx->cbData);
  auto outer = detail::ReadTlv(bytes, 0, bytes.size());
  if (bytes.empty() || bytes[0] != 0x30 || !outer) return CRYPT_E_ASN1_BADTAG;
  const unsigned char* p = pfx->pbData;
  // The length given is that of the outer element, not of the blob, so bytes that follow the
  // structure are ignored and do not make it fail.
  out->reset(d2i_PKCS12(nullptr, &p, static_cast<long>(outer->end())));
  return *out ? 0 : CRYPT_E_ASN1_BADTAG;
}

// Rounds of one key derivation: PKCS #12 PBE or PBES2 with PBKDF2; null for
// a scheme whose cost cannot be read (and is then not run).
std::optional<long> PbeIterations(const X509_ALGOR* algorithm) {
  if (algorithm == nullptr) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(&oid, &type, &value, algorithm);
  if (type != V_ASN1_SEQUENCE || value == nullptr) return std::nullopt;
  const ASN1_STRING* params = static_cast<const ASN1_STRING*>(value);
  // PBES2 wraps a second algorithm for the key derivation, so its count lies one level deeper. Any
  // derivation but PBKDF2, scrypt for instance, leaves `rounds` empty, and Affordable then refuses
  // it.
  if (OBJ_obj2nid(oid) == NID_pbes2) {
    PBE2PARAM* pbe2 = static_cast<PBE2PARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBE2PARAM)));
    if (pbe2 == nullptr) return std::nullopt;
    std::optional<long> rounds;
    if (OBJ_obj2nid(pbe2->keyfunc->algorithm) == NID_id_pbkdf2 &&
        pbe2->keyfunc->parameter != nullptr && pbe2->keyfunc->parameter->type == V_ASN1_SEQUENCE) {
      PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
          ASN1_item_unpack(pbe2->keyfunc->parameter->value.sequence, ASN1_ITEM_rptr(PBKDF2PARAM)));
      // ASN1_INTEGER_get gives -1 for a number that does not fit a long; the lower bound in
      // Affordable turns that away.
      if (kdf != nullptr) rounds = ASN1_INTEGER_get(kdf->iter);
      PBKDF2PARAM_free(kdf);
    }
    PBE2PARAM_free(pbe2);
    return rounds;
  }
  // Any other scheme is read as the salt and count of a PKCS #12 PBE; parameters of another shape
  // fail to unpack and count as unknown.
  PBEPARAM* pbe = static_cast<PBEPARAM*>(ASN1_item_unpack(params, ASN1_ITEM_rptr(PBEPARAM)));
  if (pbe == nullptr) return std::nullopt;
  const long rounds = ASN1_INTEGER_get(pbe->iter);
  PBEPARAM_free(pbe);
  return rounds;
}

// Both ends are inclusive: 1 and 1000000 rounds pass, 0 and 1000001 do not. An unknown count is
// refused too.
bool Affordable(std::optional<long> rounds) {
  return rounds && *rounds >= 1 && *rounds <= kMaxPfxIterations;
}

// A shrouded key bag carries an algorithm and a round count of its own, separate from those of the
// encrypted contents around it.
bool BagsAffordable(const STACK_OF(PKCS12_SAFEBAG) * bags) {
  for (int i = 0; i < sk_PKCS12_SAFEBAG_num(bags); ++i) {
    const PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, i);
    if (PKCS12_SAFEBAG_get_nid(bag) != NID_pkcs8ShroudedKeyBag) continue;
    const X509_ALGOR* algorithm = nullptr;
    X509_SIG_get0(PKCS12_SAFEBAG_get0_pkcs8(bag), &algorithm, nullptr);
    if (!Affordable(PbeIterations(algorithm))) return false;
  }
  return true;
}

// Every derivation the blob asks for, before any is run. The encrypted
// contents are opened with `password` to see the key bags inside.
bool CostsAreBounded(PKCS12* p12, const char* password) {
  if (PKCS12_mac_present(p12)) {
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    // The count is optional in the MAC data and defaults to 1 when absent.
    const long rounds = iterations == nullptr ? 1 : ASN1_INTEGER_get(iterations);
    if (!Affordable(rounds)) return false;
  }
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  if (safes == nullptr) return false;
  bool bounded = true;
  for (int i = 0; bounded && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(safe->type);
    if (nid == NID_pkcs7_data) {
      bags = PKCS12_unpack_p7data(safe);
    } else if (nid == NID_pkcs7_encrypted) {
      bounded = safe->d.encrypted != nullptr && safe->d.encrypted->enc_data != nullptr &&
                Affordable(PbeIterations(safe->d.encrypted->enc_data->algorithm));
      // Decrypting runs the derivation of these contents, so their own cost has to pass first.
      // With a wrong password no bags come back and `bounded` stays true: the password test that
      // follows then reports the failure, not the cost check.
      if (bounded) {
        const int length = password == nullptr ? -1 : static_cast<int>(std::strlen(password));
        bags = PKCS12_unpack_p7encdata(safe, password, length);
      }
    }
    if (bags != nullptr) bounded = bounded && BagsAffordable(bags);
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  return bounded;
}

// Owns what PKCS12_parse hands out. The free functions accept null, so a partly filled or empty
// result is released the same way.
struct ParsedPfx {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509) * others = nullptr;
  ~ParsedPfx() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(others, X509_free);
  }
};

// PKCS12_parse checks a given password against the MAC and fails when there
// is none: a blob without one is parsed from a copy that carries a MAC under
// the candidate (one round), so that its contents alone decide.
bool ParseWithoutMac(PKCS12* p12, const char* password, ParsedPfx* out) {
  if (password == nullptr || *password == 0)
    return PKCS12_parse(p12, password, &out->key, &out->cert, &out->others) == 1;
  // The MAC goes on a copy because PFXImportCertStore later asks the original whether it has one;
  // a MAC added there would make it parse the blob a second time.
  Pkcs12Ptr copy(static_cast<PKCS12*>(ASN1_item_dup(ASN1_ITEM_rptr(PKCS12), p12)));
  return copy && PKCS12_set_mac(copy.get(), password, -1, nullptr, 0, 1, nullptr) == 1 &&
         PKCS12_parse(copy.get(), password, &out->key, &out->cert, &out->others) == 1;
}

// The password that opens the blob (its MAC, or its contents without one).
// A blob without a MAC is told only by parsing it: the result is kept in
// `parsed`, so that the keys are not derived once more for the import.
std::optional<const char*> OpeningPassword(PKCS12* p12, const Password& password, ParsedPfx* parsed,
                                           DWORD* error) {
  *error = ERROR_INVALID_PASSWORD_CODE;
  // The first candidate that opens the blob wins. One that is too costly leaves NTE_BAD_DATA as
  // the error, even if a later candidate merely fails to match.
  for (const char* candidate : password.Candidates()) {
    if (!CostsAreBounded(p12, candidate)) {
      *error = static_cast<DWORD>(NTE_BAD_DATA);
      continue;
    }
    const int length = candidate == nullptr ? -1 : static_cast<int>(std::strlen(candidate));
    ParsedPfx probe;
    if (PKCS12_mac_present(p12) ? PKCS12_verify_mac(p12, candidate, length) == 1
                                : ParseWithoutMac(p12, candidate, &probe)) {
      // Swapping moves ownership to the caller: `probe` is left with the caller's old pointers and
      // frees those. After a MAC check all three are null, and the import still has to parse.
      std::swap(parsed->key, probe.key);
      std::swap(parsed->cert, probe.cert);
      std::swap(parsed->others, probe.others);
      *error = 0;
      // May be a null pointer, the absent password, so callers must test the optional and not the
      // pointer inside it.
      return candidate;
    }
  }
  return std::nullopt;
}

BOOL FailStore(DWORD code) {
  SetLastError(code);
  return 0;
}

// Adds a certificate with its friendly name; its context when asked.
bool AddCertificate(HCERTSTORE store, X509* cert, PCCERT_CONTEXT* added) {
  const Bytes der = detail::ToDer(cert);
  PCCERT_CONTEXT context = nullptr;
  // CERT_STORE_ADD_ALWAYS keeps a certificate that occurs twice in the blob as two entries.
  if (der.empty() || !CertAddEncodedCertificateToStore(
                         store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &context)) {
    return false;
  }
  int length = 0;
  if (const unsigned char* alias = X509_alias_get0(cert, &length); alias != nullptr && length > 0) {
    const std::wstring name = Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(alias), static_cast<std::size_t>(length)));
    Bytes text = Utf16LeEncode(name, true);
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(text.size()), text.data()};
    CertSetCertificateContextProperty(context, CERT_FRIENDLY_NAME_PROP_ID, 0, &blob);
  }
  // The context from the add call is either handed to the caller, who must free it, or freed here.
  if (added != nullptr) {
    *added = context;
  } else {
    CertFreeCertificateContext(context);
  }
  return true;
}

}  // namespace

BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pfx) {
  Pkcs12Ptr p12;
  return ParseBlob(pfx, &p12) == 0 ? 1 : 0;
}

// Contents parsed on the way, for a blob without a MAC, are freed on return.
BOOL PFXVerifyPassword(const CRYPT_DATA_BLOB* pfx, const wchar_t* password, DWORD /*flags*/) {
  Pkcs12Ptr p12;
  if (DWORD error = ParseBlob(pfx, &p12)) return FailStore(error);
  const Password text(password);
  DWORD error = 0;
  ParsedPfx parsed;
  if (!OpeningPassword(p12.get(), text, &parsed, &error)) return FailStore(error);
  return 1;
}

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pfx, const wchar_t* password, DWORD flags) {
  Pkcs12Ptr p12;
  if (DWORD error = ParseBlob(pfx, &p12)) {
    SetLastError(error);
    return nullptr;
  }
  const bool persist = (flags & PKCS12_NO_PERSIST_KEY) == 0;
  // Refused before the password is looked at, so no derivation is run for an import that cannot
  // store its key.
  if (persist && (flags & CRYPT_MACHINE_KEYSET) == 0) {
    SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET));
    return nullptr;
  }
  // Must outlive `opening`, which may point into its text.
  const Password text(password);
  DWORD error = 0;
  ParsedPfx parsed;
  const auto opening = OpeningPassword(p12.get(), text, &parsed, &error);
  if (!opening) {
    SetLastError(error);
    return nullptr;
  }
  // The search only verified the MAC, so the contents are parsed now. The password is already
  // proven here, hence NTE_BAD_DATA and not a password error on failure.
  if (PKCS12_mac_present(p12.get()) &&
      PKCS12_parse(p12.get(), *opening, &parsed.key, &parsed.cert, &parsed.others) != 1) {
    SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
    return nullptr;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  // The error is set after the store is closed, so that closing cannot overwrite it.
  auto fail = [&](DWORD code) -> HCERTSTORE {
    CertCloseStore(store, 0);
    SetLastError(code);
    return nullptr;
  };
  PCCERT_CONTEXT with_key = nullptr;
  if (parsed.cert != nullptr && !AddCertificate(store, parsed.cert, &with_key))
    return fail(static_cast<DWORD>(NTE_BAD_DATA));
  for (int i = 0; i < sk_X509_num(parsed.others); ++i) {
    if (!AddCertificate(store, sk_X509_value(parsed.others, i), nullptr))
      return fail(static_cast<DWORD>(NTE_BAD_DATA));
  }
  // A key without its certificate gets no container; it is freed with `parsed`.
  if (parsed.key != nullptr && with_key != nullptr) {
    detail::ContainerPtr container;
    if (persist) {
      const std::wstring name = FormatGuid(NewGuid(), GuidFormat::kBracesUpper);
      if (DWORD create =
              detail::CreateContainer(name, kImportProvider, PROV_RSA_FULL, &container)) {
        CertFreeCertificateContext(with_key);
        return fail(create);
      }
    } else {
      container = detail::NewVolatileContainer(kImportProvider, PROV_RSA_FULL);
      detail::KeepWithStore(store, container);
    }
    // ShareKey takes over one reference and `parsed` frees its own at the end; without this extra
    // one the key would be released twice.
    EVP_PKEY_up_ref(parsed.key);
    if (DWORD set =
            detail::SetContainerKey(*container, AT_KEYEXCHANGE, detail::ShareKey(parsed.key),
                                    (flags & CRYPT_EXPORTABLE) != 0)) {
      CertFreeCertificateContext(with_key);
      // The new container was made for this key alone, so it is removed when the key cannot be
      // stored.
      if (persist) detail::DeleteContainer(container->name);
      return fail(set);
    }
    CRYPT_KEY_PROV_INFO info;
    // Points into the container's name, which `container` keeps alive during the call below.
    info.pwszContainerName = container->name.data();
    info.pwszProvName = const_cast<wchar_t*>(kImportProvider);
    info.dwProvType = PROV_RSA_FULL;
    info.dwFlags = flags & CRYPT_MACHINE_KEYSET;
    info.dwKeySpec = AT_KEYEXCHANGE;
    CertSetCertificateContextProperty(with_key, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
  }
  CertFreeCertificateContext(with_key);
  SetLastError(0);
  return store;
}

}  // namespace platform::crypto
