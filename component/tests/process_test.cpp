#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "component/ozu/exception.h"
#include "component/process/constants.h"
#include "component/process/crash_handler.h"
#include "component/process/entry_points.h"
#include "component/process/environment.h"
#include "platform/base/error.h"
#include "platform/base/process_info.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/module/crash_report.h"
#include "platform/module/module.h"

namespace VELTA::BL {
namespace {

class EntryPointsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    platform::module_testing::ResetModules();
    entry_points::ReloadForTesting();
  }
};

TEST_F(EntryPointsTest, ResolvedBeforeMainWhereTheSubstituteExportsThem) {
  EXPECT_TRUE(entry_points::Kernel32().GetThreadDescription);
  EXPECT_TRUE(entry_points::Ntdll().RtlNtStatusToDosError);
  EXPECT_TRUE(entry_points::NtdllProcess().RtlNtStatusToDosError);
  EXPECT_EQ(entry_points::NtdllStatus().RtlNtStatusToDosError(STATUS_ACCESS_DENIED),
            ERROR_ACCESS_DENIED);
  EXPECT_FALSE(entry_points::NtdllProcess().NtSuspendProcess);  // not provided on this host
}

TEST_F(EntryPointsTest, MissingExportLeavesNullAndError127) {
  platform::module_testing::RemoveExport(L"kernel32.dll", "GetThreadDescription");
  entry_points::Optional<entry_points::GetThreadDescriptionFn> fn;
  fn = entry_points::Optional<entry_points::GetThreadDescriptionFn>(L"kernel32.dll",
                                                                    "GetThreadDescription");
  EXPECT_FALSE(fn);
  EXPECT_EQ(fn.Resolve(L"kernel32.dll"), ERROR_PROC_NOT_FOUND);
  entry_points::ReloadForTesting();
  EXPECT_FALSE(entry_points::Kernel32().GetThreadDescription);
  EXPECT_TRUE(entry_points::Kernel32().SetThreadDescription);
}

TEST(Constants, Values) {
  EXPECT_STREQ(constants::kUndefinedFactValue, L"%QV_UNDEF%");
  EXPECT_STREQ(constants::kBasesManifestName, L"zanbase.mft");
  EXPECT_STREQ(constants::kIsolationProfilePrefix, L"MDR_Network_Isolation_Profile_");
}

LONG PreviousFilter(platform::EXCEPTION_POINTERS*) {
  return platform::EXCEPTION_EXECUTE_HANDLER;
}

class CrashHandlerTest : public platform::testing::HostRootTest {
 protected:
  std::filesystem::path Dumps() { return drive_c() / "dumps"; }
  std::vector<std::filesystem::path> DumpFiles() {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(Dumps(), ec))
      if (e.path().extension() == ".dmp") out.push_back(e.path());
    return out;
  }
};

// The filter that was there before the service's: it must still run.
std::string g_marker;
LONG MarkingFilter(platform::EXCEPTION_POINTERS*) {
  const int fd = ::open(g_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  return platform::EXCEPTION_CONTINUE_SEARCH;
}

// A child that crashes with the handler installed; returns its pid and how it ended.
std::pair<pid_t, int> CrashChild(const std::wstring& folder, bool enabled, int signal) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    platform::SetUnhandledExceptionFilter(&MarkingFilter);
    static CrashHandler handler;
    handler.State().Configure(folder, enabled);
    ::raise(signal);
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {pid, status};
}

TEST_F(CrashHandlerTest, CrashingChildWritesItsDumpAndThePreviousFilterRuns) {
  std::filesystem::create_directories(Dumps());
  g_marker = (host_root() / "previous-ran").string();
  auto [pid, status] = CrashChild(L"C:\\dumps", true, SIGSEGV);
  ASSERT_TRUE(WIFSIGNALED(status));  // the signal's own end follows the dump
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(std::filesystem::exists(g_marker));

  const auto files = DumpFiles();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  const std::string program = platform::WideToUtf8(platform::GetModuleFileName());
  const std::string base = program.substr(program.find_last_of("\\/") + 1);
  // VELTA.3.12.1.399_MM.DD_hh.mm_<pid>.<program>.FULL.dmp
  const std::string head = "VELTA.3.12.1.399_";
  const std::string tail = "_" + std::to_string(pid) + "." + base + ".FULL.dmp";
  ASSERT_EQ(name.size(), head.size() + 11 + tail.size()) << name;
  EXPECT_EQ(name.substr(0, head.size()), head);
  EXPECT_EQ(name.substr(head.size() + 11), tail);
  const std::string when = name.substr(head.size(), 11);
  for (std::size_t i : {0u, 1u, 3u, 4u, 6u, 7u, 9u, 10u})
    EXPECT_TRUE(std::isdigit(when[i])) << when;
  EXPECT_EQ(when[2], '.');
  EXPECT_EQ(when[5], '_');
  EXPECT_EQ(when[8], '.');
  struct stat info {};
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("exception: 0xc0000005"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("registers:"), std::string::npos);
  EXPECT_NE(text.str().find("memory map:"), std::string::npos);
}

TEST_F(CrashHandlerTest, DumpsOffWriteNothingAndThePreviousFilterDecides) {
  std::filesystem::create_directories(Dumps());
  g_marker = (host_root() / "previous-ran").string();
  auto [pid, status] = CrashChild(L"C:\\dumps", false, SIGABRT);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_TRUE(std::filesystem::exists(g_marker));
  EXPECT_TRUE(DumpFiles().empty());
}

