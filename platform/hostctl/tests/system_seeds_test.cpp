#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"
#include "platform/hostctl/system_seeds.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"

namespace platform::hostctl {
namespace {

using namespace platform::registry;

std::optional<std::wstring> Text(std::wstring_view key_path, std::wstring_view name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  std::wstring text;
  const LONG rc = QueryStringValue(key, name, &text);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return text;
}

std::optional<DWORD> Dword(std::wstring_view key_path, std::wstring_view name) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD value = 0;
  const LONG rc = QueryDwordValue(key, name, &value);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return std::nullopt;
  return value;
}

constexpr wchar_t kProcessor0[] = L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0";
constexpr wchar_t kBios[] = L"HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr wchar_t kCurrentVersion[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr wchar_t kProfileList[] = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

bool IsFolder(const wchar_t* windows_path) {
  auto host = platform::fs::TryToHostPath(windows_path);
  std::error_code ec;
  return host && std::filesystem::is_directory(*host, ec);
}

class SystemSeedsTest : public platform::testing::HostRootTest {};

// The program as scripts/run calls it, reading this machine.
TEST_F(SystemSeedsTest, InitLeavesWhatTheSystemInformationReaderNeeds) {
  ASSERT_EQ(std::system((std::string(HOSTCTL_PATH) + " init > /dev/null").c_str()), 0);

  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line, model;
  while (model.empty() && std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) model = line.substr(line.find(':') + 2);
  }
  const auto processor = Text(kProcessor0, L"ProcessorNameString");
  ASSERT_TRUE(processor);
  if (!model.empty()) {
    EXPECT_EQ(*processor, Utf8ToWide(model));
  }

  const bool dmi = std::ifstream("/sys/class/dmi/id/bios_vendor").good();
  for (const wchar_t* name : {L"BIOSVendor", L"BIOSVersion", L"BIOSReleaseDate"})
    EXPECT_EQ(Text(kBios, name).has_value(), dmi) << WideToUtf8(name);

  EXPECT_EQ(Text(kCurrentVersion, L"ProductName"), GetOsIdentity().product_name);
  EXPECT_EQ(Text(kCurrentVersion, L"CurrentBuildNumber"),
            std::to_wstring(GetOsIdentity().build_number));
  for (const wchar_t* name :
       {L"CurrentType", L"ProductId", L"RegisteredOwner", L"RegisteredOrganization"})
    EXPECT_TRUE(Text(kCurrentVersion, name)) << WideToUtf8(name);
  const auto installed = Dword(kCurrentVersion, L"InstallDate");
  ASSERT_TRUE(installed);
  EXPECT_NEAR(static_cast<double>(*installed),
              static_cast<double>(FileTimeToUnixSeconds(GetSystemTimeAsFileTime())), 600);

  for (const wchar_t* sid : {L"S-1-5-18", L"S-1-5-19", L"S-1-5-20"})
    EXPECT_TRUE(Text(std::wstring(kProfileList) + L"\\" + sid, L"ProfileImagePath"))
        << WideToUtf8(sid);
  for (const wchar_t* folder :
       {L"C:\\Windows\\Temp", L"C:\\Windows\\System32\\Tasks", L"C:\\Windows\\System32\\drivers",
        L"C:\\Program Files\\Common Files", L"C:\\Program Files (x86)", L"C:\\ProgramData"})
    EXPECT_TRUE(IsFolder(folder)) << WideToUtf8(folder);
  EXPECT_EQ(Text(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", L"OS"),
            L"Windows_NT");
  EXPECT_EQ(Text(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", L"ProgramFilesDir"),
            L"C:\\Program Files");
}

TEST_F(SystemSeedsTest, SeedsFromTheSourcesAndKeepsTheInstallOnASecondRun) {
  const auto folder = host_root() / "sources";
  std::filesystem::create_directories(folder / "dmi");
  std::ofstream(folder / "cpuinfo") << "processor\t: 0\nvendor_id\t: GenuineIntel\n"
                                       "cpu family\t: 6\nmodel\t\t: 85\n"
                                       "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n"
                                       "stepping\t: 4\ncpu MHz\t\t: 2095.078\n\n"
                                       "processor\t: 1\nvendor_id\t: GenuineIntel\n"
                                       "model name\t: Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz\n";
  std::ofstream(folder / "dmi" / "bios_vendor") << "SeaBIOS\n";
  std::ofstream(folder / "dmi" / "bios_version") << "1.16.2-debian-1.16.2-1\n";
  std::ofstream(folder / "dmi" / "bios_date") << "04/01/2014\n";
  SystemSources sources;
  sources.cpuinfo = folder / "cpuinfo";
  sources.dmi = folder / "dmi";
  sources.console_uid = 4321;

  ASSERT_EQ(SeedSystemInformation(sources), ERROR_SUCCESS);
  ASSERT_EQ(SeedProfilesAndFolders(sources), ERROR_SUCCESS);
  EXPECT_EQ(Text(kProcessor0, L"ProcessorNameString"), L"Intel(R) Xeon(R) Gold 6130 CPU @ 2.10GHz");
  EXPECT_EQ(Text(kProcessor0, L"Identifier"), L"Intel64 Family 6 Model 85 Stepping 4");
  EXPECT_EQ(Dword(kProcessor0, L"~MHz"), 2095u);
  EXPECT_TRUE(Text(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\1", L"ProcessorNameString"));
  EXPECT_EQ(Text(kBios, L"BIOSVendor"), L"SeaBIOS");
  EXPECT_EQ(Text(kBios, L"BIOSVersion"), L"1.16.2-debian-1.16.2-1");
  EXPECT_EQ(Text(kBios, L"BIOSReleaseDate"), L"04/01/2014");
  EXPECT_FALSE(Text(kBios, L"SystemManufacturer"));  // no such file

  const std::wstring user =
      security::ConvertSidToStringSid(security::SidFromUid(sources.console_uid));
  const auto image = Text(std::wstring(kProfileList) + L"\\" + user, L"ProfileImagePath");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->rfind(L"C:\\Users\\", 0), 0u);
  EXPECT_EQ(Text(std::wstring(kProfileList) + L"\\S-1-5-18", L"ProfileImagePath"),
            L"%systemroot%\\system32\\config\\systemprofile");
  EXPECT_TRUE(IsFolder((*image + L"\\Downloads").c_str()));
  EXPECT_TRUE(IsFolder((*image + L"\\Local Settings\\Temp").c_str()));
  EXPECT_TRUE(IsFolder(
      (*image + L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup").c_str()));

  // A second init is no new install.
  const auto id = Text(kCurrentVersion, L"ProductId");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kCurrentVersion, 0, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  ASSERT_EQ(SetDwordValue(key, L"InstallDate", 1234), ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_EQ(SeedSystemInformation(sources), ERROR_SUCCESS);
  ASSERT_EQ(SeedProfilesAndFolders(sources), ERROR_SUCCESS);
  EXPECT_EQ(Dword(kCurrentVersion, L"InstallDate"), 1234u);
  EXPECT_EQ(Text(kCurrentVersion, L"ProductId"), id);
}

}  // namespace
}  // namespace platform::hostctl
