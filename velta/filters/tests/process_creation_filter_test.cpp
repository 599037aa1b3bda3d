/*
 * Checks how the process creation filter decides which process events to drop, and how the lazy
 * wrapper around the reputation service passes calls on. A typical filter test writes two rule
 * documents into C:\data, fills in the settings, constructs the filter and asks it about made-up
 * processes. The documents are read while the filter is constructed, so they have to be written
 * first. A decision combines the effective mode, the custom and predefined rule networks and, with
 * UseQel set, the reputation answer. Further tests cover the facts taken from a process, log
 * lines, exceptions and concurrent use.
 */
#include "velta/filters/process_creation_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/filter_common.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/qel_lazy_init.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/process_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Settings::CreateProcessNotificationSettings;
using testing::Info;
using testing::MakeProcess;
using testing::MakeRule;

// Sixteen bytes of 0xAB, which the filter turns into 32 lower-case hex digits, "abab...". Rules
// that name a hash are matched against that text, not against the bytes.
const std::vector<std::uint8_t> kMd5(16, 0xAB);

class ProcessCreationFilterTest : public platform::testing::HostRootTest {
 protected:
  // The base set-up runs before anything is written below C:\. A fatal ASSERT here makes gtest
  // skip the test body, so no test goes on without its folder.
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\data"), 0u);
    testing::WriteText(L"C:\\data\\filters.xsd", testing::ReadSourceFile(FILTERS_SCHEMA));
  }
  // Puts the given elements inside a Filters root. An empty string still gives a well-formed
  // document, only without rules; tests use that to keep a predefined list out of the decision.
  static void WriteDocument(const wchar_t* name, const std::string& images) {
    testing::WriteText(std::wstring(L"C:\\data\\") + name,
                       "<?xml version='1.0'?>\n<Filters>\n" + images + "</Filters>\n");
  }
  // Each collaborator may be left out, and the tests do so whenever the decision does not need it.
  // The agent is a plain pointer, so the caller's object has to outlive the filter; the facts test
  // declares its administrators before the filter for that reason.
  std::unique_ptr<ProcessCreationFilter> Make(
      const CreateProcessNotificationSettings& settings,
      std::shared_ptr<IQelService> reputation = nullptr,
      std::shared_ptr<ImageInfoFinder> images = nullptr,
      const AdministratorsMembership* agent = nullptr) {
    // The document names are given without a folder and are combined with the last argument: the
    // construction log shows C:\data\process.include.filters.xml.
    return std::make_unique<ProcessCreationFilter>(
        settings, L"process.include.filters.xml", L"process.exclude.filters.xml",
        std::move(reputation), std::move(images), agent, L"C:\\data\\");
  }
};

// One row: the settings, the two predefined documents, the reputation answer
// and a process, and what the filter must decide.
struct DecisionCase {
  // Added to each expectation's failure message, because a line number alone would not tell which
  // row of the table failed.
  const char* what;
  bool use_qel;
  EventTransferMode transfer_mode;
  bool use_include;
  // May hold rules while use_include is false. Such rules must change neither the mode nor the
  // decision.
  std::vector<Settings::ExecImageInfo> include_rules;
  bool use_exclude;
  std::vector<Settings::ExecImageInfo> exclude_rules;
  std::string include_document;  // Image elements
  std::string exclude_document;
  // What the service answers: 2 drops a process unless an include rule names it, 1 does not drop
  // it. The value matters only when use_qel is true.
  std::int32_t reputation;
  std::wstring path;
  // The mode the filter reports after construction. It differs from transfer_mode when Filtered is
  // requested but no custom list is both switched on and non-empty.
  EventTransferMode expected_mode;
  bool filtered;
};

