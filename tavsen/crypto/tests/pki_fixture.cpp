#define OPENSSL_SUPPRESS_DEPRECATED
#include "tavsen/crypto/tests/pki_fixture.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <tuple>

#include "tavsen/crypto/sig_digest.h"
#include "tavsen/crypto/sig_frame.h"
#include "tavsen/crypto/sig_lib.h"

namespace tavsen::testing {
namespace {

ENGINE* Engine() {
  static ENGINE* engine = [] {
    ENGINE_load_builtin_engines();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) return static_cast<ENGINE*>(nullptr);
    if (!ENGINE_init(e)) return static_cast<ENGINE*>(nullptr);
    ENGINE_set_default(e, ENGINE_METHOD_ALL);
    return e;
  }();
  return engine;
}

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("openssl: ") + what);
}

const EVP_MD* Md() {
  const EVP_MD* md = EVP_get_digestbyname("md_gost12_256");
  Check(md != nullptr, "md_gost12_256");
  return md;
}

void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, value.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Bytes LengthOctets(size_t n) {
  if (n < 128) return {static_cast<uint8_t>(n)};
  Bytes b;
  while (n) {
    b.insert(b.begin(), static_cast<uint8_t>(n & 0xFF));
    n >>= 8;
  }
  b.insert(b.begin(), static_cast<uint8_t>(0x80 | b.size()));
  return b;
}

void PutU32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A minimal DER tree, enough to re-encode what OpenSSL wrote.
struct Node {
  uint8_t tag;
  Bytes value;  // primitive contents
  std::vector<Node> children;
};

size_t ReadLength(const Bytes& b, size_t& at) {
  const uint8_t l = b.at(at++);
  if (!(l & 0x80)) return l;
  size_t n = 0;
  for (int i = 0; i < (l & 0x7F); ++i) n = (n << 8) | b.at(at++);
  return n;
}

Node Parse(const Bytes& b, size_t& at) {
  Node n;
  n.tag = b.at(at++);
  const size_t length = ReadLength(b, at);
  const size_t end = at + length;
  if (n.tag & 0x20) {
    while (at < end) n.children.push_back(Parse(b, at));
  } else {
    n.value.assign(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(end));
    at = end;
  }
  return n;
}

Bytes Serialize(const Node& n);

