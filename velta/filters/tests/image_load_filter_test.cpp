// The image-load filter: decisions and their records by mode, reputation and
// rule source, the signer rules that join a custom exclude list, and the
// facts of a module and its loading process.
#include "velta/filters/image_load_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/file_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Settings::LoadImageMatchRule;
using Settings::LoadImageNotificationSettings;

const std::vector<std::uint8_t> kModuleMd5(16, 0xCD);

// Builds the JSON by plain concatenation without escaping, so a subject must hold no quote or
// backslash. The issuer is fixed, which is why the facts test expects ROOT CA for its signed
// module.
std::wstring Chain(const std::wstring& subject) {
  return L"{\"certificateChains\":[{\"certificateChain\":[{\"subjectName\":\"" + subject +
         L"\",\"issuerName\":\"Root CA\"}]}]}";
}

// Describes an image whose version fields and hashes are the same for any path. The facts test
// uses it for the host process as well as the module, so those two share the original file name
// unless the caller changes it.
system_audit::image_info ModuleImage(const std::wstring& path, const std::wstring& subject) {
  system_audit::image_info image;
  image.set_file_path(path);
  image.set_image_hash_md5(kModuleMd5);
  image.set_image_hash_sha256(std::vector<std::uint8_t>(32, 0xEF));
  image.set_file_description(L"Shell helper");
  image.set_original_file_name(L"helper.dll");
  image.set_product_name(L"Shell");
  image.set_file_version_string(L"10.0.1");
  // An empty subject leaves both the flags and the chain unset, which makes the image unsigned.
  if (!subject.empty()) {
    image.set_sigflags(0x1);
    image.set_certificate_chains(Chain(subject));
  }
  return image;
}

// Wraps a module in a load message from one fixed host process. Tests rely on its details: the
// quoted path and -secret feed the command-line checks, the SID ending in 500 is the one the fake
// administrators list, and 0x11 sets the process hash apart from the module's 0xCD. Without a
// process the message carries a null pointer.
std::shared_ptr<Messages::LoadedImage> Load(const std::wstring& path,
                                            const std::wstring& subject = L"",
                                            bool with_process = true) {
  Messages::LoadedImage::ProcessPtr process;
  if (with_process) {
    process = testing::MakeProcess(L"C:\\Apps\\host.exe", L"\"C:\\Apps\\host.exe\" -secret",
                                   L"S-1-5-21-1-2-3-500", std::vector<std::uint8_t>(16, 0x11), 10);
  }
  return Messages::MakeLoadedImage(1, process, ModuleImage(path, subject));
}

// Sets no module condition, so a match can come only from the command line of the loading process.
std::shared_ptr<LoadImageMatchRule> CmdLineRule(std::wstring id, std::wstring cmdline) {
  auto rule = std::make_shared<LoadImageMatchRule>();
  rule->Id = std::move(id);
  rule->Inclusion.Process.CmdLine = std::move(cmdline);
  return rule;
}

class ImageLoadFilterTest : public testing::RuleDocumentTest {
 protected:
  // Builds the filter under test on the two document names inside C:\data. The table test writes
  // both documents before it calls this; the other tests call it without writing any, and then
  // only the custom rules in the settings count.
  std::unique_ptr<ImageLoadFilter> Make(const LoadImageNotificationSettings& settings,
                                        std::shared_ptr<IQelService> reputation = nullptr,
                                        const AdministratorsMembership* agent = nullptr) {
    return std::make_unique<ImageLoadFilter>(settings, L"dll.include.filters.xml",
                                             L"dll.exclude.filters.xml", std::move(reputation),
                                             agent, L"C:\\data\\");
  }
};

