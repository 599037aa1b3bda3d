#include "velta/qelservicewithoutagreement.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/testing/host_root_test.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::uint8_t> Digest(std::uint8_t last) {
  std::vector<std::uint8_t> digest(16, 0x22);
  digest[15] = last;
  return digest;
}

class QelStandByTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    (void)detail::SettingsLogger();
    stdfs::create_directories(bases());
  }
  stdfs::path bases() const { return drive_c() / "Bases" / "Current"; }
  // The database of [last digest byte, status] rows, written by the peers'
  // own writer.
  void WriteDatabase(const std::vector<std::pair<std::uint8_t, std::uint8_t>>& rows) {
    std::string table = "[";
    for (const auto& [last, status] : rows) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", last);
      if (table.size() > 1) table += ",";
      table += "[\"" + std::string(30, '2') + hex + "\", " + std::to_string(status) + "]";
    }
    table += "]";
    const auto json = drive_c() / "table.json";
    std::ofstream(json) << table;
    const std::string command = std::string("python3 ") + FIXTURES_PY + " write-offline " +
                                (bases() / "qvsrl.dat").string() + " " + json.string() +
                                " && echo done";
    ASSERT_EQ(platform::testing::CommandOutput(command.c_str()).value_or(""), "done\n");
  }
};

TEST_F(QelStandByTest, AnswersFromTheOfflineDatabaseOnceItIsThere) {
  logging::testing::ScopedCapture capture("bl");
  QelServiceWithOutAgreement stand_by(L"C:\\Bases\\Current\\");
  EXPECT_EQ(capture->Count("400 QelServiceWithOutAgreement was created"), 1u);
  // Missing: tried again at every query.
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", Digest(0)), FileReputation::Neutral);
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", Digest(0)), FileReputation::Neutral);
  EXPECT_EQ(capture->Count("200 Unable to load qvsrl database: "), 2u);
  WriteDatabase({{0, 0}, {3, 3}, {8, 8}, {11, 11}, {1, 1}, {6, 6}});
  const struct {
    std::uint8_t last;
    std::int32_t reputation;
    const char* words;
  } cases[] = {
      {0, FileReputation::Trusted, "[trusted|---|---|---]"},
      {3, FileReputation::Untrusted, "[---|untrusted|---|---]"},
      {8, FileReputation::Trusted, "[trusted|---|---|---]"},
      {11, FileReputation::Untrusted, "[---|untrusted|---|---]"},
      {1, FileReputation::Neutral, "[---|---|neutral|---]"},
      {6, FileReputation::Neutral, "[---|---|neutral|---]"},
      {0x7F, FileReputation::Neutral, "[---|---|neutral|---]"},  // not in the table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.last));
    EXPECT_EQ(stand_by.GetFileReputation(L"C:\\f.exe", Digest(c.last)), c.reputation);
    EXPECT_EQ(capture->lines().back(),
              std::string("400 offline qel state: ") + c.words + ", for file 'C:\\f.exe'");
  }
  EXPECT_EQ(capture->Count("400 qvsrl database was successfully loaded"), 1u);
  EXPECT_EQ(capture->Count("Unable to load qvsrl database"), 2u);
}

TEST_F(QelStandByTest, ADamagedDatabaseIsReadAgainOnlyOnceItChanged) {
  std::ofstream(bases() / "qvsrl.dat", std::ios::binary) << "QLRL broken";
  logging::testing::ScopedCapture capture("bl");
  QelServiceWithOutAgreement stand_by(L"C:\\Bases\\Current");
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", Digest(0)), FileReputation::Neutral);
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", Digest(0)), FileReputation::Neutral);
  EXPECT_EQ(capture->Count("200 Unable to load qvsrl database: "), 1u);
  WriteDatabase({{0, 0}});
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", Digest(0)), FileReputation::Trusted);
  EXPECT_EQ(capture->Count("400 qvsrl database was successfully loaded"), 1u);
}

TEST_F(QelStandByTest, RefusesOtherDigestSizesSilentlyAndSendsNothing) {
  WriteDatabase({{0, 0}});
  QelServiceWithOutAgreement stand_by(L"C:\\Bases\\Current\\");
  logging::testing::ScopedCapture capture("bl");
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", std::vector<std::uint8_t>(20, 0x22)),
            FileReputation::Neutral);
  EXPECT_EQ(stand_by.GetFileReputation(L"C:\\a.exe", {}), FileReputation::Neutral);
  EXPECT_TRUE(capture->lines().empty());
  EXPECT_EQ(stand_by.GetExtendedState(), 0);
  EXPECT_FALSE(stand_by.IsPrivateQel());
}

TEST_F(QelStandByTest, RefusesTheManagedDetectionRequestsWithCodeFour) {
  QelServiceWithOutAgreement stand_by(L"C:\\Bases\\Current\\");
  const MdrRequestKey key{};
  const struct {
    const char* name;
    std::function<void()> call;
    const char* text;
  } cases[] = {
      {"signed", [&] { stand_by.FetchSignedMdrTasks(key, nullptr); },
       "cannot fetch MDR tasks without QEL agreement"},
      {"unchecked", [&] { stand_by.FetchMdrTasks(key); },
       "cannot fetch MDR tasks without QEL agreement"},
      {"trusted", [&] { stand_by.FetchTrustedMdrTasks(key); },
       "cannot fetch trusted MDR tasks without QEL agreement"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no refusal";
    } catch (const ProductError& e) {
      EXPECT_EQ(e.code(), 4u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      if (std::string(c.text).find("trusted") == std::string::npos) {
        EXPECT_EQ(std::string(e.what()).find("trusted"), std::string::npos) << e.what();
      }
    }
  }
}

TEST_F(QelStandByTest, LogsItsDestruction) {
  logging::testing::ScopedCapture capture("bl");
  { QelServiceWithOutAgreement stand_by(L"C:\\Bases\\Current\\"); }
  EXPECT_EQ(capture->Count("400 QelServiceWithOutAgreement was destroyed"), 1u);
}

}  // namespace
}  // namespace VELTA::BL
