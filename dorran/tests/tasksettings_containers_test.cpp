// The IoC and YARA rule archives of scan tasks: files fetched, checked and
// packed, failures per record, the refusals of the whole list, nothing left in
// the tasks folder, and python3's zipfile reading the archives we produce.
#include <gtest/gtest.h>

#include <cpprest/json.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "dorran/agent_folders.h"
#include "dorran/dorran_log.h"
#include "dorran/taskcreate.h"
#include "dorran/tasksettings.h"
#include "dorran/tests/rule_files.h"
#include "logging/testing/capture_sink.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/command_output.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "settings/tasks/task_settings_holder.h"
#include "tool/system/velta_error.h"

namespace tasksettings_containers_test {
namespace {

using VELTA::Settings::IocScannerSettings;
using VELTA::Settings::YaraScannerSettings;
using Bytes = std::vector<std::uint8_t>;

// Refusal() reports json_exception as "json", and parsing throws it too, so a malformed literal
// inside a refusal case would look like the expected answer.
web::json::value Json(const std::string& text) {
  return web::json::value::parse(text);
}

// Files "downloaded" for the task, by id; every call is recorded.
class Downloads {
 public:
  // Takes the id in UTF-8 and stores it wide, the form the fetcher is called with. Adding an id
  // again replaces its content.
  void Add(const std::string& id, Bytes content) {
    files_[platform::Utf8ToWide(id)] = std::move(content);
  }
  // The returned function points at this object, which must outlive it, and may be called from
  // several threads at once. A call is recorded before the lookup, so a missing file still appears
  // in asked().
  taskcreate::FileFetcher Fetcher() {
    return [this](const std::wstring& id) {
      std::lock_guard lock(mutex_);
      asked_.push_back(platform::WideToUtf8(id));
      const auto it = files_.find(id);
      if (it == files_.end())
        throw VELTA::ProductError(5, 10, "cache miss: file not found", "dorran\\test", __LINE__);
      return it->second;
    };
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::map<std::wstring, Bytes> files_;
  // Mutable because asked() is const and must lock.
  mutable std::mutex mutex_;
  std::vector<std::string> asked_;
};

// One entry of an archive as python3's zipfile reads it.
struct Entry {
  std::string name;
  // The method times ten and the deflate option bits: 82 is deflated at
  // the maximum level.
  int method;
  std::string hex;
  bool operator==(const Entry&) const = default;
};

std::string Hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (const std::uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

// Each test gets a tasks folder, a capture on the "dorran" channel and a set of downloads: f1, f3
// and f5 are documents that pass, f2 and f4 fail, y1 and y2 are YARA files. A test runs a parser
// over them, then checks some of the archive, the ids asked for, the log and what is left in the
// tasks folder.
class RuleArchives : public dorran_testing::RuleFilesTest {
 protected:
  void SetUp() override {
    RuleFilesTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(VELTA::Agents::GetTasksFolder()), ERROR_SUCCESS);
    // The product's own path form is turned into a host path here, because the std::filesystem
    // calls below work on the host's files.
    tasks_ = platform::fs::ToHostPath(VELTA::Agents::GetTasksFolder());
    VELTA::dorran::LogEnabled(300);  // the channel is taken before the capture
    log_ = std::make_unique<logging::testing::ScopedCapture>("dorran");
    downloads_.Add("f1", Fixture("file_hashes_versions.ioc"));
    downloads_.Add("f2", Fixture("invalid.xml"));
    downloads_.Add("f3", Fixture("process_exports.xml"));
    downloads_.Add("f4", Fixture("entity.xml"));
    downloads_.Add("f5", Fixture("hunt_registry.xml"));
    downloads_.Add("y1", Bytes{'r', 'u', 'l', 'e', ' ', 'a', ' ', '{', '}'});
    downloads_.Add("y2", Bytes(70000, 'x'));
  }

  // Directory order is unspecified, so compare the result with an empty list or a single name, or
  // sort it first.
  std::vector<std::string> TasksFolder() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tasks_))
      names.push_back(e.path().filename().string());
    return names;
  }
  // The archive's entries in order, as python3 reads them; the archive must
  // pass zipfile's own check.
  std::vector<Entry> PeerEntries(const Bytes& archive) {
    // Kept outside the tasks folder, which the tests expect to be empty afterwards.
    const auto path = host_root() / "archive.zip";
    WriteHost(path, archive);
    // The script sits in double quotes for the shell and the path in single quotes, so neither may
    // contain its own quote. Passing the ZipInfo i to read(), not its name, lets two entries of
    // the same name each give their own bytes. Deflate is type 8 and the maximum level leaves 2
    // under the mask, hence 8 * 10 + 2 = 82.
    const std::string command =
        "python3 -c \"import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist(): print(i.filename, i.compress_type * 10 + (i.flag_bits & 6), "
        "z.read(i).hex())\" '" +
        path.string() + "'";
    const auto out = platform::testing::CommandOutput(command.c_str());
    // Not fatal, as ASSERT_ macros cannot be used in a function that returns a value; the list
    // then comes back empty.
    EXPECT_TRUE(out) << "zipfile did not read the archive";
    std::vector<Entry> entries;
    std::istringstream lines(out.value_or(""));
    for (Entry e; lines >> e.name >> e.method;) {
      // The rest of the line is taken whole: an empty file prints no digits, and >> would then
      // swallow the next entry's name. What remains in front is print's separating space.
      std::getline(lines, e.hex);
      if (!e.hex.empty() && e.hex.front() == ' ') e.hex.erase(0, 1);
      entries.push_back(e);
    }
    return entries;
  }
  std::size_t Logged(const std::string& part) const { return (*log_)->Count(part); }
  // Turns the outcome of a call into text: the description of a ProductError, which must carry
  // area 5 and code 111, "json" for a JSON library exception, and an empty string when nothing was
  // thrown. Other exceptions pass through and fail the test.
  std::string Refusal(const std::function<void()>& call) const {
    try {
      call();
    } catch (const VELTA::ProductError& e) {
      EXPECT_EQ(e.area(), 5u);
      EXPECT_EQ(e.code(), 111u);
      return e.context()->description();
    } catch (const web::json::json_exception&) {
      return "json";
    }
    return "";
  }

