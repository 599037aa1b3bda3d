// The get-file task on real files of a host root: by path and in a folder,
// hashes checked against what md5sum and sha256sum compute, size limits,
// shares copied to a payload file, files another process holds copied
// through the sensor driver's port, and the events of its
// final state.
#include "velta/tasks/get_file_task.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <cwctype>
#include <filesystem>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/environment.h"
#include "platform/base/guid.h"
#include "platform/base/testing/child_process.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/file_handle.h"
#include "platform/kernel/runtime.h"
#include "platform/security/token.h"
#include "settings/tasks/task_results.h"
#include "settings/tasks/task_settings.h"
#include "tool/system/wow64.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"
#include "velta/tasks/file_functions.h"
#include "velta/tasks/tests/response_task_fixture.h"
#include "velta/tasks/tests/task_log_capture.h"

namespace VELTA::BL {
namespace {

using Settings::GetFileResult;
using Settings::GetFileSettings;
using Settings::TaskHashAlgorithm;

using testing::ToolDigest;

std::vector<std::uint8_t> Sha256(const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

// The file's identifier computed here: SHA-256 of the file's SHA-256 followed
// by the path's UTF-16LE bytes, its first 16 bytes as a GUID.
std::wstring ExpectedUuid(const std::vector<std::uint8_t>& contents, const std::wstring& path) {
  std::vector<std::uint8_t> keyed = Sha256(contents);
  for (char16_t unit : platform::ToUtf16(path)) {
    keyed.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    keyed.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  const auto u = Sha256(keyed);
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[3],
                u[2], u[1], u[0], u[5], u[4], u[7], u[6], u[8], u[9], u[10], u[11], u[12], u[13],
                u[14], u[15]);
  return platform::Utf8ToWide(text);
}

std::vector<std::uint8_t> Pattern(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 31) ^ (i >> 9));
  return bytes;
}

class GetFileTaskTest : public testing::ResponseTaskTest {
 protected:
  testing::Outcome<GetFileResult> Get(const GetFileSettings& settings, std::int32_t category = 2) {
    return RunTask<GetFileTask, GetFileResult>(settings, category);
  }
  static GetFileSettings Ask(const std::wstring& path, const std::wstring& hash = L"",
                             TaskHashAlgorithm algorithm = TaskHashAlgorithm::Sha256,
                             std::uint64_t limit = 0) {
    GetFileSettings s;
    s.Path = path;
    s.Hash = hash;
    s.HashAlgorithm = algorithm;
    s.MaxFileSize = limit;
    return s;
  }
  void WriteBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
    Write(path, std::string(bytes.begin(), bytes.end()));
  }
  // The ".payload" files left in the temporary folder.
  std::vector<std::filesystem::path> Payloads() {
    std::vector<std::filesystem::path> found;
    const auto folder = platform::fs::ToHostPath(winapi::get_temp_path());
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec))
      if (e.path().extension() == ".payload") found.push_back(e.path());
    return found;
  }
  static void ExpectEnd(const testing::Outcome<GetFileResult>& o, int state, std::uint32_t code,
                        const std::wstring& comment, const char* what = "") {
    EXPECT_EQ(o.state, state) << what;
    EXPECT_EQ(o.result.SystemErrorCode, code) << what;
    EXPECT_EQ(o.result.Comment, comment) << what;
  }
};

