/*
 * Tests the notification filter that decides whether a registry message is dropped. It combines
 * predefined include and exclude rules, read from documents in the data folder, with custom rules
 * from the settings; transfer mode and two flags choose which of them apply. A message is first
 * turned into facts, which the rules then judge. Tests write their documents before calling Make,
 * because the filter's rule sets are already in place once it is constructed. IsFiltered returning
 * true means the message is dropped.
 */
#include "velta/filters/windows_registry_filter.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "velta/filters/filter_log.h"
#include "velta/filters/tests/filters_test_support.h"
#include "velta/messages/registry_messages.h"

namespace VELTA::BL {
namespace {

using Settings::WindowsRegistryOperationNotificationSettings;
namespace rmsg = VELTA::Messages;

class WindowsRegistryFilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\data"), 0u);
    testing::WriteText(L"C:\\data\\filters.xsd", testing::ReadSourceFile(FILTERS_SCHEMA));
  }
  // Wraps rule elements in a minimal document. An empty string gives a valid document with no
  // rules, which is a different case from a file that does not exist.
  static void Document(const wchar_t* name, const std::string& rules) {
    testing::WriteText(std::wstring(L"C:\\data\\") + name,
                       "<?xml version=\"1.0\"?><Filters>" + rules + "</Filters>");
  }
  // The document names and their folder are fixed here, so a test controls the predefined rules
  // purely by which files it has written.
  static std::unique_ptr<Filters::WindowsRegistryFilter> Make(
      const WindowsRegistryOperationNotificationSettings& settings) {
    return std::make_unique<Filters::WindowsRegistryFilter>(
        settings, L"registry.include.filters.xml", L"registry.exclude.filters.xml", L"C:\\data\\");
  }
  static std::shared_ptr<Settings::WinRegistryMatchRule> KeyRule(const std::wstring& path) {
    auto rule = std::make_shared<Settings::WinRegistryMatchRule>();
    rule->Id = path;
    rule->KeyPath = path;
    return rule;
  }
  // Builds a modification of value "v" with binary type 3. Nothing is set for the previous value
  // or type, so tests can check what the facts hold when a message lacks them.
  static rmsg::WindowsRegistryOperation Message(const std::wstring& key,
                                                std::vector<std::uint8_t> value = {}) {
    rmsg::RegistryOperationInfo info;
    info.Operation = rmsg::kRegistryModified;
    info.KeyPath = key;
    info.ValueName = L"v";
    info.NewValueType = 3;
    info.NewValue = std::move(value);
    return rmsg::WindowsRegistryOperation(1, testing::MakeProcess(L"C:\\Tools\\w.exe", L"\"w\" -x"),
                                          info);
  }
};

TEST_F(WindowsRegistryFilterTest, FactsComeFromTheMessageAndItsProcess) {
  WindowsRegistryOperationNotificationSettings settings;
  const auto filter = Make(settings);
  // 600 bytes would give 1200 hex digits, so the size of 1024 checked below shows the cut, and
  // "abab" shows lower-case digits.
  std::vector<std::uint8_t> big(600, 0xAB);
  const auto facts = filter->CreateFacts(Message(L"\\REGISTRY\\Machine\\Software\\x", big));
  // Key path and value name are folded to upper case in the facts, while the process path keeps
  // the case it had in the message.
  EXPECT_EQ(facts.keyPath, L"\\REGISTRY\\MACHINE\\SOFTWARE\\X");
  EXPECT_EQ(facts.valueName, L"V");
  EXPECT_EQ(facts.value.size(), 1024u);
  EXPECT_EQ(facts.value.substr(0, 4), L"abab");
  EXPECT_TRUE(facts.prevValue.empty());
  EXPECT_EQ(facts.type, 3u);
  EXPECT_EQ(facts.prevType, 0u);
  // The message constant for a modification becomes operation 2, the number that rules compare
  // with.
  EXPECT_EQ(facts.operation, 2);
  EXPECT_EQ(facts.path, L"C:\\Tools\\w.exe");
}

