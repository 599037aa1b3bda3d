// The update indexes of the tests, signed as the product takes them: the
// product's root in the data folder ("3520p1.cer") and a signer of update
// indexes under it.
#pragma once

#include <openssl/sha.h>

#include <string>

#include "updater_helper/tests/vxs_test_pki.h"
#include "velta/updates/tests/bases_test_support.h"

namespace VELTA::BL::testing {

inline std::string Sha256Text(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0x0F]);
  }
  return text;
}

class IndexSigning {
 public:
  using TestCertificate = updater_helper::testing::TestCertificate;

  IndexSigning()
      : root_("Product Root", 1, nullptr, true),
        signer_("Update Index Signer", 2, &root_, false,
                updater_helper::testing::kUpdateIndexPurposeOid) {}

  // The product's root where the signature component finds it.
  void InstallRoot(const std::wstring& data_folder) const {
    const auto der = root_.Der();
    WriteText(data_folder + L"3520p1.cer", std::string(der.begin(), der.end()));
  }
  std::string Sign(const std::string& index) const { return SignWith(signer_, index); }
  static std::string SignWith(const TestCertificate& signer, const std::string& index) {
    const auto file = signer.Sign(updater_helper::testing::Bytes(index.begin(), index.end()));
    return std::string(file.begin(), file.end());
  }
  const TestCertificate& root() const { return root_; }
  const TestCertificate& signer() const { return signer_; }

 private:
  TestCertificate root_;
  TestCertificate signer_;
};

}  // namespace VELTA::BL::testing
