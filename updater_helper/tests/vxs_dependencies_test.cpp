/*
 * Runs the signature services as RegisterVxsDependencies wires them into a locator, from files on
 * disk to the checker's result codes and flags. The fixture makes the certificates and writes the
 * product root; a test that needs a test-root holder or the product's revocation list writes it
 * before Register() and asks for services afterwards. List checking and the key/value storage are
 * tested through the same locator.
 */
#include "updater_helper/vxs_dependencies.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <filesystem>
#include <fstream>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "platform/base/testing/host_root_test.h"
#include "qel/interfaces/ids.h"
#include "qel/qel_env/environment_objects.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "updater_helper/key_value_storage.h"
#include "updater_helper/tests/vxs_test_pki.h"
#include "updater_helper/vxs_component.h"

namespace VELTA::updater_helper {
namespace {

using testing::Bytes;
using testing::kOtherPurposeOid;
using testing::kTestRootPurposeOid;
using testing::TestCertificate;

// What Verify() asks for by default. It is the purpose that kTestRootPurposeOid puts into the
// certificates, so the fixture's signers match it.
const std::span<const std::uint8_t> kPurpose = crypto::vxs::test_root_loader::kTestRootPurpose;

// A memory stream over bytes, for the checker.
ozu::objptr<ozu::IIO> Stream(const Bytes& bytes) {
  ozu::detail::MemoryIO* made = nullptr;
  EXPECT_EQ(ozu::CreateMemoryIO(nullptr, &made), 0u);
  std::uint32_t written = 0;
  made->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
  // Attach takes over the reference that CreateMemoryIO returned. Nothing rewinds the stream after
  // the write, so the checker cannot count on finding it at its start.
  return ozu::objptr<ozu::IIO>::Attach(made);
}

// The product's root (the data folder's "3520p1.cer"), a signer of the
// test-root holder under it, a test root with a signer of its own and a
// stranger that nobody trusts.
class VxsDependenciesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::filesystem::create_directories(drive_c() / "data");
    std::filesystem::create_directories(drive_c() / "update");
    Write("data/3520p1.cer", root_.Der());
  }
  void TearDown() override {
    if (locator_) {
      // The services are shut down while the locator still holds them, then the reference is
      // dropped, and only then does the base class tear down its part.
      if (auto shutdown = locator_.Query<ozu_utils::IShutdown>()) shutdown->Shutdown();
      locator_.reset();
    }
    HostRootTest::TearDown();
  }
  // The name is relative to drive C and its folder must exist, because ofstream creates no folders
  // and a failed open is not reported here. The temporary stream closes at the end of the
  // statement, so the file is complete when the call returns.
  void Write(const std::string& name, const Bytes& bytes) {
    std::ofstream(drive_c() / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  void Register() {
    // Each call starts from a new locator, so a test can change the files and register again
    // without services left from the round before.
    locator_ = qel_env::CreateServiceLocator();
    RegisterVxsDependencies(locator_.get(), L"C:\\data\\", L"C:\\update\\");
  }
  template <class I>
  ozu::objptr<I> Service() {
    ozu::objptr<I> service;
    EXPECT_EQ(locator_->GetService(I::kIid, 0, reinterpret_cast<void**>(service.Receive())), 0u)
        << std::hex << I::kIid;
    return service;
  }
  std::vector<Bytes> TestRoots() {
    std::vector<Bytes> roots;
    std::uint32_t found = 1;
    Service<crypto::vxs::trusted_root_provider::IVxsTestRootProvider>()->GetTestRoots(&roots,
                                                                                      &found);
    return roots;
  }
  // The checker's answer and flags for a file.
  std::pair<ozu::result_t, std::uint32_t> Verify(const Bytes& file,
                                                 std::span<const std::uint8_t> purpose = kPurpose) {
    ozu::objptr<crypto::vxs::ISignatureChecker> checker;
    EXPECT_EQ(Service<crypto::vxs::IVxsService>()->CreateSignatureVerifier(1, 1, checker.Receive()),
              0u);
    ozu::objptr<crypto::vxs::IVerificationResult> result;
    // The temporary stream lives until the end of this statement, which covers the whole call. It
    // is gone afterwards, so only the code and the result object are used below.
    const ozu::result_t code = checker->Verify(Stream(file).get(), purpose, result.Receive());
    std::uint32_t flags = 0;
    // Without a result object the flags read as 0.
    if (result) result->GetVerificationResultFlags(&flags);
    return {code, flags};
  }

  // Members are built in declaration order and the constructor uses the issuer's name and key, so
  // an issuer has to stand before the certificates it signs.
  TestCertificate root_{"Product Root", 1, nullptr, true};
  TestCertificate holder_signer_{"Holder Signer", 2, &root_, false, kTestRootPurposeOid};
  TestCertificate test_root_{"Test Root", 3, nullptr, true};
  TestCertificate test_signer_{"Test Signer", 4, &test_root_, false, kTestRootPurposeOid};
  // Carries the right purpose and signs itself, so a refusal of its files comes from missing trust
  // and not from the purpose.
  TestCertificate stranger_{"Stranger", 5, nullptr, true, kTestRootPurposeOid};
  ozu::objptr<ozu::IServiceLocator> locator_;
};

TEST_F(VxsDependenciesTest, TestRootsComeOnlyFromAHolderTheProductsRootVouchesFor) {
  struct Case {
    const char* what;
    bool write;
    const TestCertificate* signer;
    int days_ago;
    bool trusted;
  };
  // Issued by the product's root, so its purpose is the only thing that differs from the accepted
  // holder signer.
  TestCertificate wrong_purpose{"Wrong Purpose", 6, &root_, false, kOtherPurposeOid};
  const Case cases[] = {
      {"fresh and signed under the root", true, &holder_signer_, 0, true},
      {"no holder", false, nullptr, 0, false},
      {"signed by a stranger", true, &stranger_, 0, false},
      {"signed for another purpose", true, &wrong_purpose, 0, false},
      {"too old", true, &holder_signer_, 20, false},
  };
  for (const auto& c : cases) {
    // Clears the holder of the previous case. Removing a file that does not exist only returns
    // false, so the first round passes here too.
    std::filesystem::remove(drive_c() / "data" / "vxs_test_roots.json");
    // The case without a holder has a null signer, which this condition keeps from being used.
    if (c.write)
      Write("data/vxs_test_roots.json",
            c.signer->Sign(testing::TestRootHolderJson({test_root_.Der()}, c.days_ago)));
    Register();
    // The registration succeeds either way.
    EXPECT_EQ(TestRoots(), c.trusted ? std::vector<Bytes>{test_root_.Der()} : std::vector<Bytes>{})
        << c.what;
    // A file of the test root's signer verifies only while the test root is trusted.
    EXPECT_EQ(Verify(test_signer_.Sign({'x'})).first, c.trusted ? 0u : crypto::vxs::kUntrusted)
        << c.what;
  }
}

TEST_F(VxsDependenciesTest, SignedFilesVerifyAgainstTheTrustedRootsForTheirPurpose) {
  TestCertificate signer{"Signer", 10, &root_, false, kTestRootPurposeOid};
  TestCertificate revoked{"Revoked", 11, &root_, false, kTestRootPurposeOid};
  // Serial 11 is listed and serial 10 is not, so the accepted and the revoked signer are judged by
  // the same list.
  Write("update/vxscrl.rdb", root_.Crl({11}));
  Register();
  const Bytes content = {'b', 'a', 's', 'e', 's'};
  Bytes tampered = signer.Sign(content);
  // The container is detached and stands behind the content, so byte 0 belongs to the content. The
  // container stays readable and only the match between signature and content breaks.
  tampered[0] = 'B';
  Bytes no_tag = signer.Sign(content);
  // The tail now reads "VXS2". Without its tag the file counts as not signed at all, the same as
  // bare content, and not as one with a bad signature.
  no_tag.back() = '2';
  const std::vector<std::uint8_t> other(crypto::vxs::kMdrTaskPurpose.begin(),
                                        crypto::vxs::kMdrTaskPurpose.end());
  struct Case {
    const char* what;
    Bytes file;
    std::vector<std::uint8_t> purpose;
    ozu::result_t code;
    std::uint32_t flags;
  } cases[] = {
      {"signed under the root", signer.Sign(content), {kPurpose.begin(), kPurpose.end()}, 0, 0x3},
      {"content changed",
       tampered,
       {kPurpose.begin(), kPurpose.end()},
       crypto::vxs::kSignatureNotMatched,
       0x101},
      {"no container", content, {kPurpose.begin(), kPurpose.end()}, crypto::vxs::kNotSigned, 0},
      {"no tag", no_tag, {kPurpose.begin(), kPurpose.end()}, crypto::vxs::kNotSigned, 0},
      {"signer of a stranger",
       stranger_.Sign(content),
       {kPurpose.begin(), kPurpose.end()},
       crypto::vxs::kUntrusted,
       0x401},
      {"asked for another purpose", signer.Sign(content), other, crypto::vxs::kInvalidPurpose,
       0x40001},
      {"signer on the revocation list",
       revoked.Sign(content),
       {kPurpose.begin(), kPurpose.end()},
       crypto::vxs::kRevoked,
       0x801},
  };
  for (const auto& c : cases) {
    const auto [code, flags] = Verify(c.file, c.purpose);
    EXPECT_EQ(code, c.code) << c.what;
    EXPECT_EQ(flags, c.flags) << c.what;
  }
}

TEST_F(VxsDependenciesTest, WithoutARevocationListTheCheckIsSkipped) {
  TestCertificate signer{"Signer", 10, &root_, false, kTestRootPurposeOid};
  // A list of a stranger is no list.
  Write("update/vxscrl.rdb", stranger_.Crl({10}));
  Register();
  // The stranger's list names serial 10, the signer's own, so using it would make the file
  // revoked. The file verifies instead, with flags 0x13 where a usable list gives 0x3; the added
  // 0x10 tells a caller that the revocation check did not take place.
  EXPECT_EQ(Verify(signer.Sign({'x'})), std::make_pair(0u, 0x13u));
}

// The checking interface of the revocation-list provider, on lists of a
// data storage over a folder.
TEST_F(VxsDependenciesTest, ListsCheckAgainstTheirIssuerAndTheTime) {
  Register();
  auto provider = Service<crypto::vxs::IVxsCrlProvider>();
  auto checker = provider.Query<crypto::vxs::IVxsCrlChecker>();
  ASSERT_TRUE(checker);
  Bytes altered = root_.Crl({7});
  // A DER list ends with its signature value, so the tenth byte from the end lies inside it.
  // Flipping bits there keeps the list parseable and its issuer known, and only the signature
  // check fails.
  altered[altered.size() - 10] ^= 0x55;
  const Bytes garbage = {'n', 'o', 't', ' ', 'a', ' ', 'l', 'i', 's', 't'};
  // The numbers passed to Crl() are seconds from now: -7200 and -3600 make a list that ran out an
  // hour ago, 3600 and 7200 one that starts in an hour.
  struct Case {
    const char* what;
    Bytes list;
    ozu::result_t code;
  } cases[] = {
      {"issued by the root", root_.Crl({7}), 0},
      {"PEM form", root_.Crl({}, -60, 3600, true), 0},
      {"issued by a stranger", stranger_.Crl({7}), crypto::vxs::kUntrusted},
      {"signature altered", altered, crypto::vxs::kSignatureNotMatched},
      {"past its next update", root_.Crl({}, -7200, -3600), crypto::vxs::kListExpired},
      {"not yet in force", root_.Crl({}, 3600, 7200), crypto::vxs::kListNotYetValid},
      {"not a list", garbage, crypto::vxs::kMalformedList},
  };
  std::filesystem::create_directories(drive_c() / "new");
  for (const auto& c : cases) {
    Write("new/vxscrl.rdb", c.list);
    // The storage copies the file when it is built, so each case needs a new one, made after its
    // list is written.
    auto storage = ozu::objptr<VxsDataStorage>::Attach(new VxsDataStorage(L"C:\\new\\"));
    EXPECT_EQ(checker->CheckCrl(storage.get(), {u"vxscrl.rdb", {u"vxscrl.rdb"}}), c.code) << c.what;
  }
  // Another name than the storage serves.
  auto storage = ozu::objptr<VxsDataStorage>::Attach(new VxsDataStorage(L"C:\\new\\"));
  // The file still holds the garbage of the last case, yet the code is not the malformed-list one:
  // the name is refused before the content matters.
  EXPECT_EQ(checker->CheckCrl(storage.get(), {u"VXSCRL.RDB", {u"VXSCRL.RDB"}}), 0x8000004Cu);
}

TEST_F(VxsDependenciesTest, KeyValueStorageReplacesAndKeepsItsValues) {
  Register();
  // The storage module reads and writes through the host's file access.
  ASSERT_EQ(ozu_utils::AddServicesFromFunction(locator_.get(), qel::ids::kFileFactoryClass,
                                               {ozu::IFileFactory::kIid}, nullptr, 0, false, "",
                                               qel_env::GetFileFactoryFactory),
            0u);
  auto key = [](const char* text) {
    ozu::types::vector_t<std::uint8_t> bytes;
    for (const char* p = text; *p; ++p) bytes.push_back(static_cast<std::uint8_t>(*p));
    return bytes;
  };
  {
    // The inner scope releases this storage before the same file is opened again, so the value
    // read later has to come from the file.
    auto storage = ozu::objptr<KeyValueStorage>::Attach(
        new KeyValueStorage(locator_.get(), L"C:\\update\\update_kvsrg"));
    EXPECT_EQ(storage->Put(key("k"), key("one")), 0u);
    // The key exists by now, so this call takes the remove-and-insert path of Put.
    EXPECT_EQ(storage->Put(key("k"), key("two")), 0u);
    ozu::types::vector_t<std::uint8_t> value;
    EXPECT_EQ(storage->Get(key("missing"), &value), 0x8000004Cu);
  }
  auto again = ozu::objptr<KeyValueStorage>::Attach(
      new KeyValueStorage(locator_.get(), L"C:\\update\\update_kvsrg"));
  ozu::types::vector_t<std::uint8_t> value;
  ASSERT_EQ(again->Get(key("k"), &value), 0u);
  EXPECT_EQ(std::string(value.begin(), value.end()), "two");
  EXPECT_EQ(again->Remove(key("k")), 0u);
  EXPECT_EQ(again->Get(key("k"), &value), 0x8000004Cu);
  // A locator without the factory: the check-result exception.
  auto bare = qel_env::CreateServiceLocator();
  // A constructor that throws makes the new expression free its memory, so no object is left to
  // release.
  EXPECT_THROW(new KeyValueStorage(bare.get(), L"C:\\update\\x"), ozu::CheckResultFailedException);
}

}  // namespace
}  // namespace VELTA::updater_helper
