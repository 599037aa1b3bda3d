#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/path.h"
#include "platform/kernel/test_control.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/testing/filter_driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

UNICODE_STRING NameView(const std::u16string& text) {
  const auto bytes = static_cast<USHORT>(text.size() * 2);
  return UNICODE_STRING{bytes, bytes, const_cast<char16_t*>(text.data())};
}

struct ClassifyCase {
  std::u16string name;
  ULONG kind;
};

class ClassifyRemotePathTest : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyRemotePathTest, GivesTheKind) {
  UNICODE_STRING name = NameView(GetParam().name);
  ULONG kind = 0;
  ASSERT_EQ(TavsenClassifyRemotePath(&name, &kind), STATUS_SUCCESS);
  EXPECT_EQ(kind, GetParam().kind);
  EXPECT_EQ(TavsenIsSpecialRemotePath(&name), GetParam().kind != kRemotePathOrdinary);
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClassifyRemotePathTest,
    ::testing::Values(ClassifyCase{u"\\;LanmanRedirector", 9},
                      ClassifyCase{u"\\;lanmanredirector\\", 9},
                      ClassifyCase{u"\\;WebDavRedirector", 10},
                      ClassifyCase{u"\\;MailslotRedirector", 11}, ClassifyCase{u"\\;Csc", 8},
                      ClassifyCase{u"\\;Csc\\.\\.", 7}, ClassifyCase{u"\\;RdpDr", 6},
                      ClassifyCase{u"\\;RdpDr\\TSCLIENT\\SCARD\\x", 12},
                      ClassifyCase{u"\\TSCLIENT\\SCARD", 12}, ClassifyCase{u"\\server\\IPC$\\", 0},
                      ClassifyCase{u"\\server\\ipc$", 0}, ClassifyCase{u"\\server\\PIPE", 1},
                      ClassifyCase{u"\\dc\\SYSVOL", 2}, ClassifyCase{u"\\server\\MAILSLOT", 3},
                      ClassifyCase{u"\\dc\\NETLOGON", 4}, ClassifyCase{u"\\server\\.\\.", 5},
                      // A redirector prefix settles it: the share suffixes are not tried.
                      ClassifyCase{u"\\;X:\\server\\IPC$", 0},
                      ClassifyCase{u"\\server\\share", kRemotePathOrdinary},
                      ClassifyCase{u"\\server\\share\\", kRemotePathOrdinary}));

TEST(ClassifyRemotePath, EmptyAndNullNamesAreInvalidAndCounted) {
  TavsenResetRemotePathCounters();
  ULONG kind = 0;
  EXPECT_EQ(TavsenClassifyRemotePath(nullptr, &kind), static_cast<NTSTATUS>(0xC0000039u));
  EXPECT_EQ(kind, kRemotePathOrdinary);
  UNICODE_STRING empty{0, 0, nullptr};
  EXPECT_EQ(TavsenClassifyRemotePath(&empty, &kind), static_cast<NTSTATUS>(0xC0000039u));
  const std::u16string trimmedText = u"\\server\\IPC$\\\\";
  UNICODE_STRING trimmed = NameView(trimmedText);
  EXPECT_EQ(TavsenClassifyRemotePath(&trimmed, &kind), STATUS_SUCCESS);
  const TavsenRemotePathCounters counters = TavsenRemotePathCountersRead();
  EXPECT_EQ(counters.invalid, 2u);
  EXPECT_EQ(counters.trimmed, 1u);
  EXPECT_EQ(counters.kinds[0], 1u);
}

// FILE_STREAM_INFORMATION entries laid out as the file system writes them.
std::vector<uint8_t> StreamList(const std::vector<std::pair<std::u16string, int64_t>>& streams) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < streams.size(); ++i) {
    const auto& [name, size] = streams[i];
    const size_t start = out.size();
    const size_t length = (24 + name.size() * 2 + 7) & ~size_t{7};
    out.resize(start + length);
    const uint32_t next = i + 1 < streams.size() ? static_cast<uint32_t>(length) : 0;
    const uint32_t nameBytes = static_cast<uint32_t>(name.size() * 2);
    const int64_t allocation = (size + 4095) / 4096 * 4096;
    std::memcpy(&out[start], &next, 4);
    std::memcpy(&out[start + 4], &nameBytes, 4);
    std::memcpy(&out[start + 8], &size, 8);
    std::memcpy(&out[start + 16], &allocation, 8);
    std::memcpy(&out[start + 24], name.data(), nameBytes);
  }
  return out;
}

