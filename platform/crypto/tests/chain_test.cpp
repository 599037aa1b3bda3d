/*
 * Builds certificate chains for a generated leaf certificate and checks what the chain and the
 * policies say under different store contents, times, usages and flags. A test first puts
 * certificates into named stores, then OpenLeaf fetches the leaf's context, Build turns it into a
 * chain and Verify asks one policy about that chain. The order matters, because each step reads
 * the handle the step before it left in the fixture. TearDown releases those handles and then
 * expects no live chain or crypt object, so a reference leaked by a test shows up as a failure.
 */
#include "platform/crypto/chain.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/crypto/testing/signing.h"
#include "platform/crypto/wintrust.h"

namespace platform::crypto {
namespace {

using signing_testing::Pki;

// One PKI for the whole suite: making keys is the slow part.
class ChainTest : public platform::testing::HostRootTest {
 protected:
  // gtest treats ChainCaseTest as a suite of its own, so this inherited setup runs for it too and
  // assigns both pointers anew.
  static void SetUpTestSuite() {
    // The process id in the folder name keeps test processes that run at the same time apart.
    folder_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                        ("chain_pki_" + std::to_string(::getpid())));
    pki_ = new Pki(*folder_);
  }
  static void TearDownTestSuite() {
    // The folder is removed before folder_ is deleted, since the path is read through that
    // pointer.
    std::filesystem::remove_all(*folder_);
    delete pki_;
    delete folder_;
  }
  // The handles must go before the two counts are read. A pointer is null when the test stopped
  // before setting it or has released it itself, so a test that frees chain_ must also clear it.
  void TearDown() override {
    if (chain_ != nullptr) CertFreeCertificateChain(chain_);
    if (leaf_ != nullptr) CertFreeCertificateContext(leaf_);
    if (store_ != nullptr) CertCloseStore(store_, 0);
    EXPECT_EQ(crypto_testing::LiveChainCount(), 0u);
    EXPECT_EQ(crypto_testing::LiveCryptObjectCount(), 0u);
    HostRootTest::TearDown();
  }

  // The leaf's context from a store that also holds the root when asked: the
  // certificate's own store, passed as the additional store.
  void OpenLeaf(const std::vector<std::uint8_t>& leaf_der, bool root_alongside) {
    crypto_testing::AddStoreCertificate(L"Signer", leaf_der);
    if (root_alongside) crypto_testing::AddStoreCertificate(L"Signer", pki_->RootDer());
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING, 0,
                           CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Signer");
    ASSERT_NE(store_, nullptr);
    PCCERT_CONTEXT any = nullptr;
    // Passing the previous context back releases it, so the loop holds one reference at a time.
    // Leaving through break keeps the matching one, which then belongs to leaf_.
    while ((any = CertFindCertificateInStore(store_, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr,
                                             any)) != nullptr) {
      // The store may hold the root as well, so the leaf is picked by its exact encoding and not
      // by its position.
      if (std::vector<std::uint8_t>(any->pbCertEncoded, any->pbCertEncoded + any->cbCertEncoded) ==
          leaf_der) {
        leaf_ = any;
        break;
      }
    }
    ASSERT_NE(leaf_, nullptr);
  }

  // Makes a chain from leaf_ into chain_, with a null time meaning now. The leaf's own store is
  // handed over as the additional store, which is how a root placed alongside the leaf can be
  // found. chain_ is overwritten, so an earlier chain has to be freed first.
  BOOL Build(const char* usage_oid, const FILETIME* when) {
    // The usage list takes pointers to non-const char, hence the writable copy. The identifiers
    // used here have 17 characters and fit easily.
    char oid[64] = {};
    std::snprintf(oid, sizeof oid, "%s", usage_oid);
    char* ids[] = {oid};
    CERT_CHAIN_PARA para;
    para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    para.RequestedUsage.Usage.cUsageIdentifier = 1;
    para.RequestedUsage.Usage.rgpszUsageIdentifier = ids;
    return CertGetCertificateChain(nullptr, leaf_, when, leaf_->hCertStore, &para,
                                   CERT_CHAIN_CACHE_END_CERT | CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL,
                                   nullptr, &chain_);
  }

