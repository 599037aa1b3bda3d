/*
 * Drives the connector's settings synchronizer through its SDK interface while a scripted control
 * server plays the product. After each step the tests compare what the caller sees (containers,
 * raised errors, reference counts) with the procedures the server recorded and the lines the
 * capture caught. A section read arrives at the server as procedure 24 and a write as procedure
 * 25, so counting these numbers shows whether a call got past the local checks. Server record and
 * log both build up during a test, so each expected count is a total up to that line.
 */
#include "connector/settings_synchronizer.h"

#include <gtest/gtest.h>

#include <functional>

#include "connector/connector.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN {
namespace {

namespace cr = VELTA::ControlRpc;
using namespace VELTA::CVN::testing;
using VELTA::testing::ScriptedControlServer;

class SettingsSynchronizerTest
    : public SectionSynchronizerTest<&Connector::GetSettingsSynchronizer> {
 protected:
  // Adds up the bool of each comparison, so a record of 24, 25, 24 gives Calls(24) == 2. Nothing
  // clears the record between steps of a test.
  std::size_t Calls(std::uint16_t procedure) const {
    std::size_t n = 0;
    for (auto p : server_->procedures()) n += p == procedure;
    return n;
  }
};

// The synchronizer has no lifetime of its own: a query made through sync_ raises the connector's
// count from 2 to 3. The Release further down balances that query and must stay, or one reference
// is left over.
TEST_F(SettingsSynchronizerTest, IsTheConnectorsMemberAndSharesItsCount) {
  EXPECT_EQ(connector_->reference_count(), 2);
  void* object = nullptr;
  EXPECT_TRUE(sync_->QueryInterface("QVCONN::SettingsModifier", &object));
  EXPECT_NE(object, nullptr);
  EXPECT_EQ(connector_->reference_count(), 3);
  static_cast<QVSTD::QVBaseQI*>(object)->Release();
  EXPECT_EQ(sync_->GetFlags(), 3);
  EXPECT_EQ(capture_.sink().count("500 Settings synchronizer requested"), 1u);
}

// Order is by code unit and not alphabetical in the everyday sense. WMIActivitySettings comes
// before WindowsEventLogSettingsEdr because 'M' (0x4D) is less than 'i' (0x69), while an order
// that ignores case would swap them.
TEST_F(SettingsSynchronizerTest, ListsTheSectionNamesInCodeUnitOrder) {
  wchar_t** names = nullptr;
  std::size_t count = 0;
  sync_->GetSectionsList(&names, &count);
  // Copies the names before the array is freed. The array belongs to the caller, who has to hand
  // back the same count when freeing it.
  std::vector<std::wstring> listed(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  // The whole list is compared, so a section that is added or renamed has to be entered here at
  // its code unit position.
  const std::vector<std::wstring> expected = {L"AccountLogonSettings",
                                              L"ApplicationSettings",
                                              L"AutoStartEntriesNotifySettings",
                                              L"ConnectionSettings",
                                              L"CreateProcessSettings",
                                              L"FileChangeNotificationSettsEdr",
                                              L"LoadImageSettingsEdr",
                                              L"MaintenanceSettings",
                                              L"MdrServiceSettings",
                                              L"MessageBrokerSettings",
                                              L"NetworkConnectionSettingsEdr",
                                              L"NetworkIsolationProfilesSetts",
                                              L"NetworkIsolationSettings",
                                              L"PasswordSettings",
                                              L"PreventionSettings",
                                              L"ProductPermissionSettings",
                                              L"QelServiceSettings",
                                              L"QuarantineSettings",
                                              L"SandboxSettings",
                                              L"SelfDefenceSettings",
                                              L"UserModeApiMonitorSrvSettings",
                                              L"WMIActivitySettings",
                                              L"WindowsEventLogSettingsEdr",
                                              L"WindowsRegistrySettings"};
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(capture_.sink().count("500 Settings synchronizer get sections list end"), 1u);
}

TEST_F(SettingsSynchronizerTest, ArgumentsAreCheckedInOrder) {
  QVPAR::Params* out = nullptr;
  auto data = NewSyncParams();
  // Each of these calls has one bad argument, so the name in the error tells which check fired. A
  // section name that is null and one that is empty are refused alike, with 1187.
  ExpectSdkError([&] { sync_->GetSection(L"", 0, &out); }, 1187, "pszwSection");
  ExpectSdkError([&] { sync_->GetSection(nullptr, 0, &out); }, 1187, "pszwSection");
  ExpectSdkError([&] { sync_->GetSection(L"QuarantineSettings", 0, nullptr); }, 1187,
                 "pparSettings");
  ExpectSdkError([&] { sync_->PutSection(L"", data.get(), &out); }, 1187, "pszwSection");
  ExpectSdkError([&] { sync_->PutSection(L"QuarantineSettings", nullptr, &out); }, 1187, "parData");
  ExpectSdkError([&] { sync_->PutSection(L"QuarantineSettings", data.get(), nullptr); }, 1187,
                 "pparUnsuported");
  ExpectSdkError([&] { sync_->DeleteSection(L""); }, 1187, "pszwSection");
  // Arguments are checked before the opening log line and before any remote call, so a refused
  // call leaves neither behind.
  EXPECT_EQ(capture_.sink().count("Settings synchronizer get section"), 0u);
  EXPECT_EQ(capture_.sink().count("Settings synchronizer put section"), 0u);
  EXPECT_TRUE(server_->procedures().empty());
}

// Section names are matched with their case, which makes quarantinesettings unknown although
// QuarantineSettings exists. A read has no container to return and raises 1186; a write returns
// normally and takes nothing. Both log the same line, hence the count of 2.
TEST_F(SettingsSynchronizerTest, UnknownNamesFailOnReadingAndAreIgnoredOnWriting) {
  QVPAR::Params* out = nullptr;
  ExpectSdkError([&] { sync_->GetSection(L"quarantinesettings", 0, &out); }, 1186, "");
  EXPECT_EQ(out, nullptr);
  auto data = NewSyncParams();
  sync_->PutSection(L"quarantinesettings", data.get(), &out);
  EXPECT_EQ(capture_.sink().count("200 Settings section quarantinesettings is unknown."), 2u);
  EXPECT_EQ(Calls(24) + Calls(25), 0u);
  // Deleting answers false even for a section that exists, and the only trace is the log line.
  // Just a missing name raises an error, as the test above shows.
  EXPECT_FALSE(sync_->DeleteSection(L"QuarantineSettings"));
  EXPECT_EQ(capture_.sink().count("200 Settings synchronizer delete section QuarantineSettings "
                                  "This function must never be called."),
            1u);
}

TEST_F(SettingsSynchronizerTest, ReadsAndWritesASectionWithOrWithoutLocks) {
  Settings::SelfDefenceSettings stored;
  stored.ProtectFolders.Local = true;
  cr::Out<24> answer;
  answer.bytes = FullBlob(stored);
  // Scripted once but used by both passes of the loop, so the second read gets the same bytes as
  // the first.
  server_->Answer<24>(0, answer);
  for (bool locked : {false, true}) {
    if (locked) {
      // The list lock is taken before the item lock, and both are held until after the loop, where
      // they are released in reverse order. The second pass therefore reads and writes with both
      // locks in place.
      sync_->LockList(0);
      sync_->LockItem(L"SelfDefenceSettings", 0);
    }
    QVPAR::Params* out = nullptr;
    sync_->GetSection(L"SelfDefenceSettings", 0, &out);
    // Takes over the reference GetSection handed out, so it is released at the end of each pass,
    // after the same container has served as input for the write.
    ParamsPtr params(out);
    ASSERT_TRUE(params);
    EXPECT_TRUE(BoolOf(params.get(), L"ProtectFolders"));
    EXPECT_EQ(VersionOf(params.get()), (std::vector<long>{1, 1}));
    QVPAR::Params* unsupported = nullptr;
    sync_->PutSection(L"SelfDefenceSettings", params.get(), &unsupported);
    EXPECT_EQ(unsupported, nullptr);
  }
  sync_->UnlockItem(L"SelfDefenceSettings");
  sync_->UnlockList();
  // One read and one write per pass gives 2 of each. Locking thus adds no remote call and holds
  // none back.
  EXPECT_EQ(Calls(24), 2u);
  EXPECT_EQ(Calls(25), 2u);
  EXPECT_EQ(
      capture_.sink().count("400 Try to get settings from bl to cvn. Section: SelfDefenceSettings"),
      2u);
  EXPECT_EQ(
      capture_.sink().count("400 Try to put settings from cvn to bl. Section: SelfDefenceSettings"),
      2u);
  EXPECT_EQ(capture_.sink().count("500 OUT GetSettings -"), 2u);
  EXPECT_EQ(capture_.sink().count("500 OUT SetSettings -"), 2u);
}

TEST_F(SettingsSynchronizerTest, SecretValuesStayOutOfTheLog) {
  Settings::PasswordSettings stored;
  stored.UsePassword.Local = true;
  stored.PasswordHash.Local = L"hash-value-1234";
  stored.PasswordSalt.Local = L"salt-value-5678";
  cr::Out<24> answer;
  answer.bytes = FullBlob(stored);
  server_->Answer<24>(0, answer);
  QVPAR::Params* out = nullptr;
  sync_->GetSection(L"PasswordSettings", 0, &out);
  ParamsPtr params(out);
  ASSERT_TRUE(params);
  // The caller gets the real hash. Only the log withholds it, so masking must work on the logged
  // form and never on the container.
  EXPECT_EQ(TextOf(params.get(), L"PasswordHash"), L"hash-value-1234");
  QVPAR::Params* unsupported = nullptr;
  sync_->PutSection(L"PasswordSettings", params.get(), &unsupported);

  EXPECT_EQ(capture_.sink().count("hash-value-1234"), 0u);
  EXPECT_EQ(capture_.sink().count("salt-value-5678"), 0u);
  // The field name is still logged, once for the read and once for the write, while the two counts
  // above are zero. Dropping the whole field from the log would fail here.
  EXPECT_EQ(capture_.sink().count("PasswordHash"), 2u);
  // The container handed over still holds them.
  EXPECT_EQ(TextOf(params.get(), L"PasswordSalt"), L"salt-value-5678");
}

}  // namespace
}  // namespace VELTA::CVN
