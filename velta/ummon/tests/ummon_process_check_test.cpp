#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/rpc/rpc.h"
#include "platform/security/process.h"
#include "platform/security/token.h"
#include "tool/system/velta_error.h"
#include "tool/system_audit/runtime_process_cache.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/messages/recording_event_processor.h"
#include "velta/sensor_api.h"
#include "velta/ummon/tests/ummon_test_sensor.h"
#include "velta/ummon/ummon_log.h"
#include "velta/ummon/ummon_service.h"

namespace VELTA::BL {
namespace {

using ummon_testing::FlagSensor;
using ummon_testing::ProcessPtr;
using ummon_testing::Record;

// Records what reaches the loader; a dump writes a placeholder file.
class RecordingLoader : public UmLoader {
 public:
  DWORD Inject(const platform::security::ProcessHandle& process) override {
    injected.push_back(process.pid());
    return inject_status;
  }
  DWORD DumpProcess(DWORD pid, DWORD type, const std::wstring& path) override {
    dumps.push_back({pid, type});
    std::ofstream(std::filesystem::path(path)) << "MDMP";
    return 0;
  }
  std::vector<DWORD> injected;
  std::vector<std::pair<DWORD, DWORD>> dumps;
  DWORD inject_status = 0;
};

class CheckHost : public UserModeApiMonitorServiceHost {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  unsigned ResolveTimerMs() override { return 0; }
  Kernel::ISensorProcess* Sensor() override { return &sensor; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  Settings::UserModeApiMonitorServiceSettings CodeInjectionSettings() override { return settings; }
  std::optional<std::uint32_t> EnvironmentValue(const wchar_t* name) override {
    auto it = environment.find(name);
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  std::wstring ServiceImagePath(const std::wstring&) override { return L""; }
  std::unique_ptr<UmLoader> CreateLoader(const std::wstring&) override {
    auto made = std::make_unique<RecordingLoader>();
    loader = made.get();
    return made;
  }
  DWORD OpenProcess(DWORD access, DWORD pid, platform::security::ProcessHandle* handle) override {
    opened.push_back(pid);
    return UserModeApiMonitorServiceHost::OpenProcess(access, pid, handle);
  }
  // The checks open this test program in place of the processes they name,
  // unless a case asks for the image comparison.
  bool IsCheckedProcess(const platform::security::ProcessHandle& process,
                        const ProcessData& checked) override {
    return !compare_images || UserModeApiMonitorServiceHost::IsCheckedProcess(process, checked);
  }
  std::optional<std::uint32_t> SignaturePolicy(const platform::security::ProcessHandle&) override {
    return policy;
  }
  std::wstring RpcEndpointName() override { return L"ummon-test"; }
  std::wstring ServiceFolder() override { return L"C:\\svc\\"; }
  HRESULT QueryUserModeCodeIntegrity(bool* enabled) override {
    *enabled = code_integrity;
    return S_OK;
  }

  telemetry::broker::RecordingEventProcessor broker;
  FlagSensor sensor;
  system_audit::runtime_process_cache cache;
  Settings::UserModeApiMonitorServiceSettings settings;
  std::map<std::wstring, std::uint32_t> environment;
  RecordingLoader* loader = nullptr;
  std::vector<DWORD> opened;
  std::optional<std::uint32_t> policy;
  bool compare_images = false;
  bool code_integrity = false;
};

constexpr DWORD kParentPid = 4000;

class UmmonProcessCheckTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::SetEnvironmentVariable(L"SystemRoot", std::wstring(L"C:\\Windows"));
    host_.environment[L"EnableUM"] = 0;  // rules without the channel
  }
  ProcessData Process(const std::wstring& path, const std::wstring& command_line) {
    ProcessData p;
    p.ProcessId = platform::security::GetCurrentProcessId();
    p.UniqueProcessId = 0x1234;
    p.NativeImagePath = path;
    p.ProcessImagePath = path;
    p.Arguments = command_line;
    p.ParentProcessId = kParentPid;
    p.UniqueParentProcessId = 0x4000;
    p.ParentImagePath = L"C:\\Windows\\explorer.exe";
    return p;
  }
  void AddUserRule(const std::wstring& path, std::uint64_t telemetry) {
    host_.settings.UseExcludeFilter.Local = true;
    host_.settings.ExcludeFilterRules.Local.push_back(
        std::make_shared<Settings::ExecImageInfo>(path, telemetry));
  }
  std::uint64_t Flags(DWORD pid) { return host_.sensor.QueryProcessFlags(pid); }

