// velta-fakesvc: a service program whose behaviour is given on its command line
// (the script of the service manager's test control), for tests that need a
// service in another process.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/scm/dispatcher.h"
#include "platform/scm/testing/fake_service.h"

int main(int argc, char** argv) {
  using namespace platform::scm;
  std::vector<std::string> arguments(argv + 1, argv + argc);
  auto script = testing::ParseScript(arguments);
  if (!script) {
    std::fprintf(stderr,
                 "usage: velta-fakesvc [--accept N] [--exit-code N] [--service-exit N]"
                 " [--start-pending] [--never-ready] [--refuse-stop] [--hang-in-handler]"
                 " [--stop-wait-hint N] [--stop-steps N] [--stop-step-ms N] [--stall-stop]"
                 " [--log FILE]\n");
    return static_cast<int>(ERROR_INVALID_PARAMETER);
  }
  const char* name = std::getenv("VELTA_SCM_SERVICE");
  if (script->never_ready) {
    // A program that hangs before it reaches its dispatcher.
    for (;;) ::pause();
  }
  std::wstring service = name != nullptr ? platform::Utf8ToWide(name) : L"velta-fakesvc";
  testing::RegisterScript(service, *script);
  SERVICE_TABLE_ENTRYW table[] = {{service.c_str(), testing::FakeServiceMain}, {nullptr, nullptr}};
  DWORD rc = StartServiceCtrlDispatcher(table);
  if (rc == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
    std::fprintf(stderr, "velta-fakesvc: not started as a service\n");
  return static_cast<int>(rc);
}