// Only plain values are assigned and Enforced and Locked stay untouched, so the row's own values
// are the effective ones. The locked case has its own test further down.
CreateProcessNotificationSettings SettingsOf(const DecisionCase& c) {
  CreateProcessNotificationSettings settings;
  settings.UseQel = c.use_qel;
  settings.TransferMode = c.transfer_mode;
  settings.UseIncludeFilter = c.use_include;
  settings.UseExcludeFilter = c.use_exclude;
  // The rows hold bare image descriptions while the settings hold match rules, so MakeRule
  // converts each one on the way.
  Settings::RecordList<Settings::ExecImageMatchRule> include, exclude;
  for (const auto& info : c.include_rules) include.push_back(MakeRule(info));
  for (const auto& info : c.exclude_rules) exclude.push_back(MakeRule(info));
  settings.IncludeFilterRules = include;
  settings.ExcludeFilterRules = exclude;
  return settings;
}

TEST_F(ProcessCreationFilterTest, DecisionsFollowModesRulesAndReputation) {
  const auto kFiltered = EventTransferMode::Filtered;
  const auto kAll = EventTransferMode::All;
  // The rules spell this path as C:\APPS\*, *\TOOL.EXE and c:\apps\tool.exe, and all of them have
  // to match: letter case plays no part in path rules.
  const std::wstring app = L"C:\\Apps\\tool.exe";
  const std::string predefined_exclude_app = "<Image Id='pe' Path='C:\\Apps\\*'/>";
  const std::string predefined_include_app = "<Image Id='pi' Path='C:\\Apps\\tool.exe'/>";
  // Custom lists and predefined documents exclude each other: Filtered mode looks at the custom
  // lists, the other modes at the documents. An include rule here does not restrict, it only
  // protects from the reputation. With the include rule C:\Named\* and tool.exe outside that
  // folder, answer 1 keeps the process and answer 2 drops it. An exclude rule wins over an include
  // rule. In the last row the exclude rule * would drop everything, yet the mode stays Undefined,
  // the documents decide, and C:\Elsewhere\x.exe is not under C:\Apps, so it is kept.
  const DecisionCase cases[] = {
      {"nothing at all keeps everything", false, kFiltered, false, {}, false, {}, "", "", 2, app,
       kAll, false},
      {"trusted reputation drops in All mode", true, kAll, false, {}, false, {}, "", "", 2, app,
       kAll, true},
      {"neutral reputation keeps", true, kAll, false, {}, false, {}, "", "", 1, app, kAll, false},
      {"reputation ignored without UseQel", false, kAll, false, {}, false, {}, "", "", 2, app,
       kAll, false},
      {"predefined include protects a trusted process", true, kAll, false, {}, false, {},
       predefined_include_app, "", 2, app, kAll, false},
      {"predefined exclude drops", false, kAll, false, {}, false, {}, "", predefined_exclude_app,
       0, app, kAll, true},
      {"predefined exclude drops although included", false, kAll, false, {}, false, {},
       predefined_include_app, predefined_exclude_app, 0, app, kAll, true},
      {"Filtered with an empty include list falls back to All", false, kFiltered, true, {}, false,
       {}, "", predefined_exclude_app, 0, app, kAll, true},
      {"Filtered mode ignores the predefined documents", false, kFiltered, false, {}, true,
       {Info(L"ce", L"C:\\Other\\*")}, "", predefined_exclude_app, 0, app, kFiltered, false},
      {"custom exclude drops", false, kFiltered, false, {}, true, {Info(L"ce", L"C:\\APPS\\*")},
       "", "", 0, app, kFiltered, true},
      {"custom include only: untrusted unnamed passes", true, kFiltered, true,
       {Info(L"ci", L"C:\\Named\\*")}, false, {}, "", "", 1, app, kFiltered, false},
      {"custom include only: trusted unnamed is dropped", true, kFiltered, true,
       {Info(L"ci", L"C:\\Named\\*")}, false, {}, "", "", 2, app, kFiltered, true},
      {"custom include only: trusted named passes", true, kFiltered, true,
       {Info(L"ci", L"c:\\apps\\tool.exe")}, false, {}, "", "", 2, app, kFiltered, false},
      {"custom exclude wins over custom include", false, kFiltered, true,
       {Info(L"ci", L"C:\\APPS\\*")}, true, {Info(L"ce", L"*\\TOOL.EXE")}, "", "", 0, app,
       kFiltered, true},
      {"custom rules listed but switched off", false, kFiltered, false,
       {Info(L"ci", L"C:\\APPS\\*")}, false, {Info(L"ce", L"*")}, "", "", 0, app, kAll, false},
      {"TransferMode Undefined with custom rules decides like All", false,
       EventTransferMode::Undefined, false, {}, true, {Info(L"ce", L"*")}, "",
       predefined_exclude_app, 0, L"C:\\Elsewhere\\x.exe", EventTransferMode::Undefined, false},
  };
  // Both documents are rewritten for each row, even when empty; otherwise the rules of the row
  // before would still be on disk when the next filter is built.
  for (const auto& c : cases) {
    WriteDocument(L"process.include.filters.xml", c.include_document);
    WriteDocument(L"process.exclude.filters.xml", c.exclude_document);
    // A new counter for each row, so that the call count below belongs to one decision alone.
    auto reputation = std::make_shared<testing::CountingReputation>(c.reputation);
    const auto filter = Make(SettingsOf(c), reputation);
    EXPECT_EQ(filter->Mode(), c.expected_mode) << c.what;
    const auto process = MakeProcess(c.path, L"\"" + c.path + L"\" -x", L"S-1-5-18", kMd5);
    EXPECT_EQ(filter->IsFiltered(*process), c.filtered) << c.what;
    // With UseQel the service is asked exactly once for a decision, also when an include rule
    // protects the process. Without it the service must not be called at all, since its answer
    // could not matter.
    EXPECT_EQ(reputation->calls(), c.use_qel ? 1 : 0) << c.what;
  }
}

