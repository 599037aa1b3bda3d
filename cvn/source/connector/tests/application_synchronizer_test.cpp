/*
 * Checks the synchronizer through the SDK interface that the agent calls: status, actions,
 * statistics and properties. The main fixture builds a real connector against a scripted control
 * server, a manual clock and fake services, and takes the synchronizer from the connector, whose
 * reference count it shares. Properties are read from the status that procedure 59 returns, and
 * Dump() turns the resulting container into text so that a whole tree is compared at once. A
 * second fixture builds the synchronizer alone on a product side that throws, to check what
 * reaches the agent. The last tests cover two free functions, the date conversion and the update
 * filter.
 */
#include "connector/application_synchronizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <sstream>

#include "connector/connector.h"
#include "connector/params_tool.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/network_list_testing.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"
#include "platform/scm/testing/fake_service.h"

namespace VELTA::CVN {
namespace {

namespace cr = VELTA::ControlRpc;
using testing::Raised;
using VELTA::testing::ScriptedControlServer;

// In seconds since the Unix epoch; the fixture's clock stands 250 ms after it.
constexpr std::int64_t kNow = 1'700'000'000;

// Builds the reply to procedure 59 by serializing a status into a container and that into bytes,
// so the tests also pass through the reading side of the real code.
cr::Out<59> StatusReply(const Settings::ProductAggregatedStatus& status) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  Settings::Serialize(status, *container);
  cr::Out<59> out;
  cctool::Serialization::GetBinary(*container, out.bytes, false);
  return out;
}

// Converts unit by unit, which keeps ASCII text only. That is enough for the strings compared
// here.
std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

// The container as "path = type value" lines, written from the SDK's value
// types alone, so a changed entry, order or type shows in one diff.
void Dump(std::ostringstream& out, const std::string& path, QVPAR::Value* value);

// Walks the entries in the order GetNames gives and extends the path by a slash and the name, so
// nested values show their full path. An empty container gets a line of its own; without it, it
// would look the same as a missing one.
void DumpParams(std::ostringstream& out, const std::string& path, const QVPAR::Params& params) {
  std::size_t count = 0;
  wchar_t** names = nullptr;
  params.GetNames(&count, &names);
  for (std::size_t i = 0; i < count; ++i) {
    QVSTD::AutoPtr<QVPAR::Value> member;
    params.GetValue(names[i], member.out());
    Dump(out, path + "/" + Narrow(names[i]), member.get());
  }
  // Freed only after the loop, as the names are used for the lookup and the path.
  QVSTD_FreeArrayWSTR(names, count);
  if (count == 0) out << path << " = empty params\n";
}

void Dump(std::ostringstream& out, const std::string& path, QVPAR::Value* value) {
  switch (value->GetType()) {
    case QVPAR::STRING_T:
      out << path << " = string '" << Narrow(static_cast<QVPAR::StringValue*>(value)->GetValue())
          << "'\n";
      break;
    case QVPAR::BOOL_T:
      out << path << " = bool " << static_cast<QVPAR::BoolValue*>(value)->GetValue() << "\n";
      break;
    case QVPAR::INT_T:
      out << path << " = int " << static_cast<QVPAR::IntValue*>(value)->GetValue() << "\n";
      break;
    // Hexadecimal shows the parts of a version directly. The stream is set back to decimal,
    // because the setting would otherwise stay on for the numbers that follow.
    case QVPAR::LONG_T:
      out << path << " = long 0x" << std::hex << static_cast<QVPAR::LongValue*>(value)->GetValue()
          << std::dec << "\n";
      break;
    case QVPAR::DATE_TIME_T:
      out << path << " = datetime " << static_cast<QVPAR::DateTimeValue*>(value)->GetValue()
          << "\n";
      break;
    case QVPAR::BINARY_T: {
      auto* binary = static_cast<QVPAR::BinaryValue*>(value);
      const auto* bytes = static_cast<const std::uint8_t*>(binary->GetValue());
      out << path << " = binary ";
      // Each byte gives two digits, the upper four bits first: 0xE4 becomes 14 and 4, written E4.
      for (std::size_t i = 0; i < binary->GetSize(); ++i) {
        static const char kDigits[] = "0123456789ABCDEF";
        out << kDigits[bytes[i] >> 4] << kDigits[bytes[i] & 15];
      }
      out << "\n";
      break;
    }
    case QVPAR::PARAMS_T: {
      QVSTD::AutoPtr<QVPAR::Params> child(static_cast<QVPAR::ParamsValue*>(value)->GetValue());
      DumpParams(out, path, *child);
      break;
    }
    // The index goes into the path, so the second container of an array gives lines such as
    // "/UpdFilters[1]/UpdFilter". An empty array is written out, for it would otherwise leave no
    // trace.
    case QVPAR::ARRAY_T: {
      auto* array = static_cast<QVPAR::ArrayValue*>(value);
      if (array->GetSize() == 0) out << path << " = empty array\n";
      for (std::size_t i = 0; i < array->GetSize(); ++i) {
        QVSTD::AutoPtr<QVPAR::Value> element;
        array->GetAt(i, element.out());
        Dump(out, path + "[" + std::to_string(i) + "]", element.get());
      }
      break;
    }
    // A type not handled above prints its number, so it shows up in the comparison instead of
    // vanishing.
    default:
      out << path << " = type " << value->GetType() << "\n";
  }
}

// Starts with an empty path, so top-level entries begin with a slash and an empty container reads
// " = empty params" with a leading space.
std::string Dump(const QVPAR::Params& params) {
  std::ostringstream out;
  DumpParams(out, "", params);
  return out.str();
}

// One top-level container of the properties.
std::string DumpPart(const QVPAR::Params& properties, const wchar_t* name) {
  // The paths start inside the named container: "/DisplayName", not
  // "/QVCONN_UPDATE_INFO_1/DisplayName".
  QVSTD::AutoPtr<QVPAR::ParamsValue> part;
  QVPAR::GetValue(&properties, name, part.out());
  QVSTD::AutoPtr<QVPAR::Params> child(part->GetValue());
  return Dump(*child);
}

class ApplicationSynchronizerTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The clock and the server are in place before the connector is created, so nothing it does
    // can see the real time or miss the server.
    platform::SetClock(clock_);
    server_ = std::make_unique<ScriptedControlServer>();
    // Created with new because its life is governed by the reference count; TearDown gives back
    // this reference and the one from GetAppSynchronizer.
    connector_ = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
    QVSTD::QVBaseQI* found = nullptr;
    connector_->GetAppSynchronizer(&found);
    // On failure this leaves SetUp with sync_ still null, which is why TearDown tests it before
    // the release.
    ASSERT_NE(found, nullptr);
    sync_ = static_cast<QVCONN::AppSynchronizer*>(found);
  }
  void TearDown() override {
    if (sync_ != nullptr) sync_->Release();
    // Zero means that no reference is left, so a test that takes one more must give it back itself
    // or fail here.
    EXPECT_EQ(connector_->Release(), 0);
    server_.reset();
    platform::scm::testing::StopAllServices();
    // Takes the manual clock out again, so that it does not carry over into the tests that follow.
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // One call is enough for several reads: the properties test scripts a single answer and sees
  // three calls to procedure 59.
  void Serve(const Settings::ProductAggregatedStatus& status) {
    server_->Answer<59>(0, StatusReply(status));
  }

  // Adds the result of each comparison, true counting as 1.
  std::size_t Calls(std::uint16_t procedure) const {
    std::size_t n = 0;
    for (auto p : server_->procedures()) n += p == procedure;
    return n;
  }

  QVSTD::AutoPtr<QVPAR::Params> Properties() {
    QVSTD::AutoPtr<QVPAR::Params> properties;
    sync_->GetAppProperties(properties.out());
    EXPECT_TRUE(properties);
    return properties;
  }

  // Sets the state directly in the connector's controller, without a service or an event session.
  void SetRunning(bool running) {
    connector_->core().state_controller()->SetApplicationStatus(
        running ? Facade::ApplicationStateControllerImpl::kServiceRunning
                : Facade::ApplicationStateControllerImpl::kServiceStopped);
  }

  testing::ScopedCapture capture_;
  // Counts in units of 100 ns from the FILETIME epoch: 10,000,000 per second for kNow and 10,000
  // per millisecond for the 250 ms.
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      platform::kFileTimeUnixEpoch + kNow * 10'000'000ull + 250 * 10'000ull);
  std::unique_ptr<ScriptedControlServer> server_;
  QVSTD::RcClassImpl<Connector>* connector_ = nullptr;
  QVCONN::AppSynchronizer* sync_ = nullptr;
};

