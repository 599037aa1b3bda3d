// velta-svchost <name>: the host of share-process services. Loads the service's
// Parameters\ServiceDll, runs its ServiceMain under the dispatcher and, after
// the stop, unloads it when its DllCanUnloadNow agrees. The service DLL resolves
// the dispatcher calls from this program, which exports them.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/base/environment.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_store.h"

namespace {

using DllCanUnloadNowFunction = HRESULT (*)();

// <root>/run/scm/<name>.host tells whether the DLL was unloaded after the stop.
void WriteHostNote(const std::wstring& name, bool unloaded) {
  std::filesystem::path note = platform::scm::detail::ScmRunDir() /
                               (platform::WideToUtf8(platform::ToLower(name)) + ".host");
  platform::ReplaceStateFile(note, unloaded ? "dll unloaded\n" : "dll kept\n",
                             platform::kOwnerOnlyFileMode);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace platform::scm;
  if (argc != 2) {
    std::fprintf(stderr, "usage: velta-svchost <service name>\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  std::wstring name = platform::Utf8ToWide(argv[1]);
  auto record = detail::ReadService(name);
  if (!record) return static_cast<int>(ERROR_SERVICE_DOES_NOT_EXIST);
  if (record->service_dll.empty()) return static_cast<int>(ERROR_FILE_NOT_FOUND);
  DWORD error = 0;
  auto dll =
      platform::fs::TryToHostPath(platform::ExpandEnvironmentStrings(record->service_dll), &error);
  if (!dll) return static_cast<int>(error);
  void* module = ::dlopen(dll->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    std::fprintf(stderr, "velta-svchost: %s\n", ::dlerror());
    return static_cast<int>(ERROR_MOD_NOT_FOUND);
  }
  auto main_function = reinterpret_cast<LPSERVICE_MAIN_FUNCTIONW>(::dlsym(module, "ServiceMain"));
  if (main_function == nullptr) {
    ::dlclose(module);
    return static_cast<int>(ERROR_PROC_NOT_FOUND);
  }
  SERVICE_TABLE_ENTRYW table[] = {{record->name.c_str(), main_function}, {nullptr, nullptr}};
  DWORD rc = StartServiceCtrlDispatcher(table);

  auto can_unload = reinterpret_cast<DllCanUnloadNowFunction>(::dlsym(module, "DllCanUnloadNow"));
  bool unloaded = false;
  if (can_unload != nullptr && can_unload() == S_OK) {
    ::dlclose(module);
    void* still = ::dlopen(dll->c_str(), RTLD_NOW | RTLD_NOLOAD);
    unloaded = still == nullptr;
    if (still != nullptr) ::dlclose(still);
  }
  WriteHostNote(record->name, unloaded);
  return static_cast<int>(rc);
}
