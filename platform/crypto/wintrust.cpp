/*
 * Checks Authenticode signatures on PE images and on files listed in signed catalogs, using
 * OpenSSL for the PKCS #7 and X.509 work, and answers catalog and certificate queries with the
 * same parsers. For a PE file, WinVerifyTrust has the bytes read, the signature cut out of the
 * certificate table, the image hashed again and the signer chained to the ROOT folder. A catalog
 * member must first hash to its own tag; the catalog's signature then takes the same path through
 * VerifyMessage. Results gather in a heap state that lives from a verify call to the matching
 * close call. Catalog handles are separate heap objects, and two atomic counters track what is
 * still open.
 */
#include "platform/crypto/wintrust.h"

#include "platform/crypto/der_detail.h"
#include "platform/crypto/x509_detail.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "platform/base/environment.h"
#include "platform/base/error.h"
#include "platform/base/file_mode.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/path.h"

namespace platform::crypto {
namespace {

using namespace detail;

using Bytes = std::vector<std::uint8_t>;

// Counts TrustState objects handed out through hWVTStateData. It goes up only for
// WTD_STATEACTION_VERIFY and down on close; states of other calls die inside WinVerifyTrust and
// are not counted.
std::atomic<std::size_t> g_live_states{0};

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// Reads a little-endian value without a bounds check, so callers must first prove that at + 4 lies
// within the span. The top byte is widened before its shift because a byte promoted to int and
// shifted by 24 could reach the sign bit.
std::uint32_t Le32(std::span<const std::uint8_t> b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t Le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

// Offsets of the fields the Authenticode digest leaves out.
struct PeLayout {
  std::size_t checksum = 0;
  std::size_t security_entry = 0;
  // A file offset, unlike the other data directories, which hold virtual addresses; it can
  // therefore index the raw image directly. A cert_size of 0 means the image carries no
  // certificate table, and cert_offset is then not checked.
  std::uint32_t cert_offset = 0;
  std::uint32_t cert_size = 0;
};

// Finds the fields by fixed distances from the PE signature. With the signature at 0x80 the
// optional header starts at 0x98 and the checksum lies at 0xD8; the security entry is at 0x118 for
// magic 0x10B and at 0x128 for 0x20B. Null means a header is cut short, there are fewer than five
// data directories, or the certificate table does not fit the file.
std::optional<PeLayout> ParsePe(std::span<const std::uint8_t> image) {
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z') return std::nullopt;
  // Kept in 64 bits so that adding header sizes to a 32-bit value read from the file cannot wrap
  // around and slip under the size checks below.
  const std::uint64_t pe = Le32(image, 0x3C);
  if (pe + 24 > image.size() || std::memcmp(&image[pe], "PE\0\0", 4) != 0) return std::nullopt;
  const std::uint64_t optional = pe + 24;
  // The size of the optional header sits 16 bytes into the COFF header, which itself follows the
  // 4-byte signature, hence pe + 20.
  const std::uint16_t optional_size = Le16(image, pe + 20);
  if (optional + 2 > image.size()) return std::nullopt;
  const std::uint16_t magic = Le16(image, optional);
  std::uint64_t count_at, directories;
  if (magic == 0x10B) {
    count_at = optional + 92;
    directories = optional + 96;
  } else if (magic == 0x20B) {
    count_at = optional + 108;
    directories = optional + 112;
  } else {
    return std::nullopt;
  }
  if (count_at + 4 > image.size()) return std::nullopt;
  const std::uint32_t count = Le32(image, count_at);
  PeLayout layout;
  layout.checksum = optional + 64;
  // The certificate table is directory index 4, and each entry takes 8 bytes. The entry must lie
  // inside both the file and the declared optional header, and the directory count must reach it.
  layout.security_entry = directories + 4 * 8;
  if (count < 5 || layout.security_entry + 8 > image.size() ||
      layout.security_entry + 8 > optional + optional_size) {
    return std::nullopt;
  }
  layout.cert_offset = Le32(image, layout.security_entry);
  layout.cert_size = Le32(image, layout.security_entry + 4);
  if (layout.cert_size != 0) {
    const std::uint64_t end = std::uint64_t{layout.cert_offset} + layout.cert_size;
    // The table must start after its own directory entry. PeAuthenticodeDigest subtracts these
    // offsets as unsigned numbers, so a table overlapping the headers would make the length of a
    // hashed range wrap.
    if (layout.cert_offset < layout.security_entry + 8 || end > image.size()) return std::nullopt;
  }
  return layout;
}

// The names are compared exactly, in upper case without a hyphen. Null for any other name reaches
// callers as a missing digest.
const EVP_MD* DigestByName(std::string_view name) {
  if (name == "SHA1") return EVP_sha1();
  if (name == "SHA256") return EVP_sha256();
  return nullptr;
}

std::optional<Bytes> Digest(const EVP_MD* md, std::span<const std::uint8_t> data) {
  Bytes out(EVP_MD_size(md));
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr) != 1)
    return std::nullopt;
  out.resize(size);
  return out;
}

}  // namespace
namespace detail {
// Reads one DER header at `at` and checks that the content ends by `limit`, which must not exceed
// b.size(). Multi-byte tags, the indefinite form 0x80 and lengths of more than four bytes are
// refused. The bytes 30 82 01 2C give tag 0x30 and count 2, so the length is 1 * 256 + 44 = 300
// and the content starts 4 bytes after `at`.
std::optional<Tlv> ReadTlv(std::span<const std::uint8_t> b, std::size_t at, std::size_t limit) {
  if (at + 2 > limit) return std::nullopt;
  Tlv t;
  t.tag = b[at];
  if ((t.tag & 0x1F) == 0x1F) return std::nullopt;
  std::size_t pos = at + 1;
  const std::uint8_t first = b[pos++];
  if (first < 0x80) {
    t.length = first;
  } else {
    const std::size_t count = first & 0x7F;
    if (count == 0 || count > 4 || pos + count > limit) return std::nullopt;
    for (std::size_t i = 0; i < count; ++i) t.length = (t.length << 8) | b[pos++];
  }
  t.content = pos;
  // Written as a subtraction because pos never exceeds limit here, whereas pos + length could
  // overflow where size_t has 32 bits.
  if (t.length > limit - pos) return std::nullopt;
  return t;
}
}  // namespace detail
namespace {

// A file that cannot be opened gives an empty vector, not an error; the parsers then reject it for
// being too short.
Bytes ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads the whole file from its start whatever the handle's position was, and leaves the file
// pointer where reading stopped. A caller that goes on using the handle has to seek again.
std::optional<Bytes> ReadHandle(HANDLE file) {
  std::int64_t size = 0;
  if (!fs::GetFileSizeEx(file, &size) || size < 0) return std::nullopt;
  if (fs::SetFilePointer(file, 0, nullptr, 0) == fs::INVALID_SET_FILE_POINTER) return std::nullopt;
  Bytes data(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD read = 0;
    // Chunks of at most 1 MiB keep each request within a DWORD, however large the file is.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20));
    if (!fs::ReadFile(file, data.data() + done, chunk, &read, nullptr)) return std::nullopt;
    // The file may have shrunk since its size was taken. Reading then stops, and the resize below
    // drops the tail that was never filled.
    if (read == 0) break;
    done += read;
  }
  data.resize(done);
  return data;
}

}  // namespace
namespace detail {
// A usable handle wins over the path, so the path is not even looked at when both are given.
// Without a handle the path must map to an existing regular file on the host.
std::optional<Bytes> ReadWindowsFile(const wchar_t* path, HANDLE handle) {
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) return ReadHandle(handle);
  if (path == nullptr) return std::nullopt;
  auto host = fs::TryToHostPath(path);
  if (!host || !std::filesystem::is_regular_file(*host)) return std::nullopt;
  return ReadAll(*host);
}
}  // namespace detail
namespace {

// The signed content of a SignedData whose content is not id-data: the
// content octets of the inner value (Authenticode signs the SEQUENCE without
// its header; a CMS-made one carries an OCTET STRING).
std::optional<Bytes> InnerContent(PKCS7* p7, int* inner_nid) {
  if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr || p7->d.sign->contents == nullptr) {
    return std::nullopt;
  }
  PKCS7* contents = p7->d.sign->contents;
  *inner_nid = OBJ_obj2nid(contents->type);
  ASN1_TYPE* other = nullptr;
  if (PKCS7_type_is_other(contents)) other = contents->d.other;
  // Plain id-data and the other standard PKCS #7 content types end here, since OpenSSL keeps only
  // foreign types in d.other.
  if (other == nullptr) return std::nullopt;
  if (other->type == V_ASN1_SEQUENCE || other->type == V_ASN1_OCTET_STRING) {
    const ASN1_STRING* s = other->value.asn1_string;
    if (s == nullptr) return std::nullopt;
    const auto* data = ASN1_STRING_get0_data(s);
    Bytes raw(data, data + ASN1_STRING_length(s));
    if (other->type == V_ASN1_OCTET_STRING) return raw;
    // A SEQUENCE is kept whole in the ASN1_TYPE; drop its header.
    auto tlv = ReadTlv(raw, 0, raw.size());
    // The header must describe exactly the bytes present. Trailing data would otherwise end up in
    // the content that is hashed and parsed.
    if (!tlv || tlv->end() != raw.size()) return std::nullopt;
    return Bytes(raw.begin() + tlv->content, raw.end());
  }
  return std::nullopt;
}