// The fixture holds two references, one from creating the connector and one through the
// synchronizer, and both show in the connector's count. Each query adds a third, which either
// object may give back.
TEST_F(ApplicationSynchronizerTest, IsTheConnectorsMemberAndSharesItsCount) {
  EXPECT_EQ(connector_->reference_count(), 2);
  void* object = nullptr;
  EXPECT_TRUE(connector_->QueryInterface("QVCONN::AppSynchronizer", &object));
  // QueryInterface hands out an untyped pointer, so it must be exactly the address of the
  // requested base. With several bases these addresses can differ within one object, and a caller
  // would cast the wrong one without notice.
  EXPECT_EQ(object, static_cast<void*>(sync_));
  EXPECT_EQ(connector_->reference_count(), 3);
  static_cast<QVSTD::QVBaseQI*>(object)->Release();
  EXPECT_TRUE(sync_->QueryInterface("QVCONN::Connector", &object));
  EXPECT_EQ(object, static_cast<QVCONN::Connector*>(connector_));
  // Gives back the reference from the query on the synchronizer, so TearDown still reaches zero.
  connector_->Release();
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer created"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer requested"), 1u);
}

TEST_F(ApplicationSynchronizerTest, StatusAndRealTimeProtectionFollowTheMainService) {
  // Starting at 99 tells a written 0 from a variable that was left alone.
  long status = 99;
  long rtp = 99;
  QVSTD::precise_time_t time;
  // Null is accepted for the second argument, unlike for the two out pointers.
  sync_->GetAppStatus(&status, nullptr, &time);
  sync_->GetRtpState(&rtp, nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rtp, 1);
  EXPECT_EQ(time.seconds, kNow);
  // The clock's time arrives split into whole seconds and the remaining milliseconds, here
  // 1700000000 and 250.
  EXPECT_EQ(time.milliseconds, 250u);
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer get application status: 0"), 1u);
  EXPECT_EQ(capture_.sink().count(
                "500 Application synchronizer get app rtp state. Current state is stopped"),
            1u);

  SetRunning(true);
  sync_->GetAppStatus(&status, nullptr, &time);
  sync_->GetRtpState(&rtp, nullptr);
  EXPECT_EQ(status, 1);
  // The numbers for the agent differ from the controller's own: running is 4 and stopped is 1
  // here, while the controller reports 1 after a start event and 2 after a stop event.
  EXPECT_EQ(rtp, 4);
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer get application status: 1"), 1u);
  EXPECT_EQ(capture_.sink().count(
                "500 Application synchronizer get app rtp state. Current state is running."),
            1u);
}

