/*
 * Encodes certificate extensions and whole X.509 certificates as DER, and signs them with RSA keys
 * held in CryptoAPI containers. Structures are built from the inside out: content is gathered in a
 * buffer and then wrapped in a tag and length. Both ways of making a certificate end in
 * SignCertificate; the self-signed one first makes sure there is a key, exports its public half
 * and fills a CERT_INFO around it. SlotKey and SignCertificate return error codes and Encode an
 * empty optional, which the public functions turn into a last error. The one shared mutable state
 * is the atomic SHA-2 switch.
 */
#include "platform/crypto/cert_create.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/flat_detail.h"
#include "platform/crypto/key_detail.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::Der;
using detail::DerElement;
using detail::DerWrap;

constexpr DWORD kInvalidArg = 0x80070057u;  // E_INVALIDARG
// A FILETIME counts 100-nanosecond ticks, so a day is 24 * 3600 * 10,000,000 of them.
constexpr std::uint64_t kFileTimeDay = 864000000000ull;

void Append(Der& out, std::span<const std::uint8_t> part) {
  out.insert(out.end(), part.begin(), part.end());
}

// A null pointer gives an empty span whatever cbData says.
std::span<const std::uint8_t> Span(const CRYPTOAPI_BLOB& blob) {
  return std::span<const std::uint8_t>(blob.pbData, blob.pbData == nullptr ? 0 : blob.cbData);
}

// CryptoAPI integers are little-endian and DER ones big-endian, hence the reversal. The bytes 01
// 80 become 80 01 and encode as 02 03 00 80 01, where the added 00 keeps the number positive.
Der Unsigned(const CRYPT_INTEGER_BLOB& little_endian) {
  Bytes big(Span(little_endian).begin(), Span(little_endian).end());
  std::reverse(big.begin(), big.end());
  return detail::DerUnsigned(big);
}

// Narrows the text to one byte per character under the given tag: "a.b" with tag 0x82 becomes 82
// 03 61 2E 62. `ok` is set to false on failure but not to true on success, so the caller starts it
// at true and drops the result when it ends false. Null text counts as empty.
Der Ia5(const wchar_t* text, std::uint8_t tag, bool* ok) {
  const std::wstring wide = text == nullptr ? L"" : text;
  std::string ascii;
  for (wchar_t c : wide) {
    // wchar_t is signed on some platforms, hence the test for negative values too.
    if (c < 0 || c >= 0x80) *ok = false;
    ascii.push_back(static_cast<char>(c));
  }
  return DerElement(tag,
                    std::span(reinterpret_cast<const std::uint8_t*>(ascii.data()), ascii.size()));
}

// A whole DER element, or nothing: names and values taken as encoded must be one.
bool IsOneElement(std::span<const std::uint8_t> der) {
  auto tlv = detail::ReadTlv(der, 0, der.size());
  return tlv && tlv->end() == der.size();
}

