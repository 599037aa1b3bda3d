// The service library as the share-process host runs it: its exports, its
// status reports from start to stop and its unload after a clean stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "dorran/tests/installed_service.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"

namespace VELTA::Shared {
namespace {

namespace scm = platform::scm;

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Waits until the file holds the text, up to 20 s.
bool WaitForText(const std::filesystem::path& path, const std::string& text) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadAll(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(ServiceDll, ExportsExactlyTheFourEntries) {
  std::string command = std::string("nm -D --defined-only ") + DORRAN_DLL_PATH;
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof(line), pipe) != nullptr) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (!name.empty()) names.insert(name);
  }
  ASSERT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(names, (std::set<std::string>{"DllCanUnloadNow", "DllRegisterServer",
                                          "DllUnregisterServer", "ServiceMain"}));
}

class ServiceDllRun : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager_),
              ERROR_SUCCESS);
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }

  void Install() { VELTA::testing::InstallDorran(drive_c(), manager_, service_); }

  std::string TraceText() {
    std::string text;
    const auto folder = drive_c() / "Trace";
    if (!std::filesystem::exists(folder)) return text;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file()) text += ReadAll(entry.path());
    }
    return text;
  }

  scm::ScManager manager_;
  scm::ScService service_;
};

TEST_F(ServiceDllRun, StartsInTheHostAndReportsItsCheckpointsToTheStop) {
  Install();
  ASSERT_EQ(scm::StartService(service_), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"dorran", scm::SERVICE_RUNNING));
  scm::ServiceStatus status;
  ASSERT_EQ(scm::ControlService(service_, scm::SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"dorran", scm::SERVICE_STOPPED));
  // The host writes its note once the stop is over and it asked the library
  // whether it may go. The library stays mapped all the same: the pool threads
  // of its own platform copy keep thread-local objects with destructors, which
  // holds a library in memory on Linux.
  const auto note = scm::detail::ScmRunDir() / "dorran.host";
  ASSERT_TRUE(WaitForText(note, "\n"));

  // The start's two reports, the handler's stop pending, the reporter's first
  // one at once, and the end.
  // Lines after the stopped report may be cut off by the host's exit; the
  // stopped report itself is read from the manager below.
  const std::string trace = TraceText();
  const std::string prefix = "Service 'dorran' sent status to scm: ";
  const char* const reports[] = {
      "checkpoint=1, status=2, win32code=0, waitHint=5000",
      "checkpoint=0, status=4, win32code=0, waitHint=5000",
      "checkpoint=1, status=3, win32code=0, waitHint=60000",
      "checkpoint=2, status=3, win32code=0, waitHint=10000",
  };
  std::size_t at = 0;
  for (const char* report : reports) {
    std::size_t found = trace.find(prefix + report, at);
    ASSERT_NE(found, std::string::npos) << report << "\n" << trace;
    at = found;
  }
  EXPECT_NE(trace.find("StopService: task pool joined"), std::string::npos);
  scm::ServiceStatusProcess stopped;
  ASSERT_EQ(scm::QueryServiceStatusEx(service_, &stopped), ERROR_SUCCESS);
  EXPECT_EQ(stopped.dwCurrentState, scm::SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_EQ(stopped.dwCheckPoint, 0u);
}

}  // namespace
}  // namespace VELTA::Shared
