// Clean-up reports: which closes give event 1009 or 1016, with the
// modification flags, file flags and collected facts the events carry.
#include "tavsen/tests/file_ops_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;
using testing::FileOpsTest;

using CleanupReportTest = FileOpsTest;

constexpr ACCESS_MASK kWrite = k::GENERIC_READ | k::GENERIC_WRITE;

TEST_F(CleanupReportTest, ModificationsThroughAHandleGiveTheirEvent) {
  enum Expect { kNewFile, kDelete, kNothing };
  struct Case {
    const char* what;
    bool existing;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    std::function<void(k::PFILE_OBJECT)> act;
    Expect expect;
    ULONG modificationFlags;
  } cases[] = {
      {"created and closed", false, kWrite, k::FILE_CREATE, 0, nullptr, kNewFile, 0x1},
      {"written", true, kWrite, k::FILE_OPEN, 0,
       [](k::PFILE_OBJECT f) {
         kt::WriteFile(f, 0, {1, 2, 3});
       },
       kNewFile, 0x20},
      {"truncated", true, kWrite, k::FILE_OPEN, 0,
       [](k::PFILE_OBJECT f) { kt::SetEndOfFile(f, 0); }, kNewFile, 0x10},
      {"overwritten", true, kWrite, k::FILE_OVERWRITE_IF, 0, nullptr, kNewFile, 0x8},
      {"mapped for writing", true, kWrite, k::FILE_OPEN, 0,
       [](k::PFILE_OBJECT f) { kt::MapFile(f, k::PAGE_READWRITE); }, kNewFile, 0x40},
      {"zeroed", true, kWrite, k::FILE_OPEN, 0,
       [](k::PFILE_OBJECT f) {
         std::vector<uint8_t> range(16, 0);
         range[8] = 4;  // BeyondFinalZero 4
         kt::FsControl(f, k::FSCTL_SET_ZERO_DATA, range);
       },
       kNewFile, 0x100},
      {"opened for writing, left alone", true, kWrite, k::FILE_OPEN, 0, nullptr, kNothing, 0},
      {"opened for reading", true, k::GENERIC_READ, k::FILE_OPEN, 0, nullptr, kNothing, 0},
      {"delete on close", true, kWrite | k::DELETE, k::FILE_OPEN, k::FILE_DELETE_ON_CLOSE, nullptr,
       kDelete, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::u16string name = u"case" + std::u16string(1, static_cast<char16_t>(u'a' + index++));
    const std::u16string path = u"C:\\" + name + u".txt";
    if (c.existing) MakeFile(std::wstring(path.begin(), path.end()));
    EXPECT_TRUE(platform::etw::test::Drain());
    consumer_.Clear();
    const kt::FileOutcome open =
        Open(path, c.access, c.disposition, k::FILE_NON_DIRECTORY_FILE | c.options);
    ASSERT_EQ(open.status, STATUS_SUCCESS);
    if (c.act) c.act(open.file);
    kt::CloseFile(open.file);
    const auto created = Sensor(kEventCreateNewFile);
    const auto deleted = Sensor(kEventDeleteFile);
    const std::u16string full = u"\\Device\\HarddiskVolume1\\" + name + u".txt";
    switch (c.expect) {
      case kNewFile: {
        ASSERT_EQ(created.size(), 1u);
        EXPECT_TRUE(deleted.empty());
        const testing::NewFileEvent e = testing::DecodeNewFile(created[0].data);
        EXPECT_EQ(e.name, full);
        EXPECT_EQ(e.processId, pid_);
        EXPECT_EQ(e.modificationFlags, c.modificationFlags);
        EXPECT_EQ(e.fileFlags, kFileMainStream);
        EXPECT_EQ(e.imageType, kImageTypeNotRead);
        EXPECT_EQ(e.fileSystemType, static_cast<ULONG>(k::FLT_FSTYPE_NTFS));
        break;
      }
      case kDelete: {
        EXPECT_TRUE(created.empty());
        ASSERT_EQ(deleted.size(), 1u);
        const testing::DeleteEvent e = testing::DecodeDelete(deleted[0].data);
        EXPECT_EQ(e.name, full);
        EXPECT_EQ(e.processId, pid_);
        EXPECT_EQ(e.dispositionFlags, kDeleteOnCloseDisposition);
        EXPECT_EQ(e.fileFlags, kFileMainStream);
        break;
      }
      case kNothing:
        EXPECT_TRUE(created.empty());
        EXPECT_TRUE(deleted.empty());
        break;
    }
    EXPECT_TRUE(Failures().empty());
  }
}

TEST_F(CleanupReportTest, ANewFileWhoseDeleteIsPendingIsNotReportedAsNew) {
  const kt::FileOutcome open = Open(u"C:\\temp.txt", kWrite | k::DELETE, k::FILE_CREATE);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  kt::WriteFile(open.file, 0, {1});
  EXPECT_EQ(kt::DeleteFile(open.file).status, STATUS_SUCCESS);
  kt::CloseFile(open.file);
  EXPECT_TRUE(Sensor(kEventCreateNewFile).empty());
  const auto deleted = Sensor(kEventDeleteFile);
  ASSERT_EQ(deleted.size(), 1u) << "the disposition itself";
  EXPECT_EQ(testing::DecodeDelete(deleted[0].data).dispositionFlags, 0x1u);
}

TEST_F(CleanupReportTest, TheSameProcessChangingAStreamAgainIsReportedOnceUntilARename) {
  MakeFile(L"C:\\log.txt");
  auto writeAndClose = [&](const std::u16string& path) {
    const kt::FileOutcome open = Open(path, kWrite | k::DELETE, k::FILE_OPEN);
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    kt::WriteFile(open.file, 0, {7});
    return open.file;
  };
  // Two handles open at once, so the stream context lives across both.
  k::PFILE_OBJECT keep = Open(u"C:\\log.txt", k::GENERIC_READ, k::FILE_OPEN).file;
  ASSERT_NE(keep, nullptr);
  kt::CloseFile(writeAndClose(u"C:\\log.txt"));
  EXPECT_EQ(Sensor(kEventCreateNewFile).size(), 1u);
  kt::CloseFile(writeAndClose(u"C:\\log.txt"));
  EXPECT_EQ(Sensor(kEventCreateNewFile).size(), 1u) << "already reported for this process";
  EXPECT_EQ(TavsenFileCallbackCountersRead().cleanupAlreadyReported, 1u);

  k::PFILE_OBJECT moved = writeAndClose(u"C:\\log.txt");
  EXPECT_EQ(kt::RenameFile(moved, u"log2.txt", false).status, STATUS_SUCCESS);
  kt::CloseFile(moved);
  const auto created = Sensor(kEventCreateNewFile);
  ASSERT_EQ(created.size(), 2u) << "a rename makes it news again";
  EXPECT_EQ(testing::DecodeNewFile(created[1].data).name, u"\\Device\\HarddiskVolume1\\log2.txt");
  kt::CloseFile(keep);
}

TEST_F(CleanupReportTest, ExcludedProcessesAreNotReported) {
  TavsenProcessEntry* entry = Entry(pid_);
  ASSERT_NE(entry, nullptr);
  entry->FilterFlags = 0x800000 | 0x40000000;
  MakeFile(L"C:\\quiet.txt");
  const kt::FileOutcome created = Open(u"C:\\new-quiet.txt", kWrite, k::FILE_CREATE);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  kt::CloseFile(created.file);
  const kt::FileOutcome doomed = Open(u"C:\\quiet.txt", kWrite | k::DELETE, k::FILE_OPEN,
                                      k::FILE_NON_DIRECTORY_FILE | k::FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(doomed.status, STATUS_SUCCESS);
  kt::CloseFile(doomed.file);
  entry->FilterFlags = 0;
  TavsenReleaseProcessEntry(entry, 1);
  EXPECT_TRUE(Sensor(kEventCreateNewFile).empty());
  EXPECT_TRUE(Sensor(kEventDeleteFile).empty());
  EXPECT_EQ(TavsenFileCallbackCountersRead().skips[kSkipExcludedProcess], 2u);
}

TEST_F(CleanupReportTest, AZoneIdentifierStreamIsCapturedWhenTheServiceAsks) {
  *TavsenConfigFlags() = kConfigCaptureZoneIdentifier | kConfigQueryStreamInfoOnCleanup;
  MakeFile(L"C:\\setup.exe");
  const std::string zone = "[ZoneTransfer]\r\nZoneId=3\r\n";
  const kt::FileOutcome open = Open(u"C:\\setup.exe:Zone.Identifier", kWrite, k::FILE_OVERWRITE_IF);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  EXPECT_EQ(kt::WriteFile(open.file, 0, std::vector<uint8_t>(zone.begin(), zone.end())).status,
            STATUS_SUCCESS);
  kt::CloseFile(open.file);
  const auto created = Sensor(kEventCreateNewFile);
  ASSERT_EQ(created.size(), 1u);
  const testing::NewFileEvent e = testing::DecodeNewFile(created[0].data);
  EXPECT_EQ(
      e.fileFlags & (kFileAlternateStream | kFileHasZoneIdentifier | kFileZoneIdentifierCaptured),
      kFileAlternateStream | kFileHasZoneIdentifier | kFileZoneIdentifierCaptured);
  EXPECT_EQ(std::string(e.motw.begin(), e.motw.end()), zone);
}

TEST_F(CleanupReportTest, TheHeaderCheckMarksPortableExecutables) {
  *TavsenConfigFlags() = kConfigCheckFileHeaderOnCleanup | kConfigQueryFileInfoOnCleanup;
  // DOS header pointing at a PE32+ header for AMD64 with its optional header.
  std::vector<uint8_t> image(1024, 0);
  image[0] = 'M';
  image[1] = 'Z';
  image[0x3C] = 0x80;
  const uint8_t pe[] = {'P', 'E', 0, 0, 0x64, 0x86, 0, 0};
  std::memcpy(image.data() + 0x80, pe, sizeof pe);
  image[0x80 + 20] = 0xF0;  // SizeOfOptionalHeader
  image[0x80 + 22] = 0x22;  // executable, large-address aware
  image[0x80 + 24] = 0x0B;  // PE32+ magic
  image[0x80 + 25] = 0x02;
  image[0x80 + 24 + 108] = 16;  // NumberOfRvaAndSizes
  auto write = [&](const std::u16string& path, const std::vector<uint8_t>& bytes) {
    const kt::FileOutcome open = Open(path, kWrite, k::FILE_CREATE);
    EXPECT_EQ(open.status, STATUS_SUCCESS);
    kt::WriteFile(open.file, 0, bytes);
    kt::CloseFile(open.file);
  };
  write(u"C:\\app.exe", image);
  write(u"C:\\notes.txt", {'h', 'i'});
  write(u"C:\\empty.txt", {});
  const auto created = Sensor(kEventCreateNewFile);
  ASSERT_EQ(created.size(), 2u) << "the empty file is left out (ProcessEmptyFiles off)";
  const testing::NewFileEvent exe = testing::DecodeNewFile(created[0].data);
  EXPECT_EQ(exe.fileFlags & kFilePeImage, kFilePeImage);
  EXPECT_EQ(exe.imageType, static_cast<ULONG>(kImagePe64Amd64));
  EXPECT_EQ(exe.fileSize, image.size());
  const testing::NewFileEvent text = testing::DecodeNewFile(created[1].data);
  EXPECT_EQ(text.fileFlags & kFilePeImage, 0u);
  EXPECT_EQ(text.imageType, static_cast<ULONG>(kImageNoHeaders));
}

TEST_F(CleanupReportTest, CollectionFailuresAreReportedWithoutAnEvent) {
  *TavsenConfigFlags() = kConfigQueryFileSecurityOnCleanup;
  const kt::FileOutcome open = Open(u"C:\\guarded.txt", kWrite, k::FILE_CREATE);
  ASSERT_EQ(open.status, STATUS_SUCCESS);
  kt::WriteFile(open.file, 0, {1});
  kt::FailRoutine("FltQuerySecurityObject", Status(0xC0000022u));
  kt::CloseFile(open.file);
  kt::FailRoutine("FltQuerySecurityObject", STATUS_SUCCESS);
  EXPECT_TRUE(Sensor(kEventCreateNewFile).empty());
  const auto failures = Failures();
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].failurePoint, kFailSecurity);
  EXPECT_EQ(failures[0].major, k::IRP_MJ_CLEANUP);
  EXPECT_EQ(failures[0].fileName, u"\\Device\\HarddiskVolume1\\guarded.txt");
}

}  // namespace
}  // namespace tavsen