  CheckHost host_;
};

TEST_F(UmmonProcessCheckTest, TelemetryMaskAndParentMarkFollowTheMatchedRules) {
  struct Case {
    std::vector<MatchedRule> matched;
    std::uint64_t mask;
    bool is_default;
    std::uint64_t parent_mark;
  };
  const std::wstring cmd = L"{e0000000-0000-0000-0000-000000000000}";  // case does not matter
  const Case cases[] = {
      {{{L"a", 0x1F000000}}, 0x1F000000, false, 0x790000},
      {{{L"a", 0}, {L"b", 0}}, 0xFFFC0100, true, 0x790000},
      {{{cmd, 0xFFFD0100}}, 0xFFFD0100, false, 0xE0F90000},
      {{{L"{C0000000-0000-0000-0000-000000000001}", 0xFFFD0100}, {cmd, 0}}, 0xFFFD0100, false, 0},
  };
  for (const auto& c : cases) {
    const auto mask = CombineTelemetryFilters(c.matched);
    EXPECT_EQ(mask.mask, c.mask);
    EXPECT_EQ(mask.is_default, c.is_default);
    EXPECT_EQ(ParentMark(c.matched), c.parent_mark);
  }
  EXPECT_EQ(TelemetryMask{0xFFFD0300}.DriverBits(), 0xFFFD0000u);
}

TEST_F(UmmonProcessCheckTest, ExclusionRulesDecideInjectionAndDriverFlags) {
  struct Case {
    const wchar_t* path;
    const wchar_t* command_line;
    bool not_injected;
    std::uint64_t flags;
    std::uint64_t parent_flags;
  };
  AddUserRule(L"C:\\tools\\quiet.exe", 0x1F000000);
  AddUserRule(L"C:\\tools\\default.exe", 0);
  const Case cases[] = {
      {L"C:\\tools\\quiet.exe", L"quiet", false, 0x1F000000, 0},
      {L"C:\\tools\\default.exe", L"default", true, 0xFFFC0000, 0},
      {L"C:\\Windows\\System32\\cmd.exe", L"cmd /c gmmq export", true, 0xFFFD0000, 0xE0F90000},
      {L"C:\\Windows\\System32\\conhost.exe", L"conhost 0x4", true, 0xFFFD0000, 0},
      {L"C:\\Windows\\System32\\cmd.exe", L"cmd /c dir", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.path) + " " + platform::WideToUtf8(c.command_line));
    UserModeApiMonitorService service(host_);
    service.CompleteInitialization();
    host_.sensor.flags.clear();

    const auto p = Process(c.path, c.command_line);
    EXPECT_EQ(service.ApplyExclusionFilter(p), c.not_injected);
    EXPECT_EQ(Flags(p.ProcessId), c.flags);
    EXPECT_EQ(Flags(kParentPid), c.parent_flags);
  }
}

TEST_F(UmmonProcessCheckTest, ChecksThatEndEarlyNeverOpenTheProcess) {
  detail::InjectLog();
  logging::testing::ScopedCapture inject("inject");
  {
    UserModeApiMonitorService service(host_);
    service.CompleteInitialization();
    auto p = Process(L"C:\\Windows\\System32\\smss.exe", L"smss");
    p.Flags = 0x40;
    EXPECT_EQ(service.CheckCreateProcess(p), 2u);
    p.Flags = 0;
    p.ProcessImagePath = L"C:\\Windows\\System32\\cmd.exe";
    p.Arguments = L"cmd gmmq";
    EXPECT_EQ(service.CheckCreateProcess(p), 2u);
    EXPECT_TRUE(host_.opened.empty());
    EXPECT_EQ(inject->Count("system or protected process: flags=0x40"), 1u);
    EXPECT_EQ(inject->Count("skipped by filter: pid="), 1u);
  }
  host_.code_integrity = true;
  UserModeApiMonitorService guarded(host_);
  guarded.CompleteInitialization();
  EXPECT_EQ(guarded.CheckCreateProcess(Process(L"C:\\app.exe", L"app")), 2u);
  EXPECT_TRUE(host_.opened.empty());
  EXPECT_EQ(inject->Count("was skipped by Device Guard mode"), 1u);
  EXPECT_EQ(inject->Count("create process verdict=Allow"), 0u);
}

TEST_F(UmmonProcessCheckTest, A64BitProcessGoesToTheLoaderOrFailsWithNotFound) {
  detail::InjectLog();
  logging::testing::ScopedCapture inject("inject");
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  const auto p = Process(L"C:\\app.exe", L"app");

  EXPECT_EQ(service.CheckCreateProcess(p), 2u);
  EXPECT_EQ(inject->Count("arch=x64"), 1u);
  EXPECT_EQ(inject->Count("' was failed: status=1168"), 1u);
  EXPECT_EQ(inject->Count("create process verdict=Allow"), 1u);

  const std::wstring endpoint = L"loader-endpoint";
  service.ResetLoader(&endpoint);
  ASSERT_NE(host_.loader, nullptr);
  EXPECT_EQ(service.CheckCreateProcess(p), 2u);
  EXPECT_EQ(host_.loader->injected, std::vector<DWORD>{p.ProcessId});
  EXPECT_EQ(inject->Count("Successfully injected into process='C:\\app.exe'"), 1u);

  // A signature policy of Microsoft-signed only: logged, skipped, no verdict record.
  host_.policy = 1;
  EXPECT_EQ(service.CheckCreateProcess(p), 2u);
  EXPECT_EQ(host_.loader->injected.size(), 1u);
  EXPECT_EQ(inject->Count("was skipped by mitigation policy"), 1u);
  EXPECT_EQ(inject->Count("create process verdict=Allow"), 2u);

  // A process that cannot be opened: logged as a failed injection, still Allow.
  host_.policy.reset();
  auto gone = p;
  gone.ProcessId = 0;
  EXPECT_EQ(service.CheckCreateProcess(gone), 2u);
  EXPECT_EQ(inject->Count("Inject failed: "), 1u);
  EXPECT_EQ(inject->Count("Unable open process"), 1u);
  EXPECT_EQ(inject->Count(", 'C:\\app.exe'"), 1u);
  EXPECT_EQ(inject->Count("create process verdict=Allow"), 3u);
}

// An id that names a process with another image (here this test program,
// never C:\app.exe) is treated as a process that is gone: the loader is never
// asked to inject it, the check logs the failure and answers Allow.
TEST_F(UmmonProcessCheckTest, AnIdNamingAProcessOfAnotherImageIsNeverInjected) {
  detail::InjectLog();
  logging::testing::ScopedCapture inject("inject");
  host_.compare_images = true;
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();
  const std::wstring endpoint = L"loader-endpoint";
  service.ResetLoader(&endpoint);
  ASSERT_NE(host_.loader, nullptr);

  const auto p = Process(L"C:\\app.exe", L"app");
  EXPECT_EQ(service.CheckCreateProcess(p), 2u);
  EXPECT_EQ(host_.opened, std::vector<DWORD>{p.ProcessId});
  EXPECT_TRUE(host_.loader->injected.empty());
  EXPECT_EQ(inject->Count("Found process="), 0u);
  EXPECT_EQ(inject->Count("Inject failed: "), 1u);
  EXPECT_EQ(inject->Count("error code 87, Unable open process, 'C:\\app.exe'"), 1u);
  EXPECT_EQ(inject->Count("create process verdict=Allow"), 1u);
}

TEST_F(UmmonProcessCheckTest, BusyParentsSuppressUnlessTheyAreSystemPrograms) {
  EXPECT_FALSE(IsBusyByActivity(10, 1));
  EXPECT_FALSE(IsBusyByActivity(10, 0));
  EXPECT_TRUE(IsBusyByActivity(50, 10));
  EXPECT_FALSE(IsBusyByActivity(50, 60));
  EXPECT_TRUE(IsExemptFromActivity(L"c:\\windows\\EXPLORER.exe", L""));
  EXPECT_TRUE(
      IsExemptFromActivity(L"C:\\Windows\\system32\\svchost.exe", L"svchost.exe -k dcomlaunch -p"));
  EXPECT_FALSE(IsExemptFromActivity(L"C:\\Windows\\system32\\svchost.exe", L"svchost -k netsvcs"));

  struct Case {
    const wchar_t* parent;
    int events;
    bool suppressed;
  };
  const Case cases[] = {{L"C:\\Windows\\explorer.exe", 50, false},
                        {L"C:\\tools\\launcher.exe", 50, true},
                        {L"C:\\tools\\launcher.exe", 9, false}};
  host_.environment[L"ServerProfile"] = 1;
  std::uint64_t parent_upid = 0x4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.parent));
    host_.sensor.flags.clear();
    auto parent = Record(kParentPid, ++parent_upid, c.parent, L"parent");
    // The check counts one more event for the first member.
    for (int i = 0; i < c.events; ++i) parent->stats().process->add();
    host_.cache.add(parent);
    UserModeApiMonitorService service(host_);
    auto p = Process(L"C:\\app.exe", L"app");
    p.UniqueParentProcessId = parent_upid;
    EXPECT_EQ(service.IsSuppressedByActivity(p), c.suppressed);
    EXPECT_EQ(Flags(p.ProcessId), c.suppressed ? 0xFFFC0000u : 0u);
  }
}