TEST(ZoneIdentifier, FoundAsThirdStreamWithItsSize) {
  const auto list = StreamList({{u"::$DATA", 1000},
                                {u":notes:$DATA", 12},
                                {u":Zone.Identifier:$DATA", 26},
                                {u":more:$DATA", 3}});
  LONGLONG size = 0;
  ULONG count = 0;
  EXPECT_TRUE(
      TavsenFindZoneIdentifierStream(list.data(), static_cast<ULONG>(list.size()), &size, &count));
  EXPECT_EQ(size, 26);
  EXPECT_EQ(count, 4u);
}

TEST(ZoneIdentifier, AbsentAndTruncatedLists) {
  const auto list = StreamList({{u"::$DATA", 1}, {u":Zone.IdentifierX:$DATA", 2}});
  LONGLONG size = -1;
  ULONG count = 0;
  EXPECT_FALSE(
      TavsenFindZoneIdentifierStream(list.data(), static_cast<ULONG>(list.size()), &size, &count));
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(size, -1);
  // A list cut inside its second entry counts only what lies inside.
  const auto zone = StreamList({{u"::$DATA", 1}, {u":Zone.Identifier:$DATA", 2}});
  EXPECT_FALSE(TavsenFindZoneIdentifierStream(zone.data(), 40, &size, &count));
  EXPECT_EQ(count, 1u);
}

TEST(ZoneIdentifier, Names) {
  const struct {
    std::u16string name;
    bool zone;
  } cases[] = {{u":Zone.Identifier", true},
               {u":zone.identifier:$data", true},
               {u":Zone.Identifier:$DATAX", false},
               {u":Zone.Identifier:x", false},
               {u":Zone.Ident", false},
               {u"::$DATA", false}};
  for (const auto& c : cases) {
    UNICODE_STRING name = NameView(c.name);
    EXPECT_EQ(TavsenIsZoneIdentifierName(&name), c.zone)
        << std::string(c.name.begin(), c.name.end());
  }
}

TEST(FlagMasks, Validate) {
  const struct {
    ULONG set, clear, allowed;
    NTSTATUS expected;
  } cases[] = {
      {0, 0, 0xFF, static_cast<NTSTATUS>(0xC000000Du)},
      {0x100, 0, 0xFF, static_cast<NTSTATUS>(0xC00000EFu)},
      {0x1, 0x100, 0xFF, static_cast<NTSTATUS>(0xC00000F0u)},
      {0x1, 0x1, 0xFF, static_cast<NTSTATUS>(0xC0000030u)},
      {0x1, 0x2, 0xFF, STATUS_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TavsenValidateFlagMasks(c.set, c.clear, c.allowed), c.expected);
    EXPECT_EQ(TavsenValidateFlagMasks64(ULONG64{c.set} << 32, ULONG64{c.clear} << 32,
                                        ULONG64{c.allowed} << 32),
              c.expected);
  }
}

TEST(FlagMasks, MapAndCollect) {
  const TavsenFlagMapEntry map[] = {{0x1, 0x100}, {0x2, 0x200}, {0x4, 0x400}};
  ULONG set = 0, clear = 0;
  // A bit both set and cleared counts as set.
  TavsenMapFlagTable(0x1 | 0x4, 0x2 | 0x4, 3, map, &set, &clear);
  EXPECT_EQ(set, 0x500u);
  EXPECT_EQ(clear, 0x200u);
  const TavsenFlagCollectEntry collect[] = {{0x1, 0x30}, {0x2, 0x40}, {0x4, 0x8}};
  ULONG mask = 0;
  TavsenCollectFlags(0x18, 3, collect, &mask);
  EXPECT_EQ(mask, 0x5u);
}

