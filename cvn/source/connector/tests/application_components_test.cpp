/*
 * Checks how a product status becomes the component list: the number chosen for each component,
 * the entries of the list and the display names. The status rules are tested by calling
 * GetComponentStatus on tables of cases. The list tests run on a host root with a registered
 * message table; List() builds the SDK values from a status and ReadList() copies them into plain
 * structs to compare. Names depend on the install language in the registry, so a test that expects
 * names writes that value before it asks for them.
 */
#include "connector/application_components.h"

#include <gtest/gtest.h>

#include "connector/display_texts.h"
#include "connector/veltares_messages.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/module/module.h"
#include "platform/registry/registry.h"

namespace VELTA::CVN {
namespace {

using testing::WriteInstallLcid;

using Status = Settings::ProductAggregatedStatus;

// Sets the members by name, so the argument order can follow the order in which the rules are
// tried, whatever the layout of the struct. Members not named here keep their defaults.
Settings::IntegrationStatus Integration(bool installed, bool enabled, bool started, bool connected,
                                        bool malfunctioned) {
  Settings::IntegrationStatus s;
  s.Installed = installed;
  s.Enabled = enabled;
  s.IntegrationStarted = started;
  s.Connected = connected;
  s.Malfunctioned = malfunctioned;
  return s;
}

// The rules run from 10 (not installed) through 1 (switched off or not started) and 9 (not
// connected or malfunctioned) to 4 (none of these). Rows with several flags wrong pin the order:
// installed but not enabled, not connected and malfunctioned gives 1, not 9.
TEST(GetComponentStatus, TheFirstRuleThatAppliesWins) {
  struct Case {
    const char* what;
    Settings::IntegrationStatus integration;
    long code;
  };
  // installed, enabled, started, connected, malfunctioned
  const Case integration_cases[] = {
      {"nothing set", Integration(false, true, true, true, false), 10},
      {"not installed wins over all", Integration(false, false, false, false, true), 10},
      {"not enabled", Integration(true, false, true, true, false), 1},
      {"not started", Integration(true, true, false, true, false), 1},
      {"off wins over broken", Integration(true, false, false, false, true), 1},
      {"not connected", Integration(true, true, true, false, false), 9},
      {"malfunctioned", Integration(true, true, true, true, true), 9},
      {"working", Integration(true, true, true, true, false), 4},
  };
  // Each row goes once into the sandbox member and once into the EDR member of a fresh status. The
  // other component must stay at 10, which shows that the two kinds do not read each other's
  // member.
  for (const auto& c : integration_cases) {
    Status sandbox;
    sandbox.SandboxStatus = c.integration;
    EXPECT_EQ(GetComponentStatus(sandbox, ComponentKind::kSandbox), c.code) << c.what;
    EXPECT_EQ(GetComponentStatus(sandbox, ComponentKind::kEdr), 10) << c.what;
    Status edr;
    edr.EdrStatus = c.integration;
    EXPECT_EQ(GetComponentStatus(edr, ComponentKind::kEdr), c.code) << c.what;
    EXPECT_EQ(GetComponentStatus(edr, ComponentKind::kSandbox), 10) << c.what;
  }

  // Telemetry needs both of its switches: with either the kill chain or the telemetry flag off the
  // answer is 1, even when the part is also malfunctioned.
  const struct {
    Settings::EdrBrevaneStatus telemetry;  // kill chain, telemetry, installed, malfunctioned
    long code;
  } telemetry_cases[] = {
      {{true, true, false, false}, 10}, {{false, true, true, false}, 1},
      {{true, false, true, true}, 1},   {{true, true, true, true}, 9},
      {{true, true, true, false}, 4},
  };
  for (const auto& c : telemetry_cases) {
    Status status;
    status.EdrBrevaneStatus = c.telemetry;
    EXPECT_EQ(GetComponentStatus(status, ComponentKind::kEdrTelemetry), c.code);
  }

  // The node name has no influence here: a named node that is not installed still gives 10, and an
  // empty name with the other flags in order gives 4.
  const struct {
    Settings::MdrStatus mdr;  // enabled, node, malfunctioned, installed
    long code;
  } mdr_cases[] = {
      {{true, L"n", false, false}, 10},
      {{false, L"", true, true}, 1},
      {{true, L"", true, true}, 9},
      {{true, L"", false, true}, 4},
  };
  for (const auto& c : mdr_cases) {
    Status status;
    status.MdrStatus = c.mdr;
    EXPECT_EQ(GetComponentStatus(status, ComponentKind::kMdr), c.code);
  }
}

// Holds copies only, so a test can compare the fields after the SDK values they came from are
// gone.
struct ListedComponent {
  std::vector<std::uint8_t> id;
  long status = 0;
  std::int64_t version = 0;
  std::wstring name;
  std::vector<std::wstring> names;  // the container's entry names, in order
};

// The checks in here are EXPECT_, because the ASSERT_ macros of gtest return without a value and
// do not compile in a function that returns one.
std::vector<ListedComponent> ReadList(const std::vector<QVSTD::AutoPtr<QVPAR::Value>>& values) {
  std::vector<ListedComponent> listed;
  for (const auto& value : values) {
    EXPECT_EQ(value->GetType(), QVPAR::PARAMS_T);
    QVSTD::AutoPtr<QVPAR::Params> entry(static_cast<QVPAR::ParamsValue*>(value.get())->GetValue());
    ListedComponent c;
    std::size_t count = 0;
    wchar_t** names = nullptr;
    entry->GetNames(&count, &names);
    // The strings are copied before the array is freed; the pointers in it must not be used after
    // the next line.
    c.names.assign(names, names + count);
    QVSTD_FreeArrayWSTR(names, count);
    QVSTD::AutoPtr<QVPAR::BinaryValue> id;
    QVPAR::GetValue(entry.get(), L"QVCONN_PRCST_COMPONENT_ID", id.out());
    const auto* bytes = static_cast<const std::uint8_t*>(id->GetValue());
    c.id.assign(bytes, bytes + id->GetSize());
    QVSTD::AutoPtr<QVPAR::IntValue> status;
    QVPAR::GetValue(entry.get(), L"QVCONN_PRCST_COMPONENT_STATUS", status.out());
    c.status = status->GetValue();
    QVSTD::AutoPtr<QVPAR::LongValue> version;
    QVPAR::GetValue(entry.get(), L"QVCONN_PRCST_COMPONENT_VERSION", version.out());
    c.version = version->GetValue();
    QVSTD::AutoPtr<QVPAR::StringValue> name;
    QVPAR::GetValue(entry.get(), L"QVCONN_PRCST_COMPONENT_DN", name.out());
    c.name = name->GetValue();
    listed.push_back(std::move(c));
  }
  return listed;
}

class ComponentsListTest : public platform::testing::HostRootTest {
 protected:
  // The texts differ in their line ends on purpose: one CR LF at the end, one in the middle as
  // well, and none at all. The base class sets up the host root first.
  void SetUp() override {
    HostRootTest::SetUp();
    platform::RegisterMessageTable(L"veltares.dll", {{3000, L"Sandbox\r\n"},
                                                     {3001, L"EDR\r\nconnection\r\n"},
                                                     {3002, L"Telemetry"},
                                                     {3003, L"MDR\r\n"}});
  }

