#include "tool/dbghelp/minidump.h"

#include "platform/module/crash_report.h"
#include "tool/system/error.h"

namespace tool::dbghelp {

void write_process_minidump(const std::wstring& file_name, DWORD process_id, DWORD) {
  if (DWORD rc = platform::WriteProcessReport(file_name, process_id); rc != ERROR_SUCCESS)
    error::throw_win32_error(rc, "tool\\dbghelp\\minidump", __LINE__, "MiniDumpWriteDump failed");
}

}  // namespace tool::dbghelp