// One row: settings, the two documents, the reputation answer, one module
// and the decision record the filter must give.
struct ImageLoadCase {
  const char* what;
  bool use_qel;
  std::int32_t reputation;
  EventTransferMode transfer_mode;
  std::vector<std::shared_ptr<LoadImageMatchRule>> include_rules;  // in use when not empty
  std::vector<std::shared_ptr<LoadImageMatchRule>> exclude_rules;
  std::string include_document;  // Image elements
  std::string exclude_document;
  std::wstring path;
  std::wstring subject;
  // The braces in the rows fill this in the order reputation, includeMatched, excludeMatched,
  // filtered. So {2, false, false, true} is a module with reputation 2 that no rule names and that
  // is dropped.
  ImageLoadFilterResult expected;
};

LoadImageNotificationSettings ImageLoadSettingsOf(const ImageLoadCase& c) {
  LoadImageNotificationSettings settings;
  settings.UseQel = c.use_qel;
  settings.TransferMode = c.transfer_mode;
  // Two empty lists leave both filters out of use, which is how the row for Filtered without a
  // list comes to behave like All.
  testing::SetFilterRules(settings, c.include_rules, c.exclude_rules);
  return settings;
}

// The rows fix the order of precedence. An exclude match drops the module even when an include
// rule names it too. Without one, reputation 2 drops the module unless an include rule matches,
// and reputation 1 lets it through whether or not an include rule matches.
TEST_F(ImageLoadFilterTest, DecisionsAndTheirRecordsFollowModesRulesAndReputation) {
  const auto kAll = EventTransferMode::All;
  const auto kFiltered = EventTransferMode::Filtered;
  const std::wstring kDll = L"C:\\Apps\\plugin.dll";
  const std::string names_dll = "<Image Id='doc' Path='C:\\Apps\\plugin.dll'/>";
  // Matches no module of this table. It puts a custom list in use without deciding anything
  // itself, so the outcome of such a row comes from the signer rules, the reputation or the
  // missing match.
  const auto other = testing::LoadImagePathRule(L"other", L"C:\\Elsewhere\\*");
  // Written in capitals while the module path is in mixed case, so a match also shows that case
  // plays no part.
  const auto this_dll = testing::LoadImagePathRule(L"this", L"C:\\APPS\\*.DLL");
  // clang-format off
  const ImageLoadCase cases[] = {
      {"nothing configured, neutral", true, 1, kAll, {}, {}, "", "", kDll, L"",
       {1, false, false, false}},
      {"trusted and no include rule names it", true, 2, kAll, {}, {}, "", "", kDll, L"",
       {2, false, false, true}},
      {"trusted but the predefined include names it", true, 2, kAll, {}, {}, names_dll, "",
       kDll, L"", {2, true, false, false}},
      {"the predefined exclude drops", true, 1, kAll, {}, {}, "", names_dll, kDll, L"",
       {1, false, true, true}},
      {"predefined include and exclude both name it", true, 1, kAll, {}, {}, names_dll,
       names_dll, kDll, L"", {1, true, true, true}},
      {"UseQel off: no question, reputation stays 1", false, 2, kAll, {}, {}, "", "", kDll, L"",
       {1, false, false, false}},
      {"custom exclude in use: a Microsoft signer is dropped", true, 1, kFiltered, {}, {other},
       "", "", kDll, L"Microsoft Windows", {1, false, true, true}},
      {"custom exclude in use: a Lumetrica signer is dropped", true, 1, kFiltered, {}, {other},
       "", "", kDll, L"Lumetrica Lab", {1, false, true, true}},
      {"custom exclude in use: another signer stays", true, 1, kFiltered, {}, {other}, "", "",
       kDll, L"Contoso Ltd", {1, false, false, false}},
      {"custom include only: no signer rules", true, 1, kFiltered, {other}, {}, "", "", kDll,
       L"Microsoft Windows", {1, false, false, false}},
      {"custom include names a trusted module", true, 2, kFiltered, {this_dll}, {}, "", "", kDll,
       L"", {2, true, false, false}},
      {"custom include misses a trusted module", true, 2, kFiltered, {other}, {}, "", "", kDll,
       L"", {2, false, false, true}},
      {"custom exclude drops what the include names", true, 1, kFiltered, {this_dll},
       {this_dll}, "", "", kDll, L"", {1, true, true, true}},
      {"Filtered: the predefined documents no longer decide", true, 1, kFiltered, {other}, {},
       "", names_dll, kDll, L"", {1, false, false, false}},
      {"Filtered without a list in use is All", true, 1, kFiltered, {}, {}, "", names_dll, kDll,
       L"", {1, false, true, true}},
      {"a process command-line rule, quotes removed", true, 1, kFiltered, {},
       {CmdLineRule(L"secret", L"*-SECRET")}, "", "", kDll, L"", {1, false, true, true}},
  };
  // clang-format on
  for (const ImageLoadCase& c : cases) {
    // Both documents are rewritten for each row, even with no rules, or the previous row's
    // elements would still be on disk and decide this one.
    WriteDocument(L"dll.include.filters.xml", c.include_document);
    WriteDocument(L"dll.exclude.filters.xml", c.exclude_document);
    // A new counter per row starts at zero, which the exact count at the end of the loop needs.
    auto reputation = std::make_shared<testing::CountingReputation>(c.reputation);
    const auto filter = Make(ImageLoadSettingsOf(c), reputation);
    const auto message = Load(c.path, c.subject);
    ImageLoadFilterResult result;
    EXPECT_EQ(filter->IsFiltered(*message, result), c.expected.filtered) << c.what;
    EXPECT_EQ(result.reputation, c.expected.reputation) << c.what;
    EXPECT_EQ(result.includeMatched, c.expected.includeMatched) << c.what;
    EXPECT_EQ(result.excludeMatched, c.expected.excludeMatched) << c.what;
    EXPECT_EQ(result.filtered, c.expected.filtered) << c.what;
    EXPECT_EQ(filter->IsFiltered(*message), c.expected.filtered) << c.what << " (one argument)";
    // The message was judged twice, once through each overload, and each judgement asks anew: two
    // questions with UseQel on, none with it off. Keeping answers between calls would change this
    // number.
    EXPECT_EQ(reputation->calls(), c.use_qel ? 2 : 0) << c.what;
  }
}

