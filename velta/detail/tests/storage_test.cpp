#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "settings/settings_ser/crypt_key_pair.h"
#include "settings/settings_ser/event_log_settings.h"
#include "tool/system/error.h"
#include "velta/detail/storage_api.h"
#include "velta/detail/task_store.h"
#include "velta/detail/tests/store_fixture.h"

namespace VELTA::BL {
namespace {

using Settings::CryptKeyPairSettings;
using Settings::WindowsEventLogContext;

class SettingsStorage : public testing::StoreTest {};

bool EndsWith(const std::wstring& text, const std::wstring& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(SettingsStorage, FolderLayoutBelowTheProductDataFolder) {
  const std::wstring root = GetProductDataFolder();
  EXPECT_TRUE(EndsWith(root, L"\\Lumetrica Lab\\Ostrel Agent\\4.0\\"))
      << platform::WideToUtf8(root);
  EXPECT_EQ(root.rfind(GetCommonAppDataFolder(), 0), 0u);
  EXPECT_EQ(GetSettingsFolder(), root + L"Settings\\");
  EXPECT_EQ(GetPolicyFolder(), root + L"Policy\\");
  EXPECT_EQ(GetDataFolder(), root + L"Data\\");
  EXPECT_EQ(GetTasksFolder(), root + L"Tasks\\");
  EXPECT_EQ(GetTempTasksFolder(), root + L"Temp\\Tasks\\");
  const std::wstring id = L"{6B29FC40-CA47-1067-B31D-00DD010662DA}";
  EXPECT_EQ(detail::PersistentTaskFolder(id),
            root + L"Tasks\\6b29fc40-ca47-1067-b31d-00dd010662da\\");
  EXPECT_EQ(detail::TemporaryTaskFolder(id),
            root + L"Temp\\Tasks\\6b29fc40-ca47-1067-b31d-00dd010662da\\");
  EXPECT_THROW(detail::PersistentTaskFolder(L"..\\..\\Windows"), std::invalid_argument);
  EXPECT_EQ(detail::ContextFilePath<CryptKeyPairSettings>(),
            root + L"Data\\CryptKeyPairSettings.xml");
  EXPECT_EQ(detail::ContextFilePath<WindowsEventLogContext>(),
            root + L"Data\\WindowsEventLogContext.xml");

  SetProductDataFolderVariable();
  EXPECT_EQ(platform::ExpandEnvironmentStrings(L"%VELTAAPPDATA%\\Data\\"), GetDataFolder());
}

TEST_F(SettingsStorage, NewUuidStringIsBracedLowerCase) {
  const std::wstring uuid = detail::NewUuidString();
  ASSERT_EQ(uuid.size(), 38u);
  EXPECT_EQ(uuid.front(), L'{');
  EXPECT_EQ(uuid.back(), L'}');
  for (wchar_t c : uuid) EXPECT_FALSE(c >= L'A' && c <= L'Z');
  EXPECT_NE(uuid, detail::NewUuidString());
}

TEST_F(SettingsStorage, FirstLoadContextCreatesTheFileAndTheNextReadsItBack) {
  const auto first = detail::LoadContext<CryptKeyPairSettings>();
  EXPECT_TRUE(first.PublicKey.empty());
  ASSERT_TRUE(std::filesystem::exists(Host(detail::ContextFilePath<CryptKeyPairSettings>())));

  CryptKeyPairSettings pair;
  pair.PublicKey = {1, 2, 3};
  pair.PrivateKey = {4, 5};
  EXPECT_EQ(detail::SaveContext(pair), detail::ContextFilePath<CryptKeyPairSettings>());
  const auto read = detail::LoadContext<CryptKeyPairSettings>();
  EXPECT_EQ(read.PublicKey, pair.PublicKey);
  EXPECT_EQ(read.PrivateKey, pair.PrivateKey);
  // Nothing but the target is left in the data folder.
  EXPECT_EQ(FolderEntries(GetDataFolder()), std::vector<std::string>{"CryptKeyPairSettings.xml"});
  EXPECT_EQ(
      log()
          .Matching(
              "VELTA::BL::detail::SaveContext successfully finished: name = CryptKeyPairSettings")
          .size(),
      2u);
}

TEST_F(SettingsStorage, SavedDocumentIsRootWithNamespaceThenVersionInfo) {
  WindowsEventLogContext context;
  auto point = std::make_shared<WindowsEventLogContext::CheckPoint>();
  point->Source = L"Security";
  point->RecordNumber = 42;
  context.CheckPoints.push_back(point);
  const std::wstring path = detail::SaveContext(context);
  const std::string text = ReadText(path);
  const auto root =
      text.find("<WindowsEventLogContext xmlns=\"urn:lumetrica.com/products/velta/1.0/settings\">");
  ASSERT_NE(root, std::string::npos) << text;
  const auto first_child = text.find('<', text.find('>', root) + 1);
  EXPECT_EQ(text.compare(first_child, 15, "<__VersionInfo>"), 0) << text;
  EXPECT_NE(text.find("\n"), std::string::npos);  // indented

  const auto read = detail::LoadSerializedObjectFromFile<WindowsEventLogContext>(path);
  ASSERT_EQ(read.CheckPoints.size(), 1u);
  EXPECT_EQ(read.CheckPoints[0]->Source, L"Security");
  EXPECT_EQ(read.CheckPoints[0]->RecordNumber, 42u);
}

TEST_F(SettingsStorage, RootNameIsComparedWithoutLetterCase) {
  CryptKeyPairSettings pair;
  pair.PublicKey = {9};
  const std::wstring path = detail::SaveContext(pair);
  std::string text = ReadText(path);
  for (std::string::size_type at; (at = text.find("CryptKeyPairSettings")) != std::string::npos;)
    text.replace(at, 20, "cryptkeypairsettings");
  WriteText(path, text);
  EXPECT_EQ(detail::LoadSerializedObjectFromFile<CryptKeyPairSettings>(path).PublicKey,
            Settings::ByteVector{9});
}

TEST_F(SettingsStorage, AnotherRootNameIsRefusedAndLogged) {
  const std::wstring path = GetDataFolder() + L"CryptKeyPairSettings.xml";
  WriteText(path, "<?xml version=\"1.0\"?><TaskRunAsInfo/>");
  try {
    detail::LoadSerializedObjectFromFile<CryptKeyPairSettings>(path);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid root name: TaskRunAsInfo, expected: CryptKeyPairSettings");
  }
  const auto lines =
      log().Matching("LoadSerializedObjectFromFile failed: name = CryptKeyPairSettings");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 200);
}

TEST_F(SettingsStorage, EmptyOrTruncatedFilesFailWithEPointer) {
  const std::wstring path = GetDataFolder() + L"CryptKeyPairSettings.xml";
  for (const char* content : {"", "<CryptKeyPairSettings><__Version"}) {
    WriteText(path, content);
    try {
      detail::LoadSerializedObjectFromFile<CryptKeyPairSettings>(path);
      FAIL() << "no error for '" << content << "'";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 0x80004003u);
      EXPECT_EQ(e.line(), 184);
    }
    // The damaged file stays as it was.
    EXPECT_EQ(ReadText(path), content);
  }
  const auto lines = log().Matching("LoadSerializedObjectFromFile failed");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 100);
}

