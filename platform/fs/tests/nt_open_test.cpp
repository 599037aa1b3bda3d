#include "platform/fs/nt_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file_handle.h"
#include "platform/threading/sync.h"

namespace platform::fs {
namespace {

std::wstring Text(const UNICODE_STRING& s) {
  return std::wstring(s.Buffer, s.Length / 2);
}

TEST(DosPathToNtPath, FormsOfPaths) {
  const struct {
    const wchar_t* dos;
    const wchar_t* nt;
    const wchar_t* file_part;
  } cases[] = {
      {L"C:\\Windows\\notepad.exe", L"\\??\\C:\\Windows\\notepad.exe", L"notepad.exe"},
      {L"c:/a/./b/../file.txt", L"\\??\\C:\\a\\file.txt", L"file.txt"},
      {L"relative\\x.bin", L"\\??\\C:\\relative\\x.bin", L"x.bin"},
      {L"\\\\?\\D:\\kept as is", L"\\??\\D:\\kept as is", L"kept as is"},
      {L"\\\\.\\PhysicalDrive0", L"\\??\\PhysicalDrive0", L"PhysicalDrive0"},
      {L"\\\\server\\share\\f.txt", L"\\??\\UNC\\server\\share\\f.txt", L"f.txt"},
  };
  for (const auto& c : cases) {
    UNICODE_STRING nt;
    wchar_t* part = nullptr;
    ASSERT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(c.dos, &nt, &part, nullptr), STATUS_SUCCESS)
        << c.dos;
    EXPECT_EQ(Text(nt), c.nt) << c.dos;
    EXPECT_EQ(nt.MaximumLength, nt.Length + 2);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, c.file_part);
    RtlFreeUnicodeString(&nt);
    EXPECT_EQ(nt.Buffer, nullptr);
  }
  UNICODE_STRING nt;
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(L"", &nt, nullptr, nullptr),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(L"C:\\bad|name", &nt, nullptr, nullptr),
            STATUS_OBJECT_NAME_INVALID);
  EXPECT_EQ(RtlDosPathNameToNtPathName_U(L"", &nt, nullptr, nullptr), 0);
  const std::wstring too_long = L"C:\\" + std::wstring(32767, L'a');
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(too_long.c_str(), &nt, nullptr, nullptr),
            STATUS_NAME_TOO_LONG);
}

class NtOpenTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "Data" / "Sub");
    std::ofstream(drive_c() / "Data" / "File.txt") << "0123456789";
    std::ofstream(drive_c() / "Data" / "b.log") << "b";
  }
  void TearDown() override {
    for (HANDLE h : handles_) CloseHandle(h);
    HostRootTest::TearDown();
  }

  NTSTATUS Open(const std::wstring& nt_path, DWORD access, ULONG share, ULONG options, HANDLE* out,
                ULONG attributes = OBJ_CASE_INSENSITIVE) {
    std::wstring text = nt_path;
    UNICODE_STRING name;
    name.Buffer = text.data();
    name.Length = static_cast<USHORT>(text.size() * 2);
    name.MaximumLength = name.Length;
    OBJECT_ATTRIBUTES object;
    object.ObjectName = &name;
    object.Attributes = attributes;
    IO_STATUS_BLOCK status;
    HANDLE h = nullptr;
    const NTSTATUS result = NtOpenFile(&h, access, &object, &status, share, options);
    if (result >= 0) handles_.push_back(h);
    if (out) *out = h;
    return result;
  }

  std::vector<HANDLE> handles_;
};