// Each network builds only the facts its rules test, and the filter works
// out only what some network tests: a field the include network alone
// tests (or the exclude network alone) must still be there for it.
TEST_F(ProcessCreationFilterTest, AFieldOnlyOneNetworkTestsIsWorkedOutForIt) {
  // Leaves the path and all other fields empty. An empty field is no condition, so such a rule
  // rests on the hash and, if given, the command line only.
  auto with_md5 = [](const wchar_t* id, std::wstring md5, std::wstring cmdline = L"") {
    Settings::ExecImageInfo info;
    info.Id = id;
    info.MD5 = std::move(md5);
    info.CmdLine = std::move(cmdline);
    return info;
  };
  std::wstring md5, other_md5;  // kMd5's text, and another one
  // Sixteen rounds of two digits give the 32 digits of a full MD5 text.
  for (int i = 0; i < 16; ++i) {
    md5 += L"ab";
    other_md5 += L"cd";
  }
  // A trusted process is dropped unless the include network names it.
  const struct {
    // Traced with answer 2: the first rule is * followed by the last 28 digits of the hash, which
    // matches, so the process is protected and kept. With the cdcd... hash nothing names it and
    // the reputation drops it. In the last two rows the path rule protects it, so the exclude rule
    // alone decides: *-x fits the command line and drops it, *-y does not and keeps it.
    const char* what;
    Settings::ExecImageInfo include, exclude;
    bool filtered;
  } cases[] = {
      {"include by hash protects", with_md5(L"ci", L"*" + md5.substr(4)),
       Info(L"ce", L"C:\\Other\\*"), false},
      {"include by another hash does not", with_md5(L"ci", other_md5),
       Info(L"ce", L"C:\\Other\\*"), true},
      {"exclude by hash and command line drops", Info(L"ci", L"C:\\Apps\\*"),
       with_md5(L"ce", md5, L"*-x"), true},
      {"exclude by hash and another command line keeps", Info(L"ci", L"C:\\Apps\\*"),
       with_md5(L"ce", md5, L"*-y"), false},
  };
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "");
  for (const auto& c : cases) {
    // Both custom lists are in use here, so the mode stays Filtered. The row's path stays empty
    // because the process is built separately below.
    const DecisionCase row{c.what, true, EventTransferMode::Filtered, true, {c.include}, true,
                           {c.exclude}, "", "", 2, L"", EventTransferMode::Filtered, c.filtered};
    const auto filter = Make(SettingsOf(row), std::make_shared<testing::CountingReputation>(2));
    const auto process = MakeProcess(L"C:\\Apps\\tool.exe", L"\"C:\\Apps\\tool.exe\" -x",
                                     L"S-1-5-18", kMd5);
    EXPECT_EQ(filter->IsFiltered(*process), c.filtered) << c.what;
  }
}