TEST(NamePaths, ExtendAndSystemVolumeInformation) {
  auto info = [](const std::u16string& full, size_t volumeChars) {
    k::FLT_FILE_NAME_INFORMATION n{};
    n.Name = NameView(full);
    n.Volume = UNICODE_STRING{static_cast<USHORT>(volumeChars * 2),
                              static_cast<USHORT>(volumeChars * 2), n.Name.Buffer};
    return n;
  };
  const std::u16string vol = u"\\Device\\HarddiskVolume1";
  const std::u16string extend = vol + u"\\$Extend";
  const std::u16string extendChild = vol + u"\\$Extend\\$UsnJrnl";
  const std::u16string extendLike = vol + u"\\$ExtendX";
  const std::u16string svi = vol + u"\\System Volume Information\\x";
  auto a = info(extend, vol.size());
  auto b = info(extendChild, vol.size());
  auto c = info(extendLike, vol.size());
  auto d = info(svi, vol.size());
  EXPECT_TRUE(TavsenIsExtendPath(&a));
  EXPECT_TRUE(TavsenIsExtendPath(&b));
  EXPECT_FALSE(TavsenIsExtendPath(&c));
  EXPECT_TRUE(TavsenIsUnderSystemVolumeInformation(&d, k::FILE_DEVICE_DISK_FILE_SYSTEM,
                                                   k::FLT_FSTYPE_NTFS));
  EXPECT_FALSE(
      TavsenIsUnderSystemVolumeInformation(&d, k::FILE_DEVICE_DISK_FILE_SYSTEM, k::FLT_FSTYPE_FAT));
  EXPECT_FALSE(TavsenIsUnderSystemVolumeInformation(&d, k::FILE_DEVICE_NETWORK_FILE_SYSTEM,
                                                    k::FLT_FSTYPE_NTFS));
}

TEST(NameList, PrefixAndFlags) {
  const std::u16string a = u"alpha.exe", b = u"beta.exe", prefix = u"\\Windows\\";
  const TavsenNameListEntry entries[] = {
      {0x0, NameView(a)}, {0x1, NameView(a)}, {0x1, NameView(b)}};
  const TavsenNameList list{3, entries};
  const std::u16string full = u"\\windows\\ALPHA.EXE", other = u"\\Program\\alpha.exe";
  UNICODE_STRING p = NameView(prefix), f = NameView(full), o = NameView(other), bare = NameView(b);
  ULONG index = 99;
  EXPECT_TRUE(TavsenFindNameInList(&list, &p, &f, &index));
  EXPECT_EQ(index, 1u);  // the first entry is not in use
  EXPECT_FALSE(TavsenFindNameInList(&list, &p, &o, &index));
  EXPECT_TRUE(TavsenFindNameInList(&list, nullptr, &bare, &index));
  EXPECT_EQ(index, 2u);
}

// The file queries through a started filter on real files of the host root.
class FileFactsTest : public testing::FilterDriverTest {
 protected:
  k::PFILE_OBJECT Open(const std::u16string& path) {
    kt::FileOpen open;
    open.path = path;
    open.access = k::GENERIC_READ | k::GENERIC_WRITE;
    open.disposition = k::FILE_OPEN_IF;
    const kt::FileOutcome outcome = kt::OpenFile(open);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    return outcome.file;
  }
  k::PFLT_INSTANCE InstanceFor(k::PFILE_OBJECT file) {
    k::PFLT_INSTANCE instance = nullptr;
    EXPECT_EQ(TavsenGetVolumeInstance(filter_, file, &instance), STATUS_SUCCESS);
    return instance;
  }
};

