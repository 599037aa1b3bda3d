// A host root with the kill-chain folder under Data\, the "killchain" channel
// captured, a manual clock and helpers that read events.db back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/time.h"
#include "platform/esent/test_control.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain::testing {

inline constexpr const char* kFolder = "C:\\Data\\killchain\\";
inline constexpr const char* kPath = "C:\\Data\\killchain\\events.db";
// 2026-12-18 00:00 UTC on the FILETIME scale.
inline constexpr std::uint64_t kNow = 134104320000000000ull;

// Rows of a query on the file, as "a|b|c" lines, read by SQLite itself.
inline std::vector<std::string> Query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i) line += "|";
          const auto* text = static_cast<const char*>(sqlite3_column_blob(stmt, i));
          const int size = sqlite3_column_bytes(stmt, i);
          if (sqlite3_column_type(stmt, i) == SQLITE_NULL) {
            line += "NULL";
          } else {
            for (int k = 0; k < size; ++k) line += text[k] ? std::string(1, text[k]) : "\\0";
          }
        }
        rows.push_back(line);
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

using platform::testing::WaitUntil;

class KillChainTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::esent::test::ClearInjectedFailures();
    clock_ = std::make_shared<platform::ManualClock>(kNow);
    platform::SetClock(clock_);
    // The channel is taken first: taking it configures it again, sinks included.
    logger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("killchain");
  }
  void TearDown() override {
    capture_.reset();
    platform::esent::test::ClearInjectedFailures();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }
  std::filesystem::path HostFolder() const { return drive_c() / "Data" / "killchain"; }
  std::filesystem::path HostPath() const { return HostFolder() / "events.db"; }
  logging::testing::CaptureSink& log() { return capture_->sink(); }
  // The records that hold every one of the parts.
  std::size_t CountWith(std::initializer_list<std::string> parts) {
    std::size_t n = 0;
    for (const auto& line : log().lines()) {
      bool all = true;
      for (const auto& part : parts) all = all && line.find(part) != std::string::npos;
      n += all;
    }
    return n;
  }
  std::unique_ptr<EventStorage> Start(std::uint32_t hours = 168) {
    return std::make_unique<EventStorage>(kFolder, hours);
  }

  // Every row of one table, read through the wrapper on an instance of its
  // own once the storage is gone.
  template <class T>
  std::vector<T> Rows() {
    JetBlue::InstancePtr instance = JetBlue::Instance::Create();
    JetBlue::Parameters parameters(instance);
    parameters.SetSystemPath(std::string(kFolder) + "system\\");
    parameters.SetLogFilePath(std::string(kFolder) + "log\\");
    parameters.SetTempPath(std::string(kFolder) + "temp\\");
    parameters.SetRecovery(true);
    parameters.SetCreatePathIfNotExist(true);
    JetBlue::Instance::Init(instance);
    std::vector<T> rows;
    {
      JetBlue::Session session(instance);
      auto database = session.OpenDatabase(kPath, JET_bitDbReadOnly);
      auto table = database->OpenTable<T>(JET_bitTableReadOnly);
      for (auto set = table.SelectAll(); set.status() == 0; set.Move(JET_MoveNext))
        rows.push_back(set.Get());
    }
    return rows;
  }

  std::shared_ptr<platform::ManualClock> clock_;
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

// A storage started for every test and shut down before the host root goes.
class OpenStorageTest : public KillChainTest {
 protected:
  void SetUp() override {
    KillChainTest::SetUp();
    storage_ = Start();
  }
  void TearDown() override {
    storage_.reset();
    KillChainTest::TearDown();
  }
  EventStorage& storage() { return *storage_; }
  std::unique_ptr<EventStorage> storage_;
};

}  // namespace VELTA::kill_chain::testing
