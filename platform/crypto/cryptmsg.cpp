/*
 * Reads PKCS #7 signed messages through OpenSSL and hands them out as CryptoAPI-style handles,
 * stores and flat structures. CryptQueryObject turns a file or blob into a parsed message, which
 * it wraps in a tracked handle; the CryptMsg functions look that handle up again before they use
 * it, and CryptMsgClose ends its life. CryptVerifyMessageSignature runs the whole path in one
 * call: query, find the signer's certificate, verify, return the content. Structured results go
 * through Produce, whose callback lays a structure and the data it points to out in a Flat.
 * Failures are reported through FailCall with an error code.
 */
#include "platform/crypto/cryptmsg.h"
#include "platform/crypto/cert_store.h"
#include "platform/crypto/string_encoding.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/crypto/der_detail.h"
#include "platform/crypto/flat_detail.h"
#include "platform/crypto/wintrust.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::Flat;
using detail::NameDer;
using detail::ObjText;
using detail::Produce;
using detail::ReadTlv;
using detail::SameIssuerSerial;
using detail::Tlv;
using detail::ToLe;
using detail::TypeDer;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

// A missing algorithm gives the default structure, and absent parameters leave the Parameters blob
// at its default. The text and the blob are placed in `flat`, so the result does not point into
// the OpenSSL object.
CRYPT_ALGORITHM_IDENTIFIER Algorithm(Flat& flat, const X509_ALGOR* alg) {
  CRYPT_ALGORITHM_IDENTIFIER out;
  if (alg == nullptr) return out;
  out.pszObjId = flat.Text(ObjText(alg->algorithm));
  if (alg->parameter != nullptr) out.Parameters = flat.CopyBlob(TypeDer(alg->parameter));
  return out;
}

// Copies an attribute set into `flat`: an array of attributes, each with its own array of encoded
// values. A null or empty set gives the default structure with no array.
CRYPT_ATTRIBUTES Attributes(Flat& flat, const STACK_OF(X509_ATTRIBUTE) * attributes) {
  CRYPT_ATTRIBUTES out;
  const int count = attributes == nullptr ? 0 : sk_X509_ATTRIBUTE_num(attributes);
  if (count <= 0) return out;
  out.cAttr = static_cast<DWORD>(count);
  out.rgAttr = flat.New<CRYPT_ATTRIBUTE>(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    X509_ATTRIBUTE* a = sk_X509_ATTRIBUTE_value(attributes, i);
    const int values = X509_ATTRIBUTE_count(a);
    CRYPT_ATTRIBUTE attribute;
    attribute.pszObjId = flat.Text(ObjText(X509_ATTRIBUTE_get0_object(a)));
    // The clamp matters because the count becomes unsigned: a count of -1 would otherwise turn
    // into 4294967295 values to reserve.
    attribute.cValue = static_cast<DWORD>(std::max(values, 0));
    attribute.rgValue = flat.New<CRYPT_ATTR_BLOB>(attribute.cValue);
    for (int v = 0; v < values; ++v) {
      // The value is copied before the null check on the array, so the same requests reach `flat`
      // whether or not New gave memory. Moving the copy inside the check would make the space
      // asked for depend on it.
      const CRYPT_ATTR_BLOB value = flat.CopyBlob(TypeDer(X509_ATTRIBUTE_get0_type(a, v)));
      if (attribute.rgValue != nullptr) attribute.rgValue[v] = value;
    }
    if (out.rgAttr != nullptr) out.rgAttr[i] = attribute;
  }
  return out;
}

