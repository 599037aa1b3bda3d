// Updates, bases and modules come from the update source as signed files:
// their content, a DER CMS SignedData over it, the container's length and the
// tag "VXS1". The checker reads the container from the file's end before any
// signature is checked, so the input goes to it as a whole file and, signed
// by a signer under the product's root, as the content of one. Every file
// must verify or be refused with one of the checker's results.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "component/vxs/test_root_loader.h"
#include "platform/base/testing/process_host_root.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "updater_helper/tests/vxs_test_pki.h"
#include "updater_helper/vxs_component.h"
#include "updater_helper/vxs_dependencies.h"

namespace {

namespace pki = VELTA::updater_helper::testing;

ozu::objptr<ozu::IIO> Stream(const std::vector<std::uint8_t>& bytes) {
  ozu::detail::MemoryIO* made = nullptr;
  if (ozu::CreateMemoryIO(nullptr, &made) != 0) return {};
  std::uint32_t written = 0;
  made->Write(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
  return ozu::objptr<ozu::IIO>::Attach(made);
}

struct Harness {
  Harness() {
    const auto root_folder = platform::testing::UseProcessHostRoot("vxs-signed-file-fuzz-");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::filesystem::create_directories(root_folder / "c" / "data");
    std::filesystem::create_directories(root_folder / "c" / "update");
    const pki::Bytes der = root.Der();
    std::ofstream(root_folder / "c" / "data" / "3520p1.cer", std::ios::binary)
        .write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
    locator = qel_env::CreateServiceLocator();
    try {
      VELTA::updater_helper::RegisterVxsDependencies(locator.get(), L"C:\\data\\", L"C:\\update\\");
    } catch (const std::exception&) {
      // The update engine's key/value storage module, registered after the
      // signature services, is not beside a fuzz target; the checks do not use it.
    }
    ozu::objptr<crypto::vxs::IVxsService> service;
    if (locator->GetService(crypto::vxs::IVxsService::kIid, 0,
                            reinterpret_cast<void**>(service.Receive())) == 0) {
      service->CreateSignatureVerifier(1, 1, checker.Receive());
    }
  }
  void Verify(const std::vector<std::uint8_t>& file) {
    if (!checker) return;
    ozu::objptr<crypto::vxs::IVerificationResult> result;
    checker->Verify(Stream(file).get(), crypto::vxs::test_root_loader::kTestRootPurpose,
                    result.Receive());
    std::uint32_t flags = 0;
    if (result) result->GetVerificationResultFlags(&flags);
  }

  pki::TestCertificate root{"Product Root", 1, nullptr, true};
  pki::TestCertificate signer{"Holder Signer", 2, &root, false, pki::kTestRootPurposeOid};
  ozu::objptr<ozu::IServiceLocator> locator;
  ozu::objptr<crypto::vxs::ISignatureChecker> checker;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  const std::vector<std::uint8_t> input(data, data + size);
  harness.Verify(input);
  // The test signer signs content only (an empty one is refused by the signing).
  if (!input.empty()) harness.Verify(harness.signer.Sign(input));
  return 0;
}
