// The state of the maker's industrial-security endpoint product, when it is
// installed: found through the Windows Installer by its upgrade codes, asked
// through its command-line shell ("zanshell.exe omsinfo <report>"), whose
// UTF-16 JSON report gives the bases version and date and the real-time
// protection state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace VELTA::BL {

struct EppProductRecord {
  std::wstring name = L"JORV";
  std::wstring version;
  std::optional<std::int64_t> bases_version;  // 100-ns units since 1970
  std::optional<std::int64_t> last_update;    // 100-ns units since 1970
  std::int32_t real_time_protection = 0;      // 2 running, 1 starting, 4 stopped, 3 suspended

  bool operator==(const EppProductRecord&) const = default;
};

// Zero or one record; never throws for a missing product or a failing shell.
std::vector<EppProductRecord> EppInformationProvider();

// The report's text after its UTF-16 byte-order mark; empty when the file
// cannot be opened, is no regular file (a link at its path included), is
// larger than kMaxJorvReport or lacks the mark.
inline constexpr std::uint64_t kMaxJorvReport = 1024 * 1024;
std::wstring GetJorvProductInfo(const std::wstring& path);

// Runs the command line and calls `done` only when the process ends with
// exit code 0 within `timeout_ms`. Raises error::win32exception "cannot
// execute process", "cannot get process result" (1460 on time-out),
// "cannot get exit code" or "process return non zero result".
void RunShellProcess(const std::wstring& command_line, const std::function<void()>& done,
                     std::uint32_t timeout_ms = 60000);

// The parts of a report the record uses: "Signature"."Version" and "Last
// update date" ("Never" or "%d-%d-%d %d:%d:%d" local time) and
// "Status"."Real time protection".
void ParseJorvReport(const std::wstring& report, EppProductRecord& record);
// "Running" 2, "Starting" 1, "Stopped" 4, "Suspended" 3, tested in that order.
std::int32_t RealTimeProtectionState(const std::wstring& text);

}  // namespace VELTA::BL