// `info` is cast according to `type` without a check, so the caller must pair them correctly. An
// empty optional means either a value that can't be encoded or a type without a branch;
// CryptEncodeObject filters the types beforehand to tell the two apart.
std::optional<Der> Encode(std::string_view type, const void* info) {
  if (type == szOID_ENHANCED_KEY_USAGE) {
    const auto& usage = *static_cast<const CERT_ENHKEY_USAGE*>(info);
    Der content;
    for (DWORD i = 0; i < usage.cUsageIdentifier; ++i) {
      const Der oid = detail::DerOid(usage.rgpszUsageIdentifier[i]);
      // One bad OID fails the whole list; skipping it would silently produce a different set of
      // usages.
      if (oid.empty()) return std::nullopt;
      Append(content, oid);
    }
    return DerElement(0x30, content);
  }
  if (type == szOID_KEY_USAGE) {
    return detail::DerNamedBits(Span(*reinterpret_cast<const CRYPTOAPI_BLOB*>(info)));
  }
  if (type == szOID_KEY_ATTRIBUTES) {
    const auto& attributes = *static_cast<const CERT_KEY_ATTRIBUTES_INFO*>(info);
    Der content;
    auto add = [&](std::span<const std::uint8_t> part) { Append(content, part); };
    // Absent parts are left out altogether, not written as zero-length elements, so a reader sees
    // them as missing.
    if (attributes.KeyId.cbData != 0) add(DerElement(0x04, Span(attributes.KeyId)));
    if (attributes.IntendedKeyUsage.cbData != 0) {
      add(detail::DerNamedBits(std::span<const std::uint8_t>(attributes.IntendedKeyUsage.pbData,
                                                             attributes.IntendedKeyUsage.cbData)));
    }
    if (const auto* period = attributes.pPrivateKeyUsagePeriod) {
      // PrivateKeyValidity ::= SEQUENCE { notBefore [0] GeneralizedTime, notAfter [1] ... }
      Der before = detail::DerTime(ToUint64(period->NotBefore));
      Der after = detail::DerTime(ToUint64(period->NotAfter));
      if (before.empty() || after.empty()) return std::nullopt;
      // Implicit tagging replaces the tag byte and leaves length and content alone, so [0] and [1]
      // can be patched in place. The check for empty results must come first, as there would be no
      // byte to patch.
      before[0] = 0x80;
      after[0] = 0x81;
      add(DerWrap({before, after}));
    }
    return DerElement(0x30, content);
  }
  if (type == szOID_BASIC_CONSTRAINTS2) {
    const auto& constraints = *static_cast<const CERT_BASIC_CONSTRAINTS2_INFO*>(info);
    Der content;
    // cA defaults to FALSE and DER omits defaults, so a non-CA without a path length encodes as
    // the empty SEQUENCE 30 00.
    if (constraints.fCA) content = {0x01, 0x01, 0xFF};
    if (constraints.fPathLenConstraint) {
      // Splits the number most significant byte first, whatever the machine's byte order: 3
      // becomes 00 00 00 03.
      const DWORD n = constraints.dwPathLenConstraint;
      const Bytes big = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
      Append(content, detail::DerUnsigned(big));
    }
    return DerElement(0x30, content);
  }
  if (type == szOID_AUTHORITY_KEY_IDENTIFIER) {
    const auto& id = *static_cast<const CERT_AUTHORITY_KEY_ID_INFO*>(info);
    Der content;
    auto add = [&](std::span<const std::uint8_t> part) { Append(content, part); };
    if (id.KeyId.cbData != 0) add(DerElement(0x80, Span(id.KeyId)));
    if (id.CertIssuer.cbData != 0) {
      if (!IsOneElement(Span(id.CertIssuer))) return std::nullopt;
      // 0xA1 is certIssuer and 0xA4 the directoryName choice inside GeneralNames. Name is itself a
      // CHOICE, so its tag can't be replaced: the issuer keeps its own SEQUENCE header within
      // 0xA4.
      add(DerElement(0xA1, DerElement(0xA4, Span(id.CertIssuer))));
    }
    if (id.CertSerialNumber.cbData != 0) {
      Der serial = Unsigned(id.CertSerialNumber);
      // The implicit [2] takes the place of the INTEGER tag: 02 03 00 80 01 becomes 82 03 00 80
      // 01.
      serial[0] = 0x82;
      add(serial);
    }
    return DerElement(0x30, content);
  }
  if (type == szOID_SUBJECT_ALT_NAME2) {
    const auto& names = *static_cast<const CERT_ALT_NAME_INFO*>(info);
    Der content;
    bool ok = true;
    for (DWORD i = 0; i < names.cAltEntry; ++i) {
      const auto& entry = names.rgAltEntry[i];
      Der name;
      // The tags are GeneralName's own context numbers plus 0x80, not the dwAltNameChoice values:
      // a DNS name is choice 3 but tag 0x82, a URL choice 7 but tag 0x86.
      switch (entry.dwAltNameChoice) {
        case CERT_ALT_NAME_RFC822_NAME:
          name = Ia5(entry.pwszRfc822Name, 0x81, &ok);
          break;
        case CERT_ALT_NAME_DNS_NAME:
          name = Ia5(entry.pwszDNSName, 0x82, &ok);
          break;
        case CERT_ALT_NAME_URL:
          name = Ia5(entry.pwszURL, 0x86, &ok);
          break;
        default:
          return std::nullopt;
      }
      if (!ok) return std::nullopt;
      Append(content, name);
    }
    return DerElement(0x30, content);
  }
  return std::nullopt;
}

