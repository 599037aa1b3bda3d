// The autostart-entry filter: decisions with the cloud-network producer's
// inputs and with custom lists, facts taken from the entry's image
// information only, and entries that carry none.
#include "velta/filters/autostart_entry_filter.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/process_messages.h"

namespace VELTA::BL::Filters {
namespace {

using Settings::LoadImageMatchRule;
using Settings::LoadImageNotificationSettings;

// Builds the image part of an entry. The hash bytes are constant, so expected values can be
// written out by hand: sixteen bytes of 0xAB read as "AB" repeated sixteen times. An empty subject
// leaves both the signature flags and the certificate chain unset, which is how a test row says
// that a file is unsigned.
std::shared_ptr<system_audit::image_info> EntryImage(const std::wstring& path,
                                                     const std::wstring& subject) {
  auto image = std::make_shared<system_audit::image_info>();
  image->set_file_path(path);
  image->set_image_hash_md5(std::vector<std::uint8_t>(16, 0xAB));
  image->set_image_hash_sha256(std::vector<std::uint8_t>(32, 0x5C));
  image->set_file_description(L"Updater Service");
  image->set_original_file_name(L"Updater.exe");
  image->set_product_name(L"Contoso Suite");
  image->set_file_version_string(L"2.1.0");
  if (!subject.empty()) {
    image->set_sigflags(0x4);
    // The signer comes first in the chain and the root second. The facts test expects the subject
    // and issuer of the first element, so a reader that took the last one would yield "Root" and
    // fail there. The subject goes into the JSON unescaped, so it must not contain quotes or
    // backslashes.
    image->set_certificate_chains(
        L"{\"certificateChains\":[{\"certificateChain\":[{\"subjectName\":\"" + subject +
        L"\",\"issuerName\":\"Code Signing CA\"},{\"subjectName\":\"Root\"}]}]}");
  }
  return image;
}

// An empty path produces an entry with no image object at all, not an image whose path is empty.
// The command line is set in both cases, so an entry without image information is still not a
// blank message.
Messages::AutoStartEntry Entry(const std::wstring& path, const std::wstring& subject = L"") {
  Messages::AutoStartEntry entry;
  entry.set_command_line(L"\"" + path + L"\" /background");
  if (!path.empty()) entry.set_image(EntryImage(path, subject));
  return entry;
}

class AutoStartEntryFilterTest : public testing::RuleDocumentTest {
 protected:
  // The tests write both rule documents before they call this, and a change to a document is
  // followed by a new filter, never by reuse of an older one.
  static std::unique_ptr<AutoStartEntryFilter> Make(const LoadImageNotificationSettings& settings,
                                                    std::shared_ptr<IQelService> reputation) {
    return std::make_unique<AutoStartEntryFilter>(
        settings, L"C:\\data\\mdr.dll.include.filters.xml",
        L"C:\\data\\mdr.dll.exclude.filters.xml", L"C:\\data\\filters.xsd", std::move(reputation));
  }
};

// One row: the two "mdr.dll" documents (Image elements), the reputation
// answer, the entry's file and signer (no file: no image information) and
// the decision record.
struct AutoStartCase {
  const char* what;
  std::int32_t reputation;
  std::string include_document;
  std::string exclude_document;
  std::wstring path;
  std::wstring subject;
  // Brace order in the rows is reputation, includeMatched, excludeMatched, filtered: {2, true,
  // false, false} is an entry with reputation 2 that the include document matched and that is
  // kept.
  ImageLoadFilterResult expected;
  // Number of times the reputation service must have been asked: one for an entry with a file,
  // even when the exclude document drops it, and zero for an entry without image information.
  int questions;
};

// Reputation 2 drops an entry unless the include document names it, while an exclude match drops
// it at reputation 1 as well. In the last two rows the service would answer 2, yet the expected
// reputation is 1, because without image information the question is never put and the result
// keeps 1.
TEST_F(AutoStartEntryFilterTest, TheProducersInputsLetReputationAndPredefinedDocumentsDecide) {
  const std::wstring kUpdater = L"C:\\Program Files\\Contoso\\Updater.exe";
  // Written in lower case on purpose: the entry's path has mixed case, so the row passes only if
  // case is ignored.
  const std::string names_updater = "<Image Id='u' Path='c:\\program files\\contoso\\*.exe'/>";
  const std::string by_signer = "<Image Id='s'><Signature Subject='contoso*'/></Image>";
  const std::string by_md5 = "<Image Id='h'><Hash MD5='abababababababababababababababab'/></Image>";
  const std::string by_upper_md5 =
      "<Image Id='H'><Hash MD5='ABABABABABABABABABABABABABABABAB'/></Image>";
  // clang-format off
  const AutoStartCase cases[] = {
      {"neutral, no document names it", 1, "", "", kUpdater, L"", {1, false, false, false}, 1},
      {"trusted and not included: dropped", 2, "", "", kUpdater, L"", {2, false, false, true}, 1},
      {"trusted but the include document names it", 2, names_updater, "", kUpdater, L"",
       {2, true, false, false}, 1},
      {"the exclude document drops it", 1, "", names_updater, kUpdater, L"",
       {1, false, true, true}, 1},
      {"a lower-case signer pattern matches a mixed-case signer", 1, "", by_signer, kUpdater,
       L"Contoso Ltd", {1, false, true, true}, 1},
      {"an unsigned file has no signer to match", 1, "", by_signer, kUpdater, L"",
       {1, false, false, false}, 1},
      {"a lower-case rule hash matches", 1, "", by_md5, kUpdater, L"", {1, false, true, true}, 1},
      {"an upper-case rule hash matches", 1, "", by_upper_md5, kUpdater, L"",
       {1, false, true, true}, 1},
      {"no image information: never asked, never dropped for trust", 2, "", by_signer, L"", L"",
       {1, false, false, false}, 0},
      {"no image information: only a wildcard rule can name it", 2, "",
       "<Image Id='any' Path='*'/>", L"", L"", {1, false, true, true}, 0},
  };
  // clang-format on
  for (const AutoStartCase& c : cases) {
    // Both documents are rewritten for each row, also with empty content, so that no rule of the
    // previous row survives into this one.
    WriteDocument(L"mdr.dll.include.filters.xml", c.include_document);
    WriteDocument(L"mdr.dll.exclude.filters.xml", c.exclude_document);
    auto reputation = std::make_shared<testing::CountingReputation>(c.reputation);
    const auto filter = Make(AutoStartEntryFilter::ProducerSettings(), reputation);
    EXPECT_EQ(filter->Mode(), EventTransferMode::All) << c.what;
    EXPECT_TRUE(filter->UseQel()) << c.what;
    const auto entry = Entry(c.path, c.subject);
    // The separate checks on the result catch a right decision reached for the wrong reason, such
    // as a drop by reputation where the exclude document should have matched.
    ImageLoadFilterResult result;
    EXPECT_EQ(filter->IsFiltered(entry, result), c.expected.filtered) << c.what;
    EXPECT_EQ(result.reputation, c.expected.reputation) << c.what;
    EXPECT_EQ(result.includeMatched, c.expected.includeMatched) << c.what;
    EXPECT_EQ(result.excludeMatched, c.expected.excludeMatched) << c.what;
    EXPECT_EQ(reputation->calls(), c.questions) << c.what;
  }
}

TEST_F(AutoStartEntryFilterTest, ACustomExcludeListDropsMicrosoftSignedEntriesInFilteredMode) {
  WriteDocument(L"mdr.dll.include.filters.xml", "");
  // This rule would drop whatever it is asked about, so an entry kept below proves that the
  // document was not consulted.
  WriteDocument(L"mdr.dll.exclude.filters.xml", "<Image Id='doc' Path='*'/>");
  LoadImageNotificationSettings settings = AutoStartEntryFilter::ProducerSettings();
  settings.TransferMode = EventTransferMode::Filtered;
  settings.UseExcludeFilter = true;
  settings.ExcludeFilterRules.Local.push_back(testing::LoadImagePathRule(L"tmp", L"*\\TEMP\\*"));
  const auto filter = Make(settings, std::make_shared<testing::CountingReputation>(1));
  ASSERT_NE(filter->CustomExclude(), nullptr);
  EXPECT_EQ(filter->CustomExclude()->ProductionCount(), 3u);

  (void)Filter::FilterLogger();
  // The logger is obtained before the capture starts. The counts below cover only what the four
  // decisions log from here on.
  logging::testing::ScopedCapture capture("bl");
  EXPECT_TRUE(filter->IsFiltered(Entry(L"C:\\Windows\\System32\\svc.exe", L"Microsoft Windows")));
  EXPECT_TRUE(filter->IsFiltered(Entry(L"C:\\Users\\u\\Temp\\a.exe", L"Contoso")));
  // The predefined exclude document no longer decides in Filtered mode.
  EXPECT_FALSE(filter->IsFiltered(Entry(L"C:\\Apps\\b.exe", L"Contoso")));
  EXPECT_FALSE(filter->IsFiltered(Entry(L"")));
  // The mode line appears once per decision, hence four, whereas "filtered=true" appears for the
  // two dropped entries alone.
  EXPECT_EQ(capture->Count("500 AutoStartEntryFilter::IsFiltered filter_mode ="), 4u);
  EXPECT_EQ(capture->Count("500 AutoStartEntryFilter::IsFiltered filtered by custom filters: "
                           "filtered=true"),
            2u);
}

TEST_F(AutoStartEntryFilterTest, FactsAreTheModulePartOfTheImageInformationUpperCased) {
  WriteDocument(L"mdr.dll.include.filters.xml", "");
  WriteDocument(L"mdr.dll.exclude.filters.xml", "");
  const auto filter = Make(AutoStartEntryFilter::ProducerSettings(), nullptr);
  (void)Filter::FilterLogger();
  logging::testing::ScopedCapture capture("bl");

  LoadImageFacts facts;
  // The facts start out dirty, so the test shows that CreateFacts resets fields it has no value
  // for. Without that reset, a caller reusing one object would match on the data of an earlier
  // event.
  facts.processPath = L"LEFT OVER";
  facts.logonType = 3;
  filter->CreateFacts(facts, Entry(L"C:\\Apps\\Updater.exe", L"Contoso Ltd"));
  EXPECT_EQ(facts.path, L"C:\\APPS\\UPDATER.EXE");
  EXPECT_EQ(facts.subject, L"CONTOSO LTD");
  EXPECT_EQ(facts.issuer, L"CODE SIGNING CA");
  EXPECT_EQ(facts.md5, L"ABABABABABABABABABABABABABABABAB");
  std::wstring sha256;
  for (int i = 0; i < 32; ++i) sha256 += L"5C";
  EXPECT_EQ(facts.sha256, sha256);
  EXPECT_EQ(facts.descr, L"UPDATER SERVICE");
  EXPECT_EQ(facts.oname, L"UPDATER.EXE");
  EXPECT_EQ(facts.product, L"CONTOSO SUITE");
  EXPECT_EQ(facts.version, L"2.1.0");
  EXPECT_TRUE(facts.processPath.empty());  // cleared: the process part stays empty
  EXPECT_TRUE(facts.cmdline.empty());
  EXPECT_EQ(facts.logonType, 0);
  EXPECT_EQ(capture->Count(
                "500 AutoStartEntryFilter: Module subject: CONTOSO LTD, issuer: CODE SIGNING CA"),
            1u);

  LoadImageFacts none;
  none.path = L"LEFT OVER";
  filter->CreateFacts(none, Entry(L""));
  EXPECT_TRUE(none.path.empty());
  EXPECT_TRUE(none.md5.empty());
  // The settings ask for reputation, but the service is null and both documents are empty, so
  // nothing is left that could drop the entry.
  EXPECT_FALSE(filter->IsFiltered(Entry(L"C:\\Apps\\Updater.exe")));  // no reputation service
}

}  // namespace
}  // namespace VELTA::BL::Filters