// Dotted text of an OID element's content.
}  // namespace
namespace detail {
// Wraps the content in a fresh OID element so that OpenSSL can decode it. Content of 128 bytes or
// more, or content that does not decode, gives an empty string, which matches none of the OIDs the
// callers compare with.
std::string OidText(std::span<const std::uint8_t> b, const Tlv& t) {
  if (t.length >= 0x80) return {};
  const Der der = DerElement(0x06, b.subspan(t.content, t.length));
  const unsigned char* q = der.data();
  ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &q, static_cast<long>(der.size()));
  if (obj == nullptr) return {};
  std::string text = ObjText(obj);
  ASN1_OBJECT_free(obj);
  return text;
}
}  // namespace detail
namespace {

// SpcIndirectDataContent ::= SEQUENCE { data, messageDigest DigestInfo }
// DigestInfo ::= SEQUENCE { AlgorithmIdentifier, OCTET STRING }
struct IndirectDigest {
  std::string algorithm;  // "SHA1" / "SHA256"
  Bytes digest;
};

// Expects the content without its outer SEQUENCE header, as InnerContent returns it for a
// SEQUENCE, so the first element read is already the data field. Each level is bounded by the end
// of its parent, and any wrong tag ends the parse with null.
std::optional<IndirectDigest> ParseIndirectData(const Bytes& content) {
  auto data = ReadTlv(content, 0, content.size());
  if (!data || data->tag != 0x30) return std::nullopt;
  auto info = ReadTlv(content, data->end(), content.size());
  if (!info || info->tag != 0x30) return std::nullopt;
  auto alg = ReadTlv(content, info->content, info->end());
  if (!alg || alg->tag != 0x30) return std::nullopt;
  auto oid = ReadTlv(content, alg->content, alg->end());
  if (!oid || oid->tag != 0x06) return std::nullopt;
  // Starts at the end of the AlgorithmIdentifier rather than after the OID, which skips algorithm
  // parameters such as NULL whether or not they are present.
  auto digest = ReadTlv(content, alg->end(), info->end());
  if (!digest || digest->tag != 0x04) return std::nullopt;
  IndirectDigest out;
  const std::string text = OidText(content, *oid);
  if (text == "1.3.14.3.2.26") {
    out.algorithm = "SHA1";
  } else if (text == "2.16.840.1.101.3.4.2.1") {
    out.algorithm = "SHA256";
  } else {
    return std::nullopt;
  }
  out.digest.assign(content.begin() + digest->content, content.begin() + digest->end());
  return out;
}

}  // namespace
namespace detail {
// struct tm counts years from 1900 and months from 0, while SYSTEMTIME holds the calendar values:
// tm_year 124 and tm_mon 0 become 2024 and 1. Null input or a time that does not parse gives null.
std::optional<std::uint64_t> Asn1TimeToFileTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(tm.tm_year + 1900);
  st.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st.wDay = static_cast<WORD>(tm.tm_mday);
  st.wHour = static_cast<WORD>(tm.tm_hour);
  st.wMinute = static_cast<WORD>(tm.tm_min);
  st.wSecond = static_cast<WORD>(tm.tm_sec);
  return SystemTimeToFileTime(st);
}
}  // namespace detail
namespace {

// The first RFC 3161 time-stamp token among the signer's unauthenticated
// attributes; null when there is none or it does not decode.
Pkcs7Ptr Rfc3161Token(PKCS7_SIGNER_INFO* si) {
  // The last argument makes OpenSSL read the text as a dotted OID only, not as a name. The object
  // is needed just for the search and is freed before any return.
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.4.1.311.3.3.1", 1);
  const int index = X509at_get_attr_by_OBJ(si->unauth_attr, oid, -1);
  ASN1_OBJECT_free(oid);
  if (index < 0) return nullptr;
  ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(X509at_get_attr(si->unauth_attr, index), 0);
  if (value == nullptr || value->type != V_ASN1_SEQUENCE) return nullptr;
  // OpenSSL keeps a SEQUENCE attribute value with its header, so the bytes can go straight into
  // the decoder. The decoder advances p, which is why a local copy of the pointer is passed.
  const unsigned char* p = value->value.sequence->data;
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, value->value.sequence->length));
}