  std::vector<ListedComponent> List(const Status& status) {
    std::vector<QVSTD::AutoPtr<QVPAR::Value>> values;
    EXPECT_TRUE(GetComponentsList(status, values));
    return ReadList(values);
  }
};

// Only two components are touched. The sandbox has all flags in order and gives 4, MDR is
// installed but left disabled and gives 1, and the two left at their defaults give 10.
TEST_F(ComponentsListTest, ListsTheFourComponentsWithIdStatusVersionAndName) {
  WriteInstallLcid(0x409);
  Status status;
  status.SandboxStatus = Integration(true, true, true, true, false);
  status.MdrStatus.Installed = true;
  const auto listed = List(status);
  ASSERT_EQ(listed.size(), 4u);

  const std::vector<std::wstring> entry_names = {
      L"QVCONN_PRCST_COMPONENT_ID", L"QVCONN_PRCST_COMPONENT_STATUS",
      L"QVCONN_PRCST_COMPONENT_VERSION", L"QVCONN_PRCST_COMPONENT_DN"};
  const std::vector<std::uint8_t> ids[] = {{0xE4, 0x74, 0x00, 0x20, 0xF4, 0xFA, 0x40, 0x5F, 0x83,
                                            0x2B, 0x7B, 0xC9, 0x5D, 0x56, 0x1D, 0x74},
                                           {0x72, 0x75, 0x43, 0x9F, 0x21, 0xEE, 0x4C, 0x79, 0x9A,
                                            0x1A, 0x6E, 0xF0, 0x2C, 0xF5, 0x39, 0x20},
                                           {0x93, 0x42, 0xDF, 0x31, 0x26, 0xED, 0x4B, 0x93, 0x83,
                                            0x21, 0xF4, 0x07, 0xFD, 0x74, 0xE5, 0x23},
                                           {0x58, 0xFA, 0xB0, 0x0E, 0x29, 0xE1, 0x4B, 0x20, 0xBE,
                                            0x43, 0xFA, 0x7D, 0x41, 0xA4, 0x1E, 0x2B}};
  const long statuses[] = {4, 10, 10, 1};
  // Only a CR LF at the very end goes.
  const wchar_t* names[] = {L"Sandbox", L"EDR\r\nconnection", L"Telemetry", L"MDR"};
  // The index ties the four tables together, so the order of the components in the list is checked
  // too. The version is the same for all: 3 * 65536 + 12 = 196620 in the upper 32 bits.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].names, entry_names) << i;
    EXPECT_EQ(listed[i].id, ids[i]) << i;
    EXPECT_EQ(listed[i].status, statuses[i]) << i;
    // 3.12.0.0: the high word 196620, the low word 0.
    EXPECT_EQ(static_cast<std::uint64_t>(listed[i].version) >> 32, 196620u) << i;
    EXPECT_EQ(listed[i].version & 0xFFFFFFFF, 0) << i;
    EXPECT_EQ(listed[i].name, names[i]) << i;
  }
}

// No language is written here, so the names come out empty although the message table is
// registered. A missing name must not drop the entry or its id.
TEST_F(ComponentsListTest, WithoutTheInstallKeyEveryComponentIsListedWithoutName) {
  const auto listed = List(Status{});
  ASSERT_EQ(listed.size(), 4u);
  for (const auto& c : listed) {
    EXPECT_EQ(c.name, L"");
    // The defaults: nothing is installed.
    EXPECT_EQ(c.status, 10);
    EXPECT_EQ(c.id.size(), 16u);
  }
}

// 3999 is not in the registered table, so it shows that an unknown message id gives an empty name,
// not an error.
TEST_F(ComponentsListTest, NamesComeFromTheLibraryBesideTheConnectorForEveryLanguage) {
  // 0: no language folder, the connector's own folder; an unknown locale the same.
  for (const DWORD lcid : {0u, 0x409u, 0x7777u}) {
    WriteInstallLcid(lcid);
    EXPECT_EQ(LoadComponentName(3000), L"Sandbox") << lcid;
    EXPECT_EQ(LoadComponentName(3999), L"") << lcid;
  }
  const std::wstring path = DisplayTextLibraryPath(0);
  // 14 is the length of the expected ending: a slash, a backslash and the twelve characters of the
  // file name.
  EXPECT_EQ(path.substr(path.size() - 14), L"/\\veltares.dll") << path;
}

TEST_F(ComponentsListTest, AnUnreadableLanguageGivesEmptyNames) {
  using namespace platform::registry;
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install", 0,
                           KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  // The first four bytes read as a little-endian number would be 0x409, but the value is eight
  // bytes of REG_BINARY. The name must stay empty rather than come from part of the data, and
  // message 3000 exists, so a missing text cannot be the cause.
  const std::uint8_t eight[8] = {9, 4, 0, 0, 0, 0, 0, 0};
  ASSERT_EQ(RegSetValueEx(key, L"InstallLCID", REG_BINARY, eight, sizeof eight), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(LoadComponentName(3000), L"");
}

// Ties kComponents to the message table: a component whose message id has no text there fails
// here.
TEST_F(ComponentsListTest, TheResourceLibraryNamesEveryComponent) {
  const auto table = VeltaresMessageTable();
  for (const auto& component : kComponents) {
    const auto it = table.find(component.name_message_id);
    ASSERT_NE(it, table.end()) << component.name_message_id;
    // At least one character must stand before the CR LF; the size check also keeps the size minus
    // 2 below from wrapping around.
    ASSERT_GE(it->second.size(), 3u);
    EXPECT_EQ(it->second.substr(it->second.size() - 2), L"\r\n");
  }
  InstallVeltaresMessageTable();
  WriteInstallLcid(0x409);
  const auto listed = List(Status{});
  // Relies on the list having the order of kComponents, and expects the table's text less its last
  // two characters.
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::wstring& text = table.at(kComponents[i].name_message_id);
    EXPECT_EQ(listed[i].name, text.substr(0, text.size() - 2));
  }
}

}  // namespace
}  // namespace VELTA::CVN