  IocScannerSettings Ioc(const std::string& json, tasksettings::IocFileList form) {
    return tasksettings::ParseIocFiles(downloads_.Fetcher(), Json(json), form);
  }

  Downloads downloads_;
  std::filesystem::path tasks_;
  // Held by pointer so that a test can end the capture early; Logged() must not be called after
  // that.
  std::unique_ptr<logging::testing::ScopedCapture> log_;
};

// Two list forms: records under "iocFiles", each with a type and an id, or bare id strings under
// "fileIds". The parser reads the one it is told to and does not fall back to the other.
constexpr auto kIocFiles = tasksettings::IocFileList::kIocFiles;
constexpr auto kFileIds = tasksettings::IocFileList::kFileIds;

TEST_F(RuleArchives, ValidDocumentsArePackedUnderTheirIdsAndAddUpTheirSwitches) {
  const IocScannerSettings s = Ioc(R"({"iocFiles":[
      {"fileType":"ioc","fileId":"f1"},{"fileType":"ioc","fileId":"f2"},
      {"fileType":"ioc","fileId":"f3"},{"fileType":"ioc","fileId":"f4"}]})",
                                   kIocFiles);
  const std::vector<Entry> expected = {{"f1.ioc", 82, Hex(Fixture("file_hashes_versions.ioc"))},
                                       {"f3.ioc", 82, Hex(Fixture("process_exports.xml"))}};
  EXPECT_EQ(PeerEntries(s.IocData), expected);
  EXPECT_EQ(downloads_.asked(), (std::vector<std::string>{"f1", "f2", "f3", "f4"}));
  EXPECT_TRUE(s.UseFileItem && s.FileItem.Hashes && s.FileItem.Sections && s.FileItem.PEInfos &&
              s.FileItem.Resources && s.FileItem.Versions);
  EXPECT_TRUE(s.UseProcessItem && s.ProcessItem.Exports && s.ProcessItem.PEInfos && s.UsePortItem);
  EXPECT_FALSE(s.UseUserItem || s.UseDnsEntryItem);  // the two documents that failed
  // The invalid document and the one declaring an entity (refused before any
  // of it is parsed, so nothing is fetched for it) are logged and left out.
  EXPECT_EQ(Logged("300 IoC: settings processing failed: "), 2u);
  // The entity refusal is itself a validation failure, so f4 counts here and in the line below.
  EXPECT_EQ(Logged("validation failed:"), 2u);
  EXPECT_EQ(Logged("DTD is prohibited."), 1u);
  EXPECT_EQ(s.BaseSettings.Timestamp, 0);  // a record failed
  EXPECT_TRUE(TasksFolder().empty());
}

