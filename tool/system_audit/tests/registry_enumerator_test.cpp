#include "tool/system_audit/registry_enumerator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "tool/system_audit/logger.h"

namespace {

namespace reg = platform::registry;
using system_audit::registry_enumerator;
using system_audit::registry_key_info;

constexpr const wchar_t* kWalk = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk";
constexpr const wchar_t* kAdministrators = L"S-1-5-32-544";

class RegistryEnumeratorTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    system_audit::logger();
  }
  void TearDown() override {
    reg::ClearFaultsForTesting();
    HostRootTest::TearDown();
  }

  // regtool, another process, writes the tree the walk reads.
  static void Regtool(const std::string& arguments) {
    const std::string command = std::string(REGTOOL_PATH) + " " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static std::vector<registry_key_info> Walk(const std::wstring& root) {
    std::vector<registry_key_info> records;
    registry_enumerator::enumerate(root, [&](const registry_key_info& record) {
      records.push_back(record);
      return true;
    });
    return records;
  }

  static std::vector<std::wstring> Names(const std::vector<registry_key_info>& records) {
    std::vector<std::wstring> names;
    for (const auto& r : records)
      names.push_back(r.path.substr(std::wstring(kWalk).size()) + L"|" + r.value_name);
    return names;
  }
};

TEST_F(RegistryEnumeratorTest, KeysGiveTheirValuesBeforeTheirSubkeysDepthFirst) {
  Regtool("set 'HKLM\\SOFTWARE\\Walk' text REG_SZ abc");
  Regtool("set 'HKLM\\SOFTWARE\\Walk' number REG_DWORD 7");
  Regtool("add 'HKLM\\SOFTWARE\\Walk\\B\\Empty'");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\B' '' REG_SZ default");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\A' bytes REG_BINARY 01ff");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\A\\Deep' q REG_QWORD 1");
  Regtool("add 'HKLM\\SOFTWARE\\Walk\\C'");

  const auto records = Walk(kWalk);
  EXPECT_EQ(Names(records),
            (std::vector<std::wstring>{L"|text", L"|number", L"\\A|bytes", L"\\A\\Deep|q", L"\\B|",
                                       L"\\B\\Empty|", L"\\C|"}));
  ASSERT_EQ(records.size(), 7u);

  const registry_key_info& text = records[0];
  EXPECT_EQ(text.path, kWalk);
  EXPECT_EQ(text.type, 1);
  EXPECT_EQ(text.data, (std::vector<std::uint8_t>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(text.owner_sid, kAdministrators);
  EXPECT_EQ(text.subkey_count, 3u);
  EXPECT_EQ(text.value_count, 2u);
  EXPECT_NE(text.last_write_time, 0u);
  EXPECT_EQ(text.pid, 0u);
  EXPECT_EQ(text.upid, 0u);
  EXPECT_EQ(records[1].data, (std::vector<std::uint8_t>{7, 0, 0, 0}));
  EXPECT_EQ(records[2].data, (std::vector<std::uint8_t>{0x01, 0xff}));

  // A key without values gives one record of type 0 with no name and no data.
  const registry_key_info& empty = records[5];
  EXPECT_EQ(empty.type, 0);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.value_count, 0u);
  EXPECT_EQ(empty.subkey_count, 0u);
  EXPECT_EQ(empty.owner_sid, kAdministrators);
  EXPECT_EQ(records[4].subkey_count, 1u);
}

TEST_F(RegistryEnumeratorTest, TheOwnerOfAUserKeyIsThatUser) {
  Regtool("set 'HKU\\S-1-5-21-1-2-3-1001\\Software\\X' v REG_SZ 1");
  const auto records = Walk(L"HKEY_USERS\\S-1-5-21-1-2-3-1001\\Software");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].owner_sid, L"S-1-5-21-1-2-3-1001");
}

TEST_F(RegistryEnumeratorTest, AFalseAnswerEndsTheWholeWalkWithoutAnError) {
  Regtool("set 'HKLM\\SOFTWARE\\Walk' a REG_SZ 1");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\Sub' b REG_SZ 2");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\Sub' c REG_SZ 3");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\Tail' d REG_SZ 4");
  for (const std::size_t stop_at : {std::size_t{1}, std::size_t{2}}) {
    logging::testing::ScopedCapture capture("saudit");
    std::vector<std::wstring> seen;
    registry_enumerator::enumerate(kWalk, [&](const registry_key_info& record) {
      seen.push_back(record.value_name);
      return seen.size() < stop_at;
    });
    EXPECT_EQ(seen.size(), stop_at) << "a stop inside a subkey ends its parents too";
    EXPECT_EQ(capture->Count("300 registry_enumerator::enumerate was canceled"), 1u);
    EXPECT_EQ(capture->lines().size(), 1u);
  }
}

