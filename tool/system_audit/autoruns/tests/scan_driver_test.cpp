#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "tool/system/concurrency.h"
#include "tool/system_audit/autoruns/tests/autoruns_fixture.h"
#include "tool/system_audit/autoruns/tests/seeded_host.h"

namespace {

using namespace autoruns_testing;
using autoruns::areas::type;
using system_audit::area_scanner;

// The publisher's and the autostart scan task's options.
area_scanner::options PublisherOptions(bool multi_threaded = false) {
  std::vector<type> areas;
  for (int a = 1; a <= 17; ++a) areas.push_back(static_cast<type>(a));
  areas.insert(areas.end(), {type::unspecified, type::codecs, type::shell_extensions});
  return {areas, 0x40000003, multi_threaded};
}

class AutorunScanTest : public AutorunsTest {
 protected:
  void SetUp() override {
    AutorunsTest::SetUp();
    SeedAutorunHost([](const std::string& arguments) { Regtool(arguments); },
                    [](const char* name) { return LinkFixture(name); });
  }
  void TearDown() override {
    platform::SetEnvironmentVariable(L"AppData", std::nullopt);
    AutorunsTest::TearDown();
  }

  // Runs a scan whose callback keeps each record as "area|key|name|files"
  // and answers false on call `false_on_call` (0: never).
  bool Scan(area_scanner& scanner, int false_on_call = 0,
            const Concurrency::cancellation_token& token = Concurrency::cancellation_token()) {
    return scanner.scan(
        [this, false_on_call](void* context, const autoruns::entry& record) {
          EXPECT_EQ(context, this);
          std::wstring line =
              std::to_wstring(record.area) + L"|" + record.key + L"|" + record.name + L"|";
          for (std::size_t i = 0; i < record.files.size(); ++i)
            line += (i ? L"," : L"") + record.files[i].path;
          std::lock_guard lock(records_lock_);
          entries_.push_back(line);
          return false_on_call == 0 || static_cast<int>(entries_.size()) != false_on_call;
        },
        this, token);
  }
  std::vector<std::wstring> Entries() {
    std::lock_guard lock(records_lock_);
    return entries_;
  }
  void ClearEntries() {
    std::lock_guard lock(records_lock_);
    entries_.clear();
  }

