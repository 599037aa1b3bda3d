/*
 * Registers four service classes in a fixed order and then fills in the test roots. CheckStep
 * turns a failing result code into an exception, which ends the sequence at that step. The
 * trusted-root provider is created and registered first but gets its test roots last, because they
 * are read with the signature service, which by then must be obtainable from the same locator. A
 * failure while reading them does not leave LoadTestRoots and only means an empty list.
 */
#include "updater_helper/vxs_dependencies.h"

#include "component/ozu/exception.h"
#include "component/ozu_utils/services.h"
#include "component/vxs/vxs_service.h"
#include "platform/base/time.h"
#include "updater_helper/vxs_component.h"
#include "updater_helper/vxs_data_storage.h"

namespace VELTA::updater_helper {

namespace {

constexpr const char* kDependenciesSource = "updater_helper/vxs_dependencies";
constexpr const char* kTestRootSource = "updater_helper\\vxs_trusted_root_provider";

void CheckStep(ozu::result_t code, int line, const wchar_t* text) {
  if (ozu::Failed(code)) ozu::throw_system_exception(kDependenciesSource, line, code, text);
}

void CheckTestRootStep(ozu::result_t code, int line) {
  if (ozu::Failed(code)) throw ozu::CheckResultFailedException(kTestRootSource, line, code);
}

// The holder's certificates when the signature service vouches for it; an
// empty list on any failure (no test roots are trusted then).
std::vector<std::vector<std::uint8_t>> LoadTestRoots(ozu::IServiceLocator* locator,
                                                     const std::wstring& path) {
  // Filled by the holder loader through its last argument. If a step throws after some
  // certificates were added, they are dropped with this list, since the handler returns a new
  // empty one.
  std::vector<std::vector<std::uint8_t>> roots;
  try {
    ozu::objptr<crypto::vxs::IVxsService> service;
    CheckTestRootStep(locator->GetService(crypto::vxs::IVxsService::kIid, 0,
                                          reinterpret_cast<void**>(service.Receive())),
                      29);
    ozu::objptr<crypto::vxs::ISignatureChecker> checker;
    CheckTestRootStep(service->CreateSignatureVerifier(1, 1, checker.Receive()), 35);
    ozu::objptr<ozu::ITracer> tracer;
    CheckTestRootStep(
        locator->GetService(ozu::ITracer::kIid, 0, reinterpret_cast<void**>(tracer.Receive())), 38);
    // The 64-bit file time is passed in two halves, the low one first: 0x01DB000012345678 goes as
    // 0x12345678 and then 0x01DB0000.
    const std::uint64_t now = platform::CurrentClock()->NowFileTime();
    CheckTestRootStep(crypto::vxs::test_root_loader::LoadTestRootHolder(
                          locator, checker.get(), path, static_cast<std::uint32_t>(now),
                          static_cast<std::uint32_t>(now >> 32), &roots),
                      42);
    return roots;
  } catch (...) {
    return {};
  }
}

}  // namespace

void RegisterVxsDependencies(ozu::IServiceLocator* locator, const std::wstring& data_folder,
                             const std::wstring& update_folder) {
  // The maker's component registers its structure meta-information registry
  // and its hasher factory first; the signature checks here are OpenSSL's and
  // need neither.
  ozu::objptr<VxsTrustedRootProvider> roots;
  // Only a failed allocation gets this step's text; another exception from the constructor passes
  // through unchanged.
  try {
    roots = ozu::objptr<VxsTrustedRootProvider>::Attach(new VxsTrustedRootProvider(data_folder));
  } catch (const std::bad_alloc&) {
    CheckStep(ozu::result::kOutOfMemory, __LINE__,
              L"CreateInstance for trustedRootProvider_ failed.");
  }
  // One object is registered under both interface ids. The local pointer is kept so that
  // SetTestRoots below reaches that same object.
  CheckStep(
      ozu_utils::AddServices(
          locator, kTrustedRootProviderClass,
          {crypto::vxs::trusted_root_provider::IVxsTrustedRootProvider::kIid,
           crypto::vxs::trusted_root_provider::IVxsTestRootProvider::kIid},
          static_cast<crypto::vxs::trusted_root_provider::IVxsTrustedRootProvider*>(roots.get()), 0,
          false, ""),
      __LINE__, L"AddServices for IVxsTrustedRootProvider failed.");

  CheckStep(ozu_utils::AddServicesFromFunction(
                locator, kVxsCrlProviderClass,
                {crypto::vxs::IVxsCrlProvider::kIid, crypto::vxs::IVxsCrlChecker::kIid}, nullptr, 0,
                false, "", GetVxsCrlProviderFactory),
            __LINE__, L"AddServices for IVxsCrlProvider failed.");
  // The hook belongs to the class registered just above and is what brings update_folder in. Both
  // steps throw with the same text, so only the line number tells which of them failed.
  CheckStep(ozu_utils::InstallCreationHook(locator, kVxsCrlProviderClass,
                                           MakeVxsCrlStorageCaller(update_folder).get()),
            __LINE__, L"AddServices for IVxsCrlProvider failed.");

  CheckStep(ozu_utils::AddServicesFromFunction(locator, kVxsSignatureServiceClass,
                                               {crypto::vxs::IVxsService::kIid}, nullptr, 0, false,
                                               "", GetVxsSignatureServiceFactory),
            __LINE__, L"AddServices for IVXSService failed.");

  CheckStep(ozu_utils::AddServicesFromModule(locator, kKeyValueStorageFactoryClass, {0x5B27B9C0u},
                                             nullptr, 0, false, "", L"key_value_storage"),
            __LINE__, L"AddServices for IIndexedKeyValueStorageFactory failed.");

  // LoadTestRoots handles its own failures, so what arrives in this handler comes from building
  // the path or from SetTestRoots.
  try {
    roots->SetTestRoots(LoadTestRoots(locator, data_folder + L"vxs_test_roots.json"));
  } catch (const std::exception&) {
    CheckStep(ozu::result::kUnexpected, __LINE__, L"Cannot set test roots");
  }
}

}  // namespace VELTA::updater_helper