// The OID text a structure type names (its X509_* number or the OID itself).
std::string TypeOid(const char* struct_type) {
  // A value up to 0xFFFF is a number carried in the pointer and must not be dereferenced; a larger
  // one is the address of OID text. Numbers without a case, such as 2 (X509_CERT_TO_BE_SIGNED),
  // give an empty string, which CryptEncodeObject refuses.
  const auto kind = reinterpret_cast<std::uintptr_t>(struct_type);
  if (kind > 0xFFFF) return struct_type;
  switch (kind) {
    case 9:
      return szOID_AUTHORITY_KEY_IDENTIFIER;
    case 10:
      return szOID_KEY_ATTRIBUTES;
    case 12:
      return szOID_SUBJECT_ALT_NAME2;
    case 14:
      return szOID_KEY_USAGE;
    case 15:
      return szOID_BASIC_CONSTRAINTS2;
    case 36:
      return szOID_ENHANCED_KEY_USAGE;
    default:
      return {};
  }
}

// Cleared by test control: a provider of the Windows XP era that signs with
// SHA-1 only.
std::atomic<bool> g_sha2_signatures{true};

// Null means the algorithm can't be used. SHA-1 is matched before the switch is read, so it goes
// on working while SHA-2 is turned off.
const EVP_MD* SignatureDigest(const char* oid) {
  if (oid == nullptr) return nullptr;
  const std::string_view text(oid);
  if (text == szOID_RSA_SHA1RSA) return EVP_sha1();
  if (!g_sha2_signatures.load()) return nullptr;
  if (text == szOID_RSA_SHA256RSA) return EVP_sha256();
  if (text == szOID_RSA_SHA384RSA) return EVP_sha384();
  if (text == szOID_RSA_SHA512RSA) return EVP_sha512();
  return nullptr;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Returns 0 with `slot` filled, or an error code. A provider without a container and a container
// with an empty slot both give NTE_NO_KEY; in the second case `slot` has been overwritten all the
// same.
DWORD SlotKey(HCRYPTPROV provider, DWORD key_spec, detail::KeySlot* slot) {
  detail::ContainerPtr container;
  if (!detail::ProviderContainer(provider, &container)) return ERROR_INVALID_HANDLE;
  if (!container) return static_cast<DWORD>(NTE_NO_KEY);
  *slot = detail::ContainerKey(*container, key_spec);
  return slot->key ? 0 : static_cast<DWORD>(NTE_NO_KEY);
}

// TBSCertificate, Certificate and the signature over it.
DWORD SignCertificate(HCRYPTPROV provider, DWORD key_spec, const CERT_INFO& info,
                      const CRYPT_ALGORITHM_IDENTIFIER& algorithm, Der* certificate) {
  // The algorithm is checked before the key, so an unsupported one gives NTE_BAD_ALGID even when
  // the provider handle is bad too.
  const EVP_MD* md = SignatureDigest(algorithm.pszObjId);
  if (md == nullptr) return static_cast<DWORD>(NTE_BAD_ALGID);
  detail::KeySlot slot;
  if (DWORD error = SlotKey(provider, key_spec, &slot)) return error;
  // Built once and used both inside the signed part and after it, because RFC 5280 requires the
  // two to be identical. Without parameters an explicit NULL (05 00) is written, as RSA PKCS #1
  // v1.5 signature identifiers need.
  const Der algorithm_id =
      algorithm.Parameters.cbData != 0
          ? DerWrap({detail::DerOid(algorithm.pszObjId), Span(algorithm.Parameters)})
          : DerWrap({detail::DerOid(algorithm.pszObjId), Der{0x05, 0x00}});
  // Names are copied in verbatim, so each must be exactly one element: trailing bytes would be
  // read as the next field. dwVersion is zero-based, so 2 stands for version 3, the highest.
  if (!IsOneElement(Span(info.Issuer)) || !IsOneElement(Span(info.Subject)) || info.dwVersion > 2) {
    return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
  }
  const Der not_before = detail::DerTime(ToUint64(info.NotBefore));
  const Der not_after = detail::DerTime(ToUint64(info.NotAfter));
  const Der spki = detail::SpkiDer(info.SubjectPublicKeyInfo);
  if (not_before.empty() || not_after.empty() || spki.empty())
    return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
  // A SEQUENCE identifies its fields largely by position, so the calls below must keep the order
  // of TBSCertificate.
  Der tbs_content;
  auto add = [&](std::span<const std::uint8_t> part) { Append(tbs_content, part); };
  // Version 1 is the default and is omitted in DER. Version 3 (dwVersion 2) becomes A0 03 02 01
  // 02.
  if (info.dwVersion != 0) {
    const Bytes version{static_cast<std::uint8_t>(info.dwVersion)};
    add(DerElement(0xA0, detail::DerUnsigned(version)));
  }
  add(Unsigned(info.SerialNumber));
  add(algorithm_id);
  add(Span(info.Issuer));
  add(DerWrap({not_before, not_after}));
  add(Span(info.Subject));
  add(spki);
  if (info.cExtension != 0) {
    Der extensions;
    for (DWORD i = 0; i < info.cExtension; ++i) {
      const CERT_EXTENSION& ext = info.rgExtension[i];
      const Der oid = detail::DerOid(ext.pszObjId == nullptr ? "" : ext.pszObjId);
      if (oid.empty()) return static_cast<DWORD>(CRYPT_E_BAD_ENCODE);
      // critical defaults to FALSE, so a non-critical extension carries no BOOLEAN at all.
      const Der critical = ext.fCritical ? Der{0x01, 0x01, 0xFF} : Der{};
      Append(extensions, DerWrap({oid, critical, DerElement(0x04, Span(ext.Value))}));
    }
    add(DerElement(0xA3, DerElement(0x30, extensions)));
  }
  const Der tbs = DerElement(0x30, tbs_content);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // EVP_DigestSign runs twice: with a null output it reports the largest possible size, then it
  // signs and sets `size` to the length written.
  std::size_t size = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, slot.key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, tbs.data(), tbs.size()) != 1) {
    return static_cast<DWORD>(NTE_FAIL);
  }
  // BIT STRING content starts with a count of unused bits, zero here, so the signature goes in
  // from the second byte. A 2048-bit key gives 256 signature bytes and 257 of content.
  Der signature(size + 1, 0);
  if (EVP_DigestSign(ctx.get(), signature.data() + 1, &size, tbs.data(), tbs.size()) != 1)
    return static_cast<DWORD>(NTE_FAIL);
  signature.resize(size + 1);
  *certificate = DerWrap({tbs, algorithm_id, DerElement(0x03, signature)});
  return 0;
}

