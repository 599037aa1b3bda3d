/*
 * Plays services whose behaviour a FakeServiceScript dictates, and lets tests install, steer and
 * tear them down. An in-process fake is a stored script plus a starter that runs a dispatcher
 * thread; a program fake is a service record whose command line carries the script.
 * FakeServiceMain looks its script up by name, reports its states and sleeps until FakeHandler or
 * StopAllServices sets the stop flag. The registry and each FakeState have a mutex of their own;
 * code that needs both takes the registry's first.
 */
#include "platform/scm/testing/fake_service.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/base/host_root.h"
#include "platform/base/text.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/service_start.h"
#include "platform/scm/service_store.h"
#include "platform/threading/sync.h"

namespace platform::scm::testing {

namespace {

// One run of a fake, shared by its main, the control handler and the tear-down. The script is
// filled in before the state is published in the registry and only read afterwards.
struct FakeState {
  FakeServiceScript script;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool released = false;  // a stalling stop may end (tear-down)
  SERVICE_STATUS_HANDLE handle = nullptr;
  ServiceStatus status;
};

// The maps are keyed by the lower-case name, so a fake is found in whatever case the caller writes
// it. Finished threads stay in the list until StopAllServices joins them.
struct Registry {
  std::mutex mutex;
  std::map<std::wstring, FakeServiceScript> scripts;
  std::map<std::wstring, std::shared_ptr<FakeState>> running;
  std::vector<std::thread> threads;
  std::vector<int> held_ready_fds;  // never-ready fakes keep the starter waiting
  // Set while StopAllServices runs: a fake whose main begins only then (the
  // manager reported it start-pending before its main got this far) stops at once.
  bool stopping_all = false;
};

// Allocated once and never destroyed: destroying a std::thread that is still joinable at exit
// would end the program through std::terminate.
Registry& Fakes() {
  static auto* registry = new Registry();
  return *registry;
}

// Opens and closes the file for each line, so a test can read the line while the fake still runs.
void Log(const FakeServiceScript& script, const std::string& line) {
  if (script.log.empty()) return;
  std::ofstream out(script.log, std::ios::app);
  out << line << "\n";
}

// Changes the shared status under the lock but passes a copy to SetServiceStatus after releasing
// it. The wait hint and checkpoint stay as last set, which is how FakeServiceMain gets its
// start-pending hint reported.
void Report(FakeState& state, DWORD current, DWORD accepted) {
  ServiceStatus status;
  {
    std::lock_guard lock(state.mutex);
    state.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    state.status.dwCurrentState = current;
    state.status.dwControlsAccepted = accepted;
    if (current == SERVICE_STOPPED) {
      state.status.dwWin32ExitCode = state.script.exit_code;
      state.status.dwServiceSpecificExitCode = state.script.service_exit_code;
    }
    status = state.status;
  }
  SetServiceStatus(state.handle, status);
}

// The caller picks the checkpoint: the handler sends 1 and FakeServiceMain goes on from 2, so the
// value grows with each report.
void ReportStopPending(FakeState& state, DWORD checkpoint) {
  ServiceStatus status;
  {
    std::lock_guard lock(state.mutex);
    state.status.dwCurrentState = SERVICE_STOP_PENDING;
    state.status.dwControlsAccepted = 0;
    state.status.dwWaitHint = state.script.stop_wait_hint;
    state.status.dwCheckPoint = checkpoint;
    status = state.status;
  }
  SetServiceStatus(state.handle, status);
}

// The context is the FakeState that FakeServiceMain registered. A control is logged before the
// script decides on it, so a refused or hanging one leaves its line too.
DWORD FakeHandler(DWORD control, DWORD event_type, void* event_data, void* context) {
  auto* state = static_cast<FakeState*>(context);
  std::string line = "control " + std::to_string(control);
  if (event_type != 0 || event_data != nullptr) {
    // Session and device events start with their size, as WTSSESSION_NOTIFICATION
    // and DEV_BROADCAST_HDR do.
    DWORD size = 0;
    // The data must hold at least four bytes. Without data the size stays 0, so event type 5 logs
    // "event 5 bytes 0".
    if (event_data != nullptr) std::memcpy(&size, event_data, sizeof size);
    line += " event " + std::to_string(event_type) + " bytes " + std::to_string(size);
  }
  Log(state->script, line);
  if (state->script.hang_in_handler) {
    // pause() returns after a handled signal, hence the loop.
    for (;;) ::pause();
  }
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Only STOP is refused; SHUTDOWN still stops such a fake.
      if (state->script.refuse_stop && control == SERVICE_CONTROL_STOP)
        return ERROR_CALL_NOT_IMPLEMENTED;
      // Must come before the flag is set: the woken main reports checkpoint 2 or STOPPED, which a
      // late checkpoint 1 would overwrite. It also stays outside the lock below, since it takes
      // the same non-recursive mutex.
      ReportStopPending(*state, 1);
      {
        std::lock_guard lock(state->mutex);
        state->stop = true;
      }
      state->changed.notify_all();
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_PAUSE:
      Report(*state, SERVICE_PAUSED, state->script.controls_accepted);
      return ERROR_SUCCESS;
    case SERVICE_CONTROL_CONTINUE:
      Report(*state, SERVICE_RUNNING, state->script.controls_accepted);
      return ERROR_SUCCESS;
    default:
      return ERROR_SUCCESS;
  }
}

// Text without blanks, tabs or quotes passes unchanged. Empty text becomes a pair of quotes, so
// that it still counts as an argument.
std::wstring Quote(const std::wstring& text) {
  if (!text.empty() && text.find_first_of(L" \t\"") == std::wstring::npos) return text;
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'"') out += L'\\';
    out += c;
  }
  return out + L"\"";
}