// Signing time of the first signer's time stamp: a PKCS #9 counter-signature,
// else an RFC 3161 token. Shown only, unchecked; an expired signer is judged
// at a stamp's time only by VerifiedStampTime.
std::uint64_t SigningTime(PKCS7* p7) {
  // The result is a FILETIME value, with 0 for no usable stamp. A counter-signature that is
  // present but has no readable time also gives 0; the RFC 3161 token is looked at only when there
  // is no counter-signature in SEQUENCE form.
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return 0;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  ASN1_TYPE* counter = PKCS7_get_attribute(si, NID_pkcs9_countersignature);
  if (counter != nullptr && counter->type == V_ASN1_SEQUENCE) {
    const unsigned char* p = counter->value.sequence->data;
    PKCS7_SIGNER_INFO* cs = d2i_PKCS7_SIGNER_INFO(nullptr, &p, counter->value.sequence->length);
    if (cs != nullptr) {
      ASN1_TYPE* when = PKCS7_get_signed_attribute(cs, NID_pkcs9_signingTime);
      std::optional<std::uint64_t> ft;
      if (when != nullptr &&
          (when->type == V_ASN1_UTCTIME || when->type == V_ASN1_GENERALIZEDTIME)) {
        // ASN1_TYPE holds its time values in a union of pointers to the same string structure, so
        // utctime also reaches a GeneralizedTime; the structure's own type field tells the two
        // apart.
        ft = Asn1TimeToFileTime(when->value.utctime);
      }
      PKCS7_SIGNER_INFO_free(cs);
      if (ft) return *ft;
    }
    return 0;
  }
  Pkcs7Ptr token = Rfc3161Token(si);
  if (!token) return 0;
  std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(PKCS7_to_TS_TST_INFO(token.get()),
                                                                 &TS_TST_INFO_free);
  if (!info) return 0;
  return Asn1TimeToFileTime(TS_TST_INFO_get_time(info.get())).value_or(0);
}

// Translates the OpenSSL chain error into the status WinVerifyTrust returns. Expired and not yet
// valid share CERT_E_EXPIRED, and errors without a case of their own become
// TRUST_E_SUBJECT_NOT_TRUSTED.
LONG MapVerifyError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      return CERT_E_CHAINING;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_E_WRONG_USAGE;
    default:
      return TRUST_E_SUBJECT_NOT_TRUSTED;
  }
}

struct SignerInfoFree {
  void operator()(PKCS7_SIGNER_INFO* p) const { PKCS7_SIGNER_INFO_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Whether `signer` chains to a root of `roots` for time stamping at `when`.
bool ChainsForTimeStamping(X509* signer, X509_STORE* roots, STACK_OF(X509) * untrusted,
                           std::int64_t when) {
  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), roots, signer, untrusted) != 1) return false;
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_time(param, when);
  X509_VERIFY_PARAM_set_depth(param, 16);
  // With this purpose set, OpenSSL requires the leaf to be a certificate for time stamping, so an
  // ordinary code signing certificate cannot vouch for a time.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_TIMESTAMP_SIGN);
  return X509_verify_cert(ctx.get()) == 1;
}

// The time of the first signer's PKCS #9 counter-signature (the Authenticode
// time stamp), only when the counter-signer's message digest is that of this
// signer's signature value, its signature over the authenticated attributes
// checks out and its certificate, carried in the message or in the CA store,
// chains to a root for time stamping at that time. A counter-signature that
// cannot be checked counts as none.
std::optional<std::int64_t> VerifiedCounterSignatureTime(PKCS7_SIGNER_INFO* si, X509_STORE* roots,
                                                         STACK_OF(X509) * untrusted) {
  ASN1_TYPE* counter = PKCS7_get_attribute(si, NID_pkcs9_countersignature);
  if (counter == nullptr || counter->type != V_ASN1_SEQUENCE) return std::nullopt;
  const unsigned char* p = counter->value.sequence->data;
  std::unique_ptr<PKCS7_SIGNER_INFO, SignerInfoFree> cs(
      d2i_PKCS7_SIGNER_INFO(nullptr, &p, counter->value.sequence->length));
  if (!cs || cs->digest_alg == nullptr || cs->issuer_and_serial == nullptr) return std::nullopt;

  // What it stamps: the digest of the signer's signature value.
  const EVP_MD* md = EVP_get_digestbyobj(cs->digest_alg->algorithm);
  // The message digest attribute ties the counter-signature to this signer. It is compared with a
  // hash of enc_digest, the signer's signature value, so a counter-signature copied from another
  // message fails on the comparison below.
  ASN1_OCTET_STRING* stamped_digest = PKCS7_digest_from_attributes(cs->auth_attr);
  if (md == nullptr || stamped_digest == nullptr) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(ASN1_STRING_get0_data(si->enc_digest), ASN1_STRING_length(si->enc_digest), digest,
                 &digest_size, md, nullptr) != 1 ||
      static_cast<int>(digest_size) != ASN1_STRING_length(stamped_digest) ||
      std::memcmp(digest, ASN1_STRING_get0_data(stamped_digest), digest_size) != 0) {
    return std::nullopt;
  }

  ASN1_TYPE* when = PKCS7_get_signed_attribute(cs.get(), NID_pkcs9_signingTime);
  if (when == nullptr || (when->type != V_ASN1_UTCTIME && when->type != V_ASN1_GENERALIZEDTIME)) {
    return std::nullopt;
  }
  struct tm tm {};
  if (ASN1_TIME_to_tm(when->value.utctime, &tm) != 1) return std::nullopt;
  // The ASN.1 time is UTC, so timegm is used; mktime would shift it by the host's time zone.
  const std::int64_t stamped = timegm(&tm);

  // Only certificates carried in the message or read from the CA folder are searched. The pointer
  // found belongs to the `untrusted` stack and must not be freed here.
  X509* tsa = X509_find_by_issuer_and_serial(untrusted, cs->issuer_and_serial->issuer,
                                             cs->issuer_and_serial->serial);
  if (tsa == nullptr) return std::nullopt;
  // The signature covers the DER of the authenticated attributes as a SET OF.
  unsigned char* attributes = nullptr;
  // In the message the attributes stand under an implicit [0] tag, so they are encoded again with
  // the SET OF tag that was signed. OpenSSL allocates the buffer because `attributes` starts as
  // null, and it has to be released with OPENSSL_free.
  const int attributes_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(cs->auth_attr),
                                            &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attributes_size <= 0) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> verify(EVP_MD_CTX_new());
  const bool signed_ok =
      verify &&
      EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, X509_get0_pubkey(tsa)) == 1 &&
      EVP_DigestVerify(verify.get(), ASN1_STRING_get0_data(cs->enc_digest),
                       ASN1_STRING_length(cs->enc_digest), attributes,
                       static_cast<std::size_t>(attributes_size)) == 1;
  OPENSSL_free(attributes);
  // The chain is judged at the claimed time itself. That time lies in the authenticated
  // attributes, so it is covered by the signature checked just above.
  if (!signed_ok || !ChainsForTimeStamping(tsa, roots, untrusted, stamped)) return std::nullopt;
  return stamped;
}

