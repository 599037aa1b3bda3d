#include "installer/ca/common/test_hooks.h"

#include <dlfcn.h>

#include <memory>

#include "platform/base/time.h"

namespace setup::test_hooks {

void TakeProgramClock() {
  using Hook = platform::Clock* (*)();
  auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, kClockHook));
  if (hook == nullptr) return;
  // The program owns its clock for the life of the process.
  if (platform::Clock* clock = hook())
    platform::SetClock(std::shared_ptr<platform::Clock>(clock, [](platform::Clock*) {}));
}

void Reached(const wchar_t* point) {
  using Hook = void (*)(const wchar_t*);
  if (auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, kPointHook))) hook(point);
}

}  // namespace setup::test_hooks