  std::vector<std::wstring> entries_;
};

// Written from the seeded autoruns and the catalogue's order of areas
// (1, 2, 4, ..., 20, 7, 19) and of roots; HKEY_CLASSES_ROOT shows no
// machine classes under its SOFTWARE roots.
const std::vector<std::wstring> kGoldenEntries = {
    L"1|HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon|Userinit|"
    L"c:\\windows\\system32\\userinit.exe",
    L"2|HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|App|c:\\apps\\run."
    L"exe",
    L"2|HKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run|Cu|c:\\apps\\cu.exe",
    L"2|%AppData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup||"
    L"C:\\Windows\\system32\\notepad.exe",
    L"2|AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup||"
    L"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start "
    L"Menu\\Programs\\Startup\\app.exe,"
    L"C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start "
    L"Menu\\Programs\\Startup\\readme.txt",
    L"2|C:\\Users\\alice\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup||"
    L"C:\\Program Files\\Velta\\velta.exe",
    L"8|HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Svc|ImagePath|c:\\apps\\svc.exe",
    L"13|HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{A6BA00FE-40E8-477C-B713-"
    L"C64A14F19BF6}\\InprocServer32||c:\\com\\handler.dll",
    L"20|HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Group "
    L"Policy\\Scripts\\Startup\\0\\0||c:"
    L"\\windows\\system32\\grouppolicy\\machine\\scripts\\startup\\"
    L"boot.cmd",
    // The COM handler's library was attached in area 13: the class-id look-up
    // still reports its direct hit, without the file.
    L"7|HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{A6BA00FE-40E8-477C-B713-"
    L"C64A14F19BF6}\\InProcServer32||",
    L"7|Updater||c:\\windows\\system32\\upd.exe",
};

// The records without their files, and every attached file, each sorted:
// which of two records naming one file gets it depends on which runs first.
std::pair<std::vector<std::wstring>, std::vector<std::wstring>> RecordsAndFiles(
    const std::vector<std::wstring>& entries) {
  std::vector<std::wstring> records, files;
  for (const std::wstring& entry : entries) {
    const std::size_t cut = entry.rfind(L'|');
    records.push_back(entry.substr(0, cut));
    std::wstring rest = entry.substr(cut + 1);
    for (std::size_t start = 0; start < rest.size();) {
      std::size_t end = rest.find(L',', start);
      if (end == std::wstring::npos) end = rest.size();
      files.push_back(rest.substr(start, end - start));
      start = end + 1;
    }
  }
  std::sort(records.begin(), records.end());
  std::sort(files.begin(), files.end());
  return {records, files};
}

TEST_F(AutorunScanTest, ASingleThreadedScanReportsTheSeededEntriesInCatalogueOrder) {
  area_scanner scanner(PublisherOptions(), {});
  EXPECT_TRUE(Scan(scanner));
  EXPECT_EQ(Entries(), kGoldenEntries);
  const auto driver = Lines("scan : ");
  EXPECT_EQ(Lines("prepare scan areas"),
            std::vector<std::string>{"500 prepare scan areas : multi_threaded : 0"});
  EXPECT_EQ(driver, (std::vector<std::string>{"500 scan : beg", "500 scan : stop",
                                              "500 scan : is_cancelled : 0"}));

  // The scan-wide sets start empty again: a second scan reports the files again.
  ClearEntries();
  EXPECT_TRUE(Scan(scanner));
  EXPECT_EQ(Entries(), kGoldenEntries);
}

// Twenty bodies on the scheduler share the processor object and call the
// callback at once; they find the same entries, each file attached once.
TEST_F(AutorunScanTest, AMultiThreadedScanReportsTheSameSet) {
  auto options = PublisherOptions(true);
  for (int a = 18; a <= 19; ++a) options.areas.push_back(static_cast<type>(a));
  area_scanner scanner(options, {});
  EXPECT_TRUE(Scan(scanner));
  EXPECT_EQ(RecordsAndFiles(Entries()), RecordsAndFiles(kGoldenEntries));
  EXPECT_EQ(Lines("prepare scan areas"),
            std::vector<std::string>{"500 prepare scan areas : multi_threaded : 1"});
  EXPECT_EQ(Lines("scan : ").back(), "500 scan : is_cancelled : 0");
}

TEST_F(AutorunScanTest, NoAreaSelectedScansNothingAndIsTrueUnlessTheTokenIsCancelled) {
  for (const bool multi : {false, true}) {
    Mark();
    area_scanner scanner({{}, 0x40000003, multi}, {});
    EXPECT_TRUE(Scan(scanner)) << multi;
    EXPECT_EQ(Lines("scan : "), (std::vector<std::string>{"500 scan : beg", "500 scan : stop",
                                                          "500 scan : is_cancelled : 0"}));
    Concurrency::cancellation_token_source source;
    source.cancel();
    EXPECT_FALSE(Scan(scanner, 0, source.get_token())) << multi;
    EXPECT_EQ(Lines("scan : ").back(), "500 scan : is_cancelled : 1");
  }
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(Lines("area_").empty());
}

// A token cancelled before a single-threaded scan does not shorten it: every
// entry is reported and the answer is false.
TEST_F(AutorunScanTest, ATokenCancelledBeforeASingleThreadedScanGivesFalseAfterTheWholeScan) {
  Concurrency::cancellation_token_source source;
  source.cancel();
  area_scanner scanner(PublisherOptions(), {});
  EXPECT_FALSE(Scan(scanner, 0, source.get_token()));
  EXPECT_EQ(Entries(), kGoldenEntries);
  EXPECT_EQ(Lines("scan : ").back(), "500 scan : is_cancelled : 1");
}

// In a multi-threaded scan the cancelled token keeps every body from running.
TEST_F(AutorunScanTest, ATokenCancelledBeforeAMultiThreadedScanRunsNoBody) {
  Concurrency::cancellation_token_source source;
  source.cancel();
  area_scanner scanner(PublisherOptions(true), {});
  EXPECT_FALSE(Scan(scanner, 0, source.get_token()));
  EXPECT_TRUE(Entries().empty());
  EXPECT_TRUE(Lines("area_").empty());
}

TEST_F(AutorunScanTest, ACallbackFalseOnTheFirstEntryEndsTheScanAsStopped) {
  for (const bool multi : {false, true}) {
    Mark();
    ClearEntries();
    area_scanner scanner(PublisherOptions(multi), {});
    EXPECT_FALSE(Scan(scanner, 1)) << multi;
    EXPECT_EQ(Lines("scan : ").back(), "500 scan : stopped");
    EXPECT_TRUE(Lines("is_cancelled").empty());
    if (!multi) {
      EXPECT_EQ(Entries(), std::vector<std::wstring>{kGoldenEntries.front()});
    }
  }
}

// A continue predicate false stops a scan at its first check.
TEST_F(AutorunScanTest, AContinuePredicateFalseStopsTheScan) {
  std::atomic<int> asked{0};
  area_scanner scanner(PublisherOptions(), [&] { return ++asked < 3; });
  EXPECT_FALSE(Scan(scanner));
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(Lines("scan : ").back(), "500 scan : stopped");
}

// Only the selected area's body does work in a multi-threaded scan.
TEST_F(AutorunScanTest, AMultiThreadedScanOfOneAreaPreparesOnlyThatArea) {
  area_scanner scanner({{type::internet_explorer}, 0x40000003, true}, {});
  EXPECT_TRUE(Scan(scanner));
  EXPECT_EQ(Lines("area_"), std::vector<std::string>{"500 area_internet_explorer"});
  EXPECT_TRUE(Entries().empty());
}

// Anything but a stop leaves the scan: a location without a processor.
TEST_F(AutorunScanTest, ALocationWithoutProcessorRaisesOutOfTheList) {
  std::vector<autoruns::detail::area_location> list(1);
  EXPECT_THROW(area_scanner::impl::run_locations(list), std::bad_function_call);
}

}  // namespace
