#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_open.h"
#include "platform/module/kernel32.h"
#include "platform/module/module.h"
#include "platform/threading/sync.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/qvcomm_internal.h"
#include "velta/qvcomm/qvcomm_utils.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/sensor_driver_fixture.h"

namespace {

namespace fs = platform::fs;

constexpr HRESULT kInvalidParameter = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002u);
constexpr HRESULT kOplockNotGranted = static_cast<HRESULT>(0x8007012Cu);
constexpr DWORD kReadDataEaAttributes = 0x89;

// Files in a host root; the library's build and resolved routines back to the
// system's afterwards.
class QvcommOpenTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Data");
    std::ofstream(drive_c() / "Data" / "Sample.bin") << "sample";
  }
  void TearDown() override {
    for (HANDLE h : handles_) platform::CloseHandle(h);
    fs::nt_open_testing::Reset();
    platform::module_testing::ResetModules();
    qvcomm::SetBuildNumberForTesting(0);
    qvcomm::ResetResolvedRoutinesForTesting();
    HostRootTest::TearDown();
  }
  void UseBuild(DWORD build) {
    qvcomm::SetBuildNumberForTesting(build);
    qvcomm::ResetResolvedRoutinesForTesting();
  }
  HRESULT Oplocked(const wchar_t* path, DWORD access = kReadDataEaAttributes, DWORD case_flag = 0,
                   HANDLE* out = nullptr) {
    HANDLE h = nullptr;
    const HRESULT hr =
        QvcommOpenFileOplocked(&h, path, access, fs::FILE_SHARE_ALL, case_flag, nullptr);
    if (SUCCEEDED(hr)) handles_.push_back(h);
    if (out) *out = h;
    return hr;
  }
  static bool HoldsLease(HANDLE h) {
    auto file = fs::FileFromHandle(h);
    return file && ::fcntl(file->descriptor(), F_GETLEASE) == F_RDLCK;
  }

  std::vector<HANDLE> handles_;
};

std::wstring Text(const fs::UNICODE_STRING& s) {
  return std::wstring(s.Buffer, s.Length / 2);
}

TEST_F(QvcommOpenTest, NativePathsStayAndDosPathsAreConverted) {
  for (const wchar_t* path : {L"\\??\\C:\\Data\\Sample.bin", L"\\??\\c:\\x",
                              L"\\DEVICE\\HarddiskVolume1\\x", L"\\device\\harddiskvolume1\\x"}) {
    fs::UNICODE_STRING nt;
    bool allocated = true;
    ASSERT_EQ(QvcommDosPathToNtPath(path, &nt, &allocated), STATUS_SUCCESS);
    EXPECT_FALSE(allocated);
    EXPECT_EQ(nt.Buffer, path) << "used as it stands";
    EXPECT_EQ(Text(nt), path);
  }
  fs::UNICODE_STRING nt;
  bool allocated = false;
  ASSERT_EQ(QvcommDosPathToNtPath(L"c:\\Data\\Sample.bin", &nt, &allocated), STATUS_SUCCESS);
  EXPECT_TRUE(allocated);
  EXPECT_EQ(Text(nt), L"\\??\\C:\\Data\\Sample.bin");
  fs::RtlFreeUnicodeString(&nt);

  const std::wstring too_long(0x8000, L'a');
  EXPECT_EQ(QvcommDosPathToNtPath(too_long.c_str(), &nt, &allocated), STATUS_OBJECT_NAME_INVALID);
  const std::wstring longest = L"C:\\" + std::wstring(0x7FFF - 3, L'a');
  EXPECT_NE(QvcommDosPathToNtPath(longest.c_str(), &nt, &allocated), STATUS_OBJECT_NAME_INVALID);
  if (allocated) fs::RtlFreeUnicodeString(&nt);

  // Before build 3790, or without the status form, the older routine answers
  // a bare failure.
  EXPECT_EQ(QvcommDosPathToNtPath(L"C:\\bad|name", &nt, &allocated), STATUS_OBJECT_NAME_INVALID);
  UseBuild(2600);
  EXPECT_EQ(QvcommDosPathToNtPath(L"C:\\bad|name", &nt, &allocated), STATUS_UNSUCCESSFUL);
  UseBuild(19041);
  platform::module_testing::SetExportHidden(L"ntdll.dll", "RtlDosPathNameToNtPathName_U_WithStatus",
                                            true);
  EXPECT_EQ(QvcommDosPathToNtPath(L"C:\\bad|name", &nt, &allocated), STATUS_UNSUCCESSFUL);
}

