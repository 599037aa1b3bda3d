// The autostart entries publisher over real files of the host root (their
// journal numbers from the file layer) and a scanner that hands out a fixed
// list of items: each entry is sent once until its file changes, a cancelled
// pass keeps the last complete set, a FIFO is left out without blocking.
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "tool/system_audit/convertor.h"
#include "velta/handlers/autostart_entries_publisher.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/recording_event_processor.h"

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>

#include "platform/base/environment.h"
#include "tool/system_audit/autoruns/tests/seeded_host.h"

namespace VELTA::BL {
namespace {

using Messages::AutoStartEntry;

// Plays the scan over a fixed list. The result follows the scanner's contract as these tests use
// it: true for a scan that got to its end, false when it was cancelled or the callback asked to
// stop.
class FakeScanner : public AutoStartAreaScanner {
 public:
  bool Scan(const AutoStartScanOptions& options,
            const std::function<bool(const AutoStartItem&)>& callback,
            const AutoStartCancellation& cancel) override {
    // Counted before the cancel check, so a cancelled scan counts too; a scans value of 0 means
    // that Scan was not called at all.
    ++scans;
    last_options = options;
    for (const auto& item : items) {
      if (cancel->load() || !callback(item)) return false;
    }
    return true;
  }
  std::vector<AutoStartItem> items;
  int scans = 0;
  AutoStartScanOptions last_options;
};

class FakeAutoStartHost : public AutoStartEntriesHost {
 public:
  bool MdrDisabled() override { return mdr_disabled; }
  bool CompanionProductPresent() override { return companion; }
  AutoStartAreaScanner& Scanner() override { return scanner; }
  // Nothing is ever cached, so image data comes from CollectImageInfo. The hook runs first and
  // lets a test act in the middle of a pass, at a path it chooses.
  bool GetCachedImageInfo(const std::wstring& path, const std::vector<std::uint8_t>&,
                          system_audit::image_info&) override {
    if (on_lookup) on_lookup(path);
    return false;
  }
  system_audit::image_info CollectImageInfo(const std::wstring& path,
                                            const std::vector<std::uint8_t>& md5,
                                            const std::vector<std::uint8_t>& sha256) override {
    // erase returns 1 only while the path is still listed, so each listed path fails on its first
    // collection and succeeds on the next.
    if (fail_once.erase(path) != 0) throw std::runtime_error("collection failed");
    system_audit::image_info record;
    record.set_file_path(path);
    record.set_image_hash_md5(md5);
    record.set_image_hash_sha256(sha256);
    return record;
  }
  // Always reports a change and leaves the decision to the reason: with the default value the file
  // is sent again, with 0x80000000 alone it is not.
  bool IsImageModified(const std::wstring&, std::int64_t, DWORD* reason) override {
    *reason = reason_at_new_usn;
    return true;
  }
  DWORD FirstScanDelayMs() const override { return first_delay; }

  bool mdr_disabled = false;
  bool companion = false;
  FakeScanner scanner;
  std::function<void(const std::wstring&)> on_lookup;
  std::set<std::wstring> fail_once;
  DWORD reason_at_new_usn = 0x80000002u;  // data extended, closed
  // 900000 ms is 15 minutes, long enough that no timed scan mixes with the passes a test starts
  // through Process. The test of the timer sets 1 ms.
  DWORD first_delay = 900000;
};

AutoStartItem Item(std::vector<AutoStartFile> files, bool on_disk = true) {
  AutoStartItem item;
  item.type = 1;
  item.key = L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  item.name = L"entry";
  item.on_disk = on_disk;
  item.files = std::move(files);
  return item;
}

class AutoStartEntriesPublisherTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // OpenSSL's one-time set-up on the test's thread, not on the timer's pool
    // thread (LeakSanitizer reports what only that thread's keys hold).
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    std::filesystem::create_directories(drive_c());
    // The MD5 text that the first test expects for a.exe belongs to these bytes; other bytes need
    // another constant there.
    Write(L"C:\\a.exe", "MZ-one");
  }
  // Goes through the file layer so that the file gets a journal number, by which the publisher
  // notices a change. A failed assertion leaves only this helper; the calling test runs on.
  static void Write(const wchar_t* path, const std::string& bytes) {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, bytes.data(), bytes.size()), 0u);
  }
  // (path, command line, not on disk, MD5 text) of each event sent.
  std::vector<std::tuple<std::wstring, std::wstring, bool, std::wstring>> Sent() const {
    std::vector<std::tuple<std::wstring, std::wstring, bool, std::wstring>> out;
    for (const auto& e : processor_->Of<AutoStartEntry>())
      out.emplace_back(e->image()->file_path(), e->command_line(), e->not_on_disk(),
                       system_audit::convertor::to_hex_wstring(e->image()->image_hash_md5()));
    return out;
  }

  FakeAutoStartHost host_;
  std::shared_ptr<telemetry::broker::RecordingEventProcessor> processor_ =
      std::make_shared<telemetry::broker::RecordingEventProcessor>();
};