// The time of the first signer's time stamp: its counter-signature when it
// has one, else its RFC 3161 token, only when the token's own signature
// checks out, it stamps this signer's signature value and its signer chains
// to a root of the store for time stamping at that time. A stamp that cannot
// be checked counts as none.
std::optional<std::int64_t> VerifiedStampTime(PKCS7* p7, X509_STORE* roots,
                                              STACK_OF(X509) * untrusted) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7);
  if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) < 1) return std::nullopt;
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, 0);
  // A counter-signature decides the result alone: if it fails its checks, an RFC 3161 token beside
  // it is not tried.
  if (PKCS7_get_attribute(si, NID_pkcs9_countersignature) != nullptr) {
    return VerifiedCounterSignatureTime(si, roots, untrusted);
  }
  Pkcs7Ptr token = Rfc3161Token(si);
  if (!token) return std::nullopt;
  std::unique_ptr<TS_TST_INFO, decltype(&TS_TST_INFO_free)> info(PKCS7_to_TS_TST_INFO(token.get()),
                                                                 &TS_TST_INFO_free);
  if (!info) return std::nullopt;
  struct tm when {};
  if (ASN1_TIME_to_tm(TS_TST_INFO_get_time(info.get()), &when) != 1) return std::nullopt;
  const std::int64_t stamped = timegm(&when);

  // The roots, judged at the stamp's time for time stamping.
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  // The certificates are copied into a store of their own because the time and purpose set below
  // belong to the store. Setting them on `roots` would also change the later check of the code
  // signer, which uses that same store.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(roots);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* c = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) {
      X509_STORE_add_cert(store.get(), c);
    }
  }
  X509_VERIFY_PARAM* param = X509_STORE_get0_param(store.get());
  X509_VERIFY_PARAM_set_time(param, stamped);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_TIMESTAMP_SIGN);

  TS_VERIFY_CTX* ctx = TS_VERIFY_CTX_new();
  const auto* signature = ASN1_STRING_get0_data(si->enc_digest);
  BIO* data = BIO_new_mem_buf(signature, ASN1_STRING_length(si->enc_digest));
  // TS_VFY_DATA makes OpenSSL hash the supplied bytes, here the signer's signature value, and
  // compare them with the imprint in the token. TS_VFY_SIGNATURE checks the token's signature and
  // chains its signer to the store.
  TS_VERIFY_CTX_set_flags(ctx, TS_VFY_SIGNATURE | TS_VFY_DATA | TS_VFY_VERSION);
  TS_VERIFY_CTX_set_data(ctx, data);
  // The verify context takes ownership of the store, hence release(); keeping it in the unique_ptr
  // would free it twice.
  TS_VERIFY_CTX_set_store(ctx, store.release());
  STACK_OF(X509)* extra = sk_X509_new_null();
  for (int i = 0; untrusted != nullptr && i < sk_X509_num(untrusted); ++i) {
    X509* c = sk_X509_value(untrusted, i);
    // The context frees the stack together with its certificates, while the caller's stack still
    // uses them, so each one needs an extra reference.
    X509_up_ref(c);
    sk_X509_push(extra, c);
  }
  TS_VERIFY_CTX_set_certs(ctx, extra);
  const int ok = TS_RESP_verify_token(ctx, token.get());
  TS_VERIFY_CTX_free(ctx);  // frees the store, the data and the certificates
  if (ok != 1) return std::nullopt;
  return stamped;
}

// Checks the message signature over `content` and chains its signer to a ROOT
// folder certificate for code signing. Fills the provider data.
LONG VerifyMessage(PKCS7* p7, const Bytes& content, CRYPT_PROVIDER_DATA* data) {
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  STACK_OF(X509)* carried = p7->d.sign->cert;
  for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
    X509* c = sk_X509_value(carried, i);
    data->message_certificates.push_back(ToDer(c));
    // The message owns its certificates, so the stack takes a reference of its own. Those from the
    // CA folder come from a temporary owner, which passes its reference on with release().
    X509_up_ref(c);
    sk_X509_push(untrusted.get(), c);
  }
  for (const auto& der : ReadStoreCertificates(L"CA")) {
    if (auto c = FromDer(der)) sk_X509_push(untrusted.get(), c.release());
  }
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  for (const auto& der : ReadStoreCertificates(L"ROOT")) {
    if (auto c = FromDer(der)) X509_STORE_add_cert(store.get(), c.get());
  }

  std::unique_ptr<BIO, BioFree> in(
      BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // PKCS7_NOVERIFY skips only OpenSSL's chain check, which follows below with its own time and
  // error mapping; the signature and the digest of `content` are still checked. PKCS7_BINARY keeps
  // the bytes from being translated as text.
  if (PKCS7_verify(p7, untrusted.get(), store.get(), in.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return TRUST_E_BAD_DIGEST;
  }
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, untrusted.get(), 0);
  if (signers == nullptr || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return TRUST_E_NOSIGNATURE;
  }
  X509* signer = sk_X509_value(signers, 0);
  // This frees only the list. The certificate stays alive through the message or the untrusted
  // stack, so `signer` remains valid until this function returns.
  sk_X509_free(signers);
  // For display only. It is set before the chain is judged and has no influence on the result.
  data->timestamp = SigningTime(p7);

  std::unique_ptr<X509_STORE_CTX, StoreCtxFree> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get());
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Without an explicit time OpenSSL would read the system clock, and the result would not follow
  // CurrentClock.
  X509_VERIFY_PARAM_set_time(param, FileTimeToUnixSeconds(CurrentClock()->NowFileTime()));
  X509_VERIFY_PARAM_set_depth(param, 16);
  int ok = X509_verify_cert(ctx.get());
  if (ok != 1 && X509_STORE_CTX_get_error(ctx.get()) == X509_V_ERR_CERT_HAS_EXPIRED) {
    // An expired signer still counts when a checked time stamp says it signed
    // while its chain was valid.
    if (auto stamped = VerifiedStampTime(p7, store.get(), untrusted.get())) {
      // OpenSSL refuses to verify twice with one context, so the second attempt needs a new one
      // with all its parameters set again. Only the time differs: a signer valid until March and
      // stamped in February passes in June, while one stamped in April still fails as expired.
      ctx.reset(X509_STORE_CTX_new());
      X509_STORE_CTX_init(ctx.get(), store.get(), signer, untrusted.get());
      param = X509_STORE_CTX_get0_param(ctx.get());
      X509_VERIFY_PARAM_set_time(param, *stamped);
      X509_VERIFY_PARAM_set_depth(param, 16);
      ok = X509_verify_cert(ctx.get());
    }
  }
  // The chain belongs to ctx, which therefore has to stay alive until the revocation loop below is
  // done. After a failure it may be partial.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    data->chain.push_back(ToDer(sk_X509_value(chain, i)));
  }
  // Gives readers of the provider data at least the signer when OpenSSL built no chain.
  if (data->chain.empty()) data->chain.push_back(ToDer(signer));
  if (ok != 1) return MapVerifyError(X509_STORE_CTX_get_error(ctx.get()));

  // Code signing: a leaf that limits its usage must allow it.
  if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
      (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
    return CERT_E_WRONG_USAGE;
  }
  // Revocation is only what the Disallowed folder lists; nothing is fetched.
  std::vector<Bytes> revoked;
  for (const auto& der : ReadStoreCertificates(L"Disallowed")) {
    if (auto c = FromDer(der)) revoked.push_back(Thumbprint(c.get()));
  }
  // Every certificate of the chain is compared, not just the signer, so listing an issuing CA in
  // Disallowed rejects everything signed below it.
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    if (std::find(revoked.begin(), revoked.end(), Thumbprint(sk_X509_value(chain, i))) !=
        revoked.end()) {
      return CERT_E_REVOKED;
    }
  }
  return 0;
}