// Lays one signer out as a CMSG_SIGNER_INFO, both for a message's signer (CryptMsgGetParam) and
// for one decoded by itself (CryptDecodeObject). Everything is copied, so `si` has to live only
// until the Produce call that runs this returns.
void FlattenSigner(Flat& flat, ::PKCS7_SIGNER_INFO* si) {
  // The structure is requested before the data it points to, as the caller reads the output buffer
  // as a CMSG_SIGNER_INFO. New may give null, so the fields are gathered in a local and stored at
  // the end only if there is room.
  auto* out = flat.New<CMSG_SIGNER_INFO>();
  CMSG_SIGNER_INFO info;
  info.dwVersion = static_cast<DWORD>(ASN1_INTEGER_get(si->version));
  info.Issuer = flat.CopyBlob(NameDer(si->issuer_and_serial->issuer));
  // The serial passes through ToLe here and in VerifySigner, so a serial taken from this structure
  // has the same byte order as the one it is later compared with.
  info.SerialNumber = flat.CopyBlob(ToLe(si->issuer_and_serial->serial));
  info.HashAlgorithm = Algorithm(flat, si->digest_alg);
  info.HashEncryptionAlgorithm = Algorithm(flat, si->digest_enc_alg);
  const auto* hash = ASN1_STRING_get0_data(si->enc_digest);
  info.EncryptedHash = flat.CopyBlob(Bytes(hash, hash + ASN1_STRING_length(si->enc_digest)));
  info.AuthAttrs = Attributes(flat, si->auth_attr);
  info.UnauthAttrs = Attributes(flat, si->unauth_attr);
  if (out != nullptr) *out = info;
}

// The stack accessor's own cast would name this file's PKCS7_SIGNER_INFO
// structure-type constant instead of OpenSSL's type.
::PKCS7_SIGNER_INFO* SignerAt(STACK_OF(PKCS7_SIGNER_INFO) * signers, int index) {
  return static_cast<::PKCS7_SIGNER_INFO*>(
      OPENSSL_sk_value(reinterpret_cast<const OPENSSL_STACK*>(signers), index));
}

// What an HCRYPTMSG points to. It owns the parsed PKCS7; signer and content pointers taken from it
// are borrowed and end with it.
struct Message {
  Pkcs7Ptr p7;
};

// The handle is looked up among the live ones before the cast, so a null or already closed handle
// gives null, which the callers report as ERROR_INVALID_HANDLE.
Message* AsMessage(HCRYPTMSG handle) {
  return handle != nullptr && detail::IsLiveHandle(handle) ? static_cast<Message*>(handle)
                                                           : nullptr;
}

// The returned stack belongs to the message and must not be freed. It is null for any type but
// signed data, so callers check it before counting.
STACK_OF(PKCS7_SIGNER_INFO) * Signers(Message* m) {
  return PKCS7_type_is_signed(m->p7.get()) ? PKCS7_get_signer_info(m->p7.get()) : nullptr;
}