  // Judges chain_ by one policy. The tests read only the error and index fields of the returned
  // copy, since extra_status lives no longer than this call.
  CERT_CHAIN_POLICY_STATUS Verify(const char* policy, DWORD reg_settings, DWORD flags = 0) {
    AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_PARA extra;
    extra.dwRegPolicySettings = reg_settings;
    CERT_CHAIN_POLICY_PARA para;
    para.dwFlags = flags;
    para.pvExtraPolicyPara = &extra;
    AUTHENTICODE_EXTRA_CERT_CHAIN_POLICY_STATUS extra_status;
    // Starts at 1 so that the zero expected below proves the Authenticode policy wrote the field.
    extra_status.fCommercial = 1;
    CERT_CHAIN_POLICY_STATUS status;
    status.pvExtraPolicyStatus = &extra_status;
    // The call succeeds for a faulty chain as well; the verdict is in status.dwError.
    EXPECT_TRUE(CertVerifyCertificateChainPolicy(policy, chain_, &para, &status));
    // Policy names are small integers cast to pointers, so they are compared as pointers and must
    // not be read as text.
    if (policy == CERT_CHAIN_POLICY_AUTHENTICODE) {
      EXPECT_EQ(extra_status.fCommercial, 0);
    }
    return status;
  }

  static std::filesystem::path* folder_;
  static Pki* pki_;
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT leaf_ = nullptr;
  PCCERT_CHAIN_CONTEXT chain_ = nullptr;
};
std::filesystem::path* ChainTest::folder_ = nullptr;
Pki* ChainTest::pki_ = nullptr;

constexpr const char* kCodeSigning = "1.3.6.1.5.5.7.3.3";
constexpr const char* kServerAuth = "1.3.6.1.5.5.7.3.1";
// Waives expiry, so expired_leaf ends at 0 under Authenticode while the base policy reports
// CERT_E_EXPIRED. The revocation bits do not excuse a leaf in the Disallowed folder: revoked_leaf
// expects CERT_E_REVOKED from both policies.
constexpr DWORD kRegSettings =
    WTPF_IGNOREEXPIRATION | WTPF_IGNOREREVOKATION | WTPF_IGNOREREVOCATIONONTS;

struct ChainCase {
  const char* name;
  bool root_trusted;    // root in the ROOT folder
  bool root_alongside;  // root in the certificate's own store
  bool tamper_leaf;     // a flipped bit in the leaf's signature
  bool revoke_leaf;     // leaf in the Disallowed folder
  bool expired;         // chain built two years from now (leaf valid one year)
  const char* usage;
  std::size_t elements;
  DWORD leaf_errors;
  // Expected both on the whole context and on its single simple chain.
  DWORD chain_errors;
  LONG base_error;
  LONG authenticode_error;  // with the registry settings the trust provider passes
  // 0 is the leaf and 1 the root. -1 means no fault, or one not tied to an element, as with the
  // missing issuer in no_root.
  LONG element_index;       // of the base policy's fault
};

class ChainCaseTest : public ChainTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainCaseTest, MarksTheChainAndThePoliciesJudgeIt) {
  const ChainCase& c = GetParam();
  if (c.root_trusted) crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  auto leaf_der = pki_->LeafDer();
  // The signature is the last field of a certificate, so a byte this close to the end belongs to
  // it. The certificate still parses, and only the signature check fails.
  if (c.tamper_leaf) leaf_der[leaf_der.size() - 8] ^= 0x01;
  if (c.revoke_leaf) crypto_testing::AddStoreCertificate(L"Disallowed", leaf_der);
  OpenLeaf(leaf_der, c.root_alongside);
  FILETIME when{};
  if (c.expired) when = ToFileTime(UnixSecondsToFileTime(std::time(nullptr) + 2 * 365 * 86400));
  ASSERT_TRUE(Build(c.usage, c.expired ? &when : nullptr));
  ASSERT_NE(chain_, nullptr);
  ASSERT_EQ(chain_->cChain, 1u);
  const auto* simple = chain_->rgpChain[0];
  // Stops the test on a mismatch, because the element indexing below relies on this count.
  ASSERT_EQ(simple->cElement, c.elements);
  EXPECT_EQ(simple->rgpElement[0]->TrustStatus.dwErrorStatus, c.leaf_errors);
  EXPECT_EQ(chain_->TrustStatus.dwErrorStatus, c.chain_errors);
  EXPECT_EQ(simple->TrustStatus.dwErrorStatus, c.chain_errors);
  EXPECT_EQ(std::vector<std::uint8_t>(simple->rgpElement[0]->pCertContext->pbCertEncoded,
                                      simple->rgpElement[0]->pCertContext->pbCertEncoded +
                                          simple->rgpElement[0]->pCertContext->cbCertEncoded),
            leaf_der);
  if (c.elements == 2) {
    const auto& root = *simple->rgpElement[1];
    // Masked, because other information bits may be set too.
    EXPECT_EQ(root.TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED, CERT_TRUST_IS_SELF_SIGNED);
    EXPECT_EQ(root.pCertContext->cbCertEncoded, pki_->RootDer().size());
  }