TEST_F(SettingsStorage, AnUnsupportedMajorVersionIsRefused) {
  CryptKeyPairSettings pair;
  const std::wstring path = detail::SaveContext(pair);
  std::string text = ReadText(path);
  // The major version is the first element of "__VersionInfo".
  const auto at = text.find(">1<", text.find("__VersionInfo"));
  ASSERT_NE(at, std::string::npos) << text;
  text[at + 1] = '2';
  WriteText(path, text);
  EXPECT_THROW(detail::LoadSerializedObjectFromFile<CryptKeyPairSettings>(path),
               cctool::Serialization::IncompatibleVersionError);
  EXPECT_EQ(
      log().Matching("LoadSerializedObjectFromFile failed: name = CryptKeyPairSettings")[0].level,
      200);
}

TEST_F(SettingsStorage, SaveSerializedObjectLeavesOnlyTheTarget) {
  const std::wstring folder = GetDataFolder() + L"objects\\";
  WindowsEventLogContext context;
  detail::SaveSerializedObject(folder + L"Context.xml", context);
  EXPECT_EQ(FolderEntries(folder), std::vector<std::string>{"Context.xml"});
}

TEST_F(SettingsStorage, ReplacingAFileHeldWithoutSharingRetriesThenFails) {
  const std::wstring target = GetDataFolder() + L"target.xml";
  const std::wstring source = GetDataFolder() + L"source.xml";
  WriteText(target, "old");
  WriteText(source, "new");
  DWORD code = 0;
  auto held = platform::fs::File::Open(target, platform::fs::GENERIC_READ, 0,
                                       platform::fs::OPEN_EXISTING, 0, &code);
  ASSERT_TRUE(held) << code;
  try {
    detail::TryReplaceFile(target, source);
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 212);
  }
  const auto lines = log().Matching("VELTA::BL::detail::TryReplaceFile failed: original='");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].text.find("replace=3"), std::string::npos);
  EXPECT_NE(lines[2].text.find("replace=1"), std::string::npos);
  // The move's own failure is told first: the held target refuses the rename.
  const auto moves = log().Matching("VELTA::BL::detail::TryReplaceFile move failed: source='");
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_NE(moves[0].text.find("error=0x20"), std::string::npos) << moves[0].text;
  EXPECT_EQ(ReadText(target), "old");
  EXPECT_EQ(ReadText(source), "new");

  held.Close();
  detail::TryReplaceFile(target, source);
  EXPECT_EQ(ReadText(target), "new");
  EXPECT_FALSE(std::filesystem::exists(Host(source)));
}