std::string_view AsText(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Pkcs7Ptr ParseSigned(const Bytes& der) {
  // d2i_PKCS7 advances the pointer it is given, so it gets a copy and not the buffer's own start.
  const unsigned char* p = der.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
  return p7;
}

// The signed content: a typed content's inner bytes, or id-data's octets.
std::optional<Bytes> ContentOf(Message* m) {
  // Typed content is tried first; plain octets are the fallback. A detached signature carries
  // neither, so the result is nullopt, which the callers turn into CRYPT_E_BAD_ENCODE.
  auto content = detail::SignedContent(m->p7.get());
  if (content) return content;
  ASN1_OCTET_STRING* data = PKCS7_get_octet_string(m->p7->d.sign->contents);
  if (data == nullptr) return std::nullopt;
  const auto* d = ASN1_STRING_get0_data(data);
  return Bytes(d, d + ASN1_STRING_length(data));
}

// Checks the signature of the first signer whose issuer and serial match `cert`, using that
// certificate's public key. Returns 0 or the error code and leaves reporting to the caller. It
// proves only that the key signed this content; whether the certificate itself is trusted is not
// examined here.
DWORD VerifySigner(Message* m, const CERT_INFO& cert) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = Signers(m);
  ::PKCS7_SIGNER_INFO* si = nullptr;
  for (int i = 0; signers != nullptr && i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    ::PKCS7_SIGNER_INFO* candidate = SignerAt(signers, i);
    if (SameIssuerSerial(cert, NameDer(candidate->issuer_and_serial->issuer),
                         ToLe(candidate->issuer_and_serial->serial))) {
      si = candidate;
      break;
    }
  }
  if (si == nullptr) return CRYPT_E_SIGNER_NOT_FOUND;
  const EVP_MD* md = EVP_get_digestbyobj(si->digest_alg->algorithm);
  if (md == nullptr) return static_cast<DWORD>(0x80090008u);  // NTE_BAD_ALGID
  auto content = ContentOf(m);
  if (!content) return CRYPT_E_BAD_ENCODE;
  Bytes signed_bytes;
  // There are two signature forms. With authenticated attributes the signature covers the
  // attributes, and they in turn hold the content's digest, so both links must be checked. Without
  // them it covers the content directly. A null attribute stack counts as -1 and so takes the
  // second path.
  if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(si->auth_attr);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (expected == nullptr ||
        EVP_Digest(content->data(), content->size(), digest.data(), &size, md, nullptr) != 1) {
      return CRYPT_E_HASH_VALUE;
    }
    // The buffer starts at the largest digest size and is cut to the real one, for example from 64
    // to 32 bytes for SHA-256, so that the comparison covers only bytes that were written.
    digest.resize(size);
    // Lengths are compared first, because memcmp would otherwise read past the end of a shorter
    // stored digest.
    if (static_cast<std::size_t>(ASN1_STRING_length(expected)) != digest.size() ||
        std::memcmp(ASN1_STRING_get0_data(expected), digest.data(), digest.size()) != 0) {
      return CRYPT_E_HASH_VALUE;
    }
    // The message stores the attributes under a context tag, but the signature is computed over
    // them as a SET OF. PKCS7_ATTR_VERIFY writes that tag and keeps the received order; sorting
    // them again could change the bytes and fail a good signature.
    unsigned char* attrs = nullptr;
    const int attrs_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attrs_size <= 0) return CRYPT_E_BAD_ENCODE;
    signed_bytes.assign(attrs, attrs + attrs_size);
    OPENSSL_free(attrs);
  } else {
    signed_bytes = *content;
  }
  EVP_PKEY* key = detail::KeyOf(cert.SubjectPublicKeyInfo);
  if (key == nullptr) return static_cast<DWORD>(0x80090003u);  // NTE_BAD_KEY
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_DigestVerify hashes signed_bytes itself, so it gets the attributes or the content and not
  // a digest. The outcome is kept in `ok` so that the context and the key are freed on success and
  // failure alike.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, ASN1_STRING_get0_data(si->enc_digest),
                                   static_cast<std::size_t>(ASN1_STRING_length(si->enc_digest)),
                                   signed_bytes.data(), signed_bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? 0 : NTE_BAD_SIGNATURE;
}

// Returns the link's text and stores its kind in `choice`. A choice of 0 marks an unknown
// alternative, which DecodeOpus rejects; a moniker or an unreadable file name gives empty text
// with a valid choice.
std::wstring LinkText(std::span<const std::uint8_t> b, const Tlv& link, DWORD* choice) {
  // SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1], file [2] EXPLICIT SpcString }
  switch (link.tag & 0x1F) {
    case 0:
      *choice = SPC_URL_LINK_CHOICE;
      // An IA5String has one byte per character, so widening byte by byte is enough.
      return std::wstring(b.begin() + link.content, b.begin() + link.end());
    case 1:
      *choice = SPC_MONIKER_LINK_CHOICE;
      return {};
    case 2:
      *choice = SPC_FILE_LINK_CHOICE;
      if (auto inner = ReadTlv(b, link.content, link.end()))
        return detail::SpcStringText(b, *inner);
      return {};
    default:
      *choice = 0;
      return {};
  }
}