  const auto base = Verify(CERT_CHAIN_POLICY_BASE, 0);
  EXPECT_EQ(base.dwError, static_cast<DWORD>(c.base_error));
  EXPECT_EQ(base.lElementIndex, c.element_index);
  // The chain index is 0 whenever an element is blamed and -1 otherwise: untrusted_root gives
  // element 1 in chain 0, no_root gives -1 for both.
  EXPECT_EQ(base.lChainIndex, c.element_index < 0 ? -1 : 0);
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_AUTHENTICODE, kRegSettings).dwError,
            static_cast<DWORD>(c.authenticode_error));
}

// Values follow the field order of ChainCase. untrusted_root and no_root differ in whether the
// root can be found at all: found but untrusted gives two elements, not found gives a partial
// chain of one. The name becomes part of the test name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChainCaseTest,
    ::testing::Values(
        ChainCase{"trusted", true, false, false, false, false, kCodeSigning, 2, 0, 0, 0, 0, -1},
        ChainCase{"untrusted_root", false, true, false, false, false, kCodeSigning, 2, 0,
                  CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDROOT, 1},
        ChainCase{"no_root", false, false, false, false, false, kCodeSigning, 1, 0,
                  CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING, CERT_E_CHAINING, -1},
        ChainCase{"expired_leaf", true, false, false, false, true, kCodeSigning, 2,
                  CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED, 0, 0},
        ChainCase{"revoked_leaf", true, false, false, true, false, kCodeSigning, 2,
                  CERT_TRUST_IS_REVOKED, CERT_TRUST_IS_REVOKED, CERT_E_REVOKED, CERT_E_REVOKED, 0},
        ChainCase{"bad_signature", true, false, true, false, false, kCodeSigning, 2,
                  CERT_TRUST_IS_NOT_SIGNATURE_VALID, CERT_TRUST_IS_NOT_SIGNATURE_VALID,
                  TRUST_E_CERT_SIGNATURE, TRUST_E_CERT_SIGNATURE, 0},
        ChainCase{"wrong_usage", true, false, false, false, false, kServerAuth, 2,
                  CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_TRUST_IS_NOT_VALID_FOR_USAGE,
                  CERT_E_WRONG_USAGE, CERT_E_WRONG_USAGE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChainTest, FlagsWaiveOnlyWhatTheyName) {
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  OpenLeaf(pki_->LeafDer(), false);
  const FILETIME later = ToFileTime(UnixSecondsToFileTime(std::time(nullptr) + 2 * 365 * 86400));
  // This chain has two faults at once, an expired leaf and a usage it was not issued for, so
  // waiving one must leave the other visible. It is built once and judged four times.
  ASSERT_TRUE(Build(kServerAuth, &later));
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_BASE, 0, CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG).dwError,
            static_cast<DWORD>(CERT_E_WRONG_USAGE));
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_BASE, 0,
                   CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG |
                       CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG)
                .dwError,
            0u);
  // The registry setting waives expiry for Authenticode only.
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_BASE, WTPF_IGNOREEXPIRATION,
                   CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG)
                .dwError,
            static_cast<DWORD>(CERT_E_EXPIRED));
  // Same settings and flags as the check before; only the policy differs, and the verdict turns
  // from expired to 0.
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_AUTHENTICODE, WTPF_IGNOREEXPIRATION,
                   CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG)
                .dwError,
            0u);
}

