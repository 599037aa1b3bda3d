#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "tavsen/hash/file_hash.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/testing/filter_driver_test.h"
#include "tavsen/testing/tool_digest.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using namespace platform::kernel;

class FilterFileHashTest : public testing::FilterDriverTest,
                           public ::testing::WithParamInterface<size_t> {
 protected:
  // Opens the file as the filter's own I/O, the way image files are reopened.
  NTSTATUS Open(const char16_t* name, HANDLE* handle, PFILE_OBJECT* file) {
    UNICODE_STRING text;
    k::RtlInitUnicodeString(&text, name);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE,
                               nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    return k::FltCreateFileEx(filter_, nullptr, handle, file, 0x20, &attributes, &io, nullptr, 0, 7,
                              FILE_OPEN, 0, nullptr, 0, IO_IGNORE_SHARE_ACCESS_CHECK);
  }
};

TEST_P(FilterFileHashTest, DigestsEqualTheCoreutilsTools) {
  size_t size = GetParam();
  std::vector<uint8_t> data(size);
  std::mt19937 random(static_cast<unsigned>(size) + 7);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\image.bin", data.data(), size), ERROR_SUCCESS);

  HANDLE handle = nullptr;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\image.bin", &handle, &file), STATUS_SUCCESS);
  uint8_t md5Out[16] = {};
  uint8_t shaOut[32] = {};
  TavsenHashContext contexts[2];
  TavsenInitHashContext(&contexts[0], &md5_, md5Out, sizeof md5Out);
  TavsenInitHashContext(&contexts[1], &sha_, shaOut, sizeof shaOut);
  // No instance given: the pass finds the filter's instance on the file's volume.
  EXPECT_EQ(TavsenHashFile(contexts, 2, filter_, nullptr, file), STATUS_SUCCESS);
  EXPECT_FALSE(contexts[0].failed || contexts[1].failed);
  k::ObDereferenceObject(file);
  k::FltClose(handle);

  std::string host = platform::fs::ToHostPath(L"C:\\image.bin").string();
  EXPECT_EQ(std::vector<uint8_t>(md5Out, md5Out + 16), testing::ToolDigest("md5sum", host));
  EXPECT_EQ(std::vector<uint8_t>(shaOut, shaOut + 32), testing::ToolDigest("sha256sum", host));
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagHashBuffer), 0);
  EXPECT_EQ(k::PoolOutstandingForTesting(kTagHashObject), 0);
}

INSTANTIATE_TEST_SUITE_P(Sizes, FilterFileHashTest,
                         ::testing::Values(0, 65535, 65536, 65537, 5 * 1024 * 1024));

TEST_F(FilterFileHashTest, CountZeroAndAFailedLookupTouchNoContext) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\a.bin", "abc", 3), ERROR_SUCCESS);
  HANDLE handle = nullptr;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\a.bin", &handle, &file), STATUS_SUCCESS);
  uint8_t out[16] = {};
  TavsenHashContext context;
  TavsenInitHashContext(&context, &md5_, out, sizeof out);
  EXPECT_EQ(TavsenHashFile(&context, 0, filter_, nullptr, file), STATUS_INVALID_PARAMETER_2);
  // Another filter has no instance on the volume.
  k::PFLT_FILTER other = nullptr;
  k::FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = k::FLT_REGISTRATION_VERSION;
  int otherDriver = 0;
  ASSERT_EQ(k::FltRegisterFilter(&otherDriver, &r, &other), STATUS_SUCCESS);
  EXPECT_LT(TavsenHashFile(&context, 1, other, nullptr, file), 0);
  EXPECT_FALSE(context.failed);
  EXPECT_EQ(context.hash, nullptr);
  k::FltUnregisterFilter(other);
  k::ObDereferenceObject(file);
  k::FltClose(handle);
}

