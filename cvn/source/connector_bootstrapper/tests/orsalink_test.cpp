// The plug-in as the network agent drives it: loaded by name, its three
// exports called, the connector handed a callback object and released.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cvn/source/connector/tests/connector_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "logging/trace_configuration.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/etw.h"
#include "platform/mgmtsdk/qvconn.h"
#include "platform/mgmtsdk/qvconn_app_synchronizer.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/scm/testing/fake_service.h"
#include "tool/etw/tracer.h"

namespace {

using VELTA::CVN::testing::NewCallback;

class OrsalinkHost : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    module_ = platform::LoadLibrary(L"orsalink.dll");
    ASSERT_NE(module_, nullptr) << ORSALINK_DLL_PATH;
    init_ = platform::GetProcAddressAs<QVCONN_InitFn>(module_, "QVCONN_Init");
    deinit_ = platform::GetProcAddressAs<QVCONN_DeinitFn>(module_, "QVCONN_Deinit");
    create_ =
        platform::GetProcAddressAs<QVCONN_CreateConnectorFn>(module_, "QVCONN_CreateConnector");
    ASSERT_NE(init_, nullptr);
    ASSERT_NE(deinit_, nullptr);
    ASSERT_NE(create_, nullptr);
  }
  void TearDown() override {
    logging::apply_trace_configuration(L"logging=off");
    // The agent keeps a plug-in loaded for its whole life; so does this host.
    HostRootTest::TearDown();
  }

  void WriteTraceConfiguration(const std::wstring& text) {
    using namespace platform::registry;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, logging::kTraceKeyPath, 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    ASSERT_EQ(SetStringValue(key, logging::kTraceConfigurationValue, text), ERROR_SUCCESS);
    RegCloseKey(key);
  }

  std::string TraceText() const {
    std::stringstream text;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(drive_c() / "logs", ignored)) {
      std::ifstream in(entry.path());
      text << in.rdbuf();
    }
    return text.str();
  }

  platform::HMODULE module_ = nullptr;
  QVCONN_InitFn init_ = nullptr;
  QVCONN_DeinitFn deinit_ = nullptr;
  QVCONN_CreateConnectorFn create_ = nullptr;
};

TEST(OrsalinkExports, AreExactlyTheThreeEntries) {
  const std::string command = std::string("nm -D --defined-only ") + ORSALINK_DLL_PATH;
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
  EXPECT_EQ(names,
            (std::set<std::string>{"QVCONN_CreateConnector", "QVCONN_Deinit", "QVCONN_Init"}));
}

// The plug-in looks for its resource library in its own folder, which it
// finds as any image of the process does: by its module name, or by an
// address in its code, and then its file.
TEST_F(OrsalinkHost, ThePluginIsFoundByItsModuleNameAndNamedByItsOwnFile) {
  EXPECT_EQ(platform::GetModuleHandle(L"orsalink.dll"), module_);
  platform::HMODULE holding_init = nullptr;
  ASSERT_TRUE(
      platform::GetModuleHandleEx(platform::GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                      platform::GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  reinterpret_cast<const wchar_t*>(init_), &holding_init));
  EXPECT_EQ(holding_init, module_);
  wchar_t buffer[1024];
  const DWORD length = platform::GetModuleFileName(module_, buffer, 1024);
  ASSERT_GT(length, 0u);
  EXPECT_EQ(std::filesystem::path(std::wstring(buffer, length)),
            std::filesystem::canonical(ORSALINK_DLL_PATH));
}

TEST_F(OrsalinkHost, WithoutTraceKeyInitSucceedsAndNothingIsLogged) {
  QVERR::Error* error = nullptr;
  EXPECT_TRUE(init_(&error));
  EXPECT_EQ(error, nullptr);
  EXPECT_FALSE(logging::log_manager::enabled());
  deinit_();
  deinit_();
}

