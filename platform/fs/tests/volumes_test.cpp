/*
 * Exercises the volume and handle side of a Win32-style file layer: enumerating volumes,
 * translating between GUID paths, device names and drive letters, querying volume information, and
 * opening files by reference. The tests share a fixture that rebuilds the volume table before a
 * test body and resets it afterwards, so expected counts and letters come from its setup. Query
 * results land in raw byte buffers, which small readers decode at fixed offsets, so the tests pin
 * the binary layout as well as the values.
 */
#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/fs/volume_info.h"
#include "platform/fs/volumes.h"

namespace platform::fs {
namespace {

constexpr DWORD kSynchronize = 0x00100000u;  // SYNCHRONIZE

// Maps four volumes on top of HarddiskVolume1, which holds C: without being mapped here, giving
// the five that the enumeration test counts. A volume added to SetUp must also be added to that
// count.
class VolumesTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The reset comes before the mappings; run after them, it would discard the table just built.
    ResetVolumesForTesting();
    MapVolume(L"\\Device\\HarddiskVolume2", L'D', FileSystemKind::kFat32);
    // A null letter leaves this volume reachable by device name and GUID path but not through a
    // drive letter.
    MapVolume(L"\\Device\\HarddiskVolume3", L'\0', FileSystemKind::kNtfs);
    MapVolume(L"\\Device\\HarddiskVolume4", L'R', FileSystemKind::kRaw);
    MapVolume(L"\\Device\\CdRom0", L'E', FileSystemKind::kFat32);
    std::filesystem::create_directories(drive_c());
  }
  void TearDown() override {
    ResetVolumesForTesting();
    HostRootTest::TearDown();
  }

  // Returns the volume names in enumeration order, or an empty vector if the search cannot start.
  // The do loop is needed because FindFirstVolumeW already delivers the first name.
  static std::vector<std::wstring> AllVolumes() {
    std::vector<std::wstring> out;
    wchar_t name[261];
    HANDLE find = FindFirstVolumeW(name, 261);
    if (find == INVALID_HANDLE_VALUE) return out;
    do out.emplace_back(name);
    while (FindNextVolumeW(find, name, 261));
    // The error must be read before FindVolumeClose, since a later call may replace it. This code
    // tells a finished enumeration from one that failed midway.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindVolumeClose(find));
    return out;
  }
};

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The value is read in host byte order.
std::uint32_t U32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
std::uint64_t U64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