// Decodes the program name and the two links of the signer's descriptive attribute. Parsing
// finishes before Produce is called, so malformed input fails without output being laid out. All
// fields are optional: the bytes 30 00 are valid and give a structure with none of them set.
BOOL DecodeOpus(const Bytes& der, void* out, DWORD* out_size) {
  auto seq = ReadTlv(der, 0, der.size());
  // The outer sequence must fill the input exactly; trailing bytes are an error.
  if (!seq || seq->tag != 0x30 || seq->end() != der.size()) return FailCall(CRYPT_E_ASN1_BADTAG);
  std::optional<std::wstring> program;
  struct Link {
    bool present = false;
    DWORD choice = 0;
    std::wstring text;
  } more, publisher;
  // Each field is an explicit wrapper around one inner element: 0xA0 the program name, 0xA1 the
  // more-info link, 0xA2 the publisher link. Other tags are skipped once their inner element
  // reads, and a repeated field replaces the earlier one. Reads are bounded by the sequence's end.
  for (std::size_t at = seq->content; at < seq->end();) {
    auto field = ReadTlv(der, at, seq->end());
    if (!field) return FailCall(CRYPT_E_ASN1_BADTAG);
    auto inner = ReadTlv(der, field->content, field->end());
    if (!inner) return FailCall(CRYPT_E_ASN1_BADTAG);
    if (field->tag == 0xA0) program = detail::SpcStringText(der, *inner);
    Link* link = field->tag == 0xA1 ? &more : field->tag == 0xA2 ? &publisher : nullptr;
    if (link != nullptr) {
      link->present = true;
      link->text = LinkText(der, *inner, &link->choice);
      if (link->choice == 0) return FailCall(CRYPT_E_ASN1_BADTAG);
    }
    at = field->end();
  }
  // An absent link becomes a null pointer, which differs from a present link with empty text. URL
  // and file text both go out through pwszUrl; a moniker sets the choice alone.
  auto put = [](Flat& flat, const Link& link) -> SPC_LINK* {
    if (!link.present) return nullptr;
    auto* p = flat.New<SPC_LINK>();
    SPC_LINK value;
    value.dwLinkChoice = link.choice;
    if (link.choice != SPC_MONIKER_LINK_CHOICE) value.pwszUrl = flat.Wide(link.text);
    if (p != nullptr) *p = value;
    return p;
  };
  return Produce(out, out_size, [&](Flat& flat) {
    auto* opus = flat.New<SPC_SP_OPUS_INFO>();
    SPC_SP_OPUS_INFO value;
    if (program) value.pwszProgramName = flat.Wide(*program);
    value.pMoreInfo = put(flat, more);
    value.pPublisherInfo = put(flat, publisher);
    if (opus != nullptr) *opus = value;
  });
}

// Splits a ContentInfo into its type OID and its content, without interpreting the content.
BOOL DecodeContentInfo(const Bytes& der, void* out, DWORD* out_size) {
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
  auto info = ReadTlv(der, 0, der.size());
  if (!info || info->tag != 0x30 || info->end() != der.size()) return FailCall(CRYPT_E_ASN1_BADTAG);
  auto type = ReadTlv(der, info->content, info->end());
  if (!type || type->tag != 0x06) return FailCall(CRYPT_E_ASN1_BADTAG);
  const std::string oid = detail::OidText(der, *type);
  if (oid.empty()) return FailCall(CRYPT_E_ASN1_BADTAG);
  Bytes content;
  if (type->end() < info->end()) {
    auto wrapper = ReadTlv(der, type->end(), info->end());
    if (!wrapper || wrapper->tag != 0xA0) return FailCall(CRYPT_E_ASN1_BADTAG);
    // Only the [0] wrapper is removed; the inner element keeps its own tag and length. For A0 05
    // 04 03 01 02 03 the result is 04 03 01 02 03. With no wrapper the content stays empty.
    content.assign(der.begin() + wrapper->content, der.begin() + wrapper->end());
  }
  return Produce(out, out_size, [&](Flat& flat) {
    auto* p = flat.New<CRYPT_CONTENT_INFO>();
    CRYPT_CONTENT_INFO value;
    value.pszObjId = flat.Text(oid);
    value.Content = flat.CopyBlob(content);
    if (p != nullptr) *p = value;
  });
}

}  // namespace

