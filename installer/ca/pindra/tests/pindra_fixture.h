// A package database with the tables the actions use and an installer host
// over it, in a fresh host root; packages of a test's own on request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "installer/ca/pindra/testing/installer_host.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/time.h"
#include "platform/msi/install.h"

namespace installer::testing {

// Time that runs `speed` times faster than the wall clock (a hundred unless
// told): minutes of the actions' waits pass in seconds. SetSpeed changes the
// rate from that moment on, the time going on from where it is.
class FastClock : public platform::Clock {
 public:
  explicit FastClock(std::uint64_t speed = 100) : speed_(speed) {}
  std::uint64_t NowFileTime() override { return start_file_time_ + Elapsed() * 10'000; }
  std::uint64_t TickCountMs() override { return start_ticks_ + Elapsed(); }
  void SetSpeed(std::uint64_t speed) {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    passed_ += speed_ * Milliseconds(now - since_);
    since_ = now;
    speed_ = speed;
  }

 private:
  static std::uint64_t Milliseconds(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  std::uint64_t Elapsed() {
    std::lock_guard lock(mutex_);
    return passed_ + speed_ * Milliseconds(std::chrono::steady_clock::now() - since_);
  }
  std::mutex mutex_;
  std::uint64_t speed_;
  std::uint64_t passed_ = 0;  // the clock's milliseconds up to since_
  std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
  const std::uint64_t start_file_time_ = platform::CurrentClock()->NowFileTime();
  const std::uint64_t start_ticks_ = platform::CurrentClock()->TickCountMs();
};

class PindraTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::msi::host::CreateDatabase(
        host_root() / "package.msi",
        {"CREATE TABLE Feature (Feature TEXT PRIMARY KEY, Feature_Parent TEXT, Title TEXT)",
         "INSERT INTO Feature VALUES ('Core', NULL, 'Core'), ('EDR', NULL, 'EDR'), "
         "('ORSA', 'EDR', 'ORSA')",
         "CREATE TABLE Component (Component TEXT PRIMARY KEY, ComponentId TEXT, Directory_ TEXT)",
         "CREATE TABLE MoveFile (FileKey TEXT PRIMARY KEY, Component_ TEXT, SourceName TEXT, "
         "DestName TEXT, SourceFolder TEXT, DestFolder TEXT, Options INTEGER)",
         "CREATE TABLE RemoveFile (FileKey TEXT PRIMARY KEY, Component_ TEXT, FileName TEXT, "
         "DirProperty TEXT, InstallMode INTEGER)"});
    host_ = std::make_unique<InstallerHost>(host_root() / "package.msi");
  }
  void TearDown() override {
    package_.reset();
    host_.reset();
    HostRootTest::TearDown();
  }

  // A package of the test's own made from the statements, "<stem><n>.msi",
  // and a host over it in package_ (in place of the previous one).
  void OpenPackage(const std::string& stem, const std::vector<std::string>& statements) {
    const auto file = host_root() / (stem + std::to_string(++packages_) + ".msi");
    platform::msi::host::CreateDatabase(file, statements);
    package_ = std::make_unique<InstallerHost>(file);
  }

  // Rows of a table of the running session, each as its fields joined by '|'.
  std::vector<std::wstring> Rows(const std::wstring& query) { return Rows(*host_, query); }
  std::vector<std::wstring> Rows(InstallerHost& host, const std::wstring& query) {
    namespace msi = platform::msi;
    std::vector<std::wstring> rows;
    const msi::MSIHANDLE db = msi::MsiGetActiveDatabase(host.session());
    msi::MSIHANDLE view = 0;
    EXPECT_EQ(msi::MsiDatabaseOpenViewW(db, query.c_str(), &view), ERROR_SUCCESS);
    msi::MsiViewExecute(view, 0);
    msi::MSIHANDLE row = 0;
    while (msi::MsiViewFetch(view, &row) == ERROR_SUCCESS) {
      std::wstring text;
      for (UINT i = 1; i <= msi::MsiRecordGetFieldCount(row); ++i) {
        wchar_t buffer[512];
        DWORD size = 512;
        msi::MsiRecordGetStringW(row, i, buffer, &size);
        text += (i > 1 ? L"|" : L"") + std::wstring(buffer, size);
      }
      rows.push_back(text);
      msi::MsiCloseHandle(row);
    }
    msi::MsiCloseHandle(view);
    msi::MsiCloseHandle(db);
    return rows;
  }

  bool Logged(const std::wstring& text) const {
    const auto log = host_->Log();
    return std::any_of(log.begin(), log.end(), [&](const std::wstring& line) {
      return line.find(text) != std::wstring::npos;
    });
  }

  std::unique_ptr<InstallerHost> host_;
  std::unique_ptr<InstallerHost> package_;
  int packages_ = 0;
};

}  // namespace installer::testing