// The two actions take different ways: 0 starts the service through the service manager, while 1
// asks the running product over procedure 8. So the first half needs the fake service and the
// second the scripted answer.
TEST_F(ApplicationSynchronizerTest, ActionsStartAndStopTheMainService) {
  ASSERT_EQ(platform::scm::testing::InstallInProcessFake(L"velta", {}), ERROR_SUCCESS);
  sync_->AppAction(0, nullptr);
  EXPECT_TRUE(
      platform::scm::testing::WaitForServiceState(L"velta", platform::scm::SERVICE_RUNNING));
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer application action: 0"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Start application succided"), 1u);

  server_->Answer<8>(0);
  sync_->AppAction(1, nullptr);
  EXPECT_EQ(Calls(8), 1u);
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer application action: 1"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Stop application action result = 0"), 1u);
}

TEST_F(ApplicationSynchronizerTest, OtherActionsAreRefusedNamingTheAction) {
  // Values on both sides of the accepted 0 and 1. The action is logged before it is refused, so
  // the log still shows what was asked for.
  for (const long action : {2L, -1L, 5L}) {
    const auto raised = Raised([&] { sync_->AppAction(action, nullptr); });
    EXPECT_EQ(raised.module, "QVSTD") << action;
    EXPECT_EQ(raised.code, 1187) << action;
    EXPECT_EQ(raised.argument, "nAction") << action;
    EXPECT_EQ(capture_.sink().count("500 Application synchronizer application action: " +
                                    std::to_string(action)),
              1u);
  }
  // A refused action must reach neither the stop procedure nor the start code.
  EXPECT_EQ(Calls(8), 0u);
  EXPECT_EQ(capture_.sink().count("Start application action begin"), 0u);
}