TEST_F(OrsalinkHost, TraceConfigurationSwitchesLoggingOnForConnectorsBuiltAfterIt) {
  QVCONN::Connector* silent = nullptr;
  create_(nullptr, nullptr, &silent, nullptr);
  ASSERT_NE(silent, nullptr);

  std::filesystem::create_directories(drive_c() / "logs");
  WriteTraceConfiguration(L"logging=on;sink=folder(C:\\logs\\);level=debug;sub-system=velta");
  EXPECT_TRUE(init_(nullptr));
  EXPECT_TRUE(logging::log_manager::enabled());
  QVCONN::Connector* connector = nullptr;
  create_(nullptr, nullptr, &connector, nullptr);
  ASSERT_NE(connector, nullptr);
  silent->StopIntegration();
  connector->StopIntegration();
  EXPECT_EQ(silent->Release(), 0);
  EXPECT_EQ(connector->Release(), 0);
  deinit_();

  std::string text;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    text = TraceText();
    return text.find("VELTA 4.0 QVCONN_DEINITDLL finish") != std::string::npos;
  }));
  const auto at = [&](const char* part) { return text.find(part); };
  EXPECT_LT(at("Logging was inited  ::QVCONN_INITDLL"), at("VELTA 4.0 connector ::QVCONN_INITDLL"));
  EXPECT_LT(at("VELTA 4.0 connector ::QVCONN_INITDLL"),
            at("Connector was created successfully: QVCONN_CREATECONNECTOR"));
  EXPECT_LT(at("VELTA 4.0 QVCONN_DEINITDLL begin"), at("VELTA 4.0 QVCONN_DEINITDLL finish"));
  // Only the connector built after the switch logs its stop and destruction.
  std::size_t stops = 0;
  const std::string stop = "Stop integration requested: periodic operation stopped";
  for (auto p = text.find(stop); p != std::string::npos; p = text.find(stop, p + 1)) {
    ++stops;
  }
  EXPECT_EQ(stops, 1u) << text;
  EXPECT_NE(at("Connector object destroyed"), std::string::npos);
}

TEST_F(OrsalinkHost, CreateConnectorHandsOutOneReferenceAndLeavesTheErrorUntouched) {
  QVCONN::Connector* connector = nullptr;
  auto* untouched = reinterpret_cast<QVERR::Error*>(0x1);
  create_(nullptr, nullptr, &connector, &untouched);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(untouched, reinterpret_cast<QVERR::Error*>(0x1));

  void* list = nullptr;
  EXPECT_FALSE(connector->QueryInterface("QVCONN::NoSuchInterface", &list));
  EXPECT_EQ(list, nullptr);
  void* self = nullptr;
  ASSERT_TRUE(connector->QueryInterface("QVSTD::QVBaseQI", &self));
  EXPECT_EQ(static_cast<QVSTD::QVBaseQI*>(self)->Release(), 1);
  EXPECT_EQ(connector->Release(), 0);

  // A null out pointer: nothing stored, nothing raised, the connector gone.
  QVERR::Error* error = nullptr;
  create_(nullptr, nullptr, nullptr, &error);
  EXPECT_EQ(error, nullptr);
}

TEST_F(OrsalinkHost, IntegrationHoldsTheAgentsCallbackUntilStopped) {
  QVCONN::Connector* connector = nullptr;
  create_(nullptr, nullptr, &connector, nullptr);
  ASSERT_NE(connector, nullptr);
  auto callback = NewCallback();
  connector->StartIntegration(callback.get());
  EXPECT_EQ(callback->reference_count(), 2);
  connector->StopIntegration();
  EXPECT_EQ(callback->reference_count(), 1);
  EXPECT_EQ(connector->Release(), 0);
}

class Ignore : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD&) override {}
};

std::atomic<int> g_capture_requests{0};

void OnProviderControl(LPCGUID, ULONG control, UCHAR, ULONGLONG, ULONGLONG,
                       EVENT_FILTER_DESCRIPTOR*, PVOID) {
  if (control == EVENT_CONTROL_CODE_CAPTURE_STATE) ++g_capture_requests;
}

