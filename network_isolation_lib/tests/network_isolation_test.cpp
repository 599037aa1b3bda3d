// The isolation engine over the filter engine substitute: what it commits is
// read back from the substitute's table, independently of the engine.
#include "network_isolation_lib/network_isolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "component/process/entry_points.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/wfp/fwpm.h"
#include "platform/wfp/test_control.h"
#include "tool/system/error.h"

namespace network_isolation {
namespace {

namespace wfp = platform::wfp;

const std::wstring kBlockName = L"Lumetrica Lab Network Isolation block rule";

Condition Make(ExclusionType type, decltype(Condition::value) value) {
  Condition c;
  c.typeOfExclusion = type;
  c.value = std::move(value);
  return c;
}

Rule MakeRule(std::wstring name, std::int32_t direction, std::vector<Condition> conditions) {
  Rule r;
  r.name = std::move(name);
  r.description = L"description";
  r.direction = direction;
  r.conditions = std::move(conditions);
  return r;
}

std::vector<std::uint8_t> Utf16Z(const std::wstring& text) {
  return platform::Utf16LeEncode(text, true);
}

class NetworkIsolationEngineTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    Logger();
    log_ = std::make_unique<logging::testing::ScopedCapture>("ni");
  }
  void TearDown() override {
    log_.reset();
    platform::module_testing::ResetModules();
    VELTA::BL::entry_points::ReloadForTesting();
    HostRootTest::TearDown();
  }

  static std::vector<wfp::WfpObject> Filters() {
    std::vector<wfp::WfpObject> out;
    for (auto& o : wfp::ReadCommittedObjects()) {
      if (o.kind == "filter") out.push_back(std::move(o));
    }
    return out;
  }
  static std::vector<wfp::WfpObject> Permits() {
    auto all = Filters();
    std::vector<wfp::WfpObject> out;
    std::copy_if(all.begin(), all.end(), std::back_inserter(out),
                 [](const wfp::WfpObject& o) { return o.action == wfp::FWP_ACTION_PERMIT; });
    return out;
  }
  std::wstring MakeFile(const std::string& relative) {
    const auto path = drive_c() / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
    std::wstring windows = L"C:\\" + platform::Utf8ToWide(relative);
    std::replace(windows.begin(), windows.end(), L'/', L'\\');
    return windows;
  }

  std::unique_ptr<logging::testing::ScopedCapture> log_;
};

// Without rules: the provider, the sublayer and one blocking filter per
// isolation layer, each matching everything but loopback traffic.
TEST_F(NetworkIsolationEngineTest, EmptyRuleListBlocksTheFourLayersExceptLoopback) {
  WfpEngine engine;
  EXPECT_EQ(engine.Apply({}), 0u);
  const auto objects = wfp::ReadCommittedObjects();
  ASSERT_EQ(objects.size(), 6u);
  EXPECT_EQ(objects[0].kind, "provider");
  EXPECT_EQ(objects[0].key, kProviderKey);
  EXPECT_EQ(objects[0].name, L"QVNetIsolation Provider");
  EXPECT_EQ(objects[0].description, L"Lumetrica Lab Network Isolation Provider");
  EXPECT_EQ(objects[1].kind, "sublayer");
  EXPECT_EQ(objects[1].key, kSublayerKey);
  EXPECT_EQ(objects[1].provider, kProviderKey);
  EXPECT_EQ(objects[1].weight, 0u);
  const GUID* layers[] = {
      &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6,
      &wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, &wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6};
  for (int i = 0; i < 4; ++i) {
    const wfp::WfpObject& f = objects[2 + i];
    SCOPED_TRACE(i);
    EXPECT_EQ(f.layer, *layers[i]);
    EXPECT_EQ(f.name, kBlockName);
    EXPECT_EQ(f.description, L"");
    EXPECT_EQ(f.action, wfp::FWP_ACTION_BLOCK);
    EXPECT_EQ(f.sublayer, kSublayerKey);
    EXPECT_EQ(f.provider, kProviderKey);
    EXPECT_EQ(f.weight_type, static_cast<wfp::UINT32>(wfp::FWP_EMPTY));
    EXPECT_EQ(f.flags, 0u);
    ASSERT_EQ(f.conditions.size(), 1u);
    EXPECT_EQ(f.conditions[0].field, wfp::FWPM_CONDITION_FLAGS);
    EXPECT_EQ(f.conditions[0].match, static_cast<wfp::UINT32>(wfp::FWP_MATCH_FLAGS_NONE_SET));
    EXPECT_EQ(f.conditions[0].value, wfp::FWP_CONDITION_FLAG_IS_LOOPBACK);
  }
  EXPECT_EQ(log_->sink().Count("400 Network Isolation commited transaction for wfp engine: "), 2u);
}