// Null when the bytes do not decode. Bytes after the message are left unread, which lets through
// padding from a PE certificate entry.
Pkcs7Ptr ParsePkcs7(const Bytes& der) {
  const unsigned char* p = der.data();
  return Pkcs7Ptr(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
}

LONG VerifyFile(const WINTRUST_FILE_INFO& file, CRYPT_PROVIDER_DATA* data) {
  auto image = ReadWindowsFile(file.pcwszFilePath, file.hFile);
  if (!image) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  if (!IsPeImage(*image)) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  auto signature = PeEmbeddedSignature(*image);
  if (!signature) return TRUST_E_NOSIGNATURE;
  // Stored before it is decoded, so the state can still try to open the message when a later step
  // fails.
  data->message = *signature;
  auto p7 = ParsePkcs7(*signature);
  if (!p7) return TRUST_E_NOSIGNATURE;
  int nid = NID_undef;
  auto content = InnerContent(p7.get(), &nid);
  if (!content) return TRUST_E_NOSIGNATURE;
  auto indirect = ParseIndirectData(*content);
  if (!indirect) return TRUST_E_NOSIGNATURE;
  auto digest = PeAuthenticodeDigest(*image, indirect->algorithm);
  // The message is checked before the image digest is compared so that the provider data holds
  // certificates and chain even for an altered file. A digest mismatch then replaces whatever
  // status the message gave.
  const LONG status = VerifyMessage(p7.get(), *content, data);
  if (!digest || *digest != indirect->digest) return TRUST_E_BAD_DIGEST;
  return status;
}

// The digest a catalog lists for a file: the Authenticode digest for a PE image, which ignores an
// embedded signature, and a plain hash of all bytes for anything else.
std::optional<Bytes> MemberDigest(const Bytes& file, std::string_view algorithm) {
  if (IsPeImage(file)) return PeAuthenticodeDigest(file, algorithm);
  const EVP_MD* md = DigestByName(algorithm);
  if (md == nullptr) return std::nullopt;
  return Digest(md, file);
}

LONG VerifyCatalogMember(const WINTRUST_CATALOG_INFO& info, CRYPT_PROVIDER_DATA* data) {
  if (info.pcwszCatalogFilePath == nullptr || info.pcwszMemberTag == nullptr) {
    return TRUST_E_SUBJECT_FORM_UNKNOWN;
  }
  data->catalog_path = info.pcwszCatalogFilePath;
  auto catalog = ReadWindowsFile(info.pcwszCatalogFilePath, nullptr);
  if (!catalog) return TRUST_E_PROVIDER_UNKNOWN;
  auto tags = CatalogMemberTags(*catalog);
  if (!tags) return TRUST_E_PROVIDER_UNKNOWN;
  const std::wstring tag = info.pcwszMemberTag;
  if (std::find(tags->begin(), tags->end(), tag) == tags->end()) return TRUST_E_NOSIGNATURE;
  // The tag must be the member's own digest, whatever the caller claims.
  auto member = ReadWindowsFile(info.pcwszMemberFilePath, info.hMemberFile);
  if (!member) return TRUST_E_SUBJECT_FORM_UNKNOWN;
  // The algorithm follows from the length of the tag: 64 hex digits are the 32 bytes of SHA-256,
  // and other lengths are tried as SHA-1, whose digest takes 40 digits. The comparison uses
  // upper-case hex, so a tag in lower case does not match.
  const std::string_view algorithm = tag.size() == 64 ? "SHA256" : "SHA1";
  auto digest = MemberDigest(*member, algorithm);
  if (!digest || detail::HexUpper(*digest) != tag) return TRUST_E_BAD_DIGEST;
  // Stored only once the member matches its tag, so after the earlier failures OpenMessage finds
  // nothing to open.
  data->message = *catalog;
  auto p7 = ParsePkcs7(*catalog);
  int nid = NID_undef;
  auto content = InnerContent(p7.get(), &nid);
  if (!content) return TRUST_E_PROVIDER_UNKNOWN;
  return VerifyMessage(p7.get(), *content, data);
}

// Owns everything reachable from hWVTStateData. It cannot be copied because data.pahStores points
// into the buffer of `stores` and the destructor closes the handles; a copy would close them a
// second time.
struct TrustState {
  CRYPT_PROVIDER_DATA data;
  std::vector<void*> stores;

  TrustState() = default;
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() { CloseSignedMessage(data.hMsg, stores); }

  // Opens the checked message and the stores its signer is looked up in.
  void OpenMessage() {
    if (data.message.empty() || !OpenSignedMessage(data.message, &data.hMsg, &stores)) return;
    // Taken after the stores have been opened. Adding to `stores` later could move its buffer and
    // leave pahStores dangling.
    data.chStores = static_cast<DWORD>(stores.size());
    data.pahStores = stores.data();
  }
};

// Catalog administration state.
struct CatAdmin {
  // The hash name in DigestByName's spelling. It is fixed when the context is acquired and used by
  // CryptCATAdminCalcHashFromFileHandle2.
  std::string algorithm;
  // member tag -> catalog paths, in scan order
  std::multimap<std::wstring, std::wstring> index;
};

// Holds copies of its strings rather than iterators into the index, so it stays readable after its
// CatAdmin has been released.
struct CatInfo {
  std::wstring path;
  std::wstring tag;
};

struct CatFile {
  std::vector<std::wstring> tags;
  // members[i] points at the text of tags[i], so `tags` must not be changed once the members are
  // filled in. The members also stay in one block because enumeration finds its position by
  // pointer difference.
  std::vector<CRYPTCATMEMBER> members;
};

// One counter for three kinds of handle: administration contexts, catalog contexts and opened
// catalogs.
std::atomic<std::size_t> g_live_cat{0};

// Reads every .cat file of the folder once, when the context is acquired; catalogs added later
// appear only in a new context. A missing folder leaves the index empty, and files that do not
// parse as catalogs are skipped.
void BuildIndex(CatAdmin* admin) {
  auto folder = fs::TryToHostPath(CatrootFolder());
  if (!folder || !std::filesystem::is_directory(*folder)) return;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(*folder)) {
    if (entry.is_regular_file() && ToLower(entry.path().extension().wstring()) == L".cat") {
      files.push_back(entry.path());
    }
  }
  // Directory order is unspecified. Sorting gives a repeatable order, and the multimap keeps
  // entries with equal tags in the order they were inserted.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    auto tags = CatalogMemberTags(ReadAll(path));
    if (!tags) continue;
    const std::wstring windows = CatrootFolder() + path.filename().wstring();
    for (const auto& tag : *tags) admin->index.emplace(tag, windows);
  }
}

}  // namespace

