#include "platform/crypto/cryptmsg.h"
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
#include "platform/crypto/wintrust.h"

namespace platform::crypto {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::ReadTlv;
using detail::Tlv;

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;

BOOL Fail(DWORD code) {
  SetLastError(code);
  return 0;
}

// Handles handed out, so that a stale or foreign pointer is refused instead
// of followed.
std::mutex g_mutex;
std::set<const void*> g_live;

void Track(const void* p) {
  std::lock_guard lock(g_mutex);
  g_live.insert(p);
}
bool Untrack(const void* p) {
  std::lock_guard lock(g_mutex);
  return g_live.erase(p) == 1;
}
bool IsLive(const void* p) {
  std::lock_guard lock(g_mutex);
  return g_live.count(p) == 1;
}

struct Store {
  std::atomic<int> refs{1};
  std::vector<Bytes> certificates;
};

void ReleaseStore(Store* store) {
  if (--store->refs == 0) {
    Untrack(store);
    delete store;
  }
}

HCERTSTORE NewStore(std::vector<Bytes> certificates) {
  auto* store = new Store;
  store->certificates = std::move(certificates);
  Track(store);
  return store;
}

// A certificate context: the flat CERT_CONTEXT/CERT_INFO pointing into the
// node's own copies.
struct CertNode : CERT_CONTEXT {
  CERT_INFO info;
  std::atomic<int> refs{1};
  Store* store = nullptr;
  std::size_t index = 0;
  Bytes der, serial, issuer, subject, signature_params, key_params, key_bits;
  std::string signature_oid, key_oid;
};

Bytes ToLe(const ASN1_INTEGER* integer) {
  const auto* data = ASN1_STRING_get0_data(integer);
  Bytes out(data, data + ASN1_STRING_length(integer));
  std::reverse(out.begin(), out.end());
  return out;
}

Bytes NameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  std::size_t size = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &der, &size) != 1) return {};
  return Bytes(der, der + size);
}

std::string ObjText(const ASN1_OBJECT* obj) {
  char buf[128] = {};
  OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return buf;
}

Bytes TypeDer(const ASN1_TYPE* type) {
  if (type == nullptr) return {};
  unsigned char* out = nullptr;
  const int size = i2d_ASN1_TYPE(const_cast<ASN1_TYPE*>(type), &out);
  if (size <= 0) return {};
  Bytes der(out, out + size);
  OPENSSL_free(out);
  return der;
}

CRYPTOAPI_BLOB Blob(Bytes& b) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), b.empty() ? nullptr : b.data()};
}

PCCERT_CONTEXT NewContext(Store* store, std::size_t index) {
  const Bytes& der = store->certificates[index];
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return nullptr;
  auto node = std::make_unique<CertNode>();
  node->der = der;
  node->serial = ToLe(X509_get0_serialNumber(x));
  node->issuer = NameDer(X509_get_issuer_name(x));
  node->subject = NameDer(X509_get_subject_name(x));
  const X509_ALGOR* sig = X509_get0_tbs_sigalg(x);
  const ASN1_OBJECT* sig_oid = nullptr;
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(&sig_oid, &ptype, &pval, sig);
  node->signature_oid = ObjText(sig_oid);
  if (sig->parameter != nullptr) node->signature_params = TypeDer(sig->parameter);
  X509_PUBKEY* pub = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* key_oid = nullptr;
  const unsigned char* key = nullptr;
  int key_size = 0;
  X509_ALGOR* key_alg = nullptr;
  X509_PUBKEY_get0_param(&key_oid, &key, &key_size, &key_alg, pub);
  node->key_oid = ObjText(key_oid);
  if (key_alg != nullptr && key_alg->parameter != nullptr) {
    node->key_params = TypeDer(key_alg->parameter);
  }
  node->key_bits.assign(key, key + key_size);
  const auto not_before = detail::Asn1TimeToFileTime(X509_get0_notBefore(x));
  const auto not_after = detail::Asn1TimeToFileTime(X509_get0_notAfter(x));
  node->info.dwVersion = static_cast<DWORD>(X509_get_version(x));
  X509_free(x);

  CertNode& n = *node;
  n.info.SerialNumber = Blob(n.serial);
  n.info.SignatureAlgorithm.pszObjId = n.signature_oid.data();
  n.info.SignatureAlgorithm.Parameters = Blob(n.signature_params);
  n.info.Issuer = Blob(n.issuer);
  n.info.Subject = Blob(n.subject);
  n.info.NotBefore = ToFileTime(not_before.value_or(0));
  n.info.NotAfter = ToFileTime(not_after.value_or(0));
  n.info.SubjectPublicKeyInfo.Algorithm.pszObjId = n.key_oid.data();
  n.info.SubjectPublicKeyInfo.Algorithm.Parameters = Blob(n.key_params);
  n.info.SubjectPublicKeyInfo.PublicKey.cbData = static_cast<DWORD>(n.key_bits.size());
  n.info.SubjectPublicKeyInfo.PublicKey.pbData = n.key_bits.empty() ? nullptr : n.key_bits.data();
  n.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  n.pbCertEncoded = n.der.data();
  n.cbCertEncoded = static_cast<DWORD>(n.der.size());
  n.pCertInfo = &n.info;
  n.hCertStore = store;
  n.store = store;
  n.index = index;
  ++store->refs;
  Track(static_cast<const CERT_CONTEXT*>(node.get()));
  return node.release();
}