TEST_F(QvcommOpenTest, ResolvedRoutinesAreCachedOnce) {
  std::atomic<void*> cache{nullptr};
  int fallback = 0;
  UseBuild(2600);
  EXPECT_EQ(QvcommResolveNtdllFunction(&cache, L"ntdll.dll", "NtOpenFile", &fallback, 3790),
            &fallback);
  // Stored: a later build changes nothing.
  UseBuild(19041);
  EXPECT_EQ(QvcommResolveNtdllFunction(&cache, L"ntdll.dll", "NtOpenFile", &fallback, 3790),
            &fallback);
  std::atomic<void*> fresh{nullptr};
  void* exported = reinterpret_cast<void*>(
      platform::GetProcAddress(platform::GetModuleHandle(L"ntdll.dll"), "NtOpenFile"));
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(QvcommResolveNtdllFunction(&fresh, L"ntdll.dll", "NtOpenFile", &fallback, 3790),
            exported);
  std::atomic<void*> missing{nullptr};
  EXPECT_EQ(QvcommResolveNtdllFunction(&missing, L"ntdll.dll", "NoSuchExport", &fallback, 0),
            &fallback);
}

TEST_F(QvcommOpenTest, PlainOpenArgumentsAndCase) {
  HANDLE h = nullptr;
  EXPECT_EQ(QvcommOpenFile(&h, L"", 0x80, 0, 0), kInvalidParameter);
  EXPECT_EQ(QvcommOpenFile(&h, nullptr, 0x80, 0, 0), kInvalidParameter);
  EXPECT_EQ(QvcommOpenFile(&h, L"C:\\Data\\Sample.bin", 0x80, 0, 4), kInvalidParameter);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(QvcommOpenFile(&h, L"C:\\Data\\Missing.bin", 0x80, 0, 0), kFileNotFound);
  EXPECT_EQ(QvcommOpenFile(&h, L"C:\\Data", 0x80, 0, 0), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
      << "folders are refused";
  // Case-sensitive lookup with bit 0x1.
  EXPECT_EQ(QvcommOpenFile(&h, L"C:\\DATA\\sample.BIN", 0x80, 0, 1), kFileNotFound);
  ASSERT_EQ(QvcommOpenFile(&h, L"C:\\DATA\\sample.BIN", 0x80, 0, 0), S_OK);
  handles_.push_back(h);
  // With SYNCHRONIZE the handle is synchronous: no oplock can be asked on it.
  HANDLE sync = nullptr;
  ASSERT_EQ(QvcommOpenFile(&sync, L"\\??\\C:\\Data\\Sample.bin", 0x100001, fs::FILE_SHARE_ALL, 0),
            S_OK);
  handles_.push_back(sync);
  fs::IO_STATUS_BLOCK status;
  std::uint8_t output[24];
  const fs::REQUEST_OPLOCK_INPUT_BUFFER input{1, 12, 3, 1};
  EXPECT_EQ(fs::NtFsControlFile(sync, nullptr, nullptr, nullptr, &status, fs::FSCTL_REQUEST_OPLOCK,
                                &input, 12, output, 24),
            fs::STATUS_OPLOCK_NOT_GRANTED);
}

TEST_F(QvcommOpenTest, OplockedOpenRefusesWritingAccessBeforeAnyOpen) {
  EXPECT_EQ(Oplocked(L"C:\\Data\\Sample.bin"), S_OK);
  const DWORD refused[] = {0x100089, 0x2, 0x10, 0x100, 0x40000, 0x80000, 0x10000000, 0x40000000};
  for (const DWORD access : refused) {
    // A missing file shows that nothing was opened.
    EXPECT_EQ(Oplocked(L"C:\\Data\\Missing.bin", access), kInvalidParameter) << std::hex << access;
  }
  EXPECT_EQ(Oplocked(L"", 0x89), kInvalidParameter);
  EXPECT_EQ(Oplocked(L"C:\\Data\\Sample.bin", 0x89, 2), kInvalidParameter);
  EXPECT_EQ(Oplocked(L"C:\\DATA\\sample.bin", 0x89, 1), kFileNotFound);
  EXPECT_EQ(fs::nt_open_testing::OplockRequestCount(), 1);
}

TEST_F(QvcommOpenTest, AWriterInAnotherProcessWaitsUntilTheOplockedHandleCloses) {
  HANDLE broken = platform::threading::CreateEvent(true, false);
  HANDLE h = nullptr;
  ASSERT_EQ(
      QvcommOpenFileOplocked(&h, L"C:\\Data\\Sample.bin", 0x89, fs::FILE_SHARE_ALL, 0, broken),
      S_OK);
  handles_.push_back(h);
  if (!HoldsLease(h)) {
    platform::CloseHandle(broken);
    GTEST_SKIP() << "the host file system grants no lease";
  }
  // Other readers are never held up.
  HANDLE reader = nullptr;
  ASSERT_EQ(QvcommOpenFile(&reader, L"C:\\Data\\Sample.bin", 0x80000000, fs::FILE_SHARE_ALL, 0),
            S_OK);
  platform::CloseHandle(reader);

  // A shell appending to the file: its open waits for the oplock's holder.
  const std::string host = (drive_c() / "Data" / "Sample.bin").string();
  const std::string script = "printf more >> '" + host + "'";
  const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // The break completes the request and signals the caller's event.
  ASSERT_EQ(platform::threading::WaitForSingleObject(broken, 20000),
            platform::threading::WAIT_OBJECT_0);
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the writer got in before the close";
  platform::CloseHandle(h);
  handles_.erase(std::find(handles_.begin(), handles_.end(), h));
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::ifstream in(drive_c() / "Data" / "Sample.bin");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "samplemore");
  platform::CloseHandle(broken);
}