TEST_F(AutoStartEntriesPublisherTest, TwoPassesOverUnchangedEntriesSendEachOnce) {
  // Three items name four files, but a.exe with "/one" appears twice. An entry is told apart by
  // path and command line together, so three events are expected: "/one", "/two" and gone.exe, the
  // last marked as not on disk and without a hash.
  host_.scanner.items = {Item({{L"C:\\a.exe", L"a.exe /one"}, {L"C:\\a.exe", L"a.exe /two"}}),
                         Item({{L"C:\\a.exe", L"a.exe /one"}}),
                         Item({{L"C:\\gone.exe", L"gone.exe"}}, false)};
  AutoStartEntriesPublisher publisher(host_, processor_);
  publisher.Process();
  const std::wstring md5 = L"ddcfd924a17b158ea8c6b0bdaf3cdf9d";
  const std::vector<std::tuple<std::wstring, std::wstring, bool, std::wstring>> expected{
      {L"C:\\a.exe", L"a.exe /one", false, md5},
      {L"C:\\a.exe", L"a.exe /two", false, md5},
      {L"C:\\gone.exe", L"gone.exe", true, L""}};
  EXPECT_EQ(Sent(), expected);
  for (const auto& e : processor_->Of<AutoStartEntry>()) EXPECT_FALSE(e->running_process());
  EXPECT_EQ(publisher.Published().size(), 3u);
  EXPECT_EQ(host_.scanner.last_options.areas.size(), 20u);
  EXPECT_EQ(host_.scanner.last_options.areas[17], 20u);
  EXPECT_EQ(host_.scanner.last_options.flags, 0x40000003u);

  // The count staying at 3 shows that the publisher remembers what it sent from one pass to the
  // next.
  publisher.Process();
  EXPECT_EQ(processor_->Count(), 3u);
}

TEST_F(AutoStartEntriesPublisherTest, AFileChangedInTheJournalIsSentAgain) {
  // b.exe stays untouched throughout and serves as the control: after a.exe is rewritten the count
  // goes from 2 to 3, not to 4.
  host_.scanner.items = {Item({{L"C:\\a.exe", L"a.exe"}}), Item({{L"C:\\b.exe", L"b.exe"}})};
  Write(L"C:\\b.exe", "MZ-b");
  AutoStartEntriesPublisher publisher(host_, processor_);
  publisher.Process();
  ASSERT_EQ(processor_->Count(), 2u);

  Write(L"C:\\a.exe", "MZ-two!");
  publisher.Process();
  ASSERT_EQ(processor_->Count(), 3u);
  EXPECT_EQ(Sent()[2], std::make_tuple(std::wstring(L"C:\\a.exe"), std::wstring(L"a.exe"), false,
                                       std::wstring(L"8cfab40b12e41911e2d3d82693fa43ff")));

  // A new journal number whose record is a bare close is no change.
  host_.reason_at_new_usn = 0x80000000u;
  // The same bytes are written again, which gives the file a new journal number while its content
  // stays as it was.
  Write(L"C:\\a.exe", "MZ-two!");
  publisher.Process();
  EXPECT_EQ(processor_->Count(), 3u);
}

TEST_F(AutoStartEntriesPublisherTest, ACancelledPassLeavesThePreviousSet) {
  host_.scanner.items = {Item({{L"C:\\a.exe", L"a.exe"}})};
  AutoStartEntriesPublisher publisher(host_, processor_);
  publisher.Process();
  ASSERT_EQ(processor_->Count(), 1u);

  Write(L"C:\\c.exe", "MZ-c");
  Write(L"C:\\d.exe", "MZ-d");
  // Both new files belong to one item, so the cancellation that arrives at c.exe has to take
  // effect between two files of the same item, before d.exe.
  host_.scanner.items.push_back(Item({{L"C:\\c.exe", L"c.exe"}, {L"C:\\d.exe", L"d.exe"}}));
  Settings::AutoStartEntriesNotificationSettings off;
  off.Enable = false;
  // Switches the publisher off from inside its own pass, on the thread that runs Process.
  // Configure must therefore be callable while a pass is under way.
  host_.on_lookup = [&](const std::wstring& path) {
    if (path == L"C:\\c.exe") publisher.Configure(off);
  };
  publisher.Process();
  EXPECT_EQ(processor_->Count(), 2u);  // c was sent, then the enrichment stopped
  // The set is replaced only by a complete pass: c.exe was sent but is not in it.
  ASSERT_EQ(publisher.Published().size(), 1u);
  EXPECT_EQ(publisher.Published().begin()->Path, L"C:\\a.exe");

  // While disabled the scan itself is cancelled.
  host_.on_lookup = nullptr;
  publisher.Process();
  EXPECT_EQ(processor_->Count(), 2u);

  // Enabled again, the next complete pass sends what the cancelled one did not settle.
  Settings::AutoStartEntriesNotificationSettings on;
  publisher.Configure(on);
  publisher.Process();
  // The four events are a.exe, c.exe, c.exe again and d.exe. As the cancelled pass left no trace
  // in the published set, c.exe counts as new and goes out a second time.
  EXPECT_EQ(processor_->Count(), 4u);
  EXPECT_EQ(std::get<0>(Sent()[3]), L"C:\\d.exe");
  EXPECT_EQ(publisher.Published().size(), 3u);
}

