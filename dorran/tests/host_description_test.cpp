/*
 * Checks how a host describes itself to the central server: its distinguished name, machine id,
 * sensor id, user agent and the JSON envelope around task and settings states. The fixture builds
 * the host out of replaceable parts, such as firmware tables in a folder, a joined domain with
 * directory entries, hidden library exports, a manual clock and a chosen system identity. Those
 * parts are shared by the process, so a test sets them before it asks for a result and the
 * tear-down puts them back. HostDescription gathers the identity, and the OrsaServerProxy writers
 * put it as "agent" beside the payload.
 */
#include "dorran/orsaserverjsonserializer.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "dorran/systemmonitoragentproxy.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/firmware.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/module/module.h"
#include "platform/net/addrinfo.h"
#include "platform/registry/registry.h"
#include "platform/security/account.h"
#include "platform/security/name_translate.h"
#include "tool/system/strconv.h"
#include "tool/system/system_version.h"
#include "velta/registry_const_provider.h"

namespace VELTA::Agents {
namespace {

namespace ps = platform::security;
namespace reg = platform::registry;
using web::json::value;

// The text form of the bytes that FirmwareWithSystemUuid writes. The two must change together: the
// first field is stored as 33 22 11 00 and reads as 00112233.
constexpr wchar_t kFirmwareUuid[] = L"00112233-4455-6677-8899-aabbccddeeff";

// Read at run time, so the expected names are built around whatever host name the platform layer
// reports.
std::wstring Host() {
  return winapi::get_computer_name(platform::ComputerNameDnsHostname);
}

std::string Utf8(const std::wstring& text) {
  return strconv::to_utf8(text);
}

class HostDescriptionTest : public platform::testing::HostRootTest {
 protected:
  // Each test starts with a firmware UUID and therefore with a machine id. A test that needs a
  // host without one calls NoFirmware itself.
  void SetUp() override {
    HostRootTest::SetUp();
    dorran::LogEnabled(500);
    FirmwareWithSystemUuid();
  }
  // Runs even when a test stops early at an ASSERT, so a joined domain, a hidden export or a
  // manual clock does not reach the next test. The base class goes last, after the replacements
  // are gone.
  void TearDown() override {
    ps::testing::ClearDomain();
    ps::testing::ResetNameTranslate();
    platform::module_testing::ResetModules();
    platform::net::testing::FailNextResolutions(0, 0);
    platform::testing::SetFirmwareTablesFolder(std::nullopt);
    platform::SetClock(nullptr);
    platform::ResetOsIdentity();
    HostRootTest::TearDown();
  }
  // The firmware of a host whose one type-1 structure carries kFirmwareUuid
  // (its first three fields little-endian, as SMBIOS stores them).
  void FirmwareWithSystemUuid() {
    const auto folder = host_root() / "dmi";
    std::filesystem::create_directories(folder);
    // An SMBIOS 2.x entry point of 31 bytes: the anchor "_SM_" at the start, then version 2.8 in
    // bytes 6 and 7. The version matters, because from 2.6 on the standard stores the first three
    // UUID fields little-endian.
    std::vector<char> entry(0x1F, 0);
    std::copy_n("_SM_", 4, entry.begin());
    entry[6] = 2;
    entry[7] = 8;
    // Type 1 with length 0x19, that is 25: these 8 bytes, the 16 of the UUID and the 6 appended
    // after it. The two zeros behind the 6 lie outside that length and close the empty string
    // list.
    std::vector<char> table = {1, 0x19, 0, 0, 0, 0, 0, 0};
    const unsigned char uuid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                    0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    table.insert(table.end(), uuid, uuid + 16);
    table.insert(table.end(), {6, 0, 0});
    std::ofstream(folder / "smbios_entry_point", std::ios::binary)
        .write(entry.data(), entry.size());
    std::ofstream(folder / "DMI", std::ios::binary).write(table.data(), table.size());
    platform::testing::SetFirmwareTablesFolder(folder);
  }
  // An existing folder without tables. It is separate from "dmi", so a test can start without
  // firmware and later call FirmwareWithSystemUuid to bring it back.
  void NoFirmware() {
    const auto folder = host_root() / "empty-dmi";
    std::filesystem::create_directories(folder);
    platform::testing::SetFirmwareTablesFolder(folder);
  }
  static void JoinCorp() {
    ps::testing::JoinDomain({L"CORP", L"corp.example.com", L"corp.example.com", {}});
  }
  // Joins the domain and registers one computer account under its NT4 name, the account followed
  // by "$", as in CORP\HOST$. Passing another account name gives a directory that does not know
  // this host.
  static void InDirectory(const std::wstring& dn, const std::wstring& account = Host()) {
    JoinCorp();
    ps::DirectoryEntry entry;
    entry.nt4Name = L"CORP\\" + account + L"$";
    entry.dn = dn;
    ps::testing::AddDirectoryEntry(entry);
  }
  static void SetInstallValue(const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    ASSERT_EQ(
        reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                            reg::KEY_ALL_ACCESS, &key, nullptr),
        ERROR_SUCCESS);
    reg::SetStringValue(key, name, text);
    reg::RegCloseKey(key);
  }
};

// The expected values are functions because they need Host(), and the preparation is one because
// it may run only after the previous case was reset. An empty line means that no log text is
// checked.
struct DnCase {
  const char* what;
  std::function<void()> prepare;
  std::function<std::wstring()> dn;
  std::function<std::string()> line;  // a line the case logs on "dorran"
};

// The machine id is expected in every case, so losing the directory name must not lose the id.
TEST_F(HostDescriptionTest, TheDnComesFromTheDirectoryOrFallsBackWithTheMachineId) {
  const std::string id = Utf8(kFirmwareUuid);
  // The fallback has steps. A workgroup host gets DC=WORKGROUP, a joined host whose catalog is out
  // of reach or refuses access gets its flat domain name as DC=CORP, and a host whose account is
  // not found or whose look-up cannot start is left with CN alone.
  const DnCase cases[] = {
      {"workgroup host", [] {}, [] { return L"CN=" + Host() + L",DC=WORKGROUP"; },
       [] { return "500 GetComputerDistinguishName::ProductInfoProvider machine in domain"; }},
      {"catalog cannot be contacted (0x8007054B)", [] { JoinCorp(); },
       [] { return L"CN=" + Host() + L",DC=CORP"; }, [] { return std::string(); }},
      {"catalog refuses the access (0x80070005)",
       [] {
         // Joined first, so that the refusal meets a domain host and the flat name CORP can still
         // be used for the DC part.
         JoinCorp();
         ps::testing::FailNameTranslate(ps::testing::NameTranslateStep::kInit,
                                        static_cast<HRESULT>(0x80070005u));
       },
       [] { return L"CN=" + Host() + L",DC=CORP"; },
       [] {
         return "300 GetComputerDistinguishName::ProductInfoProvider machine in domain, but has "
                "authentication problems";
       }},
      {"found in the directory",
       [] { InDirectory(L"CN=" + Host() + L",OU=Computers,DC=corp,DC=example,DC=com"); },
       [] { return L"CN=" + Host() + L",OU=Computers,DC=corp,DC=example,DC=com"; },
       [id] {
         return "500 GetComputerDistinguishName::Domain: CN=" + Utf8(Host()) +
                ",OU=Computers,DC=corp,DC=example,DC=com, MachineID: " + id;
       }},
      {"an empty name from the directory", [] { InDirectory(L""); }, [] { return L"CN=,DC="; },
       [id] { return "500 GetComputerDistinguishName::Domain: CN=,DC=, MachineID: " + id; }},
      {"the account is not in the directory", [] { InDirectory(L"CN=OTHER", L"OTHER"); },
       [] { return L"CN=" + Host(); },
       [] {
         return "200 GetComputerDistinguishName failed. Switch to local machine SID: hr=0x80072116";
       }},
      {"no translation object",
       [] {
         // No domain is joined here. The failure to create the object is enough to lose the DC
         // part that a workgroup host otherwise gets.
         ps::testing::FailNameTranslate(ps::testing::NameTranslateStep::kCreate,
                                        static_cast<HRESULT>(0x800401F3u));
       },
       [] { return L"CN=" + Host(); },
       [] {
         return "200 GetComputerDistinguishName failed. Switch to local machine SID: hr=0x800401F3";
       }},
      {"netapi32 is not in the process",
       [] { platform::module_testing::SetResident(L"netapi32.dll", false); },
       [] { return L"CN=" + Host(); },
       [] { return "200 GetComputerDistinguishName failed. Switch to local machine SID: "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The tear-down runs once for the whole test, so each case has to clear what the one before it
    // set up. Without this a failing translation step would carry over into the next case.
    ps::testing::ClearDomain();
    ps::testing::ResetNameTranslate();
    platform::module_testing::ResetModules();
    c.prepare();
    logging::testing::ScopedCapture log("dorran");
    const auto [dn, machine_id] = GetComputerDistinguishName();
    EXPECT_EQ(dn, c.dn());
    EXPECT_EQ(machine_id, kFirmwareUuid);
    const std::string line = c.line();
    if (!line.empty()) {
      bool found = false;
      // Only the start of a line is compared, so a case may leave out the error detail that
      // follows, as the netapi32 case does after "machine SID: ".
      for (const auto& l : log->lines()) found = found || l.rfind(line, 0) == 0;
      EXPECT_TRUE(found) << line << "\n" << ::testing::PrintToString(log->lines());
    }
  }
}

// GetPrimaryDomainFlatName returns one name for both kinds of host: the workgroup, or the short
// domain name rather than corp.example.com. It needs two functions of netapi32.dll, and a missing
// one is raised as an error instead of giving an empty name.
TEST_F(HostDescriptionTest, TheFlatNameIsTheWorkgroupOrTheDomainAndMissingPiecesRaise) {
  EXPECT_EQ(GetPrimaryDomainFlatName(), L"WORKGROUP");
  JoinCorp();
  EXPECT_EQ(GetPrimaryDomainFlatName(), L"CORP");
  struct Missing {
    std::function<void()> prepare;
    const char* text;
  };
  // Hiding DsRoleFreeMemory alone must also raise. The query hands out memory that this function
  // releases, so the look-up is not allowed to go on without it.
  const Missing cases[] = {
      {[] { platform::module_testing::SetResident(L"netapi32.dll", false); },
       "cannot get the 'netapi32.dll' module handle"},
      {[] {
         platform::module_testing::SetExportHidden(L"netapi32.dll",
                                                   "DsRoleGetPrimaryDomainInformation", true);
       },
       "cannot get the address of the 'DsRoleGetPrimaryDomainInformation' function"},
      {[] { platform::module_testing::SetExportHidden(L"netapi32.dll", "DsRoleFreeMemory", true); },
       "cannot get the address of the 'DsRoleFreeMemory' function"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without the reset the module or export hidden by the previous case would stay hidden, and
    // its error could come up in place of the expected one.
    platform::module_testing::ResetModules();
    c.prepare();
    try {
      GetPrimaryDomainFlatName();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // The message also has to name the source it was raised from, not just the missing piece.
      EXPECT_NE(std::string(e.what()).find("orsaserverjsonserializer"), std::string::npos)
          << e.what();
    }
    // The look-up never loads the library behind the caller's back.
    EXPECT_EQ(platform::GetModuleHandle(L"netapi32.dll") == nullptr,
              std::string(c.text).find("module handle") != std::string::npos);
  }
}

TEST_F(HostDescriptionTest, SensorIdIsTheFirmwareUuidTextOrEmptyWithoutAMachineSid) {
  {
    logging::testing::ScopedCapture log("dorran");
    EXPECT_EQ(SensorId(), kFirmwareUuid);
    EXPECT_EQ(log->Count("500 SensorId: vm: " + Utf8(kFirmwareUuid)), 1u)
        << ::testing::PrintToString(log->lines());
  }
  // With the firmware gone the look-up turns to the SAM, which has no value here either. The
  // result is then an empty id and a level 200 line, not an exception.
  NoFirmware();
  logging::testing::ScopedCapture log("dorran");
  EXPECT_EQ(SensorId(), L"");  // no SAM value either
  bool logged = false;
  for (const auto& l : log->lines())
    logged = logged || l.rfind("200 Unable to get machine SID from SAM: ", 0) == 0;
  EXPECT_TRUE(logged) << ::testing::PrintToString(log->lines());
}

// The machine id decides whether a refresh does anything. While it is empty, both the id and the
// name are computed again; once it is known, later changes of the domain are not picked up.
TEST_F(HostDescriptionTest, RefreshRecomputesOnlyWhileTheMachineIdIsMissing) {
  NoFirmware();
  HostDescription description;
  EXPECT_EQ(description.MachineId(), L"");
  EXPECT_EQ(description.HostDn(), L"CN=" + Host() + L",DC=WORKGROUP");
  JoinCorp();
  FirmwareWithSystemUuid();
  // The id was empty, so the name is renewed with it and moves from DC=WORKGROUP to DC=CORP.
  description.RefreshDirectoryIdentity();
  EXPECT_EQ(description.MachineId(), kFirmwareUuid);
  EXPECT_EQ(description.HostDn(), L"CN=" + Host() + L",DC=CORP");
  // Both known: fixed from now on.
  ps::testing::ClearDomain();
  // The domain was just cleared, so a recomputed name would end in DC=WORKGROUP again. The kept
  // DC=CORP proves that nothing was computed.
  description.RefreshDirectoryIdentity();
  EXPECT_EQ(description.HostDn(), L"CN=" + Host() + L",DC=CORP");
}

TEST_F(HostDescriptionTest, TheUserAgentNamesTheOsVersionAndTheArchitecture) {
  struct Case {
    bool is_64bit;
    const wchar_t* user_agent;
  };
  const Case cases[] = {
      {true, L"OrsaServer/4.0 (10.0.19045 N/A Build 19045; Win32; x64) VELTA/3.12.1.399"},
      {false, L"OrsaServer/4.0 (10.0.19045 N/A Build 19045; Win32; x86) VELTA/3.12.1.399"},
  };
  for (const auto& c : cases) {
    // Only the word width differs between the cases. It changes x64 to x86, while "Win32" stays in
    // both texts.
    auto identity = platform::Windows10Identity(19045);
    identity.is_64bit = c.is_64bit;
    // Set before the description is constructed, so the identity is in place whichever moment the
    // description reads it.
    platform::SetOsIdentity(identity);
    const HostDescription description;
    EXPECT_EQ(description.UserAgent(), c.user_agent);
    EXPECT_EQ(description.ApiPath(), L"orsa/agent/v1/sensors");
    EXPECT_EQ(description.OsVersion(), L"10.0.19045 N/A Build 19045");
    EXPECT_EQ(description.HostName(),
              winapi::get_computer_name(platform::ComputerNameDnsFullyQualified));
  }
}

TEST_F(HostDescriptionTest, TheEnvelopeCarriesTheHostObjectBesideThePayload) {
  // The clock counts 100 ns units. The last seven digits, 1200000, are the 0.12 s that the
  // expected hostTimestamp writes with nine decimals as .120000000.
  platform::SetClock(std::make_shared<platform::ManualClock>(133590241891200000ull));
  SetInstallValue(L"OrsaVersion", L"4.0.0.7 (build 7)");
  HostDescription description;
  description.SetSelfDefence(true);
  // Just one resolution fails. The first envelope therefore has no "hostIp" member at all, and the
  // second one, written later from the same description, has it.
  platform::net::testing::FailNextResolutions(1, 11001);  // WSAHOST_NOT_FOUND: no "hostIp"
  // The second number is the state and the third the settings version: 3 is written as "started"
  // and 0 as "inactive".
  const std::vector<LocalTaskState> tasks = {{L"task-a", 3, 17}, {L"task-b", 0, 0}};
  // The host object's members in their fixed order, as the server reads them.
  value agent = value::object(true);
  // The object was created to keep insertion order, so the order of these assignments is part of
  // the expected text. Without that flag cpprest sorts the members by name.
  agent["hostName"] = value::string(Utf8(description.HostName()));
  agent["hostDn"] = value::string(Utf8(description.HostDn()));
  agent["hostTimestamp"] = value::string("2024-05-01T08:03:09.120000000Z");
  // The installed version goes out exactly as the registry text has it, with the build remark
  // included.
  agent["version"] = value::string("4.0.0.7 (build 7)");
  agent["selfDefenseState"] = value::boolean(true);
  agent["osName"] = value::string(Utf8(description.OsName()));
  agent["osVersion"] = value::string(Utf8(description.OsVersion()));
  // Each entry's members in the order of their table, not by name.
  EXPECT_EQ(OrsaServerProxy::WriteTasksArray(description, tasks).serialize(),
            "{\"agent\":" + agent.serialize() +
                R"(,"tasks":[{"id":"task-a","state":"started","settingsVersion":17},)"
                R"({"id":"task-b","state":"inactive","settingsVersion":0}]})");

  // The address is read at every call.
  const value with_ip = OrsaServerProxy::WriteHostDescription(description, "task", value::object());
  // An ASSERT, because at() below would throw on a missing member and hide the printed envelope.
  ASSERT_TRUE(with_ip.at("agent").has_field("hostIp")) << with_ip.serialize();
  EXPECT_EQ(with_ip.at("agent").at("hostIp").as_string(), Utf8(util::GetLocalIpv4Address()));
  EXPECT_EQ(with_ip.at("task").serialize(), "{}");
}

// The types 2, 1, 3 come out in the order of the list, unsorted. The states 2, 1 and 3 become
// "disabled", "enabled" and "failed", while the type stays a number.
TEST_F(HostDescriptionTest, SettingsStatesAreWrittenInListOrderWithTheirNames) {
  HostDescription description;
  // 0x7FFFFFFFFFFFFFFF is the largest signed 64-bit value. A detour through a double would round
  // it, so the digits ending in 5807 show that the version is written as an integer.
  const std::vector<LocalSettingsState> settings = {
      {LocalSettingsState::kNetworkIsolation, 2, 0x7FFFFFFFFFFFFFFFull},
      {LocalSettingsState::kPrevention, 1, 5},
      {LocalSettingsState::kEventNotifications, 3, 9}};
  const value body = OrsaServerProxy::WriteSettingsArray(description, settings);
  EXPECT_EQ(body.at("settings").serialize(),
            R"([{"settingsType":2,"settingsVersion":9223372036854775807,"state":"disabled"},)"
            R"({"settingsType":1,"settingsVersion":5,"state":"enabled"},)"
            R"({"settingsType":3,"settingsVersion":9,"state":"failed"}])");
  EXPECT_TRUE(body.has_field("agent"));
  // An empty list is still written as a member with "[]" and is not left out.
  EXPECT_EQ(OrsaServerProxy::WriteTasksArray(description, {}).at("tasks").serialize(), "[]");
}

}  // namespace
}  // namespace VELTA::Agents