TEST_F(RegistryEnumeratorTest, AFailingSubkeyIsLoggedAndItsSiblingsAreWalked) {
  struct Case {
    reg::FaultPoint point;
    const char* line;
    std::vector<std::wstring> names;
  };
  const std::vector<std::wstring> without_b{L"|", L"\\A|v", L"\\C|v"};
  const Case cases[] = {
      {reg::FaultPoint::kOpen,
       "300 registry_enumerator::enumerate open key "
       "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\B' failed: "
       "winapi error occured at source tool/system/winreg(752): error code 5",
       without_b},
      {reg::FaultPoint::kEnumValue,
       "300 registry_enumerator::enumerate open key "
       "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\B' failed: "
       "winapi error occured at source tool/system/winreg(1092): "
       "error code 5",
       without_b},
      {reg::FaultPoint::kEnumKey,
       "300 registry_enumerator::enumerate open key "
       "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\B' failed: "
       "winapi error occured at source tool/system/winreg(1023): "
       "error code 5",
       // The values of a key whose listing fails are given, its subkeys not.
       {L"|", L"\\A|v", L"\\B|v", L"\\C|v"}},
  };
  for (const char* key : {"A", "B\\Below", "C"})
    Regtool(std::string("set 'HKLM\\SOFTWARE\\Walk\\") + key + "' v REG_SZ 1");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\B' v REG_SZ 1");
  for (const auto& c : cases) {
    reg::ClearFaultsForTesting();
    reg::InjectFaultForTesting(c.point, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\B",
                               ERROR_ACCESS_DENIED);
    logging::testing::ScopedCapture capture("saudit");
    EXPECT_EQ(Names(Walk(kWalk)), c.names) << c.line;
    EXPECT_EQ(capture->Count(c.line), 1u) << c.line;
    EXPECT_EQ(capture->lines().size(), 1u);
  }
}

TEST_F(RegistryEnumeratorTest, AnUnreadableOwnerSkipsTheKeysValuesOnly) {
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\A' v REG_SZ 1");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\A' w REG_SZ 2");
  Regtool("set 'HKLM\\SOFTWARE\\Walk\\B' v REG_SZ 3");
  reg::InjectFaultForTesting(reg::FaultPoint::kGetSecurity, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\A",
                             ERROR_ACCESS_DENIED);
  logging::testing::ScopedCapture capture("saudit");
  EXPECT_EQ(Names(Walk(kWalk)), (std::vector<std::wstring>{L"|", L"\\B|v"}));
  for (const char* name : {"v", "w"})
    EXPECT_EQ(capture->Count(std::string("300 registry_enumerator::enumerate query value for "
                                         "'HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\A', name=") +
                             name + " failed: "),
              1u)
        << name;
  EXPECT_EQ(capture->lines().size(), 2u);
}

TEST_F(RegistryEnumeratorTest, AFailureAtTheRootIsLoggedOnce) {
  const struct {
    const wchar_t* root;
    const char* line;
  } cases[] = {
      {L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing",
       "200 registry_enumerator::enumerate failed: 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing', e: "
       "winapi error occured at source tool/system/winreg(752): error code 2"},
      // A root name later in the path opens nothing.
      {L"SOFTWARE\\HKEY_LOCAL_MACHINE\\SOFTWARE",
       "200 registry_enumerator::enumerate failed: 'SOFTWARE\\HKEY_LOCAL_MACHINE\\SOFTWARE', e: "},
  };
  Regtool("set 'HKLM\\SOFTWARE\\SOFTWARE' v REG_SZ 1");
  for (const auto& c : cases) {
    logging::testing::ScopedCapture capture("saudit");
    EXPECT_TRUE(Walk(c.root).empty());
    EXPECT_EQ(capture->Count(c.line), 1u) << c.line;
    EXPECT_EQ(capture->lines().size(), 1u);
  }
}

TEST_F(RegistryEnumeratorTest, TheWalkStopsDescendingAtWindowsNestingLimit) {
  std::wstring path;
  for (int level = 0; level < 600; ++level) path += L"\\k";
  HKEY deepest = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Walk" + path, 0,
                                reg::KEY_ALL_ACCESS, &deepest),
            ERROR_SUCCESS);
  reg::RegCloseKey(deepest);

  logging::testing::ScopedCapture capture("saudit");
  const auto records = Walk(kWalk);
  // The root and 511 levels below it.
  ASSERT_EQ(records.size(), registry_enumerator::max_depth);
  EXPECT_EQ(records.back().path.size(), std::wstring(kWalk).size() + 2 * 511);
  EXPECT_EQ(records.back().subkey_count, 1u);
  EXPECT_EQ(
      capture->Count("300 registry_enumerator::enumerate does not descend below 512 levels at '"
                     "HKEY_LOCAL_MACHINE\\SOFTWARE\\Walk\\k\\k"),
      1u);
  EXPECT_EQ(capture->lines().size(), 1u);
}

}  // namespace