// The RSA public key of a key as CryptoAPI lays it out: the algorithm with
// NULL parameters, and the RSAPublicKey DER.
BOOL ProducePublicKeyInfo(EVP_PKEY* key, CERT_PUBLIC_KEY_INFO* info, DWORD* size) {
  // With `der` null, i2d_PublicKey allocates the buffer itself. It is copied and freed at once, so
  // later steps have nothing to release.
  unsigned char* der = nullptr;
  const int length = i2d_PublicKey(key, &der);
  if (length <= 0) return FailCall(NTE_BAD_KEY);
  const Bytes bits(der, der + length);
  OPENSSL_free(der);
  return detail::Produce(info, size, [&](detail::Flat& flat) {
    auto* out = flat.New<CERT_PUBLIC_KEY_INFO>();
    // New can give null, so the struct is filled locally and stored only when there is a place for
    // it. Text and CopyBlob are called either way.
    CERT_PUBLIC_KEY_INFO value;
    value.Algorithm.pszObjId = flat.Text(szOID_RSA_RSA);
    value.Algorithm.Parameters = flat.CopyBlob(Bytes{0x05, 0x00});
    const CRYPTOAPI_BLOB copied = flat.CopyBlob(bits);
    value.PublicKey.cbData = copied.cbData;
    value.PublicKey.pbData = copied.pbData;
    if (out != nullptr) *out = value;
  });
}

}  // namespace