// For a locked setting the enforced value counts: UseExcludeFilter was set to true, but Locked
// with Enforced false makes it false. The listed rule is then out of use, no custom network is
// built, and the requested Filtered mode falls back to All for want of a custom list.
TEST_F(ProcessCreationFilterTest, EffectiveValuesAreTheEnforcedOnesWhenLocked) {
  CreateProcessNotificationSettings settings;
  settings.UseExcludeFilter = true;
  settings.UseExcludeFilter.Enforced = false;
  settings.UseExcludeFilter.Locked = true;
  settings.ExcludeFilterRules.Local.push_back(MakeRule(Info(L"ce", L"*")));
  settings.TransferMode = EventTransferMode::Filtered;
  auto filter = Make(settings);
  EXPECT_FALSE(filter->CustomExcludeInUse());
  EXPECT_EQ(filter->Mode(), EventTransferMode::All);
  EXPECT_EQ(filter->CustomExclude(), nullptr);
}

TEST_F(ProcessCreationFilterTest, ProcessFactsComeFromTheRecordTheImageAndTheAgent) {
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "");
  // Holds the same SID as the process below, which is what makes isAdministrator true.
  const testing::FakeAdministrators admins({L"S-1-5-21-9-9-9-500"});
  auto images = std::make_shared<testing::FakeImageFinder>();
  system_audit::image_info image;
  // A non-empty image hash marks the record's image as known. It is the reason why the finder is
  // not asked in this test.
  image.set_image_hash({1, 2, 3});
  image.set_image_hash_md5(kMd5);
  image.set_file_description(L"Shell");
  image.set_original_file_name(L"shell.exe");
  image.set_product_name(L"Product");
  // With these flags the signer names are read from the certificate chain text; with 0x1000,
  // further down, they are not.
  image.set_sigflags(0x4);
  image.set_certificate_chains(
      L"{\"certificateChains\":[{\"certificateChain\":[{\"subjectName\":\"CN=Maker\","
      L"\"issuerName\":\"CN=Root\"}]}]}");
  const auto filter = Make(CreateProcessNotificationSettings{}, nullptr, images, &admins);

  const auto process = MakeProcess(L"C:\\Windows\\Shell.exe",
                                               L"\"C:\\Windows\\Shell.exe\" -Go",
                                               L"S-1-5-21-9-9-9-500", kMd5, 10);
  process->set_image(image);
  ExecImageFacts facts;
  // The facts are normalised for matching: the path is upper-cased, the command line keeps its
  // case but loses the quotes around the program, and the MD5 becomes lower-case hex. Description,
  // original name and product keep the image's spelling.
  filter->CreateFacts(facts, *process);
  EXPECT_EQ(facts.path, L"C:\\WINDOWS\\SHELL.EXE");
  EXPECT_EQ(facts.cmdline, L"C:\\Windows\\Shell.exe -Go");
  EXPECT_EQ(facts.md5, L"abababababababababababababababab");
  EXPECT_EQ(facts.logonType, 10);
  EXPECT_TRUE(facts.isAdministrator);
  EXPECT_EQ(facts.descr, L"Shell");
  EXPECT_EQ(facts.oname, L"shell.exe");
  EXPECT_EQ(facts.product, L"Product");
  EXPECT_EQ(facts.subject, L"CN=Maker");
  EXPECT_EQ(facts.issuer, L"CN=Root");
  EXPECT_EQ(images->calls(), 0);  // the record had its image

  // Unsigned: no signer names.
  image.set_sigflags(0x1000);
  // The certificate chain text is still in the image, so only the changed flags can account for
  // the empty subject. A fresh facts object is used because the first one already holds CN=Maker.
  process->set_image(image);
  ExecImageFacts unsigned_facts;
  filter->CreateFacts(unsigned_facts, *process);
  EXPECT_EQ(unsigned_facts.subject, L"");
}

