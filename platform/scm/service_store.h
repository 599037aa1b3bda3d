// Where the service manager keeps things: the configuration below
// HKLM\SYSTEM\CurrentControlSet\Services\<name> and the run state in
// <root>/run/scm/. Used by the client calls, the dispatcher and the host
// programs of this folder; product code calls service_database.h.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"
#include "platform/security/security_descriptor.h"

namespace platform::scm::detail {

inline constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

bool ValidServiceName(std::wstring_view name);

// The configuration of a service as stored; nullopt when it does not exist.
struct ServiceRecord {
  std::wstring name;  // the key's own spelling
  QueryServiceConfigW config;
  std::wstring description;
  bool delayed_auto_start = false;
  DWORD launch_protected = 0;
  bool marked_for_delete = false;
  std::wstring service_dll;  // Parameters\ServiceDll, unexpanded
  // HostProgram (ours): the program of our programs folder a driver service
  // runs in; empty for the kernel host.
  std::wstring host_program;
};
std::optional<ServiceRecord> ReadService(std::wstring_view name);
DWORD WriteServiceConfig(std::wstring_view name, const QueryServiceConfigW& config);
DWORD SetServiceValue(std::wstring_view name, std::wstring_view value_name, DWORD value);
DWORD SetServiceText(std::wstring_view name, std::wstring_view value_name, std::wstring_view text);
DWORD RemoveServiceKey(std::wstring_view name);
std::vector<std::wstring> ListServices();

// Security\Security, or the default descriptor when the value is missing.
security::SecurityDescriptor ReadServiceSecurity(std::wstring_view name);
DWORD WriteServiceSecurity(std::wstring_view name, const security::SecurityDescriptor& descriptor);
security::SecurityDescriptor DefaultServiceSecurity();
const security::GenericMapping& ServiceGenericMapping();
// Checks the caller's token (the calling thread's while it impersonates, else the
// process's; or the given one) against the service's descriptor.
DWORD CheckServiceAccess(std::wstring_view name, DWORD desired);
DWORD CheckServiceAccess(std::wstring_view name, const security::Token& token, DWORD desired);

// The run state of a service: what its dispatcher last reported, the process that
// reported it and that process's start time (so a reused pid is not mistaken for it).
struct StatusRecord {
  ServiceStatus status;
  DWORD pid = 0;
  std::uint64_t process_start = 0;
  DWORD service_flags = 0;
};

std::filesystem::path ScmRunDir();
// Creates <root>/run/scm: others pass through it to the control sockets, the
// status and lock files in it are owner-only. False with errno set.
bool CreateScmRunDir();
std::filesystem::path StatusFilePath(std::wstring_view name);
std::filesystem::path ControlSocketPath(std::wstring_view name);

// ERROR_FILE_NOT_FOUND when the service never ran.
DWORD ReadStatusRecord(std::wstring_view name, StatusRecord* record);
// Written beside the file and renamed onto it: readers see the old or the new state.
DWORD WriteStatusRecord(std::wstring_view name, const StatusRecord& record);
// The status as a client sees it: a service whose process is gone reads STOPPED,
// one that never ran STOPPED with ERROR_SERVICE_NEVER_STARTED.
StatusRecord EffectiveStatus(std::wstring_view name);

// The start time of a running process (clock ticks since boot), 0 when it is gone
// or a zombie.
std::uint64_t ProcessStartTime(DWORD pid);

// Sends the signal to the process by its pid only while it is still the process
// that started at process_start (a reused pid is left alone), then waits up to
// wait_ms for it to end. kSignalled: it was signalled and has not ended yet.
enum class SignalOutcome { kNotThatProcess, kSignalled, kEnded };
SignalOutcome SignalServiceProcess(DWORD pid, std::uint64_t process_start, int signal, int wait_ms);

// Serializes the read-modify-write steps on one service's run state across
// processes. Taken within the service time-out: a holder that hangs (a
// stopped process, a stuck writer) costs the others that long, never more.
// A lock not held is ERROR_SERVICE_DATABASE_LOCKED to the caller.
class ServiceLock {
 public:
  explicit ServiceLock(std::wstring_view name);
  ~ServiceLock();
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};
// Callers waiting for some service's lock now (test control: a test that
// holds a lock knows when another caller has met it).
int ServiceLockWaiters();

// Takes the failure a test asked for the next call of the kind (0 when none).
DWORD TakeInjectedFailure(testing::ScmCall call);

// The start and control time-out (30 s unless a test sets it).
DWORD ServiceTimeoutMs();

// Process-less services of the test control: StartService hands them the
// starter's end of the ready socket instead of spawning a program.
using InProcessStarter = std::function<void(const std::wstring& name, int ready_fd)>;
void SetInProcessStarter(std::wstring_view name, InProcessStarter starter);
InProcessStarter FindInProcessStarter(std::wstring_view name);

}  // namespace platform::scm::detail
