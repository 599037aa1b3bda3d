#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "installer/ca/common/ca_log.h"
#include "installer/ca/common/custom_action_data.h"
#include "installer/ca/common/helpers.h"
#include "installer/ca/common/setup.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/msi/install.h"

namespace setup {
namespace {

namespace msi = platform::msi;

// The text of each line after the "(pid:tid) [time]: " head.
std::vector<std::wstring> Texts(MSIHANDLE session) {
  std::vector<std::wstring> texts;
  for (const std::wstring& line : msi::host::LogLines(session)) {
    const auto head = line.find(L"]: ");
    texts.push_back(head == std::wstring::npos ? line : line.substr(head + 3));
  }
  return texts;
}

class Framework : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    msi::host::CreateDatabase(host_root() / "p.msi", {"CREATE TABLE T (A TEXT PRIMARY KEY)"});
    install_ = msi::host::CreateSession(host_root() / "p.msi");
  }
  void TearDown() override {
    msi::MsiCloseHandle(install_);
    HostRootTest::TearDown();
  }
  MSIHANDLE install_ = 0;
};

TEST(CustomActionDataText, ParsesPairsWithDoubledSeparators) {
  using Entries = std::map<std::wstring, std::wstring>;
  struct Case {
    const wchar_t* text;
    Entries entries;
  } cases[] = {
      {L"", {}},
      {L"a", {{L"a", L""}}},
      {L"a=", {{L"a", L""}}},
      {L"=x", {}},
      {L"a=1;a=2", {{L"a", L"2"}}},
      {L"k=a=b", {{L"k", L"a=b"}}},
      {L"k=x;;y;m=1", {{L"k", L"x;y"}, {L"m", L"1"}}},
      {L"a=1;", {{L"a", L"1"}}},
      {L"a=x;;;b=2", {{L"a", L"x;"}, {L"b", L"2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CustomActionData(c.text, L';', L'=').entries(), c.entries) << c.text;
  }
}

TEST(CustomActionDataText, TextBeyondOneMebicharacterIsRefused) {
  const std::wstring most(CustomActionData::kMaxTextLength, L'x');
  EXPECT_EQ(CustomActionData(most, L';', L'=').entries().size(), 1u);
  EXPECT_THROW(CustomActionData(most + L"A=1", L';', L'='), std::length_error);
  // Keys end at their own entry's separator, not at a later entry's.
  EXPECT_EQ(CustomActionData(L"A;B=2", L';', L'=').entries(),
            (std::map<std::wstring, std::wstring>{{L"A", L""}, {L"B", L"2"}}));
}

TEST(CustomActionDataText, WritesInKeyOrderAndReadsItBack) {
  CustomActionData data(L';', L'=');
  data.Add(L"Root", L"2");
  data.Add(L"Key", L"A;B");
  data.Add(L"Empty", L"");
  data.Add(L"", L"dropped");
  EXPECT_EQ(data.ToString(), L"Empty;Key=A;;B;Root=2");
  EXPECT_EQ(CustomActionData(data.ToString(), L';', L'=').entries(), data.entries());
}

TEST(CustomActionDataText, ListsOfRecordsNestWithoutCollisions) {
  CustomActionData first(L'|', L'=');
  first.Add(L"Path", L"C:\\a;b");
  first.Add(L"Mode", L"1");
  CustomActionData second(L'|', L'=');
  second.Add(L"Path", L"x|y");
  CustomActionData list(L';', L'*');
  list.AddArray(L"Entry", {first.ToString(), second.ToString()});
  const std::vector<std::wstring> back =
      CustomActionData(list.ToString(), L';', L'*').GetArray(L"Entry");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(CustomActionData(back[0], L'|', L'=').Get(L"Path"), L"C:\\a;b");
  EXPECT_EQ(CustomActionData(back[1], L'|', L'=').Get(L"Path"), L"x|y");

  CustomActionData gap(L';', L'=');
  gap.AddArray(L"Entry", {});
  EXPECT_TRUE(gap.GetArray(L"Entry").empty());
  gap.Add(L"Entry0", L"a");
  gap.Add(L"Entry2", L"c");
  EXPECT_EQ(gap.GetArray(L"Entry"), std::vector<std::wstring>{L"a"});
}

class Capture : public logging::ILog {
 public:
  void Log(const std::wstring& text) override { lines.push_back(text); }
  std::vector<std::wstring> lines;
};

TEST(ScopedLoggers, NestPrefixesAndMarkEnterAndExit) {
  Capture sink;
  {
    logging::ScopedLogger outer(L"LoadConnectorAndWait", sink);
    logging::ScopedLogger inner(L"rz::`anonymous-namespace'::Notify", outer);
    logging::ScopedLogger silent(L"", inner);
    silent.Log(L"text");
  }
  EXPECT_EQ(sink.lines, (std::vector<std::wstring>{
                            L"LoadConnectorAndWait: Enter",
                            L"LoadConnectorAndWait: rz::Notify: Enter",
                            L"LoadConnectorAndWait: rz::Notify: text",
                            L"LoadConnectorAndWait: rz::Notify: Exit",
                            L"LoadConnectorAndWait: Exit",
                        }));
  EXPECT_EQ(logging::CALogger::FormatLine(5, 0x2c, 9, 5, 3, 7, L"x"),
            L"(05:002c) [09:05:03:007]: x");
  EXPECT_EQ(logging::CALogger::FormatLine(0x1f4, 0xa2c, 9, 5, 3, 7, L"x"),
            L"(1f4:0a2c) [09:05:03:007]: x");
}

TEST(Exceptions, CarryTheCodeInTheirText) {
  const Exception error(kInvalidArgCode, L"Unable to get property 'INSTALLDIR' size!");
  EXPECT_STREQ(error.what(), "Unable to get property 'INSTALLDIR' size! code=0x80070057");
  const InstallCanceledException cancel;
  EXPECT_EQ(cancel.code(), static_cast<HRESULT>(0x80070642u));
  EXPECT_STREQ(cancel.what(), "User canceled installation. code=0x80070642");
  EXPECT_EQ(CodeFromResult(0), 0);
  EXPECT_EQ(CodeFromResult(5), static_cast<HRESULT>(0x80070005u));
}

TEST(TextHelpers, PathsAndNumbers) {
  EXPECT_EQ(utility::EnsureTrailingBackslash(L""), L"");
  EXPECT_EQ(utility::EnsureTrailingBackslash(L"C:/x/"), L"C:/x/");
  EXPECT_EQ(utility::EnsureTrailingBackslash(L"C:\\x"), L"C:\\x\\");
  EXPECT_EQ(utility::TrimChar(L"  a  ", L' '), L" a ");
  EXPECT_EQ(utility::SplitPath(L" C:\\a\\b.txt "),
            (std::pair<std::wstring, std::wstring>{L"C:\\a\\", L"b.txt"}));
  EXPECT_EQ(utility::SplitPath(L"b.txt"), (std::pair<std::wstring, std::wstring>{L"", L"b.txt"}));
  EXPECT_EQ(ntos(static_cast<std::int32_t>(-1)), L"-1");
  EXPECT_EQ(ntos(static_cast<std::uint32_t>(-1)), L"4294967295");
  const std::wstring counter = winapi::query_performance_counter_text();
  EXPECT_NE(counter.find(L'.'), std::wstring::npos);
}

TEST_F(Framework, SessionReadsPropertiesAndLogsIntoTheInstallerLog) {
  msi::MsiSetPropertyW(install_, L"INSTALLDIR", L"C:\\X\\");
  {
    Session session(install_, L"CheckInstallDir");
    EXPECT_EQ(session.GetProperty(L"INSTALLDIR"), L"C:\\X\\");
    EXPECT_EQ(session.GetProperty(L"NotSet"), L"");
    EXPECT_FALSE(session.deferred());
    session.log.Log(L"hello");
    LogError(5, L"Failed", session.log);
  }
  const auto texts = Texts(install_);
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], L"CheckInstallDir: Enter");
  EXPECT_EQ(texts[1], L"CheckInstallDir: hello");
  EXPECT_EQ(texts[2].rfind(L"CheckInstallDir: Failed code=0x5 (", 0), 0u) << texts[2];
  EXPECT_EQ(texts[3], L"CheckInstallDir: Exit");
  EXPECT_THROW(GetProperty(0xFFFFFF, L"X"), Exception);
}

TEST_F(Framework, FormatKeepsTheMultiStringMarker) {
  msi::MsiSetPropertyW(install_, L"P", L"v");
  Session session(install_, L"A");
  EXPECT_EQ(session.Format(L"[P][~]x"), L"v[~]x");
  EXPECT_EQ(session.Format(L""), L"");
  // The same on a bare install handle, where no session exists.
  EXPECT_EQ(Format(install_, L"[P][~]x"), L"v[~]x");
  EXPECT_EQ(Format(install_, L"{11111111-2222-3333-4444-555555555555}"),
            L"{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(Format(install_, L""), L"");
}

TEST_F(Framework, SchedulingSetsTheDataAndReportsCancel) {
  std::vector<std::pair<std::wstring, std::wstring>> scheduled;
  UINT answer = ERROR_SUCCESS;
  msi::host::SetActionRunner(install_, [&](std::wstring_view action) {
    scheduled.emplace_back(action, msi::host::Property(install_, action));
    return answer;
  });
  Session session(install_, L"Immediate");
  msi::MsiSetPropertyW(install_, L"Twin", L"earlier");
  ScheduleDeferredAction(session, L"Twin", L"");
  ScheduleDeferredAction(session, L"Twin", L"Key=1");
  EXPECT_EQ(scheduled, (std::vector<std::pair<std::wstring, std::wstring>>{{L"Twin", L"earlier"},
                                                                           {L"Twin", L"Key=1"}}));
  answer = msi::ERROR_INSTALL_USEREXIT;
  EXPECT_THROW(ScheduleDeferredAction(session, L"Twin", L"x"), InstallCanceledException);
  answer = msi::ERROR_FUNCTION_NOT_CALLED;
  try {
    ScheduleDeferredAction(session, L"Twin", L"x");
    FAIL();
  } catch (const InstallCanceledException&) {
    FAIL();
  } catch (const Exception& error) {
    EXPECT_EQ(error.code(), static_cast<HRESULT>(0x8007065Au));
    EXPECT_EQ(std::string(error.what()).rfind("Failed MsiDoAction on deferred action 'Twin'.", 0),
              0u);
  }
}

TEST_F(Framework, DeferredSessionSeesOnlyItsData) {
  const MSIHANDLE deferred = msi::host::CreateDeferredSession(L"Key=A");
  {
    Session session(deferred, L"Twin");
    EXPECT_TRUE(session.deferred());
    EXPECT_EQ(session.GetCustomActionData(), L"Key=A");
  }
  msi::MsiCloseHandle(deferred);
}

}  // namespace
}  // namespace setup