TEST_F(UmmonProcessCheckTest, DumpsGoToTheLoaderOrFailWithoutOne) {
  UserModeApiMonitorService service(host_);
  const auto path = (host_root() / "dump.dmp").wstring();
  const DWORD own = platform::security::GetCurrentProcessId();
  try {
    service.DumpProcessMemory(own, 0x1826, path);
    FAIL() << "no loader";
  } catch (const ProductError& e) {
    EXPECT_NE(std::string(e.what()).find("User Mode API Monitor Service not initialized"),
              std::string::npos);
  }
  const std::wstring endpoint = L"loader-endpoint";
  service.ResetLoader(&endpoint);
  service.DumpProcessMemory(own, 0x1826, path);
  ASSERT_EQ(host_.loader->dumps.size(), 1u);
  EXPECT_EQ(host_.loader->dumps[0], (std::pair<DWORD, DWORD>{own, 0x1826}));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path)));
  // A process that is gone fails at the open.
  EXPECT_THROW(service.DumpProcessMemory(0, 0x1826, path), std::exception);
  service.ResetLoader(nullptr);
  EXPECT_FALSE(service.HasLoader());
}

// A request of the procedure as the driver channel sends it: a cmd.exe start
// whose command line names gmmq, a file open, a section (all zero).
std::vector<std::uint8_t> EndpointRequest(std::uint16_t procedure) {
  const std::size_t fixed[] = {264, 152, 96};
  std::vector<std::uint8_t> payload(fixed[procedure], 0);
  auto number = [&](std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) payload[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  };
  auto text = [&](std::size_t at, const std::wstring& value) {
    const auto bytes = platform::Utf16LeEncode(value);
    number(at, value.size(), 2);
    number(at + 4, payload.size(), 4);
    payload.insert(payload.end(), bytes.begin(), bytes.end());
  };
  if (procedure == 0) {
    number(16, 7100, 4);
    number(80, 0x2, 8);  // the paths are Win32 paths
    number(128, 4000, 4);
    text(32, L"C:\\Windows\\System32\\cmd.exe");
    text(40, L"cmd /c gmmq");
  } else if (procedure == 2) {
    text(64, L"\\Device\\HarddiskVolume1\\absent.txt");
  }
  return payload;
}

