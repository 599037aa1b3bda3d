// Certificate, CMS, time-stamp, hash-list and revocation-database parsers
// against OpenSSL output and bytes written by hand from their layouts.
#include <gtest/gtest.h>

#include <cstring>

#include "tavsen/crypto/cms.h"
#include "tavsen/crypto/oids.h"
#include "tavsen/crypto/revocation_db.h"
#include "tavsen/crypto/sig_lib.h"
#include "tavsen/crypto/tests/pki_fixture.h"
#include "tavsen/crypto/x509.h"

namespace tavsen {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::OctetString;
using testing::OidDer;
using testing::Seq;
using testing::Tlv;

// The view only points into b and copies nothing, so it is valid no longer than the bytes it was
// made from.
ByteView ParsersView(const Bytes& b) {
  return ByteView{b.data(), b.size()};
}

// DER leaves out a field that has its default value, so a non-critical extension carries no
// BOOLEAN at all. The flag parameter lets a test write a TRUE other than 0xFF, the one form DER
// allows.
Bytes Ext(const std::string& oid, bool critical, const Bytes& value, uint8_t flag = 0xFF) {
  return critical ? Seq({OidDer(oid), Tlv(0x01, {flag}), OctetString(value)})
                  : Seq({OidDer(oid), OctetString(value)});
}

// Builds the key's AlgorithmIdentifier, whose parameters hold the parameter set and, when given, a
// digest OID. An empty digest string leaves the second OID out entirely.
Bytes KeyAlgorithm(const std::string& set, const std::string& digest = "") {
  return digest.empty() ? Seq({OidDer("1.2.643.7.1.1.1.1"), Seq({OidDer(set)})})
                        : Seq({OidDer("1.2.643.7.1.1.1.1"), Seq({OidDer(set), OidDer(digest)})});
}

// A certificate built by hand; the signature is not checked by the parser.
Bytes HandCert(const std::vector<Bytes>& extensions, bool v3 = true,
               const Bytes& outerAlgorithm = Seq({OidDer("1.2.643.7.1.1.3.2")}),
               const Bytes& keyAlgorithm = KeyAlgorithm("1.2.643.7.1.2.1.1.1")) {
  // This algorithm goes inside the signed part, while outerAlgorithm goes next to the signature.
  // They are separate so that a test can make the two disagree.
  const Bytes alg = Seq({OidDer("1.2.643.7.1.1.3.2")});
  const Bytes name =
      Seq({Tlv(0x31, Seq({OidDer("2.5.4.3"), Tlv(0x0C, testing::FromString("x"))}))});
  const Bytes validity = Seq({Tlv(0x17, testing::FromString("250101000000Z")),
                              Tlv(0x17, testing::FromString("350101000000Z"))});
  // The leading 0x00 of the BIT STRING says that no bits are unused. Inside is an OCTET STRING of
  // 64 bytes, the length of a 256-bit key with its two 32-byte coordinates.
  const Bytes key = Tlv(0x03, Concat({{0x00}, OctetString(Bytes(64, 7))}));
  Bytes exts;
  for (const auto& e : extensions) exts = Concat({exts, e});
  // The version field counts from zero, so 2 means v3; a v1 certificate omits the field because v1
  // is the default. The same name serves as issuer and subject.
  Bytes tbs = Concat({v3 ? Tlv(0xA0, testing::Integer(2)) : Bytes{}, testing::Integer(5), alg, name,
                      validity, name, Seq({keyAlgorithm, key})});
  // Extensions exist only in v3, so the list is ignored when v3 is false. An empty list still
  // produces an empty SEQUENCE, which the parser accepts.
  if (v3) tbs = Concat({tbs, Tlv(0xA3, Tlv(0x30, exts))});
  return Seq({Tlv(0x30, tbs), outerAlgorithm, Tlv(0x03, {0x00, 1, 2, 3})});
}

int Parse(const Bytes& der, X509Certificate* c) {
  // Initialising first gives the caller a structure that can be released whatever the parser
  // returns; the tests rely on this after failed parses.
  X509CertificateInit(c);
  const ByteView v = ParsersView(der);
  return X509ParseCertificate(&v, c);
}

TEST(X509Parser, HandBuiltCertificates) {
  const Bytes bc = Seq({Tlv(0x01, {0xFF})});
  // Names the same purpose twice to provoke the duplicate check.
  const Bytes eku2 = Seq({OidDer("1.3.6.1.5.5.7.3.3"), OidDer("1.3.6.1.5.5.7.3.3")});
  struct Case {
    const char* name;
    Bytes der;
    // In this table 2 stands for a broken encoding or a repeated item, and 6 for algorithm
    // identifiers that disagree or do not suit the key. In the keyUsage case the first byte
    // declares 5 unused bits, but 0xA1 is 1010 0001 and its lowest bit is set, so the encoding is
    // refused; 0xA0 would pass. The case with differing outer parameters keeps the OID and adds
    // only a NULL, so comparing OIDs alone would miss it.
    int rc;
  } cases[] = {
      {"v1 without extensions", HandCert({}, false), 0},
      {"two basicConstraints", HandCert({Ext("2.5.29.19", true, bc), Ext("2.5.29.19", true, bc)}),
       2},
      {"critical flag 0x01", HandCert({Ext("2.5.29.19", true, bc, 0x01)}), 2},
      {"codeSigning twice", HandCert({Ext("2.5.29.37", false, eku2)}), 2},
      {"keyUsage with a set unused bit",
       HandCert({Ext("2.5.29.15", true, Tlv(0x03, {0x05, 0xA1}))}), 2},
      {"outer algorithm differs in parameters",
       HandCert({}, true, Seq({OidDer("1.2.643.7.1.1.3.2"), Tlv(0x05, {})})), 6},
      {"CryptoPro-A without digest",
       HandCert({}, true, Seq({OidDer("1.2.643.7.1.1.3.2")}), KeyAlgorithm("1.2.643.2.2.35.1")), 6},
      {"CryptoPro-A with digest",
       HandCert({}, true, Seq({OidDer("1.2.643.7.1.1.3.2")}),
                KeyAlgorithm("1.2.643.2.2.35.1", "1.2.643.7.1.1.2.2")),
       0},
      {"512-bit set on a 256-bit key",
       HandCert({}, true, Seq({OidDer("1.2.643.7.1.1.3.2")}), KeyAlgorithm("1.2.643.7.1.2.1.2.1")),
       6},
      {"trailing bytes", Concat({HandCert({}), {0x00}}), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    X509Certificate cert;
    EXPECT_EQ(Parse(c.der, &cert), c.rc);
    // Runs for refused certificates too, so a parse that stops halfway must leave something that
    // can be released.
    X509CertificateRelease(&cert);
  }
}

TEST(X509Parser, ExtensionsAreDecoded) {
  // Holds the three optional parts under context tags 0, 1 and 2. The issuer part contains 30 02
  // 31 00, which is why its length is expected to be 4: the outer tag and length are not counted.
  const Bytes aki = Seq({Tlv(0x80, {1, 2}), Tlv(0xA1, Seq({Tlv(0x31, {})})), Tlv(0x82, {9})});
  const Bytes der = HandCert({
      Ext("2.5.29.35", false, aki),
      Ext("2.5.29.14", false, OctetString({0xAA, 0xBB})),
      Ext("2.5.29.19", true, Seq({Tlv(0x01, {0xFF})})),
      Ext("2.5.29.15", true, Tlv(0x03, {0x05, 0xA0})),
      Ext("2.5.29.37", false, Seq({OidDer("1.3.6.1.5.5.7.3.3"), OidDer("1.2.3.4")})),
      Ext("1.3.6.1.4.1.1234567.1800.2.1", false,
          Seq({OidDer("1.3.6.1.4.1.1234567.1800.1"), OidDer("1.2.3")})),
      Ext("1.2.3.4.5", true, {0x05, 0x00}),
  });
  X509Certificate c;
  ASSERT_EQ(Parse(der, &c), 0);
  EXPECT_EQ(c.version, 2u);
  EXPECT_EQ(c.authorityKeyIdentifier.keyIdentifier.length, 2u);
  EXPECT_EQ(c.authorityKeyIdentifier.authorityCertIssuer.length, 4u);
  EXPECT_EQ(c.authorityKeyIdentifier.authorityCertSerialNumber.length, 1u);
  EXPECT_TRUE(ByteViewEquals(&c.subjectKeyIdentifier.keyIdentifier, "\xAA\xBB", 2));
  EXPECT_EQ(c.basicConstraints.cA, 1u);
  // The extension gives no path length, and -1 marks that, as 0 would be a real limit.
  EXPECT_EQ(c.basicConstraints.pathLenConstraint, -1);
  // Bits are counted from the most significant end: 0xA0 is 1010 0000, so bits 0 and 2 are set and
  // bit 1 is clear.
  EXPECT_EQ(BitStringTestBit(&c.keyUsage.bits, 0), 1);
  EXPECT_EQ(BitStringTestBit(&c.keyUsage.bits, 1), 0);
  EXPECT_EQ(BitStringTestBit(&c.keyUsage.bits, 2), 1);
  EXPECT_EQ(c.extKeyUsage.codeSigning, 1u);
  EXPECT_EQ(c.extKeyUsage.total, 2u);
  EXPECT_EQ(c.productUsage.count, 2u);
  EXPECT_EQ(c.unknownExtensions, 1u);
  // An unknown critical extension does not make parsing fail. It is only counted, in both
  // counters, and whoever uses the certificate has to act on it.
  EXPECT_EQ(c.unknownCriticalExtensions, 1u);
  X509CertificateRelease(&c);
}

TEST(X509Parser, OpenSslCertificateParses) {
  if (!testing::Pki::Available()) GTEST_SKIP();
  auto key = testing::Pki::NewKey("TCA");
  const time_t now = time(nullptr);
  const auto cert = testing::Pki::MakeCert({"Parse Me",
                                            0x1234,
                                            now,
                                            now + 1000,
                                            true,
                                            3,
                                            "critical,keyCertSign",
                                            "timeStamping",
                                            {"1.2.3"},
                                            true},
                                           key, nullptr, nullptr);
  X509Certificate c;
  ASSERT_EQ(Parse(cert.der, &c), 0);
  // The serial number is compared as raw big-endian content bytes, so 0x1234 appears as 12 34.
  EXPECT_TRUE(ByteViewEquals(&c.serialNumber, "\x12\x34", 2));
  EXPECT_EQ(c.basicConstraints.pathLenConstraint, 3);
  EXPECT_EQ(c.extKeyUsage.timeStamping, 1u);
  EXPECT_EQ(c.subjectKeyIdentifier.present, 1u);
  EXPECT_EQ(c.productUsage.count, 1u);
  EXPECT_EQ(X509CheckConsistency(&c), 0);
  X509CertificateRelease(&c);
}

// Serves as the context of the counting callbacks below. Each callback raises the slot of its own
// number and returns 0, which lets the walk go on.
struct Counts {
  int slots[8] = {};
};
int Count0(void* c, uint64_t) {
  ++static_cast<Counts*>(c)->slots[0];
  return 0;
}
int Count1(void* c, const AlgorithmId*) {
  ++static_cast<Counts*>(c)->slots[1];
  return 0;
}
int Count2(void* c, const ByteView*) {
  ++static_cast<Counts*>(c)->slots[2];
  return 0;
}
int Count3(void* c, const ByteView*) {
  ++static_cast<Counts*>(c)->slots[3];
  return 0;
}
int Count4(void* c, const ByteView*) {
  ++static_cast<Counts*>(c)->slots[4];
  return 0;
}
int Count5(void* c, const ByteView*) {
  ++static_cast<Counts*>(c)->slots[5];
  return 0;
}

TEST(CmsParser, OpenSslSignedDataWalks) {
  if (!testing::Pki::Available()) GTEST_SKIP();
  auto key = testing::Pki::NewKey("A");
  const time_t now = time(nullptr);
  // Validity starts ten seconds before now, so the signing time and time-stamp time used below
  // fall inside it.
  const auto cert = testing::Pki::MakeCert(
      {"CMS", 7, now - 10, now + 1000, true, -1, "", "", {}, false}, key, nullptr, nullptr);
  testing::Pki::Signer signer{cert, key, {}};
  testing::Pki::SignOptions options;
  options.signingTime = now;
  options.tsa = &signer;
  options.tsaTime = now;
  const Bytes info =
      testing::Pki::SignedDataContentInfo(testing::FromString("hi"), "1.2.3.4", signer, options);
  ByteView type, content;
  const ByteView v = ParsersView(info);
  // The outer wrapper is opened first; it yields the type and the inner content, and only that
  // content goes to the SignedData parser.
  ASSERT_EQ(CmsParseContentInfo(&v, &type, &content), 0);
  EXPECT_TRUE(OidIs(&type, OidSignedData()));
  // The table is filled by position, so a slot number is also the place of its callback in the
  // operations structure. Changing the order of the members there would shift what the counts
  // below mean.
  static const CmsSignedDataVisitorOps ops = {Count0, Count1, Count2, Count3, Count4, Count5};
  Counts counts;
  const CmsSignedDataVisitor visitor{&ops, &counts};
  ASSERT_EQ(CmsParseSignedData(&content, &visitor), 0);
  EXPECT_EQ(counts.slots[1], 1);
  EXPECT_EQ(counts.slots[3], 1);
  EXPECT_EQ(counts.slots[4], 0);
  EXPECT_EQ(counts.slots[5], 1);
}

TEST(CmsParser, SignerInfoIdentifierForms) {
  const Bytes alg = Seq({OidDer("1.2.643.7.1.1.2.2")});
  const Bytes sigAlg = Seq({OidDer("1.2.643.7.1.1.1.1")});
  // Here the key identifier is an OCTET STRING inside a constructed tag A0. The second form puts
  // the bytes directly under the primitive tag 80. The parser takes the first and answers 2 to the
  // second.
  const Bytes explicitId =
      Seq({testing::Integer(3), Tlv(0xA0, OctetString({1})), alg, sigAlg, OctetString({2})});
  const Bytes implicitId =
      Seq({testing::Integer(3), Tlv(0x80, {1}), alg, sigAlg, OctetString({2})});
  // All callbacks are null, so the successful parse also shows that a visitor may leave out those
  // it does not need.
  static const CmsSignerInfoVisitorOps ops = {};
  const CmsSignerInfoVisitor visitor{&ops, nullptr};
  ByteView a = ParsersView(explicitId), b = ParsersView(implicitId);
  EXPECT_EQ(CmsParseSignerInfo(&a, &visitor), 0);
  EXPECT_EQ(CmsParseSignerInfo(&b, &visitor), 2);
}

// Builds a time-stamp body with the required fields fixed. The tail is placed after the time,
// where the optional fields begin, and an empty tail adds nothing.
Bytes Tst(const Bytes& tail, const std::string& time = "20250101120000.125Z") {
  return Seq({testing::Integer(1), OidDer("1.2.3"),
              Seq({Seq({OidDer("1.2.643.7.1.1.2.2")}), OctetString(Bytes(32, 1))}),
              testing::Integer(9), Tlv(0x18, testing::FromString(time)), tail});
}

TEST(TstInfoParser, AccuracyFractionsAndExtensions) {
  struct Case {
    const char* name;
    Bytes der;
    // Milliseconds must lie between 1 and 999, so 0 and 1000 (03 E8) are the nearest refused
    // values on either side. An unknown extension is tolerated unless it is critical, and that
    // gets its own code, 5, since the encoding itself is sound.
    int rc;
  } cases[] = {
      {"seconds only", Tst(Seq({testing::Integer(2)})), 0},
      {"millis 0", Tst(Seq({Tlv(0x80, {0})})), 2},
      {"millis 1000", Tst(Seq({Tlv(0x80, {0x03, 0xE8})})), 2},
      {"non-critical extension", Tst(Tlv(0xA1, Seq({Seq({OidDer("1.2.3"), OctetString({})})}))), 0},
      {"critical extension",
       Tst(Tlv(0xA1, Seq({Seq({OidDer("1.2.3"), Tlv(0x01, {0xFF}), OctetString({})})}))), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TstInfo t;
    const ByteView v = ParsersView(c.der);
    EXPECT_EQ(TstInfoParse(&v, &t), c.rc);
  }
  TstInfo t, whole;
  const Bytes a = Tst({}), b = Tst({}, "20250101120000Z");
  const ByteView va = ParsersView(a), vb = ParsersView(b);
  ASSERT_EQ(TstInfoParse(&va, &t), 0);
  ASSERT_EQ(TstInfoParse(&vb, &whole), 0);
  // Time is counted in units of 100 nanoseconds: 0.125 seconds times 10,000,000 units per second
  // is 1,250,000.
  EXPECT_EQ(t.genTime - whole.genTime, 1250000u);
}

TEST(HashListParser, BuildsTheTreeAndGrowsArrays) {
  SigLibInit();
  const Bytes alg = Seq({OidDer("1.2.643.7.1.1.2.2")});
  // Makes one hash entry of a single byte, with two attributes in a SET if asked. Only the first
  // entry of the first group gets them, so the counts show that attributes land on the right
  // entry.
  auto entry = [](uint8_t b, bool attrs) {
    return attrs ? Seq({OctetString({b}),
                        Tlv(0x31, Concat({Seq({OidDer("1.2.3"), testing::Integer(1)}),
                                          Seq({OidDer("1.2.4"), testing::Integer(2)})}))})
                 : Seq({OctetString({b})});
  };
  const Bytes list = Tlv(
      0x31,
      Concat({Seq({alg, Tlv(0x31, Concat({entry(1, true), entry(2, false), entry(3, false)}))}),
              Seq({alg, Tlv(0x31, Concat({entry(4, false), entry(5, false), entry(6, false)}))})}));
  HashList tree{};
  HashListVisitor visitor;
  // Ties the visitor to the tree before parsing. The parser only calls the visitor, and the
  // builder behind it allocates the groups and entries that HashListFree later releases.
  HashListBuilderInit(&visitor, &tree);
  const ByteView v = ParsersView(list);
  ASSERT_EQ(HashListParse(&v, &visitor), 0);
  ASSERT_EQ(tree.groupCount, 2u);
  EXPECT_EQ(tree.groups[0]->entryCount, 3u);
  EXPECT_EQ(tree.groups[1]->entryCount, 3u);
  EXPECT_EQ(tree.groups[0]->entries[0]->attributeCount, 2u);
  HashListFree(&tree);

  HashList grown{};
  HashListBuilderInit(&visitor, &grown);
  const ByteView hash = ParsersView(Bytes{1});
  // The builder is now called directly, without the parser. An entry needs a current group to go
  // into, so before the first group call it is refused with 2.
  EXPECT_EQ(visitor.ops->entry(visitor.context, &hash), 2);
  const AlgorithmId a{};
  ASSERT_EQ(visitor.ops->group(visitor.context, &a), 0);
  // Eight entries exactly fill the array. The ninth, added after the loop, forces it to grow and
  // the capacity doubles to 16.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(visitor.ops->entry(visitor.context, &hash), 0);
  EXPECT_EQ(grown.groups[0]->entryCapacity, 8u);
  ASSERT_EQ(visitor.ops->entry(visitor.context, &hash), 0);
  EXPECT_EQ(grown.groups[0]->entryCapacity, 16u);
  HashListFree(&grown);
  SigLibUninit();
}

// Overwrites four bytes in place, least significant first: 65 becomes 41 00 00 00. The vector is
// not extended, so at + 4 must not exceed its size.
void PutU32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(RevocationDbParser, LayoutChecksAndLookups) {
  // The keys have two lengths, one byte for 0x10 and 0x20 and two bytes for 0x30 0x31, so they end
  // up in separate subtables that are looked up by key length.
  const Bytes db = testing::BuildRevocationDb(
      {0x01, 0x02}, {{{0x10}, 5}, {{0x20}, 6}, {{0x30, 0x31}, 7}}, {{1, Bytes(32, 3), {0x10}}});
  RevocationDb* record = RevocationDbCreate();
  ASSERT_EQ(RevocationDbParse(record, db.data(), db.size()), 0);
  EXPECT_EQ(record->identifierLength, 2u);
  EXPECT_EQ(record->stamp, 0x0123456789ABCDEFull);
  const auto* keys = static_cast<const RevocationKeyTable*>(RevocationDbFindSection(record, 1));
  const RevocationKeySubTable* one = RevocationKeyTableFind(keys, 1);
  ASSERT_NE(one, nullptr);
  // Besides a key that is present, the lookups try 0x05, below the first one-byte key, and 0x25,
  // above the last, so the search must stop properly at both ends.
  const uint8_t k20 = 0x20, k05 = 0x05, k25 = 0x25;
  ASSERT_NE(RevocationKeyFind(one, &k20, 1), nullptr);
  EXPECT_EQ(RevocationKeyFind(one, &k20, 1)->value, 6u);
  EXPECT_EQ(RevocationKeyFind(one, &k05, 1), nullptr);
  EXPECT_EQ(RevocationKeyFind(one, &k25, 1), nullptr);
  EXPECT_EQ(RevocationKeyTableFind(keys, 3), nullptr);
  const auto* pairs = static_cast<const RevocationPairTable*>(RevocationDbFindSection(record, 2));
  // A pair subtable is chosen by three numbers: the group number 1 and the lengths of both parts,
  // 32 and 1 bytes.
  const RevocationPairSubTable* sub = RevocationPairTableFind(pairs, 1, 32, 1);
  ASSERT_NE(sub, nullptr);
  const Bytes digest(32, 3);
  const uint8_t s10 = 0x10, s11 = 0x11;
  EXPECT_NE(RevocationPairFind(sub, digest.data(), 32, &s10, 1), nullptr);
  // The digest matches and only the second part differs, so a search that compared the digest
  // alone would wrongly find a record.
  EXPECT_EQ(RevocationPairFind(sub, digest.data(), 32, &s11, 1), nullptr);
  RevocationDbFree(record);

  struct Case {
    const char* name;
    Bytes blob;
    // Each damaged blob is a fresh copy of the valid database with only the named spot changed, so
    // the code can be traced to that change. The fixed offsets depend on the exact contents given
    // to the builder above; changing those contents can move the fields.
    int rc;
  } cases[] = {
      {"k = 65",
       [&] {
         Bytes b = db;
         PutU32(b, 12, 65);
         return b;
       }(),
       -3},
      {"truncated", Bytes(db.begin(), db.end() - 1), -3},
      {"bad magic",
       [&] {
         Bytes b = db;
         b[0] ^= 1;
         return b;
       }(),
       -4},
      {"type-1 marker 2",
       [&] {
         Bytes b = db;
         PutU32(b, 120, 2);
         return b;
       }(),
       -4},
      {"type-1 records past section",
       [&] {
         Bytes b = db;
         PutU32(b, 120 + 12, 100);
         return b;
       }(),
       -4},
      {"type 3 ignored",
       [&] {
         Bytes b = db;
         PutU32(b, 96, 3);
         PutU32(b, 108, 4);
         return b;
       }(),
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RevocationDb* r = RevocationDbCreate();
    EXPECT_EQ(RevocationDbParse(r, c.blob.data(), c.blob.size()), c.rc);
    RevocationDbFree(r);
  }
  // Pair records of no bytes take no room, so nothing bounded their count: four
  // billion of them cost seconds and gigabytes before the check.
  Bytes empty = testing::BuildRevocationDb({0x01}, {}, {{1, {}, {}}});
  // Pins the layout: the record count patched below sits at offset 148, and a different size would
  // mean the patch hits another field.
  ASSERT_EQ(empty.size(), 156u);
  // Even a single record of no bytes is refused, so the rule concerns the empty record itself and
  // not just a huge count.
  for (const uint32_t records : {1u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(records);
    PutU32(empty, 148, records);
    RevocationDb* r = RevocationDbCreate();
    EXPECT_EQ(RevocationDbParse(r, empty.data(), empty.size()), -4);
    RevocationDbFree(r);
  }
  const Bytes none = testing::BuildRevocationDb({}, {}, {});
  // Both outputs start with values that are neither null nor zero, so the checks prove that the
  // call overwrites them when the identifier is empty.
  const uint8_t* id = reinterpret_cast<const uint8_t*>(1);
  uint32_t idLength = 9;
  EXPECT_EQ(RevocationDbGetIdentifier(none.data(), none.size(), &id, &idLength), 0);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(idLength, 0u);
}

TEST(RevocationDbParser, Containers) {
  const Bytes a(10, 1), b(7, 2);
  const Bytes two = testing::BuildContainer({a, b});
  RevocationDbContainer* c = RevocationDbContainerCreate();
  ASSERT_EQ(RevocationDbContainerParse(c, two.data(), two.size()), 0);
  ASSERT_EQ(RevocationDbContainerCount(c), 2u);
  EXPECT_EQ(RevocationDbContainerItem(c, 1)->length, 7u);
  // Items are numbered from 0, so index 2 is one past the end of two items and yields null.
  EXPECT_EQ(RevocationDbContainerItem(c, 2), nullptr);
  RevocationDbContainerFree(c);

  const Bytes empty = testing::BuildContainer({});
  // The damaged containers are made from the valid one, so the patched offsets 12 and 32 refer to
  // the layout of exactly these two items.
  Bytes overlap = two;
  PutU32(overlap, 32, 30);  // the second item starts inside the first
  struct Case {
    const char* name;
    Bytes blob;
    int rc;
    uint32_t count;
  } cases[] = {{"no items", empty, 0, 0},
               {"overlapping items", overlap, -3, 0},
               {"list offset below 16",
                [&] {
                  Bytes x = two;
                  PutU32(x, 12, 8);
                  return x;
                }(),
                -3, 0},
               {"length beyond blob", Bytes(two.begin(), two.end() - 1), -3, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RevocationDbContainer* r = RevocationDbContainerCreate();
    EXPECT_EQ(RevocationDbContainerParse(r, k.blob.data(), k.blob.size()), k.rc);
    // The count is compared only after a successful parse; for refused containers the table's
    // count is a mere filler.
    if (k.rc == 0) {
      EXPECT_EQ(RevocationDbContainerCount(r), k.count);
    }
    RevocationDbContainerFree(r);
  }
}

}  // namespace
}  // namespace tavsen
