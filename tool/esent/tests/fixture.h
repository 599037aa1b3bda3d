// A host root with an initialised wrapper instance and one session.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/esent/test_control.h"
#include "tool/esent/instance.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "tool/esent/tests/descriptors.h"

namespace JetBlue::testing {

inline constexpr const char* kFolder = "C:\\kc\\";
inline constexpr const char* kPath = "C:\\kc\\events.db";
using EventSchema = Tables<event_row, threat_row>;

// Rows of a query on the file, as "a|b|c" lines, read by SQLite itself.
inline std::vector<std::string> Query(const std::filesystem::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> rows;
  // A file or statement that cannot be opened gives an empty list and no error, so a test has to
  // compare with rows it expects.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string line;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          if (i) line += "|";
          const auto* text = sqlite3_column_text(stmt, i);
          // SQL NULL has no text and is written as a word. Text is taken up to its first zero
          // byte, so columns holding such bytes have to be asked for as hex.
          line += text ? reinterpret_cast<const char*>(text) : "NULL";
        }
        rows.push_back(line);
      }
    }
    // Has to come before the close, which SQLite refuses while a statement is open; a null
    // statement is fine.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

inline InstancePtr StartInstance(const std::string& folder, std::string* name = nullptr) {
  InstancePtr instance = Instance::Create(name);
  // The parameters are set between Create and Init because the engine takes its paths and recovery
  // mode at start-up. The folder must end in a backslash: "C:\kc\" gives "C:\kc\system\".
  Parameters parameters(instance);
  parameters.SetSystemPath(folder + "system\\");
  parameters.SetLogFilePath(folder + "log\\");
  parameters.SetTempPath(folder + "temp\\");
  parameters.SetRecovery(true);
  parameters.SetCircularLog(true);
  parameters.SetCreatePathIfNotExist(true);
  parameters.SetCacheSizeMax(512);
  Instance::Init(instance);
  return instance;
}

// Derives the other fields from upid so that mixed-up rows or columns show. upid 7 gives flag
// true, level 207, kind -7 and blob 00 07 FF; level wraps at 256, so upid 56 gives 0. id stays 0
// for the engine to assign.
inline event_row Event(std::uint64_t upid, std::uint64_t timestamp, std::string name = "a.exe") {
  event_row row;
  row.upid = upid;
  row.timestamp = timestamp;
  row.flag = upid % 2 == 1;
  row.level = static_cast<std::uint8_t>(upid + 200);
  row.kind = static_cast<std::int16_t>(-static_cast<int>(upid));
  row.name = std::move(name);
  row.blob = {0x00, static_cast<std::uint8_t>(upid), 0xFF};
  return row;
}

class WrapperTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::esent::test::ClearInjectedFailures();
    instance_ = StartInstance(kFolder);
    session_.emplace(instance_);
  }
  void TearDown() override {
    // The session ends before the instance it runs in.
    session_.reset();
    instance_.reset();
    // An injected failure that no call used up would otherwise hit the next test.
    platform::esent::test::ClearInjectedFailures();
    HostRootTest::TearDown();
  }
  std::filesystem::path HostPath(const std::string& name = "events.db") const {
    return drive_c() / "kc" / name;
  }
  // Creates events.db and inserts the rows, one transaction each.
  void Fill(const std::vector<event_row>& rows) {
    session_->CreateDatabase<EventSchema>(kPath);
    auto database = session_->OpenDatabase(kPath);
    auto table = database->OpenTable<event_row>(JET_bitTableUpdatable);
    for (const auto& row : rows) {
      table.RunInTransaction([&](Table<event_row>& t) { t.Insert(row); });
    }
  }
  template <class D>
  static std::vector<D> All(Recordset<D> recordset) {
    std::vector<D> rows;
    // Stops at any status but 0, warnings included, so a seek that ended in JET_wrnSeekNotEqual
    // gives no rows.
    for (; recordset.status() == 0; recordset.Move(JET_MoveNext)) rows.push_back(recordset.Get());
    return rows;
  }

  InstancePtr instance_;
  std::optional<Session> session_;
};

}  // namespace JetBlue::testing
