// The product environment values over registry seeds.
#include "velta/registry_const_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/net/addrinfo.h"
#include "platform/registry/machine_guid.h"
#include "platform/registry/registry.h"
#include "velta/detail/settings_log.h"

namespace VELTA {
namespace {

namespace reg = platform::registry;

HKEY Create(const std::wstring& path) {
  HKEY key = nullptr;
  EXPECT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

void SetRaw(const wchar_t* path, const wchar_t* name, DWORD type, std::vector<BYTE> data) {
  HKEY key = Create(path);
  reg::RegSetValueEx(key, name, type, data.data(), static_cast<DWORD>(data.size()));
  reg::RegCloseKey(key);
}
void SetDword(const wchar_t* path, const wchar_t* name, DWORD value) {
  HKEY key = Create(path);
  reg::SetDwordValue(key, name, value);
  reg::RegCloseKey(key);
}
void SetText(const wchar_t* path, const wchar_t* name, const wchar_t* text) {
  HKEY key = Create(path);
  reg::SetStringValue(key, name, text);
  reg::RegCloseKey(key);
}

const wchar_t* kEnv = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
const wchar_t* kInstall = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";

// What every accessor answers after a seed.
struct Values {
  std::uint64_t bases_update_time = 0;
  bool retrospective = false;
  bool server_profile = false;
  bool kill_chain = false;
  bool unique_sensor_id = false;
  std::uint32_t network_limit = 1000;
  std::uint32_t wel_limit = 500;
  bool own_telemetry = false;
  bool udp_disabled = false;
  std::wstring decorated = L"3.12.1.399";
  std::int64_t install_time = 0;
  std::wstring install_id = L"00000000-0000-0000-0000-000000000000";
  std::uint32_t lcid = 0;
  std::wstring product_version = L"3.12.1.399";
};

struct SeedCase {
  const char* name;
  std::function<void()> seed;
  std::function<void(Values&)> expect;
};

class RegistryConstProviderTest : public platform::testing::HostRootTest,
                                  public ::testing::WithParamInterface<SeedCase> {};

TEST_P(RegistryConstProviderTest, AnswersEveryValue) {
  GetParam().seed();
  Values want;
  GetParam().expect(want);
  EXPECT_EQ(RegistryConstProvider::GetBasesUpdateTime(), want.bases_update_time);
  EXPECT_EQ(RegistryConstProvider::IsRetrospectiveIocScanEnabled(), want.retrospective);
  EXPECT_EQ(RegistryConstProvider::GetServerProfile(), want.server_profile);
  EXPECT_EQ(RegistryConstProvider::IsKillChainEnabled(), want.kill_chain);
  EXPECT_EQ(RegistryConstProvider::IsUniqueSensorIdEnabled(), want.unique_sensor_id);
  EXPECT_EQ(RegistryConstProvider::GetMdrNetworkConnectionEventsLimit(), want.network_limit);
  EXPECT_EQ(RegistryConstProvider::GetMdrWelEventsLimit(), want.wel_limit);
  EXPECT_EQ(IsOwnTelemetryEnabled(), want.own_telemetry);
  EXPECT_EQ(RegistryConstProvider::IsUdpTransferTelemetryDisabled(), want.udp_disabled);
  EXPECT_EQ(RegistryConstProvider::GetDecoratedProductVersion(), want.decorated);
  EXPECT_EQ(RegistryConstProvider::GetInstallTime(), want.install_time);
  EXPECT_EQ(platform::FormatGuid(RegistryConstProvider::GetInstallId(),
                                 platform::GuidFormat::kPlainLower),
            want.install_id);
  EXPECT_EQ(RegistryConstProvider::GetInstallLcid(), want.lcid);
  EXPECT_EQ(GetProductVersionW(), want.product_version);
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, RegistryConstProviderTest,
    ::testing::Values(
        SeedCase{"NoKeys", [] {}, [](Values&) {}},
        SeedCase{"EmptyKeys",
                 [] {
                   reg::RegCloseKey(Create(kEnv));
                   reg::RegCloseKey(Create(kInstall));
                 },
                 [](Values&) {}},
        SeedCase{"ServerProfileZeroCounts", [] { SetDword(kEnv, L"ServerProfile", 0); },
                 [](Values& v) { v.server_profile = true; }},
        SeedCase{"ServerProfileAsTextCounts",
                 [] {
                   SetRaw(kEnv, L"ServerProfile", reg::REG_SZ,
                          {'s', 0, 'e', 0, 'r', 0, 'v', 0, 'e', 0, 'r', 0, 0, 0});
                 },
                 [](Values& v) { v.server_profile = true; }},
        SeedCase{"EmptyServerProfileCounts",
                 [] { SetRaw(kEnv, L"ServerProfile", reg::REG_BINARY, {}); },
                 [](Values& v) { v.server_profile = true; }},
        SeedCase{"OneByteBinaryFlag",
                 [] { SetRaw(kEnv, L"EnableKillChain", reg::REG_BINARY, {1}); },
                 [](Values& v) { v.kill_chain = true; }},
        SeedCase{"EightByteFlagIsTheDefault",
                 [] {
                   SetRaw(kEnv, L"EnableKillChain", reg::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
                   SetRaw(kEnv, L"RetrospectiveIoCScan", reg::REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0});
                 },
                 [](Values&) {}},
        SeedCase{"SwitchesOn",
                 [] {
                   SetDword(kEnv, L"RetrospectiveIoCScan", 1);
                   SetDword(kEnv, L"EnableUniqueSensorId", 1);
                   SetDword(kEnv, L"EnableCollectTelemetry", 1);
                   SetDword(kEnv, L"DisableUdpTransferTelemetry", 1);
                 },
                 [](Values& v) {
                   v.retrospective = v.unique_sensor_id = v.own_telemetry = v.udp_disabled = true;
                 }},
        SeedCase{"LimitsStoredAsZero",
                 [] {
                   SetDword(kEnv, L"MDRWELEventsLimit", 0);
                   SetDword(kEnv, L"MDRNetworkConnectionEventsLimit", 77);
                 },
                 [](Values& v) {
                   v.wel_limit = 0;
                   v.network_limit = 77;
                 }},
        SeedCase{"TwoByteNumberFillsTheLowHalf",
                 [] {
                   SetRaw(kEnv, L"MDRWELEventsLimit", reg::REG_BINARY, {0x34, 0x12});
                 },
                 [](Values& v) { v.wel_limit = 0x1234; }},
        SeedCase{"BasesUpdateTimeZeroIsTheInstallTime",
                 [] {
                   SetDword(kEnv, L"BasesUpdateTime", 0);
                   SetDword(kInstall, L"InstallTime", 5);
                 },
                 [](Values& v) {
                   v.bases_update_time = 50'000'000;
                   v.install_time = 5;
                 }},
        SeedCase{"BasesUpdateTimeOne", [] { SetDword(kEnv, L"BasesUpdateTime", 1); },
                 [](Values& v) { v.bases_update_time = 10'000'000; }},
        SeedCase{"InstallFacts",
                 [] {
                   SetText(kInstall, L"OrsaVersion", L"3.12.1.399 (patch B)");
                   SetText(kInstall, L"InstallID", L"6B29FC40-CA47-1067-B31D-00DD010662DA");
                   SetDword(kInstall, L"InstallLCID", 1049);
                 },
                 [](Values& v) {
                   v.decorated = L"3.12.1.399 (patch B)";
                   v.install_id = L"6b29fc40-ca47-1067-b31d-00dd010662da";
                   v.lcid = 1049;
                 }},
        SeedCase{"BadInstallId", [] { SetText(kInstall, L"InstallID", L"not-a-guid"); },
                 [](Values&) {}},
        SeedCase{"EmptyOrsaVersion", [] { SetText(kInstall, L"OrsaVersion", L""); },
                 [](Values&) {}},
        SeedCase{"LongLcidFallsBackTo1033",
                 [] {
                   SetRaw(kInstall, L"InstallLCID", reg::REG_QWORD, {9, 4, 0, 0, 0, 0, 0, 0});
                 },
                 [](Values& v) { v.lcid = 1033; }},
        // Compared as versions, not as text: 3.9 is older than 3.12.1.399.
        SeedCase{"OlderVersionAsText", [] { SetText(kInstall, L"Version", L"3.9"); },
                 [](Values&) {}},
        SeedCase{"OlderBuild", [] { SetText(kInstall, L"Version", L"3.12.1.300"); },
                 [](Values&) {}},
        SeedCase{"LaterVersion", [] { SetText(kInstall, L"Version", L"3.12.2.5"); },
                 [](Values& v) { v.product_version = L"3.12.2.5"; }},
        SeedCase{"NotAVersion", [] { SetText(kInstall, L"Version", L"4.x"); }, [](Values&) {}}),
    [](const auto& info) { return std::string(info.param.name); });

using EnvironmentTest = platform::testing::HostRootTest;

TEST_F(EnvironmentTest, MachineGuidFromTheCryptographyKey) {
  EXPECT_EQ(GetMachineGuid(), L"00000000-0000-0000-0000-000000000000");
  reg::RegCloseKey(Create(L"SOFTWARE\\Microsoft\\Cryptography"));
  EXPECT_EQ(GetMachineGuid(), L"");
  SetText(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid",
          L"0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(GetMachineGuidString(), L"0f8fad5b-d9cb-469f-a165-70867728950e");
}

// The host root's MachineGuid comes from the host's machine id, once.
TEST_F(EnvironmentTest, MachineGuidIsSeededFromTheMachineId) {
  EXPECT_EQ(reg::MachineGuidFromMachineId("0F8FAD5BD9CB469FA16570867728950E\n"),
            L"0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(reg::MachineGuidFromMachineId("0f8fad5bd9cb469fa16570867728950"), L"");
  EXPECT_EQ(reg::MachineGuidFromMachineId("0f8fad5bd9cb469fa16570867728950g"), L"");
  const auto file = host_root() / "machine-id";
  EXPECT_EQ(reg::SeedMachineGuid(file), ERROR_FILE_NOT_FOUND);
  std::ofstream(file) << "00112233445566778899aabbccddeeff\n";
  ASSERT_EQ(reg::SeedMachineGuid(file), ERROR_SUCCESS);
  EXPECT_EQ(GetMachineGuid(), L"00112233-4455-6677-8899-aabbccddeeff");
  std::ofstream(file) << "ffeeddccbbaa99887766554433221100\n";
  ASSERT_EQ(reg::SeedMachineGuid(file), ERROR_SUCCESS);
  EXPECT_EQ(GetMachineGuid(), L"00112233-4455-6677-8899-aabbccddeeff");
}

TEST_F(EnvironmentTest, VersionComparison) {
  EXPECT_TRUE(IsLaterVersion(L"3.12.1.400", L"3.12.1.399"));
  EXPECT_TRUE(IsLaterVersion(L"4", L"3.12.1.399"));
  EXPECT_FALSE(IsLaterVersion(L"3.12.1", L"3.12.1.0"));
  EXPECT_FALSE(IsLaterVersion(L"3.9", L"3.12.1.399"));
  EXPECT_FALSE(IsLaterVersion(L"", L"1"));
  EXPECT_FALSE(IsLaterVersion(L"1..2", L"1"));
  EXPECT_FALSE(IsLaterVersion(L"99999999999.1", L"1"));
}

// A busy resolver is asked four times in all, 300, 450 and 900 ms apart by
// the clock; the numeric host answers as soon as it is asked.
TEST_F(EnvironmentTest, BusyResolverIsRetriedThreeTimes) {
  auto clock = std::make_shared<platform::ManualClock>();
  platform::SetClock(clock);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done) {
      clock->Advance(std::chrono::milliseconds(50));
      std::this_thread::yield();
    }
  });
  platform::net::testing::FailNextResolutions(4, platform::net::WSATRY_AGAIN);
  const std::uint64_t start = clock->TickCountMs();
  EXPECT_EQ(network::resolve_first_ipv4_address(L"127.0.0.1"), L"");
  const std::uint64_t waited = clock->TickCountMs() - start;
  platform::net::testing::FailNextResolutions(3, platform::net::WSATRY_AGAIN);
  EXPECT_EQ(network::resolve_first_ipv4_address(L"127.0.0.1"), L"127.0.0.1");
  done = true;
  ticker.join();
  platform::net::testing::FailNextResolutions(0, 0);
  EXPECT_GE(waited, 300u + 450u + 900u);
}

// EventsExpirationTimeout in days: 7 without the key, without the value and
// for 0; no upper limit.
TEST_F(EnvironmentTest, EventsExpirationTimeoutDefaultsToSevenDays) {
  EXPECT_EQ(RegistryConstProvider::GetEventsExpirationTimeout(), 7u);
  reg::RegCloseKey(Create(kEnv));
  EXPECT_EQ(RegistryConstProvider::GetEventsExpirationTimeout(), 7u);
  for (const DWORD days : {0u, 3u, 200000u, 0xFFFFFFFFu}) {
    SetDword(kEnv, L"EventsExpirationTimeout", days);
    EXPECT_EQ(RegistryConstProvider::GetEventsExpirationTimeout(), days == 0 ? 7u : days) << days;
  }
}

// The value read is logged as it is; a default says why it applies.
TEST_F(EnvironmentTest, EventsExpirationTimeoutLogsItsValueOrTheDefaultWithItsReason) {
  const std::string head = "500 System Monitor Agent: kill chain events expiration timeout set to ";
  struct Case {
    std::function<void()> seed;
    std::string line;
  } cases[] = {
      {[] {}, head + "(default) 7 days, reason = no environment"},
      {[] { reg::RegCloseKey(Create(kEnv)); }, head + "(default) 7 days, reason = no value"},
      {[] { SetDword(kEnv, L"EventsExpirationTimeout", 0); },
       head + "(default) 7 days, reason = value set to 0 (zero)"},
      {[] { SetDword(kEnv, L"EventsExpirationTimeout", 3); }, head + "3 days."},
  };
  (void)BL::detail::SettingsLogger();
  logging::testing::ScopedCapture capture("bl");
  for (const Case& c : cases) {
    c.seed();
    const std::size_t from = capture->lines().size();
    RegistryConstProvider::GetEventsExpirationTimeout();
    const auto lines = capture->lines();
    EXPECT_EQ(
        std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(from), lines.end()),
        std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace VELTA
