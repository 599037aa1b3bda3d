// The process's unhandled-exception filter, like SetUnhandledExceptionFilter.
// Linux raises no structured exceptions: the fatal-signal handlers of
// crash_report.h run the filter, and tests call it directly.
#pragma once

#include "platform/base/win_types.h"

namespace platform {

struct EXCEPTION_RECORD {
  DWORD ExceptionCode = 0;
  DWORD ExceptionFlags = 0;
  void* ExceptionAddress = nullptr;
};
struct EXCEPTION_POINTERS {
  EXCEPTION_RECORD* ExceptionRecord = nullptr;
  void* ContextRecord = nullptr;
};
using LPTOP_LEVEL_EXCEPTION_FILTER = LONG (*)(EXCEPTION_POINTERS*);

inline constexpr LONG EXCEPTION_EXECUTE_HANDLER = 1;
inline constexpr LONG EXCEPTION_CONTINUE_SEARCH = 0;

// Installs a filter and returns the previous one.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// Runs the installed filter on an exception code (EXCEPTION_CONTINUE_SEARCH when none).
LONG RunUnhandledExceptionFilter(DWORD exception_code);
// The same with the exception's record and context; async-signal-safe.
LONG RunUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);

}  // namespace platform