// The file-mode cases: digests in either case, the size limit at its edge,
// a missing file and paths that name no file of a disk.
TEST_F(GetFileTaskTest, FileModeChecksHashAndSizeAndReturnsTheFileInPlace) {
  const std::wstring path = L"C:\\src\\report.bin";
  const auto contents = Pattern(5000);
  WriteBytes(path, contents);
  const std::wstring sha = ToolDigest("sha256sum", path);
  const std::wstring md5 = ToolDigest("md5sum", path);
  ASSERT_EQ(sha.size(), 64u);
  ASSERT_EQ(md5.size(), 32u);
  const struct {
    const char* what;
    GetFileSettings settings;
    int state;
    std::uint32_t code;
    const wchar_t* comment;
  } cases[] = {
      {"no hash", Ask(path), 9, 0, L"file retrieved"},
      {"upper-case SHA-256", Ask(path, sha, TaskHashAlgorithm::Sha256), 9, 0, L"file retrieved"},
      {"upper-case MD5", Ask(path, md5, TaskHashAlgorithm::Md5), 9, 0, L"file retrieved"},
      {"no algorithm is SHA-256", Ask(path, sha, TaskHashAlgorithm::None), 9, 0, L"file retrieved"},
      {"MD5 asked as SHA-256", Ask(path, md5, TaskHashAlgorithm::Sha256), 8, 1168,
       L"file hash does not match"},
      {"limit equal to the size", Ask(path, L"", TaskHashAlgorithm::None, 5000), 9, 0,
       L"file retrieved"},
      {"limit one byte less", Ask(path, L"", TaskHashAlgorithm::None, 4999), 8, 223,
       L"failed to retrieve a file"},
      {"missing file", Ask(L"C:\\src\\missing.bin"), 8, 2, L"failed to retrieve a file"},
      {"missing folder", Ask(L"C:\\nowhere\\missing.bin"), 8, 3, L"failed to retrieve a file"},
      {"device path", Ask(L"\\\\.\\C:\\src\\report.bin"), 8, 87, L"failed to retrieve a file"},
      {"object-manager path", Ask(L"\\??\\C:\\src\\report.bin"), 8, 87,
       L"failed to retrieve a file"},
      {"relative path", Ask(L"src\\report.bin"), 8, 87, L"failed to retrieve a file"},
  };
  for (const auto& c : cases) {
    const auto o = Get(c.settings);
    ExpectEnd(o, c.state, c.code, c.comment, c.what);
    if (c.state == 9) {
      EXPECT_EQ(o.result.Path, path) << c.what;
      EXPECT_EQ(o.result.TemporaryPath, L"") << c.what;
      EXPECT_EQ(o.result.UUID, ExpectedUuid(contents, path)) << c.what;
    }
  }
  EXPECT_TRUE(Payloads().empty());
}

TEST_F(GetFileTaskTest, FolderModeTakesTheFirstFileOfTheHashAndNeverSubfolders) {
  WriteBytes(L"C:\\src\\a.bin", Pattern(10));
  WriteBytes(L"C:\\src\\b.bin", Pattern(20));
  std::filesystem::create_directories(drive_c() / "src" / "sub");
  WriteBytes(L"C:\\src\\sub\\deep.bin", Pattern(30));
  const std::wstring b_hash = ToolDigest("sha256sum", L"C:\\src\\b.bin");
  const std::wstring deep_hash = ToolDigest("md5sum", L"C:\\src\\sub\\deep.bin");

  const auto found = Get(Ask(L"C:\\src", b_hash));
  ExpectEnd(found, 9, 0, L"file found and retrieved");
  EXPECT_EQ(found.result.Path, L"C:\\src\\b.bin");
  EXPECT_EQ(found.result.TemporaryPath, L"");
  EXPECT_EQ(found.result.UUID, ExpectedUuid(Pattern(20), L"C:\\src\\b.bin"));

  ExpectEnd(Get(Ask(L"C:\\src\\", deep_hash, TaskHashAlgorithm::Md5)), 8, 1168,
            L"no matches have found", "only in a subfolder");
  const struct {
    const char* what;
    GetFileSettings settings;
    std::int32_t category;
    const char* back_trace;
  } refused[] = {
      {"the central server's task", Ask(L"C:\\src", b_hash), 4,
       "task's schema violation: directory path specified"},
      {"no hash", Ask(L"C:\\src"), 2, "file hash is required"},
  };
  for (const auto& r : refused) {
    const auto o = Get(r.settings, r.category);
    ExpectEnd(o, 8, 160, L"failed to retrieve a file", r.what);
    EXPECT_NE(o.result.BackTrace.find(r.back_trace), std::string::npos) << o.result.BackTrace;
  }
}