TEST_F(WindowsRegistryFilterTest, DecisionsByModeAndNetworks) {
  // The exclude pattern lies inside the include pattern, so a key under Noisy meets both and shows
  // that the exclude wins. Single quotes around the XML attributes avoid escaping inside the C++
  // strings.
  Document(L"registry.include.filters.xml",
           "<Registry Id='i' Path='\\HKEY_LOCAL_MACHINE\\Software\\*'/>");
  Document(L"registry.exclude.filters.xml",
           "<Registry Id='e' Path='\\HKEY_LOCAL_MACHINE\\Software\\Noisy\\*'/>");
  const std::wstring kept = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Run";
  const std::wstring noisy = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Noisy\\a";
  const std::wstring outside = L"\\REGISTRY\\MACHINE\\SYSTEM\\a";
  const std::wstring custom = L"\\REGISTRY\\MACHINE\\SYSTEM\\Custom";
  struct Case {
    const char* name;
    EventTransferMode mode;
    bool use_include, use_exclude;
    std::wstring key;
    bool filtered;
  };
  // In All mode the custom flags change nothing: the Custom key is dropped because it lies outside
  // the predefined include. In Filtered mode an active custom include replaces the predefined one,
  // so Custom is kept and Run is dropped, the reverse of the predefined result. With just the
  // custom exclude active, the predefined include is applied, and a key must also escape both
  // excludes. Run passes all three, while CustomBad passes the include and is dropped by the
  // custom exclude.
  const Case cases[] = {
      {"all: predefined include keeps", EventTransferMode::All, false, false, kept, false},
      {"all: predefined exclude drops", EventTransferMode::All, false, false, noisy, true},
      {"all: outside the include drops", EventTransferMode::All, false, false, outside, true},
      {"all mode ignores custom rules", EventTransferMode::All, true, true, custom, true},
      {"filtered: custom include alone decides", EventTransferMode::Filtered, true, false, custom,
       false},
      {"filtered: no custom include match drops", EventTransferMode::Filtered, true, false, kept,
       true},
      {"filtered: custom exclude after include", EventTransferMode::Filtered, true, true,
       L"\\REGISTRY\\MACHINE\\SYSTEM\\Custom\\Bad", true},
      {"filtered exclude only: predefined include first", EventTransferMode::Filtered, false, true,
       outside, true},
      {"filtered exclude only: custom exclude", EventTransferMode::Filtered, false, true,
       L"\\REGISTRY\\MACHINE\\SOFTWARE\\CustomBad", true},
      {"filtered exclude only: predefined exclude", EventTransferMode::Filtered, false, true, noisy,
       true},
      {"filtered exclude only: kept", EventTransferMode::Filtered, false, true, kept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WindowsRegistryOperationNotificationSettings settings;
    settings.TransferMode = c.mode;
    settings.UseIncludeFilter = c.use_include;
    settings.UseExcludeFilter = c.use_exclude;
    // The custom rules are the same in each case, even when their flag is off, so differences
    // between cases come from the mode, the flags and the key.
    settings.IncludeFilterRules.Local.push_back(KeyRule(L"\\HKEY_LOCAL_MACHINE\\SYSTEM\\Custom*"));
    settings.ExcludeFilterRules.Local.push_back(
        KeyRule(L"\\HKEY_LOCAL_MACHINE\\SYSTEM\\Custom\\Bad"));
    settings.ExcludeFilterRules.Local.push_back(
        KeyRule(L"\\HKEY_LOCAL_MACHINE\\SOFTWARE\\CustomBad"));
    const auto filter = Make(settings);
    EXPECT_EQ(filter->IsFiltered(Message(c.key)), c.filtered);
  }
}

TEST_F(WindowsRegistryFilterTest, WithoutDocumentsOrRulesNothingIsDropped) {
  WindowsRegistryOperationNotificationSettings settings;
  settings.TransferMode = EventTransferMode::Filtered;
  settings.UseIncludeFilter = true;  // no rules: not in use
  const auto filter = Make(settings);
  // Requesting an include filter without giving it rules leaves it out of use. With no custom
  // filter left, the mode falls back from Filtered to All; otherwise an empty include would match
  // nothing and drop every message.
  EXPECT_EQ(filter->Mode(), EventTransferMode::All);
  EXPECT_FALSE(filter->CustomIncludeInUse());
  EXPECT_FALSE(filter->IsFiltered(Message(L"\\REGISTRY\\USER\\x")));
}

TEST_F(WindowsRegistryFilterTest, ConstructionLogsTheCustomSizesOnly) {
  Document(L"registry.include.filters.xml",
           "<Registry Id='i' Path='\\HKEY_LOCAL_MACHINE\\Software\\*'/>");
  Document(L"registry.exclude.filters.xml", "");
  WindowsRegistryOperationNotificationSettings settings;
  settings.UseExcludeFilter = true;
  settings.ExcludeFilterRules.Local.push_back(KeyRule(L"\\REGISTRY\\MACHINE\\SYSTEM\\*"));
  (void)Filter::FilterLogger();
  // The capture must be open before Make, since the expected lines are written during
  // construction.
  logging::testing::ScopedCapture capture("bl");
  const auto filter = Make(settings);
  EXPECT_NE(filter->PredefinedInclude(), nullptr);
  // The exclude document exists but holds no rules, and that yields a null filter, not an empty
  // one.
  EXPECT_EQ(filter->PredefinedExclude(), nullptr);
  EXPECT_NE(filter->CustomExclude(), nullptr);
  // The predefined include has one rule, yet the logged include size is 0, so the sizes count
  // custom rules. Comparing the whole vector also fixes the order and rules out further lines. The
  // extra parentheses keep the macro from splitting the braced list at its comma.
  EXPECT_EQ(capture->lines(),
            (std::vector<std::string>{"400 WindowsRegistryFilter include filter size = 0",
                                      "400 WindowsRegistryFilter exclude filter size = 1"}));
}

}  // namespace
}  // namespace VELTA::BL