TEST_F(RuleArchives, OneFileItemDocumentLeavesTheProcessSwitchesAndTheTimestamp) {
  const IocScannerSettings defaults;
  const IocScannerSettings s = Ioc(R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"}]})", kIocFiles);
  EXPECT_TRUE(s.UseFileItem && s.FileItem.Hashes && s.FileItem.Sections && s.FileItem.PEInfos &&
              s.FileItem.Resources && s.FileItem.Versions);
  EXPECT_FALSE(s.FileItem.Imports || s.FileItem.Exports);
  EXPECT_FALSE(s.UseProcessItem);
  // Set when all records were packed; one failed record leaves it at 0, as the tests with bad
  // records check.
  EXPECT_NE(s.BaseSettings.Timestamp, 0);
  EXPECT_EQ(s.RowLimit, defaults.RowLimit);
  EXPECT_EQ(Logged("IoC: settings processing failed"), 0u);
}

TEST_F(RuleArchives, AFileNamedTwiceIsFetchedAndPackedTwice) {
  const IocScannerSettings s =
      Ioc(R"({"iocFiles":[{"fileType":"ioc","fileId":"f5"},{"fileType":"ioc","fileId":"f5"}]})",
          kIocFiles);
  const Entry entry = {"f5.ioc", 82, Hex(Fixture("hunt_registry.xml"))};
  // A zip may hold two entries of one name, and the list is not stripped of repeats.
  EXPECT_EQ(PeerEntries(s.IocData), (std::vector<Entry>{entry, entry}));
  EXPECT_EQ(downloads_.asked(), (std::vector<std::string>{"f5", "f5"}));
}

TEST_F(RuleArchives, PlainIdListsGetNamesOfTheirOwnAndSkipWhatIsNoId) {
  // The 7 is no string, so it is logged as a failed record without a fetch; "missing" is asked for
  // and fails there. That makes two logged failures, three entries and four downloads asked for.
  const IocScannerSettings s = Ioc(R"({"fileIds":["f1",7,"f3","f1","missing"]})", kFileIds);
  const std::vector<Entry> entries = PeerEntries(s.IocData);
  // Fatal, because the checks below index three entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].hex, Hex(Fixture("file_hashes_versions.ioc")));
  EXPECT_EQ(entries[1].hex, Hex(Fixture("process_exports.xml")));
  EXPECT_EQ(entries[2].hex, entries[0].hex);
  for (const auto& e : entries) EXPECT_TRUE(e.name.ends_with(".ioc")) << e.name;
  // Both come from f1: bare ids do not name the entries, so the repeat still gets a name of its
  // own.
  EXPECT_NE(entries[0].name, entries[2].name);
  EXPECT_EQ(downloads_.asked(), (std::vector<std::string>{"f1", "f3", "f1", "missing"}));
  EXPECT_EQ(Logged("300 IoC: settings processing failed: "), 2u);
  EXPECT_EQ(Logged("cache miss: file not found"), 1u);
  EXPECT_EQ(s.BaseSettings.Timestamp, 0);
  EXPECT_TRUE(TasksFolder().empty());
}

