// A share-process service DLL for the service host test: reports RUNNING,
// appends each control it receives to <root>/<name>.log and stops on STOP.
// It links nothing of ours: the dispatcher calls come from the host program.
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/scm/dispatcher.h"

namespace {

using namespace platform::scm;

std::mutex mutex;
std::condition_variable stopped;
bool stop = false;
SERVICE_STATUS_HANDLE handle = nullptr;
std::string log_path;

void Log(const std::string& line) {
  std::ofstream out(log_path, std::ios::app);
  out << line << "\n";
}

void Report(DWORD state) {
  ServiceStatus status;
  status.dwServiceType = SERVICE_WIN32_SHARE_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0;
  SetServiceStatus(handle, status);
}

DWORD Handler(DWORD control, DWORD, void*, void*) {
  Log("control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP) {
    Report(SERVICE_STOP_PENDING);
    std::lock_guard lock(mutex);
    stop = true;
    stopped.notify_all();
  }
  return 0;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void ServiceMain(DWORD argc, wchar_t** argv) {
  if (argc < 1) return;
  std::wstring name = argv[0];
  const char* root = std::getenv("VELTA_HOST_ROOT");
  log_path = std::string(root != nullptr ? root : ".") + "/" +
             std::string(name.begin(), name.end()) + ".log";
  handle = RegisterServiceCtrlHandlerEx(name.c_str(), Handler, nullptr);
  if (handle == nullptr) return;
  Log("start");
  Report(SERVICE_RUNNING);
  std::unique_lock lock(mutex);
  stopped.wait(lock, [] { return stop; });
  lock.unlock();
  Report(SERVICE_STOPPED);
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  return 0;  // S_OK: nothing of ours is in use after the stop
}