DWORD CreateFakeRecord(const std::wstring& name, const std::wstring& image, DWORD start_type,
                       const std::vector<std::wstring>& dependencies) {
  ScManager manager;
  if (DWORD rc = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS, &manager);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  QueryServiceConfigW config;
  config.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  config.dwStartType = start_type;
  config.lpBinaryPathName = image;
  config.lpDependencies = dependencies;
  config.lpDisplayName = name;
  return CreateService(manager, name, config, true);
}

}  // namespace

// The accept mask and both exit codes are written even at their defaults; the other options appear
// only when the script uses them.
std::vector<std::wstring> ScriptArguments(const FakeServiceScript& script) {
  std::vector<std::wstring> out{L"--accept",       std::to_wstring(script.controls_accepted),
                                L"--exit-code",    std::to_wstring(script.exit_code),
                                L"--service-exit", std::to_wstring(script.service_exit_code)};
  if (script.start_pending_forever) out.push_back(L"--start-pending");
  if (script.start_wait_hint != 0) {
    out.push_back(L"--start-wait-hint");
    out.push_back(std::to_wstring(script.start_wait_hint));
  }
  if (script.never_ready) out.push_back(L"--never-ready");
  if (script.refuse_stop) out.push_back(L"--refuse-stop");
  if (script.hang_in_handler) out.push_back(L"--hang-in-handler");
  if (script.stall_stop) out.push_back(L"--stall-stop");
  // The three stop values travel together: stop_steps 2 with stop_step_ms 50 also writes a wait
  // hint of 0. A stop_step_ms alone is left out, as it has no effect without steps.
  if (script.stop_wait_hint != 0 || script.stop_steps != 0) {
    for (auto [flag, value] : {std::pair{L"--stop-wait-hint", script.stop_wait_hint},
                               std::pair{L"--stop-steps", script.stop_steps},
                               std::pair{L"--stop-step-ms", script.stop_step_ms}}) {
      out.push_back(flag);
      out.push_back(std::to_wstring(value));
    }
  }
  if (!script.log.empty()) {
    out.push_back(L"--log");
    out.push_back(Utf8ToWide(script.log));
  }
  return out;
}