// A file on a share is copied to a hidden payload file in the temporary
// folder, which stays for the uploader; a mismatch leaves none.
TEST_F(GetFileTaskTest, ANetworkFileIsCopiedToAPayloadThatStaysOnlyOnSuccess) {
  std::filesystem::create_directories(host_root() / "unc" / "server" / "share");
  const std::wstring path = L"\\\\server\\share\\n.txt";
  Write(path, "network contents");
  const auto o = Get(Ask(path));
  ExpectEnd(o, 9, 0, L"file retrieved");
  EXPECT_EQ(o.result.Path, path);
  ASSERT_EQ(Payloads().size(), 1u);
  const std::wstring temp = winapi::get_temp_path();
  EXPECT_EQ(o.result.TemporaryPath.substr(0, temp.size()), temp);
  EXPECT_EQ(o.result.TemporaryPath.substr(o.result.TemporaryPath.size() - 8), L".payload");
  EXPECT_EQ(Contents(o.result.TemporaryPath), "network contents");
  EXPECT_EQ(o.result.UUID,
            ExpectedUuid(std::vector<std::uint8_t>{'n', 'e', 't', 'w', 'o', 'r', 'k', ' ', 'c',
                                                   'o', 'n', 't', 'e', 'n', 't', 's'},
                         path));
  std::filesystem::remove(platform::fs::ToHostPath(o.result.TemporaryPath));
  ExpectEnd(Get(Ask(path, std::wstring(64, L'0'))), 8, 1168, L"file hash does not match");
  EXPECT_TRUE(Payloads().empty());
}

// Event 53 names the retrieved file, 54 the asked path with the error, for
// every category; without an event notifier the final state is committed all
// the same.
TEST_F(GetFileTaskTest, TheFinalStateWritesItsEventAndIsCommittedWithoutANotifier) {
  Write(L"C:\\src\\e.txt", "e");
  Get(Ask(L"C:\\src\\e.txt"), 4);
  Get(Ask(L"C:\\src\\gone.txt"));
  EXPECT_EQ(services_->audit.Lines(),
            (std::vector<std::wstring>{L"53 C:\\src\\e.txt 0", L"54 C:\\src\\gone.txt 2"}));
  services_->no_event_notifier = true;
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  ExpectEnd(Get(Ask(L"C:\\src\\e.txt")), 9, 0, L"file retrieved", "without a notifier");
  ExpectEnd(Get(Ask(L"C:\\src\\gone.txt")), 8, 2, L"failed to retrieve a file",
            "failed without a notifier");
  EXPECT_EQ(log->Count("Task events were not written: "), 2u);
}

