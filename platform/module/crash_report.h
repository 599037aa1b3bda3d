// What a crash leaves behind on this system: fatal signals (SEGV, BUS, ILL,
// FPE, ABRT) become structured exceptions that run the process's unhandled-
// exception filter on an alternate stack, after which the signal is raised
// again with its default action. The crash report stands in for a Windows
// minidump: exception, thread, registers, back trace and memory map, never
// memory contents (they would carry secrets). Everything the crash path needs
// that allocates is prepared ahead, so the writing itself is
// async-signal-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/win_types.h"
#include "platform/module/crash_filter.h"

namespace platform {

// The exception codes the signals stand for: SIGSEGV 0xC0000005, SIGBUS
// 0xC0000006, SIGILL 0xC000001D, SIGFPE 0xC0000094 (integer) or 0xC0000090
// (floating point), SIGABRT 0x40000015; 0 for another signal.
DWORD ExceptionCodeForSignal(int signal, int signal_code);

// Catches the fatal signals from now on; Uninstall puts back what was there.
void InstallFatalSignalHandlers();
void UninstallFatalSignalHandlers();

// The file name's "MM.DD_hh.mm" part of a local time in seconds since 1970.
std::array<char, 12> CrashTimeText(std::int64_t local_seconds);

class CrashReportWriter {
 public:
  // The report goes to <folder>\<prefix>MM.DD_hh.mm<suffix>, the time being
  // the platform clock's local time; the clock's distance to the system time
  // and the UTC offset are taken now. An empty folder writes nothing.
  void Prepare(std::wstring_view windows_folder, std::string_view prefix, std::string_view suffix);
  void Clear();
  // Writes the report of the exception on the calling thread: created 0600
  // when missing, never truncated. False when nothing was prepared or the file
  // cannot be opened.
  bool Write(const EXCEPTION_POINTERS* pointers) const;

 private:
  static constexpr std::size_t kPathMax = 4096;
  char folder_[kPathMax] = {};
  char prefix_[256] = {};
  char suffix_[256] = {};
  std::int64_t shift_seconds_ = 0;  // platform clock - system clock + UTC offset
  bool ready_ = false;
};

// The same report of another process (or this one), read from /proc: its
// threads and memory map. ERROR_INVALID_PARAMETER for a process that is not
// there, as OpenProcess answers; ERROR_ACCESS_DENIED when it cannot be read.
DWORD WriteProcessReport(std::wstring_view windows_file, DWORD process_id);

}  // namespace platform