TEST_F(FilterFileHashTest, VolumeFileSystemTypeFollowsTheVolumeKind) {
  struct Case {
    wchar_t drive;
    platform::fs::FileSystemKind kind;
    ULONG type;
  } cases[] = {
      {L'D', platform::fs::FileSystemKind::kNtfs, FLT_FSTYPE_NTFS},
      {L'E', platform::fs::FileSystemKind::kFat32, FLT_FSTYPE_FAT},
      {L'F', platform::fs::FileSystemKind::kRefs, FLT_FSTYPE_REFS},
  };
  for (const Case& c : cases) {
    std::u16string device = u"\\Device\\HarddiskVolume" +
                            std::u16string(1, static_cast<char16_t>(u'0' + (c.drive - L'A')));
    test::AddVolume(device, c.drive, c.kind);
    std::wstring path = std::wstring(1, c.drive) + L":\\v.bin";
    std::filesystem::create_directories(platform::fs::ToHostPath(path).parent_path());
    ASSERT_EQ(platform::fs::WriteFileBytes(path, "v", 1), ERROR_SUCCESS);
    std::u16string name =
        u"\\??\\" + std::u16string(1, static_cast<char16_t>(c.drive)) + u":\\v.bin";
    HANDLE handle = nullptr;
    PFILE_OBJECT file = nullptr;
    ASSERT_EQ(Open(name.c_str(), &handle, &file), STATUS_SUCCESS);
    PFLT_VOLUME volume = nullptr;
    ASSERT_EQ(FltGetVolumeFromFileObject(filter_, file, &volume), STATUS_SUCCESS);
    ULONG type = 99;
    EXPECT_EQ(TavsenGetVolumeFileSystemType(volume, &type), STATUS_SUCCESS);
    EXPECT_EQ(type, c.type) << static_cast<char>(c.drive);
    FltObjectDereference(volume);
    ObDereferenceObject(file);
    FltClose(handle);
  }
  ULONG type = 99;
  EXPECT_EQ(TavsenGetVolumeFileSystemType(nullptr, &type), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(type, 0u);
}

TEST_F(FilterFileHashTest, OpensTheInstancesVolume) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\a.bin", "abc", 3), ERROR_SUCCESS);
  HANDLE fileHandle = nullptr;
  PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Open(u"\\??\\C:\\a.bin", &fileHandle, &file), STATUS_SUCCESS);
  PFLT_VOLUME volume = nullptr;
  ASSERT_EQ(FltGetVolumeFromFileObject(filter_, file, &volume), STATUS_SUCCESS);
  PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(FltGetInstanceFromVolume(filter_, volume, &instance), STATUS_SUCCESS);
  FltObjectDereference(volume);

  HANDLE handle = nullptr;
  PFILE_OBJECT volumeFile = nullptr;
  ASSERT_EQ(TavsenOpenVolume(filter_, instance, &handle, &volumeFile), STATUS_SUCCESS);
  EXPECT_NE(handle, nullptr);
  ASSERT_NE(volumeFile, nullptr);
  PFLT_VOLUME opened = nullptr;
  ASSERT_EQ(FltGetVolumeFromFileObject(filter_, volumeFile, &opened), STATUS_SUCCESS);
  EXPECT_EQ(opened, volume);
  FltObjectDereference(opened);
  ObDereferenceObject(volumeFile);
  FltClose(handle);
  // Without a place for the file object only the handle comes back.
  ASSERT_EQ(TavsenOpenVolume(filter_, instance, &handle, nullptr), STATUS_SUCCESS);
  FltClose(handle);

  FltObjectDereference(instance);
  ObDereferenceObject(file);
  FltClose(fileHandle);
}

TEST_F(FilterFileHashTest, ProbesWithoutARedirectorOrUnwinderAnswerUnknown) {
  uint64_t block[64] = {};
  EXPECT_EQ(TavsenIsLoopbackConnection(block), 0);
  EXPECT_EQ(TavsenIsLoopbackConnection(nullptr), 0);
  ULONG64 value = 5;
  EXPECT_EQ(TavsenReadCallerStackValue(4, 8, &value), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(value, 0u);
}

}  // namespace
}  // namespace tavsen