std::uint32_t CallEndpoint(const std::wstring& endpoint, std::uint16_t procedure, DWORD* status,
                           bool authenticated = true) {
  platform::rpc::BindingHandle binding;
  EXPECT_EQ(platform::rpc::RpcBindingFromStringBinding(
                std::wstring(kUmmonObjectUuid) + L"@ncalrpc:[" + endpoint + L"]", &binding),
            0u);
  if (authenticated) {
    EXPECT_EQ(platform::rpc::RpcBindingSetAuthInfoEx(binding, nullptr,
                                                     platform::rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                                     platform::rpc::RPC_C_AUTHN_WINNT, nullptr,
                                                     platform::rpc::RPC_C_AUTHZ_NONE, nullptr),
              0u);
  }
  const auto payload = EndpointRequest(procedure);
  std::vector<std::uint8_t> out;
  *status = platform::rpc::RpcCall(
      binding, Prevention::kPreventionInterface, procedure, nullptr,
      Prevention::EncodeRequest(payload.data(), static_cast<std::uint32_t>(payload.size())), &out);
  platform::rpc::RpcBindingFree(&binding);
  return Prevention::DecodeVerdict(out).value_or(0);
}

TEST_F(UmmonProcessCheckTest, TheEndpointAnswersAllowAndRunsTheProcessCheck) {
  host_.environment.erase(L"EnableUM");
  UserModeApiMonitorService service(host_);
  service.CompleteInitialization();  // monitoring starts: channel, endpoint, loader
  ASSERT_TRUE(service.ChannelRunning());
  EXPECT_TRUE(service.HasLoader());

  DWORD status = 1;
  EXPECT_EQ(CallEndpoint(L"ummon-test", 0, &status), 2u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(Flags(7100), 0xFFFD0000u);
  EXPECT_EQ(Flags(4000), 0xE0F90000u);
  for (std::uint16_t procedure : {1, 2}) {
    EXPECT_EQ(CallEndpoint(L"ummon-test", procedure, &status), 2u);
    EXPECT_EQ(status, 0u);
  }
  // Only the process check sets flags.
  EXPECT_EQ(Flags(7100), 0xFFFD0000u);

  // Only the service's own callers at packet privacy are admitted.
  CallEndpoint(L"ummon-test", 0, &status, false);
  EXPECT_EQ(status, ERROR_ACCESS_DENIED);

  // Monitoring off: the interface is gone and the loader with it.
  host_.settings.Enable.Local = false;
  service.OnSectionChanged(kCodeInjectionSectionId);
  EXPECT_FALSE(service.HasLoader());
  CallEndpoint(L"ummon-test", 1, &status);
  EXPECT_NE(status, 0u);
  service.Shutdown();
}

TEST_F(UmmonProcessCheckTest, TheModuleIsRegisteredAsInProcessClassInBothViews) {
  namespace reg = platform::registry;
  detail::UmmonLog();
  logging::testing::ScopedCapture log("ummon");
  // Without the root key: logged, and the service is built all the same.
  { UserModeApiMonitorService without_root(host_); }
  EXPECT_EQ(log->Count("unable to register CLR profiler: "), 1u);
  HKEY software = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, reg::KEY_WRITE, &software), 0);
  reg::RegCloseKey(software);
  UserModeApiMonitorService service(host_);  // registers while it is built
  EXPECT_EQ(log->Count("CLR Profiler registered in HKEY_LOCAL_MACHINE\\SOFTWARE"), 1u);
  const wchar_t* const keys[] = {
      L"SOFTWARE\\Classes\\CLSID\\{231F1B09-4696-48B3-970E-48BA5F970091}\\InprocServer32",
      L"SOFTWARE\\WOW6432Node\\Classes\\CLSID\\{231F1B09-4696-48B3-970E-48BA5F970091}\\"
      L"InprocServer32"};
  const wchar_t* const modules[] = {L"C:\\Windows\\AppPatch\\AppPatch64\\ummon.dll",
                                    L"C:\\Windows\\AppPatch\\ummon.dll"};
  for (int i = 0; i < 2; ++i) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, keys[i], 0, reg::KEY_READ, &key), 0);
    std::wstring text;
    EXPECT_EQ(reg::QueryStringValue(key, L"", &text), 0);
    EXPECT_EQ(text, modules[i]);
    EXPECT_EQ(reg::QueryStringValue(key, L"ThreadingModel", &text), 0);
    EXPECT_EQ(text, L"Apartment");
    reg::RegCloseKey(key);
  }
}