TEST_F(QvcommOpenTest, RetryTableFollowsTheBuild) {
  const struct {
    DWORD build;
    NTSTATUS answer;
    HRESULT expected;
    int requests;
  } cases[] = {
      // Windows 7: the refused oplock open is retried plainly, the oplock
      // still requested.
      {7601, fs::STATUS_OPLOCK_NOT_GRANTED, S_OK, 1},
      {7601, fs::STATUS_CANNOT_BREAK_OPLOCK, S_OK, 1},
      {7601, STATUS_ACCESS_DENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), 0},
      // Windows 8 and later: final.
      {9200, fs::STATUS_OPLOCK_NOT_GRANTED, kOplockNotGranted, 0},
      {19041, fs::STATUS_OPLOCK_NOT_GRANTED, kOplockNotGranted, 0},
      // A file system without the option: opened, no oplock requested.
      {7601, STATUS_INVALID_PARAMETER, S_OK, 0},
      {19041, STATUS_INVALID_PARAMETER, S_OK, 0},
      // Before Windows 7 there is no option and no request.
      {6001, fs::STATUS_OPLOCK_NOT_GRANTED, S_OK, 0},
  };
  for (const auto& c : cases) {
    UseBuild(c.build);
    fs::nt_open_testing::Reset();
    fs::nt_open_testing::SetOplockOpenAnswer(c.answer);
    EXPECT_EQ(Oplocked(L"C:\\Data\\Sample.bin"), c.expected)
        << c.build << " " << std::hex << c.answer;
    EXPECT_EQ(fs::nt_open_testing::OplockRequestCount(), c.requests)
        << c.build << " " << std::hex << c.answer;
    for (HANDLE h : handles_) platform::CloseHandle(h);
    handles_.clear();
  }
}