TEST_F(NtOpenTest, OpensAndRefusals) {
  constexpr DWORD kRead = FILE_READ_ATTRIBUTES | FILE_READ_DATA;
  const struct {
    const wchar_t* path;
    ULONG options;
    ULONG attributes;
    NTSTATUS expected;
  } cases[] = {
      {L"\\??\\C:\\Data\\File.txt", FILE_NON_DIRECTORY_FILE, OBJ_CASE_INSENSITIVE, STATUS_SUCCESS},
      {L"\\??\\c:\\DATA\\file.TXT", 0, OBJ_CASE_INSENSITIVE, STATUS_SUCCESS},
      {L"\\Device\\HarddiskVolume1\\Data\\File.txt", 0, OBJ_CASE_INSENSITIVE, STATUS_SUCCESS},
      {L"\\??\\C:\\Data\\File.txt", 0, 0, STATUS_SUCCESS},
      {L"\\??\\C:\\DATA\\File.txt", 0, 0, STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\??\\C:\\Data\\missing.txt", 0, OBJ_CASE_INSENSITIVE, STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\??\\C:\\Nowhere\\x.txt", 0, OBJ_CASE_INSENSITIVE, STATUS_OBJECT_PATH_NOT_FOUND},
      {L"\\??\\C:\\Data", FILE_NON_DIRECTORY_FILE, OBJ_CASE_INSENSITIVE,
       STATUS_FILE_IS_A_DIRECTORY},
      {L"\\??\\C:\\Data\\File.txt", FILE_DIRECTORY_FILE, OBJ_CASE_INSENSITIVE,
       STATUS_NOT_A_DIRECTORY},
      {L"\\??\\C:\\Data", FILE_DIRECTORY_FILE, OBJ_CASE_INSENSITIVE, STATUS_SUCCESS},
      {L"C:\\Data\\File.txt", 0, OBJ_CASE_INSENSITIVE, STATUS_OBJECT_PATH_SYNTAX_BAD},
      {L"\\??\\UNC\\server\\share\\x", 0, OBJ_CASE_INSENSITIVE, STATUS_BAD_NETWORK_PATH},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Open(c.path, kRead, FILE_SHARE_ALL, c.options, nullptr, c.attributes), c.expected)
        << std::string(c.path, c.path + std::wcslen(c.path));
  }
  // Sharing is checked against the opens held.
  HANDLE exclusive = nullptr;
  ASSERT_EQ(Open(L"\\??\\C:\\Data\\b.log", kRead, 0, 0, &exclusive), STATUS_SUCCESS);
  EXPECT_EQ(Open(L"\\??\\C:\\Data\\b.log", kRead, FILE_SHARE_ALL, 0, nullptr),
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(NtClose(exclusive), STATUS_SUCCESS);
  handles_.erase(std::find(handles_.begin(), handles_.end(), exclusive));
  EXPECT_EQ(NtClose(exclusive), STATUS_INVALID_HANDLE);
}

bool HoldsLease(HANDLE h) {
  auto file = FileFromHandle(h);
  return file && ::fcntl(file->descriptor(), F_GETLEASE) == F_RDLCK;
}

struct OplockScratch {
  IO_STATUS_BLOCK status;
  REQUEST_OPLOCK_OUTPUT_BUFFER output;
};

NTSTATUS RequestOplock(HANDLE h, HANDLE event, OplockScratch* scratch, ULONG level = 3,
                       ULONG output_length = 24) {
  const REQUEST_OPLOCK_INPUT_BUFFER input{1, 12, level, REQUEST_OPLOCK_INPUT_FLAG_REQUEST};
  return NtFsControlFile(h, event, nullptr, nullptr, &scratch->status, FSCTL_REQUEST_OPLOCK, &input,
                         sizeof input, &scratch->output, output_length);
}

