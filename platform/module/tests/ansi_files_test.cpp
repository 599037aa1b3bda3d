/*
 * Runs the narrow-character file calls on files made through the wide-character layer, so a name
 * that arrives intact proves the code page conversion. The fixture lays out one folder with a
 * subfolder and three files, and the first test works on them as a chain in which each step starts
 * from what the step before left. The other tests cover an export that depends on the OS identity
 * and the performance counter.
 */
#include "platform/module/ansi_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/module/module.h"

namespace platform::kernel32 {
namespace {

class AnsiFilesTest : public testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(::platform::fs::CreateDirectories(L"C:\\d\\sub.db"), ERROR_SUCCESS);
    // "\xE9" is e-acute in code page 1252, the identity's ANSI code page.
    for (const wchar_t* file : {L"C:\\d\\caf\u00e9.db", L"C:\\d\\caf\u00e9.db.1", L"C:\\d\\other"})
      ASSERT_EQ(::platform::fs::WriteFileBytes(file, "x", 1), ERROR_SUCCESS);
  }
  void TearDown() override {
    module_testing::ResetModules();
    HostRootTest::TearDown();
  }
};

TEST_F(AnsiFilesTest, NamesCrossTheAnsiCodePage) {
  std::set<std::string> names;
  WIN32_FIND_DATAA data;
  ::platform::fs::FindHandle find = FindFirstFileA("C:\\d\\*", &data);
  ASSERT_TRUE(find);
  // FindFirstFileA has already filled data with the first entry, so the name is taken before
  // asking for the next one.
  do names.insert(data.cFileName);
  while (FindNextFileA(find, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_EQ(names,
            (std::set<std::string>{".", "..", "caf\xE9.db", "caf\xE9.db.1", "other", "sub.db"}));

  EXPECT_TRUE(MoveFileExA("C:\\d\\caf\xE9.db.1", "C:\\d\\caf\xE9.db", 1));
  EXPECT_FALSE(::platform::fs::PathExists(L"C:\\d\\caf\u00e9.db.1"));
  // The replacement is moved, not copied: "other" disappears and the e-acute file stays for the
  // steps below.
  EXPECT_TRUE(ReplaceFileA("C:\\d\\caf\xE9.db", "C:\\d\\other", nullptr,
                           REPLACEFILE_IGNORE_MERGE_ERRORS | 1, nullptr, nullptr));
  EXPECT_FALSE(::platform::fs::PathExists(L"C:\\d\\other"));
  EXPECT_FALSE(ReplaceFileA("C:\\d\\caf\xE9.db", "C:\\d\\none", nullptr, 0, nullptr, nullptr));
  EXPECT_NE(GetLastError(), ERROR_SUCCESS);

  ASSERT_TRUE(SetFileAttributesA("C:\\d\\caf\xE9.db", ::platform::fs::FILE_ATTRIBUTE_READONLY));
  EXPECT_TRUE(GetFileAttributesA("C:\\d\\caf\xE9.db") & ::platform::fs::FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(DeleteFileA("C:\\d\\caf\xE9.db"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The read-only attribute blocks the delete, so it has to go before the second attempt can
  // succeed.
  ASSERT_TRUE(SetFileAttributesA("C:\\d\\caf\xE9.db", ::platform::fs::FILE_ATTRIBUTE_NORMAL));
  EXPECT_TRUE(DeleteFileA("C:\\d\\caf\xE9.db"));
  EXPECT_EQ(GetFileAttributesA("C:\\d\\caf\xE9.db"), ::platform::fs::INVALID_FILE_ATTRIBUTES);
}

TEST_F(AnsiFilesTest, TransactedDeleteIsExportedFromWindows6) {
  HMODULE k32 = GetModuleHandle(L"kernel32.dll");
  auto deleter = GetProcAddressAs<DeleteFileTransactedAFn>(k32, "DeleteFileTransactedA");
  ASSERT_EQ(deleter, &DeleteFileTransactedA);
  OsIdentity xp;
  xp.major_version = 5;
  xp.minor_version = 1;
  xp.build_number = 2600;
  SetOsIdentity(xp);
  EXPECT_EQ(GetProcAddress(k32, "DeleteFileTransactedA"), nullptr);
  // Build 2600 (0x0A28) fills the high word, minor version 1 the next byte and major version 5 the
  // lowest.
  EXPECT_EQ(GetVersion(), 0x0A280105u);
}

TEST_F(AnsiFilesTest, PerformanceCounterMovesForward) {
  std::int64_t a = 0, b = 0, frequency = 0;
  ASSERT_TRUE(QueryPerformanceCounter(&a));
  ASSERT_TRUE(QueryPerformanceCounter(&b));
  // Two reads may fall on the same tick, so equal values pass.
  EXPECT_LE(a, b);
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency, 10'000'000);
}

}  // namespace
}  // namespace platform::kernel32
