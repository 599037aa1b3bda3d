#include "velta/privateqelsettings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/crypto/testing/signing.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/registry/registry.h"
#include "tool/system/error.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {
namespace {

namespace st = platform::crypto::signing_testing;
namespace fs = platform::fs;
using Bytes = std::vector<std::uint8_t>;

constexpr const wchar_t* kFolder = L"C:\\ProgramData\\Velta\\Qel\\";
constexpr const wchar_t* kMessage = L"C:\\ProgramData\\Velta\\Qel\\pqel_settings.p7b";

std::string HexOf(const std::string& bytes, bool spaced) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
    if (spaced) out += ' ';
  }
  return out;
}

struct Document {
  std::string create_time = "2026-03-01T10:00:00Z";
  std::string client = "<client/>";
  std::string client_hex;  // overrides the encoding of `client` when set
  std::string helper = "<helper/>";
  std::string keys = "VK10keys";
  std::vector<std::pair<std::string, std::string>> eulas = {{"en", "agree"}, {"de", "zustimmen"}};

  std::string Json() const {
    std::string json = "{\"create_time\":\"" + create_time + "\",\"client_xms\":\"" +
                       (client_hex.empty() ? HexOf(client, true) : client_hex) +
                       "\",\"helper_xms\":\"" + HexOf(helper, false) + "\",\"keys_dat\":\"" +
                       HexOf(keys, false) + "\",\"eulas\":[";
    for (std::size_t i = 0; i < eulas.size(); ++i) {
      std::string localization;
      for (char c : eulas[i].first) {
        if (c == '\\' || c == '"') localization += '\\';
        localization += c;
      }
      json += std::string(i ? "," : "") + "{\"eulaText\":\"" + HexOf(eulas[i].second, false) +
              "\",\"localization\":\"" + localization + "\"}";
    }
    json += "],\"provider\":[{\"localization\":\"en\",\"name\":\"Lab\",\"contacts\":\"x\"}]}";
    return json;
  }
};

class PrivateQelSettingsTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Taken before any capture starts: taking a channel configures it anew.
    (void)detail::SettingsLogger();
    pki_ = std::make_unique<st::Pki>(host_root() / "pki");
    ASSERT_EQ(fs::CreateDirectories(kFolder), 0u);
    // The pin: SHA-256 of the leaf's SubjectPublicKeyInfo, as openssl computes it.
    st::Run(
        "openssl x509 -in " + F("leaf.pem") +
        " -pubkey -noout | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary -out " +
        F("pin.bin"));
    pin_ = st::ReadFile(pki_->folder() / "pin.bin");
    ASSERT_EQ(pin_.size(), 32u);
  }
  std::string F(const char* name) const { return "'" + (pki_->folder() / name).string() + "'"; }

 public:
  // The document signed by the leaf, or by the root (a key that is not pinned).
  Bytes Sign(const std::string& content, bool by_leaf = true) {
    st::WriteFile(pki_->folder() / "content.json", Bytes(content.begin(), content.end()));
    const char* who = by_leaf ? "leaf" : "root";
    st::Run("openssl cms -sign -binary -nodetach -outform DER -md sha256 -in " + F("content.json") +
            " -signer " + F((std::string(who) + ".pem").c_str()) + " -inkey " +
            F((std::string(who) + ".key").c_str()) + " -out " + F("message.der"));
    return st::ReadFile(pki_->folder() / "message.der");
  }

 protected:
  std::filesystem::path Host(const std::wstring& name) const {
    return drive_c() / "ProgramData" / "Velta" / "Qel" / name;
  }
  std::string Text(const std::wstring& name) const {
    std::ifstream in(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void PutMessage(const Bytes& bytes) {
    ASSERT_EQ(fs::WriteFileBytes(kMessage, bytes.data(), bytes.size()), 0u);
  }
  void PutStale() {
    for (const wchar_t* name : {L"pqel_kc.xml", L"pqel_kh.xml", L"pqel_keys.dat"}) {
      const std::string old = "old";
      ASSERT_EQ(fs::WriteFileBytes(std::wstring(kFolder) + name, old.data(), old.size()), 0u);
    }
  }
  bool SavedFilesExist() const {
    return std::filesystem::exists(Host(L"pqel_kc.xml")) ||
           std::filesystem::exists(Host(L"pqel_kh.xml")) ||
           std::filesystem::exists(Host(L"pqel_keys.dat"));
  }
  void Save(const Bytes& block) { SavePrivateQelSettings(kFolder, kMessage, block, pin_); }

  std::unique_ptr<st::Pki> pki_;
  Bytes pin_;
};

TEST_F(PrivateQelSettingsTest, AValidBlockWritesTheDataFilesAndTheLicenceTextsInOrder) {
  logging::testing::ScopedCapture capture("bl");
  Save(Sign(Document().Json()));
  EXPECT_EQ(Text(L"pqel_kc.xml"), "<client/>");
  EXPECT_EQ(Text(L"pqel_kh.xml"), "<helper/>");
  EXPECT_EQ(Text(L"pqel_keys.dat"), "VK10keys");
  EXPECT_EQ(Text(L"pqel_eula_en.txt"), "agree");
  EXPECT_EQ(Text(L"pqel_eula_de.txt"), "zustimmen");
  EXPECT_EQ(LastPrivateQelCreateTime(), L"2026-03-01T10:00:00Z");
  std::vector<std::string> saved;
  for (const auto& line : capture->lines()) {
    if (line.rfind("500 PQEL", 0) == 0) saved.push_back(line);
  }
  const std::string folder = "C:\\ProgramData\\Velta\\Qel\\";
  EXPECT_EQ(saved, (std::vector<std::string>{
                       "500 PQEL client data: saved file to '" + folder + "pqel_kc.xml'",
                       "500 PQEL helper data: saved file to '" + folder + "pqel_kh.xml'",
                       "500 PQEL keys: saved to file '" + folder + "pqel_keys.dat'",
                       "500 PQEL eula data: saved to file '" + folder + "pqel_eula_en.txt'",
                       "500 PQEL eula data: saved to file '" + folder + "pqel_eula_de.txt'"}));
}

TEST_F(PrivateQelSettingsTest, ParseGivesEveryFieldAndNothingForEmptyInput) {
  EXPECT_FALSE(ParsePrivateQelSettings({}, pin_).has_value());
  const auto parsed = ParsePrivateQelSettings(Sign(Document().Json()), pin_);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->create_time, "2026-03-01T10:00:00Z");
  EXPECT_EQ(std::string(parsed->client_data.begin(), parsed->client_data.end()), "<client/>");
  ASSERT_EQ(parsed->eulas.size(), 2u);
  EXPECT_EQ(parsed->eulas[1].first, "de");
  ASSERT_EQ(parsed->providers.size(), 1u);
  EXPECT_EQ(parsed->providers[0].name, "Lab");
  EXPECT_EQ(parsed->providers[0].contacts, "x");
  // The built-in pin is not the test signer's.
  EXPECT_THROW(ParsePrivateQelSettings(Sign(Document().Json())), error::win32exception);
}