TEST_F(NtOpenTest, AWriterWaitsForTheOplockedHandleToClose) {
  HANDLE h = nullptr;
  ASSERT_EQ(Open(L"\\??\\C:\\Data\\File.txt", FILE_READ_DATA, FILE_SHARE_ALL,
                 FILE_NON_DIRECTORY_FILE | FILE_OPEN_REQUIRING_OPLOCK, &h),
            STATUS_SUCCESS);
  HANDLE broken = threading::CreateEvent(true, false);
  OplockScratch scratch{};
  ASSERT_EQ(RequestOplock(h, broken, &scratch), STATUS_PENDING);
  EXPECT_EQ(scratch.status.Status, STATUS_PENDING);
  if (!HoldsLease(h)) {
    CloseHandle(broken);
    GTEST_SKIP() << "the host file system grants no lease";
  }
  // A second request on the handle is refused.
  OplockScratch second{};
  EXPECT_EQ(RequestOplock(h, nullptr, &second), STATUS_OPLOCK_NOT_GRANTED);

  // Another opener that wants to write gets in only after the close.
  std::atomic<bool> opened{false};
  const std::string host = (drive_c() / "Data" / "File.txt").string();
  std::thread writer([&] {
    const int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
    opened = true;
    if (fd >= 0) ::close(fd);
  });
  // The break completes the request first.
  ASSERT_EQ(threading::WaitForSingleObject(broken, 20000), threading::WAIT_OBJECT_0);
  EXPECT_EQ(scratch.status.Status, STATUS_SUCCESS);
  EXPECT_EQ(scratch.status.Information, 24u);
  EXPECT_EQ(scratch.output.StructureVersion, 1);
  EXPECT_EQ(scratch.output.OriginalOplockLevel, 3u);
  EXPECT_EQ(scratch.output.NewOplockLevel, 0u);
  EXPECT_EQ(scratch.output.AccessMode, FILE_READ_DATA);
  EXPECT_EQ(scratch.output.ShareMode, FILE_SHARE_ALL);
  EXPECT_FALSE(opened.load());
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  handles_.erase(std::find(handles_.begin(), handles_.end(), h));
  writer.join();
  EXPECT_TRUE(opened.load());
  CloseHandle(broken);

  // An open requiring an oplock never waits on another holder's lease.
  const int holder = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::fcntl(holder, F_SETLEASE, F_WRLCK), 0);
  EXPECT_EQ(Open(L"\\??\\C:\\Data\\File.txt", FILE_READ_DATA, FILE_SHARE_ALL,
                 FILE_OPEN_REQUIRING_OPLOCK, nullptr),
            STATUS_CANNOT_BREAK_OPLOCK);
  ::fcntl(holder, F_SETLEASE, F_UNLCK);
  ::close(holder);
}

