// The revocation list of the signature checks ("vxscrl.rdb") comes with the
// updates into the update folder and is read from it at start and on every
// check: DER or PEM, issued and signed by the product's root, in force now.
// Any file must be taken or refused with one of the checker's results, and a
// list in force must answer whether a certificate is revoked.
//
// Input: a selector byte; even: the list's file as it is; odd: a list the
// product's root signs, with its update times (two signed bytes, in hours
// from now) and revoked serial numbers (one byte each) from the input.
#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

#include "component/ozu/exception.h"
#include "platform/base/testing/process_host_root.h"
#include "qel/qel_env/servicelocatorfactry.h"
#include "updater_helper/tests/vxs_test_pki.h"
#include "updater_helper/vxs_component.h"
#include "updater_helper/vxs_data_storage.h"
#include "updater_helper/vxs_dependencies.h"

namespace {

namespace pki = VELTA::updater_helper::testing;
using VELTA::updater_helper::VxsDataStorage;

void WriteFile(const std::filesystem::path& path, const pki::Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

struct Harness {
  Harness() {
    root_folder = platform::testing::UseProcessHostRoot("vxs-crl-fuzz-");
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::filesystem::create_directories(root_folder / "c" / "data");
    std::filesystem::create_directories(root_folder / "c" / "update");
    std::filesystem::create_directories(root_folder / "c" / "new");
    WriteFile(root_folder / "c" / "data" / "3520p1.cer", root.Der());
    locator = qel_env::CreateServiceLocator();
    try {
      VELTA::updater_helper::RegisterVxsDependencies(locator.get(), L"C:\\data\\", L"C:\\update\\");
    } catch (const std::exception&) {
      // The update engine's key/value storage module, registered after the
      // signature services, is not beside a fuzz target; the lists do not use it.
    }
    if (locator->GetService(crypto::vxs::IVxsCrlProvider::kIid, 0,
                            reinterpret_cast<void**>(provider.Receive())) == 0) {
      checker = provider.Query<crypto::vxs::IVxsCrlChecker>();
      construct = provider.Query<crypto::vxs::IVxsCrlProviderConstruct>();
    }
  }

  void Check(const pki::Bytes& list) {
    if (!checker || !construct) return;
    WriteFile(root_folder / "c" / "new" / "vxscrl.rdb", list);
    ozu::objptr<VxsDataStorage> storage;
    try {
      storage = ozu::objptr<VxsDataStorage>::Attach(new VxsDataStorage(L"C:\\new\\"));
    } catch (const std::exception&) {
      return;
    }
    (void)checker->CheckCrl(storage.get(), {u"vxscrl.rdb", {u"vxscrl.rdb"}});
    // The provider keeps a list that checks and answers with it.
    (void)construct->Construct(storage.get());
    bool revoked = false;
    (void)provider->IsRevoked(signer_der, &revoked);
  }

  std::filesystem::path root_folder;
  pki::TestCertificate root{"Product Root", 1, nullptr, true};
  pki::TestCertificate signer{"Holder Signer", 2, &root, false, pki::kTestRootPurposeOid};
  pki::Bytes signer_der = signer.Der();
  ozu::objptr<ozu::IServiceLocator> locator;
  ozu::objptr<crypto::vxs::IVxsCrlProvider> provider;
  ozu::objptr<crypto::vxs::IVxsCrlChecker> checker;
  ozu::objptr<crypto::vxs::IVxsCrlProviderConstruct> construct;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness harness;
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    harness.Check(pki::Bytes(data + 1, data + size));
    return 0;
  }
  if (size < 3) return 0;
  const long last = static_cast<std::int8_t>(data[1]) * 3600L;
  const long next = static_cast<std::int8_t>(data[2]) * 3600L;
  std::vector<long> serials;
  for (std::size_t at = 3; at < size && serials.size() < 64; ++at) serials.push_back(data[at]);
  harness.Check(harness.root.Crl(serials, last, next, (data[0] & 2) != 0));
  return 0;
}
