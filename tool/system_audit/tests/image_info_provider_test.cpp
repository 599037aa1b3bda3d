/*
 * Checks how image records are gathered from files: PE type, version data, digests, zone, modify
 * time and certificate text, compared with pefile, sha256sum, md5sum or openssl where these can
 * tell. Tests write files to a virtual drive C through the fs layer, then call get_image_info,
 * which collects by path, or open_image_file, which starts with the native open and takes flag
 * bits for the work wanted. The fixture puts fakes in place of two ntdll exports, and a test
 * steers the open through g_open_answer. Clock, volumes, exports and pending reads are shared by
 * the whole process, so they are reset after use.
 */
#include "tool/system_audit/image_info_provider.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/nt_open.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/module/module.h"
#include "tool/system/error.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"
#include "tool/trustee_provider/trustee_provider.h"

namespace system_audit {
namespace {

namespace fs = platform::fs;
namespace iip = image_info_provider;

// The fixture's clock stands still at this FILETIME value, so times taken from the journal can be
// compared for equality.
constexpr std::uint64_t kTime = 133600000000000000ull;

// Reads straight from the host, past the fs layer. A file that cannot be opened gives an empty
// vector, so callers check the size before relying on the bytes.
std::vector<std::uint8_t> ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns what the command wrote to standard output and drops its exit status, so a failure shows
// only as missing or odd text. The command goes through the shell, which is why callers put single
// quotes around paths.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[512];
  while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
  ::pclose(pipe);
  return out;
}

// What python3-pefile reads: machine, characteristics and subsystem.
std::array<unsigned, 3> PefileFields(const std::filesystem::path& path) {
  const std::string out = RunCommand(
      "/usr/bin/python3 -c \"import pefile,sys; p=pefile.PE(sys.argv[1], fast_load=True); "
      "print(p.FILE_HEADER.Machine, p.FILE_HEADER.Characteristics, "
      "p.OPTIONAL_HEADER.Subsystem)\" '" +
      path.string() + "'");
  // Zeroed first: if python or pefile fails there is nothing to parse and the fields stay 0. The
  // PE test asserts nonzero characteristics before it trusts the rest.
  std::array<unsigned, 3> fields{};
  std::sscanf(out.c_str(), "%u %u %u", &fields[0], &fields[1], &fields[2]);
  return fields;
}

// The native open and oplock request as the platform answers them: opens by
// NT path through CreateFileW, oplocks granted as pending requests.
NTSTATUS g_open_answer = 0;
// A nonzero g_open_answer is returned at once, without opening anything or writing the handle.
// With zero the file is really opened, and the Win32 error of a failure is turned back into the
// status that a native caller expects.
NTSTATUS FakeNtOpenFile(HANDLE* handle, DWORD access, const fs::OBJECT_ATTRIBUTES* attributes,
                        fs::IO_STATUS_BLOCK*, ULONG share, ULONG) {
  if (g_open_answer != 0) return g_open_answer;
  std::wstring path(attributes->ObjectName->Buffer, attributes->ObjectName->Length / 2);
  if (path.rfind(L"\\??\\", 0) == 0) path = path.substr(4);
  *handle = fs::CreateFileW(path, access, share, nullptr, fs::OPEN_EXISTING, 0, nullptr);
  if (*handle != INVALID_HANDLE_VALUE) return STATUS_SUCCESS;
  // A missing file and a missing folder must stay apart here: open_image_file answers the first
  // with a bare record and the second with an exception.
  switch (platform::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
      return STATUS_OBJECT_NAME_NOT_FOUND;
    case ERROR_PATH_NOT_FOUND:
      return STATUS_OBJECT_PATH_NOT_FOUND;
    default:
      return STATUS_ACCESS_DENIED;
  }
}
// An oplock request completes when the oplock breaks, so a granted one is answered with pending.
// Nothing here completes it later.
NTSTATUS FakeNtFsControlFile(HANDLE, HANDLE, void*, void*, fs::IO_STATUS_BLOCK*, ULONG, const void*,
                             ULONG, void*, ULONG) {
  return STATUS_PENDING;
}

class ImageInfoProviderTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::SetClock(std::make_shared<platform::ManualClock>(kTime));
    fs::ResetVolumesForTesting();
    std::filesystem::create_directories(drive_c());
    logger();
    g_open_answer = 0;
    // The native functions are found as exports of ntdll.dll, so registering the fakes under these
    // names is enough to route open_image_file through them.
    platform::module_testing::AddExport(L"ntdll.dll", "NtOpenFile",
                                        reinterpret_cast<platform::FARPROC>(&FakeNtOpenFile));
    platform::module_testing::AddExport(L"ntdll.dll", "NtFsControlFile",
                                        reinterpret_cast<platform::FARPROC>(&FakeNtFsControlFile));
  }
  void TearDown() override {
    // Besides the two fakes this ends what a single test leaves set, such as the kernel32 export
    // hidden in FinalPathsLoseTheirPrefix.
    platform::module_testing::ResetModules();
    fs::file_handle_testing::Reset();
    fs::ResetVolumesForTesting();
    platform::SetClock(nullptr);
    HostRootTest::TearDown();
  }

  // Writing through the fs layer, not directly to the host, leaves the journal records from which
  // modify times are read. The host path is returned for tools that run outside that layer, such
  // as pefile and sha256sum.
  std::filesystem::path Put(const std::wstring& name, const std::vector<std::uint8_t>& bytes) {
    EXPECT_EQ(fs::WriteFileBytes(L"C:\\" + name, bytes.data(), bytes.size()), ERROR_SUCCESS);
    return fs::ToHostPath(L"C:\\" + name);
  }
  static std::vector<std::uint8_t> Fixture(const char* name) {
    return ReadHostFile(std::filesystem::path(PE_FIXTURES) / name);
  }
  // The value starts with all bits set, so a get_binary_type that leaves its output alone would be
  // noticed. The tests expect 0 even where it returns false.
  static std::uint32_t Type(const std::wstring& path, bool* ok) {
    HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                  fs::OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    std::uint32_t value = 0xFFFFFFFF;
    *ok = iip::get_binary_type(file, value);
    platform::CloseHandle(file);
    return value;
  }
};

