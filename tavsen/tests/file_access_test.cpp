// The driver's own file opens, the image hashing step of a process start and
// the known-service test, over the Filter Manager and a real host folder.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fltmgr/fltkernel.h"
#include "platform/fs/file.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/kernel/registry.h"
#include "platform/kernel/test_control.h"
#include "tavsen/hash/file_hash.h"
#include "tavsen/kernel/system_services.h"
#include "tavsen/kernel/volume_access.h"
#include "tavsen/security/token_summary.h"
#include "tavsen/testing/filter_driver_test.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
namespace kt = platform::kernel::test;

// Works out the expected digest with OpenSSL, independently of the driver's own hashing. The
// result has the algorithm's length: 16 bytes for MD5, 32 for SHA-256.
std::vector<uint8_t> Digest(const EVP_MD* md, const std::string& data) {
  std::vector<uint8_t> out(EVP_MD_size(md));
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &size, md, nullptr);
  return out;
}

class FileAccessTest : public testing::FilterDriverTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because it provides filter_, which is then published as the
    // driver's filter for code that looks it up globally.
    FilterDriverTest::SetUp();
    ULONG dataScan = 0;
    ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
    TavsenSetDriverFilter(filter_);
  }
  void TearDown() override {
    TavsenSetDriverFilter(nullptr);
    TavsenResetSystemServices();
    // Each test ends with this check, so a hash buffer kept on a failure path shows up as well.
    EXPECT_EQ(k::PoolOutstandingForTesting(kTagHashBuffer), 0);
    FilterDriverTest::TearDown();
  }
  void WriteFile(const wchar_t* path, const std::string& data) {
    ASSERT_EQ(platform::fs::WriteFileBytes(path, data.data(), data.size()), ERROR_SUCCESS);
  }
  // Opens an existing file for reading through the driver's own routine. A share of 7 allows other
  // readers, writers and deleters; 0 allows none, so a forgotten handle makes the next such open
  // fail.
  NTSTATUS Create(const char16_t* path, ULONG share, HANDLE* handle, k::PFILE_OBJECT* file) {
    UNICODE_STRING name;
    k::RtlInitUnicodeString(&name, path);
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, &name, k::OBJ_KERNEL_HANDLE, nullptr, nullptr);
    // Cleared for each open, so a check of io_ cannot pass on what an earlier call left.
    io_ = k::IO_STATUS_BLOCK{};
    return TavsenCreateFile(filter_, nullptr, handle, file, k::FILE_READ_DATA, &attributes, &io_,
                            nullptr, 0, share, k::FILE_OPEN, 0, nullptr, 0, 0);
  }
  // An open by a program of process 4 that it closed again: the file object
  // stays (the process start record holds it) with its clean-up complete.
  k::PFILE_OBJECT CleanedUpOpen(const char16_t* path) {
    kt::FileOpen open;
    open.path = path;
    kt::FileOutcome outcome = kt::OpenFile(open);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    kt::CloseFile(outcome.file);
    return outcome.file;
  }
  // The record keeps a pointer to the name and no copy, so the name has to outlive the record; the
  // tests pass literals. The remaining fields start at zero.
  TavsenImageHashRecord Record(k::PFILE_OBJECT image, const char16_t* name) {
    TavsenImageHashRecord record{};
    record.imageFile = image;
    k::RtlInitUnicodeString(&record.imageName, name);
    return record;
  }

  k::IO_STATUS_BLOCK io_{};
};