// A record with an empty image hash makes CreateFacts ask the image finder. A miss is no error:
// the path and hash facts stay and the image fields remain empty.
TEST_F(ProcessCreationFilterTest, ImageCacheLookupFillsOrLeavesTheImageFields) {
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "");
  auto images = std::make_shared<testing::FakeImageFinder>();
  const auto filter = Make(CreateProcessNotificationSettings{}, nullptr, images, nullptr);
  const auto process = MakeProcess(L"C:\\a.exe", L"a", L"S-1-5-18", kMd5);
  // A record whose image is not known yet: its image hash is empty.
  system_audit::image_info unknown;
  // Only the MD5 is set. It is independent of the lookup, which is why the md5 fact is there even
  // after a miss.
  unknown.set_image_hash_md5(kMd5);
  process->set_image(unknown);
  ExecImageFacts missing;
  filter->CreateFacts(missing, *process);  // not found: kept what was set before
  EXPECT_EQ(images->calls(), 1);
  EXPECT_EQ(missing.path, L"C:\\A.EXE");
  EXPECT_EQ(missing.md5, L"abababababababababababababababab");
  EXPECT_FALSE(missing.isAdministrator);  // no agent
  EXPECT_EQ(missing.descr, L"");

  system_audit::image_info cached;
  cached.set_file_description(L"From cache");
  images->Add({}, cached);  // the record's (empty) image hash is the key
  // A new facts object, so the description can only come from the cached image and not from the
  // earlier call.
  ExecImageFacts found;
  filter->CreateFacts(found, *process);
  EXPECT_EQ(found.descr, L"From cache");
}

// Both message kinds hand their process to the same decision, so the path rule drops either one. A
// message without a process is kept and logged, because there is nothing to test the rules
// against.
TEST_F(ProcessCreationFilterTest, MessagesAreDecidedThroughTheirProcess) {
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "<Image Id='x' Path='*\\BAD.EXE'/>");
  const auto filter = Make(CreateProcessNotificationSettings{});
  const auto bad = MakeProcess(L"C:\\bad.exe", L"bad");
  EXPECT_TRUE(filter->IsFiltered(Messages::ProcessCreation(bad)));
  EXPECT_TRUE(filter->IsFiltered(Messages::ProcessTokenChanged(1, bad, {})));
  (void)Filter::FilterLogger();
  // The logger is fetched just before this, so anything its first use does falls outside the
  // capture. The capture starts after the two dropped messages and sees only the one with the null
  // process.
  logging::testing::ScopedCapture capture("bl");
  EXPECT_FALSE(filter->IsFiltered(Messages::ProcessTokenChanged(1, nullptr, {})));
  EXPECT_EQ(capture->Count("200 Messages::ProcessTokenChanged was not filtered: object is nullptr"),
            1u);
}

// An exception from the reputation service is neither swallowed nor turned into a decision.
// Whoever calls IsFiltered with UseQel set has to be ready for it.
TEST_F(ProcessCreationFilterTest, ReputationFailureLeavesIsFiltered) {
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "");
  CreateProcessNotificationSettings settings;
  settings.UseQel = true;
  auto reputation = std::make_shared<testing::CountingReputation>(2);
  reputation->set_throw(true);
  const auto filter = Make(settings, reputation);
  EXPECT_THROW(filter->IsFiltered(*MakeProcess(L"C:\\a.exe")), std::runtime_error);
}