// An intermediate is found in the machine's CA store; without it the chain
// stops short of the root.
TEST_F(ChainTest, IntermediateComesFromTheCaStore) {
  const auto dir = host_root() / "intermediate";
  std::filesystem::create_directories(dir);
  const auto q = [](const std::filesystem::path& p) { return "'" + p.string() + "'"; };
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // openssl reads it. The extension marks the certificate as one that may issue others.
  std::ofstream(dir / "ca.ext") << "basicConstraints=CA:TRUE\n";
  signing_testing::Run("openssl req -newkey rsa:2048 -nodes -keyout " + q(dir / "ca.key") +
                       " -out " + q(dir / "ca.csr") + " -subj '/CN=Test Intermediate'");
  // Signed with the suite's root key. The output is DER in spite of the file's name, which is why
  // the next signing passes -CAform DER.
  signing_testing::Run("openssl x509 -req -in " + q(dir / "ca.csr") + " -CA " +
                       q(*folder_ / "root.pem") + " -CAkey " + q(*folder_ / "root.key") +
                       " -set_serial 7 -days 365 -extfile " + q(dir / "ca.ext") + " -out " +
                       q(dir / "ca.pem") + " -outform DER");
  signing_testing::Run("openssl req -newkey rsa:2048 -nodes -keyout " + q(dir / "leaf.key") +
                       " -out " + q(dir / "leaf.csr") + " -subj '/CN=Deep Signer'");
  signing_testing::Run("openssl x509 -req -in " + q(dir / "leaf.csr") + " -CA " +
                       q(dir / "ca.pem") + " -CAform DER -CAkey " + q(dir / "ca.key") +
                       " -set_serial 8 -days 365 -extfile " + q(*folder_ / "leaf.ext") + " -out " +
                       q(dir / "leaf.der") + " -outform DER");
  const auto intermediate = signing_testing::ReadFile(dir / "ca.pem");
  const auto leaf = signing_testing::ReadFile(dir / "leaf.der");
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  OpenLeaf(leaf, false);

  ASSERT_TRUE(Build(kCodeSigning, nullptr));
  // The root is trusted, yet only the leaf is in the chain, because nothing links the two.
  EXPECT_EQ(chain_->rgpChain[0]->cElement, 1u);
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_AUTHENTICODE, kRegSettings).dwError,
            static_cast<DWORD>(CERT_E_CHAINING));
  CertFreeCertificateChain(chain_);
  // Cleared so that TearDown does not free the chain again if the next Build fails.
  chain_ = nullptr;

  // Added after the first build, so the second one has to notice the change in the store.
  crypto_testing::AddStoreCertificate(L"CA", intermediate);
  ASSERT_TRUE(Build(kCodeSigning, nullptr));
  const auto* simple = chain_->rgpChain[0];
  // Leaf, intermediate, root, in that order; element 1 is therefore the one from the CA store.
  ASSERT_EQ(simple->cElement, 3u);
  EXPECT_EQ(chain_->TrustStatus.dwErrorStatus, CERT_TRUST_NO_ERROR);
  const auto* middle = simple->rgpElement[1]->pCertContext;
  EXPECT_EQ(std::vector<std::uint8_t>(middle->pbCertEncoded,
                                      middle->pbCertEncoded + middle->cbCertEncoded),
            intermediate);
  EXPECT_EQ(Verify(CERT_CHAIN_POLICY_AUTHENTICODE, kRegSettings).dwError, 0u);
}

TEST_F(ChainTest, DuplicateOutlivesTheFirstRelease) {
  crypto_testing::AddStoreCertificate(L"ROOT", pki_->RootDer());
  OpenLeaf(pki_->LeafDer(), false);
  ASSERT_TRUE(Build(kCodeSigning, nullptr));
  PCCERT_CHAIN_CONTEXT copy = CertDuplicateCertificateChain(chain_);
  // A duplicate is the same pointer with one more reference, not a second chain.
  ASSERT_EQ(copy, chain_);
  CertFreeCertificateChain(chain_);
  chain_ = nullptr;
  EXPECT_EQ(crypto_testing::LiveChainCount(), 1u);
  // Reads through to the root's certificate to show that the elements are still there after the
  // first release.
  EXPECT_EQ(copy->rgpChain[0]->rgpElement[1]->pCertContext->cbCertEncoded, pki_->RootDer().size());
  CertFreeCertificateChain(copy);
}

TEST_F(ChainTest, RefusesBadArguments) {
  OpenLeaf(pki_->LeafDer(), false);
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // Its address merely serves as an engine handle that is not null.
  int engine = 0;
  EXPECT_FALSE(
      CertGetCertificateChain(&engine, leaf_, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  EXPECT_FALSE(
      CertGetCertificateChain(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, &chain));
  EXPECT_EQ(chain, nullptr);
  // No root is in any store here, but a partial chain still counts as a successful build and is
  // enough for the policy calls below.
  ASSERT_TRUE(Build(kCodeSigning, nullptr));
  CERT_CHAIN_POLICY_STATUS status;
  EXPECT_FALSE(
      CertVerifyCertificateChainPolicy(reinterpret_cast<const char*>(7), chain_, nullptr, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASE, chain_, nullptr, nullptr));
}

}  // namespace
}  // namespace platform::crypto