TEST_F(FileAccessTest, CreateGivesTheFileObjectWithAndWithoutTheNewerRoutine) {
  WriteFile(L"C:\\a.txt", "abc");
  for (bool newer : {true, false}) {
    SCOPED_TRACE(newer);
    kt::SetRoutineAvailable("FltCreateFileEx", newer);
    ULONG dataScan = 0;
    // The routine's presence is looked up here and not at each open, so the services must be
    // resolved again after every change.
    ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
    EXPECT_EQ(TavsenResolvedFltCreateFileEx() != nullptr, newer);
    HANDLE handle = nullptr;
    k::PFILE_OBJECT file = nullptr;
    ASSERT_EQ(Create(u"\\??\\C:\\a.txt", 7, &handle, &file), STATUS_SUCCESS);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(io_.Information, k::FILE_OPENED);
    // Three bytes are read into four zeroed ones, which leaves the terminator the string
    // comparison needs.
    char text[4] = {};
    ULONG read = 0;
    EXPECT_EQ(k::FltReadFile(nullptr, file, nullptr, 3, text, 0, &read, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::string(text), "abc");
    // The open gives out two things, a reference to the file object and a handle, and each has to
    // be released by itself.
    k::ObDereferenceObject(file);
    EXPECT_EQ(k::FltClose(handle), STATUS_SUCCESS);
  }
  EXPECT_EQ(kt::OutstandingReferences(), 0);
}

TEST_F(FileAccessTest, AFailedReferenceOfTheOlderRoutinesHandleClosesIt) {
  WriteFile(L"C:\\a.txt", "abc");
  kt::SetRoutineAvailable("FltCreateFileEx", false);
  ULONG dataScan = 0;
  ASSERT_EQ(TavsenResolveSystemServices(&dataScan), STATUS_SUCCESS);
  // The older routine returns just a handle, and the file object is obtained from it in a second
  // step. This makes that second step fail after the file is already open.
  kt::FailRoutine("ObReferenceObjectByHandle", STATUS_INSUFFICIENT_RESOURCES);
  // Starts from values that are not null, so the null checks below prove that the failing call
  // cleared both outputs.
  HANDLE handle = reinterpret_cast<HANDLE>(1);
  k::PFILE_OBJECT file = reinterpret_cast<k::PFILE_OBJECT>(1);
  EXPECT_EQ(Create(u"\\??\\C:\\a.txt", 0, &handle, &file), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(file, nullptr);
  // Ends the injected failure before the file is opened again.
  kt::FailRoutine("ObReferenceObjectByHandle", STATUS_SUCCESS);
  // The unshared open was closed: an unshared open succeeds again.
  ASSERT_EQ(Create(u"\\??\\C:\\a.txt", 0, &handle, &file), STATUS_SUCCESS);
  k::ObDereferenceObject(file);
  k::FltClose(handle);
  // A missing file leaves both outputs empty too.
  EXPECT_EQ(Create(u"\\??\\C:\\none.txt", 7, &handle, &file), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(file, nullptr);
}

TEST_F(FileAccessTest, ACleanedUpImageIsHashedThroughANewOpen) {
  const std::string data(70000, 'x');
  WriteFile(L"C:\\tool.exe", data);
  k::PFILE_OBJECT image = CleanedUpOpen(u"C:\\tool.exe");
  // Makes sure the premise holds: without this flag the image would be read through its own file
  // object, and the reopen would go untested.
  ASSERT_TRUE(image->Flags & k::FO_CLEANUP_COMPLETE);
  TavsenImageHashRecord record = Record(image, u"\\Device\\HarddiskVolume1\\tool.exe");
  EXPECT_EQ(TavsenHashProcessImage(&record, filter_, &md5_, &sha_), STATUS_SUCCESS);
  // Compares all the flags, so the reopen must be the only thing noted.
  EXPECT_EQ(record.processFlags, kProcessFlagImageReopened);
  EXPECT_EQ(record.failurePoint, 0u);
  EXPECT_EQ(std::vector<uint8_t>(record.md5, record.md5 + 16), Digest(EVP_md5(), data));
  EXPECT_EQ(std::vector<uint8_t>(record.sha256, record.sha256 + 32), Digest(EVP_sha256(), data));
  // The reopened handle and object belong to the hashing step, which must have released them by
  // now.
  EXPECT_EQ(kt::OutstandingReferences(), 0);
}

TEST_F(FileAccessTest, AnOpenImageIsHashedAsItIs) {
  WriteFile(L"C:\\tool.exe", "");
  HANDLE handle = nullptr;
  k::PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Create(u"\\??\\C:\\tool.exe", 7, &handle, &file), STATUS_SUCCESS);
  // No name: a reopen would fail, so none was made.
  TavsenImageHashRecord record = Record(file, u"");
  EXPECT_EQ(TavsenHashProcessImage(&record, filter_, &md5_, &sha_), STATUS_SUCCESS);
  EXPECT_EQ(record.processFlags, 0u);
  // An empty file is no error: the digest is that of zero bytes.
  EXPECT_EQ(std::vector<uint8_t>(record.md5, record.md5 + 16), Digest(EVP_md5(), ""));
  k::ObDereferenceObject(file);
  k::FltClose(handle);
}

TEST_F(FileAccessTest, AnImageThatCannotBeReopenedSetsFailurePoint47) {
  WriteFile(L"C:\\tool.exe", "MZ");
  k::PFILE_OBJECT image = CleanedUpOpen(u"C:\\tool.exe");
  // The file object from the earlier open stays, but its name no longer leads to a file, so the
  // reopen fails.
  ASSERT_EQ(platform::fs::DeleteFile(L"C:\\tool.exe"), ERROR_SUCCESS);
  TavsenImageHashRecord record = Record(image, u"\\Device\\HarddiskVolume1\\tool.exe");
  EXPECT_EQ(TavsenHashProcessImage(&record, filter_, &md5_, &sha_), STATUS_OBJECT_NAME_NOT_FOUND);
  // The flag records that a reopen was tried, whether or not it succeeded; the failure point tells
  // the outcome.
  EXPECT_EQ(record.processFlags, kProcessFlagImageReopened);
  EXPECT_EQ(record.failurePoint, kFailurePointImageReopen);
}

TEST_F(FileAccessTest, AShortDigestOutputSetsTheFailurePointOfItsContext) {
  WriteFile(L"C:\\tool.exe", "MZ");
  HANDLE handle = nullptr;
  k::PFILE_OBJECT file = nullptr;
  ASSERT_EQ(Create(u"\\??\\C:\\tool.exe", 7, &handle, &file), STATUS_SUCCESS);
  // SHA-256 through an algorithm record that claims a longer digest than its output.
  TavsenAlgorithmRecord longSha = sha_;
  // The record's SHA-256 field has 32 bytes, so a digest of 33 cannot fit and must be refused
  // before anything is written past the field.
  longSha.digestLength = 33;
  TavsenImageHashRecord record = Record(file, u"");
  EXPECT_EQ(TavsenHashProcessImage(&record, filter_, &md5_, &longSha), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(record.failurePoint, kFailurePointSha256);
  longSha = md5_;
  // One more than the 16 bytes of the MD5 field.
  longSha.digestLength = 17;
  // A fresh record, so the failure point of the SHA-256 run cannot be mistaken for this one's.
  record = Record(file, u"");
  EXPECT_EQ(TavsenHashProcessImage(&record, filter_, &longSha, &sha_), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(record.failurePoint, kFailurePointMd5);
  k::ObDereferenceObject(file);
  k::FltClose(handle);
}

// The known-service test on processes started from real image files.
class KnownServiceTest : public FileAccessTest {
 protected:
  // Calling it again for the same service replaces ImagePath, which is how the tests point a
  // service at another file halfway through.
  void SetService(const std::u16string& name, const std::u16string& imagePath) {
    std::u16string keyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
    UNICODE_STRING path;
    k::RtlInitUnicodeString(&path, keyPath.c_str());
    k::OBJECT_ATTRIBUTES attributes;
    k::InitializeObjectAttributes(&attributes, &path,
                                  k::OBJ_KERNEL_HANDLE | k::OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(k::ZwCreateKey(&key, k::KEY_ALL_ACCESS, &attributes, 0, nullptr, 0, &disposition),
              STATUS_SUCCESS);
    UNICODE_STRING value;
    k::RtlInitUnicodeString(&value, u"ImagePath");
    ASSERT_EQ(
        k::ZwSetValueKey(key, &value, 0, k::REG_EXPAND_SZ, const_cast<char16_t*>(imagePath.c_str()),
                         static_cast<ULONG>(imagePath.size() * 2 + 2)),
        STATUS_SUCCESS);
    k::ZwClose(key);
  }
  // The flags a summary with the known-service test gives a process of the image.
  ULONG FlagsOf(const char16_t* imagePath) {
    // Each call starts a new process, so the result reflects the services and parameters as they
    // are at that moment.
    kt::ProcessStart start;
    start.imagePath = imagePath;
    kt::ProcessOutcome outcome = kt::StartProcess(start);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS);
    k::PFILE_OBJECT image = nullptr;
    EXPECT_EQ(k::PsReferenceProcessFilePointer(outcome.process, &image), STATUS_SUCCESS);
    TavsenTokenSummary summary{};
    EXPECT_EQ(TavsenQueryProcessTokenInfo(outcome.process, image, kTokenInfoKnownService, &summary),
              STATUS_SUCCESS);
    TavsenFreeTokenSummary(&summary, 0);
    // Gives back the reference taken above; the summary has been freed by then as well.
    k::ObDereferenceObject(image);
    // Masks out the other flags, so the tests can compare with exactly 0 or kSummaryKnownService.
    return summary.flags & kSummaryKnownService;
  }
};

TEST_F(KnownServiceTest, TheImageMustBeTheFileOfTheServicesImagePath) {
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Velta"), ERROR_SUCCESS);
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\Other"), ERROR_SUCCESS);
  WriteFile(L"C:\\Velta\\velta.exe", "MZ1");
  WriteFile(L"C:\\Other\\velta.exe", "MZ2");
  // The path is in quotes and followed by an argument, so it has to be separated from the command
  // line before files are compared.
  SetService(u"velta", u"\"C:\\Velta\\velta.exe\" --service");
  // The image's name is in capitals here and still matches, so case does not count.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\Velta\\VELTA.EXE"), kSummaryKnownService);
  // Same name, another file.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\Other\\velta.exe"), 0u);
  // An ImagePath naming another program.
  SetService(u"velta", u"C:\\Velta\\velta-helper.exe");
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\Velta\\velta.exe"), 0u);
  // A name outside the table.
  WriteFile(L"C:\\Velta\\other.exe", "MZ3");
  SetService(u"velta", u"C:\\Velta\\other.exe");
  // The service names exactly this file, so only the missing table entry can explain the result.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\Velta\\other.exe"), 0u);
}

TEST_F(KnownServiceTest, TorvelIsTriedAsTheSecondServiceWhenTheFirstDoesNotMatch) {
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\T"), ERROR_SUCCESS);
  WriteFile(L"C:\\T\\torvel.exe", "MZ");
  // No tiburn service at all: dorran is tried.
  SetService(u"dorran", u"C:\\T\\torvel.exe");
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\T\\torvel.exe"), kSummaryKnownService);
  // tiburn's file is another one: dorran still matches.
  WriteFile(L"C:\\T\\old-torvel.exe", "MZ");
  SetService(u"tiburn", u"C:\\T\\old-torvel.exe");
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\T\\torvel.exe"), kSummaryKnownService);
  // Neither matches.
  SetService(u"dorran", u"C:\\T\\old-torvel.exe");
  // Both services now name old-torvel.exe, a file that exists, so the miss comes from the
  // comparison and not from a path that fails to open.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\T\\torvel.exe"), 0u);
}

TEST_F(KnownServiceTest, TheParameterSwitchesTheTestOff) {
  ASSERT_EQ(platform::fs::CreateDirectory(L"C:\\T"), ERROR_SUCCESS);
  WriteFile(L"C:\\T\\torvel.exe", "MZ");
  SetService(u"dorran", u"C:\\T\\torvel.exe");
  TavsenSetParameterFlags(kParameterDisableCheckForKnownServices);
  // The service still matches, so the parameter alone suppresses the flag.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\T\\torvel.exe"), 0u);
  TavsenSetParameterFlags(0);
  // The parameter is consulted for each summary: with it cleared, the same image is recognised
  // again without a new start of the driver.
  EXPECT_EQ(FlagsOf(u"\\Device\\HarddiskVolume1\\T\\torvel.exe"), kSummaryKnownService);
}

}  // namespace
}  // namespace tavsen