// An unreadable document must not stop the construction: it counts as size 0 and leaves its
// network null, so users of PredefinedExclude have to check for null. The logged size counts the
// rules read, so the rule with nothing but an Id is included and the first document gives 2.
TEST_F(ProcessCreationFilterTest, ConstructionLogsSizesAndKeepsNetworksOfTheDocuments) {
  WriteDocument(L"process.include.filters.xml", "<Image Id='a' Path='x'/><Image Id='b'/>");
  testing::WriteText(L"C:\\data\\process.exclude.filters.xml", "not xml");
  CreateProcessNotificationSettings settings;
  settings.UseIncludeFilter = true;
  settings.IncludeFilterRules.Local.push_back(MakeRule(Info(L"ci", L"*")));
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  const auto filter = Make(settings);
  ASSERT_NE(filter->PredefinedInclude(), nullptr);
  EXPECT_EQ(filter->PredefinedInclude()->Name(), L"PredefinedInclude");
  EXPECT_EQ(filter->PredefinedExclude(), nullptr);
  ASSERT_NE(filter->CustomInclude(), nullptr);
  EXPECT_EQ(filter->CustomExclude(), nullptr);
  for (const char* line :
       {"400 ProcessCreationFilter predefined include filter size = 2 path = "
        "C:\\data\\process.include.filters.xml",
        "400 ProcessCreationFilter predefined exclude filter size = 0 path = "
        "C:\\data\\process.exclude.filters.xml",
        "400 ProcessCreationFilter include filter size = 1",
        "400 ProcessCreationFilter exclude filter size = 0"}) {
    EXPECT_EQ(capture->Count(line), 1u) << line << ::testing::PrintToString(capture->lines());
  }
}

// One filter is shared by all threads without a lock around it, so IsFiltered must not let calls
// disturb each other. The answers of a single thread, taken beforehand, are the reference.
TEST_F(ProcessCreationFilterTest, EightThreadsDecideAsOne) {
  WriteDocument(L"process.include.filters.xml",
                "<Image Id='keep' Path='C:\\Keep\\*'/><Image Id='n' Path='%windir%\\notepad.exe'/>");
  WriteDocument(L"process.exclude.filters.xml",
                "<Image Id='drop' Path='C:\\*\\DROP*'/><Image Id='n2' CmdLine='*-quiet*'/>");
  CreateProcessNotificationSettings settings;
  settings.UseQel = true;
  const auto filter = Make(settings, std::make_shared<testing::CountingReputation>(1));
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> processes;
  for (int i = 0; i < 64; ++i) {
    // The remainders by 3, 4 and 5 mix folder, name and command line independently. For i = 4 the
    // path is C:\x\drop4.exe, which the drop rule excludes; i = 5 gives C:\y\app5.exe with -quiet,
    // excluded by its command line; i = 1 gives C:\x\app1.exe, which no rule names and the answer
    // 1 keeps.
    const std::wstring folder = (i % 3 == 0) ? L"C:\\Keep\\" : (i % 3 == 1) ? L"C:\\x\\" : L"C:\\y\\";
    const std::wstring name = (i % 4 == 0) ? L"drop" : L"app";
    processes.push_back(MakeProcess(folder + name + std::to_wstring(i) + L".exe",
                                                (i % 5 == 0) ? L"a -quiet" : L"a"));
  }
  processes.push_back(MakeProcess(L"C:\\Windows\\NOTEPAD.EXE", L"n -quiet"));
  std::vector<bool> expected;
  for (const auto& p : processes) expected.push_back(filter->IsFiltered(*p));
  // If all answers were the same, mixed-up decisions between threads could go unnoticed, so both
  // kinds are required before the threads start.
  ASSERT_NE(std::count(expected.begin(), expected.end(), true), 0);
  ASSERT_NE(std::count(expected.begin(), expected.end(), false), 0);

  // The threads only count differences; the expectation is checked once, on the main thread, after
  // they have ended.
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, because the loop variable goes on changing while the
    // thread runs. The rest is captured by reference and only read, apart from the atomic counter.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < processes.size(); ++i) {
          // Shifts the starting point by 7 for each thread, so different processes are decided at
          // the same time. The remainder still visits each of the 65 processes once in a round:
          // thread 3 starts at 21 and ends at 20.
          const std::size_t k = (i + t * 7) % processes.size();
          if (filter->IsFiltered(*processes[k]) != expected[k]) ++mismatches;
        }
      }
    });
  }
  // Joining comes before the counter is read and before the locals the threads refer to go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(filter->PredefinedInclude()->ProductionCount(), 2u);
}