// Finds a signed message in a file or blob: first as the signature embedded in a PE image, then as
// a message standing alone. The output parameters are written only once a message has been found,
// and each may be null. The caller must close the returned store and message.
BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content_flags,
                      DWORD expected_format_flags, DWORD /*flags*/, DWORD* encoding,
                      DWORD* content_type, DWORD* format_type, HCERTSTORE* store,
                      HCRYPTMSG* message, const void** context) {
  if (object == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  std::optional<Bytes> bytes;
  if (object_type == CERT_QUERY_OBJECT_FILE) {
    bytes = detail::ReadWindowsFile(static_cast<const wchar_t*>(object), nullptr);
    if (!bytes) return FailCall(ERROR_FILE_NOT_FOUND);
  } else if (object_type == CERT_QUERY_OBJECT_BLOB) {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(object);
    bytes = Bytes(blob->pbData, blob->pbData + blob->cbData);
  } else {
    return FailCall(ERROR_INVALID_PARAMETER);
  }
  Pkcs7Ptr p7;
  DWORD content = 0, format = 0;
  // The image test looks at the bytes, so a blob can match as well as a file. The format flags are
  // not consulted here. If the embedded signature does not parse, p7 stays null and the search
  // goes on below.
  if ((expected_content_flags & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) != 0 &&
      IsPeImage(*bytes)) {
    if (auto signature = PeEmbeddedSignature(*bytes)) {
      p7 = ParseSigned(*signature);
      content = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
      format = CERT_QUERY_FORMAT_BINARY;
    }
  }
  if (!p7 && (expected_content_flags & (CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED |
                                        CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED)) != 0) {
    const struct {
      DWORD flag, format;
      std::optional<Bytes> (*decode)(const Bytes&);
    } forms[] = {
        {CERT_QUERY_FORMAT_FLAG_BINARY, CERT_QUERY_FORMAT_BINARY,
         [](const Bytes& b) { return std::optional<Bytes>(b); }},
        {CERT_QUERY_FORMAT_FLAG_BASE64_ENCODED, CERT_QUERY_FORMAT_BASE64_ENCODED,
         [](const Bytes& b) { return detail::DecodeBase64(AsText(b)); }},
        {CERT_QUERY_FORMAT_FLAG_ASN_ASCII_HEX_ENCODED, CERT_QUERY_FORMAT_ASN_ASCII_HEX_ENCODED,
         [](const Bytes& b) { return detail::DecodeHexPairs(AsText(b)); }},
    };
    // Forms are tried in the order binary, base64, hex, and the first that decodes, parses and has
    // a wanted content type wins. The binary form decodes any input, so there ParseSigned does the
    // deciding.
    for (const auto& form : forms) {
      if ((expected_format_flags & form.flag) == 0) continue;
      auto der = form.decode(*bytes);
      if (!der) continue;
      p7 = ParseSigned(*der);
      if (!p7) continue;
      // A message with no signers, such as one that only carries certificates, counts as unsigned
      // although its PKCS #7 type is signed data.
      const bool has_signers = sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) > 0;
      const DWORD wanted = has_signers ? CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED
                                       : CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED;
      if ((expected_content_flags & wanted) == 0) {
        // The rejected message must be dropped: if this was the last form, a p7 left set would
        // pass the null check below and be returned with a content type of 0.
        p7.reset();
        continue;
      }
      content = has_signers ? CERT_QUERY_CONTENT_PKCS7_SIGNED : CERT_QUERY_CONTENT_PKCS7_UNSIGNED;
      format = form.format;
      break;
    }
  }
  if (!p7) return FailCall(CRYPT_E_NO_MATCH);
  if (encoding != nullptr) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (content_type != nullptr) *content_type = content;
  if (format_type != nullptr) *format_type = format;
  if (context != nullptr) *context = nullptr;
  // The carried certificates are encoded into separate buffers, so the store does not depend on
  // the message. One that cannot be encoded is left out. This has to come before the message is
  // made, because `carried` points into p7, which is moved away there.
  if (store != nullptr) {
    std::vector<Bytes> certificates;
    STACK_OF(X509)* carried = p7->d.sign->cert;
    for (int i = 0; carried != nullptr && i < sk_X509_num(carried); ++i) {
      unsigned char* der = nullptr;
      const int size = i2d_X509(sk_X509_value(carried, i), &der);
      if (size <= 0) continue;
      certificates.emplace_back(der, der + size);
      OPENSSL_free(der);
    }
    *store = detail::NewMemoryStore(std::move(certificates));
  }
  if (message != nullptr) {
    auto* m = new Message{std::move(p7)};
    // Tracking is what lets AsMessage and CryptMsgClose accept the handle; an untracked message
    // would be refused by both.
    detail::TrackHandle(m);
    *message = m;
  }
  return 1;
}