TEST_F(ApplicationSynchronizerTest, StatisticsProduceNothing) {
  // A marker address that is only compared and not followed. It must come back unchanged, so a
  // caller may not rely on this call to set its pointer; a null out pointer still raises.
  QVPAR::Params* statistics = reinterpret_cast<QVPAR::Params*>(0x1234);
  sync_->GetAppStatistics(nullptr, &statistics);
  EXPECT_EQ(statistics, reinterpret_cast<QVPAR::Params*>(0x1234));
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer get app statistics"), 1u);
  const auto raised = Raised([&] { sync_->GetAppStatistics(nullptr, nullptr); });
  EXPECT_EQ(raised.code, 1187);
  EXPECT_EQ(raised.argument, "ppStatistics");
}

TEST_F(ApplicationSynchronizerTest, NullOutPointersRaiseTheSdkErrorNamingThem) {
  long value = 0;
  QVSTD::precise_time_t time;
  // Each row passes one null out pointer and, where the call has another, a valid one for it, so
  // the name in the error can only come from the pointer under test.
  const struct {
    std::function<void()> call;
    const char* argument;
  } cases[] = {
      {[&] { sync_->GetAppStatus(nullptr, nullptr, &time); }, "pnStatus"},
      {[&] { sync_->GetAppStatus(&value, nullptr, nullptr); }, "ptmTime"},
      {[&] { sync_->GetRtpState(nullptr, nullptr); }, "pnState"},
      {[&] { sync_->GetAppProperties(nullptr); }, "ppProperties"},
  };
  for (const auto& c : cases) {
    const auto raised = Raised(c.call);
    EXPECT_EQ(raised.module, "QVSTD") << c.argument;
    EXPECT_EQ(raised.code, 1187) << c.argument;
    EXPECT_EQ(raised.argument, c.argument);
  }
  // The null check comes before the status is read, so a bad call costs no request.
  EXPECT_EQ(Calls(59), 0u);
}