// Values outside the three named modes still give a text, so the result can be put into a log line
// without a check.
TEST(EventTransferModeTest, TextsOfEveryMode) {
  EXPECT_STREQ(ToString(EventTransferMode::Undefined), "Undefined");
  EXPECT_STREQ(ToString(EventTransferMode::All), "All");
  EXPECT_STREQ(ToString(EventTransferMode::Filtered), "Filtered");
  EXPECT_STREQ(ToString(static_cast<EventTransferMode>(3)), "Invalid Event Transfer Mode");
  EXPECT_STREQ(ToString(static_cast<EventTransferMode>(-1)), "Invalid Event Transfer Mode");
}

// The wrapper keeps neither a service nor a failure: it asks its callback on each call. The first
// call throws, the next one succeeds as soon as a service exists, and a replaced service is used
// at once. Had the first service been kept, the last answer would be 2 and its count 2.
TEST(QelServiceLazyInitTest, AsksTheAgentOnEveryCallAndLetsItsErrorThrough) {
  auto first = std::make_shared<testing::CountingReputation>(2);
  auto second = std::make_shared<testing::CountingReputation>(0);
  std::shared_ptr<IQelService> current;
  QelServiceLazyInit lazy([&] {
    if (!current) throw std::runtime_error("Qel service not initialized");
    return current;
  });
  EXPECT_THROW(lazy.GetFileReputation(L"C:\\a.exe", kMd5), std::runtime_error);
  current = first;
  EXPECT_EQ(lazy.GetFileReputation(L"C:\\a.exe", kMd5), 2);
  current = second;  // the agent replaced its service
  EXPECT_EQ(lazy.GetFileReputation(L"C:\\a.exe", kMd5), 0);
  EXPECT_EQ(first->calls(), 1);
  EXPECT_EQ(second->calls(), 1);
}

// Notes which slot was called; answers private network.
class SlotRecorder : public IQelService {
 public:
  // Each override notes its own number, counted in order of declaration from 0, so the list of
  // numbers shows which calls arrived and in what order.
  std::int32_t GetFileReputation(const std::wstring&, const std::vector<std::uint8_t>&) override {
    return Note(0, 2);
  }
  void SendRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override { Note(1, 0); }
  void SendHealthStatistics(const qel::sandbox::HealthStat&) override { Note(2, 0); }
  std::string SerializeRawDataStatistics(const qel::stat::ProtoRawDataStatistics&) override {
    Note(3, 0);
    return "s";
  }
  bool DeserializeRawDataStatistics(const std::string&,
                                    qel::stat::ProtoRawDataStatistics&) override {
    return Note(4, 1) != 0;
  }
  void SendRawData(const std::string&) override { Note(5, 0); }
  // The three fetch calls return their own slot number as text, so a call forwarded to the wrong
  // one shows in the result as well.
  std::string FetchSignedMdrTasks(const MdrRequestKey&, void*) override {
    Note(6, 0);
    return "6";
  }
  std::string FetchMdrTasks(const MdrRequestKey&) override {
    Note(7, 0);
    return "7";
  }
  std::string FetchTrustedMdrTasks(const MdrRequestKey&) override {
    Note(8, 0);
    return "8";
  }
  std::uint8_t GetExtendedState() override { return static_cast<std::uint8_t>(Note(9, 5)); }
  void SetTransportNotification(QEL::TransportNotification*) override { Note(10, 0); }
  // Answers true on purpose: a false from the wrapper then shows that it did not pass the question
  // on.
  bool IsPrivateQel() override { return Note(11, 1) != 0; }
  std::vector<int> slots;