TEST_F(NetworkIsolationEngineTest, ApplicationRuleInBothDirectionsPermitsOnEveryLayer) {
  const std::wstring app = MakeFile("Program Files/Tools/App.EXE");
  WfpEngine engine;
  ASSERT_EQ(engine.Apply({MakeRule(L"P - [0]", kInbound | kOutbound, {Make(Application, app)})}),
            0u);
  const auto permits = Permits();
  ASSERT_EQ(permits.size(), 4u);
  const std::vector<std::uint8_t> id =
      Utf16Z(L"\\device\\harddiskvolume1\\program files\\tools\\app.exe");
  std::vector<GUID> layers;
  for (const auto& p : permits) {
    layers.push_back(p.layer);
    EXPECT_EQ(p.name, L"P - [0]");
    EXPECT_EQ(p.description, L"description");
    ASSERT_EQ(p.conditions.size(), 1u);
    EXPECT_EQ(p.conditions[0].field, wfp::FWPM_CONDITION_ALE_APP_ID);
    EXPECT_EQ(p.conditions[0].blob, id);
  }
  const std::vector<GUID> expected = {
      wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4, wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6,
      wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6};
  EXPECT_EQ(layers, expected);
}

struct AddressCase {
  const wchar_t* address;
  const GUID* layer;
  wfp::UINT32 type;
  wfp::UINT32 value;  // IPv4 address, IPv6 prefix length
  wfp::UINT32 mask;
};

// An address limits the rule to its family's layers of the rule's direction.
TEST_F(NetworkIsolationEngineTest, AddressesGiveMasksOnTheirFamilysLayers) {
  const AddressCase cases[] = {
      {L"10.0.0.0/8", &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, wfp::FWP_V4_ADDR_MASK, 0x0A000000,
       0xFF000000},
      {L"0.0.0.0/0", &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, wfp::FWP_V4_ADDR_MASK, 0, 0},
      {L"192.168.1.7", &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V4, wfp::FWP_V4_ADDR_MASK, 0xC0A80107,
       0xFFFFFFFF},
      {L"fe80::/64", &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, wfp::FWP_V6_ADDR_MASK, 64, 0},
      {L"fe80::1", &wfp::FWPM_LAYER_ALE_AUTH_CONNECT_V6, wfp::FWP_V6_ADDR_MASK, 128, 0},
  };
  WfpEngine engine;
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.address));
    ASSERT_EQ(engine.Apply({MakeRule(
                  L"r", kOutbound,
                  {Make(RemoteAddress, std::wstring(c.address)), Make(Protocol, std::uint8_t{6}),
                   Make(RemotePort, PortRange{443, 443})})}),
              0u);
    const auto permits = Permits();
    ASSERT_EQ(permits.size(), 1u);
    EXPECT_EQ(permits[0].layer, *c.layer);
    ASSERT_EQ(permits[0].conditions.size(), 3u);
    const auto& address = permits[0].conditions[0];
    EXPECT_EQ(address.field, wfp::FWPM_CONDITION_IP_REMOTE_ADDRESS);
    EXPECT_EQ(address.type, c.type);
    EXPECT_EQ(address.value, c.value);
    if (c.type == wfp::FWP_V4_ADDR_MASK) {
      EXPECT_EQ(address.high, c.mask);
    }
    EXPECT_EQ(permits[0].conditions[1].field, wfp::FWPM_CONDITION_IP_PROTOCOL);
    EXPECT_EQ(permits[0].conditions[1].value, 6u);
    EXPECT_EQ(permits[0].conditions[2].field, wfp::FWPM_CONDITION_IP_REMOTE_PORT);
    EXPECT_EQ(permits[0].conditions[2].value, 443u);
    EXPECT_EQ(permits[0].conditions[2].high, 443u);
    // Each Apply replaces the whole set.
    EXPECT_EQ(Filters().size(), 5u);
  }
}