TEST_F(AutoStartEntriesPublisherTest, AnEntryNamingAFifoIsSkippedAndThePassCompletes) {
  // Opening a FIFO to read blocks until someone opens it to write, and nobody does here; a pass
  // that opened it would hang the test.
  ASSERT_EQ(::mkfifo((drive_c() / "pipe").c_str(), 0644), 0);
  // The pipe comes first, so the event for a.exe proves that the pass went on after skipping it.
  host_.scanner.items = {Item({{L"C:\\pipe", L"pipe"}, {L"C:\\a.exe", L"a.exe"}})};
  AutoStartEntriesPublisher publisher(host_, processor_);
  publisher.Process();
  ASSERT_EQ(processor_->Count(), 1u);
  EXPECT_EQ(std::get<0>(Sent()[0]), L"C:\\a.exe");
  ASSERT_EQ(publisher.Published().size(), 1u);
  EXPECT_EQ(publisher.Published().begin()->Path, L"C:\\a.exe");
}

TEST_F(AutoStartEntriesPublisherTest, UnreadableFilesAreSentOnceAndFailedEntriesAreTriedAgain) {
  // missing.exe is listed as on disk but has no file. It is sent without a hash, with not_on_disk
  // false, and then counts as done.
  host_.scanner.items = {Item({{L"C:\\missing.exe", L"missing.exe"}, {L"C:\\a.exe", L"a.exe"}})};
  host_.fail_once = {L"C:\\a.exe"};
  AutoStartEntriesPublisher publisher(host_, processor_);
  publisher.Process();
  const std::vector<std::tuple<std::wstring, std::wstring, bool, std::wstring>> first{
      {L"C:\\missing.exe", L"missing.exe", false, L""}};
  EXPECT_EQ(Sent(), first);
  // An entry whose collection threw is not remembered as sent, so this pass sends a.exe and
  // nothing else; the third pass finds both settled.
  publisher.Process();
  ASSERT_EQ(processor_->Count(), 2u);
  EXPECT_EQ(std::get<0>(Sent()[1]), L"C:\\a.exe");
  publisher.Process();
  EXPECT_EQ(processor_->Count(), 2u);
}

TEST_F(AutoStartEntriesPublisherTest, NothingIsScannedWithoutManagedDetectionOrBesideTheCompanion) {
  host_.scanner.items = {Item({{L"C:\\a.exe", L"a.exe"}})};
  AutoStartEntriesPublisher publisher(host_, processor_);
  // Each condition is set alone, so each has to stop the pass by itself. The last pass, with both
  // cleared, shows that the earlier zero came from the conditions and not from an empty scan.
  host_.mdr_disabled = true;
  publisher.Process();
  host_.mdr_disabled = false;
  host_.companion = true;
  publisher.Process();
  EXPECT_EQ(host_.scanner.scans, 0);
  host_.companion = false;
  publisher.Process();
  EXPECT_EQ(host_.scanner.scans, 1);
  EXPECT_EQ(processor_->Count(), 1u);
}

TEST_F(AutoStartEntriesPublisherTest, EnablingArmsTheFirstScan) {
  host_.first_delay = 1;
  host_.scanner.items = {Item({{L"C:\\a.exe", L"a.exe"}})};
  AutoStartEntriesPublisher publisher(host_, processor_);
  Settings::AutoStartEntriesNotificationSettings on;
  // No Process call follows, so the event can only come from the scan that Configure armed with
  // the 1 ms delay.
  publisher.Configure(on);
  // A scan under the sanitizers on a loaded machine takes seconds.
  EXPECT_TRUE(processor_->WaitForCount(1, std::chrono::seconds(60)));
  Settings::AutoStartEntriesNotificationSettings off;
  off.Enable = false;
  publisher.Configure(off);
}