TEST_F(ApplicationSynchronizerTest, PropertiesCarryTheProductsStatus) {
  testing::WriteInstallLcid(0x409);
  platform::RegisterMessageTable(
      L"veltares.dll",
      {{3000, L"Sandbox\r\n"}, {3001, L"EDR\r\n"}, {3002, L"Telemetry\r\n"}, {3003, L"MDR\r\n"}});

  // Sets values that can be told apart in the output, so a mixed-up member shows: the install date
  // and the bases date, for example, differ in every later comparison.
  Settings::ProductAggregatedStatus status;
  status.ProductInfo.Version = L"3.12.0.1207";
  status.ProductInfo.InstallDate = 1'650'000'000;
  status.ProductInfo.BasesUpdateTime = 1'690'000'123;
  status.IsolationStatus.Enabled = true;
  status.IsolationStatus.Installed = true;
  status.MdrStatus = {true, L"mdr-node-7", false, true};
  // The sandbox and the EDR line differ only in their first member, and that turns status 4 into
  // 9. Telemetry has all its flags set, malfunctioned included, so it is 9 as well.
  status.SandboxStatus = {true, true, L"sb", false, true, true};
  status.EdrStatus = {false, true, L"edr", false, true, true};
  status.EdrBrevaneStatus = {true, true, true, true};
  // Only the first patch gets a state here, yet both are expected in the list, in the order they
  // were added.
  Settings::Nelmor first(L"{0A1B2C3D-0000-0000-0000-000000000001}");
  first.State = Settings::kPatchStateInstalled;
  first.DisplayName = L"Critical fix 1";
  Settings::Nelmor second(L"{0A1B2C3D-0000-0000-0000-000000000002}");
  second.DisplayName = L"Critical fix 2";
  status.ProductInfo.InstalledPatches.push_back(std::make_shared<Settings::Nelmor>(first));
  status.ProductInfo.InstalledPatches.push_back(std::make_shared<Settings::Nelmor>(second));
  Serve(status);

  const auto properties = Properties();
  // The plain filter joins the ids alone. The one under UpdFilters_U has an extra semicolon at
  // each end, so its text is written out separately below.
  const std::string bases = "App=VELTA 3.12.*.*:componentid=QEL;FERROW;VXSCRL;SCO;VELTA3:os=win";
  // Entries stand in container order, so adding, moving or retyping a property in the product code
  // means changing this text. The version 0x3000c00000000 holds 3 and 12 in its two upper 16-bit
  // parts and zero in the two lower ones.
  const std::string expected =
      "/QVCONN_UPDATE_INFO_1/DisplayName = string 'Lumetrica Ostrel Agent'\n"
      "/QVCONN_UPDATE_INFO_1/ProdVersion = string '3.12.0.1207'\n"
      "/QVCONN_UPDATE_INFO_1/ConnectorVersion = string '3.12.1.399'\n"
      "/QVCONN_UPDATE_INFO_1/InstallTime = datetime 1650000000\n"
      "/QVCONN_UPDATE_INFO_1/LastUpdateTime = datetime 1690000123\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[0]/QVCONN_PRCST_COMPONENT_ID = binary "
      "E4740020F4FA405F832B7BC95D561D74\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[0]/QVCONN_PRCST_COMPONENT_STATUS = int 4\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[0]/QVCONN_PRCST_COMPONENT_VERSION = long "
      "0x3000c00000000\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[0]/QVCONN_PRCST_COMPONENT_DN = string "
      "'Sandbox'\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[1]/QVCONN_PRCST_COMPONENT_ID = binary "
      "7275439F21EE4C799A1A6EF02CF53920\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[1]/QVCONN_PRCST_COMPONENT_STATUS = int 9\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[1]/QVCONN_PRCST_COMPONENT_VERSION = long "
      "0x3000c00000000\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[1]/QVCONN_PRCST_COMPONENT_DN = string 'EDR'\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[2]/QVCONN_PRCST_COMPONENT_ID = binary "
      "9342DF3126ED4B938321F407FD74E523\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[2]/QVCONN_PRCST_COMPONENT_STATUS = int 9\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[2]/QVCONN_PRCST_COMPONENT_VERSION = long "
      "0x3000c00000000\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[2]/QVCONN_PRCST_COMPONENT_DN = string "
      "'Telemetry'\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[3]/QVCONN_PRCST_COMPONENT_ID = binary "
      "58FAB00E29E14B20BE43FA7D41A41E2B\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[3]/QVCONN_PRCST_COMPONENT_STATUS = int 4\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[3]/QVCONN_PRCST_COMPONENT_VERSION = long "
      "0x3000c00000000\n"
      "/QVCONN_PRCST_INFO_2/QVCONN_PRCST_COMPONENTS[3]/QVCONN_PRCST_COMPONENT_DN = string 'MDR'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[0]/UpdRootIndex = string 'index/u1313g.xml'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[0]/UpdSelfUpdate = bool 1\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[0]/UpdFilter = string 'App=VELTA "
      "3.12.*.*:componentid=Updater:os=win'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[1]/UpdRootIndex = string 'index/u1901g.xml'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[1]/UpdSelfUpdate = bool 0\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters[1]/UpdFilter = string '" +
      bases +
      "'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[0]/UpdRootIndex = string 'index/u1313g.xml'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[0]/UpdSelfUpdate = bool 1\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[0]/UpdFilter = string 'App=VELTA "
      "3.12.*.*:componentid=Updater:os=win'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[1]/UpdRootIndex = string 'index/u1901g.xml'\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[1]/UpdSelfUpdate = bool 0\n"
      "/QVCONN_UPDATER_CONFIG_1/UpdFilters_U[1]/UpdFilter = string 'App=VELTA "
      "3.12.*.*:componentid=;QEL;FERROW;VXSCRL;SCO;VELTA3;:os=win'\n"
      "/QVCONN_HOST_TAGS_INFO_1/QVCONN_HOST_TAGS[0] = string 'ISOLATED FROM NETWORK'\n"
      "/QVCONN_HOST_TAGS_INFO_1/QVCONN_HOST_TAGS[1] = string 'mdr-node-7'\n"
      "/QVCONN_CRITICAL_FIXES_INFO_1/QVCONN_VAL_FIXES[0]/DisplayName = string 'Critical fix 1'\n"
      "/QVCONN_CRITICAL_FIXES_INFO_1/QVCONN_VAL_FIXES[0]/Name = string "
      "'{0A1B2C3D-0000-0000-0000-000000000001}'\n"
      "/QVCONN_CRITICAL_FIXES_INFO_1/QVCONN_VAL_FIXES[1]/DisplayName = string 'Critical fix 2'\n"
      "/QVCONN_CRITICAL_FIXES_INFO_1/QVCONN_VAL_FIXES[1]/Name = string "
      "'{0A1B2C3D-0000-0000-0000-000000000002}'\n";
  EXPECT_EQ(Dump(*properties), expected);
  // The update information with the components, the host tags and the fixes
  // each read the status afresh.
  EXPECT_EQ(Calls(59), 3u);
  EXPECT_EQ(capture_.sink().count("500 Application synchronizer get app properties"), 1u);
  // The log must carry the same properties as text, so the expected line is built from the
  // returned container.
  EXPECT_EQ(capture_.sink().count("500 OUT GetApplicationProperties: -" +
                                  platform::WideToUtf8(ParamsToString(properties.get()))),
            1u);
}