// As a file name, each id would reach another folder, name a drive or device, be empty or be too
// long. The record is refused on its id alone, while the valid record beside it is still packed.
TEST_F(RuleArchives, UnsafeFileIdsFailTheirRecordBeforeAnythingIsFetchedOrWritten) {
  // Four backslashes here are two in the JSON text and one in the id the parser sees.
  for (const std::string& id :
       {std::string("..\\\\x"), std::string("..\\\\..\\\\Windows\\\\x"), std::string("a/b"),
        std::string("C:x"), std::string(""), std::string(200, 'a'), std::string("con")}) {
    SCOPED_TRACE(id);
    downloads_.Add(id, Fixture("hunt_registry.xml"));
    const std::string list =
        R"({"iocFiles":[{"fileType":"ioc","fileId":")" + id +
        R"("},{"fileType":"ioc","fileId":"0f8fad5b-d9cb-469f-a165-70867728950e"}]})";
    downloads_.Add("0f8fad5b-d9cb-469f-a165-70867728950e", Fixture("file_hashes_versions.ioc"));
    const auto before = downloads_.asked().size();
    const IocScannerSettings s = Ioc(list, kIocFiles);
    EXPECT_EQ(PeerEntries(s.IocData),
              (std::vector<Entry>{{"0f8fad5b-d9cb-469f-a165-70867728950e.ioc", 82,
                                   Hex(Fixture("file_hashes_versions.ioc"))}}));
    EXPECT_EQ(downloads_.asked().size(), before + 1);  // the unsafe id was never asked for
    // At least, not exactly: the capture runs across all the ids, so the count grows with each
    // pass.
    EXPECT_GE(Logged("300 IoC: settings processing failed: invalid file id"), 1u);
    EXPECT_TRUE(TasksFolder().empty());
  }
  // Nothing landed beside or above the tasks folder.
  EXPECT_FALSE(std::filesystem::exists(tasks_.parent_path() / "x.ioc"));
  EXPECT_FALSE(std::filesystem::exists(drive_c() / "Windows" / "x.ioc"));
  EXPECT_EQ(Refusal([&] { Ioc(R"({"iocFiles":[{"fileType":"ioc","fileId":"a/b"}]})", kIocFiles); }),
            "IoC container is empty");
}

TEST_F(RuleArchives, AListWhoseFilesAllFailIsAnEmptyContainer) {
  // A failed record is skipped rather than fatal, but a list that yields no entry is refused,
  // whether its files failed or it had none.
  EXPECT_EQ(Refusal([&] {
              Ioc(R"({"iocFiles":[{"fileType":"ioc","fileId":"f2"},
                                  {"fileType":"ioc","fileId":"missing"}]})",
                  kIocFiles);
            }),
            "IoC container is empty");
  EXPECT_EQ(Refusal([&] { Ioc(R"({"fileIds":[]})", kFileIds); }), "IoC container is empty");
  EXPECT_TRUE(TasksFolder().empty());
}