TEST_F(NetworkIsolationEngineTest, RuleThatCannotBeBuiltIsSkippedWithAWarning) {
  WfpEngine engine;
  ASSERT_EQ(
      engine.Apply(
          {MakeRule(L"bad", kOutbound, {Make(RemoteAddress, std::wstring(L"10.0.0"))}),
           MakeRule(L"missing", kOutbound, {Make(Application, std::wstring(L"C:\\none\\x.exe"))}),
           MakeRule(L"good", kOutbound, {Make(LocalPort, PortRange{53, 53})})}),
      0u);
  const auto permits = Permits();
  ASSERT_EQ(permits.size(), 2u);
  EXPECT_EQ(permits[0].name, L"good");
  EXPECT_EQ(log_->sink().Count("300 Network Isolation not able to add rule 'bad': "), 1u);
  EXPECT_EQ(log_->sink().Count("10.0.0"), 1u);
  EXPECT_EQ(log_->sink().Count("300 Network Isolation not able to add rule 'missing': "), 1u);
  EXPECT_EQ(log_->sink().Count("NiGetAppIdFromFileName failed."), 1u);
}

// A rule that adds nothing (no direction) is one unusable rule: it is left
// out with a warning and the blocking filters and the other rules still go in.
TEST_F(NetworkIsolationEngineTest, RuleWithoutDirectionIsSkippedAndTheOthersAreApplied) {
  WfpEngine engine;
  ASSERT_EQ(engine.Apply({MakeRule(L"none", 0, {Make(Protocol, std::uint8_t{17})}),
                          MakeRule(L"dns", kOutbound, {Make(RemotePort, PortRange{53, 53})})}),
            0u);
  const auto filters = Filters();
  ASSERT_EQ(filters.size(), 6u);  // four blocking, two permits of "dns"
  EXPECT_EQ(
      std::count_if(filters.begin(), filters.end(),
                    [](const wfp::WfpObject& o) { return o.action == wfp::FWP_ACTION_BLOCK; }),
      4);
  for (const auto& p : Permits()) EXPECT_EQ(p.name, L"dns");
  EXPECT_EQ(log_->sink().Count("300 Network Isolation not able to add rule 'none': "), 1u);
  // A condition type of no kind refuses the rule with 87 (and the rule is skipped).
  ASSERT_EQ(engine.Apply({MakeRule(L"odd", kOutbound,
                                   {Make(static_cast<ExclusionType>(9), std::uint32_t{1})})}),
            0u);
  EXPECT_EQ(log_->sink().Count("Invalid condition.typeOfExclusion."), 1u);
  EXPECT_EQ(Filters().size(), 4u);
}

TEST_F(NetworkIsolationEngineTest, FailedFilterAddAbortsAndClearRemovesEverything) {
  WfpEngine engine;
  ASSERT_EQ(engine.Apply({}), 0u);
  const auto before = wfp::test::DumpTable();
  wfp::test::FailNextCall("FwpmFilterAdd0", 0x80320001);
  try {
    engine.Apply({});
    FAIL() << "Apply must throw";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 0x80320001u);
    EXPECT_NE(std::string(e.what()).find("FwpmFilterAdd failed."), std::string::npos);
  }
  EXPECT_EQ(wfp::test::DumpTable(), before);
  wfp::test::FailNextCall("FwpmFilterEnum0", 5);
  EXPECT_THROW(engine.Clear(), error::win32exception);
  EXPECT_EQ(wfp::test::DumpTable(), before);
  EXPECT_EQ(engine.Clear(), 0u);
  EXPECT_TRUE(Filters().empty());
  EXPECT_EQ(wfp::ReadCommittedObjects().size(), 2u);  // provider and sublayer stay with the session
}

TEST_F(NetworkIsolationEngineTest, DestroyingTheEngineRemovesItsObjects) {
  {
    WfpEngine engine;
    ASSERT_EQ(engine.Apply({}), 0u);
    EXPECT_EQ(wfp::ReadCommittedObjects().size(), 6u);
  }
  EXPECT_TRUE(wfp::ReadCommittedObjects().empty());
  EXPECT_EQ(wfp::test::OpenEngineCount(), 0u);
}

