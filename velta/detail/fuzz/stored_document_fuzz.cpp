// Stored objects (sections, policies, contexts) are read back from files any
// local administrator, an older version or a damaged disk may have changed:
// any file must be refused with an exception or loaded through the checked
// root element into a container that reads like any other.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "extlib/cctool/fuzz/read_all.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "settings/settings_ser/product_settings.h"
#include "velta/detail/storage_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::testing::ScopedHostRoot root;
  static const std::wstring path = [] {
    platform::fs::CreateDirectories(L"C:\\ProgramData\\Velta");
    return std::wstring(L"C:\\ProgramData\\Velta\\fuzz.xml");
  }();
  if (platform::fs::WriteFileBytes(path, data, size) != ERROR_SUCCESS) return 0;
  VELTA::BL::detail::ReadConfigurationFile(path);
  try {
    VELTA::BL::detail::LoadObjectFile(path, L"SelfDefence",
                                      [](const cctool::Serialization::IContainer& container) {
                                        VELTA::Settings::SelfDefenceSettings settings;
                                        VELTA::Settings::Deserialize(settings, container);
                                        fuzz::ReadAll(container);
                                      });
  } catch (const std::exception&) {
  }
  return 0;
}