TEST_F(NtOpenTest, ClosingCompletesAPendingRequestAndRefusals) {
  HANDLE h = nullptr;
  ASSERT_EQ(Open(L"\\??\\C:\\Data\\b.log", FILE_READ_DATA, FILE_SHARE_ALL, 0, &h), STATUS_SUCCESS);
  OplockScratch scratch{};
  EXPECT_EQ(RequestOplock(h, nullptr, &scratch, 3, 23), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(RequestOplock(h, nullptr, &scratch, 7), STATUS_OPLOCK_NOT_GRANTED);
  EXPECT_EQ(RequestOplock(h, nullptr, &scratch, 2), STATUS_INVALID_PARAMETER);
  HANDLE event = threading::CreateEvent(true, false);
  ASSERT_EQ(RequestOplock(h, event, &scratch), STATUS_PENDING);
  EXPECT_EQ(NtClose(h), STATUS_SUCCESS);
  handles_.erase(std::find(handles_.begin(), handles_.end(), h));
  EXPECT_EQ(threading::WaitForSingleObject(event, 0), threading::WAIT_OBJECT_0);
  EXPECT_EQ(scratch.status.Status, STATUS_OPLOCK_HANDLE_CLOSED);
  CloseHandle(event);

  // Synchronous handles and folders take no oplock.
  HANDLE sync = nullptr, folder = nullptr;
  ASSERT_EQ(Open(L"\\??\\C:\\Data\\b.log", FILE_READ_DATA | SYNCHRONIZE, FILE_SHARE_ALL,
                 FILE_SYNCHRONOUS_IO_NONALERT, &sync),
            STATUS_SUCCESS);
  EXPECT_EQ(RequestOplock(sync, nullptr, &scratch), STATUS_OPLOCK_NOT_GRANTED);
  ASSERT_EQ(Open(L"\\??\\C:\\Data", FILE_READ_DATA, FILE_SHARE_ALL, FILE_DIRECTORY_FILE, &folder),
            STATUS_SUCCESS);
  EXPECT_EQ(RequestOplock(folder, nullptr, &scratch), STATUS_OPLOCK_NOT_GRANTED);
  const REQUEST_OPLOCK_INPUT_BUFFER input{1, 12, 3, 1};
  EXPECT_EQ(NtFsControlFile(sync, nullptr, nullptr, nullptr, &scratch.status, 0x90000, &input, 12,
                            &scratch.output, 24),
            STATUS_INVALID_DEVICE_REQUEST);
}

struct Entry {
  std::wstring name;
  std::uint32_t attributes;
  std::int64_t size;
};

// Walks the records of one answer with every offset checked.
std::vector<Entry> Records(const std::vector<std::uint8_t>& buffer, std::size_t used) {
  std::vector<Entry> entries;
  for (std::size_t at = 0;;) {
    EXPECT_LE(at + kFileDirectoryInformationHeader, used);
    EXPECT_EQ(at % 8, 0u);
    std::uint32_t next, attributes, name_length;
    std::int64_t size;
    std::memcpy(&next, &buffer[at], 4);
    std::memcpy(&size, &buffer[at + 40], 8);
    std::memcpy(&attributes, &buffer[at + 56], 4);
    std::memcpy(&name_length, &buffer[at + 60], 4);
    const std::size_t copied = std::min<std::size_t>(name_length, used - at - 64);
    std::u16string name(copied / 2, u'\0');
    std::memcpy(name.data(), &buffer[at + 64], copied);
    entries.push_back({std::wstring(name.begin(), name.end()), attributes, size});
    if (next == 0) break;
    at += next;
  }
  return entries;
}

TEST_F(NtOpenTest, FolderScanHandsOutEveryEntryInOrder) {
  HANDLE folder = CreateFileW(L"C:\\Data", FILE_READ_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  handles_.push_back(folder);
  // Without backup semantics a folder does not open.
  EXPECT_EQ(
      CreateFileW(L"C:\\Data", FILE_READ_DATA, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr),
      INVALID_HANDLE_VALUE);

  std::vector<std::uint8_t> buffer(0x1000);
  IO_STATUS_BLOCK status;
  ASSERT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 0,
                                 nullptr, 1),
            STATUS_SUCCESS);
  const auto entries = Records(buffer, status.Information);
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, L".");
  EXPECT_EQ(entries[1].name, L"..");
  EXPECT_EQ(entries[2].name, L"b.log");
  EXPECT_EQ(entries[3].name, L"File.txt");
  EXPECT_EQ(entries[3].size, 10);
  EXPECT_EQ(entries[4].name, L"Sub");
  EXPECT_TRUE(entries[4].attributes & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 0,
                                 nullptr, 0),
            STATUS_NO_MORE_FILES);

  // One at a time after a restart; a name that does not fit goes out cut.
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 1,
                                 nullptr, 1),
            STATUS_SUCCESS);
  EXPECT_EQ(Records(buffer, status.Information).size(), 1u);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(), 64 + 4,
                                 FileDirectoryInformation, 0, nullptr, 0),
            STATUS_SUCCESS);  // ".." fits exactly
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(), 64 + 4,
                                 FileDirectoryInformation, 0, nullptr, 0),
            STATUS_BUFFER_OVERFLOW);
  const auto cut = Records(buffer, status.Information);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].name, L"b.");
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(), 63,
                                 FileDirectoryInformation, 0, nullptr, 0),
            STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), 2, 0, nullptr, 0),
            STATUS_INVALID_INFO_CLASS);

  // The pattern of the first query holds for the scan.
  HANDLE logs = CreateFileW(L"C:\\Data", FILE_READ_DATA, FILE_SHARE_ALL, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(logs, INVALID_HANDLE_VALUE);
  handles_.push_back(logs);
  std::wstring pattern = L"*.LOG";
  const UNICODE_STRING name{static_cast<USHORT>(pattern.size() * 2),
                            static_cast<USHORT>(pattern.size() * 2), pattern.data()};
  ASSERT_EQ(NtQueryDirectoryFile(logs, nullptr, nullptr, nullptr, &status, buffer.data(),
                                 static_cast<ULONG>(buffer.size()), FileDirectoryInformation, 0,
                                 &name, 1),
            STATUS_SUCCESS);
  const auto matched = Records(buffer, status.Information);
  ASSERT_EQ(matched.size(), 1u);
  EXPECT_EQ(matched[0].name, L"b.log");
}

}  // namespace
}  // namespace platform::fs
