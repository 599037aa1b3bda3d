// The service shell: connects the service control manager to the agent. It
// reports the service states with their wait hints and checkpoints, starts the
// agent in its two parts, opens the local control endpoint "velta", decides
// whether the manager may stop the service and runs the stop on a worker that
// keeps the manager informed while the agent shuts down.
#pragma once

#include <cstdint>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"
#include "platform/rpc/rpc.h"

namespace Service {

inline constexpr wchar_t kServiceName[] = L"velta";
inline constexpr wchar_t kEndpoint[] = L"velta";
// The control interface; its procedures arrive with the control interface itself.
extern const platform::rpc::InterfaceId kControlInterface;

// Runs the dispatcher: the service form under the service manager, the console
// form otherwise. Returns the process exit code: 0, or 1 when the console run's
// start failed. Under the manager a dispatcher that cannot start is logged and
// gives 0.
int Run(bool console);

void ServiceMain(DWORD argc, wchar_t** argv);
DWORD ServiceCtrl(DWORD control, DWORD event_type, void* event_data, void* context);
void ChangeServiceStatus(DWORD state, DWORD exit_code, DWORD wait_hint, DWORD controls);
void ReportCurrentStatusToSCM();
void EnableStopServiceSCM(bool stoppable);
// Whether the service now accepts STOP from the manager.
bool IsStopServiceSCMEnabled();
// A logon session change; only before Vista does it reach the agent.
inline constexpr DWORD WTS_SESSION_LOGON = 5;
struct WTSSESSION_NOTIFICATION {
  DWORD cbSize = sizeof(WTSSESSION_NOTIFICATION);
  DWORD dwSessionId = 0;
};
void ProcessSessionChanageEvent(DWORD event_type, void* event_data);
void ServiceStart();
void ServiceStop();
void DoServiceStop();
// A stop asked from inside the service, handled like the manager's STOP;
// the handler's answer (0 when the stop is under way).
DWORD Shutdown();

// The error that ended the last start (0 when it succeeded or none ran).
DWORD StartError();

}  // namespace Service
