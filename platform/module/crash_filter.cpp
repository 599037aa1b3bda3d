#include "platform/module/crash_filter.h"

#include <atomic>

namespace platform {

namespace {
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> g_filter{nullptr};
}

LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
  return g_filter.exchange(filter);
}

LONG RunUnhandledExceptionFilter(DWORD exception_code) {
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  if (filter == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  EXCEPTION_RECORD record;
  record.ExceptionCode = exception_code;
  EXCEPTION_POINTERS pointers;
  pointers.ExceptionRecord = &record;
  return filter(&pointers);
}

LONG RunUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
  LPTOP_LEVEL_EXCEPTION_FILTER filter = g_filter.load();
  return filter == nullptr ? EXCEPTION_CONTINUE_SEARCH : filter(pointers);
}

}  // namespace platform