bool IsPeImage(std::span<const std::uint8_t> image) {
  return ParsePe(image).has_value();
}

// Hashes the image in pieces, leaving out the 4-byte checksum, the 8-byte security entry and the
// certificate table. These change when a file is signed, so the digest is the same before and
// after. Bytes behind the table are hashed too.
std::optional<std::vector<std::uint8_t>> PeAuthenticodeDigest(std::span<const std::uint8_t> image,
                                                              std::string_view algorithm) {
  const EVP_MD* md = DigestByName(algorithm);
  auto layout = ParsePe(image);
  if (md == nullptr || !layout) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  const std::uint8_t* p = image.data();
  EVP_DigestUpdate(ctx.get(), p, layout->checksum);
  EVP_DigestUpdate(ctx.get(), p + layout->checksum + 4,
                   layout->security_entry - layout->checksum - 4);
  const std::size_t rest = layout->security_entry + 8;
  if (layout->cert_size != 0) {
    EVP_DigestUpdate(ctx.get(), p + rest, layout->cert_offset - rest);
    EVP_DigestUpdate(ctx.get(), p + layout->cert_offset + layout->cert_size,
                     image.size() - layout->cert_offset - layout->cert_size);
  } else {
    EVP_DigestUpdate(ctx.get(), p + rest, image.size() - rest);
    static const std::uint8_t kZeros[8] = {};
    // Signing pads a file to 8 bytes before appending the table, so an unsigned image is hashed as
    // if already padded. A size of 1003 leaves 3 over, and 5 zero bytes are added.
    if (image.size() % 8 != 0) EVP_DigestUpdate(ctx.get(), kZeros, 8 - image.size() % 8);
  }
  Bytes out(EVP_MD_size(md));
  unsigned int size = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &size);
  return out;
}

// Walks the table's entries and returns the body of the first one of type 2, a PKCS #7 SignedData.
// Each entry starts with 8 bytes: a 4-byte length that includes this header, a 2-byte revision and
// a 2-byte type.
std::optional<std::vector<std::uint8_t>> PeEmbeddedSignature(std::span<const std::uint8_t> image) {
  auto layout = ParsePe(image);
  if (!layout || layout->cert_size < 8) return std::nullopt;
  std::size_t at = layout->cert_offset;
  const std::size_t end = std::size_t{layout->cert_offset} + layout->cert_size;
  while (at + 8 <= end) {
    const std::uint32_t length = Le32(image, at);
    const std::uint16_t type = Le16(image, at + 6);
    // A length below 8 could not cover the entry's own header, and 0 would keep the loop in place
    // forever.
    if (length < 8 || length > end - at) return std::nullopt;
    if (type == 2) return Bytes(image.begin() + at + 8, image.begin() + at + length);
    // Entries start on 8-byte boundaries, while the stored length is not rounded: 0x1235 moves on
    // by 0x1238.
    at += (length + 7) & ~std::size_t{7};
  }
  return std::nullopt;
}

// Returns the tags in the order of the list, or null when the bytes are not a catalog. A list
// without subjects is valid and gives an empty vector, while a single malformed subject rejects
// the whole catalog.
std::optional<std::vector<std::wstring>> CatalogMemberTags(std::span<const std::uint8_t> bytes) {
  Bytes der(bytes.begin(), bytes.end());
  auto p7 = ParsePkcs7(der);
  if (!p7) return std::nullopt;
  int nid = NID_undef;
  auto content = InnerContent(p7.get(), &nid);
  if (!content) return std::nullopt;
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, p7->d.sign->contents->type, 1);
  // Compared as dotted text, so the check does not depend on OpenSSL having a number for this
  // type.
  if (std::string_view(oid) != "1.3.6.1.4.1.311.10.1") return std::nullopt;
  // CTL: usage SEQ, [list id OCTET], [sequence INTEGER], thisUpdate, [nextUpdate],
  // algorithm SEQ, [trusted subjects SEQ], [0] extensions. The content may
  // carry the SEQUENCE header (CMS) or not (Authenticode-style).
  const Bytes& c = *content;
  std::size_t at = 0, end = c.size();
  if (auto outer = ReadTlv(c, 0, c.size());
      outer && outer->tag == 0x30 && outer->end() == c.size()) {
    if (auto first = ReadTlv(c, outer->content, outer->end()); first && first->tag == 0x30) {
      if (auto second = ReadTlv(c, first->end(), outer->end());
          second && second->tag != 0x30 && second->tag != 0x06) {
        // Reached only when one SEQUENCE spans all the content and holds a SEQUENCE followed by
        // something else, such as the list id or a time. Without the header the first element is
        // the usage SEQUENCE, which ends before the content does, so `at` stays 0.
        at = outer->content;
      }
    }
  }
  (void)end;
  auto usage = ReadTlv(c, at, c.size());
  if (!usage || usage->tag != 0x30) return std::nullopt;
  at = usage->end();
  auto next = ReadTlv(c, at, c.size());
  // Skips the optional list id (OCTET STRING, 0x04) and sequence number (INTEGER, 0x02). The next
  // element has to be thisUpdate, as UTCTime 0x17 or GeneralizedTime 0x18.
  while (next && (next->tag == 0x04 || next->tag == 0x02)) {
    at = next->end();
    next = ReadTlv(c, at, c.size());
  }
  if (!next || (next->tag != 0x17 && next->tag != 0x18)) return std::nullopt;
  at = next->end();
  next = ReadTlv(c, at, c.size());
  if (next && (next->tag == 0x17 || next->tag == 0x18)) {
    at = next->end();
    next = ReadTlv(c, at, c.size());
  }
  if (!next || next->tag != 0x30) return std::nullopt;
  std::vector<std::wstring> tags;
  auto subjects = ReadTlv(c, next->end(), c.size());
  if (!subjects || subjects->tag != 0x30) return tags;
  for (std::size_t pos = subjects->content; pos < subjects->end();) {
    auto subject = ReadTlv(c, pos, subjects->end());
    if (!subject || subject->tag != 0x30) return std::nullopt;
    auto id = ReadTlv(c, subject->content, subject->end());
    if (!id || id->tag != 0x04) return std::nullopt;
    // The subject's identifier is the tag itself, stored as UTF-16LE text; the attributes that
    // follow it in the subject are not read.
    tags.push_back(Utf16LeDecode(c.data() + id->content, id->length, true));
    pos = subject->end();
  }
  return tags;
}