// A status that cannot be read must not make the call fail: the agent still gets all parts, filled
// with defaults. The connector version stays, since it does not come from the status.
TEST_F(ApplicationSynchronizerTest, AnUnreadableStatusGivesTheDefaults) {
  const std::string defaults_update_info =
      "/DisplayName = string 'Lumetrica Ostrel Agent'\n"
      "/ProdVersion = string ''\n"
      "/ConnectorVersion = string '3.12.1.399'\n"
      "/InstallTime = datetime 0\n"
      "/LastUpdateTime = datetime 0\n";
  // The order of the rows matters: the last one removes the server, so no row that needs an answer
  // may come after it.
  const struct {
    const char* what;
    std::function<void()> script;
    const char* logged;
  } cases[] = {
      {"a product error", [&] { server_->Answer<59>(4); }, nullptr},
      {"bytes that are no status",
       [&] {
         cr::Out<59> out;
         out.bytes = {1, 2, 3, 4, 5};
         server_->Answer<59>(0, out);
       },
       "200 Unable to get product aggregated status: "},
      {"no service", [&] { server_.reset(); },
       "200 ProductConnection: Unable to get product aggregated status: "},
  };
  for (const auto& c : cases) {
    c.script();
    const auto properties = Properties();
    EXPECT_EQ(DumpPart(*properties, L"QVCONN_UPDATE_INFO_1"), defaults_update_info) << c.what;
    EXPECT_EQ(DumpPart(*properties, L"QVCONN_HOST_TAGS_INFO_1"), " = empty params\n") << c.what;
    EXPECT_EQ(DumpPart(*properties, L"QVCONN_CRITICAL_FIXES_INFO_1"),
              "/QVCONN_VAL_FIXES = empty array\n")
        << c.what;
    const std::string components = DumpPart(*properties, L"QVCONN_PRCST_INFO_2");
    std::size_t not_installed = 0;
    // Moves one character past each hit so that the search finds the next one. Four hits mean that
    // all four components are still listed, as not installed.
    for (std::size_t at = 0; (at = components.find("STATUS = int 10\n", at)) != std::string::npos;
         ++at) {
      ++not_installed;
    }
    EXPECT_EQ(not_installed, 4u) << c.what;
    // Three lines, one for each of the three status reads behind the properties. The two expected
    // texts begin differently, so the counts of the two rows do not mix. For the product error no
    // log line is checked.
    if (c.logged != nullptr) {
      EXPECT_EQ(capture_.sink().count(c.logged), 3u) << c.what;
    }
  }
}

