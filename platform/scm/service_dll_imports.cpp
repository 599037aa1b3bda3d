#include "platform/scm/service_dll_imports.h"

#include <dlfcn.h>

namespace platform::scm {

namespace {

// The host's definitions by their linkage names (the host exports them; the
// service-host test runs a DLL through them).
template <class Function>
Function HostFunction(const char* symbol) {
  return reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, symbol));
}

}  // namespace

RegisterServiceCtrlHandlerExFunction HostRegisterServiceCtrlHandlerEx() {
  return HostFunction<RegisterServiceCtrlHandlerExFunction>(
      "_ZN8platform3scm28RegisterServiceCtrlHandlerExEPKwPFjjjPvS3_ES3_");
}

SetServiceStatusFunction HostSetServiceStatus() {
  return HostFunction<SetServiceStatusFunction>(
      "_ZN8platform3scm16SetServiceStatusEPNS0_21ServiceStatusHandle__ERKNS0_13ServiceStatusE");
}

}  // namespace platform::scm
