// Test control of the service manager: fake services with scripted behaviour,
// either process-less (run by a dispatcher thread of the test process) or as the
// velta-fakesvc program for other processes; status files read and set; calls
// made to fail; waits for a state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"

namespace platform::scm::testing {

struct FakeServiceScript {
  DWORD controls_accepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
  bool start_pending_forever = false;  // never reports RUNNING
  DWORD start_wait_hint = 0;           // the wait hint it then reports
  bool never_ready = false;            // never reaches its dispatcher (program form)
  bool refuse_stop = false;            // the handler refuses STOP
  bool hang_in_handler = false;        // the handler never returns (program form)
  DWORD exit_code = 0;                 // dwWin32ExitCode at the stop
  DWORD service_exit_code = 0;         // dwServiceSpecificExitCode at the stop
  // The stop: STOP_PENDING with this wait hint and checkpoint 1, then
  // stop_steps more reports stop_step_ms apart with a growing checkpoint (by
  // the platform clock); a stalling fake then stays STOP_PENDING until the
  // test tears it down.
  DWORD stop_wait_hint = 0;
  DWORD stop_steps = 0;
  DWORD stop_step_ms = 0;
  bool stall_stop = false;
  std::string log;  // file that receives "start [args]", "control N [event T bytes L]", "stop"
};

// The script as velta-fakesvc command-line arguments and back.
std::vector<std::wstring> ScriptArguments(const FakeServiceScript& script);
std::optional<FakeServiceScript> ParseScript(const std::vector<std::string>& arguments);

// The ServiceMain of every fake: runs the script registered for the name in argv[0].
void RegisterScript(const std::wstring& name, const FakeServiceScript& script);
void FakeServiceMain(DWORD argc, wchar_t** argv);

// A process-less fake: creates the service (own-process, demand start unless
// given) and starts it in this process when StartService is called.
DWORD InstallInProcessFake(const std::wstring& name, const FakeServiceScript& script,
                           DWORD start_type = SERVICE_DEMAND_START,
                           const std::vector<std::wstring>& dependencies = {});
// The program form: the service runs velta-fakesvc (linked under drive C:) with
// the script on its command line.
DWORD InstallProgramFake(const std::wstring& name, const FakeServiceScript& script,
                         const std::filesystem::path& fakesvc_program,
                         DWORD start_type = SERVICE_DEMAND_START,
                         const std::vector<std::wstring>& dependencies = {});

// Stops every process-less fake still running and kills every service process
// still alive (by pid, checked against its start time); for test tear-down.
void StopAllServices();

// Sends a control only the system sends (SHUTDOWN, device, power and session
// events) with its event type and data, as the service manager would.
DWORD SendSystemControl(const std::wstring& name, DWORD control, DWORD event_type,
                        const std::vector<BYTE>& event_data, ServiceStatus* status);

// Waits until the service reads the state, up to timeout_ms; false on time-out.
bool WaitForServiceState(const std::wstring& name, DWORD state, DWORD timeout_ms = 20000);

// Status files.
struct StatusFile {
  ServiceStatus status;
  DWORD pid = 0;
  std::uint64_t process_start = 0;
};
DWORD ReadStatusFile(const std::wstring& name, StatusFile* file);
DWORD WriteStatusFile(const std::wstring& name, const StatusFile& file);

}  // namespace platform::scm::testing