// Checks the rule lists before any filter is built from them: where the signer rules are added, in
// what order, and that they stay out when the custom exclude is not in use.
TEST_F(ImageLoadFilterTest, SignerRulesJoinBothExcludeListsOnlyWhenTheCustomExcludeIsInUse) {
  LoadImageNotificationSettings settings;
  settings.UseExcludeFilter = true;
  settings.ExcludeFilterRules.Local.push_back(testing::LoadImagePathRule(L"a", L"C:\\a.dll"));
  auto with = ImageLoadFilter::WithSignerExclusions(settings);
  // The caller's one local rule comes first and the two signer rules follow it, giving 3. The
  // enforced list was empty and holds just those two. Both sizes are asserted fatally because the
  // next checks index into the lists.
  ASSERT_EQ(with.ExcludeFilterRules.Local.size(), 3u);
  ASSERT_EQ(with.ExcludeFilterRules.Enforced.size(), 2u);
  EXPECT_EQ(with.ExcludeFilterRules.Local[1]->Inclusion.Module.Subject, L"Microsoft*");
  EXPECT_EQ(with.ExcludeFilterRules.Local[2]->Inclusion.Module.Subject, L"Lumetrica*");
  EXPECT_EQ(with.ExcludeFilterRules.Enforced[0]->Inclusion.Module.Subject, L"Microsoft*");
  // A signer rule names no path, so it applies to a module in any folder.
  EXPECT_TRUE(with.ExcludeFilterRules.Local[1]->Inclusion.Module.Path.empty());
  EXPECT_EQ(settings.ExcludeFilterRules.Local.size(), 1u);  // the caller's copy is untouched

  // A policy's locked list is the one in force.
  LoadImageNotificationSettings locked;
  locked.UseExcludeFilter = true;
  locked.ExcludeFilterRules.Locked = true;
  locked.ExcludeFilterRules.Enforced.push_back(testing::LoadImagePathRule(L"p", L"C:\\p.dll"));
  // One enforced rule plus two signer rules gives 3. Had the signer rules joined the local list
  // alone, a locked policy would run without them and this would be 1.
  EXPECT_EQ(ImageLoadFilter::WithSignerExclusions(locked).ExcludeFilterRules.Get().size(), 3u);

  LoadImageNotificationSettings include_only;
  include_only.UseIncludeFilter = true;
  include_only.IncludeFilterRules.Local.push_back(testing::LoadImagePathRule(L"i", L"C:\\i.dll"));
  // This list has a rule but UseExcludeFilter stays false. It is that flag, and not the presence
  // of rules, that brings in the signer rules.
  include_only.ExcludeFilterRules.Local.push_back(
      testing::LoadImagePathRule(L"off", L"C:\\off.dll"));
  auto unchanged = ImageLoadFilter::WithSignerExclusions(include_only);
  EXPECT_EQ(unchanged.ExcludeFilterRules.Local.size(), 1u);
  EXPECT_TRUE(unchanged.ExcludeFilterRules.Enforced.empty());

  // The settings still hold their single rule, because WithSignerExclusions returned a changed
  // copy. The filter adds the two signer rules itself, so it ends with 3 productions; passing it
  // settings that were already extended would add them a second time.
  settings.TransferMode = EventTransferMode::Filtered;
  const auto filter = Make(settings);
  ASSERT_NE(filter->CustomExclude(), nullptr);
  EXPECT_EQ(filter->CustomExclude()->ProductionCount(), 3u);
}