TEST_F(SettingsStorage, WritingIntoAMissingFolderCannotCreateTheFile) {
  try {
    detail::WriteFileBytes(GetProductDataFolder() + L"missing\\file.xml", {1, 2});
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(std::string(e.what()).find("cannot create file") != std::string::npos, true)
        << e.what();
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  }
}

TEST_F(SettingsStorage, OnlyAMissingEntryCountsAsMissing) {
  const std::wstring file = GetDataFolder() + L"present.xml";
  WriteText(file, "x");
  EXPECT_TRUE(detail::StoredFileExists(file));
  EXPECT_TRUE(detail::StoredFileExists(GetProductDataFolder() + L"Data"));  // a folder of that name
  EXPECT_FALSE(detail::StoredFileExists(GetDataFolder() + L"absent.xml"));
  EXPECT_FALSE(detail::StoredFileExists(GetProductDataFolder() + L"nowhere\\absent.xml"));
}

TEST_F(SettingsStorage, ReadConfigurationFileNeverThrows) {
  const std::wstring path = GetDataFolder() + L"conf.xml";
  EXPECT_TRUE(detail::ReadConfigurationFile(path).empty());
  EXPECT_EQ(
      log().Matching("VELTA::BL::detail::ReadConfigurationFile unable to open file = ").size(), 1u);
  WriteText(path, "abc");
  EXPECT_EQ(detail::ReadConfigurationFile(path), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST_F(SettingsStorage, TypeNamesAreTheUnqualifiedClassNames) {
  EXPECT_EQ(detail::TypeName<CryptKeyPairSettings>(), L"CryptKeyPairSettings");
  EXPECT_EQ(detail::TypeName<WindowsEventLogContext>(), L"WindowsEventLogContext");
  EXPECT_EQ(detail::TypeNameFromRtti("i"), L"int");
}

}  // namespace
}  // namespace VELTA::BL
