// The service side: the control dispatcher a service program runs, the control
// handler it registers and the status it reports. A process started by the
// service manager finds VELTA_SCM_SERVICE=<name> in its environment and fd 3
// connected to the starter; the dispatcher binds <root>/run/scm/<name>.sock,
// checks every caller's token against the service's security descriptor and
// delivers controls to the handler. SIGTERM and SIGINT become STOP.
#pragma once

#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"

namespace platform::scm {

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, wchar_t** argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, void* event_data,
                                        void* context);

struct SERVICE_TABLE_ENTRYW {
  const wchar_t* lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

struct ServiceStatusHandle__;
using SERVICE_STATUS_HANDLE = ServiceStatusHandle__*;

// StartServiceCtrlDispatcherW: runs the started service's main function on its own
// thread and delivers controls until the service reports SERVICE_STOPPED; the table
// ends with a null entry. ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process
// was not started as a service (the program then runs in the console),
// ERROR_SERVICE_NOT_IN_EXE when the table lacks the started service.
DWORD StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table);

// The console form of the dispatcher, for a service program run from a
// terminal: the table's first service runs as if started, with the same control
// socket and status file. SIGINT and SIGTERM become STOP (SHUTDOWN when the
// service accepts only that); a signal that arrives while the service cannot
// take a control is kept until it can.
DWORD StartConsoleServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYW* table);

// RegisterServiceCtrlHandler(Ex)W from the service's main function. Null, with the
// last error ERROR_SERVICE_NOT_IN_EXE, for a service this process does not run.
// A handler answering ERROR_CALL_NOT_IMPLEMENTED refuses the control.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(const wchar_t* service_name,
                                                   LPHANDLER_FUNCTION_EX handler, void* context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(const wchar_t* service_name,
                                                 LPHANDLER_FUNCTION handler);

// SetServiceStatus: replaces the status file; ERROR_INVALID_HANDLE, ERROR_INVALID_DATA
// for a state outside 1-7.
DWORD SetServiceStatus(SERVICE_STATUS_HANDLE handle, const ServiceStatus& status);

namespace detail {
// Runs one service's dispatcher on the calling thread. ready_fd (or -1) is the
// starter's end: arguments arrive there and "ready" goes back once the main
// function runs. Signals are taken only by a service process.
DWORD RunDispatcher(const std::wstring& name, LPSERVICE_MAIN_FUNCTIONW main, int ready_fd,
                    bool take_signals, bool console = false);
}  // namespace detail

}  // namespace platform::scm