TEST_F(QvcommOpenTest, StreamListsByPath) {
  for (const DWORD flags : {0u, 1u, 2u, 3u}) {
    QvcommStreamList* list = nullptr;
    const wchar_t* path = (flags & 1) ? L"C:\\Data\\Sample.bin" : L"c:\\data\\SAMPLE.bin";
    ASSERT_EQ(QvcommQueryFileStreams(path, flags, &list), S_OK) << flags;
    const auto* block = reinterpret_cast<const std::uint8_t*>(list);
    std::uint32_t words[3];
    std::memcpy(words, block, sizeof words);
    EXPECT_EQ(words[0], 1u);
    EXPECT_EQ(words[1], 14u);
    EXPECT_EQ(words[2], 12u);
    EXPECT_EQ(QvcommFreeFileStreams(list), S_OK);
  }
  QvcommStreamList* list = nullptr;
  EXPECT_EQ(QvcommQueryFileStreams(L"C:\\Data\\Sample.bin", 4, &list), E_INVALIDARG);
  EXPECT_EQ(QvcommQueryFileStreams(L"C:\\Data\\Sample.bin", 0, nullptr), E_INVALIDARG);
  EXPECT_EQ(QvcommQueryFileStreams(L"C:\\Data\\Missing.bin", 0, &list), kFileNotFound);
  // The attribute-only open shares nothing yet disturbs no one: a file held
  // open without sharing is listed, and a writer gets in while the list's
  // handle would be open (it is closed at once).
  HANDLE w = platform::fs::CreateFileW(L"C:\\Data\\Sample.bin", fs::GENERIC_WRITE, 0, nullptr,
                                       fs::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  for (const DWORD flags : {0u, 2u}) {
    ASSERT_EQ(QvcommQueryFileStreams(L"C:\\Data\\Sample.bin", flags, &list), S_OK);
    QvcommFreeFileStreams(list);
  }
  platform::CloseHandle(w);
  QvcommDataFile* data = nullptr;
  ASSERT_EQ(QvcommOpenDataFile(&data, L"C:\\Data\\Sample.bin", 2), S_OK);
  w = platform::fs::CreateFileW(L"C:\\Data\\Sample.bin", fs::GENERIC_WRITE, 0, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(w, INVALID_HANDLE_VALUE);
  platform::CloseHandle(w);
  EXPECT_EQ(QvcommCloseDataFile(data), S_OK);
}

TEST_F(QvcommOpenTest, DataFileRecords) {
  QvcommDataFile* file = nullptr;
  EXPECT_EQ(QvcommOpenDataFile(nullptr, L"C:\\Data\\Sample.bin", 0), E_INVALIDARG);
  EXPECT_EQ(QvcommOpenDataFile(&file, L"C:\\Data\\Sample.bin", 4), E_INVALIDARG);
  EXPECT_EQ(QvcommOpenDataFile(&file, L"C:\\Data\\Missing.bin", 0), kFileNotFound);
  EXPECT_EQ(file, nullptr);
  for (const DWORD flags : {0u, 2u}) {
    ASSERT_EQ(QvcommOpenDataFile(&file, L"C:\\Data\\Sample.bin", flags), S_OK);
    EXPECT_EQ(file->tag, kQvcommDataFileTag);
    EXPECT_EQ(file->state.load(), flags == 0 ? kQvcommDataFileOplocked : 0u);
    EXPECT_EQ(QvcommValidateDataFile(file), S_OK);
    HANDLE handle = file->file;
    ASSERT_EQ(QvcommCloseDataFile(file), S_OK);
    EXPECT_EQ(fs::FileFromHandle(handle), nullptr) << "the handle is closed";
  }
  EXPECT_EQ(QvcommValidateDataFile(nullptr), E_INVALIDARG);
  QvcommDataFile wrong;
  wrong.tag = 0x12345678;
  wrong.file = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_EQ(QvcommValidateDataFile(&wrong), E_HANDLE);
  wrong.tag = kQvcommDataFileTag;
  wrong.file = nullptr;
  EXPECT_EQ(QvcommValidateDataFile(&wrong), E_HANDLE);
  // A close racing another sees the closing bit.
  wrong.file = reinterpret_cast<HANDLE>(0x1234);
  wrong.state = kQvcommDataFileClosing;
  EXPECT_EQ(QvcommCloseDataFile(&wrong), QVCOMM_E_DELETING_OBJECT);
}

TEST(QvcommCodeIntegrityTest, OptionsAndTheUserModeBit) {
  DWORD options = 99;
  bool enabled = true;
  ASSERT_EQ(QvcommQueryCodeIntegrityOptions(&options), S_OK);
  EXPECT_EQ(options, 0u);
  ASSERT_EQ(QvcommIsUserModeCodeIntegrityEnabled(&enabled), S_OK);
  EXPECT_FALSE(enabled);
  for (const auto& [set, expected] : {std::pair{0x4u, true}, {0x5u, true}, {0x1u, false}}) {
    platform::ntdll::ntdll_testing::SetCodeIntegrityOptions(set);
    ASSERT_EQ(QvcommQueryCodeIntegrityOptions(&options), S_OK);
    EXPECT_EQ(options, set);
    ASSERT_EQ(QvcommIsUserModeCodeIntegrityEnabled(&enabled), S_OK);
    EXPECT_EQ(enabled, expected);
  }
  platform::ntdll::ntdll_testing::SetCodeIntegrityOptions(0);
  EXPECT_EQ(QvcommQueryCodeIntegrityOptions(nullptr), E_INVALIDARG);
}

class QvcommDataSectionTest : public qvcomm::testing::SensorDriverTest {
 protected:
  void SetUp() override {
    SensorDriverTest::SetUp();
    ASSERT_EQ(QvcommConnectCommandPort(&client_), S_OK);
    file_.tag = kQvcommDataFileTag;
    file_.file = reinterpret_cast<HANDLE>(0x1234);
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(QvcommDisconnect(client_), S_OK);
    }
    SensorDriverTest::TearDown();
  }
  std::vector<std::uint8_t> LastInput() {
    auto commands = driver_->commands();
    return commands.empty() ? std::vector<std::uint8_t>{} : commands.back().input;
  }

  QvcommClient* client_ = nullptr;
  QvcommDataFile file_;
};

TEST_F(QvcommDataSectionTest, SectionInformationSendsCommand36AndWantsFortyEightBytes) {
  const auto golden = qvcomm::testing::LoadCommandTable("data_file_commands.txt");
  std::vector<std::uint8_t> reply(48);
  for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
  driver_->Script(36, STATUS_SUCCESS, reply);
  std::uint8_t buffer[64] = {};
  DWORD length = 0;
  ASSERT_EQ(QvcommQueryDataSectionInformation(client_, &file_, buffer, sizeof buffer, &length),
            S_OK);
  EXPECT_EQ(LastInput(), golden.at("query_data_section_information"));
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(std::memcmp(buffer, reply.data(), 48), 0);
  EXPECT_EQ(file_.state.load(), kQvcommDataFileSectionQueried);

  driver_->ClearCommands();
  EXPECT_EQ(QvcommQueryDataSectionInformation(client_, &file_, nullptr, 48, &length),
            QVCOMM_E_INVALID_USER_BUFFER);
  EXPECT_EQ(QvcommQueryDataSectionInformation(client_, &file_, buffer, 47, &length),
            QVCOMM_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QvcommQueryDataSectionInformation(client_, nullptr, buffer, 48, &length), E_INVALIDARG);
  EXPECT_EQ(QvcommQueryDataSectionInformation(nullptr, &file_, buffer, 48, &length), E_INVALIDARG);
  EXPECT_TRUE(driver_->commands().empty()) << "refused before sending";

  file_.state = 0;
  driver_->Script(36, STATUS_SUCCESS, std::vector<std::uint8_t>(40));
  EXPECT_EQ(QvcommQueryDataSectionInformation(client_, &file_, buffer, sizeof buffer, &length),
            QVCOMM_E_INVALID_DATA);
  EXPECT_EQ(file_.state.load(), 0u);
}

TEST_F(QvcommDataSectionTest, MappingSendsCommand35WithTheValue) {
  const auto golden = qvcomm::testing::LoadCommandTable("data_file_commands.txt");
  const std::uint64_t value = 0x1122334455667788ull;
  std::uint8_t buffer[32] = {};
  DWORD length = 99;
  // Size 0: nothing is sent.
  ASSERT_EQ(QvcommMapDataSection(client_, &file_, &value, 0, buffer, &length), S_OK);
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(driver_->commands().empty());
  EXPECT_EQ(QvcommMapDataSection(client_, &file_, nullptr, 8, buffer, &length), E_INVALIDARG);
  EXPECT_EQ(QvcommMapDataSection(client_, &file_, &value, 8, nullptr, &length),
            QVCOMM_E_INVALID_USER_BUFFER);
  EXPECT_TRUE(driver_->commands().empty());

  driver_->Script(35, STATUS_SUCCESS, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  ASSERT_EQ(QvcommMapDataSection(client_, &file_, &value, sizeof buffer, buffer, &length), S_OK);
  EXPECT_EQ(LastInput(), golden.at("map_data_section"));
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(buffer[11], 12);
  EXPECT_EQ(file_.state.load(), kQvcommDataFileSectionMapped);

  driver_->Script(35, STATUS_ACCESS_DENIED);
  EXPECT_EQ(QvcommMapDataSection(client_, &file_, &value, sizeof buffer, buffer, &length),
            HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
}

// The read of a data section at a file offset is command 35 with the offset
// as its value; the driver's end of file comes back with 38 in the low bits.
TEST_F(QvcommDataSectionTest, AReadAtAnOffsetIsTheMappingWithTheOffset) {
  const auto golden = qvcomm::testing::LoadCommandTable("data_file_commands.txt");
  std::uint8_t buffer[32] = {};
  DWORD read = 99;
  ASSERT_EQ(QvcommReadDataSection(client_, &file_, 0x1122334455667788ull, buffer, 0, &read), S_OK);
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(driver_->commands().empty());
  EXPECT_EQ(QvcommReadDataSection(client_, &file_, 0, buffer, sizeof buffer, nullptr), E_INVALIDARG);
  driver_->Script(35, STATUS_SUCCESS, {1, 2, 3});
  ASSERT_EQ(
      QvcommReadDataSection(client_, &file_, 0x1122334455667788ull, buffer, sizeof buffer, &read),
      S_OK);
  EXPECT_EQ(LastInput(), golden.at("map_data_section"));
  EXPECT_EQ(read, 3u);
  driver_->Script(35, STATUS_END_OF_FILE);
  const HRESULT end = QvcommReadDataSection(client_, &file_, 64, buffer, sizeof buffer, &read);
  EXPECT_EQ(end, HRESULT_FROM_WIN32(38));
  EXPECT_EQ(read, 0u);
  EXPECT_EQ(QvcommFreeList(nullptr), E_INVALIDARG);
  EXPECT_EQ(QvcommOpenDataSection(L"C:\\x", 4, nullptr), E_INVALIDARG);
}

}  // namespace
