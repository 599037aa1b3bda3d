// What a booted host root holds, and who may read or write it: after
// `hostctl init` and `boot`, with a service running, pipes served, the event
// log written and read and the other small stores used, nothing below the
// root is readable or writable by another account unless its design says so.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/askcred/test_control.h"
#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/dpapi.h"
#include "platform/eventlog/eventlog.h"
#include "platform/ipc/named_pipe.h"
#include "platform/msi/patches.h"
#include "platform/scm/service_database.h"
#include "platform/scm/testing/fake_service.h"
#include "platform/security/logon_session.h"
#include "platform/security/wts.h"
#include "platform/wmi/test_control.h"

namespace platform::hostctl {
namespace {

namespace fs = std::filesystem;

struct Allowance {
  std::string_view path;  // relative to the root; a trailing "/" takes the folder and all in it,
                          // a trailing "*" every name that starts so
  std::string_view why;
};

// Open to other accounts by design.
constexpr Allowance kByDesign[] = {
    // Drive C: is the machine's volume; its files carry the modes the Windows
    // file calls give them, as C:\ is readable by every user on Windows.
    {"c/", "the system drive"},
    // Every local caller may connect; each is checked against the service's
    // descriptor as it connects, before its request is read.
    {"run/scm/modessvc.sock", "a service's control socket"},
    // A pipe whose descriptor admits everyone.
    {"run/pipe/modes-everyone", "a pipe served to everyone"},
    // A provider's control socket: controllers of every account tell it to
    // re-read the shared state, which is all it does on a message.
    {"run/etw/p*", "a provider's control socket"},
    // Root's RPC endpoints: every account lists them through the endpoint
    // map, as any local caller may ask the endpoint mapper; only root writes.
    {"run/rpc", "root's RPC endpoint folder"},
    // Every account makes its own owner-only endpoint folder in it; the
    // sticky bit keeps each from another's, and it lists nothing.
    {"run/rpc-users", "where accounts other than root serve RPC endpoints"},
    // Installed instrumentation manifests: every account decodes events with
    // them, as on Windows; only the owner changes them.
    {"etw/manifests/", "installed manifests"},
};

bool Covers(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('*')) return path.starts_with(pattern.substr(0, pattern.size() - 1));
  if (pattern.ends_with('/'))
    return path.starts_with(pattern) || path == pattern.substr(0, pattern.size() - 1);
  return path == pattern;
}

// Every entry below the root that another account could read or write:
// a folder with read or write bits for group or others (passing through is
// not reading), anything else with any bit for them. Links are not followed.
std::vector<std::string> OpenToOthers(const fs::path& root) {
  std::vector<std::string> open;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
    const mode_t others = st.st_mode & 077;
    const bool open_to_others = S_ISDIR(st.st_mode) ? (others & 066) != 0 : others != 0;
    if (!open_to_others) continue;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    open.push_back(fs::relative(it->path(), root).string() + " " + mode);
  }
  return open;
}

class HostModesTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    StopHandleInbox();
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }
};

TEST_F(HostModesTest, NothingInABootedRootIsOpenToOtherAccountsUnlessDesigned) {
  // The widest umask: no mode below may come from it.
  const mode_t old_mask = ::umask(0);
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " boot > /dev/null").c_str()), 0);

  // A service running as its own process.
  ASSERT_EQ(scm::testing::InstallProgramFake(L"ModesSvc", {}, FAKESVC_PATH), ERROR_SUCCESS);
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"ModesSvc", scm::SERVICE_ALL_ACCESS, &service),
            ERROR_SUCCESS);
  ASSERT_EQ(scm::StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"ModesSvc", scm::SERVICE_RUNNING));

  // Pipes, owner-only and open to everyone.
  DWORD error = 0;
  auto own =
      ipc::NamedPipeServer::Create(L"\\\\.\\pipe\\modes-own", ipc::PipeAccess::kOwnerOnly, &error);
  ASSERT_TRUE(own.valid()) << error;
  auto everyone = ipc::NamedPipeServer::Create(L"\\\\.\\pipe\\modes-everyone",
                                               ipc::PipeAccess::kEveryone, &error);
  ASSERT_TRUE(everyone.valid()) << error;

  // The event log written and read.
  HANDLE source = eventlog::RegisterEventSourceW(nullptr, L"ModesTest");
  ASSERT_NE(source, nullptr);
  const wchar_t* strings[] = {L"written"};
  ASSERT_TRUE(eventlog::ReportEventW(source, 4, 0, 1, nullptr, 1, 0, strings, nullptr));
  eventlog::DeregisterEventSource(source);
  eventlog::EVT_HANDLE query =
      eventlog::EvtQuery(nullptr, L"Application", nullptr, eventlog::EvtQueryChannelPath);
  ASSERT_NE(query, nullptr);
  eventlog::EvtClose(query);

  // This process's handle inbox, where other processes send it handles.
  ASSERT_EQ(StartHandleInbox(), ERROR_SUCCESS);

  // The small stores: a logon, a message to the console, the machine key.
  security::LogonSession logon;
  logon.userName = L"alice";
  security::testing::AddLogonSession(logon);
  DWORD response = 0;
  ASSERT_TRUE(security::WTSSendMessageW(security::WTS_CURRENT_SERVER_HANDLE, 1, L"t", 2, L"m", 2, 0,
                                        0, &response, 0));
  std::vector<BYTE> sealed;
  ASSERT_TRUE(crypto::CryptProtectData({1, 2, 3}, L"modes", nullptr, 0, &sealed));
  // Test control's tables: installer patches, hot fixes, the prompt's answer.
  msi::testing::SetPatches(L"{63422A3E-731B-442F-BE44-90F905036A64}", {});
  wmi::test::SetHotFixes({{L"KB1", L"", L""}});
  askcred::test::SetAnswer(u"user", u"password");
  ::umask(old_mask);

  std::vector<std::string> unexpected;
  EXPECT_TRUE(fs::exists(host_root() / "run" / "handles" / std::to_string(::getpid())));
  for (const auto& entry : OpenToOthers(host_root())) {
    const std::string_view path = std::string_view(entry).substr(0, entry.rfind(' '));
    bool allowed = false;
    for (const auto& a : kByDesign) allowed = allowed || Covers(a.path, path);
    if (!allowed) unexpected.push_back(entry);
  }
  EXPECT_TRUE(unexpected.empty()) << ::testing::PrintToString(unexpected);
}

}  // namespace
}  // namespace platform::hostctl