// A bad file is deleted and the block taken; a bad block as well leaves no
// private files at all.
TEST_F(PrivateQelSettingsTest, ABadFileIsDeletedAndTheBlockUsed) {
  Document good;
  good.client = "<client from=\"block\"/>";
  Document bad_hex;
  bad_hex.client_hex = "3c63 6c69 zz";
  Document not_a_time;
  not_a_time.create_time = "1 March 2026";
  struct Case {
    const char* name;
    std::function<Bytes(PrivateQelSettingsTest&)> file;
  } cases[] = {
      {"signed by a key that is not pinned",
       [](PrivateQelSettingsTest& t) { return t.Sign(Document().Json(), false); }},
      {"a client_xms that is no hex text",
       [&](PrivateQelSettingsTest& t) { return t.Sign(bad_hex.Json()); }},
      {"a create_time that is no ISO 8601 UTC time",
       [&](PrivateQelSettingsTest& t) { return t.Sign(not_a_time.Json()); }},
      {"no signed message",
       [](PrivateQelSettingsTest&) {
         return Bytes{'n', 'o', 'p', 'e'};
       }},
  };
  const Bytes block = Sign(good.Json());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logging::testing::ScopedCapture capture("bl");
    PutMessage(c.file(*this));
    Save(block);
    EXPECT_FALSE(std::filesystem::exists(Host(L"pqel_settings.p7b")));
    EXPECT_EQ(Text(L"pqel_kc.xml"), "<client from=\"block\"/>");
    EXPECT_EQ(capture->Count("200 File 'C:\\ProgramData\\Velta\\Qel\\pqel_settings.p7b' "
                             "corrupted and will be deleted: "),
              1u);
    EXPECT_EQ(capture->Count("400 File 'C:\\ProgramData\\Velta\\Qel\\pqel_settings.p7b' was be "
                             "deleted"),
              1u);
  }
}

TEST_F(PrivateQelSettingsTest, NoMessageThatLoadsRemovesTheFilesAnEarlierOneLeft) {
  PutStale();
  PutMessage(Sign(Document().Json(), false));
  logging::testing::ScopedCapture capture("bl");
  Save(Sign(Document().Json(), false));
  EXPECT_FALSE(SavedFilesExist());
  EXPECT_EQ(capture->Count("300 Unable to read private Qel settings"), 1u);
  EXPECT_EQ(capture->Count("200 Unable to read pqel settings: settings is empty"), 1u);
}