// Unlike a bad file, which costs only its own record, a wrong type or shape throws even when a
// good record came first. The type is matched case-sensitively, so "IOC" is refused.
TEST_F(RuleArchives, ARecordOfAnotherTypeOrShapeFailsTheWholeList) {
  const struct {
    const char* json;
    tasksettings::IocFileList form;
    std::string refusal;
  } cases[] = {
      {R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"},{"fileType":"yara","fileId":"f3"}]})",
       kIocFiles, "file list contains invalid [not 'ioc'] records"},
      {R"({"iocFiles":[{"fileType":"IOC","fileId":"f1"}]})", kIocFiles,
       "file list contains invalid [not 'ioc'] records"},
      {R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"},{"fileId":"f3"}]})", kIocFiles, "json"},
      {R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"},"f3"]})", kIocFiles, "json"},
      {R"({"iocFiles":{"fileType":"ioc","fileId":"f1"}})", kIocFiles, "json"},
      {R"({"fileIds":["f1"]})", kIocFiles, "json"},
      {R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"}]})", kFileIds, "json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Refusal([&] { Ioc(c.json, c.form); }), c.refusal);
    EXPECT_TRUE(TasksFolder().empty());
  }
}

// The working file of a record is named after its id, so f1 collides with the planted one.
// Creating it must fail when the name exists, and cleanup may remove only files the parser itself
// made; otherwise the planted content would be lost.
TEST_F(RuleArchives, AFileOfTheSameNameThatWasThereIsNeitherReplacedNorRemoved) {
  const auto planted = tasks_ / "f1.ioc";
  WriteHost(planted, Bytes{'m', 'i', 'n', 'e'});
  const IocScannerSettings s =
      Ioc(R"({"iocFiles":[{"fileType":"ioc","fileId":"f1"},{"fileType":"ioc","fileId":"f3"}]})",
          kIocFiles);
  EXPECT_EQ(PeerEntries(s.IocData).size(), 1u);
  EXPECT_EQ(Logged("failed to open a file"), 1u);
  EXPECT_EQ(TasksFolder(), std::vector<std::string>{"f1.ioc"});
  std::ifstream in(planted);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
}

TEST(TemporaryNames, NamesMadeAtOnceAreAllDifferent) {
  // Far faster than the counter's 100 ns steps.
  std::set<std::wstring> names;
  const std::wstring pid = L"." + std::to_wstring(platform::GetCurrentProcessId()) + L".";
  // The process id sits between dots, and a set drops repeats, so 2000 names remain only if no two
  // were equal.
  for (int i = 0; i < 2000; ++i) {
    const std::wstring name = tasksettings::TemporaryName();
    EXPECT_NE(name.find(pid), std::wstring::npos);
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 2000u);
}

// Uses bare ids because their files get unique names; with records, the threads could meet over
// f5.ioc in the one folder, and a name already there fails its record.
TEST_F(RuleArchives, ParsersAtOnceEachPackAllTheirFiles) {
  constexpr int kThreads = 4;
  // One slot per thread, sized before any starts, so the writes need no lock.
  std::vector<std::size_t> packed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const IocScannerSettings s =
          Ioc(R"({"fileIds":["f5","f5","f5","f5","f5","f5","f5","f5"]})", kFileIds);
      // A zero timestamp means some record failed; it is passed on as 0 bytes and checked after
      // the join, on the test's own thread.
      packed[t] = s.BaseSettings.Timestamp != 0 ? s.IocData.size() : 0;
    });
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_GT(packed[t], 0u) << "a record of parser " << t << " failed";
  EXPECT_EQ(Logged("IoC: settings processing failed"), 0u);
  EXPECT_TRUE(TasksFolder().empty());
}

TEST_F(RuleArchives, YaraRulesArePackedWithTheFixedScanValues) {
  const YaraScannerSettings s = tasksettings::ParseYaraSettings(
      downloads_.Fetcher(), Json(R"({"yara":{"scanMemory":true},"iocFiles":[
          {"fileType":"yara","fileId":"y1"},{"fileType":"yara","fileId":"nothing"},
          {"fileType":"yara","fileId":"y2"}]})"));
  EXPECT_EQ(PeerEntries(s.YaraRules),
            (std::vector<Entry>{{"y1.yara", 82, Hex(downloads_.Fetcher()(L"y1"))},
                                {"y2.yara", 82, Hex(Bytes(70000, 'x'))}}));
  EXPECT_TRUE(s.ScanMemory);
  EXPECT_FALSE(s.ScanFiles);
  EXPECT_TRUE(s.Folders.empty());
  EXPECT_TRUE(s.Excludes.empty());
  // From here to the hints, nothing is taken from the request, which only asks for memory
  // scanning; the recursive switch is on though no folder is given.
  EXPECT_TRUE(s.Recursive);
  EXPECT_EQ(s.MaxRules, 0u);
  EXPECT_EQ(s.Timeout, 0u);
  EXPECT_FALSE(s.FastScan || s.ScanProcesses);
  EXPECT_EQ(s.MaxFileSize, 0u);
  EXPECT_TRUE(s.TagHints.empty() && s.IdHints.empty() && s.Includes.empty());
  EXPECT_EQ(Logged("300 YARA: settings processing failed: "), 1u);
  EXPECT_EQ(s.BaseSettings.Timestamp, 0);
  EXPECT_TRUE(TasksFolder().empty());

  const YaraScannerSettings files = tasksettings::ParseYaraSettings(
      downloads_.Fetcher(), Json(R"({"yara":{"scanFiles":true,"scanFilePath":["C:\\Users","D:\\"],
               "excludeScanFilePath":["C:\\Users\\Public"]},
               "iocFiles":[{"fileType":"yara","fileId":"y1"}]})"));
  EXPECT_EQ(files.Folders, (std::vector<std::wstring>{L"C:\\Users", L"D:\\"}));
  EXPECT_EQ(files.Excludes, std::vector<std::wstring>{L"C:\\Users\\Public"});
  EXPECT_NE(files.BaseSettings.Timestamp, 0);
}

