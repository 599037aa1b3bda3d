/*
 * Loads a test minifilter that writes one line for each operation it sees, then drives opens,
 * writes, renames and deletes through the simulated kernel and compares the lines and statuses.
 * The callbacks reach the running test through g_seen, which SetUp points at the fixture's own
 * record. Most tests call Load, while those that need an altered registration register for
 * themselves. TearDown unregisters before it checks for leaks, because that is what frees the
 * contexts still attached.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/kernel/test_control.h"

namespace platform::kernel {
namespace {

// Separate tags, so a leak shows which of the two context types it comes from.
constexpr ULONG kStreamTag = PoolTag("TsSc");
constexpr ULONG kHandleTag = PoolTag("TsHc");

// One per stream, so all opens of a file count their writes together.
struct StreamContext {
  ULONG writes;
};

// What the test minifilter saw: one line per callback.
struct Seen {
  // Guards the list of events; Record and Events both take it.
  std::mutex mutex;
  std::vector<std::u16string> events;
  std::u16string denyFinalComponent;  // opens of this name fail with access denied
  int cleanups = 0;
  ULONG lastRequestor = 0;
  PFLT_FILTER filter = nullptr;
};
// Callbacks get no pointer to the fixture, so they use this one. It is valid from SetUp until
// TearDown clears it, which must come after the filter is unregistered.
Seen* g_seen = nullptr;

void Record(std::u16string line) {
  std::lock_guard lock(g_seen->mutex);
  g_seen->events.push_back(std::move(line));
}

// Falls back to "?" when there is no name, so the event still shows up in the list and fails the
// comparison visibly.
std::u16string NormalizedName(PFLT_CALLBACK_DATA data) {
  PFLT_FILE_NAME_INFORMATION info = nullptr;
  if (!NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &info))) return u"?";
  std::u16string name = KsimToText(&info->Name);
  FltReleaseFileNameInformation(info);
  return name;
}

// Denies opens whose last name part matches the one set by the test. If the name query fails, the
// open is let through.
FLT_PREOP_CALLBACK_STATUS PreCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS, PVOID*) {
  PFLT_FILE_NAME_INFORMATION info = nullptr;
  if (NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &info))) {
    // The final component is filled in only by parsing, and it belongs to the name information, so
    // the comparison is done before the release.
    FltParseFileNameInformation(info);
    const bool deny = KsimToText(&info->FinalComponent) == g_seen->denyFinalComponent;
    FltReleaseFileNameInformation(info);
    if (deny) {
      // With FLT_PREOP_COMPLETE the operation ends here with this status: the file system does not
      // see it and this filter's PostCreate is not called.
      data->IoStatus.Status = STATUS_ACCESS_DENIED;
      data->IoStatus.Information = 0;
      return FLT_PREOP_COMPLETE;
    }
  }
  return FLT_PREOP_SUCCESS_WITH_CALLBACK;
}

// Records successful opens and tries to attach a new context each time. The first open of a stream
// keeps its context; for a later one the set is refused, so the new context loses its only
// reference at the release and is cleaned up at once.
FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                      FLT_POST_OPERATION_FLAGS) {
  if (!NT_SUCCESS(data->IoStatus.Status)) return FLT_POSTOP_FINISHED_PROCESSING;
  g_seen->lastRequestor = FltGetRequestorProcessId(data);
  Record(u"create " + NormalizedName(data));
  PFLT_CONTEXT context = nullptr;
  if (FltAllocateContext(objects->Filter, FLT_STREAM_CONTEXT, sizeof(StreamContext), PagedPool,
                         &context) == STATUS_SUCCESS) {
    PFLT_CONTEXT existing = nullptr;
    NTSTATUS status = FltSetStreamContext(objects->Instance, objects->FileObject,
                                          FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, &existing);
    // Only in this case does the set return the context already there, with a reference that has
    // to be given back.
    if (status == STATUS_FLT_CONTEXT_ALREADY_DEFINED) FltReleaseContext(existing);
    FltReleaseContext(context);
  }
  return FLT_POSTOP_FINISHED_PROCESSING;
}

FLT_PREOP_CALLBACK_STATUS PreWrite(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID*) {
  PFLT_CONTEXT context = nullptr;
  ULONG writes = 0;
  if (NT_SUCCESS(FltGetStreamContext(objects->Instance, objects->FileObject, &context))) {
    writes = ++static_cast<StreamContext*>(context)->writes;
    FltReleaseContext(context);
  }
  // The count is written as a single digit, which holds up to 9. A 0 means that no stream context
  // was found.
  Record(u"write " + NormalizedName(data) + u" #" + std::u16string(1, u'0' + writes));
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

FLT_PREOP_CALLBACK_STATUS PreSetInformation(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects,
                                            PVOID*) {
  auto& p = data->Iopb->Parameters.SetFileInformation;
  if (p.FileInformationClass == FileRenameInformation) {
    auto* rename = static_cast<FILE_RENAME_INFORMATION*>(p.InfoBuffer);
    PFLT_FILE_NAME_INFORMATION target = nullptr;
    if (NT_SUCCESS(FltGetDestinationFileNameInformation(
            objects->Instance, objects->FileObject, rename->RootDirectory, rename->FileName,
            rename->FileNameLength, FLT_FILE_NAME_NORMALIZED, &target))) {
      // Recorded before the rename takes place, so the first name is still the old one. The target
      // is worked out from the request.
      Record(u"rename " + NormalizedName(data) + u" -> " + KsimToText(&target->Name));
      FltReleaseFileNameInformation(target);
    }
  } else if (p.FileInformationClass == FileDispositionInformation) {
    Record(u"delete " + NormalizedName(data));
  }
  return FLT_PREOP_SUCCESS_NO_CALLBACK;
}

void CleanupStream(PFLT_CONTEXT, FLT_CONTEXT_TYPE) {
  ++g_seen->cleanups;
}

const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_STREAM_CONTEXT, 0, CleanupStream, sizeof(StreamContext), kStreamTag, nullptr, nullptr,
     nullptr},
    {FLT_STREAMHANDLE_CONTEXT, 0, nullptr, 8, kHandleTag, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr}};

// Writes made by the paging system are skipped, so the list holds only those a caller asked for.
const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, PreCreate, PostCreate, nullptr},
    {IRP_MJ_WRITE, FLTFL_OPERATION_REGISTRATION_SKIP_PAGING_IO, PreWrite, nullptr, nullptr},
    {IRP_MJ_SET_INFORMATION, 0, PreSetInformation, nullptr, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

// Returned by value, so a test can change the size, the version or a callback before registering.
FLT_REGISTRATION Registration() {
  FLT_REGISTRATION r{};
  r.Size = sizeof(FLT_REGISTRATION);
  r.Version = FLT_REGISTRATION_VERSION;
  r.ContextRegistration = kContexts;
  r.OperationRegistration = kOperations;
  return r;
}

class MinifilterTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::fs::ResetVolumesForTesting();
    kernel_ = std::make_unique<Kernel>();
    g_seen = &seen_;
  }
  void TearDown() override {
    // Null when a test registered no filter of its own here, as the one that checks size and
    // version.
    if (seen_.filter) FltUnregisterFilter(seen_.filter);
    EXPECT_EQ(PoolOutstandingForTesting(kStreamTag), 0);
    EXPECT_EQ(PoolOutstandingForTesting(kHandleTag), 0);
    EXPECT_EQ(test::OutstandingFileNames(), 0u);
    kernel_.reset();
    g_seen = nullptr;
    platform::fs::ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
  void Load() {
    FLT_REGISTRATION r = Registration();
    ASSERT_EQ(FltRegisterFilter(&driver_, &r, &seen_.filter), STATUS_SUCCESS);
    ASSERT_EQ(FltStartFiltering(seen_.filter), STATUS_SUCCESS);
  }
  ULONG StartProcess() {
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\tools\\app.exe";
    auto outcome = test::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    return outcome.processId;
  }
  std::vector<std::u16string> Events() {
    std::lock_guard lock(seen_.mutex);
    return seen_.events;
  }

  std::unique_ptr<Kernel> kernel_;
  Seen seen_;
  int driver_ = 0;
};

TEST_F(MinifilterTest, SeesCreateWriteRenameAndDeleteWithNormalizedNames) {
  Load();
  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\Data\\Docs"), ERROR_SUCCESS);
  const ULONG pid = StartProcess();

  test::FileOpen open;
  open.processId = pid;
  open.path = u"C:\\data\\docs\\Report.TXT";  // the folders in another case than stored
  open.access = GENERIC_WRITE | DELETE;
  open.disposition = FILE_CREATE;
  auto first = test::OpenFile(open);
  ASSERT_EQ(first.status, STATUS_SUCCESS);
  EXPECT_EQ(first.information, FILE_CREATED);
  // PostCreate saw the process that asked for the open, not the one the test itself runs as.
  EXPECT_EQ(seen_.lastRequestor, pid);

  // A second handle to the same file shares the stream context the first set.
  open.disposition = FILE_OPEN;
  auto second = test::OpenFile(open);
  ASSERT_EQ(second.status, STATUS_SUCCESS);
  EXPECT_EQ(test::WriteFile(first.file, 0, {1, 2, 3}).status, STATUS_SUCCESS);
  EXPECT_EQ(test::WriteFile(second.file, 3, {4}).status, STATUS_SUCCESS);

  EXPECT_EQ(test::RenameFile(second.file, u"\\??\\C:\\Data\\Docs\\Final.txt", false).status,
            STATUS_SUCCESS);
  // Only marks the file; it goes when the last open closes, so its absence is checked after both
  // closes.
  EXPECT_EQ(test::DeleteFile(second.file).status, STATUS_SUCCESS);
  EXPECT_EQ(test::CloseFile(first.file).status, STATUS_SUCCESS);
  // One clean-up so far: the second open's context, refused because the first stays.
  EXPECT_EQ(seen_.cleanups, 1);  // the stream lives while an open remains
  EXPECT_EQ(test::CloseFile(second.file).status, STATUS_SUCCESS);
  // The second clean-up is for the context that the first open set, freed with the stream's last
  // close.
  EXPECT_EQ(seen_.cleanups, 2);
  EXPECT_FALSE(platform::fs::PathExists(L"C:\\Data\\Docs\\Final.txt"));

  const std::u16string dir = u"\\Device\\HarddiskVolume1\\Data\\Docs\\";
  const std::vector<std::u16string> expected = {
      u"create " + dir + u"Report.TXT",
      u"create " + dir + u"Report.TXT",
      u"write " + dir + u"Report.TXT #1",
      u"write " + dir + u"Report.TXT #2",
      u"rename " + dir + u"Report.TXT -> " + dir + u"Final.txt",
      u"delete " + dir + u"Final.txt",
  };
  // Order counts as well. Folder names appear as stored on disk, not as typed, and the delete
  // carries the new name because the rename had finished by then.
  EXPECT_EQ(Events(), expected);
}

TEST_F(MinifilterTest, DeniesAnOpenWithTheFiltersStatus) {
  Load();
  // Must be set before the open, since PreCreate compares against it.
  seen_.denyFinalComponent = u"secret.bin";
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\secret.bin", "x", 1), ERROR_SUCCESS);
  test::FileOpen open;
  open.processId = StartProcess();
  open.path = u"\\Device\\HarddiskVolume1\\secret.bin";
  auto outcome = test::OpenFile(open);
  EXPECT_EQ(outcome.status, STATUS_ACCESS_DENIED);
  EXPECT_TRUE(outcome.blocked);
  EXPECT_EQ(outcome.file, nullptr);
  // PostCreate is the one to record opens, and a denied open does not get that far.
  EXPECT_TRUE(Events().empty());
}

TEST_F(MinifilterTest, FailsOpensAsTheFileSystemDoes) {
  Load();
  // A missing file in an existing folder gives a different status from a missing folder or an
  // unknown drive, and a name with a forbidden character is refused for its form.
  struct Case {
    const char16_t* path;
    ULONG disposition;
    NTSTATUS status;
  } cases[] = {
      {u"C:\\missing.txt", FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
      {u"C:\\no\\such\\dir.txt", FILE_CREATE, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"Q:\\x.txt", FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
      {u"C:\\bad|name.txt", FILE_CREATE, STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    test::FileOpen open;
    open.path = c.path;
    open.disposition = c.disposition;
    EXPECT_EQ(test::OpenFile(open).status, c.status) << std::string(c.path, c.path + 3);
  }
}

TEST_F(MinifilterTest, RegistrationChecksSizeAndVersion) {
  // Size and version must fit together. The older version ends before SectionNotificationCallback,
  // so its size is that member's offset. The current version is refused when just one byte short,
  // and version numbers above or below the known ones are refused at full size.
  struct Case {
    USHORT size;
    USHORT version;
    NTSTATUS status;
  } cases[] = {
      {sizeof(FLT_REGISTRATION), FLT_REGISTRATION_VERSION, STATUS_SUCCESS},
      {static_cast<USHORT>(offsetof(FLT_REGISTRATION, SectionNotificationCallback)),
       FLT_REGISTRATION_VERSION_0200, STATUS_SUCCESS},
      {sizeof(FLT_REGISTRATION) - 1, FLT_REGISTRATION_VERSION, STATUS_INVALID_PARAMETER},
      {sizeof(FLT_REGISTRATION), 0x0300, STATUS_INVALID_PARAMETER},
      {sizeof(FLT_REGISTRATION), 0x0100, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    FLT_REGISTRATION r = Registration();
    r.Size = c.size;
    r.Version = c.version;
    PFLT_FILTER filter = nullptr;
    EXPECT_EQ(FltRegisterFilter(&driver_, &r, &filter), c.status) << c.size << " " << c.version;
    // Removed at once, so the next row starts with no filter registered.
    if (filter) FltUnregisterFilter(filter);
  }
}

// Returning STATUS_FLT_DO_NOT_ATTACH from instance setup keeps the filter off that volume; other
// file systems are accepted.
NTSTATUS DeclineFat(PCFLT_RELATED_OBJECTS, ULONG, ULONG, FLT_FILESYSTEM_TYPE type) {
  return type == FLT_FSTYPE_FAT ? STATUS_FLT_DO_NOT_ATTACH : STATUS_SUCCESS;
}

TEST_F(MinifilterTest, InstanceSetupDeclinesAVolumeAndFatHasNoStreamContexts) {
  // Added before the filter is registered, so both volumes are there when instance setup is asked
  // about them.
  test::AddVolume(u"\\Device\\HarddiskVolume2", L'E', platform::fs::FileSystemKind::kFat32);
  test::AddVolume(u"\\Device\\HarddiskVolume3", L'F', platform::fs::FileSystemKind::kFat32);
  std::filesystem::create_directories(host_root() / "e");
  std::filesystem::create_directories(host_root() / "f");
  FLT_REGISTRATION r = Registration();
  // The callback has to be in place before registering, which is why Load is not used here.
  r.InstanceSetupCallback = DeclineFat;
  ASSERT_EQ(FltRegisterFilter(&driver_, &r, &seen_.filter), STATUS_SUCCESS);
  ASSERT_EQ(FltStartFiltering(seen_.filter), STATUS_SUCCESS);
  test::FileOpen open;
  open.path = u"E:\\a.txt";
  open.disposition = FILE_CREATE;
  auto outcome = test::OpenFile(open);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_TRUE(Events().empty());  // no instance on the FAT volume
  EXPECT_FALSE(FltSupportsStreamContexts(outcome.file));
  PFLT_VOLUME volume = nullptr;
  ASSERT_EQ(FltGetVolumeFromFileObject(seen_.filter, outcome.file, &volume), STATUS_SUCCESS);
  char16_t buffer[64];
  // Starts empty with room for 128 bytes, since the maximum length counts bytes and not the 64
  // characters.
  UNICODE_STRING name{0, sizeof buffer, buffer};
  ULONG needed = 0;
  ASSERT_EQ(FltGetVolumeName(volume, &name, &needed), STATUS_SUCCESS);
  EXPECT_EQ(KsimToText(&name), u"\\Device\\HarddiskVolume2");
  PFLT_INSTANCE instance = nullptr;
  // The volume itself is found, but the filter declined to attach to it, so it has no instance
  // there.
  EXPECT_EQ(FltGetInstanceFromVolume(seen_.filter, volume, &instance), STATUS_FLT_FILTER_NOT_FOUND);
  test::CloseFile(outcome.file);
}

}  // namespace
}  // namespace platform::kernel