TEST_F(PrivateQelSettingsTest, AnOlderCreateTimeIsRefusedAndAnEqualOneTaken) {
  Document newer;
  newer.create_time = "2026-03-02T00:00:00.5Z";
  newer.client = "<newer/>";
  Save(Sign(newer.Json()));
  ASSERT_EQ(LastPrivateQelCreateTime(), L"2026-03-02T00:00:00.5Z");

  // An older file (the connector's stale copy) loses to the current block.
  Document older;
  older.create_time = "2026-03-02T00:00:00.4Z";
  older.client = "<older/>";
  PutMessage(Sign(older.Json()));
  Save(Sign(newer.Json()));
  EXPECT_FALSE(std::filesystem::exists(Host(L"pqel_settings.p7b")));
  EXPECT_EQ(Text(L"pqel_kc.xml"), "<newer/>");

  // An older block alone loads nothing, and the files go.
  Save(Sign(older.Json()));
  EXPECT_FALSE(SavedFilesExist());
  EXPECT_EQ(LastPrivateQelCreateTime(), L"2026-03-02T00:00:00.5Z");

  // The same time again is taken.
  Save(Sign(newer.Json()));
  EXPECT_EQ(Text(L"pqel_kc.xml"), "<newer/>");
}

TEST_F(PrivateQelSettingsTest, ALocalizationThatIsNoPlainNameWritesNoFile) {
  Document document;
  document.eulas = {{"..\\x", "outside"},
                    {"../y", "outside"},
                    {"", "empty"},
                    {"abcdefghijklmnopq", "long"},
                    {"pt-BR_1", "ok"}};
  logging::testing::ScopedCapture capture("bl");
  Save(Sign(document.Json()));
  EXPECT_EQ(Text(L"pqel_eula_pt-BR_1.txt"), "ok");
  std::size_t licence_files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(drive_c())) {
    licence_files += entry.path().filename().string().rfind("pqel_eula_", 0) == 0;
  }
  EXPECT_EQ(licence_files, 1u);
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "ProgramData" / "Velta" / "x.txt"));
  EXPECT_EQ(capture->Count("200 PQEL eula data: skipped the localization"), 4u);
}

TEST_F(PrivateQelSettingsTest, ALockedBadFileIsDeletedAtReboot) {
  PutMessage(Sign(Document().Json(), false));
  DWORD error = 0;
  fs::File holder =
      fs::File::Open(kMessage, fs::GENERIC_READ, fs::FILE_SHARE_READ, fs::OPEN_EXISTING, 0, &error);
  ASSERT_TRUE(holder) << error;
  logging::testing::ScopedCapture capture("bl");
  Save(Sign(Document().Json()));
  EXPECT_EQ(Text(L"pqel_kc.xml"), "<client/>");
  EXPECT_EQ(capture->Count("400 File 'C:\\ProgramData\\Velta\\Qel\\pqel_settings.p7b' will "
                           "delete on reboot"),
            1u);
  const auto pending = fs::GetPendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source, kMessage);
  EXPECT_TRUE(pending[0].target.empty());
  holder.Close();
}

TEST_F(PrivateQelSettingsTest, AMalformedDocumentInAGoodSignatureStopsTheSave) {
  const std::string missing_keys = "{\"create_time\":\"2026-03-01T10:00:00Z\"}";
  EXPECT_ANY_THROW(Save(Sign(missing_keys)));
  EXPECT_ANY_THROW(Save(Sign("{not json")));
}

TEST(PrivateQelNames, LocalizationsAndTimes) {
  for (const char* good : {"en", "de", "pt-BR", "zh_Hans", "abcdefghijklmnop"}) {
    EXPECT_TRUE(IsSafeLocalization(good)) << good;
  }
  for (const char* bad : {"", "..", "a/b", "a\\b", "a b", "abcdefghijklmnopq", "\xc3\xa9"}) {
    EXPECT_FALSE(IsSafeLocalization(bad)) << bad;
  }
  EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:01Z"), 10000000);
  EXPECT_EQ(ParseUtcTime("1970-01-01T00:00:00.0000001Z"), 1);
  EXPECT_LT(*ParseUtcTime("2026-02-28T23:59:59Z"), *ParseUtcTime("2026-03-01T00:00:00Z"));
  for (const char* bad :
       {"2026-02-30T00:00:00Z", "2026-03-01T00:00:00", "2026-03-01 00:00:00Z",
        "2026-03-01T24:00:00Z", "2026-03-01T00:00:00+01:00", "2026-03-01T00:00:00.Z", ""}) {
    EXPECT_FALSE(ParseUtcTime(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace VELTA::BL
