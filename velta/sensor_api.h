// The service's typed interface to the sensor driver: process lists and
// records, suspend, resume and terminate, per-process and global flags, and
// file control flags. Loads the driver when it is built. Every operation is
// one or two driver commands on the object's own client; most failures become
// a line in the "bl" log and a neutral result.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

struct QvcommClient;

namespace system_audit {
class runtime_process_info;
namespace ioc {
class process_memory;
}
}

namespace VELTA::BL::Kernel {

// One process of the driver's list (24 bytes, four-byte aligned).
struct ProcessListElement {
  std::uint32_t pid = 0;
  std::uint32_t creation_time_low = 0;
  std::uint32_t creation_time_high = 0;
  std::uint32_t zero = 0;
  std::uint64_t unique_pid = 0;
};
static_assert(sizeof(ProcessListElement) == 24);

class ISensorProcess {
 public:
  virtual std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() = 0;
  virtual std::shared_ptr<system_audit::runtime_process_info> QueryProcessInformation(
      DWORD pid) = 0;
  virtual std::vector<ProcessListElement> QueryProcessList() = 0;
  virtual HRESULT TerminateProcess(DWORD pid, DWORD exit_status, bool forced) = 0;
  virtual bool ResumeProcess(DWORD pid) = 0;
  virtual bool SuspendProcess(DWORD pid) = 0;
  virtual std::uint64_t QueryProcessFlags(DWORD pid) = 0;
  virtual bool SetProcessFlags(DWORD pid, std::uint64_t flags) = 0;
  // Adds bits to the process's flags: the read and the write back happen
  // under one process-wide lock, so two callers adding different bits never
  // lose each other's. The result of the write.
  virtual bool OrProcessFlags(DWORD pid, std::uint64_t bits);
  // Takes bits off the process's flags, under the same lock.
  virtual bool ClearProcessFlags(DWORD pid, std::uint64_t bits);
  virtual void SetConfigFlags(std::uint64_t flags) = 0;
  virtual std::uint64_t QueryConfigFlags() = 0;
  virtual std::vector<std::wstring> QueryProcessEnvironment(DWORD pid) = 0;
  virtual void SetFileControlFlags(const wchar_t* file_name, std::uint64_t flags,
                                   std::uint64_t* previous, std::uint64_t* second) = 0;
  virtual void RemoveFileControlFlags(const wchar_t* file_name) = 0;
  virtual void UpdateFileControlFlagsRevision() = 0;
  virtual void QueryFileControlFlagsRevision(std::uint64_t* revision) = 0;
  // Other processes' memory through the driver, for the IOC process term;
  // none without a driver connection.
  virtual std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() { return nullptr; }
  virtual ~ISensorProcess() = default;
};

class SensorApi : public ISensorProcess {
 public:
  // Loads the driver (a failure is logged only), connects and logs the
  // sensor information. Without a connection every command fails with
  // E_INVALIDARG and is logged.
  SensorApi();
  ~SensorApi() override;
  SensorApi(const SensorApi&) = delete;
  SensorApi& operator=(const SensorApi&) = delete;

  // The file a driver's or service's configured image path names: a leading
  // "\SystemRoot" becomes "%SystemRoot%", a leading "%SystemRoot%" is then
  // expanded with the process environment, and a leading "\??\" removed
  // (each prefix compared with case, on the result of the step before).
  static std::wstring GetDriverPath(const std::wstring& path);

  std::vector<std::shared_ptr<system_audit::runtime_process_info>> EnumerateProcesses() override;
  std::shared_ptr<system_audit::runtime_process_info> QueryProcessInformation(DWORD pid) override;
  std::vector<ProcessListElement> QueryProcessList() override;
  // Throws error::win32exception for a failed command.
  HRESULT TerminateProcess(DWORD pid, DWORD exit_status, bool forced) override;
  bool ResumeProcess(DWORD pid) override;
  bool SuspendProcess(DWORD pid) override;
  std::uint64_t QueryProcessFlags(DWORD pid) override;
  bool SetProcessFlags(DWORD pid, std::uint64_t flags) override;
  void SetConfigFlags(std::uint64_t flags) override;
  std::uint64_t QueryConfigFlags() override;
  std::vector<std::wstring> QueryProcessEnvironment(DWORD pid) override;
  void SetFileControlFlags(const wchar_t* file_name, std::uint64_t flags, std::uint64_t* previous,
                           std::uint64_t* second) override;
  void RemoveFileControlFlags(const wchar_t* file_name) override;
  void UpdateFileControlFlagsRevision() override;
  void QueryFileControlFlagsRevision(std::uint64_t* revision) override;
  // Reads through this object's client: the API must outlive what it hands out.
  std::shared_ptr<system_audit::ioc::process_memory> ProcessMemory() override;

  // Whether the driver checks signature levels: the Environment key's
  // "EnableSignatureLevel" (missing or nonzero: yes).
  static bool IsSignatureLevelEnabled();

 private:
  static void StartSensor();

  QvcommClient* client_ = nullptr;
};

// The fixed part of a process-information record with its thirteen (length,
// offset) pairs: a shorter answer is refused.
inline constexpr std::size_t kProcessInformationMinimum = 328;

// The record of a process as the service keeps it, from the driver's bytes:
// null when the fixed part is short or a part lies outside the bytes; a SID
// part that is no SID throws winapi::last_error.
std::shared_ptr<system_audit::runtime_process_info> DecodeProcessInformation(
    const std::vector<std::uint8_t>& record);

// In place: "\SystemRoot" becomes the value of %SystemRoot%; a text that then
// begins with "%SystemRoot%" has its variables expanded; a leading "\??\" is
// removed. Prefixes compare with case.
void NormalizeCommandLine(std::wstring& text);

// A path made absolute against the service's current directory.
std::wstring MakeAbsolutePath(const std::wstring& path);

}  // namespace VELTA::BL::Kernel
