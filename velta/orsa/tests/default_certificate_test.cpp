/*
 * Drives FindOrCreateDefaultClientCertificate against a certificate store kept as files under the
 * test's host root. Each outcome is checked from up to three sides: the returned certificate, what
 * the openssl tool reads in the stored DER file, and the log records captured from "bl". The
 * capture runs from SetUp to TearDown, so a log count covers the whole test, including earlier
 * calls in it. The tests set the scene by deleting a key container, turning off SHA-2 signatures
 * or creating a registry key before the call.
 */
#include "velta/orsa/default_certificate.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/cert_create.h"
#include "platform/crypto/wincrypt.h"
#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {
namespace {

namespace pc = platform::crypto;

class DefaultCertificateTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The returned logger is discarded; the call is made for its effect alone, before the capture
    // on "bl" opens.
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
  }
  void TearDown() override {
    // One test turns SHA-2 off through a free function, not through the fixture. Resetting it here
    // works even after a failed ASSERT, since gtest still runs TearDown; a reset at the end of
    // that test would be skipped.
    pc::crypto_testing::SetSha2SignaturesSupported(true);
    // Released by hand, in the reverse order of SetUp: as a member it would otherwise live on past
    // the base class's TearDown.
    capture_.reset();
    HostRootTest::TearDown();
  }

  std::filesystem::path StoreFolder() const {
    return host_root() / "certstore" / "LocalMachine" / "MY";
  }
  // The certificate files the personal store holds.
  std::vector<std::filesystem::path> StoredCertificates() const {
    std::vector<std::filesystem::path> files;
    // A store that was never written to has no folder, and directory_iterator throws on a missing
    // path. It counts as empty instead.
    if (!std::filesystem::exists(StoreFolder())) return files;
    for (const auto& entry : std::filesystem::directory_iterator(StoreFolder()))
      if (entry.path().extension() == ".cer") files.push_back(entry.path());
    return files;
  }
  // What openssl reads in the store's only certificate file.
  std::string OpenSslText() const {
    const auto files = StoredCertificates();
    // With no file or several there is nothing definite to read. The sentence returned instead
    // matches none of the expected fragments, so the caller's check fails and prints the count.
    if (files.size() != 1) return "store holds " + std::to_string(files.size()) + " certificates";
    // 2>&1 folds openssl's error messages into the text, so a file it cannot parse shows its
    // reason in the failed expectation.
    const std::string command =
        "openssl x509 -inform DER -noout -text -in '" + files[0].string() + "' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      std::array<char, 4096> buffer;
      while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        out.append(buffer.data(), n);
      ::pclose(pipe);
    }
    return out;
  }
  // Not a digest but the whole encoded certificate, so equal results mean byte-identical
  // certificates. The pointer must not be null.
  static std::string Thumbprint(const CertificatePtr& certificate) {
    return std::string(reinterpret_cast<const char*>(certificate->pbCertEncoded),
                       certificate->cbCertEncoded);
  }

  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