// The isolation tag needs both flags, while the node tag needs only a name that is not empty; the
// other MDR members keep their defaults here. When both apply, isolation comes first.
TEST_F(ApplicationSynchronizerTest, HostTagsNameIsolationOnlyWhenItIsInstalledAndOn) {
  const struct {
    bool enabled;
    bool installed;
    const wchar_t* node;
    const char* tags;
  } cases[] = {
      {true, false, L"", " = empty params\n"},
      {false, true, L"", " = empty params\n"},
      {true, true, L"", "/QVCONN_HOST_TAGS[0] = string 'ISOLATED FROM NETWORK'\n"},
      {true, false, L"node", "/QVCONN_HOST_TAGS[0] = string 'node'\n"},
      {true, true, L"node",
       "/QVCONN_HOST_TAGS[0] = string 'ISOLATED FROM NETWORK'\n"
       "/QVCONN_HOST_TAGS[1] = string 'node'\n"},
  };
  for (const auto& c : cases) {
    Settings::ProductAggregatedStatus status;
    status.IsolationStatus.Enabled = c.enabled;
    status.IsolationStatus.Installed = c.installed;
    status.MdrStatus.Node = c.node;
    Serve(status);
    // GetHostTags is called on the concrete class, so a row tests the tags without building the
    // other properties.
    auto* synchronizer = static_cast<ApplicationSynchronizer*>(sync_);
    EXPECT_EQ(Dump(*synchronizer->GetHostTags()), c.tags);
  }
}

// Whatever the product side throws stays inside the plug-in: every operation
// the agent calls answers SDK error 1199 instead of letting it out.
class ApplicationSynchronizerFaultTest : public ::testing::Test {
 protected:
  // Stands in for the connector as the owner of the count. The numbers are fixed and nothing is
  // deleted, because the synchronizer is a plain member of the fixture.
  struct Owner : QVSTD::QVBaseQI {
    long AddRef() override { return 2; }
    long Release() override { return 1; }
    bool QueryInterface(const char*, void** object) override {
      *object = nullptr;
      return false;
    }
  };
  // Throws what `thrower` throws from every operation.
  struct Throwing : Facade::ApplicationStateController, Facade::ProductStatistics {
    // The comma runs the thrower first; the 0 only gives the expression the type that the function
    // returns.
    int GetApplicationState() override { return thrower(), 0; }
    int GetRtpState() override { return thrower(), 0; }
    void StartApplication() override { thrower(); }
    void StopApplication() override { thrower(); }
    std::int16_t GetProductAggregatedStatus(Facade::Blob&) override { return thrower(), 0; }
    // Must be set before any operation is called: an empty std::function would throw
    // std::bad_function_call and hide what the test means to throw.
    std::function<void()> thrower;
  };

