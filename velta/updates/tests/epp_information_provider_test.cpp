#include "velta/updates/epp_information_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/msi/products.h"

namespace VELTA::BL {
namespace {

constexpr const wchar_t* kFirstUpgrade = L"{3C5B7E91-4A2D-4F86-B1E7-5D90C2A4F613}";
constexpr const wchar_t* kSecondUpgrade = L"{6D2F0A48-91C3-4B57-8E0D-A7B4316C92E5}";
constexpr const wchar_t* kProductA = L"{11111111-0000-0000-0000-00000000000A}";
constexpr const wchar_t* kProductB = L"{22222222-0000-0000-0000-00000000000B}";

// The product's shell: "omsinfo <report>" copies the prepared report to the
// Windows path it is given and exits with the prepared code.
constexpr const char kShell[] =
    "#!/bin/sh\n"
    "while [ $# -gt 0 ] && [ \"$1\" != omsinfo ]; do shift; done\n"
    "[ \"$1\" = omsinfo ] || exit 3\n"
    "p=$(printf '%s' \"$2\" | sed -e \"s|^[Cc]:|$VELTA_HOST_ROOT/c|\" -e 's|\\\\|/|g')\n"
    "cp \"$VELTA_HOST_ROOT/c/report.bin\" \"$p\"\n"
    "exit $(cat \"$VELTA_HOST_ROOT/c/exit_code\")\n";

class EppInformationProviderTest : public platform::testing::HostRootTest {
 protected:
  void Install(const wchar_t* product, const wchar_t* upgrade, const std::wstring& version) {
    platform::msi::testing::SetProductInfo(product, {{L"UpgradeCode", upgrade},
                                                     {L"VersionString", version},
                                                     {L"InstallLocation", L"C:\\Jorv Agent\\"}});
  }
  void PrepareShell(const std::vector<std::uint8_t>& report, int exit_code = 0) {
    const auto folder = drive_c() / "Jorv Agent";
    std::filesystem::create_directories(folder);
    const auto shell = folder / "zanshell.exe";
    std::ofstream(shell, std::ios::binary) << kShell;
    std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
    std::ofstream(drive_c() / "report.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(report.data()),
               static_cast<std::streamsize>(report.size()));
    std::ofstream(drive_c() / "exit_code") << exit_code;
  }
  static std::vector<std::uint8_t> Utf16Report(const std::wstring& json) {
    std::vector<std::uint8_t> bytes = {0xFF, 0xFE};
    const auto body = platform::Utf16LeEncode(json);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }
  static std::int64_t LocalTime(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
    SYSTEMTIME st{};
    st.wYear = y, st.wMonth = mo, st.wDay = d, st.wHour = h, st.wMinute = mi, st.wSecond = s;
    const auto utc = platform::LocalFileTimeToFileTime(*platform::SystemTimeToFileTime(st));
    return platform::FileTimeToUnixSeconds(utc) * 10000000;
  }
  std::size_t TempFiles() {
    std::size_t n = 0;
    std::error_code error;
    for (const auto& e : std::filesystem::recursive_directory_iterator(drive_c(), error))
      if (e.is_regular_file() && e.path().parent_path().filename() == "Temp") ++n;
    return n;
  }
};

TEST_F(EppInformationProviderTest, NoProductGivesNoRecord) {
  EXPECT_TRUE(EppInformationProvider().empty());
}

TEST_F(EppInformationProviderTest, ReportFillsTheRecord) {
  Install(kProductA, kFirstUpgrade, L"2.1.0.77");
  PrepareShell(Utf16Report(
      L"{\"Signature\":{\"Version\":\"2024-01-02 03:04:05\",\"Last update date\":\"Never\"},"
      L"\"Status\":{\"Real time protection\":\"Running (Suspended)\"},\"Other\":1}"));
  const auto records = EppInformationProvider();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, L"JORV");
  EXPECT_EQ(records[0].version, L"2.1.0.77");
  EXPECT_EQ(records[0].bases_version, LocalTime(2024, 1, 2, 3, 4, 5));
  EXPECT_FALSE(records[0].last_update);
  EXPECT_EQ(records[0].real_time_protection, 2);
  // The report file is gone.
  EXPECT_EQ(TempFiles(), 0u);
}

TEST_F(EppInformationProviderTest, FirstUpgradeCodeWinsAndFailuresKeepTheInstallerData) {
  Install(kProductB, kSecondUpgrade, L"second");
  Install(kProductA, kFirstUpgrade, L"first");
  struct Case {
    std::vector<std::uint8_t> report;
    int exit_code;
  } cases[] = {
      // UTF-8 without the UTF-16 mark.
      {{'{', '"', 'S', 't', 'a', 't', 'u', 's', '"', ':', '{', '}', '}'}, 0},
      {Utf16Report(L"{\"Status\":{\"Real time protection\":\"Running\"}}"), 5},
      {Utf16Report(L"not json"), 0},
  };
  for (const auto& c : cases) {
    PrepareShell(c.report, c.exit_code);
    const auto records = EppInformationProvider();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].version, L"first");
    EXPECT_EQ(records[0].real_time_protection, 0);
    EXPECT_FALSE(records[0].bases_version);
  }
  platform::msi::testing::RemoveProductInfo(kProductA);
  PrepareShell(Utf16Report(L"{}"));
  const auto records = EppInformationProvider();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].version, L"second");
}

// The report is read only as the file the product wrote: no link to
// another file, nothing above 1 MiB.
TEST_F(EppInformationProviderTest, TheReportIsAPlainFileOfAtMostOneMebibyte) {
  const auto write = [](const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, bytes.data(), bytes.size()), ERROR_SUCCESS);
  };
  platform::fs::CreateDirectories(L"C:\\reports\\");
  const auto small = Utf16Report(L"{}");
  write(L"C:\\reports\\plain.txt", small);
  EXPECT_EQ(GetJorvProductInfo(L"C:\\reports\\plain.txt"), L"{}");
  std::filesystem::create_symlink(platform::fs::ToHostPath(L"C:\\reports\\plain.txt"),
                                  platform::fs::ToHostPath(L"C:\\reports\\link.txt"));
  EXPECT_EQ(GetJorvProductInfo(L"C:\\reports\\link.txt"), L"");
  auto at_bound = Utf16Report(L"");
  at_bound.resize(kMaxJorvReport, 0x20);
  write(L"C:\\reports\\bound.txt", at_bound);
  EXPECT_FALSE(GetJorvProductInfo(L"C:\\reports\\bound.txt").empty());
  at_bound.resize(kMaxJorvReport + 2, 0x20);
  write(L"C:\\reports\\large.txt", at_bound);
  EXPECT_EQ(GetJorvProductInfo(L"C:\\reports\\large.txt"), L"");
}

TEST(RealTimeProtectionStateTest, FirstWordInOrder) {
  struct Case {
    const wchar_t* text;
    std::int32_t state;
  } cases[] = {{L"Running", 2}, {L"Suspended, Starting", 1},
               {L"Stopped", 4}, {L"Suspended", 3},
               {L"running", 0}, {L"", 0}};
  for (const auto& c : cases) EXPECT_EQ(RealTimeProtectionState(c.text), c.state) << c.text;
}

}  // namespace
}  // namespace VELTA::BL
