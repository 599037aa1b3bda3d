#include "tool/system/winapi.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/operations.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "tool/system/winapi_event.h"

namespace winapi {
namespace {

class WinapiFilesTest : public platform::testing::HostRootTest {};

TEST_F(WinapiFilesTest, CopyOntoAnExistingFileThrowsWithTheCopyError) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\a", "a", 1), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\b", "b", 1), ERROR_SUCCESS);
  try {
    copy_file(L"C:\\a", L"C:\\b");
    FAIL() << "no exception";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_FILE_EXISTS);
    EXPECT_STREQ(e.file(), "tool\\system\\winapi");
    EXPECT_EQ(e.line(), 64);
    EXPECT_NE(std::string(e.what()).find("cannot copy a file"), std::string::npos);
  }
  copy_file(L"C:\\a", L"C:\\c");
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\c"));
}

TEST_F(WinapiFilesTest, ThrowingOperationsNameTheirLine) {
  struct Case {
    std::function<void()> call;
    int line;
    DWORD code;
  } cases[] = {
      {[] { delete_file(std::wstring(L"C:\\none")); }, 83, ERROR_FILE_NOT_FOUND},
      {[] { delete_file(std::string("C:\\none")); }, 74, ERROR_FILE_NOT_FOUND},
      {[] { get_file_attributes(L"C:\\none"); }, 102, ERROR_FILE_NOT_FOUND},
      {[] { delete_native_file(L"C:\\none"); }, 180, ERROR_FILE_NOT_FOUND},
      {[] { get_native_file_attributes(L"C:\\no\\ne"); }, 211, ERROR_PATH_NOT_FOUND},
  };
  for (const auto& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "line " << c.line << " did not throw";
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.line(), c.line);
      EXPECT_EQ(e.code(), c.code) << c.line;
    }
  }
}

TEST(WinapiPaths, LongPathForms) {
  const std::wstring local = L"C:\\" + std::wstring(297, L'a');
  const std::wstring unc = L"\\\\server\\share\\" + std::wstring(290, L'b');
  const std::wstring short_path = L"C:\\" + std::wstring(256, L'c');
  EXPECT_EQ(to_long_path(local), L"\\\\?\\" + local);
  EXPECT_EQ(to_long_path(unc), L"\\\\?\\UNC\\" + unc.substr(2));
  EXPECT_EQ(to_long_path(short_path), short_path);
  EXPECT_EQ(to_long_path(L"\\\\?\\" + local), L"\\\\?\\" + local);
}

TEST(WinapiPaths, UncDetection) {
  EXPECT_FALSE(is_unc_path(L"\\\\?\\C:\\x"));
  EXPECT_FALSE(is_unc_path(L"C:\\x"));
  EXPECT_TRUE(is_unc_path(L"\\\\?\\UNC\\s\\x"));
  EXPECT_TRUE(is_unc_path(L"\\\\s\\x"));
  EXPECT_THROW(is_unc_path(L"\\\\"), std::out_of_range);
}

TEST(WinapiPaths, MakePathAddsOnlyMissingSeparators) {
  const std::wstring expected = L"C:\\dir\\name.txt";
  EXPECT_EQ(make_path(L"C", L"\\dir", L"name", L"txt"), expected);
  EXPECT_EQ(make_path(L"C:", L"\\dir\\", L"name", L".txt"), expected);
  EXPECT_EQ(make_path(std::nullopt, std::nullopt, std::nullopt, std::nullopt), L"");
  EXPECT_EQ(make_path(L"", L"d", L"", L""), L"d\\");
}

TEST_F(WinapiFilesTest, CreateDirectoriesStopsAtTheLastSeparator) {
  create_directories(L"C:\\a\\b\\c");
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\a\\b"));
  EXPECT_FALSE(platform::fs::PathExists(L"C:\\a\\b\\c"));
  create_directories(L"C:/a/b/c/");
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\a\\b\\c"));
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\file", "x", 1), ERROR_SUCCESS);
  try {
    create_directories(L"C:\\file\\sub\\");
    FAIL();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.line(), 886);
  }
}

TEST_F(WinapiFilesTest, FindIteratorSkipsDotEntries) {
  create_directories(L"C:\\d\\sub\\");
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\d\\x.txt", "x", 1), ERROR_SUCCESS);
  std::vector<std::wstring> names;
  for (find_file_iterator it(L"C:\\d"); !it.end(); ++it) names.push_back(it.full_path());
  EXPECT_EQ(names, (std::vector<std::wstring>{L"C:\\d\\sub", L"C:\\d\\x.txt"}));
  EXPECT_TRUE(find_file_iterator(L"C:\\d", L"*.log").end());
  EXPECT_TRUE(find_file_iterator(L"C:\\missing").end());
}