  testing::ScopedCapture capture_;
  Owner owner_;
  // Declared before the synchronizer because its initializer uses it. The same object is passed
  // twice, once as the state controller and once as the source of the status.
  std::shared_ptr<Throwing> product_ = std::make_shared<Throwing>();
  ApplicationSynchronizer sync_{owner_, TracerProvider(), product_, product_};
};

TEST_F(ApplicationSynchronizerFaultTest, NothingThrownByTheProductSideReachesTheAgent) {
  // One thrower derives from std::exception and one does not, as the two are logged differently
  // and need separate handlers.
  const std::vector<std::pair<const char*, std::function<void()>>> throwers = {
      {"standard", [] { throw std::runtime_error("service gone"); }},
      {"other", [] { throw 7; }},
  };
  for (const auto& [kind, thrower] : throwers) {
    SCOPED_TRACE(kind);
    product_->thrower = thrower;
    for (long action : {0L, 1L}) {
      testing::ExpectSdkError([&] { sync_.AppAction(action, nullptr); }, 1199, "");
    }
    long state = 0;
    testing::ExpectSdkError([&] { sync_.GetRtpState(&state, nullptr); }, 1199, "");
    QVSTD::AutoPtr<QVPAR::Params> properties;
    // The properties treat the two kinds differently: a standard exception from the status read is
    // absorbed and gives defaults, while anything else ends the call with error 1199.
    if (std::string(kind) == "other") {
      testing::ExpectSdkError([&] { sync_.GetAppProperties(properties.out()); }, 1199, "");
      QVSTD::precise_time_t time;
      testing::ExpectSdkError([&] { sync_.GetAppStatus(&state, nullptr, &time); }, 1199, "");
    } else {
      // A standard failure of the status read gives the defaults, as before.
      sync_.GetAppProperties(properties.out());
      EXPECT_TRUE(properties);
    }
  }
  // Two lines for each kind, from actions 0 and 1. The properties failure below counts once, as
  // only the non-standard exception gets that far.
  EXPECT_EQ(capture_.sink().count(
                "200 Application synchronizer application action failed: service gone"),
            2u);
  EXPECT_EQ(capture_.sink().count(
                "200 Application synchronizer application action failed: unknown exception"),
            2u);
  EXPECT_EQ(capture_.sink().count(
                "200 Application synchronizer get app properties failed: unknown exception"),
            1u);
}

// Values outside 0 to 2147483647 become 0 instead of being cut to 32 bits: 2147483648 would
// otherwise turn into a negative number. The smallest 64-bit value checks the far end of the
// range.
TEST(ToSdkDateTime, KeepsWhatTheCalendarAndThe32BitValueCarry) {
  constexpr std::int64_t kMax32 = std::numeric_limits<std::int32_t>::max();
  const struct {
    std::int64_t seconds;
    std::int32_t value;
  } cases[] = {{0, 0},
               {1, 1},
               {1'700'000'000, 1'700'000'000},
               {kMax32, static_cast<std::int32_t>(kMax32)},
               {kMax32 + 1, 0},
               {32'535'215'999, 0},
               {-1, 0},
               {std::numeric_limits<std::int64_t>::min(), 0}};
  for (const auto& c : cases) EXPECT_EQ(ToSdkDateTime(c.seconds), c.value) << c.seconds;
}

// The separator goes between ids even when an id is empty, so an empty first and last id give
// ";A;". This is how a list gets its outer semicolons. No ids at all leave nothing between
// "componentid=" and ":os=win".
TEST(MakeUpdateFilter, JoinsTheComponentIdsBetweenApplicationAndSystem) {
  EXPECT_EQ(MakeUpdateFilter({L"A", L"B"}), L"App=VELTA 3.12.*.*:componentid=A;B:os=win");
  EXPECT_EQ(MakeUpdateFilter({L"", L"A", L""}), L"App=VELTA 3.12.*.*:componentid=;A;:os=win");
  EXPECT_EQ(MakeUpdateFilter({}), L"App=VELTA 3.12.*.*:componentid=:os=win");
}

}  // namespace
}  // namespace VELTA::CVN