// Integers compare by value: most significant zero bytes (at the end of the
// little-endian form) do not count.
Bytes TrimLe(const BYTE* data, DWORD size) {
  Bytes b(data, data + size);
  while (b.size() > 1 && b.back() == 0) b.pop_back();
  return b;
}

bool SameIssuerSerial(const CERT_INFO& a, const Bytes& issuer, const Bytes& serial_le) {
  if (a.Issuer.cbData != issuer.size() ||
      (a.Issuer.cbData != 0 && std::memcmp(a.Issuer.pbData, issuer.data(), issuer.size()) != 0)) {
    return false;
  }
  return TrimLe(a.SerialNumber.pbData, a.SerialNumber.cbData) ==
         TrimLe(serial_le.data(), static_cast<DWORD>(serial_le.size()));
}

// Lays a flat structure out in the caller's buffer: a first pass counts, a
// second pass (with a buffer that is large enough) writes.
class Flat {
 public:
  explicit Flat(BYTE* base) : base_(base) {}
  void* Take(std::size_t size, std::size_t align = alignof(std::max_align_t)) {
    used_ = (used_ + align - 1) / align * align;
    void* p = base_ == nullptr ? nullptr : base_ + used_;
    used_ += size;
    return p;
  }
  template <class T>
  T* New(std::size_t count = 1) {
    auto* p = static_cast<T*>(Take(sizeof(T) * count, alignof(T)));
    if (p != nullptr) {
      for (std::size_t i = 0; i < count; ++i) new (p + i) T();
    }
    return p;
  }
  BYTE* Copy(const Bytes& b) {
    auto* p = static_cast<BYTE*>(Take(b.size(), 1));
    if (p != nullptr && !b.empty()) std::memcpy(p, b.data(), b.size());
    return p;
  }
  CRYPTOAPI_BLOB CopyBlob(const Bytes& b) {
    return CRYPTOAPI_BLOB{static_cast<DWORD>(b.size()), b.empty() ? nullptr : Copy(b)};
  }
  char* Text(const std::string& s) {
    auto* p = static_cast<char*>(Take(s.size() + 1, 1));
    if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
  }
  wchar_t* Wide(const std::wstring& s) {
    auto* p = static_cast<wchar_t*>(Take((s.size() + 1) * sizeof(wchar_t), alignof(wchar_t)));
    if (p != nullptr) std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    return p;
  }
  std::size_t used() const { return used_; }

 private:
  BYTE* base_;
  std::size_t used_ = 0;
};

