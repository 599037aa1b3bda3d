// Test support of the user-mode API monitor: a sensor driver that keeps
// process flags and answers with the process records a test gives it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/sensor_api.h"

namespace VELTA::BL::ummon_testing {

using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// The driver side the monitor uses: per-process flags, process records and
// the running processes.
class FlagSensor : public Kernel::ISensorProcess {
 public:
  std::vector<ProcessPtr> EnumerateProcesses() override {
    std::lock_guard lock(mutex);
    return running;
  }
  ProcessPtr QueryProcessInformation(DWORD pid) override {
    auto it = records.find(pid);
    return it == records.end() ? nullptr : it->second;
  }
  std::vector<Kernel::ProcessListElement> QueryProcessList() override { return {}; }
  HRESULT TerminateProcess(DWORD, DWORD, bool) override { return S_OK; }
  bool ResumeProcess(DWORD) override { return true; }
  bool SuspendProcess(DWORD) override { return true; }
  std::uint64_t QueryProcessFlags(DWORD pid) override {
    std::lock_guard lock(mutex);
    return flags[pid];
  }
  bool SetProcessFlags(DWORD pid, std::uint64_t value) override {
    std::lock_guard lock(mutex);
    flags[pid] = value;
    return true;
  }
  void SetConfigFlags(std::uint64_t) override {}
  std::uint64_t QueryConfigFlags() override { return 0; }
  std::vector<std::wstring> QueryProcessEnvironment(DWORD) override { return {}; }
  void SetFileControlFlags(const wchar_t*, std::uint64_t, std::uint64_t*, std::uint64_t*) override {}
  void RemoveFileControlFlags(const wchar_t*) override {}
  void UpdateFileControlFlagsRevision() override {}
  void QueryFileControlFlagsRevision(std::uint64_t*) override {}

  std::mutex mutex;
  std::map<DWORD, std::uint64_t> flags;
  std::map<DWORD, ProcessPtr> records;
  std::vector<ProcessPtr> running;
};

inline ProcessPtr Record(std::uint32_t pid, std::uint64_t upid, const std::wstring& path,
                         const std::wstring& command_line, std::uint64_t parent_upid = 0) {
  return std::make_shared<system_audit::runtime_process_info>(
      pid, upid, path, L"S-1-5-18", std::vector<std::uint8_t>(16, 1),
      std::vector<std::uint8_t>(32, 2), command_line, 1, 0, std::vector<std::uint8_t>{}, 0, 1, 0,
      2, 0, 4, parent_upid, L"", L"", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"");
}

}  // namespace VELTA::BL::ummon_testing