// Strict: an unknown option, a missing value or a bad number fails the whole parse. No arguments
// give the default script, and of a repeated option the last one wins.
std::optional<FakeServiceScript> ParseScript(const std::vector<std::string>& arguments) {
  FakeServiceScript script;
  auto number = [](const std::string& text) -> std::optional<DWORD> {
    try {
      std::size_t used = 0;
      // Base 0 honours prefixes, so 0x10 is 16 and 010 is 8. The check on used refuses trailing
      // text such as 12x.
      unsigned long value = std::stoul(text, &used, 0);
      if (used != text.size() || value > 0xFFFFFFFFul) return std::nullopt;
      return static_cast<DWORD>(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    const bool has_value = i + 1 < arguments.size();
    if (a == "--start-pending") {
      script.start_pending_forever = true;
    } else if (a == "--never-ready") {
      script.never_ready = true;
    } else if (a == "--refuse-stop") {
      script.refuse_stop = true;
    } else if (a == "--hang-in-handler") {
      script.hang_in_handler = true;
    } else if (a == "--stall-stop") {
      script.stall_stop = true;
    } else if (a == "--log" && has_value) {
      script.log = arguments[++i];
    } else if ((a == "--accept" || a == "--exit-code" || a == "--service-exit" ||
                a == "--start-wait-hint" || a == "--stop-wait-hint" || a == "--stop-steps" ||
                a == "--stop-step-ms") &&
               has_value) {
      auto value = number(arguments[++i]);
      if (!value) return std::nullopt;
      // The last arm needs no test because the condition above admits just these names; a new
      // numeric option has to be added in both places.
      DWORD& field = a == "--accept"            ? script.controls_accepted
                     : a == "--exit-code"       ? script.exit_code
                     : a == "--service-exit"    ? script.service_exit_code
                     : a == "--start-wait-hint" ? script.start_wait_hint
                     : a == "--stop-wait-hint"  ? script.stop_wait_hint
                     : a == "--stop-steps"      ? script.stop_steps
                                                : script.stop_step_ms;
      field = *value;
    } else {
      return std::nullopt;
    }
  }
  return script;
}

// Replaces an earlier script for the name; a fake already running keeps its own copy.
void RegisterScript(const std::wstring& name, const FakeServiceScript& script) {
  std::lock_guard lock(Fakes().mutex);
  Fakes().scripts[ToLower(name)] = script;
}

// argv[0] is the service name and the remaining arguments only go to the log. A name without a
// script runs the defaults.
void FakeServiceMain(DWORD argc, wchar_t** argv) {
  if (argc < 1) return;
  std::wstring name = argv[0];
  auto state = std::make_shared<FakeState>();
  {
    // The flag is read and the state published under one lock, so a concurrent tear-down either
    // finds this fake in running or is noticed here.
    std::lock_guard lock(Fakes().mutex);
    auto it = Fakes().scripts.find(ToLower(name));
    if (it != Fakes().scripts.end()) state->script = it->second;
    if (Fakes().stopping_all) state->stop = state->released = true;
    Fakes().running[ToLower(name)] = state;
  }
  std::string start = "start";
  for (DWORD i = 1; i < argc; ++i) start += " " + WideToUtf8(argv[i]);
  Log(state->script, start);
  state->handle = RegisterServiceCtrlHandlerEx(name.c_str(), FakeHandler, state.get());
  if (state->handle == nullptr) return;
  // A start-pending script without a wait hint makes no report here at all.
  if (!state->script.start_pending_forever) {
    Report(*state, SERVICE_RUNNING, state->script.controls_accepted);
  } else if (state->script.start_wait_hint != 0) {
    {
      std::lock_guard lock(state->mutex);
      state->status.dwWaitHint = state->script.start_wait_hint;
      state->status.dwCheckPoint = 1;
    }
    Report(*state, SERVICE_START_PENDING, 0);
  }
  {
    std::unique_lock lock(state->mutex);
    // The predicate lets a stop that was set before this wait through at once.
    state->changed.wait(lock, [&] { return state->stop; });
  }
  // With stop_steps 2 this reports checkpoints 2 and 3. The lock comes after the report, which
  // takes the same mutex itself.
  for (DWORD step = 1; step <= state->script.stop_steps; ++step) {
    threading::Sleep(state->script.stop_step_ms);
    ReportStopPending(*state, step + 1);
    // A tear-down ends a stop scripted to take (nearly) for ever.
    std::lock_guard lock(state->mutex);
    if (state->released) break;
  }
  if (state->script.stall_stop) {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->released; });
  }
  // Logged before STOPPED is reported, so a test that has seen that state finds the line.
  Log(state->script, "stop");
  {
    std::lock_guard lock(Fakes().mutex);
    // Also done before the report: once the service reads stopped it may be started again, and a
    // late erase would remove the new run's entry.
    Fakes().running.erase(ToLower(name));
  }
  Report(*state, SERVICE_STOPPED, 0);
}

