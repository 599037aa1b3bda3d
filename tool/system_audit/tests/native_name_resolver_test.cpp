#include "tool/system_audit/native_name_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "tool/system/error.h"
#include "tool/system/wow64.h"

namespace {

namespace fs = platform::fs;
using system_audit::native_name_resolver;

std::wstring SystemRoot() {
  wchar_t text[260];
  const DWORD n = winapi::expand_environment_strings(L"%SystemRoot%", text, 260);
  return std::wstring(text, n - 1);
}

class NativeNameResolverTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    fs::ResetVolumesForTesting();
    fs::MapVolume(L"\\Device\\HarddiskVolume3", L'C');
  }
  void TearDown() override {
    fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
};

TEST_F(NativeNameResolverTest, NativePathsBecomeDosPaths) {
  native_name_resolver resolver;
  const std::wstring root = SystemRoot();
  ASSERT_FALSE(root.empty());
  const struct {
    const wchar_t* native;
    std::wstring dos;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3\\x.txt", L"C:\\x.txt"},
      {L"\\Device\\HarddiskVolume1\\Windows\\notepad.exe", L"C:\\Windows\\notepad.exe"},
      {L"\\SystemRoot\\System32\\x.dll", root + L"\\System32\\x.dll"},
      {L"\\WindowsApps\\x", root + L"Apps\\x"},
      {L"\\Device\\Mup\\server\\share\\f", L"\\\\server\\share\\f"},
      {L"\\Device\\LanmanRedirector\\server\\share", L"\\\\server\\share"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolver.to_dos_path(c.native), c.dos) << c.native;
}

TEST_F(NativeNameResolverTest, PathsWithoutAKnownVolumeRaise1168) {
  native_name_resolver resolver;
  const struct {
    const wchar_t* path;
    const char* text;
  } cases[] = {
      {L"\\Device\\HarddiskVolume3",
       "Unable to extract a native volume name from '\\Device\\HarddiskVolume3'"},
      {L"C:\\x.txt", "Unable to extract a native volume name from 'C:\\x.txt'"},
      {L"\\device\\harddiskvolume3\\x",
       "Unable to extract a native volume name from '\\device\\harddiskvolume3\\x'"},
      {L"\\Device\\HarddiskVolume9\\x", "Unable to get Dos Device Name for '\\Device\\HarddiskVolume9'"},
  };
  for (const auto& c : cases) {
    try {
      resolver.to_dos_path(c.path);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), 1168u);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(NativeNameResolverTest, VolumePrefixes) {
  const struct {
    const wchar_t* path;
    const wchar_t* volume;
  } cases[] = {
      {L"\\Device\\HarddiskVolume12\\a\\b", L"\\Device\\HarddiskVolume12"},
      // No number: the search starts at the prefix's end, so the prefix alone is the volume.
      {L"\\Device\\HarddiskVolume\\a", L"\\Device\\HarddiskVolume"},
      {L"\\Device\\HarddiskVolume1", L""},
      {L"\\Device\\Mup\\s", L"\\Device\\Mup"},
      {L"\\Device\\Mupx", L"\\Device\\Mup"},
      {L"\\Windows", L"\\Windows"},
      {L"\\Device\\CdRom0\\x", L""},
      {L"x", L""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(native_name_resolver::extract_volume(c.path), c.volume) << c.path;
}

TEST_F(NativeNameResolverTest, AResolvedVolumeKeepsItsFirstNameAndDuplicatesRaise52) {
  native_name_resolver resolver;
  EXPECT_EQ(resolver.resolve_volume(L"\\Device\\HarddiskVolume3"), L"C:");
  fs::MapVolume(L"\\Device\\HarddiskVolume3", L'D');
  EXPECT_EQ(resolver.to_dos_path(L"\\Device\\HarddiskVolume3\\y"), L"C:\\y");

  EXPECT_EQ(resolver.add_mapping(L"\\Device\\HarddiskVolume7", L"Q:"), L"Q:");
  EXPECT_EQ(resolver.to_dos_path(L"\\Device\\HarddiskVolume7\\z"), L"Q:\\z");
  try {
    resolver.add_mapping(L"\\Device\\HarddiskVolume7", L"R:");
    FAIL() << "no error";
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), 52u);
    EXPECT_NE(std::string(e.what()).find(
                  "Duplicate volume name '\\Device\\HarddiskVolume7' in the VolumeNameDosNameMap"),
              std::string::npos);
  }
  // Volume names compare case-sensitively in the map.
  EXPECT_EQ(resolver.add_mapping(L"\\Device\\harddiskvolume7", L"R:"), L"R:");
}

TEST_F(NativeNameResolverTest, AVolumeWithoutALetterIsNotResolvedAndNotKept) {
  fs::MapVolume(L"\\Device\\HarddiskVolume5", L'\0');
  native_name_resolver resolver;
  EXPECT_THROW(resolver.to_dos_path(L"\\Device\\HarddiskVolume5\\x"), error::win32exception);
  fs::MapVolume(L"\\Device\\HarddiskVolume5", L'F');
  EXPECT_EQ(resolver.to_dos_path(L"\\Device\\HarddiskVolume5\\x"), L"F:\\x");
}

TEST_F(NativeNameResolverTest, ThreadsResolvingOneVolumeGetOneAnswer) {
  native_name_resolver resolver;
  std::vector<std::wstring> answers(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < answers.size(); ++i)
    threads.emplace_back([&, i] { answers[i] = resolver.to_dos_path(L"\\Device\\HarddiskVolume3\\t"); });
  for (auto& t : threads) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, L"C:\\t");
  EXPECT_EQ(&native_name_resolver::instance(), &native_name_resolver::instance());
}

}  // namespace