// Runs a two-pass layout: size query, short buffer, or the data.
template <class Fill>
BOOL Produce(void* out, DWORD* out_size, Fill fill) {
  if (out_size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  Flat counter(nullptr);
  fill(counter);
  const std::size_t needed = counter.used();
  if (out == nullptr) {
    *out_size = static_cast<DWORD>(needed);
    return 1;
  }
  if (*out_size < needed) {
    *out_size = static_cast<DWORD>(needed);
    return Fail(ERROR_MORE_DATA);
  }
  std::memset(out, 0, needed);
  Flat writer(static_cast<BYTE*>(out));
  fill(writer);
  *out_size = static_cast<DWORD>(needed);
  return 1;
}

CRYPT_ALGORITHM_IDENTIFIER Algorithm(Flat& flat, const X509_ALGOR* alg) {
  CRYPT_ALGORITHM_IDENTIFIER out;
  if (alg == nullptr) return out;
  out.pszObjId = flat.Text(ObjText(alg->algorithm));
  if (alg->parameter != nullptr) out.Parameters = flat.CopyBlob(TypeDer(alg->parameter));
  return out;
}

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
    attribute.cValue = static_cast<DWORD>(std::max(values, 0));
    attribute.rgValue = flat.New<CRYPT_ATTR_BLOB>(attribute.cValue);
    for (int v = 0; v < values; ++v) {
      const CRYPT_ATTR_BLOB value = flat.CopyBlob(TypeDer(X509_ATTRIBUTE_get0_type(a, v)));
      if (attribute.rgValue != nullptr) attribute.rgValue[v] = value;
    }
    if (out.rgAttr != nullptr) out.rgAttr[i] = attribute;
  }
  return out;
}