// The driver's commands 35 and 36 played in process over the driver's port
// as the driver answers them: 36 gives the size first in its 48 bytes, 35 the
// bytes of the file at the offset of the handle it is given, STATUS_END_OF_FILE
// at or past the end. The handle is this process's own, so the bytes are the
// file's own. Each read is counted with its outcome.
class GetFileDriverTest : public GetFileTaskTest {
 protected:
  void SetUp() override {
    GetFileTaskTest::SetUp();
    kernel_ = std::make_unique<platform::kernel::Kernel>();
    driver_ = std::make_unique<qvcomm::testing::TestSensorDriver>();
    ASSERT_EQ(QvcommInitialize(), S_OK);
    using Answer = qvcomm::testing::TestSensorDriver::Answer;
    driver_->ScriptInputHandler(36, [](const std::vector<std::uint8_t>& input, ULONG capacity) {
      Answer answer;
      std::int64_t size = 0;
      if (capacity < 48 || input.size() < 28 || !platform::fs::GetFileSizeEx(HandleAt(input), &size))
        return Answer{static_cast<NTSTATUS>(0xC0000008), {}, 0};
      answer.reply.assign(48, 0);
      std::memcpy(answer.reply.data(), &size, 8);
      answer.returned = 48;
      return answer;
    });
    driver_->ScriptInputHandler(35, [this](const std::vector<std::uint8_t>& input,
                                           ULONG capacity) {
      Answer answer;
      std::uint64_t offset = 0;
      if (input.size() < 36) return Answer{static_cast<NTSTATUS>(0xC0000004), {}, 0};
      std::memcpy(&offset, input.data() + 28, 8);
      answer.reply.assign(capacity, 0);
      platform::fs::OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD read = 0;
      const bool ok =
          platform::fs::ReadFile(HandleAt(input), answer.reply.data(), capacity, &read, &at) &&
          read > 0;
      std::lock_guard lock(reads_mutex_);
      reads_.push_back(ok ? std::to_string(read) : "eof");
      if (!ok) return Answer{static_cast<NTSTATUS>(0xC0000011), {}, 0};
      answer.returned = read;
      return answer;
    });
  }
  void TearDown() override {
    EXPECT_EQ(QvcommUninitialize(), S_OK);
    driver_.reset();
    kernel_.reset();
    GetFileTaskTest::TearDown();
  }
  // The payload after the 12-byte header: 8 bytes unread, then the handle.
  static HANDLE HandleAt(const std::vector<std::uint8_t>& input) {
    std::uint64_t value = 0;
    std::memcpy(&value, input.data() + 20, 8);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
  }
  std::vector<std::string> Reads() {
    std::lock_guard lock(reads_mutex_);
    return std::exchange(reads_, {});
  }
  bool SameBytes(const std::wstring& a, const std::wstring& b) {
    const std::string command = "cmp -s '" + platform::fs::ToHostPath(a).string() + "' '" +
                                platform::fs::ToHostPath(b).string() + "'";
    return std::system(command.c_str()) == 0;
  }
  // Lets the 'Run As' account reach the test's folders and the temporary one.
  void OpenFoldersTo(const std::vector<std::filesystem::path>& folders) {
    for (const auto& folder : folders)
      std::filesystem::permissions(folder,
                                   std::filesystem::perms::others_exec |
                                       std::filesystem::perms::others_read,
                                   std::filesystem::perm_options::add);
  }
  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver_;
  std::mutex reads_mutex_;
  std::vector<std::string> reads_;

  testing::Outcome<GetFileResult> GetAs(const GetFileSettings& settings, uid_t uid) {
    auto holder = std::make_shared<Settings::TaskSettingsHolder<GetFileSettings>>();
    holder->GetSettings() = settings;
    auto task = Make<GetFileTask>(holder);
    task->SetRunAsToken(std::make_shared<platform::security::Token>(
        platform::security::TokenFromIdentity(platform::security::Identity{uid, uid, {}, 0})));
    task->Start();
    return Finish<GetFileResult>(*task);
  }
};

// 131072 bytes are two full reads; the third read at the end answers end of
// file and the copy ends there, equal to the original byte for byte (cmp).
TEST_F(GetFileDriverTest, AHeldFileIsCopiedThroughTheDriverAndTheCopyIsTheWorkingFile) {
  const std::wstring path = L"C:\\src\\held.bin";
  const auto contents = Pattern(131072);
  WriteBytes(path, contents);
  const std::wstring sha = ToolDigest("sha256sum", path);
  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\held.bin", "exclusive"});
  ASSERT_TRUE(holder.WaitForLine("held"));
  TakeTaskChannel();
  logging::testing::ScopedCapture log("task");
  const auto o = Get(Ask(path, sha));
  ExpectEnd(o, 9, 0, L"file retrieved");
  EXPECT_EQ(log->Count("File locked, copying to: "), 1u);
  EXPECT_EQ(o.result.Path, path);
  ASSERT_FALSE(o.result.TemporaryPath.empty());
  EXPECT_TRUE(SameBytes(o.result.TemporaryPath, path));
  EXPECT_EQ(std::filesystem::file_size(platform::fs::ToHostPath(o.result.TemporaryPath)), 131072u);
  EXPECT_EQ(o.result.UUID, ExpectedUuid(contents, o.result.TemporaryPath));
  EXPECT_EQ(Reads(), (std::vector<std::string>{"65536", "65536", "eof"}));
  std::filesystem::remove(platform::fs::ToHostPath(o.result.TemporaryPath));

  // A copy whose hash does not match is deleted.
  ExpectEnd(Get(Ask(path, std::wstring(64, L'0'))), 8, 1168, L"file hash does not match");
  EXPECT_TRUE(Payloads().empty());
  holder.Stop();
}