TEST_F(RuleArchives, YaraRefusals) {
  const struct {
    const char* json;
    std::string refusal;
    // Whether the fetcher was called before the refusal. The scan choice and the shape of "yara"
    // are checked first; the list is fetched as it is walked, so y1 is already asked for when the
    // record of another type turns up.
    bool fetched;
  } cases[] = {
      // Decided before anything is fetched.
      {R"({"yara":{"scanFiles":false},"iocFiles":[{"fileType":"yara","fileId":"y1"}]})",
       "neither 'processes' nor 'files' nor 'memory' specified", false},
      {R"({"yara":{},"iocFiles":[]})", "neither 'processes' nor 'files' nor 'memory' specified",
       false},
      {R"({"iocFiles":[{"fileType":"yara","fileId":"y1"}]})", "json", false},
      {R"({"yara":[],"iocFiles":[{"fileType":"yara","fileId":"y1"}]})", "json", false},
      {R"({"yara":{"scanMemory":true,"iocFiles":[{"fileType":"yara","fileId":"y1"}]}})", "json",
       false},
      {R"({"yara":{"scanMemory":true},"iocFiles":[{"fileType":"yara","fileId":"y1"},
                                                  {"fileType":"ioc","fileId":"f1"}]})",
       "file list contains invalid [not 'yara'] records", true},
      {R"({"yara":{"scanFiles":true},"iocFiles":[{"fileType":"yara","fileId":"none"}]})",
       "YARA container is empty", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto before = downloads_.asked().size();
    EXPECT_EQ(Refusal([&] { tasksettings::ParseYaraSettings(downloads_.Fetcher(), Json(c.json)); }),
              c.refusal);
    EXPECT_EQ(downloads_.asked().size() > before, c.fetched);
    EXPECT_TRUE(TasksFolder().empty());
  }
}