// Looks for fragments of openssl's printed form, so the spacing, as in "CN = ", has to match what
// the tool prints. Subject and issuer carry the same name. `bits` is enclosed by "(" and " bit)",
// so "1024" cannot match part of a longer number.
void ExpectCertificate(const std::string& text, const char* algorithm, const char* bits) {
  EXPECT_NE(text.find("Subject: CN = Lumetrica Ostrel Agent"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Lumetrica Ostrel Agent"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(std::string("Signature Algorithm: ") + algorithm), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("Public-Key: (") + bits + " bit)"), std::string::npos) << text;
}

TEST_F(DefaultCertificateTest, AMissingCertificateIsMadeAddedToThePersonalStoreAndFoundAgain) {
  const CertificatePtr made = FindOrCreateDefaultClientCertificate();
  ASSERT_NE(made, nullptr);
  ExpectCertificate(OpenSslText(), "sha256WithRSAEncryption", "2048");
  // The status tells two cases apart: 0x57 when nothing has been made yet, 0x8009000D in the next
  // test, where the certificate exists but its key container is gone.
  EXPECT_EQ(capture_->sink().Count("300 OrsaServer client certificate 'Lumetrica Ostrel Agent' "
                                   "private key not found: status=0x57"),
            1u);
  EXPECT_EQ(capture_->sink().Count("200 OrsaServer default client certificate 'Lumetrica Ostrel "
                                   "Agent': "),
            1u);
  EXPECT_EQ(capture_->sink().Count("500 Default OrsaServer client certificate 'Lumetrica Ostrel "
                                   "Agent' has been created: keySize=2048"),
            1u);

  const CertificatePtr found = FindOrCreateDefaultClientCertificate();
  ASSERT_NE(found, nullptr);
  // A newly made certificate would bear the same subject, so only the bytes show that the first
  // one was reused.
  EXPECT_EQ(Thumbprint(found), Thumbprint(made));
  EXPECT_EQ(capture_->sink().Count("400 OrsaServer client certificate 'Lumetrica Ostrel Agent' "
                                   "private key was found"),
            1u);
  EXPECT_EQ(capture_->sink().Count("500 Default orsaServer client certificate 'Lumetrica Ostrel "
                                   "Agent' has been found"),
            1u);
  EXPECT_EQ(StoredCertificates().size(), 1u);

  // Its key lives in a machine container only the service's account reads.
  const auto keys = host_root() / "crypto" / "MachineKeys";
  // Stops the test here if the folder is missing, because the iterator below would throw.
  ASSERT_TRUE(std::filesystem::exists(keys));
  std::size_t containers = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(keys)) {
    if (!entry.is_regular_file()) continue;
    ++containers;
    const auto permissions = std::filesystem::status(entry.path()).permissions();
    // Keeps only the group and other bits: mode 0600 leaves none and passes, 0640 leaves group
    // read and fails.
    EXPECT_EQ(
        permissions & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
        std::filesystem::perms::none)
        << entry.path();
  }
  // Without this, an empty tree would pass, as the loop would have checked nothing.
  EXPECT_GE(containers, 1u);
}

TEST_F(DefaultCertificateTest, ACertificateWithoutItsKeyIsDeletedAndMadeAgain) {
  const std::string first = Thumbprint(FindOrCreateDefaultClientCertificate());
  pc::HCRYPTPROV provider = 0;
  // With CRYPT_DELETEKEYSET the call deletes the container named after the subject instead of
  // opening it, so `provider` holds no handle to release. The certificate stays in the store
  // without its key.
  ASSERT_TRUE(pc::CryptAcquireContextW(&provider, kDefaultClientCertificateSubject,
                                       L"Microsoft Enhanced Cryptographic Provider v1.0",
                                       pc::PROV_RSA_FULL,
                                       pc::CRYPT_DELETEKEYSET | pc::CRYPT_MACHINE_KEYSET));
  const CertificatePtr again = FindOrCreateDefaultClientCertificate();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(Thumbprint(again), first);
  EXPECT_EQ(capture_->sink().Count("300 OrsaServer client certificate 'Lumetrica Ostrel Agent' "
                                   "private key not found: status=0x8009000D"),
            1u);
  EXPECT_EQ(StoredCertificates().size(), 1u);  // the keyless one is gone
  ExpectCertificate(OpenSslText(), "sha256WithRSAEncryption", "2048");
}

TEST_F(DefaultCertificateTest, AProviderWithoutSha256GivesASha1CertificateOf1024Bits) {
  pc::crypto_testing::SetSha2SignaturesSupported(false);
  ASSERT_NE(FindOrCreateDefaultClientCertificate(), nullptr);
  ExpectCertificate(OpenSslText(), "sha1WithRSAEncryption", "1024");
  // One call logs both a failure and a success: the first attempt is refused, then a 1024-bit
  // certificate is made.
  EXPECT_EQ(capture_->sink().Count("300 Default orsaServer client certificate 'Lumetrica Ostrel "
                                   "Agent' not created: "),
            1u);
  EXPECT_EQ(capture_->sink().Count("has been created: keySize=1024"), 1u);
}

TEST_F(DefaultCertificateTest, AnotherVendorsProviderTakesKeysOf1024Bits) {
  namespace reg = platform::registry;
  // The key's existence alone matters: no value is written to it. Only the key size drops to 1024;
  // the signature stays SHA-256, unlike in the test above.
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Crypto Pro\\Cryptography", 0,
                                reg::KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  reg::RegCloseKey(key);
  ASSERT_NE(FindOrCreateDefaultClientCertificate(), nullptr);
  ExpectCertificate(OpenSslText(), "sha256WithRSAEncryption", "1024");
}

}  // namespace
}  // namespace VELTA::BL