// The whole road: the agent starts the integration, the main service answers
// the capture-state request with ProductStarted, and the agent hears that the
// application runs; the connector registers with the service's control
// interface on the way.
TEST_F(OrsalinkHost, TheAgentHearsTheMainServiceStartAndStop) {
  const GUID product = {
      0x9A86DA82, 0x584E, 0x4E16, {0x92, 0xCB, 0xF2, 0xBF, 0x6A, 0xF6, 0x29, 0x8F}};
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
  VELTA::testing::ScriptedControlServer server;
  g_capture_requests = 0;
  REGHANDLE provider = 0;
  ASSERT_EQ(EventRegister(&product, OnProviderControl, nullptr, &provider), 0u);
  etw::tracer session(L"VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E", etw::tracer_mode::both);
  etw::subscription everything(product);
  everything.consumers.push_back(std::make_shared<Ignore>());
  session.turn_on(everything);
  session.start();

  QVCONN::Connector* connector = nullptr;
  create_(nullptr, nullptr, &connector, nullptr);
  ASSERT_NE(connector, nullptr);
  auto callback = NewCallback();
  connector->StartIntegration(callback.get());
  EVENT_DESCRIPTOR state{};
  state.Id = 1;
  state.Task = 6;
  state.Level = 4;
  state.Keyword = 0x1;
  // The main service answers every capture-state request with its state. The
  // connector asks right after starting its consumer, which may not run yet
  // when the answer goes out; it asks again while it has heard nothing.
  int answered = 0;
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    for (; answered < g_capture_requests.load(); ++answered) {
      EXPECT_EQ(EventWrite(provider, &state, 0, nullptr), 0u);
    }
    return callback->calls_with(L"rtp 4 0") == 1;
  }));
  EXPECT_GT(answered, 0);
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    const auto procedures = server.procedures();
    return std::find(procedures.begin(), procedures.end(), 4) != procedures.end();
  }));

  state.Id = 2;
  ASSERT_EQ(EventWrite(provider, &state, 0, nullptr), 0u);
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return callback->calls_with(L"rtp 1 0") == 1; }));
  connector->StopIntegration();
  EXPECT_EQ(connector->Release(), 0);
  session.turn_off();
  EventUnregister(provider);
  platform::scm::testing::StopAllServices();

  // The application's state as the agent hears it. The product-event
  // consumer, which subscribes to the product-state keyword too, may also
  // hand the agent the stop as an event, when it has joined the session by
  // then; that delivery is its own suite's.
  std::vector<std::wstring> states;
  for (const std::wstring& call : callback->calls()) {
    if (call == L"event ProductStopped params") continue;
    states.push_back(call);
  }
  EXPECT_EQ(states, (std::vector<std::wstring>{L"application running", L"rtp 4 0",
                                               L"application stopped", L"rtp 1 0"}));
  EXPECT_LE(callback->calls_with(L"event ProductStopped params"), 1u);
  EXPECT_EQ(callback->reference_count(), 1);
}

// The agent asks for the application properties of a host whose main service
// does not answer: the components are still listed, named from the
// plug-in's resource library in the installation's language.
TEST_F(OrsalinkHost, ApplicationPropertiesNameTheComponentsFromTheResourceLibrary) {
  VELTA::CVN::testing::WriteInstallLcid(0x409);
  ASSERT_TRUE(init_(nullptr));
  QVCONN::Connector* connector = nullptr;
  create_(nullptr, nullptr, &connector, nullptr);
  ASSERT_NE(connector, nullptr);
  QVSTD::QVBaseQI* found = nullptr;
  connector->GetAppSynchronizer(&found);
  ASSERT_NE(found, nullptr);
  auto* synchronizer = static_cast<QVCONN::AppSynchronizer*>(found);

  QVPAR::Params* properties = nullptr;
  synchronizer->GetAppProperties(&properties);
  ASSERT_NE(properties, nullptr);
  QVSTD::AutoPtr<QVPAR::ParamsValue> info;
  QVPAR::GetValue(properties, L"QVCONN_PRCST_INFO_2", info.out());
  QVSTD::AutoPtr<QVPAR::Params> components_info(info->GetValue());
  QVSTD::AutoPtr<QVPAR::ArrayValue> components;
  QVPAR::GetValue(components_info.get(), L"QVCONN_PRCST_COMPONENTS", components.out());
  std::vector<std::wstring> names;
  for (std::size_t i = 0; i < components->GetSize(); ++i) {
    QVSTD::AutoPtr<QVPAR::Value> element;
    components->GetAt(i, element.out());
    QVSTD::AutoPtr<QVPAR::Params> component(
        static_cast<QVPAR::ParamsValue*>(element.get())->GetValue());
    QVSTD::AutoPtr<QVPAR::StringValue> name;
    QVPAR::GetValue(component.get(), L"QVCONN_PRCST_COMPONENT_DN", name.out());
    names.emplace_back(name->GetValue());
  }
  EXPECT_EQ(names, (std::vector<std::wstring>{
                       L"Lumetrica Sandbox integration", L"Lumetrica EDR integration",
                       L"Kill chain and telemetry collection", L"Managed detection and response"}));
  properties->Release();
  synchronizer->Release();
  EXPECT_EQ(connector->Release(), 0);
}

}  // namespace