// The three scan rows of the builder family; which one serves a server task
// of type 4 is the caller's choice by API version and the "yara" member.
TEST_F(RuleArchives, ScanBuildersMakeIocAndYaraTasks) {
  VELTA::dorran::LogEnabled(500);
  logging::testing::ScopedCapture debug("dorran");
  const auto fetch = downloads_.Fetcher();
  const std::string schedule = R"("schedule":{"startTime":"01:00:00Z","startOnce":true},)";
  const std::string run_as = R"("runAs":{"userName":"u","password":"p"})";
  const auto ioc = taskcreate::BuildScanIocTask(
      L"t1", Json("{" + schedule + R"("fileIds":["f1"],)" + run_as + "}"), fetch);
  const auto ioc_v2 = taskcreate::BuildScanIocV2Task(
      L"t2",
      Json("{" + schedule + R"("iocFiles":[{"fileType":"ioc","fileId":"f3"}],)" + run_as + "}"),
      fetch);
  const auto yara = taskcreate::BuildScanYaraTask(
      L"t3", Json(R"({"schedule":{"startNow":true},"yara":{"scanMemory":true},
               "iocFiles":[{"fileType":"yara","fileId":"y1"}]})"),
      fetch);
  const struct {
    const taskcreate::CreateTask& task;
    const wchar_t* word;
    // Both IoC forms make the same task type; the word that begins the name tells them apart.
    std::uint32_t type;
    bool scheduled;
  } created[] = {{ioc, L"scan-ioc@at=", 0x1006, true},
                 {ioc_v2, L"scan-ioc-v2@at=", 0x1006, true},
                 {yara, L"scan-yara@at=", 0x1007, false}};
  for (const auto& c : created) {
    SCOPED_TRACE(platform::WideToUtf8(c.word));
    EXPECT_TRUE(c.task.name.starts_with(c.word));
    EXPECT_EQ(c.task.settings->GetTaskType(), c.type);
    EXPECT_EQ(c.task.schedule != nullptr, c.scheduled);
    // The scheduled requests are also the ones with runAs, so one flag serves for both.
    EXPECT_EQ(c.task.runAs != nullptr, c.scheduled);
  }
  EXPECT_TRUE(yara.startNow);
  // The cast is not checked at run time; it relies on the type 0x1007 compared above.
  const auto& rules =
      static_cast<const VELTA::Settings::TaskSettingsHolder<YaraScannerSettings>&>(*yara.settings)
          .GetSettings();
  EXPECT_EQ(PeerEntries(rules.YaraRules).size(), 1u);
  EXPECT_EQ(
      debug->Count(", recursive = true, rules max = 0, timeout = 0 seconds, fast scan = "
                   "false, tag hints = <none>, id hints = <none>, scan files = false, path(s) "
                   "= <none>, excludes = <none>, scan processes = false, scan memory = true, "
                   "id(s) = <yara,y1>;, start now = true"),
      1u);
  EXPECT_EQ(debug->Count(", ptid = t2, id(s) = <ioc,f3>;, start now = false"), 1u);

  const auto update = taskcreate::BuildScanYaraUpdate(
      L"t3",
      Json(R"({"schedule":{"startNow":true},"yara":{"scanFiles":true,"scanFilePath":["C:\\d"]},
               "iocFiles":[{"fileType":"yara","fileId":"y1"}]})"),
      fetch);
  EXPECT_EQ(update.settings->GetTaskType(), 0x1007u);
  // startNow satisfies the parser without producing a schedule record.
  EXPECT_FALSE(update.schedule);
  EXPECT_EQ(debug->Count("500 Task: ptid = t3, recursive = true"), 1u);
  EXPECT_EQ(debug->Count(", scan files = true, folders = C:\\d;, excludes = <none>"), 1u);
  EXPECT_EQ(
      taskcreate::BuildScanIocUpdate(L"t1", Json("{" + schedule + R"("fileIds":["f1"]})"), fetch)
              .schedule != nullptr,
      true);
  // The scan rows parse the schedule, so an update needs one.
  EXPECT_THROW(taskcreate::BuildScanIocV2Update(
                   L"t2", Json(R"({"iocFiles":[{"fileType":"ioc","fileId":"f3"}]})"), fetch),
               web::json::json_exception);
  EXPECT_EQ(
      taskcreate::BuildScanIocV2Update(
          L"t2",
          Json(R"({"schedule":{"startNow":true},"iocFiles":[{"fileType":"ioc","fileId":"f3"}]})"),
          fetch)
          .settings->GetTaskType(),
      0x1006u);
  EXPECT_TRUE(TasksFolder().empty());
}

TEST_F(RuleArchives, AnIdTheParserSkippedDoesNotFailTheLogLine) {
  // The return type deduces to a value, so the settings are copied out before the task that owns
  // them is destroyed.
  const auto build = [&] {
    const auto task = taskcreate::BuildScanIocTask(
        L"t4", Json(R"({"schedule":{"startNow":false},"fileIds":["f1",{"id":"f3"},"f5"]})"),
        downloads_.Fetcher());
    return static_cast<const VELTA::Settings::TaskSettingsHolder<IocScannerSettings>&>(
               *task.settings)
        .GetSettings();
  };
  log_.reset();  // back to the channel's own level
  // Fatal: if level 500 were still on, the first build would log as well and the comparison would
  // prove nothing.
  ASSERT_FALSE(VELTA::dorran::LogEnabled(500));
  const IocScannerSettings quiet = build();
  logging::testing::ScopedCapture debug("dorran");
  const IocScannerSettings logged = build();
  EXPECT_EQ(debug->Count(", ptid = t4, id(s) = f1;<invalid>;f5;, start now = false"), 1u);
  // Sizes, not entries: each build gives bare ids new names.
  EXPECT_EQ(PeerEntries(logged.IocData).size(), PeerEntries(quiet.IocData).size());
  EXPECT_EQ(logged.UseFileItem, quiet.UseFileItem);
  EXPECT_EQ(logged.UseRegistryItem, quiet.UseRegistryItem);
  // Both are 0 because the object in the list counts as a failed record, so the clock cannot make
  // them differ.
  EXPECT_EQ(logged.BaseSettings.Timestamp, quiet.BaseSettings.Timestamp);
}

}  // namespace
}  // namespace tasksettings_containers_test
