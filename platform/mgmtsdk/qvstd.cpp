#include "platform/mgmtsdk/qvstd.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/base/debug_output.h"
#include "platform/base/text.h"
#include "platform/base/time.h"

namespace QVSTD {

long QVSTD_InterlockedIncrement(volatile long* value) {
  return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}

long QVSTD_InterlockedDecrement(volatile long* value) {
  return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}

SharedRuntime& Runtime() {
  static SharedRuntime* const runtime = [] {
    if (void* shared = ::dlsym(RTLD_DEFAULT, "QVSTD_shared_runtime")) {
      return static_cast<SharedRuntime*>(shared);
    }
    static SharedRuntime own;
    return &own;
  }();
  return *runtime;
}

void assertion_check(bool condition, const char* text, const char* file, int line) {
  if (condition) return;
  platform::OutputDebugStringA(std::string("QVSTD assertion failed: ") + (text ? text : "") +
                               " at " + (file ? file : "") + ":" + std::to_string(line) + "\n");
}

}  // namespace QVSTD

wchar_t* QVSTD_AllocWSTR(const wchar_t* text) {
  if (text == nullptr) return nullptr;
  const std::size_t length = std::wcslen(text);
  auto* copy = new wchar_t[length + 1];
  std::wmemcpy(copy, text, length + 1);
  return copy;
}

void QVSTD_FreeWSTR(wchar_t* text) {
  delete[] text;
}

wchar_t** QVSTD_AllocArrayWSTR(std::size_t count) {
  auto** items = new wchar_t*[count == 0 ? 1 : count];
  for (std::size_t i = 0; i < count; ++i) items[i] = nullptr;
  return items;
}

void QVSTD_FreeArrayWSTR(wchar_t** items, std::size_t count) {
  if (items == nullptr) return;
  for (std::size_t i = 0; i < count; ++i) QVSTD_FreeWSTR(items[i]);
  delete[] items;
}

QVSTD::precise_time_t QVSTD_GetPreciseTime() {
  const std::int64_t offset = QVSTD::Runtime().clock_offset_ms.load() * 10'000;
  const std::uint64_t now =
      platform::CurrentClock()->NowFileTime() + static_cast<std::uint64_t>(offset);
  QVSTD::precise_time_t time;
  if (now < platform::kFileTimeUnixEpoch) return time;
  const std::uint64_t since_epoch = now - platform::kFileTimeUnixEpoch;
  time.seconds = static_cast<std::int64_t>(since_epoch / 10'000'000u);
  time.milliseconds = static_cast<std::uint32_t>((since_epoch % 10'000'000u) / 10'000u);
  return time;
}

std::wstring QVSTD_A2WHelper(const char* text) {
  if (text == nullptr) return {};
  return platform::MultiByteToWide(platform::CP_ACP, text);
}