BOOL CryptEncodeObject(DWORD /*encoding*/, const char* struct_type, const void* info, BYTE* encoded,
                       DWORD* encoded_size) {
  if (struct_type == nullptr || info == nullptr || encoded_size == nullptr)
    return FailCall(ERROR_INVALID_PARAMETER);
  const std::string type = TypeOid(struct_type);
  if (type.empty()) return FailCall(ERROR_FILE_NOT_FOUND);
  // Keep this list in step with the branches of Encode. A type missing here is refused even if
  // Encode handles it, and one listed here without a branch there would be reported as a bad
  // value, not an unknown type.
  const bool known = type == szOID_ENHANCED_KEY_USAGE || type == szOID_KEY_ATTRIBUTES ||
                     type == szOID_KEY_USAGE || type == szOID_BASIC_CONSTRAINTS2 ||
                     type == szOID_AUTHORITY_KEY_IDENTIFIER || type == szOID_SUBJECT_ALT_NAME2;
  if (!known) return FailCall(ERROR_FILE_NOT_FOUND);
  const auto der = Encode(type, info);
  if (!der) return FailCall(kInvalidArg);
  return detail::ProduceBytes(encoded, encoded_size, *der);
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV provider, DWORD key_spec, DWORD encoding,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* info_size) {
  return CryptExportPublicKeyInfoEx(provider, key_spec, encoding, nullptr, 0, nullptr, info,
                                    info_size);
}

BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV provider, DWORD key_spec, DWORD /*encoding*/,
                                const char* oid, DWORD /*flags*/, void* /*aux*/,
                                CERT_PUBLIC_KEY_INFO* info, DWORD* info_size) {
  if (info_size == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  if (oid != nullptr && std::string_view(oid) != szOID_RSA_RSA) return FailCall(NTE_BAD_ALGID);
  detail::KeySlot slot;
  if (DWORD error = SlotKey(provider, key_spec, &slot)) return FailCall(error);
  return ProducePublicKeyInfo(slot.key.get(), info, info_size);
}

BOOL CryptHashPublicKeyInfo(HCRYPTPROV /*provider*/, ALG_ID algorithm, DWORD /*flags*/,
                            DWORD /*encoding*/, const CERT_PUBLIC_KEY_INFO* info, BYTE* hash,
                            DWORD* hash_size) {
  if (info == nullptr || hash_size == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  const EVP_MD* md = algorithm == 0 || algorithm == CALG_SHA1 ? EVP_sha1()
                     : algorithm == CALG_MD5                  ? EVP_md5()
                     : algorithm == CALG_SHA_256              ? EVP_sha256()
                                                              : nullptr;
  if (md == nullptr) return FailCall(NTE_BAD_ALGID);
  // The whole SubjectPublicKeyInfo is hashed, algorithm identifier included, so the digest differs
  // from a key identifier made from the key's bit string alone.
  const Der spki = detail::SpkiDer(*info);
  if (spki.empty()) return FailCall(CRYPT_E_BAD_ENCODE);
  std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
  unsigned int size = 0;
  if (EVP_Digest(spki.data(), spki.size(), digest.data(), &size, md, nullptr) != 1)
    return FailCall(NTE_BAD_ALGID);
  return detail::ProduceBytes(hash, hash_size, digest);
}

BOOL CryptSignAndEncodeCertificate(HCRYPTPROV provider, DWORD key_spec, DWORD /*encoding*/,
                                   const char* struct_type, const void* info,
                                   const CRYPT_ALGORITHM_IDENTIFIER* signature_algorithm,
                                   const void* /*aux*/, BYTE* encoded, DWORD* encoded_size) {
  if (info == nullptr || signature_algorithm == nullptr || encoded_size == nullptr)
    return FailCall(ERROR_INVALID_PARAMETER);
  // The type is a number carried in a pointer, so the pointers themselves are compared and no text
  // is read.
  if (struct_type != X509_CERT_TO_BE_SIGNED) return FailCall(ERROR_FILE_NOT_FOUND);
  Der certificate;
  // A size query builds and signs the certificate as well, so asking for the size and then the
  // bytes costs two private-key operations. The SignatureAlgorithm inside CERT_INFO is not read;
  // the separate argument decides.
  if (DWORD error = SignCertificate(provider, key_spec, *static_cast<const CERT_INFO*>(info),
                                    *signature_algorithm, &certificate)) {
    return FailCall(error);
  }
  return detail::ProduceBytes(encoded, encoded_size, certificate);
}

// The caller owns the returned context and must free it. A key generated on the way stays in the
// container even if a later step fails.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV provider, const CERT_NAME_BLOB* subject,
                                             DWORD flags, const CRYPT_KEY_PROV_INFO* key_info,
                                             const CRYPT_ALGORITHM_IDENTIFIER* signature_algorithm,
                                             const SYSTEMTIME* start, const SYSTEMTIME* end,
                                             const CERT_EXTENSIONS* extensions) {
  auto fail = [](DWORD code) -> PCCERT_CONTEXT {
    SetLastError(code);
    return nullptr;
  };
  if (subject == nullptr || (provider == 0 && key_info == nullptr)) return fail(kInvalidArg);
  if ((flags & CERT_CREATE_SELFSIGN_NO_SIGN) != 0) return fail(static_cast<DWORD>(NTE_BAD_FLAGS));
  HCRYPTPROV own = 0;
  if (provider == 0) {
    // Opens an existing container and creates none; key_info->dwFlags is not consulted. key_info
    // can't be null here, because the first check refuses a null provider without it.
    if (!CryptAcquireContextW(&own, key_info->pwszContainerName, key_info->pwszProvName,
                              key_info->dwProvType, CRYPT_MACHINE_KEYSET)) {
      return nullptr;
    }
    provider = own;
  }
  // Releases the provider on each return path below, but just the one opened here: with a caller's
  // handle `own` stays 0.
  struct Release {
    HCRYPTPROV handle;
    ~Release() {
      if (handle != 0) CryptReleaseContext(handle, 0);
    }
  } release{own};
  const DWORD spec = key_info != nullptr ? key_info->dwKeySpec : AT_SIGNATURE;
  detail::KeySlot slot;
  if (SlotKey(provider, spec, &slot) != 0) {
    HCRYPTKEY key = 0;
    // The upper 16 bits of the flags hold the key length: 2048 << 16 is 0x08000000. The lower bits
    // are zero, so the key is not marked exportable.
    if (!CryptGenKey(provider, spec, 2048u << 16, &key)) return nullptr;
    // This drops the handle, not the key pair, which the export and the signing below find in the
    // container.
    CryptDestroyKey(key);
  }
  DWORD size = 0;
  if (!CryptExportPublicKeyInfo(provider, spec, X509_ASN_ENCODING, nullptr, &size)) return nullptr;
  // The struct needs stricter alignment than a byte vector promises, so the buffer consists of
  // max_align_t units, rounded up: with 32-byte units, 330 bytes take 330 / 32 + 1 = 11 units.
  std::vector<std::max_align_t> public_key(size / sizeof(std::max_align_t) + 1);
  auto* key_public = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(public_key.data());
  if (!CryptExportPublicKeyInfo(provider, spec, X509_ASN_ENCODING, key_public, &size))
    return nullptr;

  Bytes serial(16);
  if (RAND_bytes(serial.data(), static_cast<int>(serial.size())) != 1) return fail(NTE_FAIL);
  std::uint64_t not_before = GetSystemTimeAsFileTime();
  if (start != nullptr) {
    auto converted = SystemTimeToFileTime(*start);
    if (!converted) return fail(kInvalidArg);
    not_before = *converted;
  }
  // The default end is counted from the start, not from now, so a given `start` moves it too. It
  // is 365 days exactly, leap year or not.
  std::uint64_t not_after = not_before + 365 * kFileTimeDay;
  if (end != nullptr) {
    auto converted = SystemTimeToFileTime(*end);
    if (!converted) return fail(kInvalidArg);
    not_after = *converted;
  }
  CRYPT_ALGORITHM_IDENTIFIER algorithm;
  algorithm.pszObjId = const_cast<char*>(szOID_RSA_SHA1RSA);
  // Without an OID the default stays, and parameters passed along with the null OID are ignored.
  if (signature_algorithm != nullptr && signature_algorithm->pszObjId != nullptr)
    algorithm = *signature_algorithm;

  // CERT_INFO borrows its data from `serial`, `subject`, `public_key` and `extensions`, which must
  // stay alive and unmoved until SignCertificate returns.
  CERT_INFO info;
  info.dwVersion = 2;
  info.SerialNumber = CRYPT_INTEGER_BLOB{static_cast<DWORD>(serial.size()), serial.data()};
  info.SignatureAlgorithm = algorithm;
  info.Issuer = *subject;
  info.Subject = *subject;
  info.NotBefore = ToFileTime(not_before);
  info.NotAfter = ToFileTime(not_after);
  info.SubjectPublicKeyInfo = *key_public;
  if (extensions != nullptr) {
    info.cExtension = extensions->cExtension;
    info.rgExtension = extensions->rgExtension;
  }
  Der certificate;
  if (DWORD error = SignCertificate(provider, spec, info, algorithm, &certificate))
    return fail(error);
  PCCERT_CONTEXT context =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, certificate.data(),
                                   static_cast<DWORD>(certificate.size()));
  if (context == nullptr || (flags & CERT_CREATE_SELFSIGN_NO_KEY_INFO) != 0) return context;
  CRYPT_KEY_PROV_INFO property;
  detail::ContainerPtr container;
  detail::ProviderContainer(provider, &container);
  // The caller's key_info is recorded as given, minus its provider parameters. Otherwise the names
  // point into the container's strings, so `container` must stay in scope until the property is
  // set.
  if (key_info != nullptr) {
    property = *key_info;
    property.cProvParam = 0;
    property.rgProvParam = nullptr;
  } else if (container) {
    property.pwszContainerName = container->name.data();
    property.pwszProvName = container->provider_name.data();
    property.dwProvType = container->provider_type;
    property.dwFlags = CRYPT_MACHINE_KEYSET;
    property.dwKeySpec = spec;
  }
  if (!CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &property)) {
    // Saved before the context is freed, since that call may change the last error.
    const DWORD error = GetLastError();
    CertFreeCertificateContext(context);
    return fail(error);
  }
  return context;
}

namespace crypto_testing {
// The switch is process-wide and lasts until set again, so a test that turns it off must turn it
// back on.
void SetSha2SignaturesSupported(bool supported) {
  g_sha2_signatures.store(supported);
}
}  // namespace crypto_testing

}  // namespace platform::crypto