// Returns the signer count or one signer's details. The index is used only for the details, and an
// unsigned or signerless message has a count of 0.
BOOL CryptMsgGetParam(HCRYPTMSG handle, DWORD param_type, DWORD index, void* data, DWORD* size) {
  Message* m = AsMessage(handle);
  if (m == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  STACK_OF(PKCS7_SIGNER_INFO)* signers = Signers(m);
  const int count = signers == nullptr ? 0 : sk_PKCS7_SIGNER_INFO_num(signers);
  if (param_type == CMSG_SIGNER_COUNT_PARAM) {
    return Produce(data, size, [&](Flat& flat) {
      if (auto* p = flat.New<DWORD>()) *p = static_cast<DWORD>(count);
    });
  }
  if (param_type != CMSG_SIGNER_INFO_PARAM) return FailCall(CRYPT_E_INVALID_MSG_TYPE);
  // With a count of 0 every index is refused, and with 2 signers only 0 and 1 pass. The check must
  // precede SignerAt, whose result FlattenSigner dereferences.
  if (index >= static_cast<DWORD>(count)) return FailCall(CRYPT_E_INVALID_INDEX);
  ::PKCS7_SIGNER_INFO* si = SignerAt(signers, static_cast<int>(index));
  return Produce(data, size, [&](Flat& flat) { FlattenSigner(flat, si); });
}

// Supports signature verification only. `para` is the CERT_INFO of the certificate whose signer is
// to be checked, so its issuer and serial pick the signer and its public key does the verifying.
BOOL CryptMsgControl(HCRYPTMSG handle, DWORD /*flags*/, DWORD control_type, const void* para) {
  Message* m = AsMessage(handle);
  if (m == nullptr) return FailCall(ERROR_INVALID_HANDLE);
  if (control_type != CMSG_CTRL_VERIFY_SIGNATURE) return FailCall(CRYPT_E_CONTROL_TYPE);
  if (para == nullptr) return FailCall(ERROR_INVALID_PARAMETER);
  const DWORD result = VerifySigner(m, *static_cast<const CERT_INFO*>(para));
  if (result != 0) return FailCall(result);
  SetLastError(0);
  return 1;
}

BOOL CryptMsgClose(HCRYPTMSG handle) {
  if (handle == nullptr) return 1;
  // The handle is untracked before the delete, so closing it a second time finds nothing tracked
  // and fails with ERROR_INVALID_HANDLE. Closing null succeeds.
  if (!detail::UntrackHandle(handle)) return FailCall(ERROR_INVALID_HANDLE);
  delete static_cast<Message*>(handle);
  return 1;
}

// Verifies one signer of a binary message and returns its content and, if asked, the certificate
// used, which the caller must then free. On failure the certificate pointer is null, and the
// decoded size is 0 unless the error is ERROR_MORE_DATA.
BOOL CryptVerifyMessageSignature(const CRYPT_VERIFY_MESSAGE_PARA* para, DWORD signer_index,
                                 const BYTE* signed_blob, DWORD signed_size, BYTE* decoded,
                                 DWORD* decoded_size, PCCERT_CONTEXT* signer_certificate) {
  if (signer_certificate != nullptr) *signer_certificate = nullptr;
  if (para == nullptr || para->cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
      (para->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING) == 0 ||
      (signed_blob == nullptr && signed_size != 0)) {
    if (decoded_size != nullptr) *decoded_size = 0;
    return FailCall(ERROR_INVALID_PARAMETER);
  }
  CRYPT_DATA_BLOB blob{signed_size, const_cast<BYTE*>(signed_blob)};
  HCERTSTORE store = nullptr;
  HCRYPTMSG handle = nullptr;
  // Unsigned messages are accepted at this point so that one without signers is reported as
  // CRYPT_E_NO_SIGNER below. Any failure to parse becomes CRYPT_E_ASN1_BADTAG, whatever the query
  // itself reported.
  if (!CryptQueryObject(
          CERT_QUERY_OBJECT_BLOB, &blob,
          CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED | CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED,
          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &store, &handle, nullptr)) {
    if (decoded_size != nullptr) *decoded_size = 0;
    return FailCall(CRYPT_E_ASN1_BADTAG);
  }
  PCCERT_CONTEXT signer = nullptr;
  // The steps that can fail run in a lambda that returns an error code, so every early return
  // reaches the same clean-up of certificate, message and store.
  const DWORD error = [&]() -> DWORD {
    Message* m = AsMessage(handle);
    STACK_OF(PKCS7_SIGNER_INFO)* signers = Signers(m);
    if (signers == nullptr || signer_index >= static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(signers)))
      return CRYPT_E_NO_SIGNER;
    ::PKCS7_SIGNER_INFO* si = SignerAt(signers, static_cast<int>(signer_index));
    // The blobs in `id` point into these two locals, so both must stay alive through the callback
    // or the store search.
    Bytes issuer = NameDer(si->issuer_and_serial->issuer);
    Bytes serial = ToLe(si->issuer_and_serial->serial);
    CERT_INFO id;
    id.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
    id.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    // The caller's callback replaces the search and gets the store of carried certificates to look
    // in. Either way the certificate is released here unless it is passed on to the caller.
    if (para->pfnGetSignerCertificate != nullptr) {
      signer =
          para->pfnGetSignerCertificate(para->pvGetArg, para->dwMsgAndCertEncodingType, &id, store);
    } else {
      signer = CertFindCertificateInStore(store, para->dwMsgAndCertEncodingType, 0,
                                          CERT_FIND_SUBJECT_CERT, &id, nullptr);
    }
    if (signer == nullptr) return CRYPT_E_NOT_FOUND;
    // Verification comes before any content is copied out, so a bad signature leaves the caller's
    // buffer unwritten.
    if (DWORD verified = VerifySigner(m, *signer->pCertInfo)) return verified;
    auto content = ContentOf(m);
    if (!content) return CRYPT_E_BAD_ENCODE;
    // Without a size pointer the call only verifies, and `decoded` is ignored.
    if (decoded_size == nullptr) return 0;
    const BOOL produced = detail::ProduceBytes(decoded, decoded_size, *content);
    return produced ? 0 : GetLastError();
  }();
  // Ownership passes to the caller only on full success. If the signature is good but the buffer
  // is too small, the certificate is freed and the caller gets it on a later call that succeeds.
  if (error == 0 && signer_certificate != nullptr) {
    *signer_certificate = signer;
  } else if (signer != nullptr) {
    CertFreeCertificateContext(signer);
  }
  CryptMsgClose(handle);
  CertCloseStore(store, 0);
  if (error != 0) {
    // For ERROR_MORE_DATA the size set by ProduceBytes is left in place. The error is reported
    // only after the closing calls, so they cannot replace it.
    if (decoded_size != nullptr && error != ERROR_MORE_DATA) *decoded_size = 0;
    return FailCall(error);
  }
  SetLastError(0);
  return 1;
}