DWORD InstallInProcessFake(const std::wstring& name, const FakeServiceScript& script,
                           DWORD start_type, const std::vector<std::wstring>& dependencies) {
  if (DWORD rc = CreateFakeRecord(name, L"velta-fakesvc (in process)", start_type, dependencies);
      rc != ERROR_SUCCESS) {
    return rc;
  }
  RegisterScript(name, script);
  // The starter captures only never_ready; the rest of the script is looked up by name when the
  // main runs.
  detail::SetInProcessStarter(
      name, [never_ready = script.never_ready](const std::wstring& service, int ready_fd) {
        std::lock_guard lock(Fakes().mutex);
        if (never_ready) {
          Fakes().held_ready_fds.push_back(ready_fd);
          return;
        }
        Fakes().threads.emplace_back([service, ready_fd] {
          detail::RunDispatcher(service, FakeServiceMain, ready_fd, false);
        });
      });
  return ERROR_SUCCESS;
}

DWORD InstallProgramFake(const std::wstring& name, const FakeServiceScript& script,
                         const std::filesystem::path& fakesvc_program, DWORD start_type,
                         const std::vector<std::wstring>& dependencies) {
  std::filesystem::path folder = HostDriveRoot() / "Program Files" / "Velta Test";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::path link = folder / "velta-fakesvc.exe";
  // exists() follows the link, so a dangling one counts as missing and create_symlink then fails
  // on the taken name. A working link is kept, whatever program it leads to.
  if (!std::filesystem::exists(link, ec)) {
    std::filesystem::create_symlink(fakesvc_program, link, ec);
    if (ec) return ERROR_PATH_NOT_FOUND;
  }
  // Names the link made above as a path on drive C:, quoted because of its blanks.
  std::wstring image = L"\"C:\\Program Files\\Velta Test\\velta-fakesvc.exe\"";
  for (const std::wstring& argument : ScriptArguments(script)) image += L" " + Quote(argument);
  return CreateFakeRecord(name, image, start_type, dependencies);
}

// In-process fakes are asked to stop and joined first; then service processes are killed.
void StopAllServices() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(Fakes().mutex);
    Fakes().stopping_all = true;
    for (auto& [_, state] : Fakes().running) {
      {
        std::lock_guard state_lock(state->mutex);
        state->stop = true;
        state->released = true;
      }
      state->changed.notify_all();
    }
    for (int fd : Fakes().held_ready_fds) ::close(fd);
    Fakes().held_ready_fds.clear();
    // Moved out so that the joins run without the registry mutex, which each FakeServiceMain needs
    // to remove itself; joining under it would deadlock.
    threads.swap(Fakes().threads);
  }
  for (auto& thread : threads) thread.join();
  {
    std::lock_guard lock(Fakes().mutex);
    // Cleared only after the joins, because a main that begins late must still see the flag.
    Fakes().stopping_all = false;
  }
  const DWORD self = static_cast<DWORD>(::getpid());
  for (const std::wstring& name : detail::ListServices()) {
    detail::SetInProcessStarter(name, nullptr);
    detail::StatusRecord record;
    // Records with this process's own pid belong to in-process fakes; killing that pid would end
    // the test run.
    if (detail::ReadStatusRecord(name, &record) != ERROR_SUCCESS || record.pid == 0 ||
        record.pid == self) {
      continue;
    }
    detail::SignalServiceProcess(record.pid, record.process_start, SIGKILL, 10000);
  }
  std::lock_guard lock(Fakes().mutex);
  Fakes().scripts.clear();
}

DWORD SendSystemControl(const std::wstring& name, DWORD control, DWORD event_type,
                        const std::vector<BYTE>& event_data, ServiceStatus* status) {
  return detail::SendControl(name, control, status, event_type, event_data);
}

// The state is read before the clock, so a time-out of 0 still checks once.
bool WaitForServiceState(const std::wstring& name, DWORD state, DWORD timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (detail::EffectiveStatus(name).status.dwCurrentState == state) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

DWORD ReadStatusFile(const std::wstring& name, StatusFile* file) {
  detail::StatusRecord record;
  if (DWORD rc = detail::ReadStatusRecord(name, &record); rc != ERROR_SUCCESS) return rc;
  file->status = record.status;
  file->pid = record.pid;
  file->process_start = record.process_start;
  return ERROR_SUCCESS;
}

DWORD WriteStatusFile(const std::wstring& name, const StatusFile& file) {
  detail::StatusRecord record;
  record.status = file.status;
  record.pid = file.pid;
  record.process_start = file.process_start;
  // Status writers take the service's lock; if it cannot be had, nothing is written.
  detail::ServiceLock lock(name);
  if (!lock.held()) return ERROR_SERVICE_DATABASE_LOCKED;
  return detail::WriteStatusRecord(name, record);
}

}  // namespace platform::scm::testing
