#include "qel/qel_env/servicelocatorfactry.h"

#include <filesystem>
#include <vector>

#include "component/ozu/exception.h"
#include "component/ozu_utils/factory.h"
#include "component/ozu_utils/services.h"
#include "logging/channel.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/fs/private_file.h"
#include "qel/interfaces/ids.h"
#include "qel/interfaces/threads.h"
#include "qel/qel_env/service_locator.h"

namespace qel_env {

namespace {

constexpr char kLocatorSource[] = "qel\\qel_env\\servicelocatorfactry";
constexpr char kLocatorChannel[] = "sl";

}  // namespace

bool IsModuleTrusted(const std::wstring& module, std::string* why) {
  if (module.find_first_of(L"\\/") != std::wstring::npos) {
    return platform::fs::IsPrivateFile(module + L".dll", why);
  }
  // Bare module names load from the program's folder, as the module loader
  // looks them up.
  const std::wstring program = platform::GetModuleFileName();
  const auto end = program.find_last_of(L"\\/");
  const std::wstring folder = end == std::wstring::npos ? L"." : program.substr(0, end);
  const std::wstring file = module + L".dll";
  if (folder.size() >= 2 && folder[1] == L':') {
    return platform::fs::IsPrivateFile(folder + L"\\" + file, why);
  }
  return platform::fs::IsPrivateHostFile(std::filesystem::path(folder) / file, why);
}

void RegisterDefaultServices(ozu::IServiceLocator* locator) {
  if (std::string why; !IsModuleTrusted(kDefaultServicesModule, &why)) {
    if (logging::channel_enabled<kLocatorChannel>(200)) {
      logging::channel<kLocatorChannel>().log(
          200, "RegisterDefaultServices: refusing module qv_service: " + why);
    }
    return;
  }
  for (const qel::ids::DefaultService& row : qel::ids::kDefaultServices) {
    if (row.iid_count == 0) {
      ozu_utils::AddClassFromModule(locator, row.class_id, kDefaultServicesModule, false);
    } else {
      const std::vector<ozu::iid_t> iids(row.iids, row.iids + row.iid_count);
      ozu_utils::AddServicesFromModule(locator, row.class_id, iids, nullptr, 0, false, "",
                                       kDefaultServicesModule);
    }
    if (row.class_id == qel::ids::kThreadManagerClass) {
      ozu_utils::AddClassConstructor<ozu::IThreadManagerConstruct>(
          locator, row.class_id, ozu::ThreadManagerSettings{{0x01000000u, 1000}});
    }
  }
  RegisterThreadPool(locator);
}

void RegisterThreadPool(ozu::IServiceLocator* locator) {
  ozu_utils::AddClassConstructor<ozu::IThreadPool1Construct>(locator, qel::ids::kThreadPoolClass,
                                                             ozu::ThreadPoolParams{});
}

ozu::objptr<ozu::IServiceLocator> CreateServiceLocator() {
  ozu_utils::SLocImpl* made = nullptr;
  if (const ozu::result_t code = ozu_utils::CreateHostObject(nullptr, &made); ozu::Failed(code)) {
    ozu::throw_system_exception(kLocatorSource, 8, code,
                                L"Can not create REZI::QEL::ServiceLocator");
  }
  auto created = ozu::objptr<ozu_utils::SLocImpl>::Attach(made);
  RegisterDefaultServices(static_cast<ozu::IServiceLocator*>(made));
  ozu::objptr<ozu::IServiceLocator> locator;
  if (const ozu::result_t code = made->QueryInterface(ozu::IServiceLocator::kIid,
                                                      reinterpret_cast<void**>(locator.Receive()));
      ozu::Failed(code)) {
    ozu::throw_system_exception(kLocatorSource, 10, code,
                                L"QueryInterface failed: ozu::IServiceLocator");
  }
  return locator;
}

}  // namespace qel_env