Bytes SerializeContents(const Node& n) {
  if (!(n.tag & 0x20)) return n.value;
  Bytes out;
  for (const auto& c : n.children) {
    const Bytes e = Serialize(c);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

Bytes Serialize(const Node& n) {
  Bytes out{n.tag};
  const Bytes contents = SerializeContents(n);
  const Bytes l = LengthOctets(contents.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// OpenSSL writes a key-identifier signer id as [0] IMPLICIT; this format
// carries it as a constructed [0] around the OCTET STRING. The signer id is
// not covered by the signature, so rewriting it keeps the signature valid.
Bytes ExplicitKeyIdentifiers(const Bytes& contentInfo) {
  size_t at = 0;
  Node root = Parse(contentInfo, at);
  Node& signedData = root.children.at(1).children.at(0);
  Node& signers = signedData.children.back();
  for (auto& si : signers.children) {
    Node& sid = si.children.at(1);
    if (sid.tag == 0x80) {
      Node inner{0x04, sid.value, {}};
      sid = Node{0xA0, {}, {inner}};
    }
  }
  return Serialize(root);
}

}  // namespace

Bytes Tlv(uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const Bytes l = LengthOctets(contents.size());
  out.insert(out.end(), l.begin(), l.end());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Seq(std::initializer_list<Bytes> parts) {
  return Tlv(0x30, Concat(parts));
}

Bytes Set(std::initializer_list<Bytes> parts) {
  return Tlv(0x31, Concat(parts));
}

Bytes OidDer(const std::string& dotted) {
  ASN1_OBJECT* o = OBJ_txt2obj(dotted.c_str(), 1);
  Check(o != nullptr, "oid");
  unsigned char* der = nullptr;
  const int n = i2d_ASN1_OBJECT(o, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  ASN1_OBJECT_free(o);
  return out;
}

Bytes OctetString(const Bytes& b) {
  return Tlv(0x04, b);
}

Bytes Integer(uint64_t v) {
  Bytes b;
  do {
    b.insert(b.begin(), static_cast<uint8_t>(v & 0xFF));
    v >>= 8;
  } while (v);
  if (b[0] & 0x80) b.insert(b.begin(), 0);
  return Tlv(0x02, b);
}

Bytes GeneralizedTime(time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y%m%d%H%M%SZ", &tm);
  return Tlv(0x18, FromString(text));
}

Bytes FromString(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

uint64_t UnixToTicks(time_t t) {
  return (static_cast<uint64_t>(t) + 11644473600ull) * 10000000ull;
}

bool Pki::Available() {
  return Engine() != nullptr && EVP_get_digestbyname("md_gost12_256") != nullptr;
}

KeyPtr Pki::NewKey(const char* paramset) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(NID_id_GostR3410_2012_256, Engine());
  Check(ctx != nullptr, "keygen ctx");
  EVP_PKEY* key = nullptr;
  Check(EVP_PKEY_keygen_init(ctx) > 0, "keygen init");
  Check(EVP_PKEY_CTX_ctrl_str(ctx, "paramset", paramset) > 0, "paramset");
  Check(EVP_PKEY_keygen(ctx, &key) > 0, "keygen");
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr{std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free)};
}

CertPtr Pki::MakeCert(const CertSpec& spec, const KeyPtr& key, const CertPtr* issuer,
                      const KeyPtr* issuerKey) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), spec.serial);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(spec.name.c_str()), -1, -1, 0);
  X509_set_subject_name(x, name);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_NAME_free(name);
  ASN1_TIME_set(X509_getm_notBefore(x), spec.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x), spec.notAfter);
  X509_set_pubkey(x, key.key.get());
  X509* issuerCert = issuer ? issuer->cert.get() : x;
  AddExt(x, issuerCert, NID_subject_key_identifier, "hash");
  if (issuer) AddExt(x, issuerCert, NID_authority_key_identifier, "keyid:always");
  if (spec.ca || spec.pathLen >= 0) {
    std::string bc = "critical,CA:" + std::string(spec.ca ? "TRUE" : "FALSE");
    if (spec.pathLen >= 0) bc += ",pathlen:" + std::to_string(spec.pathLen);
    AddExt(x, issuerCert, NID_basic_constraints, bc);
  }
  if (!spec.keyUsage.empty()) AddExt(x, issuerCert, NID_key_usage, spec.keyUsage);
  if (!spec.extKeyUsage.empty()) AddExt(x, issuerCert, NID_ext_key_usage, spec.extKeyUsage);
  if (spec.productUsagePresent) {
    Bytes list;
    for (const auto& oid : spec.productUsage) {
      const Bytes o = OidDer(oid);
      list.insert(list.end(), o.begin(), o.end());
    }
    const Bytes value = Tlv(0x30, list);
    ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(os, value.data(), static_cast<int>(value.size()));
    ASN1_OBJECT* obj = OBJ_txt2obj("1.3.6.1.4.1.1234567.1800.2.1", 1);
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, os);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
    ASN1_OBJECT_free(obj);
    ASN1_OCTET_STRING_free(os);
  }
  EVP_PKEY* signKey = issuerKey ? issuerKey->key.get() : key.key.get();
  Check(X509_sign(x, signKey, Md()) > 0, "X509_sign");
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  CertPtr out{std::shared_ptr<X509>(x, X509_free), Bytes(der, der + n)};
  OPENSSL_free(der);
  return out;
}