TEST_F(VolumesTest, EveryVolumeHasAStableGuidPathAndItsDeviceAndDosName) {
  const auto names = AllVolumes();
  ASSERT_EQ(names.size(), 5u);
  // A second enumeration must give the same names in the same order.
  EXPECT_EQ(names, AllVolumes());
  struct Case {
    const wchar_t* device;
    const wchar_t* dos;  // null: no letter
    UINT type;
  };
  const Case cases[] = {
      {L"\\Device\\CdRom0", L"E:", DRIVE_CDROM},
      {L"\\Device\\HarddiskVolume1", L"C:", DRIVE_FIXED},
      {L"\\Device\\HarddiskVolume2", L"D:", DRIVE_FIXED},
      {L"\\Device\\HarddiskVolume3", nullptr, DRIVE_NO_ROOT_DIR},
      {L"\\Device\\HarddiskVolume4", L"R:", DRIVE_FIXED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.device));
    const std::wstring guid_path = VolumeGuidPath(c.device);
    EXPECT_NE(std::find(names.begin(), names.end(), guid_path), names.end());
    ASSERT_EQ(guid_path.substr(0, 11), L"\\\\?\\Volume{");
    ASSERT_EQ(guid_path.back(), L'\\');
    // QueryDosDeviceW of the name without "\\?\" and its backslash.
    const std::wstring volume_name = guid_path.substr(4, guid_path.size() - 5);
    wchar_t device[261] = {};
    ASSERT_GT(QueryDosDeviceW(volume_name.c_str(), device, 261), 0u);
    EXPECT_EQ(std::wstring(device), c.device);
    wchar_t dos[261] = {};
    const HRESULT hr = FilterGetDosName(device, dos, 261);
    if (c.dos) {
      ASSERT_EQ(hr, 0);
      EXPECT_EQ(std::wstring(dos), c.dos);
      EXPECT_EQ(GetDriveTypeW(dos), c.type);
    } else {
      EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // The volume without a letter still counts as a fixed drive when asked for by GUID path.
    EXPECT_EQ(GetDriveTypeW(guid_path.c_str()), c.dos ? c.type : DRIVE_FIXED);
  }
  EXPECT_EQ(GetDriveTypeW(L"Q:\\"), DRIVE_NO_ROOT_DIR);
  wchar_t device[261];
  ASSERT_GT(QueryDosDeviceW(L"C:", device, 261), 0u);
  EXPECT_EQ(std::wstring(device), L"\\Device\\HarddiskVolume1");
  // The device name has 23 characters, so 24 would hold it with one terminator. QueryDosDeviceW
  // returns a list closed by a further null and therefore needs 25.
  EXPECT_EQ(QueryDosDeviceW(L"C:", device, 24), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(QueryDosDeviceW(L"Q:", device, 261), 0u);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(VolumesTest, ANameThatDoesNotFitIsRefused) {
  // Far too short: the "\\?\Volume{" prefix takes 11 characters and the GUID text another 36.
  wchar_t name[20];
  EXPECT_EQ(FindFirstVolumeW(name, 20), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(VolumesTest, VolumeQueriesGiveKindsSizesAndSerial) {
  struct Case {
    const wchar_t* device;
    const wchar_t* file_system;
  };
  const Case cases[] = {{L"\\Device\\HarddiskVolume1", L"NTFS"},
                        {L"\\Device\\HarddiskVolume2", L"FAT32"},
                        {L"\\Device\\HarddiskVolume3", L"NTFS"},
                        {L"\\Device\\HarddiskVolume4", L"RAW"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.device));
    std::wstring path = VolumeGuidPath(c.device);
    // Without the trailing backslash the path names the volume itself; with it, the path would
    // name the root directory.
    path.pop_back();
    HANDLE volume = CreateFileW(path, kSynchronize | FILE_READ_DATA, FILE_SHARE_ALL, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(volume, INVALID_HANDLE_VALUE);
    std::uint8_t buffer[4096] = {};
    IO_STATUS_BLOCK io;
    ASSERT_EQ(NtQueryVolumeInformationFile(volume, &io, buffer, sizeof(buffer),
                                           FileFsAttributeInformation),
              STATUS_SUCCESS);
    // The name length sits at offset 8, in bytes, and the name follows at 12. "NTFS" takes 8
    // bytes, so Information is 20; "FAT32" takes 10, giving 22.
    const std::uint32_t name_bytes = U32(buffer + 8);
    EXPECT_EQ(io.Information, 12u + name_bytes);
    EXPECT_EQ(Utf16LeDecode(buffer + 12, name_bytes), c.file_system);
    EXPECT_EQ(U32(buffer + 4), 255u);
    EXPECT_EQ((U32(buffer) & 0x02000000u) != 0, std::wstring(c.file_system) == L"NTFS");

    ASSERT_EQ(
        NtQueryVolumeInformationFile(volume, &io, buffer, sizeof(buffer), FileFsSizeInformation),
        STATUS_SUCCESS);
    struct statvfs st {};
    // Sizes are expected from the host file system under the test root, so the mapped volumes
    // report the same figures whatever their kind.
    ASSERT_EQ(::statvfs(host_root().c_str(), &st), 0);
    EXPECT_EQ(U64(buffer), st.f_blocks);
    EXPECT_EQ(U32(buffer + 20), 512u);
    // Sectors per unit times 512 must give the host's block size; a 4096-byte block means 8
    // sectors.
    EXPECT_EQ(std::uint64_t{U32(buffer + 16)} * 512u, st.f_frsize);

    ASSERT_EQ(
        NtQueryVolumeInformationFile(volume, &io, buffer, sizeof(buffer), FileFsVolumeInformation),
        STATUS_SUCCESS);
    EXPECT_NE(U64(buffer), 0u);       // creation time
    EXPECT_EQ(U32(buffer + 12), 0u);  // no label
    // The label starts at offset 18, so 17 bytes cannot hold the fixed part. That is a length
    // mismatch, unlike a cut name, which gives an overflow status with partial data.
    EXPECT_EQ(NtQueryVolumeInformationFile(volume, &io, buffer, 17, FileFsVolumeInformation),
              STATUS_INFO_LENGTH_MISMATCH);
    EXPECT_EQ(NtQueryVolumeInformationFile(volume, &io, buffer, sizeof(buffer), 7),
              STATUS_INVALID_INFO_CLASS);
    CloseHandle(volume);
  }
}

TEST_F(VolumesTest, SerialsEqualGetVolumeInformationAndACutNameOverflows) {
  HANDLE volume =
      CreateFileW(L"\\\\?\\C:", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(volume, INVALID_HANDLE_VALUE);
  std::uint8_t buffer[64] = {};
  IO_STATUS_BLOCK io;
  ASSERT_EQ(
      NtQueryVolumeInformationFile(volume, &io, buffer, sizeof(buffer), FileFsVolumeInformation),
      STATUS_SUCCESS);
  DWORD serial = 0;
  ASSERT_TRUE(GetVolumeInformationW(L"C:\\", nullptr, &serial, nullptr, nullptr, nullptr));
  EXPECT_EQ(U32(buffer + 8), serial);
  // "NTFS" needs 8 bytes behind the 12-byte header: 14 bytes hold one character.
  EXPECT_EQ(NtQueryVolumeInformationFile(volume, &io, buffer, 14, FileFsAttributeInformation),
            STATUS_BUFFER_OVERFLOW);
  // The length field reports the 2 bytes actually stored, not the 8 the full name needs, so a
  // reader stays inside the 14 bytes returned.
  EXPECT_EQ(U32(buffer + 8), 2u);
  EXPECT_EQ(io.Information, 14u);
  CloseHandle(volume);
}

TEST_F(VolumesTest, OpenFileByIdFindsTheFileOfAReference) {
  ASSERT_EQ(CreateDirectories(L"C:\\Dir\\Sub"), ERROR_SUCCESS);
  const char data[] = "by id";
  ASSERT_EQ(WriteFileBytes(L"C:\\Dir\\Sub\\a.exe", data, 5), ERROR_SUCCESS);
  const std::uint64_t reference = FileReferenceOf(ToHostPath(L"C:\\Dir\\Sub\\a.exe"));
  ASSERT_NE(reference, 0u);
  HANDLE volume =
      CreateFileW(L"\\\\?\\C:", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  // The 8-byte reference must work under both id types. For the wider extended id, the empty
  // initializer leaves the remaining bytes zero.
  for (DWORD type : {FileIdType, ExtendedFileIdType}) {
    FILE_ID_DESCRIPTOR id{sizeof(FILE_ID_DESCRIPTOR), type, {}};
    std::memcpy(id.Id, &reference, 8);
    HANDLE file = OpenFileById(volume, &id, kSynchronize | FILE_READ_DATA, FILE_SHARE_ALL, nullptr,
                               FILE_FLAG_BACKUP_SEMANTICS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::uint8_t info[268] = {};
    ASSERT_TRUE(GetFileInformationByHandleEx(file, FileNameInfo, info, sizeof(info)));
    // The reply is a 4-byte length followed by the name without its drive. Here that is 14
    // characters, or 28 bytes, so 32 bytes in total.
    EXPECT_EQ(Utf16LeDecode(info + 4, U32(info)), L"\\Dir\\Sub\\a.exe");
    // The name does not fit in 20 bytes.
    EXPECT_FALSE(GetFileInformationByHandleEx(file, FileNameInfo, info, 20));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    wchar_t final_path[261];
    // A size query counts the terminator and gives 21, while the successful call below returns 20,
    // the characters without it.
    EXPECT_EQ(GetFinalPathNameByHandleW(file, nullptr, 0, 0), 21u);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(GetFinalPathNameByHandleW(file, final_path, 261, 0), 20u);
    EXPECT_EQ(std::wstring(final_path), L"\\\\?\\C:\\Dir\\Sub\\a.exe");
    CloseHandle(file);
  }
  // Well formed, but its reference matches no file, so the open fails on lookup; the next
  // descriptor fails because its size field is not the size of the structure.
  FILE_ID_DESCRIPTOR unknown{sizeof(FILE_ID_DESCRIPTOR), FileIdType, {0x11, 0x22}};
  EXPECT_EQ(OpenFileById(volume, &unknown, GENERIC_READ, FILE_SHARE_ALL, nullptr, 0),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  FILE_ID_DESCRIPTOR bad_size{16, FileIdType, {}};
  EXPECT_EQ(OpenFileById(volume, &bad_size, GENERIC_READ, FILE_SHARE_ALL, nullptr, 0),
            INVALID_HANDLE_VALUE);
  CloseHandle(volume);
}

TEST_F(VolumesTest, BasicInformationOfAHandle) {
  ASSERT_EQ(WriteFileBytes(L"C:\\b.txt", "12345", 5), ERROR_SUCCESS);
  HANDLE file =
      CreateFileW(L"C:\\b.txt", GENERIC_READ, FILE_SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILE_BASIC_INFO info{};
  // The structure is 40 bytes with padding, so 39 is refused even though the fields themselves end
  // at 36.
  EXPECT_FALSE(GetFileInformationByHandleEx(file, FileBasicInfo, &info, 39));
  EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
  ASSERT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof(info)));
  EXPECT_GT(info.LastWriteTime, 0);
  // Holds because the file was just written and its write time was not set separately.
  EXPECT_GE(info.ChangeTime, info.LastWriteTime);
  EXPECT_NE(info.FileAttributes, 0u);
  FILETIME write{};
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &write));
  EXPECT_EQ(ToUint64(write), static_cast<std::uint64_t>(info.LastWriteTime));
  // Starts nonzero so the check below proves that GetFileSize wrote the high half.
  DWORD high = 7;
  EXPECT_EQ(GetFileSize(file, &high), 5u);
  EXPECT_EQ(high, 0u);
  CloseHandle(file);
}

}  // namespace
}  // namespace platform::fs