// Stores the low byte first, as PE fields are laid out: 0xAA64 becomes 64 AA. The vector is taken
// by value, so the caller's fixture stays unchanged and can be patched again.
std::vector<std::uint8_t> WithU16(std::vector<std::uint8_t> bytes, std::size_t offset,
                                  std::uint16_t value) {
  bytes[offset] = static_cast<std::uint8_t>(value);
  bytes[offset + 1] = static_cast<std::uint8_t>(value >> 8);
  return bytes;
}

// Reads the little-endian offset of the PE header from the DOS header; the image must have at
// least 64 bytes. The top byte is widened before its shift because it would otherwise be a signed
// int, and a set high bit would land in the sign.
std::uint32_t LfaNew(const std::vector<std::uint8_t>& image) {
  return image[0x3C] | image[0x3D] << 8 | image[0x3E] << 16 |
         static_cast<std::uint32_t>(image[0x3F]) << 24;
}

TEST_F(ImageInfoProviderTest, PeImagesGetCharacteristicsAndTheSubsystemBitPefileReads) {
  const auto gui32 = Fixture("app32.exe");
  const auto gui64 = Fixture("app64.exe");
  struct Case {
    const wchar_t* name;
    std::vector<std::uint8_t> bytes;
  };
  // Offsets count from the PE signature. The machine field is at 4; the subsystem is at 92, that
  // is 4 bytes of signature, 20 of COFF header and 68 into the optional header, in 32-bit and
  // 64-bit images alike.
  const Case cases[] = {
      {L"gui32.exe", gui32},
      {L"console64.exe", WithU16(gui64, LfaNew(gui64) + 92, 3)},
      {L"native32.sys", WithU16(gui32, LfaNew(gui32) + 92, 1)},
      {L"efi64.efi", WithU16(gui64, LfaNew(gui64) + 92, 10)},
      {L"arm64.exe", WithU16(gui64, LfaNew(gui64) + 4, 0xAA64)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    const auto host = Put(c.name, c.bytes);
    const auto [machine, characteristics, subsystem] = PefileFields(host);
    ASSERT_NE(characteristics, 0u) << "pefile could not read the image";
    // Only x86 (0x14C) and x64 (0x8664) images get a subsystem bit on top of their
    // characteristics; for another machine the characteristics stand alone.
    const std::uint32_t expected =
        machine == 0x14C || machine == 0x8664
            ? combine_type_flag(static_cast<std::uint16_t>(subsystem),
                                static_cast<std::uint16_t>(characteristics))
            : characteristics;
    bool ok = false;
    EXPECT_EQ(Type(std::wstring(L"C:\\") + c.name, &ok), expected);
    EXPECT_TRUE(ok);
  }
  bool ok = false;
  // The loop's expectation goes through combine_type_flag, so a mistake in that function would
  // cancel out there. These literal values catch it: 0x20000 marks the GUI image, 0x40000 the
  // console one, and the ARM64 image has neither.
  EXPECT_EQ(Type(L"C:\\gui32.exe", &ok), 0x030Eu | 0x20000u);
  EXPECT_EQ(Type(L"C:\\console64.exe", &ok), 0x022Eu | 0x40000u);
  EXPECT_EQ(Type(L"C:\\arm64.exe", &ok), 0x022Eu);
}

TEST_F(ImageInfoProviderTest, OtherFilesAndDamagedHeaders) {
  const auto elf = ReadHostFile("/bin/true");
  ASSERT_GT(elf.size(), 64u);
  auto elf_mismatch = elf;
  // Byte 6 of an ELF file is its identification version, which is 1 in a valid file. With 7 the
  // file counts as no known type, yet the read itself still succeeds.
  elf_mismatch[6] = 7;
  // The bytes F0 FF FF 7F give an offset of 0x7FFFFFF0: far past the end of the file but still
  // positive as a signed 32-bit number, so a check for negative offsets alone would not stop it.
  auto far_header = Fixture("app32.exe");
  // e_lfanew beyond the end of the file.
  far_header[0x3C] = 0xF0, far_header[0x3D] = 0xFF, far_header[0x3E] = 0xFF,
  far_header[0x3F] = 0x7F;
  auto header_at_end = Fixture("app32.exe");
  // The PE header lies in the last 8 bytes: too short for the COFF header.
  const std::uint32_t last = static_cast<std::uint32_t>(header_at_end.size() - 8);
  // Only the two low bytes of the offset are patched, which relies on the fixture being smaller
  // than 64 KiB.
  header_at_end[0x3C] = static_cast<std::uint8_t>(last),
  header_at_end[0x3D] = static_cast<std::uint8_t>(last >> 8);
  auto big_lfanew = Fixture("app64.exe");
  // The PE header moved beyond the first 8 KiB read.
  const std::uint32_t lfanew = LfaNew(big_lfanew);
  // Keeps the 64-byte DOS header, pads with zeros up to offset 9000 and appends 512 bytes starting
  // at the PE signature. Since 9000 is above 8192, the header has to be fetched by a further read.
  std::vector<std::uint8_t> moved(big_lfanew.begin(), big_lfanew.begin() + 64);
  moved.resize(9000, 0);
  moved.insert(moved.end(), big_lfanew.begin() + lfanew, big_lfanew.begin() + lfanew + 512);
  moved[0x3C] = static_cast<std::uint8_t>(9000), moved[0x3D] = static_cast<std::uint8_t>(9000 >> 8);
  moved[0x3E] = 0, moved[0x3F] = 0;
  // One 512-byte DOS page (e_cblp 0, e_cp 1).
  moved[2] = moved[3] = 0;
  // By these fields the DOS part claims 512 bytes while the PE header lies at 9000. The type is
  // still expected, so that claimed size must not act as a limit for the header's offset.
  moved[4] = 1, moved[5] = 0;
  struct Case {
    const wchar_t* name;
    std::vector<std::uint8_t> bytes;
    bool ok;
    std::uint32_t type;
  };
  // The ok column separates unreadable from unrecognised. Only the 63-byte file, one byte short of
  // a DOS header, makes the call fail; text, a damaged ELF and bad header offsets succeed with
  // type 0.
  const Case cases[] = {
      {L"elf", elf, true, kElfBinaryType},
      {L"elf-version", elf_mismatch, true, 0},
      {L"text.txt", std::vector<std::uint8_t>(100, 'a'), true, 0},
      {L"short.bin", std::vector<std::uint8_t>(63, 'M'), false, 0},
      {L"far.exe", far_header, true, 0},
      {L"end.exe", header_at_end, true, 0},
      {L"moved.exe", moved, true, 0x022Eu | 0x20000u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.name));
    Put(c.name, c.bytes);
    // Starts as the opposite of the expected result, so the comparison fails unless the call
    // really sets it.
    bool ok = !c.ok;
    EXPECT_EQ(Type(std::wstring(L"C:\\") + c.name, &ok), c.type);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST_F(ImageInfoProviderTest, ImageInfoOfAFixtureHasItsVersionDigestsAndTimes) {
  const auto bytes = Fixture("app64.exe");
  const auto host = Put(L"app.exe", bytes);
  const image_info info = iip::get_image_info(L"C:\\app.exe", false);
  EXPECT_EQ(info.file_path(), L"C:\\app.exe");
  EXPECT_EQ(info.file_size(), bytes.size());
  EXPECT_EQ(info.pe_type(), 0x022Eu | 0x20000u);
  EXPECT_EQ(info.product_name(), L"Velta Fixtures");
  EXPECT_EQ(info.vendor_name(), L"Velta Test Makers");
  EXPECT_EQ(info.file_description(), L"A fixture image");
  EXPECT_EQ(info.original_file_name(), L"app.exe");
  EXPECT_EQ(info.file_version_string(), L"1.2.3.4");
  EXPECT_EQ(info.product_version_string(), L"5.6.7.8");
  EXPECT_EQ(info.file_version(), 0x0001000200030004ull);
  EXPECT_EQ(info.product_version(), 0x0005000600070008ull);
  // The tools print the digest first and the file name after it, hence the cut at 64 and 32 hex
  // digits. They print lower case while to_hex gives upper case, so their text is converted before
  // the comparison.
  const std::string sha = RunCommand("sha256sum '" + host.string() + "'").substr(0, 64);
  const std::string md5 = RunCommand("md5sum '" + host.string() + "'").substr(0, 32);
  EXPECT_EQ(platform::WideToUtf8(tool::crypt::to_hex(info.image_hash_sha256())),
            platform::WideToUtf8(platform::ToUpper(platform::Utf8ToWide(sha))));
  EXPECT_EQ(platform::WideToUtf8(tool::crypt::to_hex(info.image_hash_md5())),
            platform::WideToUtf8(platform::ToUpper(platform::Utf8ToWide(md5))));
  // The image hash covers the path together with the content digest, so the same bytes under
  // another path get another hash.
  EXPECT_EQ(info.image_hash(), tool::crypt::get_hash_provider()->salted_sha256(
                                   L"C:\\app.exe", info.image_hash_sha256()));
  // Written through the file layer: the journal's close record gives the modify time.
  EXPECT_EQ(info.last_modify_time(), kTime);
  EXPECT_NE(info.last_write_time(), 0u);
  EXPECT_NE(info.file_attributes(), 0u);
  EXPECT_EQ(info.zone_id(), 0);
  // Collecting by path throws for a missing file, unlike open_image_file, which returns a record
  // with the path and its hash.
  EXPECT_THROW(iip::get_image_info(L"C:\\missing.exe", false), error::win32exception);
}

TEST_F(ImageInfoProviderTest, TheCloseRecordAtAUsnAndItsLimits) {
  Put(L"tool.exe", Fixture("app32.exe"));
  HANDLE file = fs::CreateFileW(L"C:\\tool.exe", fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  std::uint64_t time = 0;
  DWORD reason = 0;
  ASSERT_TRUE(iip::detailed::is_image_modified(L"C:\\tool.exe", file, time, reason));
  EXPECT_EQ(time, kTime);
  // Reasons add up in the journal from the first change until the file is closed, so the close
  // record still carries the extension caused by the write.
  EXPECT_TRUE(reason & fs::USN_REASON_CLOSE);
  EXPECT_TRUE(reason & fs::USN_REASON_DATA_EXTEND);
  fs::USN_JOURNAL_DATA_V0 data{};
  ASSERT_EQ(fs::QueryUsnJournal(L'C', &data), ERROR_SUCCESS);
  // Large enough for the 60 bytes before the name in a version 2 USN record plus a name of 255
  // two-byte characters, 570 bytes in all. The record's USN is the 8-byte field at offset 24.
  std::uint8_t record[600] = {};
  DWORD returned = 0;
  ASSERT_TRUE(fs::DeviceIoControl(file, fs::FSCTL_READ_FILE_USN_DATA, nullptr, 0, record,
                                  sizeof(record), &returned, nullptr));
  std::int64_t usn = 0;
  std::memcpy(&usn, record + 24, 8);
  platform::CloseHandle(file);

  // Cleared so that the values checked next cannot be left over from the handle-based call above.
  time = 0, reason = 0;
  EXPECT_TRUE(iip::is_image_modified(L"C:\\tool.exe", usn, time, reason));
  EXPECT_EQ(time, kTime);
  // A USN not above FirstUsn, and UNC paths, give false.
  EXPECT_FALSE(iip::is_image_modified(L"C:\\tool.exe", data.FirstUsn, time, reason));
  EXPECT_FALSE(iip::is_image_modified(L"\\\\?\\UNC\\server\\share\\tool.exe", usn, time, reason));
  EXPECT_FALSE(iip::is_image_modified(L"UNC\\server\\share\\tool.exe", usn, time, reason));
  // A USN that is no close record's: the journal was read, the outputs stay.
  time = 1, reason = 1;
  // True means that the journal could be read, not that a matching record was found. A caller that
  // needs to know has to preset the outputs and see whether they changed, as the 1 does here.
  EXPECT_TRUE(iip::is_image_modified(L"C:\\tool.exe", usn - 1, time, reason));
  EXPECT_EQ(time, 1u);
}

TEST_F(ImageInfoProviderTest, OpenedImagesFollowTheOplockStatusAndSizeRules) {
  // A missing file: only the path and the hash of the path.
  image_info missing = iip::open_image_file(L"C:\\missing.exe", 0x10, nullptr, nullptr);
  EXPECT_EQ(missing.file_path(), L"C:\\missing.exe");
  EXPECT_EQ(missing.image_hash(),
            tool::crypt::get_hash_provider()->salted_sha256(L"C:\\missing.exe", {}));
  EXPECT_TRUE(missing.image_hash_sha256().empty());
  EXPECT_EQ(missing.file_size(), 0u);
  // Here the folder is missing, not just the file; that status is not turned into a bare record.
  EXPECT_THROW(iip::open_image_file(L"C:\\no\\such\\dir.exe", 0x10, nullptr, nullptr),
               error::win32exception);

  // A 30 MiB file without flag 0x20: no digests, the image hash over the path alone.
  std::vector<std::uint8_t> big(30u << 20, 0);
  const auto app = Fixture("app32.exe");
  // A real PE image at the front keeps the large file recognisable as an executable; the remainder
  // is zeros.
  std::copy(app.begin(), app.end(), big.begin());
  Put(L"big.exe", big);
  const image_info large = iip::open_image_file(L"C:\\big.exe", 0x10, nullptr, nullptr);
  EXPECT_EQ(large.file_size(), big.size());
  EXPECT_TRUE(large.image_hash_md5().empty());
  EXPECT_TRUE(large.image_hash_sha256().empty());
  // With no content digest the hash equals the one a missing file of the same path would get, so
  // it says nothing about the content.
  EXPECT_EQ(large.image_hash(),
            tool::crypt::get_hash_provider()->salted_sha256(L"C:\\big.exe", {}));
  EXPECT_EQ(large.file_header(), std::vector<std::uint8_t>(big.begin(), big.begin() + 100));
  // 0x30 is 0x10 with 0x20 added, and that extra bit has the digests computed in spite of the
  // size. The small file further down gets its SHA-256 with 0x10 alone.
  const image_info hashed = iip::open_image_file(L"C:\\big.exe", 0x30, nullptr, nullptr);
  EXPECT_EQ(hashed.image_hash_sha256().size(), 32u);

  // The version resource through the caller's reader with flag 0x10 only.
  Put(L"app.exe", app);
  int reads = 0;
  // Counts its calls and returns an empty block, which stands for an image without version data.
  // The counter shows whether the caller's reader was used at all.
  const winapi::version_reader reader = [&](HANDLE) {
    ++reads;
    return std::vector<std::uint8_t>{};
  };
  const image_info plain = iip::open_image_file(L"C:\\app.exe", 0x20, nullptr, reader);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(plain.product_name(), L"");
  const image_info executable = iip::open_image_file(L"C:\\app.exe", 0x10, nullptr, reader);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(executable.product_name(), L"app.exe");  // no block: the file name
  EXPECT_EQ(executable.pe_type(), 0x030Eu | 0x20000u);
  EXPECT_EQ(executable.image_hash_sha256().size(), 32u);

  // Statuses the fallback cannot help: a non-executable is skipped, an
  // executable is opened with maximum sharing.
  g_open_answer = static_cast<NTSTATUS>(0xC0000010u);  // STATUS_INVALID_DEVICE_REQUEST
  EXPECT_THROW(iip::open_image_file(L"C:\\app.exe", 0, nullptr, nullptr), error::win32exception);
  // This second open does not pass through the fake, which would still refuse it, and so it
  // reaches the real file and its size.
  const image_info fallback = iip::open_image_file(L"C:\\app.exe", 0x10, nullptr, nullptr);
  EXPECT_EQ(fallback.file_size(), app.size());
  // A sharing violation throws even with 0x10, while a denied access gives a record without a
  // digest. Each answer stays in force until the next assignment, so the last call of the test
  // also runs with access denied.
  g_open_answer = STATUS_SHARING_VIOLATION;
  EXPECT_THROW(iip::open_image_file(L"C:\\app.exe", 0x10, nullptr, nullptr), error::win32exception);
  g_open_answer = STATUS_ACCESS_DENIED;
  EXPECT_TRUE(
      iip::open_image_file(L"C:\\app.exe", 0x10, nullptr, nullptr).image_hash_sha256().empty());
  // An empty path leaves the image hash empty, whereas a missing file still has its path hashed.
  EXPECT_EQ(iip::open_image_file(L"", 0x10, nullptr, nullptr).image_hash().size(), 0u);
}

TEST_F(ImageInfoProviderTest, AHeaderReadStillPendingAfterTheWaitIsFinishedAndNotStored) {
  Put(L"app.exe", Fixture("app32.exe"));
  // The header read stays pending past the 5000 ms wait on the test clock,
  // which a helper moves on until the call returns.
  auto clock = std::make_shared<platform::ManualClock>(kTime);
  // Takes the place of the fixture's clock, which stands still and would never reach the end of
  // the wait. TearDown removes it.
  platform::SetClock(clock);
  std::atomic<bool> done{false};
  // Steps of 100 ms on the test clock bring the 5000 ms wait to its end after about 50 rounds
  // without real waiting. The flag is atomic because the two threads share it.
  std::thread mover([&] {
    while (!done) {
      clock->Advance(std::chrono::milliseconds(100));
      std::this_thread::yield();
    }
  });
  // Switched on just around the call, so that reads elsewhere complete at once. The helper is
  // stopped and joined only afterwards, since the call needs it to get past the wait.
  fs::file_handle_testing::SetReadsPend(true);
  const image_info info = iip::open_image_file(L"C:\\app.exe", 0x20, nullptr, nullptr);
  fs::file_handle_testing::SetReadsPend(false);
  done = true;
  mover.join();
  // Not done within the wait: no header, and the read ended before its
  // buffer went (ASan would report the write into freed memory otherwise).
  EXPECT_TRUE(info.file_header().empty());
  // Only the header is given up after the wait; the digest of the content is still complete.
  EXPECT_EQ(info.image_hash_sha256().size(), 32u);
}

TEST_F(ImageInfoProviderTest, FinalPathsLoseTheirPrefix) {
  Put(L"app.exe", Fixture("app32.exe"));
  HANDLE file = fs::CreateFileW(L"c:\\APP.exe", fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(iip::get_final_path(file, L"c:\\APP.exe"), L"C:\\app.exe");
  // With this function gone the caller's path is returned as passed, wrong case included. The
  // single log line names GetMappedFileNameW, not the function hidden here.
  platform::module_testing::SetExportHidden(L"kernel32.dll", "GetFinalPathNameByHandleW", true);
  logging::testing::ScopedCapture capture("saudit");
  EXPECT_EQ(iip::get_final_path(file, L"c:\\APP.exe"), L"c:\\APP.exe");
  EXPECT_EQ(capture->Count("200 Entry point GetMappedFileNameW was not found: status=0x"), 1u);
  platform::CloseHandle(file);
}

TEST_F(ImageInfoProviderTest, ZoneIdWithoutAStreamIsZeroAndLogged) {
  Put(L"app.exe", Fixture("app32.exe"));
  logging::testing::ScopedCapture capture("saudit");
  // A missing stream is no error for the caller: the zone is 0, and the log line is the only
  // trace.
  EXPECT_EQ(iip::get_zone_id(L"C:\\app.exe"), 0);
  EXPECT_EQ(capture->Count("200 Unable to get Zone.Identifier: error=0x"), 1u);
}

// Files tagged as a browser tags downloads: the zone comes from the file's
// "Zone.Identifier" stream, which never changes the file's own bytes.
TEST_F(ImageInfoProviderTest, ZoneTaggedFilesGiveTheirStreamsZone) {
  struct Case {
    const char* what;
    // No value means that the stream is not created at all, which differs from an empty string,
    // where it exists with no bytes. Both give zone 0.
    std::optional<std::string> stream;
    std::int32_t zone;
  };
  // Puts the key 3002 bytes into the stream, so a reader that stopped after a short first block
  // would miss it.
  const std::string filler(3000, 'x');
  // Strings with embedded NULs are given their length, because construction from a plain literal
  // would end at the first NUL. In the binary case a NUL follows each letter, so the key does not
  // match byte by byte.
  const Case cases[] = {
      {"internet", "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=http://example.test/a.exe\r\n", 3},
      {"no stream", std::nullopt, 0},
      {"empty stream", "", 0},
      {"no key", "[ZoneTransfer]\r\nReferrerUrl=http://x/\r\n", 0},
      {"not a number", "[ZoneTransfer]\r\nZoneId=high\r\n", 0},
      {"binary", std::string("\xFF\xFE[\0Z\0o\0n\0e\0", 12), 0},
      {"key after a NUL", std::string("[ZoneTransfer]\0ZoneId=4", 24), 4},
      {"key far in", filler + "\r\nZoneId=2\r\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the file along with the stream of the previous case. CREATE_NEW below fails if the
    // stream still exists, and the case without a stream must not inherit one.
    fs::DeleteFile(L"C:\\app.exe");
    Put(L"app.exe", Fixture("app32.exe"));
    if (c.stream) {
      fs::File zone = fs::File::Open(L"C:\\app.exe:Zone.Identifier", fs::GENERIC_WRITE,
                                     fs::FILE_SHARE_ALL, fs::CREATE_NEW, 0);
      ASSERT_TRUE(zone);
      ASSERT_EQ(zone.Write(c.stream->data(), c.stream->size()), ERROR_SUCCESS);
    }
    EXPECT_EQ(iip::get_zone_id(L"C:\\app.exe"), c.zone);
    const image_info info = iip::get_image_info(L"C:\\app.exe", false);
    EXPECT_EQ(info.zone_id(), c.zone);
    EXPECT_EQ(info.file_size(), Fixture("app32.exe").size()) << "the file's own bytes";
    // Here the zone is requested through a flag, while get_image_info above has no such switch;
    // both ways must agree.
    const image_info opened =
        iip::open_image_file(L"C:\\app.exe", iip::kReadZoneId | 0x20, nullptr, nullptr);
    EXPECT_EQ(opened.zone_id(), c.zone);
  }
}

TEST(ZoneIdText, TheDigitsAfterZoneIdAndItsEqualsSign) {
  struct Case {
    std::string text;
    std::int32_t zone;
  };
  // A NUL right after the equals sign ends the value and gives 0, although a NUL before the key
  // does not stop the search for it. That literal is split in two because \0 followed by 3 would
  // be read as one octal escape.
  const Case cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nReferrerUrl=http://x/\r\n", 3},
      {"[ZoneTransfer]\r\nZoneId = 4", 4},
      {"[ZoneTransfer]\r\nReferrerUrl=http://x/\r\n", 0},
      {"[ZoneTransfer]\r\nzoneid=3\r\n", 0},  // the key is case-sensitive
      {"ZoneId", 0},
      {"ZoneId=\r\n\r\n2", 2},  // white space after "=" is skipped whole
      {std::string("ZoneId=\0"
                   "3",
                   9),
       0},
      {"ZoneId=-1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(iip::zone_id_from_text(c.text), c.zone) << c.text;
}

TEST(CertificateChainsText, NoChainsGiveAnEmptyMember) {
  tool::crypt::cert_info info;
  // Without chains the member is an empty string, not an empty array; with chains, as in the next
  // test, it is an array.
  EXPECT_EQ(iip::certificate_chains_text(info), L"{\"certificateChains\":\"\"}");
}

TEST(CertificateChainsText, ElementsMatchWhatOpensslShows) {
  // The process id in the name keeps test runs that happen at the same time out of each other's
  // files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("chains-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string key = (dir / "k.pem").string(), der = (dir / "c.der").string();
  // The certificate is self-signed, so issuer and subject are the same, and the expected name is
  // the CN, not the organization. The serial begins with 0A to check that the leading zero
  // survives in the text.
  RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -outform DER -out '" + der +
      "' -subj '/O=Velta Test/CN=Chain Signer' -days 30 -set_serial 0x0A1B2C3D4E 2>/dev/null");
  auto bytes = ReadHostFile(der);
  ASSERT_FALSE(bytes.empty());
  const std::string fingerprint =
      RunCommand("openssl x509 -inform DER -in '" + der + "' -noout -fingerprint -sha1");
  // An openssl that does not know -dateopt prints no dates to standard output, and the validFrom
  // comparison at the end is then passed over. The directory may go only after this last command
  // has read the file.
  const std::string dates =
      RunCommand("openssl x509 -inform DER -in '" + der +
                 "' -noout -startdate -enddate -dateopt iso_8601 2>/dev/null");
  std::filesystem::remove_all(dir);

  tool::crypt::cert_info info;
  // A chain that is not embedded is expected to appear as chainType "2" in the text.
  info.embedded = false;
  info.chain = std::make_shared<std::vector<tool::crypt::certificate_der>>(
      std::vector<tool::crypt::certificate_der>{bytes});
  const std::string text = platform::WideToUtf8(iip::certificate_chains_text(info));
  EXPECT_NE(text.find("{\"certificateChains\":[{\"chainType\":\"2\",\"certificateChain\":[{"
                      "\"issuerName\":\"Chain Signer\",\"subjectName\":\"Chain Signer\","
                      "\"certificateSerialNumber\":\"0a1b2c3d4e\",\"thumbprintAlgorithm\":\"Sha1\","
                      "\"thumbprintContent\":\""),
            std::string::npos)
      << text;
  std::string sha1;
  // openssl prints the fingerprint as upper-case pairs with colons, after an equals sign. Keeping
  // the hex digits in lower case turns AB:CD into abcd, the form used in the text.
  for (char c : fingerprint.substr(fingerprint.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) sha1 += static_cast<char>(std::tolower(c));
  EXPECT_NE(text.find("\"thumbprintContent\":\"" + sha1 + "\""), std::string::npos) << text;
  // iso_8601 dates read "2026-12-17 19:00:00Z"; ours put a T between.
  if (dates.find("notBefore=") != std::string::npos && dates.find(' ') != std::string::npos) {
    // Skips the 10 characters of "notBefore=" and takes the 20 of the date. Position 10 is the
    // blank between day and time, which becomes the T.
    std::string from = dates.substr(dates.find("notBefore=") + 10, 20);
    from[10] = 'T';
    EXPECT_NE(text.find("\"validFrom\":\"" + from + "\""), std::string::npos) << text << dates;
  }
  // Only the century is compared, since the end date moves with the day of the test run.
  EXPECT_NE(text.find("\"validTo\":\"20"), std::string::npos);
}

}  // namespace
}  // namespace system_audit