 private:
  // Records the slot and hands the answer back, which lets an override do both in one expression.
  int Note(int slot, int answer) {
    slots.push_back(slot);
    return answer;
  }
};

TEST(QelServiceLazyInitTest, ForwardsEverySlotButThePrivateNetworkQuestion) {
  auto current = std::make_shared<SlotRecorder>();
  QelServiceLazyInit lazy([&]() -> std::shared_ptr<IQelService> { return current; });
  const MdrRequestKey key{};
  // The records are only passed on by reference; the recorder never reads them.
  alignas(8) unsigned char storage[16] = {};
  auto& raw = *reinterpret_cast<qel::stat::ProtoRawDataStatistics*>(storage);
  auto& health = *reinterpret_cast<qel::sandbox::HealthStat*>(storage);
  EXPECT_EQ(lazy.GetFileReputation(L"C:\\a.exe", kMd5), 2);
  lazy.SendRawDataStatistics(raw);
  lazy.SendHealthStatistics(health);
  EXPECT_EQ(lazy.SerializeRawDataStatistics(raw), "s");
  EXPECT_TRUE(lazy.DeserializeRawDataStatistics("x", raw));
  lazy.SendRawData("x");
  EXPECT_EQ(lazy.FetchSignedMdrTasks(key, nullptr), "6");
  EXPECT_EQ(lazy.FetchMdrTasks(key), "7");
  EXPECT_EQ(lazy.FetchTrustedMdrTasks(key), "8");
  EXPECT_EQ(lazy.GetExtendedState(), 5);
  lazy.SetTransportNotification(nullptr);
  EXPECT_FALSE(lazy.IsPrivateQel());
  // Comparing the whole list checks the order and that each call arrived once. Slot 11 is absent
  // although IsPrivateQel was called, because the wrapper answers that itself.
  EXPECT_EQ(current->slots, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The exclude rule does not fit C:\a.exe and no include rule protects it, so the answer 2 alone
// drops it. Each step has to leave its log line exactly once.
TEST_F(ProcessCreationFilterTest, FilteredDecisionLogsItsModeAndSteps) {
  WriteDocument(L"process.include.filters.xml", "");
  WriteDocument(L"process.exclude.filters.xml", "");
  CreateProcessNotificationSettings settings;
  settings.UseQel = true;
  settings.TransferMode = EventTransferMode::Filtered;
  settings.UseExcludeFilter = true;
  settings.ExcludeFilterRules.Local.push_back(MakeRule(Info(L"ce", L"C:\\Nothing\\*")));
  const auto filter = Make(settings, std::make_shared<testing::CountingReputation>(2));
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");
  EXPECT_TRUE(filter->IsFiltered(*MakeProcess(L"C:\\a.exe")));
  for (const char* line :
       {"500 ProcessCreationFilter::IsFiltered filter_mode =Filtered, excludeFilter = true, "
        "includeFilter = false",
        "500 ProcessCreationFilter: process filtered by qel",
        "500 ProcessCreationFilter::IsFiltered filtered by custom filters: filtered=true"}) {
    EXPECT_EQ(capture->Count(line), 1u) << line << ::testing::PrintToString(capture->lines());
  }
  EXPECT_EQ(capture->Count("filtered by exclude"), 0u);  // already dropped by its reputation
}

}  // namespace
}  // namespace VELTA::BL::Filters
