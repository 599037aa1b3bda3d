#include "component/ozu/object.h"

namespace ozu::module {

namespace {
std::atomic<std::int32_t> g_objects{0};
}

std::int32_t ObjectCount() {
  return g_objects.load();
}
void IncrementObjectCount() {
  ++g_objects;
}
void DecrementObjectCount() {
  --g_objects;
}
bool CanUnloadNow() {
  return g_objects.load() == 0;
}

}  // namespace ozu::module
