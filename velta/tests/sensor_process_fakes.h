// Test stand-ins of the sensor driver's process side.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tool/system_audit/runtime_process_info.h"
#include "velta/sensor_api.h"

namespace VELTA::BL::testing {

// Every command succeeds and every query answers empty: tests override what
// they look at.
class StubSensor : public Kernel::ISensorProcess {
 public:
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() override {
    return {};
  }
  // Null stands for a process the driver does not know.
  std::shared_ptr<system_audit::runtime_process_info> QueryProcessInformation(DWORD) override {
    return nullptr;
  }
  std::vector<Kernel::ProcessListElement> QueryProcessList() override { return {}; }
  HRESULT TerminateProcess(DWORD, DWORD, bool) override { return S_OK; }
  bool ResumeProcess(DWORD) override { return true; }
  bool SuspendProcess(DWORD) override { return true; }
  std::uint64_t QueryProcessFlags(DWORD) override { return 0; }
  bool SetProcessFlags(DWORD, std::uint64_t) override { return true; }
  void SetConfigFlags(std::uint64_t) override {}
  std::uint64_t QueryConfigFlags() override { return 0; }
  std::vector<std::wstring> QueryProcessEnvironment(DWORD) override { return {}; }
  // The output parameters are left untouched, so a caller sees whatever it put there before the
  // call. QueryFileControlFlagsRevision behaves the same.
  void SetFileControlFlags(const wchar_t*, std::uint64_t, std::uint64_t*, std::uint64_t*) override {}
  void RemoveFileControlFlags(const wchar_t*) override {}
  void UpdateFileControlFlagsRevision() override {}
  void QueryFileControlFlagsRevision(std::uint64_t*) override {}
};

// A driver that keeps per-process flags and answers with the process records,
// running processes and environments a test gives it.
class FlagSensor : public StubSensor {
 public:
  using ProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

  std::vector<ProcessPtr> EnumerateProcesses() override {
    std::lock_guard lock(mutex);
    // Returns a copy of the list made under the lock, but the records themselves are shared with
    // the test.
    return running;
  }
  ProcessPtr QueryProcessInformation(DWORD pid) override {
    std::lock_guard lock(mutex);
    // Uses find so that asking for an unknown pid adds no entry.
    auto it = records.find(pid);
    return it == records.end() ? nullptr : it->second;
  }
  // Takes no lock itself: Flags locks the mutex, which is not recursive, so locking here too would
  // deadlock.
  std::uint64_t QueryProcessFlags(DWORD pid) override { return Flags(pid); }
  bool SetProcessFlags(DWORD pid, std::uint64_t value) override {
    std::lock_guard lock(mutex);
    // Replaces the whole value; bits set earlier are not merged in.
    flags[pid] = value;
    return true;
  }
  std::vector<std::wstring> QueryProcessEnvironment(DWORD pid) override {
    std::lock_guard lock(mutex);
    auto it = environment.find(pid);
    return it == environment.end() ? std::vector<std::wstring>{} : it->second;
  }

  std::uint64_t Flags(DWORD pid) {
    std::lock_guard lock(mutex);
    // An unknown pid reads as 0 and gets an entry in the map, so even this read modifies it and
    // needs the lock.
    return flags[pid];
  }

  // Guards the four containers below. A test that touches them while other threads use the sensor
  // must hold it, and must release it before calling a method of this class.
  std::mutex mutex;
  std::map<DWORD, std::uint64_t> flags;
  // Independent of the running list: a process can have a record without being enumerated, and the
  // reverse.
  std::map<DWORD, ProcessPtr> records;
  std::vector<ProcessPtr> running;
  std::map<DWORD, std::vector<std::wstring>> environment;
};

}  // namespace VELTA::BL::testing