Bytes Pki::SignedDataContentInfo(const Bytes& content, const std::string& contentTypeOid,
                                 const Signer& signer, const SignOptions& options) {
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, CMS_PARTIAL | CMS_BINARY);
  Check(cms != nullptr, "CMS_sign");
  ASN1_OBJECT* type = OBJ_txt2obj(contentTypeOid.c_str(), 1);
  Check(CMS_set1_eContentType(cms, type) > 0, "eContentType");
  ASN1_OBJECT_free(type);
  CMS_SignerInfo* si = CMS_add1_signer(cms, signer.cert.cert.get(), signer.key.key.get(), Md(),
                                       CMS_USE_KEYID | CMS_NOSMIMECAP | CMS_BINARY);
  Check(si != nullptr, "CMS_add1_signer");
  for (const auto& c : signer.chain) CMS_add1_cert(cms, c.cert.get());
  if (options.signingTime) {
    ASN1_TIME* t = ASN1_TIME_set(nullptr, options.signingTime);
    Check(CMS_signed_add1_attr_by_NID(si, NID_pkcs9_signingTime, t->type, t, -1) > 0,
          "signingTime");
    ASN1_TIME_free(t);
  }
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  Check(CMS_final(cms, in, nullptr, CMS_BINARY) > 0, "CMS_final");
  BIO_free(in);
  if (options.withTimeStamp && options.tsa) {
    ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    const Bytes signature(sig->data, sig->data + sig->length);
    const Bytes tstInfo =
        Seq({Integer(1), OidDer("1.2.3.4.1"),
             Seq({Seq({OidDer("1.2.643.7.1.1.2.2")}), OctetString(Streebog256(signature))}),
             Integer(42), GeneralizedTime(options.tsaTime)});
    SignOptions tsaOptions;
    tsaOptions.signingTime = options.tsaTime;
    tsaOptions.withTimeStamp = false;
    const Bytes token =
        SignedDataContentInfo(tstInfo, "1.2.840.113549.1.9.16.1.4", *options.tsa, tsaOptions);
    ASN1_STRING* s = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(s, token.data(), static_cast<int>(token.size()));
    Check(CMS_unsigned_add1_attr_by_txt(si, "1.3.6.1.4.1.311.3.3.1", V_ASN1_SEQUENCE, s, -1) > 0,
          "unsigned attribute");
    ASN1_STRING_free(s);
  }
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms, &der);
  Check(n > 0, "i2d_CMS");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  return ExplicitKeyIdentifiers(out);
}

Bytes Pki::SignedData(const Bytes& content, const std::string& contentTypeOid, const Signer& signer,
                      const SignOptions& options) {
  const Bytes info = SignedDataContentInfo(content, contentTypeOid, signer, options);
  // ContentInfo: 30 L { 06 oid, A0 L { SignedData } }; take the [0] contents.
  size_t i = 1;
  auto skipLength = [&](size_t& at) {
    const uint8_t l = info[at++];
    if (l & 0x80) at += l & 0x7F;
  };
  skipLength(i);
  i += 1 + 1 + info[i + 1];  // OID
  ++i;                       // A0
  skipLength(i);
  return Bytes(info.begin() + static_cast<long>(i), info.end());
}

Bytes DigestContent(const Bytes& digest, const std::string& oid) {
  return Seq({Seq({OidDer(oid)}), OctetString(digest)});
}

Bytes FramePayload(const std::vector<Bytes>& signedDatas) {
  Bytes set;
  for (const auto& s : signedDatas) set.insert(set.end(), s.begin(), s.end());
  return Seq({OidDer("1.3.6.1.4.1.1234567.1800.3.1"), Tlv(0xA0, Tlv(0x31, set))});
}