// Follows one signed load from message to facts, then one unsigned load without a process.
// Matching compares upper-case text, so the facts must leave here in capitals.
TEST_F(ImageLoadFilterTest, FactsComeFromTheModuleTheProcessAndItsImageUpperCased) {
  // Handed to the filter as a raw pointer, so it is declared first and outlives the filter.
  const testing::FakeAdministrators admins({L"S-1-5-21-1-2-3-500"});
  const auto filter = Make(LoadImageNotificationSettings{}, nullptr, &admins);
  auto message = Load(L"C:\\Apps\\plugin.dll", L"Contoso Ltd");
  system_audit::image_info host = ModuleImage(L"C:\\Apps\\host.exe", L"Host Signer");
  // ModuleImage fills in the module's hash. Replacing it keeps the host's hash in line with the
  // one its process carries, and apart from the module's, so facts taken from the wrong side would
  // show.
  host.set_image_hash_md5(std::vector<std::uint8_t>(16, 0x11));
  message->process()->set_image(host);

  (void)Filter::FilterLogger();
  // The capture begins after the filter is built, so the counts below cover the making of facts
  // and not construction.
  logging::testing::ScopedCapture capture("bl");
  LoadImageFacts facts;
  filter->CreateFacts(facts, *message);
  EXPECT_EQ(facts.path, L"C:\\APPS\\PLUGIN.DLL");
  EXPECT_EQ(facts.subject, L"CONTOSO LTD");
  EXPECT_EQ(facts.issuer, L"ROOT CA");
  // Sixteen bytes of 0xCD become 32 capital hex digits; in the same way the 32 bytes of the
  // SHA-256 become 64.
  EXPECT_EQ(facts.md5, L"CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD");
  EXPECT_EQ(facts.sha256.size(), 64u);
  EXPECT_EQ(facts.descr, L"SHELL HELPER");
  EXPECT_EQ(facts.oname, L"HELPER.DLL");
  EXPECT_EQ(facts.product, L"SHELL");
  EXPECT_EQ(facts.version, L"10.0.1");
  EXPECT_EQ(facts.processPath, L"C:\\APPS\\HOST.EXE");
  EXPECT_EQ(facts.processSubject, L"HOST SIGNER");
  EXPECT_EQ(facts.processMd5, L"11111111111111111111111111111111");
  // The same name as the module's, since both images come from ModuleImage.
  EXPECT_EQ(facts.processOname, L"HELPER.DLL");
  // The message had the program path in quotes. They are gone here, so a rule can be written
  // without them.
  EXPECT_EQ(facts.cmdline, L"C:\\APPS\\HOST.EXE -SECRET");
  EXPECT_EQ(facts.logonType, 10);
  EXPECT_TRUE(facts.isAdministrator);
  EXPECT_EQ(capture->Count("500 ImageLoadFilter: Module subject: CONTOSO LTD, issuer: ROOT CA"),
            1u);
  EXPECT_EQ(capture->Count("500 LoadedImageNotification: Process subject: HOST SIGNER"), 1u);

  // Unsigned (flags outside 0x5) gives no signer; a load whose process is not
  // yet known is decided on its module, the process facts left undefined.
  system_audit::image_info unsigned_image = ModuleImage(L"C:\\x.dll", L"Ignored");
  // The chain naming a subject stays in the image, so the empty subject below is due to the flags
  // and not to a lack of data.
  unsigned_image.set_sigflags(0x2);
  Messages::LoadedImage::ProcessPtr none;
  const auto pending = Messages::MakeLoadedImage(1, none, unsigned_image);
  LoadImageFacts pending_facts;
  filter->CreateFacts(pending_facts, *pending);
  EXPECT_TRUE(pending_facts.subject.empty());
  EXPECT_TRUE(pending_facts.processPath.empty());
  EXPECT_TRUE(pending_facts.cmdline.empty());
  EXPECT_FALSE(pending_facts.isAdministrator);
  // With no process and no reputation service, the module alone is judged; no rule names it, so it
  // passes.
  EXPECT_FALSE(filter->IsFiltered(*pending));
}