// Decodes one encoded structure picked by `struct_type`, which holds either a small integer or a
// pointer to OID text. `out_size` is required; an unknown type fails with ERROR_FILE_NOT_FOUND.
BOOL CryptDecodeObject(DWORD /*encoding*/, const char* struct_type, const BYTE* encoded,
                       DWORD encoded_size, DWORD /*flags*/, void* out, DWORD* out_size) {
  if (struct_type == nullptr || (encoded == nullptr && encoded_size != 0) || out_size == nullptr) {
    return FailCall(ERROR_INVALID_PARAMETER);
  }
  const Bytes der(encoded, encoded + encoded_size);
  const auto kind = reinterpret_cast<std::uintptr_t>(struct_type);
  if (kind == reinterpret_cast<std::uintptr_t>(PKCS7_SIGNER_INFO)) {
    const unsigned char* p = der.data();
    ::PKCS7_SIGNER_INFO* si = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (si == nullptr) return FailCall(CRYPT_E_ASN1_BADTAG);
    // The callback reads `si`, so it may be freed only after Produce returns; the result is kept
    // in `ok` meanwhile.
    const BOOL ok = Produce(out, out_size, [&](Flat& flat) { FlattenSigner(flat, si); });
    PKCS7_SIGNER_INFO_free(si);
    return ok;
  }
  if (kind == reinterpret_cast<std::uintptr_t>(PKCS_CONTENT_INFO)) {
    return DecodeContentInfo(der, out, out_size);
  }
  // This must stay ahead of the string below: a value up to 0xFFFF is a type number, and building
  // a string from it would read memory at that address.
  if (kind <= 0xFFFF) return FailCall(ERROR_FILE_NOT_FOUND);
  const std::string oid = struct_type;
  if (oid == SPC_SP_OPUS_INFO_OBJID) return DecodeOpus(der, out, out_size);
  if (oid == szOID_RSA_signingTime) {
    const unsigned char* p = der.data();
    ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(der.size()));
    const auto when = detail::Asn1TimeToFileTime(t);
    ASN1_TIME_free(t);
    if (!when) return FailCall(CRYPT_E_ASN1_BADTAG);
    return Produce(out, out_size, [&](Flat& flat) {
      if (auto* ft = flat.New<FILETIME>()) *ft = ToFileTime(*when);
    });
  }
  return FailCall(ERROR_FILE_NOT_FOUND);
}