Bytes MakeFrame(const Bytes& payload, bool base64) {
  Bytes stored = payload;
  if (base64) {
    std::string text(4 * ((payload.size() + 2) / 3) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), payload.data(),
                    static_cast<int>(payload.size()));
    text.pop_back();
    stored = FromString(text);
  }
  const uint32_t crc = Crc32(0, stored.data(), stored.size());
  const uint32_t l = static_cast<uint32_t>(payload.size());
  const uint8_t header[12] = {1,
                              static_cast<uint8_t>(base64 ? 1 : 0),
                              0,
                              static_cast<uint8_t>(l),
                              static_cast<uint8_t>(l >> 8),
                              static_cast<uint8_t>(l >> 16),
                              static_cast<uint8_t>(crc),
                              static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 24),
                              0,
                              0};
  char headerText[17] = {};
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(headerText), header, 12);
  // The lead, the header's text, the stored payload and the closing "%%",
  // laid out in one buffer made at its final size.
  const uint8_t lead[4] = {0x0D, 0x0A, 0x3D, 0x21};
  Bytes frame(sizeof lead + 16 + stored.size() + 2, '%');
  std::memcpy(frame.data(), lead, sizeof lead);
  std::memcpy(frame.data() + sizeof lead, headerText, 16);
  if (!stored.empty()) std::memcpy(frame.data() + sizeof lead + 16, stored.data(), stored.size());
  return frame;
}

Bytes Streebog256(const Bytes& data) {
  SigLibInit();
  SigDigest* d = nullptr;
  SigDigestCreate(1, &d);
  SigDigestUpdate(d, data.data(), data.size());
  Bytes out(32);
  SigDigestFinal(d, out.data(), 32);
  SigDigestDestroy(d);
  SigLibUninit();
  return out;
}

Bytes BuildRevocationDb(const Bytes& identifier, const std::vector<RevokedCertificate>& certs,
                        const std::vector<RevokedSignature>& signatures) {
  // Section 1: one sub-table per key length, records sorted.
  std::map<uint32_t, std::vector<RevokedCertificate>> byLength;
  for (const auto& c : certs) byLength[static_cast<uint32_t>(c.serial.size())].push_back(c);
  Bytes s1;
  PutU32(s1, 1);
  PutU32(s1, static_cast<uint32_t>(byLength.size()));
  uint32_t offset = 8 + 12 * static_cast<uint32_t>(byLength.size());
  Bytes records1;
  for (auto& [length, list] : byLength) {
    std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.serial < b.serial; });
    PutU32(s1, length);
    PutU32(s1, static_cast<uint32_t>(list.size()));
    PutU32(s1, offset + static_cast<uint32_t>(records1.size()));
    for (const auto& c : list) {
      records1.insert(records1.end(), c.serial.begin(), c.serial.end());
      PutU64(records1, c.time);
    }
  }
  s1.insert(s1.end(), records1.begin(), records1.end());

  std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::vector<Bytes>> byShape;
  for (const auto& s : signatures) {
    byShape[{s.kind, static_cast<uint32_t>(s.digest.size()),
             static_cast<uint32_t>(s.serial.size())}]
        .push_back(Concat({s.digest, s.serial}));
  }
  Bytes s2;
  PutU32(s2, 2);
  PutU32(s2, static_cast<uint32_t>(byShape.size()));
  offset = 8 + 20 * static_cast<uint32_t>(byShape.size());
  Bytes records2;
  for (auto& [shape, list] : byShape) {
    std::sort(list.begin(), list.end());
    PutU32(s2, std::get<0>(shape));
    PutU32(s2, std::get<1>(shape));
    PutU32(s2, std::get<2>(shape));
    PutU32(s2, static_cast<uint32_t>(list.size()));
    PutU32(s2, offset + static_cast<uint32_t>(records2.size()));
    for (const auto& r : list) records2.insert(records2.end(), r.begin(), r.end());
  }
  s2.insert(s2.end(), records2.begin(), records2.end());

  const uint32_t directory = 92;
  const uint32_t first = directory + 4 + 2 * 12;
  const uint32_t total = first + static_cast<uint32_t>(s1.size() + s2.size());
  Bytes db;
  PutU32(db, 0x4B524442);
  PutU32(db, 0x00010000);
  PutU32(db, total);
  PutU32(db, static_cast<uint32_t>(identifier.size()));
  Bytes field(64 - identifier.size(), 0xEE);
  field.insert(field.end(), identifier.begin(), identifier.end());
  db.insert(db.end(), field.begin(), field.end());
  PutU64(db, 0x0123456789ABCDEFull);
  PutU32(db, directory);
  PutU32(db, 2);
  PutU32(db, 1);
  PutU32(db, static_cast<uint32_t>(s1.size()));
  PutU32(db, first);
  PutU32(db, 2);
  PutU32(db, static_cast<uint32_t>(s2.size()));
  PutU32(db, first + static_cast<uint32_t>(s1.size()));
  db.insert(db.end(), s1.begin(), s1.end());
  db.insert(db.end(), s2.begin(), s2.end());
  return db;
}