// Runs two filters over the same settings: one with reputation 2, whose service later fails, and
// one with reputation 1 for the threads.
TEST_F(ImageLoadFilterTest, AReputationFailureLeavesIsFilteredAndThreadsDecideAsOne) {
  auto reputation = std::make_shared<testing::CountingReputation>(2);
  LoadImageNotificationSettings settings;
  settings.UseExcludeFilter = true;
  settings.TransferMode = EventTransferMode::Filtered;
  settings.ExcludeFilterRules.Local.push_back(testing::LoadImagePathRule(L"tmp", L"*\\TEMP\\*"));
  const auto filter = Make(settings, reputation);
  const auto temp = Load(L"C:\\Users\\u\\Temp\\x.dll", L"Contoso");
  const auto app = Load(L"C:\\Apps\\y.dll", L"Contoso");
  // This module is dropped on two grounds, the TEMP rule and its reputation.
  EXPECT_TRUE(filter->IsFiltered(*temp));
  EXPECT_TRUE(filter->IsFiltered(*app));  // trusted, and no include rule protects it

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Reputation 1 leaves the decision to the TEMP rule, so the two messages get different answers.
  // With reputation 2 both would be dropped, and a mix-up between threads could not be seen.
  const auto neutral = Make(settings, std::make_shared<testing::CountingReputation>(1));
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Neighbouring threads start on different messages: thread 0 begins with the TEMP module
        // and thread 1 with the other, and each then alternates. Modules that should be dropped
        // and kept are thus judged side by side.
        const bool in_temp = (i + t) % 2 == 0;
        if (neutral->IsFiltered(in_temp ? *temp : *app) != in_temp) ++wrong;
      }
    });
  }
  // The threads hold references to locals of this test, so they must end before the counter is
  // read and before those locals go away.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  // The filter shares this object, so the switch takes effect at its next question. The exception
  // passes through IsFiltered to the caller, who gets no decision.
  reputation->set_throw(true);
  EXPECT_THROW(filter->IsFiltered(*app), std::runtime_error);
}

}  // namespace
}  // namespace VELTA::BL::Filters
