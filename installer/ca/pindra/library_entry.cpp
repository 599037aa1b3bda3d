// What the library does when the installer loads it.
#include <exception>

#include "installer/ca/common/test_hooks.h"
#include "platform/base/debug_output.h"
#include "platform/base/os_identity.h"
#include "platform/module/module.h"
#include "velta/detail/storage_api.h"

namespace {

// DLL_PROCESS_ATTACH.
__attribute__((constructor)) void OnProcessAttach() {
  try {
    if (platform::GetOsIdentity().major_version < 6) {
      // Old systems unload a custom-action library under a running thread:
      // keep it loaded for the life of the process.
      if (!platform::PinModuleOf(reinterpret_cast<const void*>(&OnProcessAttach)))
        platform::OutputDebugStringA("Pindra module was not pinned\n");
    }
    // Every path the actions compute with VELTAAPPDATA resolves to the
    // product's data folder, as in the main service.
    VELTA::BL::SetProductDataFolderVariable();
    // A test program that loads the library lends it its clock.
    setup::test_hooks::TakeProgramClock();
  } catch (const std::exception&) {
    // The loader is never told.
  }
}

}  // namespace