Bytes BuildContainer(const std::vector<Bytes>& databases) {
  Bytes c;
  const uint32_t listOffset = 16;
  uint32_t at = listOffset + 4 + 8 * static_cast<uint32_t>(databases.size());
  uint32_t total = at;
  for (const auto& d : databases) total += static_cast<uint32_t>(d.size());
  PutU32(c, 0x4B444243);
  PutU32(c, 0x00010000);
  PutU32(c, total);
  PutU32(c, listOffset);
  PutU32(c, static_cast<uint32_t>(databases.size()));
  for (const auto& d : databases) {
    PutU32(c, static_cast<uint32_t>(d.size()));
    PutU32(c, at);
    at += static_cast<uint32_t>(d.size());
  }
  for (const auto& d : databases) c.insert(c.end(), d.begin(), d.end());
  return c;
}

ProductSignedFile SignForProduct(const Bytes& data) {
  const time_t now = time(nullptr);
  const time_t from = now - 30 * 86400, to = now + 3650 * 86400;
  const KeyPtr rootKey = Pki::NewKey("A"), caKey = Pki::NewKey("A"), signerKey = Pki::NewKey("A"),
               tsaKey = Pki::NewKey("A");
  ProductSignedFile out;
  out.root = Pki::MakeCert(
      {"Product Root", 21, from, to, true, -1, "critical,keyCertSign,cRLSign", "", {}, false},
      rootKey, nullptr, nullptr);
  const CertPtr ca = Pki::MakeCert({"Product CA",
                                    22,
                                    from,
                                    to,
                                    true,
                                    -1,
                                    "critical,keyCertSign",
                                    "",
                                    {"1.3.6.1.4.1.1234567.1800.1"},
                                    true},
                                   caKey, &out.root, &rootKey);
  const CertPtr signer = Pki::MakeCert({"Product Signer",
                                        23,
                                        from,
                                        to,
                                        false,
                                        -1,
                                        "critical,digitalSignature",
                                        "codeSigning",
                                        {"1.3.6.1.4.1.1234567.1800.1.1.1"},
                                        true},
                                       signerKey, &ca, &caKey);
  const CertPtr tsaCert = Pki::MakeCert({"Product TSA",
                                         24,
                                         from,
                                         to,
                                         false,
                                         -1,
                                         "critical,digitalSignature",
                                         "critical,timeStamping",
                                         {},
                                         false},
                                        tsaKey, &out.root, &rootKey);
  const Pki::Signer tsa{tsaCert, tsaKey, {}};
  Pki::SignOptions options;
  options.signingTime = now - 86400;
  options.tsa = &tsa;
  options.tsaTime = now - 86400;
  const Bytes signedData =
      Pki::SignedData(DigestContent(Streebog256(data)), "1.3.6.1.4.1.1234567.1800.3.3",
                      {signer, signerKey, {ca}}, options);
  out.file = Concat({data, MakeFrame(FramePayload({signedData}), true)});
  return out;
}

}  // namespace tavsen::testing