// Upper-casing makes the lookup independent of the caller's spelling, which matters on a
// case-sensitive host: "root" and "Root" both give ROOT. Disallowed is the one folder kept in
// mixed case.
std::filesystem::path SystemStoreFolder(std::wstring_view store) {
  std::wstring name = ToUpper(store);
  if (name == L"DISALLOWED") name = L"Disallowed";
  return HostRoot() / "certstore" / "LocalMachine" / std::filesystem::path(name);
}

// Ends with a backslash, which BuildIndex relies on when it appends a file name directly.
std::wstring CatrootFolder() {
  return ExpandEnvironmentStrings(
      L"%SystemRoot%\\System32\\catroot\\{F750E6C3-38EE-11D1-85E5-00C04FC295EE}\\");
}

// With WTD_STATEACTION_VERIFY a state is handed out even when verification fails, so the caller
// has to make a close call after every such call. The status is both returned and set as the last
// error.
LONG WinVerifyTrust(void* /*window*/, const GUID* action, WINTRUST_DATA* data) {
  LONG status = 0;
  if (data == nullptr || action == nullptr) {
    status = static_cast<LONG>(0x80070057u);  // E_INVALIDARG
  } else if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
    if (data->hWVTStateData != nullptr) {
      // Close is handled before the action GUID is compared, so any non-null action will do.
      // Clearing the handle makes a second close with the same structure harmless.
      delete static_cast<TrustState*>(data->hWVTStateData);
      --g_live_states;
      data->hWVTStateData = nullptr;
    }
    SetLastError(0);
    return 0;
  } else if (!(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2 || *action == DRIVER_ACTION_VERIFY)) {
    status = TRUST_E_ACTION_UNKNOWN;
  } else {
    auto state = std::make_unique<TrustState>();
    if (data->dwUnionChoice == WTD_CHOICE_FILE && data->pFile != nullptr) {
      status = VerifyFile(*data->pFile, &state->data);
    } else if (data->dwUnionChoice == WTD_CHOICE_CATALOG && data->pCatalog != nullptr) {
      status = VerifyCatalogMember(*data->pCatalog, &state->data);
    } else {
      status = TRUST_E_PROVIDER_UNKNOWN;
    }
    state->data.status = status;
    if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
      state->OpenMessage();
      ++g_live_states;
      data->hWVTStateData = state.release();
    }
  }
  SetLastError(static_cast<DWORD>(status));
  return status;
}

// The pointer leads into the state and is valid only until that state is closed. The handle must
// come from a WTD_STATEACTION_VERIFY call, because it is cast without a check.
const CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  if (state == nullptr) return nullptr;
  return &static_cast<TrustState*>(state)->data;
}

BOOL CryptCATAdminAcquireContext2(HCATADMIN* admin, const GUID* /*subsystem*/,
                                  const wchar_t* hash_algorithm, const void* /*strong_policy*/,
                                  DWORD flags) {
  if (admin == nullptr || flags != 0) return FailCall(ERROR_INVALID_PARAMETER);
  // SHA-1 is the default when no algorithm is named, which is also how the older
  // CryptCATAdminAcquireContext arrives here. Names are matched without regard to case.
  std::string algorithm = "SHA1";
  if (hash_algorithm != nullptr) {
    const std::wstring name = ToUpper(hash_algorithm);
    if (name == L"SHA256") {
      algorithm = "SHA256";
    } else if (name != L"SHA1") {
      return FailCall(static_cast<DWORD>(0x80090008u));  // NTE_BAD_ALGID
    }
  }
  auto state = std::make_unique<CatAdmin>();
  state->algorithm = algorithm;
  BuildIndex(state.get());
  ++g_live_cat;
  *admin = state.release();
  return 1;
}

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags) {
  return CryptCATAdminAcquireContext2(admin, subsystem, nullptr, nullptr, flags);
}

BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD /*flags*/) {
  if (admin == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  delete static_cast<CatAdmin*>(admin);
  --g_live_cat;
  return 1;
}

namespace {
BOOL CalcHash(std::string_view algorithm, HANDLE file, DWORD* hash_size, BYTE* hash) {
  if (hash_size == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  auto bytes = ReadHandle(file);
  if (!bytes) return FailCall(GetLastError() != 0 ? GetLastError() : ERROR_INVALID_HANDLE);
  auto digest = MemberDigest(*bytes, algorithm);
  if (!digest) return FailCall(ERROR_INVALID_PARAMETER);
  // The caller's capacity is saved before *hash_size is overwritten with the needed size. A SHA-1
  // call with room for 16 bytes fails with ERROR_INSUFFICIENT_BUFFER and leaves 20 in *hash_size;
  // a null buffer works the same way as a size query.
  const DWORD have = *hash_size;
  *hash_size = static_cast<DWORD>(digest->size());
  if (hash == nullptr || have < digest->size()) return FailCall(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(hash, digest->data(), digest->size());
  return 1;
}
}  // namespace

BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* hash_size, BYTE* hash, DWORD flags) {
  if (flags != 0) return FailCall(ERROR_INVALID_PARAMETER);
  return CalcHash("SHA1", file, hash_size, hash);
}

BOOL CryptCATAdminCalcHashFromFileHandle2(HCATADMIN admin, HANDLE file, DWORD* hash_size,
                                          BYTE* hash, DWORD flags) {
  if (admin == nullptr || flags != 0) return FailCall(ERROR_INVALID_PARAMETER);
  return CalcHash(static_cast<CatAdmin*>(admin)->algorithm, file, hash_size, hash);
}

// Returns one catalog per call. The handle passed in `previous` is used up: its path marks where
// to go on, then it is deleted and the caller's variable set to null, so it must not be released
// again. The handle returned by the last successful call needs CryptCATAdminReleaseCatalogContext
// unless it is passed back in.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, const BYTE* hash, DWORD hash_size,
                                          DWORD /*flags*/, HCATINFO* previous) {
  if (admin == nullptr || hash == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* state = static_cast<CatAdmin*>(admin);
  const std::wstring tag = detail::HexUpper(std::span<const BYTE>(hash, hash_size));
  auto [first, last] = state->index.equal_range(tag);
  if (previous != nullptr && *previous != nullptr) {
    auto* prev = static_cast<CatInfo*>(*previous);
    while (first != last && first->second != prev->path) ++first;
    if (first != last) ++first;
    delete prev;
    --g_live_cat;
    *previous = nullptr;
  }
  if (first == last) {
    SetLastError(ERROR_NOT_FOUND);
    return nullptr;
  }
  ++g_live_cat;
  return new CatInfo{first->second, tag};
}

BOOL CryptCATCatalogInfoFromContext(HCATINFO catalog, CATALOG_INFO* info, DWORD /*flags*/) {
  if (catalog == nullptr || info == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  const auto& path = static_cast<CatInfo*>(catalog)->path;
  // Equality is refused as well, since one element must remain for the terminating null: an array
  // of 260 takes at most 259 characters.
  if (path.size() >= std::size(info->wszCatalogFile)) return FailCall(ERROR_INSUFFICIENT_BUFFER);
  std::fill(std::begin(info->wszCatalogFile), std::end(info->wszCatalogFile), L'\0');
  std::copy(path.begin(), path.end(), info->wszCatalogFile);
  return 1;
}

BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO catalog, DWORD /*flags*/) {
  if (admin == nullptr || catalog == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  delete static_cast<CatInfo*>(catalog);
  --g_live_cat;
  return 1;
}

// Only the list is parsed here; the catalog's signature is not checked. Failure gives
// INVALID_HANDLE_VALUE rather than null, and the enumerate and close functions refuse both values.
HANDLE_CAT CryptCATOpen(const wchar_t* path, DWORD /*open_flags*/, ULONG_PTR /*provider*/,
                        DWORD /*version*/, DWORD /*encoding*/) {
  auto bytes = ReadWindowsFile(path, nullptr);
  if (!bytes) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto tags = CatalogMemberTags(*bytes);
  if (!tags) {
    SetLastError(static_cast<DWORD>(0x80092009u));  // CRYPT_E_NO_MATCH / bad message
    return INVALID_HANDLE_VALUE;
  }
  auto file = std::make_unique<CatFile>();
  file->tags = std::move(*tags);
  file->members.resize(file->tags.size());
  for (std::size_t i = 0; i < file->tags.size(); ++i) {
    // The pointers are set only after `tags` has its final contents. Moving the unique_ptr later
    // leaves the CatFile where it is, so they stay valid until CryptCATClose.
    file->members[i].pwszReferenceTag = file->tags[i].c_str();
  }
  ++g_live_cat;
  return file.release();
}

// Null starts the walk, and null is returned at its end. `previous` must be a pointer this
// function returned for the same catalog, since its index is computed by subtraction. Members
// belong to the catalog and are not freed by the caller.
CRYPTCATMEMBER* CryptCATEnumerateMember(HANDLE_CAT catalog, CRYPTCATMEMBER* previous) {
  if (catalog == nullptr || catalog == INVALID_HANDLE_VALUE) return nullptr;
  auto* file = static_cast<CatFile*>(catalog);
  std::size_t next = 0;
  if (previous != nullptr) next = static_cast<std::size_t>(previous - file->members.data()) + 1;
  if (next >= file->members.size()) return nullptr;
  return &file->members[next];
}

BOOL CryptCATClose(HANDLE_CAT catalog) {
  if (catalog == nullptr || catalog == INVALID_HANDLE_VALUE) return FailCall(ERROR_INVALID_HANDLE);
  delete static_cast<CatFile*>(catalog);
  --g_live_cat;
  return 1;
}

namespace detail {
std::wstring SpcStringText(std::span<const std::uint8_t> b, const Tlv& t) {
  // unicode [0] IMPLICIT BMPString (big-endian), ascii [1] IMPLICIT IA5String
  std::wstring out;
  // Only the low five bits of the tag are compared, so 0x80 and 0xA0 both select the Unicode form.
  // Its bytes 00 41 give 'A', and an odd last byte is dropped. Any other tag number gives an empty
  // string.
  if ((t.tag & 0x1F) == 0) {
    for (std::size_t i = t.content; i + 1 < t.end(); i += 2) {
      out.push_back(static_cast<wchar_t>((b[i] << 8) | b[i + 1]));
    }
  } else if ((t.tag & 0x1F) == 1) {
    out.assign(b.begin() + t.content, b.begin() + t.end());
  }
  return out;
}
}  // namespace detail
namespace {

X509Ptr CertFromSpan(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

std::optional<std::wstring> CertificateName(std::span<const std::uint8_t> der, NameKind kind,
                                            bool issuer) {
  auto cert = CertFromSpan(der);
  if (!cert) return std::nullopt;
  X509_NAME* name = issuer ? X509_get_issuer_name(cert.get()) : X509_get_subject_name(cert.get());
  if (kind == NameKind::kSimpleDisplay) return detail::SimpleDisplayName(name);
  // CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_SEMICOLON_FLAG
  // (cert_name.h, whose structure-type names collide with OpenSSL's here).
  return detail::NameText(name, 3 | 0x10000000 | 0x40000000);
}

// Returns the first entry of the subject with this dotted OID. An absent attribute gives an empty
// string, while null is kept for a certificate that does not decode.
std::optional<std::wstring> CertificateSubjectAttribute(std::span<const std::uint8_t> der,
                                                        const char* oid) {
  auto cert = CertFromSpan(der);
  if (!cert) return std::nullopt;
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    if (detail::ObjText(X509_NAME_ENTRY_get_object(entry)) == oid) return detail::EntryText(entry);
  }
  return std::wstring();
}

// OpenSSL stores the number as big-endian magnitude bytes, so a leading zero that DER adds to keep
// the value positive is not included: 00 A1 in the certificate gives A1.
std::optional<std::vector<std::uint8_t>> CertificateSerial(std::span<const std::uint8_t> der) {
  auto cert = CertFromSpan(der);
  if (!cert) return std::nullopt;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  const auto* data = ASN1_STRING_get0_data(serial);
  return Bytes(data, data + ASN1_STRING_length(serial));
}

// Hashes the bytes as given without decoding them, so the caller must pass exactly one DER
// certificate; any extra byte changes the result.
std::vector<std::uint8_t> CertificateThumbprint(std::span<const std::uint8_t> der) {
  return *Digest(EVP_sha1(), der);
}

namespace detail {

// The first call only measures. The second writes the encoding and advances its pointer, hence the
// separate p. An encoding failure gives an empty vector.
std::vector<std::uint8_t> ToDer(X509* cert) {
  const int size = i2d_X509(cert, nullptr);
  if (size <= 0) return {};
  Bytes der(size);
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

X509Ptr FromDer(std::span<const std::uint8_t> der) {
  const unsigned char* p = der.data();
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Twenty bytes is the size of a SHA-1 digest. VerifyMessage compares these values to find chain
// certificates listed in Disallowed.
std::vector<std::uint8_t> Thumbprint(X509* cert) {
  Bytes sha1(20);
  unsigned int size = 0;
  X509_digest(cert, EVP_sha1(), sha1.data(), &size);
  return sha1;
}

}  // namespace detail

namespace crypto_testing {
// Adds both counters, so zero means that every trust state, catalog context and opened catalog has
// been given back.
std::size_t LiveTrustStateCount() {
  return g_live_states + g_live_cat;
}
}  // namespace crypto_testing

namespace detail {
// Gives code outside this unnamed namespace the same content that VerifyMessage hashes; the
// content type is dropped.
std::optional<std::vector<std::uint8_t>> SignedContent(PKCS7* p7) {
  int nid = NID_undef;
  return InnerContent(p7, &nid);
}
}  // namespace detail

}  // namespace platform::crypto
