/*
 * Runs a small minifilter on a simulated kernel and checks the file side of the filter manager:
 * the filter's own I/O, contexts, name parsing, security, process images, journal records and file
 * ids. SetUp registers the filter with a fresh kernel, so a test's open of a file runs PostCreate,
 * which opens and reads that file itself and leaves its traces in globals for the test body to
 * check. SetUp clears those globals before registering, so a test counts from zero. TearDown
 * unregisters the filter first and then expects no pool or file name outstanding, so a context or
 * name that a test forgets to release fails there.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"
#include "platform/fs/path.h"
#include "platform/fs/usn_journal.h"
#include "platform/kernel/test_control.h"
#include "platform/security/security_descriptor.h"

namespace platform::kernel {
namespace {

// The three context types share this tag, so the single pool check in TearDown covers them all.
constexpr ULONG kTag = PoolTag("TsCx");
// Counts calls of PostCreate, those for failed opens included.
std::atomic<int> g_creates{0};
std::atomic<int> g_cleanups{0};
// PostCreate passes this to FltCreateFileEx, so it has to be set before filtering starts.
PFLT_FILTER g_filter = nullptr;
// Written only when PostCreate gets through its name query, its open and its read; otherwise the
// earlier text stays.
std::string g_readInCallback;

// Runs when the last reference to a context goes, which is how the tests tell a live context from
// a dead one. It serves every registered type, so the count alone does not say which type died.
void Cleanup(PFLT_CONTEXT, FLT_CONTEXT_TYPE) {
  ++g_cleanups;
}

// Reads the file being opened through the filter's own I/O: must not come back here.
FLT_POSTOP_CALLBACK_STATUS PostCreate(PFLT_CALLBACK_DATA data, PCFLT_RELATED_OBJECTS objects, PVOID,
                                      FLT_POST_OPERATION_FLAGS) {
  // Counted before the status check, so an open that failed counts as well. If the open below came
  // back here, one open by a test would count as two or more.
  ++g_creates;
  // A failed open leaves no file to read.
  if (!NT_SUCCESS(data->IoStatus.Status)) return FLT_POSTOP_FINISHED_PROCESSING;
  PFLT_FILE_NAME_INFORMATION name = nullptr;
  if (!NT_SUCCESS(FltGetFileNameInformation(data, FLT_FILE_NAME_NORMALIZED, &name))) {
    return FLT_POSTOP_FINISHED_PROCESSING;
  }
  OBJECT_ATTRIBUTES attributes;
  // The attributes only point at the string inside the name information, so that must not be
  // released before the create call has returned.
  InitializeObjectAttributes(&attributes, &name->Name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE handle = nullptr;
  PFILE_OBJECT file = nullptr;
  IO_STATUS_BLOCK io;
  // Naming the filter and its instance sends this open to the filters below and the file system,
  // not back to this callback. The share check is skipped so that the open being processed cannot
  // make this one fail with a sharing conflict.
  if (NT_SUCCESS(FltCreateFileEx(g_filter, objects->Instance, &handle, &file, FILE_READ_ATTRIBUTES,
                                 &attributes, &io, nullptr, 0, 7, FILE_OPEN, 0, nullptr, 0,
                                 IO_IGNORE_SHARE_ACCESS_CHECK))) {
    char buffer[16] = {};
    ULONG read = 0;
    LARGE_INTEGER offset{};
    // Asks for at most 15 of the 16 bytes, so a longer file is cut to its first 15.
    if (NT_SUCCESS(FltReadFile(objects->Instance, file, &offset, sizeof buffer - 1, buffer, 0,
                               &read, nullptr, nullptr))) {
      // Takes the length from the read, not from a terminator, so "hello" gives exactly 5
      // characters.
      g_readInCallback.assign(buffer, read);
    }
    // The create call returned a handle and a separate reference to the file object; giving back
    // one does not give back the other.
    ObDereferenceObject(file);
    FltClose(handle);
  }
  // Reached whether or not the open and read worked, since the name is held from the successful
  // query on. TearDown counts names still held.
  FltReleaseFileNameInformation(name);
  return FLT_POSTOP_FINISHED_PROCESSING;
}

// The 16 is a fixed size: an allocation that asks for another, such as 8, is refused. The
// FLT_CONTEXT_END entry ends the table and has to stay last.
const FLT_CONTEXT_REGISTRATION kContexts[] = {
    {FLT_STREAMHANDLE_CONTEXT, 0, Cleanup, 16, kTag, nullptr, nullptr, nullptr},
    {FLT_INSTANCE_CONTEXT, 0, Cleanup, 16, kTag, nullptr, nullptr, nullptr},
    {FLT_STREAM_CONTEXT, 0, Cleanup, 16, kTag, nullptr, nullptr, nullptr},
    {FLT_CONTEXT_END, 0, nullptr, 0, 0, nullptr, nullptr, nullptr}};
// Only the post-create side is watched. The table has no count, so the IRP_MJ_OPERATION_END entry
// must close it.
const FLT_OPERATION_REGISTRATION kOperations[] = {
    {IRP_MJ_CREATE, 0, nullptr, PostCreate, nullptr},
    {IRP_MJ_OPERATION_END, 0, nullptr, nullptr, nullptr}};

// Gives a test its own host root, volumes, kernel and started filter, and takes them down in the
// reverse order.
class FilterIoTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    platform::fs::ResetVolumesForTesting();
    kernel_ = std::make_unique<Kernel>();
    // These globals outlive a single test, so they are cleared here, before filtering starts and
    // callbacks can run.
    g_creates = 0;
    g_cleanups = 0;
    g_readInCallback.clear();
    // Zeroed first, so the optional callbacks not set below are null and count as absent.
    FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = FLT_REGISTRATION_VERSION;
    r.ContextRegistration = kContexts;
    r.OperationRegistration = kOperations;
    ASSERT_EQ(FltRegisterFilter(&driver_, &r, &g_filter), STATUS_SUCCESS);
    ASSERT_EQ(FltStartFiltering(g_filter), STATUS_SUCCESS);
  }
  void TearDown() override {
    // Has to come before the checks: contexts still attached, such as the instance context one
    // test leaves behind, are only freed by unregistration. The kernel must still exist for this
    // and for the two counts.
    FltUnregisterFilter(g_filter);
    EXPECT_EQ(PoolOutstandingForTesting(kTag), 0);
    EXPECT_EQ(test::OutstandingFileNames(), 0u);
    kernel_.reset();
    HostRootTest::TearDown();
  }
  std::unique_ptr<Kernel> kernel_;
  // Only its address matters; it goes to FltRegisterFilter as the driver.
  int driver_ = 0;
};

// PostCreate opens and reads the file during the test's open. A create count of exactly 1 together
// with the text "hello" shows that the inner open worked and did not reach the callback again.
TEST_F(FilterIoTest, TheFiltersOwnReadsDoNotReenterItsCallbacks) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\a.txt", "hello", 5), ERROR_SUCCESS);
  test::FileOpen open;
  open.path = u"C:\\a.txt";
  open.access = FILE_READ_ATTRIBUTES;
  auto outcome = test::OpenFile(open);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(g_creates.load(), 1);
  EXPECT_EQ(g_readInCallback, "hello");  // read through an open for read-attributes only
  test::CloseFile(outcome.file);
}

// Follows the references of two contexts. Allocation gives the caller one, a successful set gives
// the handle one, and a context returned by a get or as the old one carries one more for the
// caller to release. Cleanup runs when the count reaches zero.
TEST_F(FilterIoTest, ContextsKeepReplaceGetAndCleanUpAtLastRelease) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\b.txt", "x", 1), ERROR_SUCCESS);
  test::FileOpen open;
  open.path = u"C:\\b.txt";
  auto outcome = test::OpenFile(open);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  PFLT_VOLUME volume = nullptr;
  ASSERT_EQ(FltGetVolumeFromFileObject(g_filter, outcome.file, &volume), STATUS_SUCCESS);
  // The context calls below take an instance, which is this filter's attachment to the file's
  // volume, so it is looked up from the file through the volume.
  PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(FltGetInstanceFromVolume(g_filter, volume, &instance), STATUS_SUCCESS);

  PFLT_CONTEXT got = nullptr;
  // Nothing is set on the handle yet, so the lookup has to fail instead of succeeding with a null
  // context.
  EXPECT_EQ(FltGetStreamHandleContext(instance, outcome.file, &got), STATUS_NOT_FOUND);
  PFLT_CONTEXT first = nullptr;
  PFLT_CONTEXT second = nullptr;
  ASSERT_EQ(FltAllocateContext(g_filter, FLT_STREAMHANDLE_CONTEXT, 16, PagedPool, &first),
            STATUS_SUCCESS);
  ASSERT_EQ(FltAllocateContext(g_filter, FLT_STREAMHANDLE_CONTEXT, 16, PagedPool, &second),
            STATUS_SUCCESS);
  EXPECT_EQ(FltAllocateContext(g_filter, FLT_STREAMHANDLE_CONTEXT, 8, PagedPool, &got),
            STATUS_INVALID_PARAMETER);  // not the registered size
  // The first context now has two references, the allocation's and the handle's.
  EXPECT_EQ(FltSetStreamHandleContext(instance, outcome.file, FLT_SET_CONTEXT_KEEP_IF_EXISTS, first,
                                      nullptr),
            STATUS_SUCCESS);
  PFLT_CONTEXT old = nullptr;
  // The refused set leaves the second context with its allocation reference alone. The first goes
  // from two references to three, because it is also returned through the last argument, and back
  // to two with the release.
  EXPECT_EQ(FltSetStreamHandleContext(instance, outcome.file, FLT_SET_CONTEXT_KEEP_IF_EXISTS,
                                      second, &old),
            STATUS_FLT_CONTEXT_ALREADY_DEFINED);
  EXPECT_EQ(old, first);
  FltReleaseContext(old);
  // Replacing hands the handle's reference to the first context over to the caller. Releasing it
  // leaves the first with one, while the second now has two.
  EXPECT_EQ(FltSetStreamHandleContext(instance, outcome.file, FLT_SET_CONTEXT_REPLACE_IF_EXISTS,
                                      second, &old),
            STATUS_SUCCESS);
  EXPECT_EQ(old, first);
  FltReleaseContext(old);
  EXPECT_EQ(g_cleanups.load(), 0);  // the caller still holds its allocation reference
  // Drops the last reference to the first context, so its cleanup runs at once.
  FltReleaseContext(first);
  EXPECT_EQ(g_cleanups.load(), 1);
  ASSERT_EQ(FltGetStreamHandleContext(instance, outcome.file, &got), STATUS_SUCCESS);
  EXPECT_EQ(got, second);
  // This release gives back the get's reference and the next one the allocation's, which leaves
  // the second context with the handle's reference only.
  FltReleaseContext(got);
  FltReleaseContext(second);
  EXPECT_EQ(g_cleanups.load(), 1);  // still set on the handle
  test::CloseFile(outcome.file);
  EXPECT_EQ(g_cleanups.load(), 2);  // the handle's close deleted it

  // An instance context is not tied to a file. Once the test gives back its own reference, the
  // instance keeps the context alive until the filter is unregistered, so no further cleanup may
  // show here.
  PFLT_CONTEXT instanceContext = nullptr;
  ASSERT_EQ(FltAllocateContext(g_filter, FLT_INSTANCE_CONTEXT, 16, PagedPool, &instanceContext),
            STATUS_SUCCESS);
  EXPECT_EQ(
      FltSetInstanceContext(instance, FLT_SET_CONTEXT_KEEP_IF_EXISTS, instanceContext, nullptr),
      STATUS_SUCCESS);
  FltReleaseContext(instanceContext);
  EXPECT_EQ(g_cleanups.load(), 2);  // unregistration tears it down (checked in TearDown)
}

// The rows cover the cases where the parts are easy to mix up. In "file.tar.gz" only the text
// after the last dot is the extension. In "a.txt:ads" the final component keeps the stream, but
// the extension stops at the colon. A dot in a folder name, as in "dir.d", gives "noext" no
// extension. Under Mup, the server and share together form the share part.
TEST_F(FilterIoTest, ParsesNamesIntoTheirParts) {
  struct Case {
    const char16_t* name;
    const char16_t* volume;
    const char16_t* share;
    const char16_t* parent;
    const char16_t* final;
    const char16_t* extension;
    const char16_t* stream;
  } cases[] = {
      {u"\\Device\\HarddiskVolume1\\Dir\\Sub\\file.tar.gz", u"\\Device\\HarddiskVolume1", u"",
       u"\\Dir\\Sub\\", u"file.tar.gz", u"gz", u""},
      {u"\\Device\\HarddiskVolume1\\a.txt:ads", u"\\Device\\HarddiskVolume1", u"", u"\\",
       u"a.txt:ads", u"txt", u":ads"},
      {u"\\Device\\HarddiskVolume1\\dir.d\\noext", u"\\Device\\HarddiskVolume1", u"", u"\\dir.d\\",
       u"noext", u"", u""},
      {u"\\Device\\Mup\\server\\share\\x\\y.doc", u"\\Device\\Mup", u"\\server\\share", u"\\x\\",
       u"y.doc", u"doc", u""},
  };
  for (const auto& c : cases) {
    // A name as the manager hands it out: the full name, its volume part set.
    std::u16string name = c.name;
    FLT_FILE_NAME_INFORMATION info{};
    // Lengths in a UNICODE_STRING count bytes, not characters, hence the doubling.
    info.Name = UNICODE_STRING{static_cast<USHORT>(name.size() * 2),
                               static_cast<USHORT>(name.size() * 2), name.data()};
    const std::u16string volume = c.volume;
    // The volume part points into the full name's own buffer, and the separate volume string
    // supplies only its length. This works because every volume listed is the start of its name:
    // "\Device\Mup" is 11 characters, so 22 bytes.
    info.Volume = UNICODE_STRING{static_cast<USHORT>(volume.size() * 2),
                                 static_cast<USHORT>(volume.size() * 2), name.data()};
    // Fills the other parts from the full name and the volume part, so both must be set before.
    ASSERT_EQ(FltParseFileNameInformation(&info), STATUS_SUCCESS);
    // Narrowed only for the failure message; the names are plain ASCII, so nothing is lost.
    const std::string what(name.begin(), name.end());
    EXPECT_EQ(KsimToText(&info.Share), c.share) << what;
    EXPECT_EQ(KsimToText(&info.ParentDir), c.parent) << what;
    EXPECT_EQ(KsimToText(&info.FinalComponent), c.final) << what;
    EXPECT_EQ(KsimToText(&info.Extension), c.extension) << what;
    EXPECT_EQ(KsimToText(&info.Stream), c.stream) << what;
  }
}

// Sets owner, group and mode on the host file, reads them back as a security descriptor and runs
// access checks on the result, so the mode bits are tested by what they allow and not by their
// encoding.
TEST_F(FilterIoTest, SecurityOfAFileFollowsItsOwnerGroupAndMode) {
  namespace sec = platform::security;
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\s.txt", "x", 1), ERROR_SUCCESS);
  const std::string host = platform::fs::ToHostPath(L"C:\\s.txt").string();
  // Giving a file to uid 0 with a foreign group normally needs root, so without it the test stops
  // here.
  ASSERT_EQ(::chown(host.c_str(), 0, 1234), 0);
  // The owner may read and write, the group may read, others get nothing.
  ASSERT_EQ(::chmod(host.c_str(), 0640), 0);
  test::FileOpen open;
  open.path = u"C:\\s.txt";
  auto outcome = test::OpenFile(open);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  // The owner, group and DACL bits together; a later query passes 0x1 alone and gets the owner
  // only.
  const ULONG everything = 0x7;
  ULONG needed = 0;
  // The usual first call of two: with no buffer it fails but reports the size to allocate.
  EXPECT_EQ(FltQuerySecurityObject(nullptr, outcome.file, everything, nullptr, 0, &needed),
            STATUS_BUFFER_TOO_SMALL);
  // The fixed header of a self-relative descriptor takes 20 bytes, so anything useful must be
  // larger.
  ASSERT_GT(needed, 20u);
  std::vector<BYTE> bytes(needed);
  ASSERT_EQ(
      FltQuerySecurityObject(nullptr, outcome.file, everything, bytes.data(), needed, &needed),
      STATUS_SUCCESS);
  sec::SecurityDescriptor descriptor;
  ASSERT_EQ(sec::FromSelfRelative(bytes.data(), bytes.size(), &descriptor), ERROR_SUCCESS);
  EXPECT_EQ(descriptor.owner, sec::SidFromUid(0));
  EXPECT_EQ(descriptor.group, sec::SidFromGid(1234));
  ASSERT_TRUE(descriptor.dacl.has_value());
  // The group may read, others nothing, root everything.
  const sec::GenericMapping mapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
  // Uid 1000 is not the owner. With gid 1234 it falls under the group bits, so reading works and
  // writing is denied; with gid 1000 it falls under the bits for others and may not even read. Uid
  // 0 gets full access.
  struct Case {
    sec::Identity identity;
    DWORD desired;
    DWORD expected;
  } cases[] = {
      {{1000, 1234, {}, 0}, sec::GENERIC_READ, ERROR_SUCCESS},
      {{1000, 1234, {}, 0}, sec::GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {{1000, 1000, {}, 0}, sec::GENERIC_READ, ERROR_ACCESS_DENIED},
      {{0, 0, {}, 0}, sec::GENERIC_ALL, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    DWORD granted = 0;
    // The desired rights are generic ones, and the mapping turns them into file rights before they
    // are compared with the DACL.
    EXPECT_EQ(sec::AccessCheck(descriptor, sec::TokenFromIdentity(c.identity), c.desired, mapping,
                               &granted),
              c.expected)
        << c.identity.uid << "/" << c.identity.gid << " " << std::hex << c.desired;
  }
  // Only the parts asked for.
  ASSERT_EQ(FltQuerySecurityObject(nullptr, outcome.file, 0x1, bytes.data(),
                                   static_cast<ULONG>(bytes.size()), &needed),
            STATUS_SUCCESS);
  // Parses only the size just returned: the buffer was sized for the full descriptor and may still
  // hold its old bytes behind the shorter one.
  ASSERT_EQ(sec::FromSelfRelative(bytes.data(), needed, &descriptor), ERROR_SUCCESS);
  EXPECT_TRUE(descriptor.owner.has_value());
  // The same descriptor object held a group and a DACL from the full query, so this also shows
  // that parsing drops parts the new bytes lack.
  EXPECT_FALSE(descriptor.group.has_value());
  EXPECT_FALSE(descriptor.dacl.has_value());
  test::CloseFile(outcome.file);
  // The same request with a large enough buffer worked before the close, so the failure comes from
  // the closed file and not from the arguments.
  EXPECT_EQ(FltQuerySecurityObject(nullptr, outcome.file, everything, bytes.data(),
                                   static_cast<ULONG>(bytes.size()), &needed),
            STATUS_FILE_CLOSED);
}

TEST_F(FilterIoTest, ANameQueryCanBeMadeToFail) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\c.txt", "x", 1), ERROR_SUCCESS);
  // Has to be armed before the open, because the query meant to use it up is the one in
  // PostCreate. It fails one query only, so the direct query further down succeeds.
  test::FailNextNameQuery();
  test::FileOpen open;
  open.path = u"C:\\c.txt";
  auto outcome = test::OpenFile(open);
  // PostCreate gives up quietly when it gets no name, so the caller's open is not affected.
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(g_readInCallback, "");  // the callback's name query failed with 0xC01C0004
  PFLT_FILE_NAME_INFORMATION name = nullptr;
  // This variant takes a file object instead of callback data, so it can be used outside a
  // callback.
  ASSERT_EQ(FltGetFileNameInformationUnsafe(outcome.file, nullptr, FLT_FILE_NAME_OPENED, &name),
            STATUS_SUCCESS);
  EXPECT_EQ(KsimToText(&name->Name), u"\\Device\\HarddiskVolume1\\c.txt");
  FltReleaseFileNameInformation(name);
  test::CloseFile(outcome.file);
}

// A PE32+ image with one section (".text" at 0x1000 holding "section data")
// and 64 bytes of overlay, laid out by hand from the format.
std::vector<uint8_t> SmallImage() {
  // Headers take 0x200 bytes, the section's raw data another 0x200, and the overlay 64, which
  // makes 1088 bytes. All is zero at first, so fields not set below read as zero.
  std::vector<uint8_t> image(0x400 + 64, 0);
  // Copies the host's byte order, which matches the format on a little-endian machine.
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(image.data() + at, &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(image.data() + at, &v, 4); };
  image[0] = 'M';
  image[1] = 'Z';
  // The offset of the PE signature, placed right behind the 64-byte DOS header.
  put32(0x3C, 0x40);
  std::memcpy(image.data() + 0x40, "PE\0\0", 4);
  put16(0x44, 0x8664);  // machine
  put16(0x46, 1);       // sections
  put16(0x54, 240);     // optional header size
  put16(0x56, 0x22);    // characteristics
  // 0x40 plus 4 bytes of signature plus 20 bytes of file header gives 0x58.
  const size_t optional = 0x58;
  put16(optional, 0x20B);        // PE32+
  // The image base at offset 24 is left at zero, although the test expects the process at
  // 0x140000000, so that address is not read from this header.
  put32(optional + 16, 0x1000);  // entry point
  put32(optional + 32, 0x1000);  // section alignment
  put32(optional + 36, 0x200);   // file alignment
  // One page for the headers and one for the section at 0x1000.
  put32(optional + 56, 0x2000);  // SizeOfImage
  put32(optional + 60, 0x200);   // SizeOfHeaders
  put16(optional + 68, 3);       // subsystem
  // In PE32+ the directories start at offset 112 and take 8 bytes each: 112 + 16 * 8 = 240, the
  // optional header size set above. Change one and the other has to follow.
  put32(optional + 108, 16);     // directories
  // The section table follows the optional header, here at 0x148, and its single 40-byte entry
  // ends at 0x170, inside the 0x200 bytes of headers.
  const size_t section = optional + 240;
  std::memcpy(image.data() + section, ".text", 5);
  put32(section + 8, 0x100);    // virtual size
  put32(section + 12, 0x1000);  // virtual address
  // Raw data runs from 0x200 to 0x400, so the last 64 bytes of the file belong to no section.
  put32(section + 16, 0x200);   // raw size
  put32(section + 20, 0x200);   // raw offset
  std::memcpy(image.data() + 0x200, "section data", 12);
  return image;
}

// Filled by WatchProcesses, which gets no pointer of the test's and so needs a global. The exit
// time starts at -1, so an exit that was never announced cannot pass for a real time above 0.
struct SeenAtCreation {
  ULONG_PTR base = 0;
  char header[2] = {};
  char section[12] = {};
  LONGLONG exitTime = -1;
} g_seen;

// Handles both creation and exit. On creation it looks into the new process's memory while the
// announcement is still running, so what it finds was mapped before that.
void WatchProcesses(HANDLE, HANDLE processId, BOOLEAN create) {
  PEPROCESS process = nullptr;
  // A successful lookup takes a reference, which the last line gives back on both branches.
  if (!NT_SUCCESS(PsLookupProcessByProcessId(processId, &process))) return;
  if (create) {
    g_seen.base = reinterpret_cast<ULONG_PTR>(PsGetProcessSectionBaseAddress(process));
    KAPC_STATE apc;
    // The addresses read next mean something only inside the new process, so the thread is
    // attached to it for the two reads and detached right after.
    KeStackAttachProcess(process, &apc);
    // The result is not checked: when nothing is mapped the field is expected to stay zero, which
    // the test with a file that is no image relies on.
    KsimReadUserMemory(g_seen.header, reinterpret_cast<void*>(g_seen.base), 2);
    // 0x1000 is the section's virtual address, while its bytes lie at 0x200 in the file. Finding
    // the text here shows that the image was laid out by sections and not copied flat.
    KsimReadUserMemory(g_seen.section, reinterpret_cast<void*>(g_seen.base + 0x1000), 12);
    KeUnstackDetachProcess(&apc);
  } else {
    // Takes no process argument and reports on the current one, so it depends on the exit being
    // announced in the context of the exiting process.
    g_seen.exitTime = PsGetProcessExitTime().QuadPart;
  }
  ObDereferenceObject(process);
}

TEST_F(FilterIoTest, AProcessImageIsMappedAndItsFileObjectIsACleanedUpOpenOfItsStream) {
  const std::vector<uint8_t> bytes = SmallImage();
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\app.exe", bytes.data(), bytes.size()),
            ERROR_SUCCESS);
  // Clears what another test's process may have left, before the routine can run.
  g_seen = {};
  // FALSE adds the routine and TRUE removes it, as the last line does. It must be in place before
  // the process starts.
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(WatchProcesses, FALSE), STATUS_SUCCESS);
  test::ProcessStart start;
  // Spelled in another case than the file on disk, so the normalized name checked below must take
  // "app.exe" from the disk and not from this path.
  start.imagePath = u"\\Device\\HarddiskVolume1\\APP.exe";
  const test::ProcessOutcome outcome = test::StartProcess(start);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  // Already mapped when its creation is announced: headers and the section at its address.
  EXPECT_EQ(g_seen.base, 0x140000000u);
  EXPECT_EQ(std::string(g_seen.header, 2), "MZ");
  EXPECT_EQ(std::string(g_seen.section, 12), "section data");

  PFILE_OBJECT image = nullptr;
  ASSERT_EQ(PsReferenceProcessFilePointer(outcome.process, &image), STATUS_SUCCESS);
  // Cleanup means that the last handle is closed while the object lives on by reference. That
  // splits the calls below: reading data fails as closed, but the name, the size and the USN data
  // can still be queried.
  EXPECT_TRUE(image->Flags & FO_CLEANUP_COMPLETE);
  PFLT_FILE_NAME_INFORMATION name = nullptr;
  ASSERT_EQ(FltGetFileNameInformationUnsafe(image, nullptr, FLT_FILE_NAME_NORMALIZED, &name),
            STATUS_SUCCESS);
  EXPECT_EQ(std::u16string(name->Name.Buffer, name->Name.Length / 2),
            u"\\Device\\HarddiskVolume1\\app.exe");
  FltReleaseFileNameInformation(name);
  char buffer[4];
  ULONG read = 0;
  LARGE_INTEGER offset{};
  EXPECT_EQ(FltReadFile(nullptr, image, &offset, 4, buffer, 0, &read, nullptr, nullptr),
            STATUS_FILE_CLOSED);
  FILE_STANDARD_INFORMATION standard{};
  ASSERT_EQ(FltQueryInformationFile(nullptr, image, &standard, sizeof standard,
                                    FileStandardInformation, nullptr),
            STATUS_SUCCESS);
  // The whole file of 1088 bytes, overlay included, not the 0x2000 bytes of the mapped image.
  EXPECT_EQ(standard.EndOfFile.QuadPart, static_cast<LONGLONG>(bytes.size()));
  // The record ends with the file's name and so varies in length; the buffer leaves room for that.
  uint8_t usnData[600];
  EXPECT_EQ(FltFsControlFile(nullptr, image, FSCTL_READ_FILE_USN_DATA, nullptr, 0, usnData,
                             sizeof usnData, &read),
            STATUS_SUCCESS);

  // A stream context set through the image's file object is the file's.
  PFLT_VOLUME volume = nullptr;
  ASSERT_EQ(FltGetVolumeFromFileObject(g_filter, image, &volume), STATUS_SUCCESS);
  PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(FltGetInstanceFromVolume(g_filter, volume, &instance), STATUS_SUCCESS);
  PFLT_CONTEXT context = nullptr;
  ASSERT_EQ(FltAllocateContext(g_filter, FLT_STREAM_CONTEXT, 16, PagedPool, &context),
            STATUS_SUCCESS);
  ASSERT_EQ(FltSetStreamContext(instance, image, FLT_SET_CONTEXT_KEEP_IF_EXISTS, context, nullptr),
            STATUS_SUCCESS);
  // The stream holds its own reference now, so the test gives back its one. The pointer is used
  // afterwards only for comparing.
  FltReleaseContext(context);
  ObDereferenceObject(image);
  test::FileOpen open;
  open.path = u"C:\\app.exe";
  auto opened = test::OpenFile(open);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  PFLT_CONTEXT found = nullptr;
  ASSERT_EQ(FltGetStreamContext(instance, opened.file, &found), STATUS_SUCCESS);
  // The context was set through the process's file object and found through a fresh open of the
  // path, so both belong to one stream.
  EXPECT_EQ(found, context);
  FltReleaseContext(found);
  test::CloseFile(opened.file);

  // Runs WatchProcesses again with create false, which fills in the exit time.
  EXPECT_EQ(test::ExitProcess(outcome.processId, 0), STATUS_SUCCESS);
  EXPECT_GT(g_seen.exitTime, 0);
  PsSetCreateProcessNotifyRoutine(WatchProcesses, TRUE);
}

TEST_F(FilterIoTest, AFileThatIsNoImageIsNotMapped) {
  // Starts with the right two letters, but at 19 bytes it ends before offset 0x3C, where the PE
  // header's position would be.
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\text.exe", "MZ but nothing else", 19),
            ERROR_SUCCESS);
  g_seen = {};
  ASSERT_EQ(PsSetCreateProcessNotifyRoutine(WatchProcesses, FALSE), STATUS_SUCCESS);
  test::ProcessStart start;
  start.imagePath = u"\\Device\\HarddiskVolume1\\text.exe";
  // A file that cannot be mapped does not stop the process from starting.
  ASSERT_EQ(test::StartProcess(start).status, STATUS_SUCCESS);
  EXPECT_EQ(g_seen.base, 0x140000000u) << "the image is still the process's";
  EXPECT_EQ(std::string(g_seen.header, 2), std::string(2, '\0')) << "but nothing can be read";
  PsSetCreateProcessNotifyRoutine(WatchProcesses, TRUE);
}

// A long-running machine keeps no record of files once closed: many opens
// (the program's, the filter's own in its create callback, failed ones)
// and many short-lived processes, each with its own image file.
// Without the release the records grew by one file object and state per
// open, and by one stream and section record per file or image seen.
TEST_F(FilterIoTest, ClosedFilesAndEndedImagesLeaveNoRecordsBehind) {
  // Taken after SetUp, so the comparison at the end covers only what this test adds.
  const test::FileRecords before = test::CountFileRecords();
  constexpr int kFiles = 300;
  int contexts = 0;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "C:\\many" + std::to_string(i) + ".txt";
    const std::wstring wide(name.begin(), name.end());
    ASSERT_EQ(platform::fs::WriteFileBytes(wide, "data", 4), ERROR_SUCCESS);
    test::FileOpen open;
    open.path = std::u16string(name.begin(), name.end());
    // Two opens of one file share its stream, so closing the first must not yet end the stream or
    // its context.
    auto first = test::OpenFile(open);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    auto second = test::OpenFile(open);
    ASSERT_EQ(second.status, STATUS_SUCCESS);
    // True for i = 0, 3, ... 297, so 100 of the 300 files get a context and the rest go through
    // without one.
    if (i % 3 == 0) {
      // A stream context goes with the stream's last open, through its cleanup callback.
      PFLT_CONTEXT context = nullptr;
      ASSERT_EQ(FltAllocateContext(g_filter, FLT_STREAM_CONTEXT, 16, PagedPool, &context),
                STATUS_SUCCESS);
      PFLT_VOLUME volume = nullptr;
      ASSERT_EQ(FltGetVolumeFromFileObject(g_filter, first.file, &volume), STATUS_SUCCESS);
      PFLT_INSTANCE instance = nullptr;
      ASSERT_EQ(FltGetInstanceFromVolume(g_filter, volume, &instance), STATUS_SUCCESS);
      ASSERT_EQ(FltSetStreamContext(instance, first.file, FLT_SET_CONTEXT_KEEP_IF_EXISTS, context,
                                    nullptr),
                STATUS_SUCCESS);
      // Leaves the stream's reference as the only one, so cleanup depends on the stream being let
      // go.
      FltReleaseContext(context);
      ++contexts;
    }
    // A filter may hold a reference to a closed file object and give it back later.
    ObReferenceObject(first.file);
    // The extra reference is given back only after both opens are closed, so the record of the
    // first has to survive its close and still go away later.
    test::CloseFile(first.file);
    test::CloseFile(second.file);
    ObDereferenceObject(first.file);
    // Skips the 7 characters of "C:\many", so "C:\many0.txt" becomes "C:\missing0.txt", which does
    // not exist. Failed opens must leave no record either.
    open.path = u"C:\\missing" + std::u16string(name.begin() + 7, name.end());
    EXPECT_EQ(test::OpenFile(open).status, STATUS_OBJECT_NAME_NOT_FOUND);
  }
  // Exact equality, 100 here: fewer means a stream was kept, more means a context was cleaned up
  // that this test did not set.
  EXPECT_EQ(g_cleanups.load(), contexts);

  const std::vector<uint8_t> image = SmallImage();
  constexpr int kProcesses = 100;
  for (int i = 0; i < kProcesses; ++i) {
    // Each process gets its own file, so a section record that stays behind adds up instead of
    // being shared.
    const std::string name = "app" + std::to_string(i) + ".exe";
    const std::wstring wide = L"C:\\" + std::wstring(name.begin(), name.end());
    ASSERT_EQ(platform::fs::WriteFileBytes(wide, image.data(), image.size()), ERROR_SUCCESS);
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\" + std::u16string(name.begin(), name.end());
    const test::ProcessOutcome outcome = test::StartProcess(start);
    ASSERT_EQ(outcome.status, STATUS_SUCCESS);
    ASSERT_EQ(test::ExitProcess(outcome.processId, 0), STATUS_SUCCESS);
    test::ReleaseProcess(outcome.processId);
  }

  // Only the last few closed test opens linger, for a test still looking at one.
  const test::FileRecords after = test::CountFileRecords();
  EXPECT_LE(after.fileObjects, before.fileObjects + test::kLingeringClosedFiles);
  EXPECT_LE(after.fileStates, before.fileStates + test::kLingeringClosedFiles);
  // No slack for streams and sections: a single one left by the 300 files or 100 images fails the
  // test.
  EXPECT_EQ(after.streams, before.streams);
  EXPECT_EQ(after.sections, before.sections);
}

}  // namespace
}  // namespace platform::kernel

namespace platform::kernel {
namespace {

// The driver's close record before caching a hash: the USN handed back is the
// journal's record of this file, with the reasons of the open so far.
TEST_F(FilterIoTest, UsnCloseRecordIsWrittenToTheVolumesJournal) {
  test::FileOpen open;
  open.path = u"C:\\journaled.txt";
  open.access = GENERIC_WRITE;
  open.disposition = FILE_CREATE;
  auto outcome = test::OpenFile(open);
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  platform::fs::USN usn = 0;
  ULONG returned = 0;
  // A USN takes 8 bytes, so a 4-byte buffer must be refused.
  EXPECT_EQ(FltFsControlFile(nullptr, outcome.file, FSCTL_WRITE_USN_CLOSE_RECORD, nullptr, 0, &usn,
                             4, &returned),
            STATUS_BUFFER_TOO_SMALL);
  ASSERT_EQ(FltFsControlFile(nullptr, outcome.file, FSCTL_WRITE_USN_CLOSE_RECORD, nullptr, 0, &usn,
                             sizeof usn, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 8u);
  platform::fs::USN_JOURNAL_DATA_V0 journal{};
  ASSERT_EQ(platform::fs::QueryUsnJournal(L'C', &journal), ERROR_SUCCESS);
  // NextUsn is where the next record will go, so a record already written must lie below it.
  EXPECT_GT(usn, 0);
  EXPECT_LT(usn, journal.NextUsn);
  // The file id the driver reads is the reference the journal's records carry.
  FILE_INTERNAL_INFORMATION internal{};
  ASSERT_EQ(FltQueryInformationFile(nullptr, outcome.file, &internal, sizeof internal,
                                    FileInternalInformation, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t>(internal.IndexNumber.QuadPart),
            platform::fs::FileReferenceOf(drive_c() / "journaled.txt"));
  // Zero on both sides would satisfy the comparison above, so it is ruled out here.
  EXPECT_NE(internal.IndexNumber.QuadPart, 0);
  test::CloseFile(outcome.file);

  // The file stays and only the journal goes, so the failure below is due to the journal alone.
  platform::fs::usn_testing::DeleteJournal(L'C');
  // Uses FILE_OPEN because the first half of the test has already created the file.
  outcome = test::OpenFile(open = {4, u"C:\\journaled.txt", GENERIC_WRITE, FILE_OPEN});
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  EXPECT_EQ(FltFsControlFile(nullptr, outcome.file, FSCTL_WRITE_USN_CLOSE_RECORD, nullptr, 0, &usn,
                             sizeof usn, &returned),
            static_cast<NTSTATUS>(0xC00002B8u));  // STATUS_JOURNAL_NOT_ACTIVE
  test::CloseFile(outcome.file);
}

}  // namespace
}  // namespace platform::kernel

namespace platform::kernel {
namespace {

// The file id of an open file object is the number of the file its path
// names at the time of the query: another file moved over the path gives the
// other file's id, and a path that names nothing fails as the other queries do.
TEST_F(FilterIoTest, FileIdOfAnOpenFileFollowsItsPath) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\first.txt", "one", 3), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\second.txt", "two", 3), ERROR_SUCCESS);
  auto outcome = test::OpenFile({4, u"C:\\first.txt", GENERIC_READ, FILE_OPEN});
  ASSERT_EQ(outcome.status, STATUS_SUCCESS);
  // Asks through the same open file object each time, so a changed answer can only come from what
  // now lies at its path.
  auto query = [&](LONGLONG* id) {
    FILE_INTERNAL_INFORMATION internal{};
    ULONG returned = 0;
    const NTSTATUS status = FltQueryInformationFile(nullptr, outcome.file, &internal,
                                                    sizeof internal, FileInternalInformation,
                                                    &returned);
    *id = internal.IndexNumber.QuadPart;
    return status;
  };
  LONGLONG id = 0;
  ASSERT_EQ(query(&id), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t>(id), platform::fs::FileReferenceOf(drive_c() / "first.txt"));
  EXPECT_NE(id, 0);

  // Read before the rename, while the path still names this file.
  const uint64_t second = platform::fs::FileReferenceOf(drive_c() / "second.txt");
  // Done on the host and not through the kernel, so the open file object is not told about it.
  std::filesystem::rename(drive_c() / "second.txt", drive_c() / "first.txt");
  ASSERT_EQ(query(&id), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<uint64_t>(id), second);

  std::filesystem::remove(drive_c() / "first.txt");
  FILE_BASIC_INFORMATION basic{};
  ULONG returned = 0;
  // The basic query sets the standard: the id query must fail with the same status, whichever that
  // is.
  const NTSTATUS missing = FltQueryInformationFile(nullptr, outcome.file, &basic, sizeof basic,
                                                   FileBasicInformation, &returned);
  EXPECT_FALSE(NT_SUCCESS(missing));
  EXPECT_EQ(query(&id), missing);
  test::CloseFile(outcome.file);
}

// A driver's IoCreateFile as the calling thread's open: through the filters,
// with parameter and access checks only when asked for.
TEST_F(FilterIoTest, IoCreateFileOpensThroughTheFiltersForTheCaller) {
  ASSERT_EQ(platform::fs::WriteFileBytes(L"C:\\io.txt", "data", 4), ERROR_SUCCESS);
  const std::string host = platform::fs::ToHostPath(L"C:\\io.txt").string();
  ASSERT_EQ(::chown(host.c_str(), 0, 1234), 0);
  ASSERT_EQ(::chmod(host.c_str(), 0640), 0);
  // Returns the thread and not the process, since the opens below are made in a thread's name.
  auto startAs = [](ULONG uid, ULONG gid) {
    test::ProcessStart start;
    start.imagePath = u"\\Device\\HarddiskVolume1\\caller.exe";
    start.commandLine = u"caller.exe";
    start.identity.uid = uid;
    start.identity.gid = gid;
    return test::StartProcess(start).threadId;
  };
  // Both callers have uid 1000 and are not the owner. This one falls under the bits for others,
  // which grant nothing; the next has the file's gid 1234 and may read.
  const ULONG other = startAs(1000, 1000);
  const ULONG member = startAs(1000, 1234);
  // The first two rows differ only in IO_FORCE_ACCESS_CHECK, which turns success into access
  // denied. Disposition 6 lies past the highest defined one, FILE_OVERWRITE_IF with 5, and is
  // passed with parameter checking asked for.
  struct Case {
    const char* what;
    ULONG thread;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    CREATE_FILE_TYPE type;
    NTSTATUS expected;
  } cases[] = {
      {"no check for the kernel's open", other, GENERIC_READ, FILE_OPEN, 0, CreateFileTypeNone,
       STATUS_SUCCESS},
      {"forced check, no rights", other, GENERIC_READ, FILE_OPEN, IO_FORCE_ACCESS_CHECK,
       CreateFileTypeNone, STATUS_ACCESS_DENIED},
      {"forced check, the group reads", member, GENERIC_READ, FILE_OPEN, IO_FORCE_ACCESS_CHECK,
       CreateFileTypeNone, STATUS_SUCCESS},
      {"forced check, the group may not write", member, GENERIC_WRITE, FILE_OPEN,
       IO_FORCE_ACCESS_CHECK, CreateFileTypeNone, STATUS_ACCESS_DENIED},
      {"checked parameters, disposition 6", other, GENERIC_READ, 6, IO_CHECK_CREATE_PARAMETERS,
       CreateFileTypeNone, STATUS_INVALID_PARAMETER},
      {"a named pipe", other, GENERIC_READ, FILE_OPEN, 0, CreateFileTypeNamedPipe,
       STATUS_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Reset for each case, so the count checked below belongs to this open alone.
    g_creates = 0;
    PETHREAD thread = nullptr;
    ASSERT_EQ(PsLookupThreadByThreadId(KsimIdToHandle(c.thread), &thread), STATUS_SUCCESS);
    HANDLE handle = nullptr;
    NTSTATUS status;
    {
      // Makes the looked-up thread the current one, in kernel mode, for the length of the block.
      // That mode is why access goes unchecked unless the options force it.
      KsimScopedContext scope(thread, KernelMode);
      UNICODE_STRING name;
      RtlInitUnicodeString(&name, u"\\??\\C:\\io.txt");
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
      IO_STATUS_BLOCK io{};
      status = IoCreateFile(&handle, c.access, &attributes, &io, nullptr, 0, 7, c.disposition,
                            FILE_NON_DIRECTORY_FILE, nullptr, 0, c.type, nullptr, c.options);
    }
    ObDereferenceObject(thread);
    EXPECT_EQ(status, c.expected) << c.what;
    if (NT_SUCCESS(status)) {
      EXPECT_EQ(g_creates.load(), 1) << "the filter saw the open: " << c.what;
      EXPECT_EQ(g_readInCallback, "data");
      PVOID object = nullptr;
      // Asking for the file object type shows that the handle really names an open file. The call
      // adds a reference, which is dropped before the handle is closed.
      ASSERT_EQ(ObReferenceObjectByHandle(handle, 0, IoFileObjectType, UserMode, &object, nullptr),
                STATUS_SUCCESS);
      ObDereferenceObject(object);
      EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    } else {
      // A failed open must leave the handle at the null it started with.
      EXPECT_EQ(handle, nullptr) << c.what;
    }
  }
}

}  // namespace
}  // namespace platform::kernel