TEST_F(CrashHandlerTest, ImpersonationCallbackExceptionWritesNothing) {
  std::filesystem::create_directories(Dumps());
  auto before = platform::SetUnhandledExceptionFilter(&PreviousFilter);
  {
    CrashHandler handler;
    EXPECT_EQ(handler.Previous(), &PreviousFilter);
    handler.State().Configure(L"C:\\dumps", true);
    EXPECT_EQ(platform::RunUnhandledExceptionFilter(0xC0000710u),
              platform::EXCEPTION_EXECUTE_HANDLER);
    EXPECT_TRUE(DumpFiles().empty());
    // Another exception is dumped, and an existing dump is kept, not truncated.
    EXPECT_EQ(platform::RunUnhandledExceptionFilter(0xC000001Du),
              platform::EXCEPTION_EXECUTE_HANDLER);
    ASSERT_EQ(DumpFiles().size(), 1u);
  }
  EXPECT_EQ(platform::SetUnhandledExceptionFilter(before), &PreviousFilter);
}

TEST(CrashDumpName, LocalTimePart) {
  // 2026-01-03 09:05:59 and 2024-12-31 23:59:00 (a leap year's last day).
  EXPECT_STREQ(platform::CrashTimeText(1767431159).data(), "01.03_09.05");
  EXPECT_STREQ(platform::CrashTimeText(1735689540).data(), "12.31_23.59");
  CrashDumpState state;
  EXPECT_EQ(state.DumpName("01.03_09.05")
                .rfind("VELTA.3.12.1.399_01.03_09.05_" +
                           platform::WideToUtf8(state.ProcessIdText()) + ".",
                       0),
            0u);
}

TEST(CrashSignals, ExceptionCodes) {
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGSEGV, 0), 0xC0000005u);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGBUS, 0), 0xC0000006u);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGILL, 0), 0xC000001Du);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGFPE, FPE_INTDIV), 0xC0000094u);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGFPE, FPE_FLTDIV), 0xC0000090u);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGABRT, 0), 0x40000015u);
  EXPECT_EQ(platform::ExceptionCodeForSignal(SIGTERM, 0), 0u);
}

TEST_F(CrashHandlerTest, ProcessReportOfAnotherProcess) {
  std::filesystem::create_directories(Dumps());
  const pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_EQ(platform::WriteProcessReport(L"C:\\dumps\\child.dmp", static_cast<DWORD>(child)),
            ERROR_SUCCESS);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::ifstream in(Dumps() / "child.dmp");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("process: " + std::to_string(child)), std::string::npos);
  EXPECT_NE(text.str().find("memory map:"), std::string::npos);
  // The child is gone now: as OpenProcess would answer.
  EXPECT_EQ(platform::WriteProcessReport(L"C:\\dumps\\gone.dmp", static_cast<DWORD>(child)),
            ERROR_INVALID_PARAMETER);
}

TEST(HexGuid, BytesInTextOrderWhateverTheDecoration) {
  const std::u16string plain = u"00112233-4455-6677-8899-aabbccddeeff";
  const std::u16string braced = u"{00112233-4455-6677-8899-AABBCCDDEEFF}";
  const std::array<std::uint8_t, 16> want = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                             0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(ozu_utils::ParseHexGuid(plain.data(), plain.size()), want);
  EXPECT_EQ(ozu_utils::ParseHexGuid(braced.data(), braced.size()), want);
  struct Case {
    std::u16string text;
    const char* error;
  };
  const Case cases[] = {{u"0011223344556677889900aabbccdde", "Invalid GUID. Not enough hexes"},
                        {u"00112233445566778899aabbccddeeff00", "Invalid GUID. Too much hexes"},
                        {u"", "Invalid GUID. Not enough hexes"}};
  for (const auto& c : cases) {
    try {
      ozu_utils::ParseHexGuid(c.text.data(), c.text.size());
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(LocaleName, IsoNamesOfTheLocale) {
  EXPECT_EQ(GetLocaleName(0), L"");
  EXPECT_EQ(GetLocaleName(1033), L"en-US");
  EXPECT_EQ(GetLocaleName(1049), L"ru-RU");
  EXPECT_EQ(GetLocaleName(2057), L"en-GB");
  EXPECT_EQ(GetLocaleName(0x7777), L"");
}

TEST(SystemException, ThrowIfFailedOnlyOnFailure) {
  EXPECT_NO_THROW(ozu::throw_if_failed(0, L"fine", __FILE__, __LINE__));
  EXPECT_NO_THROW(ozu::throw_if_failed(1, L"already registered", __FILE__, __LINE__));
  try {
    ozu::throw_if_failed(static_cast<ozu::result_t>(0x80000041), L"AddServices failed.", "cloud",
                         12);
    FAIL();
  } catch (const ozu::SystemException& e) {
    EXPECT_EQ(e.GetResultCode(), static_cast<ozu::result_t>(0x80000041));
  }
}

TEST(DummyModule, TimeoutsAndThread) {
  DummyModule module;
  EXPECT_EQ(module.shutdown_timeout_ms, 5000u);
  EXPECT_EQ(module.pause_ms, 1000u);
  EXPECT_NE(module.thread_id, 0u);
}

}  // namespace
}  // namespace VELTA::BL