TEST_F(WinapiFilesTest, DeleteFileForceClearsReadOnly) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\ro", "x", 1), ERROR_SUCCESS);
  platform::fs::SetFileAttributes(L"C:\\ro", platform::fs::FILE_ATTRIBUTE_READONLY);
  EXPECT_TRUE(delete_file_force(L"C:\\ro"));
  EXPECT_FALSE(delete_file_force(L"C:\\ro"));
}

TEST_F(WinapiFilesTest, HeldFileIsDeletedAtRestart) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\held.dll", "x", 1), ERROR_SUCCESS);
  auto held =
      platform::fs::File::Open(L"C:\\held.dll", platform::fs::GENERIC_READ,
                               platform::fs::FILE_SHARE_READ, platform::fs::OPEN_EXISTING, 0);
  delete_file_or_on_reboot(L"C:\\held.dll");
  delete_file_or_on_reboot(L"");
  EXPECT_TRUE(platform::fs::PathExists(L"C:\\held.dll"));
  const auto pending = platform::fs::GetPendingFileRenameOperations();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].source, L"C:\\held.dll");
  EXPECT_TRUE(try_delete_native_file_on_reboot(L"C:\\other"));
}

TEST(WinapiNames, UniqueNameIsTwoHexNumbers) {
  const std::wstring name = make_unique_name();
  const auto dot = name.find(L'.');
  ASSERT_NE(dot, std::wstring::npos);
  EXPECT_EQ(name.find_first_not_of(L"0123456789abcdef."), std::wstring::npos)
      << platform::WideToUtf8(name);
  EXPECT_NE(make_unique_name(), make_unique_name());
}

TEST(WinapiNames, CounterNameIsSignedHighPartDotLowPart) {
  const std::pair<std::int64_t, std::wstring> cases[] = {
      {0x12A3F4C5D6E, L"12a.3f4c5d6e"},
      {0, L"0.0"},
      {0x100000000, L"1.0"},
      {-1, L"ffffffff.ffffffff"},
      {0x7FFFFFFF00000001, L"7fffffff.1"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(counter_name(value), name) << value;
  const std::wstring a = unique_name_from_performance_counter();
  EXPECT_EQ(a.find_first_not_of(L"0123456789abcdef."), std::wstring::npos);
  EXPECT_NE(unique_name().find(L'.'), std::wstring::npos);
}

TEST_F(WinapiFilesTest, TempPathEndsWithBackslash) {
  EXPECT_EQ(get_temp_path(), L"C:\\Windows\\TEMP\\");
}

TEST(ScopedHandle, MoveLeavesInvalidAndCloseReleasesTheObject) {
  scoped_handle a(platform::threading::CreateEvent(true, false));
  HANDLE raw = a.get();
  scoped_handle b(std::move(a));
  EXPECT_EQ(a.get(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(b.get(), raw);
  b.close();
  EXPECT_EQ(platform::threading::SetEvent(raw), false);
}

TEST(WinapiEvent, OpenFindsOnlyExistingNamedEventsAndCreateOrOpenSharesThem) {
  event first;
  EXPECT_FALSE(first.Open(L"velta-test-event-a", 0, false));
  EXPECT_FALSE(first);
  ASSERT_TRUE(first.CreateOrOpen(true, false, L"velta-test-event-a", nullptr, 0, 0, false));

  // With retries an existing event is opened: both handles see one state.
  event second;
  ASSERT_TRUE(second.CreateOrOpen(true, false, L"velta-test-event-a", nullptr, 2, 0, false));
  EXPECT_NE(second.get(), first.get());
  ASSERT_TRUE(first.set());
  EXPECT_EQ(platform::threading::WaitForSingleObject(second.get(), 0),
            platform::threading::WAIT_OBJECT_0);

  // Open replaces the handle held so far.
  event third;
  ASSERT_TRUE(third.CreateOrOpen(false, false, nullptr, nullptr, 0, 0, false));
  const HANDLE unnamed = third.get();
  ASSERT_TRUE(third.Open(L"velta-test-event-a", 0, false));
  EXPECT_NE(third.get(), unnamed);
  EXPECT_EQ(platform::threading::WaitForSingleObject(third.get(), 0),
            platform::threading::WAIT_OBJECT_0);
}

}  // namespace
}  // namespace winapi