namespace detail {
// Opens a binary signed message and gathers the stores for working with it: the message's own
// certificates first, then the machine's ROOT and CA stores, each left out if it does not open.
// Messages without signers are refused. On failure neither output is changed; on success the
// caller releases both through CloseSignedMessage.
bool OpenSignedMessage(const std::vector<std::uint8_t>& der, void** message,
                       std::vector<void*>* stores) {
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
  HCERTSTORE own = nullptr;
  if (!CryptQueryObject(CERT_QUERY_OBJECT_BLOB, &blob, CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED,
                        CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, nullptr, nullptr, &own, message,
                        nullptr)) {
    return false;
  }
  stores->push_back(own);
  for (const wchar_t* name : {L"ROOT", L"CA"}) {
    if (HCERTSTORE system = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                                          CERT_SYSTEM_STORE_LOCAL_MACHINE, name)) {
      stores->push_back(system);
    }
  }
  return true;
}

// Closes everything OpenSignedMessage handed out. The vector is not emptied, so its handles must
// not be used or closed again; a null message is skipped.
void CloseSignedMessage(void* message, const std::vector<void*>& stores) {
  for (HCERTSTORE store : stores) CertCloseStore(store, 0);
  if (message != nullptr) CryptMsgClose(message);
}
}  // namespace detail

}  // namespace platform::crypto