// The audit collectors' scanner over a seeded host root, as the agent's host
// uses it; forced multi-threaded, the same scan calls the publisher's
// callback from the area jobs at once.
class SeededAutoStartHost : public AutoStartEntriesHost {
 public:
  class MultiThreaded : public AuditAutoStartAreaScanner {
   public:
    bool Scan(const AutoStartScanOptions& options,
              const std::function<bool(const AutoStartItem&)>& callback,
              const AutoStartCancellation& cancel) override {
      AutoStartScanOptions threaded = options;
      // Only this option is changed; areas and flags stay as the publisher chose them, so both
      // forms of the scan look at the same places.
      threaded.option = true;
      return AuditAutoStartAreaScanner::Scan(threaded, callback, cancel);
    }
  };
  bool MdrDisabled() override { return false; }
  bool CompanionProductPresent() override { return false; }
  AutoStartAreaScanner& Scanner() override {
    return multi_threaded ? threaded_ : AutoStartEntriesHost::Scanner();
  }
  bool GetCachedImageInfo(const std::wstring&, const std::vector<std::uint8_t>&,
                          system_audit::image_info&) override {
    return false;
  }
  // Fills in just the path and the hashes the publisher worked out, without reading the image.
  system_audit::image_info CollectImageInfo(const std::wstring& path,
                                            const std::vector<std::uint8_t>& md5,
                                            const std::vector<std::uint8_t>& sha256) override {
    system_audit::image_info record;
    record.set_file_path(path);
    record.set_image_hash_md5(md5);
    record.set_image_hash_sha256(sha256);
    return record;
  }
  bool multi_threaded = false;

 private:
  MultiThreaded threaded_;
};

class AutoStartSeededHostTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The seeding gets two helpers: one runs the registry tool through the shell and fails on a
    // non-zero exit, the other returns the bytes of a prepared shell link.
    autoruns_testing::SeedAutorunHost(
        [](const std::string& arguments) {
          const std::string command = std::string(REGTOOL_PATH) + " " + arguments + " >/dev/null";
          ASSERT_EQ(std::system(command.c_str()), 0) << command;
        },
        [](const char* name) {
          std::ifstream in(std::string(SHELL_LINK_DATA) + "/" + name, std::ios::binary);
          return std::string(std::istreambuf_iterator<char>(in), {});
        });
  }
  void TearDown() override {
    // The three variables are removed so that no value of theirs carries over into the next test.
    for (const wchar_t* name : {L"SystemRoot", L"Path", L"AppData"})
      platform::SetEnvironmentVariable(name, std::nullopt);
    HostRootTest::TearDown();
  }
  // The lower-cased paths of the entries sent, sorted.
  std::vector<std::wstring> SentPaths() const {
    std::vector<std::wstring> out;
    for (const auto& e : processor_->Of<AutoStartEntry>()) {
      std::wstring path = e->image()->file_path();
      for (wchar_t& c : path) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
      EXPECT_FALSE(e->not_on_disk()) << path;
      out.push_back(path);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  SeededAutoStartHost host_;
  std::shared_ptr<telemetry::broker::RecordingEventProcessor> processor_ =
      std::make_shared<telemetry::broker::RecordingEventProcessor>();
};

TEST_F(AutoStartSeededHostTest, ThePublisherSendsTheSeededEntriesOnceOverUnchangedFiles) {
  const std::wstring startup =
      L"c:\\users\\alice\\appdata\\roaming\\microsoft\\windows\\start menu\\programs\\startup\\";
  // Keep this list sorted: it is compared element by element with the sorted result.
  const std::vector<std::wstring> expected = {
      L"c:\\apps\\cu.exe",
      L"c:\\apps\\run.exe",
      L"c:\\apps\\svc.exe",
      L"c:\\com\\handler.dll",
      L"c:\\program files\\velta\\velta.exe",
      startup + L"app.exe",
      startup + L"readme.txt",
      L"c:\\windows\\system32\\grouppolicy\\machine\\scripts\\startup\\boot.cmd",
      L"c:\\windows\\system32\\notepad.exe",
      L"c:\\windows\\system32\\upd.exe",
      L"c:\\windows\\system32\\userinit.exe"};
  // Each round takes a new publisher and an emptied recorder, since a publisher that had already
  // sent the eleven entries would send nothing in the second round.
  for (const bool multi : {false, true}) {
    processor_->Clear();
    host_.multi_threaded = multi;
    AutoStartEntriesPublisher publisher(host_, processor_);
    publisher.Process();
    EXPECT_EQ(SentPaths(), expected) << multi;
    EXPECT_EQ(publisher.Published().size(), expected.size());
    publisher.Process();
    EXPECT_EQ(processor_->Count(), expected.size()) << multi;
  }
}

}  // namespace
}  // namespace VELTA::BL