TEST_F(FileFactsTest, NetworkOpenInformationDirectAndAssembled) {
  kt::AddVolume(u"\\Device\\HarddiskVolume2", L'E', platform::fs::FileSystemKind::kFat32);
  std::filesystem::create_directories(platform::fs::ToHostPath(L"E:\\"));
  // Only volumes known when filtering starts get an instance: start again.
  k::FltUnregisterFilter(filter_);
  k::FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = k::FLT_REGISTRATION_VERSION;
  ASSERT_EQ(k::FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
  ASSERT_EQ(k::FltStartFiltering(filter_), STATUS_SUCCESS);

  // Build 3790 assembles the answer everywhere; build 9200 asks the file
  // system first, which the FAT-like volume does not answer.
  k::KernelVersion version;
  for (ULONG build : {3790u, 9200u}) {
    version.build = build;
    kernel().set_version(version);
    for (const char16_t* path : {u"C:\\facts.bin", u"E:\\facts.bin"}) {
      SCOPED_TRACE(build);
      k::PFILE_OBJECT file = Open(path);
      ASSERT_NE(file, nullptr);
      ASSERT_EQ(kt::WriteFile(file, 0, std::vector<uint8_t>(5000, 7)).status, STATUS_SUCCESS);
      k::FILE_NETWORK_OPEN_INFORMATION info{};
      ASSERT_EQ(TavsenQueryNetworkOpenInformation(InstanceFor(file), file, &info), STATUS_SUCCESS);
      EXPECT_EQ(info.EndOfFile.QuadPart, 5000);
      EXPECT_EQ(info.AllocationSize.QuadPart, 8192);
      EXPECT_NE(info.LastWriteTime.QuadPart, 0);
      kt::CloseFile(file);
    }
  }
}

TEST_F(FileFactsTest, SecurityStreamsAndFileId) {
  k::PFILE_OBJECT file = Open(u"C:\\secured.txt");
  ASSERT_NE(file, nullptr);
  k::PFLT_INSTANCE instance = InstanceFor(file);
  void* descriptor = nullptr;
  ULONG length = 0;
  ASSERT_EQ(TavsenQueryFileSecurity(instance, file, 0x1 | 0x4, &descriptor, &length),
            STATUS_SUCCESS);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_GE(length, 20u);
  EXPECT_EQ(static_cast<UCHAR*>(descriptor)[0], 1);  // revision of a self-relative descriptor
  TavsenFreeTagged(descriptor, kTagFileSecurity);

  void* streams = nullptr;
  ASSERT_EQ(TavsenQueryStreamInformation(instance, file, &streams, &length), STATUS_SUCCESS);
  LONGLONG size = 0;
  ULONG count = 0;
  EXPECT_FALSE(TavsenFindZoneIdentifierStream(streams, length, &size, &count));
  EXPECT_EQ(count, 1u);
  TavsenFreeTagged(streams, kTagStreamInformation);

  k::FLT_RELATED_OBJECTS objects{sizeof objects, 0, filter_, nullptr, instance, file, nullptr};
  bool metafile = false;
  ULONG64 id = 0;
  ASSERT_EQ(TavsenQueryFileId(&objects, &metafile, &id), STATUS_SUCCESS);
  EXPECT_NE(id, 0u);
  EXPECT_FALSE(metafile);
  kt::CloseFile(file);
}

TEST_F(FileFactsTest, UsnJournalAndCloseRecord) {
  k::PFILE_OBJECT file = Open(u"C:\\journaled.txt");
  ASSERT_NE(file, nullptr);
  k::PFLT_INSTANCE instance = InstanceFor(file);
  ULONG64 journal = 0;
  LONGLONG next = 0, first = -1;
  ASSERT_EQ(TavsenQueryUsnJournal(filter_, instance, &journal, &next, &first), STATUS_SUCCESS);
  EXPECT_NE(journal, 0u);
  ASSERT_EQ(kt::WriteFile(file, 0, {1, 2, 3}).status, STATUS_SUCCESS);
  LONGLONG usn = 0;
  ASSERT_EQ(TavsenWriteUsnCloseRecord(instance, file, &usn), STATUS_SUCCESS);
  EXPECT_GE(usn, next);
  // The file's own latest record: version 2, the USN of the close record.
  void* record = nullptr;
  ASSERT_EQ(TavsenReadFileUsnRecord(instance, file, 64, &record), STATUS_SUCCESS);
  const auto* bytes = static_cast<const uint8_t*>(record);
  uint16_t major = 0;
  LONGLONG recordUsn = 0;
  std::memcpy(&major, bytes + 4, 2);
  std::memcpy(&recordUsn, bytes + 24, 8);
  EXPECT_EQ(major, 2);
  EXPECT_EQ(recordUsn, usn);
  TavsenFreeTagged(record, kTagUsnRecord);
  // A buffer without room for the name fails and leaves nothing behind.
  record = nullptr;
  EXPECT_NE(TavsenReadFileUsnRecord(instance, file, 0, &record), STATUS_SUCCESS);
  EXPECT_EQ(record, nullptr);
  LONGLONG after = 0;
  ASSERT_EQ(TavsenQueryUsnJournal(filter_, instance, nullptr, &after, nullptr), STATUS_SUCCESS);
  EXPECT_GT(after, usn);
  kt::CloseFile(file);
}

TEST_F(FileFactsTest, SystemDirectoryInstanceAndBootPartition) {
  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Windows\\System32"), 0u);
  UNICODE_STRING name{};
  k::PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(TavsenGetSystemDirectoryInstance(filter_, &name, &instance), STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name.Buffer, name.Length / 2),
            u"\\Device\\HarddiskVolume1\\Windows\\System32");
  k::PFLT_VOLUME volume = nullptr;
  ASSERT_EQ(k::FltGetVolumeFromInstance(instance, &volume), STATUS_SUCCESS);
  bool boot = false;
  ASSERT_EQ(TavsenIsBootPartition(volume, &boot), STATUS_SUCCESS);
  EXPECT_TRUE(boot);
  k::FltObjectDereference(instance);
  TavsenFreeStringBuffer(&name, kTagSystemDirectoryName);
}

}  // namespace
}  // namespace tavsen