TEST_F(GetFileDriverTest, DriverCopiesOfEveryLengthEqualTheOriginal) {
  for (const std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    const std::wstring source = L"C:\\src\\copy" + std::to_wstring(size) + L".bin";
    const std::wstring target = L"C:\\src\\copy" + std::to_wstring(size) + L".out";
    WriteBytes(source, Pattern(size));
    EXPECT_EQ(CopyFileThroughDriver(source, target), size);
    EXPECT_TRUE(SameBytes(source, target)) << size;
  }
  // The destination is made new: an existing one is never overwritten.
  EXPECT_THROW(CopyFileThroughDriver(L"C:\\src\\copy1.bin", L"C:\\src\\copy1.out"),
               error::win32exception);
  EXPECT_THROW(CopyFileThroughDriver(L"C:\\src\\none.bin", L"C:\\src\\none.out"),
               error::HresultException);
}

// A failing driver ends the run with the library's HRESULT, and the partly
// written payload goes with its guard.
TEST_F(GetFileDriverTest, ADriverFailureEndsWithItsHresultAndLeavesNoPayload) {
  const std::wstring path = L"C:\\src\\held.bin";
  WriteBytes(path, Pattern(70000));
  driver_->ScriptInputHandler(35, [&](const std::vector<std::uint8_t>& input, ULONG capacity) {
    std::uint64_t offset = 0;
    std::memcpy(&offset, input.data() + 28, 8);
    if (offset > 0) return qvcomm::testing::TestSensorDriver::Answer{STATUS_ACCESS_DENIED, {}, 0};
    return qvcomm::testing::TestSensorDriver::Answer{
        0, std::vector<std::uint8_t>(capacity, 7), capacity};
  });
  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\held.bin", "exclusive"});
  ASSERT_TRUE(holder.WaitForLine("held"));
  const auto o = Get(Ask(path));
  ExpectEnd(o, 8, 0x80070005u, L"failed to retrieve a file");
  EXPECT_NE(o.result.BackTrace.find("cannot read file's data section"), std::string::npos);
  EXPECT_TRUE(Payloads().empty());
  holder.Stop();
}

// Under a 'Run As' account the driver reads only past other openers'
// sharing, never past the file's access list: a denied file ends Failed 5.
TEST_F(GetFileDriverTest, UnderRunAsOnlyASharingViolationTakesTheDriverPath) {
  Write(L"C:\\src\\secret.txt", "secret");
  Write(L"C:\\src\\shared.txt", "shared");
  std::filesystem::permissions(drive_c() / "src" / "secret.txt",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::owner_write);
  std::filesystem::permissions(drive_c() / "src" / "shared.txt",
                               std::filesystem::perms::owner_read |
                                   std::filesystem::perms::group_read |
                                   std::filesystem::perms::others_read);
  const auto temp = platform::fs::ToHostPath(winapi::get_temp_path());
  OpenFoldersTo({host_root(), drive_c(), drive_c() / "src", temp.parent_path()});
  std::filesystem::permissions(temp, std::filesystem::perms::all, std::filesystem::perm_options::add);

  const auto denied = GetAs(Ask(L"C:\\src\\secret.txt"), 65534);
  ExpectEnd(denied, 8, 5, L"failed to retrieve a file");
  EXPECT_TRUE(Payloads().empty());

  platform::testing::ChildProcess holder({FILE_HOLDER, "C:\\src\\shared.txt", "exclusive"});
  ASSERT_TRUE(holder.WaitForLine("held"));
  const auto copied = GetAs(Ask(L"C:\\src\\shared.txt"), 65534);
  ExpectEnd(copied, 9, 0, L"file retrieved");
  EXPECT_EQ(Contents(copied.result.TemporaryPath), "shared");
  holder.Stop();
  // The service's own identity copies a denied file as it stands.
  const auto as_service = Get(Ask(L"C:\\src\\secret.txt"));
  ExpectEnd(as_service, 9, 0, L"file retrieved");
}

}  // namespace
}  // namespace VELTA::BL