void FlattenSigner(Flat& flat, ::PKCS7_SIGNER_INFO* si) {
  auto* out = flat.New<CMSG_SIGNER_INFO>();
  CMSG_SIGNER_INFO info;
  info.dwVersion = static_cast<DWORD>(ASN1_INTEGER_get(si->version));
  info.Issuer = flat.CopyBlob(NameDer(si->issuer_and_serial->issuer));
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

struct Message {
  Pkcs7Ptr p7;
};

Message* AsMessage(HCRYPTMSG handle) {
  return handle != nullptr && IsLive(handle) ? static_cast<Message*>(handle) : nullptr;
}

STACK_OF(PKCS7_SIGNER_INFO) * Signers(Message* m) {
  return PKCS7_type_is_signed(m->p7.get()) ? PKCS7_get_signer_info(m->p7.get()) : nullptr;
}

std::string_view AsText(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Pkcs7Ptr ParseSigned(const Bytes& der) {
  const unsigned char* p = der.data();
  Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
  if (!p7 || !PKCS7_type_is_signed(p7.get())) return nullptr;
  return p7;
}

Bytes DerLength(std::size_t size) {
  if (size < 0x80) return {static_cast<std::uint8_t>(size)};
  Bytes out;
  for (std::size_t s = size; s != 0; s >>= 8) out.insert(out.begin(), s & 0xFF);
  out.insert(out.begin(), static_cast<std::uint8_t>(0x80 | out.size()));
  return out;
}

Bytes DerElement(std::uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  const Bytes length = DerLength(content.size());
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// The key of a CERT_PUBLIC_KEY_INFO, re-encoded as SubjectPublicKeyInfo.
EVP_PKEY* KeyOf(const CERT_PUBLIC_KEY_INFO& info) {
  if (info.Algorithm.pszObjId == nullptr) return nullptr;
  ASN1_OBJECT* oid = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  if (oid == nullptr) return nullptr;
  const int oid_size = i2d_ASN1_OBJECT(oid, nullptr);
  Bytes algorithm(static_cast<std::size_t>(std::max(oid_size, 0)));
  unsigned char* w = algorithm.data();
  i2d_ASN1_OBJECT(oid, &w);
  ASN1_OBJECT_free(oid);
  const auto& params = info.Algorithm.Parameters;
  if (params.cbData != 0)
    algorithm.insert(algorithm.end(), params.pbData, params.pbData + params.cbData);
  Bytes bits{static_cast<std::uint8_t>(info.PublicKey.cUnusedBits)};
  if (info.PublicKey.cbData != 0) {
    bits.insert(bits.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  }
  Bytes spki = DerElement(0x30, algorithm);
  const Bytes key = DerElement(0x03, bits);
  spki.insert(spki.end(), key.begin(), key.end());
  spki = DerElement(0x30, spki);
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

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
  auto content = detail::SignedContent(m->p7.get());
  if (!content) {
    // id-data content
    ASN1_OCTET_STRING* data = PKCS7_get_octet_string(m->p7->d.sign->contents);
    if (data == nullptr) return CRYPT_E_BAD_ENCODE;
    const auto* d = ASN1_STRING_get0_data(data);
    content = Bytes(d, d + ASN1_STRING_length(data));
  }
  Bytes signed_bytes;
  if (sk_X509_ATTRIBUTE_num(si->auth_attr) > 0) {
    ASN1_OCTET_STRING* expected = PKCS7_digest_from_attributes(si->auth_attr);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    if (expected == nullptr ||
        EVP_Digest(content->data(), content->size(), digest.data(), &size, md, nullptr) != 1) {
      return CRYPT_E_HASH_VALUE;
    }
    digest.resize(size);
    if (static_cast<std::size_t>(ASN1_STRING_length(expected)) != digest.size() ||
        std::memcmp(ASN1_STRING_get0_data(expected), digest.data(), digest.size()) != 0) {
      return CRYPT_E_HASH_VALUE;
    }
    unsigned char* attrs = nullptr;
    const int attrs_size = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(si->auth_attr), &attrs,
                                         ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
    if (attrs_size <= 0) return CRYPT_E_BAD_ENCODE;
    signed_bytes.assign(attrs, attrs + attrs_size);
    OPENSSL_free(attrs);
  } else {
    signed_bytes = *content;
  }
  EVP_PKEY* key = KeyOf(cert.SubjectPublicKeyInfo);
  if (key == nullptr) return static_cast<DWORD>(0x80090003u);  // NTE_BAD_KEY
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, ASN1_STRING_get0_data(si->enc_digest),
                                   static_cast<std::size_t>(ASN1_STRING_length(si->enc_digest)),
                                   signed_bytes.data(), signed_bytes.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok ? 0 : NTE_BAD_SIGNATURE;
}

std::wstring LinkText(std::span<const std::uint8_t> b, const Tlv& link, DWORD* choice) {
  // SpcLink ::= CHOICE { url [0] IMPLICIT IA5String, moniker [1], file [2] EXPLICIT SpcString }
  switch (link.tag & 0x1F) {
    case 0:
      *choice = SPC_URL_LINK_CHOICE;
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

BOOL DecodeOpus(const Bytes& der, void* out, DWORD* out_size) {
  auto seq = ReadTlv(der, 0, der.size());
  if (!seq || seq->tag != 0x30 || seq->end() != der.size()) return Fail(CRYPT_E_ASN1_BADTAG);
  std::optional<std::wstring> program;
  struct Link {
    bool present = false;
    DWORD choice = 0;
    std::wstring text;
  } more, publisher;
  for (std::size_t at = seq->content; at < seq->end();) {
    auto field = ReadTlv(der, at, seq->end());
    if (!field) return Fail(CRYPT_E_ASN1_BADTAG);
    auto inner = ReadTlv(der, field->content, field->end());
    if (!inner) return Fail(CRYPT_E_ASN1_BADTAG);
    if (field->tag == 0xA0) program = detail::SpcStringText(der, *inner);
    Link* link = field->tag == 0xA1 ? &more : field->tag == 0xA2 ? &publisher : nullptr;
    if (link != nullptr) {
      link->present = true;
      link->text = LinkText(der, *inner, &link->choice);
      if (link->choice == 0) return Fail(CRYPT_E_ASN1_BADTAG);
    }
    at = field->end();
  }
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

BOOL DecodeContentInfo(const Bytes& der, void* out, DWORD* out_size) {
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT ANY OPTIONAL }
  auto info = ReadTlv(der, 0, der.size());
  if (!info || info->tag != 0x30 || info->end() != der.size()) return Fail(CRYPT_E_ASN1_BADTAG);
  auto type = ReadTlv(der, info->content, info->end());
  if (!type || type->tag != 0x06) return Fail(CRYPT_E_ASN1_BADTAG);
  const std::string oid = detail::OidText(der, *type);
  if (oid.empty()) return Fail(CRYPT_E_ASN1_BADTAG);
  Bytes content;
  if (type->end() < info->end()) {
    auto wrapper = ReadTlv(der, type->end(), info->end());
    if (!wrapper || wrapper->tag != 0xA0) return Fail(CRYPT_E_ASN1_BADTAG);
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

BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content_flags,
                      DWORD expected_format_flags, DWORD /*flags*/, DWORD* encoding,
                      DWORD* content_type, DWORD* format_type, HCERTSTORE* store,
                      HCRYPTMSG* message, const void** context) {
  if (object == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::optional<Bytes> bytes;
  if (object_type == CERT_QUERY_OBJECT_FILE) {
    bytes = detail::ReadWindowsFile(static_cast<const wchar_t*>(object), nullptr);
    if (!bytes) return Fail(ERROR_FILE_NOT_FOUND);
  } else if (object_type == CERT_QUERY_OBJECT_BLOB) {
    const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(object);
    bytes = Bytes(blob->pbData, blob->pbData + blob->cbData);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  Pkcs7Ptr p7;
  DWORD content = 0, format = 0;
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
    for (const auto& form : forms) {
      if ((expected_format_flags & form.flag) == 0) continue;
      auto der = form.decode(*bytes);
      if (!der) continue;
      p7 = ParseSigned(*der);
      if (!p7) continue;
      const bool has_signers = sk_PKCS7_SIGNER_INFO_num(PKCS7_get_signer_info(p7.get())) > 0;
      const DWORD wanted = has_signers ? CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED
                                       : CERT_QUERY_CONTENT_FLAG_PKCS7_UNSIGNED;
      if ((expected_content_flags & wanted) == 0) {
        p7.reset();
        continue;
      }
      content = has_signers ? CERT_QUERY_CONTENT_PKCS7_SIGNED : CERT_QUERY_CONTENT_PKCS7_UNSIGNED;
      format = form.format;
      break;
    }
  }
  if (!p7) return Fail(CRYPT_E_NO_MATCH);
  if (encoding != nullptr) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (content_type != nullptr) *content_type = content;
  if (format_type != nullptr) *format_type = format;
  if (context != nullptr) *context = nullptr;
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
    *store = NewStore(std::move(certificates));
  }
  if (message != nullptr) {
    auto* m = new Message{std::move(p7)};
    Track(m);
    *message = m;
  }
  return 1;
}

BOOL CryptMsgGetParam(HCRYPTMSG handle, DWORD param_type, DWORD index, void* data, DWORD* size) {
  Message* m = AsMessage(handle);
  if (m == nullptr) return Fail(ERROR_INVALID_HANDLE);
  STACK_OF(PKCS7_SIGNER_INFO)* signers = Signers(m);
  const int count = signers == nullptr ? 0 : sk_PKCS7_SIGNER_INFO_num(signers);
  if (param_type == CMSG_SIGNER_COUNT_PARAM) {
    return Produce(data, size, [&](Flat& flat) {
      if (auto* p = flat.New<DWORD>()) *p = static_cast<DWORD>(count);
    });
  }
  if (param_type != CMSG_SIGNER_INFO_PARAM) return Fail(CRYPT_E_INVALID_MSG_TYPE);
  if (index >= static_cast<DWORD>(count)) return Fail(CRYPT_E_INVALID_INDEX);
  ::PKCS7_SIGNER_INFO* si = SignerAt(signers, static_cast<int>(index));
  return Produce(data, size, [&](Flat& flat) { FlattenSigner(flat, si); });
}

BOOL CryptMsgControl(HCRYPTMSG handle, DWORD /*flags*/, DWORD control_type, const void* para) {
  Message* m = AsMessage(handle);
  if (m == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (control_type != CMSG_CTRL_VERIFY_SIGNATURE) return Fail(CRYPT_E_CONTROL_TYPE);
  if (para == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD result = VerifySigner(m, *static_cast<const CERT_INFO*>(para));
  if (result != 0) return Fail(result);
  SetLastError(0);
  return 1;
}

BOOL CryptMsgClose(HCRYPTMSG handle) {
  if (handle == nullptr) return 1;
  if (!Untrack(handle)) return Fail(ERROR_INVALID_HANDLE);
  delete static_cast<Message*>(handle);
  return 1;
}

BOOL CryptDecodeObject(DWORD /*encoding*/, const char* struct_type, const BYTE* encoded,
                       DWORD encoded_size, DWORD /*flags*/, void* out, DWORD* out_size) {
  if (struct_type == nullptr || (encoded == nullptr && encoded_size != 0) || out_size == nullptr) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const Bytes der(encoded, encoded + encoded_size);
  const auto kind = reinterpret_cast<std::uintptr_t>(struct_type);
  if (kind == reinterpret_cast<std::uintptr_t>(PKCS7_SIGNER_INFO)) {
    const unsigned char* p = der.data();
    ::PKCS7_SIGNER_INFO* si = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (si == nullptr) return Fail(CRYPT_E_ASN1_BADTAG);
    const BOOL ok = Produce(out, out_size, [&](Flat& flat) { FlattenSigner(flat, si); });
    PKCS7_SIGNER_INFO_free(si);
    return ok;
  }
  if (kind == reinterpret_cast<std::uintptr_t>(PKCS_CONTENT_INFO)) {
    return DecodeContentInfo(der, out, out_size);
  }
  if (kind <= 0xFFFF) return Fail(ERROR_FILE_NOT_FOUND);
  const std::string oid = struct_type;
  if (oid == SPC_SP_OPUS_INFO_OBJID) return DecodeOpus(der, out, out_size);
  if (oid == szOID_RSA_signingTime) {
    const unsigned char* p = der.data();
    ASN1_TIME* t = d2i_ASN1_TIME(nullptr, &p, static_cast<long>(der.size()));
    const auto when = detail::Asn1TimeToFileTime(t);
    ASN1_TIME_free(t);
    if (!when) return Fail(CRYPT_E_ASN1_BADTAG);
    return Produce(out, out_size, [&](Flat& flat) {
      if (auto* ft = flat.New<FILETIME>()) *ft = ToFileTime(*when);
    });
  }
  return Fail(ERROR_FILE_NOT_FOUND);
}

HCERTSTORE CertOpenStore(const char* provider, DWORD /*encoding*/, ULONG_PTR /*crypt_provider*/,
                         DWORD flags, const void* para) {
  if (provider != CERT_STORE_PROV_SYSTEM_W || para == nullptr ||
      (flags & 0x00FF0000u) != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return NewStore(ReadStoreCertificates(static_cast<const wchar_t*>(para)));
}

BOOL CertCloseStore(HCERTSTORE handle, DWORD /*flags*/) {
  if (handle == nullptr) return 1;
  if (!IsLive(handle)) return Fail(ERROR_INVALID_HANDLE);
  ReleaseStore(static_cast<Store*>(handle));
  return 1;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE handle, DWORD /*encoding*/,
                                          DWORD /*find_flags*/, DWORD find_type, const void* para,
                                          PCCERT_CONTEXT previous) {
  if (handle == nullptr || !IsLive(handle) || (previous != nullptr && !IsLive(previous))) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((find_type != CERT_FIND_ANY && find_type != CERT_FIND_SUBJECT_CERT) ||
      (find_type == CERT_FIND_SUBJECT_CERT && para == nullptr)) {
    if (previous != nullptr) CertFreeCertificateContext(previous);
    Fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* store = static_cast<Store*>(handle);
  std::size_t start = 0;
  if (previous != nullptr) {
    start = static_cast<const CertNode*>(previous)->index + 1;
    CertFreeCertificateContext(previous);
  }
  for (std::size_t i = start; i < store->certificates.size(); ++i) {
    PCCERT_CONTEXT context = NewContext(store, i);
    if (context == nullptr) continue;
    const auto& node = *static_cast<const CertNode*>(context);
    if (find_type == CERT_FIND_ANY ||
        SameIssuerSerial(*static_cast<const CERT_INFO*>(para), node.issuer, node.serial)) {
      return context;
    }
    CertFreeCertificateContext(context);
  }
  Fail(CRYPT_E_NOT_FOUND);
  return nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr || !IsLive(context)) return nullptr;
  ++const_cast<CertNode*>(static_cast<const CertNode*>(context))->refs;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context == nullptr) return 1;
  if (!IsLive(context)) return Fail(ERROR_INVALID_HANDLE);
  auto* node = const_cast<CertNode*>(static_cast<const CertNode*>(context));
  if (--node->refs == 0) {
    Untrack(context);
    Store* store = node->store;
    delete node;
    ReleaseStore(store);
  }
  return 1;
}

namespace detail {
void* NewMemoryStore(std::vector<std::vector<std::uint8_t>> certificates) {
  return NewStore(std::move(certificates));
}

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

void CloseSignedMessage(void* message, const std::vector<void*>& stores) {
  for (HCERTSTORE store : stores) CertCloseStore(store, 0);
  if (message != nullptr) CryptMsgClose(message);
}
}  // namespace detail

namespace crypto_testing {
std::size_t LiveCryptObjectCount() {
  std::lock_guard lock(g_mutex);
  return g_live.size();
}
}  // namespace crypto_testing

}  // namespace platform::crypto
