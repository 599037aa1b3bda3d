#include "nelmor/testing/nelmor_library.h"

#include <stdexcept>
#include <string>

#include "platform/module/module.h"

namespace nelmor::testing {

namespace {
using Action = UINT (*)(platform::msi::MSIHANDLE);
}  // namespace

NelmorLibrary::NelmorLibrary() : module_(platform::LoadLibrary(L"nelmor.dll")) {
  if (!module_) throw std::runtime_error("nelmor.dll cannot be loaded");
  // One reference stays for the life of the program: the host's platform
  // layers linked into the library set up process-wide objects when it is
  // loaded, which an unload would leave behind unreachable.
  static const bool resident = platform::LoadLibrary(L"nelmor.dll") != nullptr;
  (void)resident;
}

NelmorLibrary::~NelmorLibrary() {
  platform::FreeLibrary(static_cast<platform::HMODULE>(module_));
}

bool NelmorLibrary::Exports(const char* name) const {
  return platform::GetProcAddress(static_cast<platform::HMODULE>(module_), name) != nullptr;
}

UINT NelmorLibrary::Call(const char* name, platform::msi::MSIHANDLE install) const {
  const auto action =
      platform::GetProcAddressAs<Action>(static_cast<platform::HMODULE>(module_), name);
  if (!action) throw std::runtime_error(std::string("nelmor.dll does not export ") + name);
  return action(install);
}

}  // namespace nelmor::testing
