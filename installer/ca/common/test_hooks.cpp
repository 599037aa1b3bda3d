#include "installer/ca/common/test_hooks.h"

#include <memory>

#include "platform/base/time.h"
#include "platform/module/module.h"

namespace setup::test_hooks {

void TakeProgramClock() {
  using Hook = platform::Clock* (*)();
  auto hook = reinterpret_cast<Hook>(platform::FindProcessSymbol(kClockHook));
  if (hook == nullptr) return;
  // The program owns its clock for the life of the process.
  if (platform::Clock* clock = hook())
    platform::SetClock(std::shared_ptr<platform::Clock>(clock, [](platform::Clock*) {}));
}

void Reached(const wchar_t* point) {
  using Hook = void (*)(const wchar_t*);
  if (auto hook = reinterpret_cast<Hook>(platform::FindProcessSymbol(kPointHook))) hook(point);
}

}  // namespace setup::test_hooks