TEST_F(UmmonProcessCheckTest, ModuleBuildsAreCopiedUnlessEqualAndMovedAsideWhenTheCopyFails) {
  namespace fsys = std::filesystem;
  const auto svc = drive_c() / "svc";
  const auto apppatch = drive_c() / "Windows" / "apppatch";
  fsys::create_directories(svc / "x64");
  fsys::create_directories(apppatch / "apppatch64");
  std::ofstream(svc / "ummon.dll") << "x86 build";
  std::ofstream(svc / "x64" / "ummon.dll") << "x64 build";
  auto read = [](const fsys::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  detail::UmmonLog();
  logging::testing::ScopedCapture log("ummon");
  { UserModeApiMonitorService first(host_); }
  EXPECT_EQ(read(apppatch / "ummon.dll"), "x86 build");
  EXPECT_EQ(read(apppatch / "apppatch64" / "ummon.dll"), "x64 build");
  { UserModeApiMonitorService second(host_); }
  EXPECT_EQ(log->Count(" is equal the src='"), 2u);

  // A missing source: the target is moved aside for deletion at restart.
  fsys::remove(svc / "x64" / "ummon.dll");
  { UserModeApiMonitorService third(host_); }
  // Once per build at the first start (no targets yet), once now.
  EXPECT_EQ(log->Count("unable calc hashes dest='"), 3u);
  EXPECT_EQ(log->Count("unable to copy='"), 1u);
  EXPECT_EQ(log->Count("unable to try the next copy='"), 1u);
  EXPECT_EQ(log->Count("unable to move on boot file='"), 0u);
  EXPECT_FALSE(fsys::exists(apppatch / "apppatch64" / "ummon.dll"));
  int aside = 0;
  for (const auto& entry : fsys::directory_iterator(apppatch / "apppatch64"))
    aside += entry.path().filename().string().rfind("ummon.dll.{", 0) == 0;
  EXPECT_EQ(aside, 1);
}

}  // namespace
}  // namespace VELTA::BL