TEST_F(NetworkIsolationEngineTest, ConstructionFailsWithoutTheClientLibraryOrOneOfItsCalls) {
  platform::module_testing::SetExportHidden(L"fwpuclnt.dll", "FwpmFilterDeleteByKey0", true);
  try {
    WfpEngine engine;
    FAIL() << "construction must fail";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 127u);
    EXPECT_NE(std::string(e.what()).find("FwpmFilterDeleteByKey0"), std::string::npos);
  }
  platform::module_testing::ResetModules();
  platform::module_testing::SetLoadError(L"fwpuclnt.dll", 126);
  try {
    WfpEngine engine;
    FAIL() << "construction must fail";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 126u);
    EXPECT_NE(std::string(e.what()).find("Unable to load fwpuclnt.dll"), std::string::npos);
  }
  platform::module_testing::ResetModules();
  wfp::test::FailNextCall("FwpmSubLayerAdd0", 0x80320007);
  try {
    WfpEngine engine;
    FAIL() << "construction must fail";
  } catch (const error::win32exception& e) {
    EXPECT_NE(std::string(e.what()).find("FwpmSubLayerAdd failed."), std::string::npos);
  }
  EXPECT_TRUE(wfp::ReadCommittedObjects().empty());
  EXPECT_EQ(wfp::test::OpenEngineCount(), 0u);
}

// Without ParseNetworkString the address parser of ntdll serves: single
// addresses only.
TEST_F(NetworkIsolationEngineTest, FallbackParserTakesSingleAddressesOnly) {
  platform::module_testing::SetExportHidden(L"iphlpapi.dll", "ParseNetworkString", true);
  WfpEngine engine;
  EXPECT_EQ(
      log_->sink().Count("400 Use custom implementation of ParseNetworkString under Windows XP"),
      1u);
  ASSERT_EQ(
      engine.Apply({MakeRule(L"net", kOutbound, {Make(RemoteAddress, std::wstring(L"10.0.0.0/8"))}),
                    MakeRule(L"host", kOutbound, {Make(RemoteAddress, std::wstring(L"10.0.0.1"))}),
                    MakeRule(L"v6", kInbound, {Make(LocalAddress, std::wstring(L"::1"))})}),
      0u);
  const auto permits = Permits();
  ASSERT_EQ(permits.size(), 2u);
  EXPECT_EQ(permits[0].name, L"host");
  EXPECT_EQ(permits[0].conditions[0].high, 0xFFFFFFFFu);
  EXPECT_EQ(permits[1].layer, wfp::FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6);
  EXPECT_EQ(permits[1].conditions[0].value, 128u);
  EXPECT_EQ(log_->sink().Count("not able to add rule 'net'"), 1u);
}

TEST(NiGetAppIdFromFileName, SystemInAnyCaseAndNullArguments) {
  std::vector<std::uint8_t> id;
  for (const wchar_t* name : {L"system", L"SYSTEM", L"System"}) {
    ASSERT_EQ(NiGetAppIdFromFileName(name, &id), 0u);
    EXPECT_EQ(id, Utf16Z(L"System"));
    EXPECT_EQ(id.size(), 14u);
  }
  EXPECT_EQ(NiGetAppIdFromFileName(nullptr, &id), wfp::FWP_E_NULL_POINTER);
  EXPECT_EQ(NiGetAppIdFromFileName(L"system", nullptr), wfp::FWP_E_NULL_POINTER);
}

TEST_F(NetworkIsolationEngineTest, AppIdExpandsTheEnvironmentAndNamesTheDevicePath) {
  MakeFile("Windows/System32/Svchost.exe");
  std::vector<std::uint8_t> id;
  ASSERT_EQ(NiGetAppIdFromFileName(L"%SystemRoot%\\System32\\SVCHOST.exe", &id), 0u);
  EXPECT_EQ(id, Utf16Z(L"\\device\\harddiskvolume1\\windows\\system32\\svchost.exe"));
  EXPECT_EQ(NiGetAppIdFromFileName(L"C:\\missing.exe", &id), 2u);
}

}  // namespace
}  // namespace network_isolation
