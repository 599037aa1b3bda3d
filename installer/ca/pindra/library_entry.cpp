// What the library does when the installer loads it.
#include <dlfcn.h>

#include <exception>

#include "platform/base/debug_output.h"
#include "platform/base/os_identity.h"
#include "velta/detail/storage_api.h"

namespace {

// DLL_PROCESS_ATTACH.
__attribute__((constructor)) void OnProcessAttach() {
  try {
    if (platform::GetOsIdentity().major_version < 6) {
      // Old systems unload a custom-action library under a running thread:
      // keep it loaded for the life of the process.
      Dl_info info{};
      if (::dladdr(reinterpret_cast<void*>(&OnProcessAttach), &info) == 0 ||
          ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) == nullptr) {
        platform::OutputDebugStringA("Pindra module was not pinned\n");
      }
    }
    // Every path the actions compute with VELTAAPPDATA resolves to the
    // product's data folder, as in the main service.
    VELTA::BL::SetProductDataFolderVariable();
  } catch (const std::exception&) {
    // The loader is never told.
  }
}

}  // namespace
