// Files and folders made with an explicit security descriptor: the host
// object gets the owner and exactly the permission bits the descriptor
// stands for, and a descriptor that does not parse makes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/file_mode.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace platform::fs {
namespace {

namespace sec = platform::security;

constexpr DWORD kFileAllAccess = 0x1F01FF;
constexpr DWORD kFileReadAndExecute = 0x1200A9;  // FILE_GENERIC_READ | FILE_GENERIC_EXECUTE

class CreationSecurityTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ASSERT_EQ(CreateDirectory(L"C:\\made"), ERROR_SUCCESS);
  }
  // A new file through CreateFileW with the descriptor: the last error, or 0.
  static DWORD MakeFile(const std::wstring& path, const std::vector<BYTE>& descriptor,
                        DWORD disposition = CREATE_NEW) {
    SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = const_cast<BYTE*>(descriptor.data());
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, &attributes, disposition, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return ERROR_SUCCESS;
  }
  static DWORD MakeFolder(const std::wstring& path, const std::vector<BYTE>& descriptor) {
    SECURITY_ATTRIBUTES attributes;
    attributes.lpSecurityDescriptor = const_cast<BYTE*>(descriptor.data());
    return CreateDirectory(path, &attributes);
  }
};

std::vector<BYTE> Descriptor(std::vector<sec::Ace> dacl) {
  sec::SecurityDescriptor descriptor;
  descriptor.dacl = std::move(dacl);
  return sec::ToSelfRelative(descriptor);
}

TEST_F(CreationSecurityTest, TheDaclGivesTheNewObjectExactlyItsModeWhateverTheUmask) {
  const sec::Sid me = sec::SidFromUid(::geteuid());
  const struct {
    const char* what;
    std::vector<BYTE> descriptor;
    mode_t file;
    mode_t folder;
  } cases[] = {
      {"the creator alone", Descriptor({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, me}}),
       0600, 0700},
      {"the owner rights alone",
       Descriptor({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, sec::OwnerRightsSid()}}), 0600,
       0700},
      {"the creator, and everyone reads",
       Descriptor({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, me},
                   {sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileReadAndExecute, sec::EveryoneSid()}}),
       0644, 0755},
      {"everyone denied first",
       Descriptor({{sec::ACCESS_DENIED_ACE_TYPE, 0, kFileAllAccess, sec::EveryoneSid()},
                   {sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, me}}),
       0, 0},
  };
  // A wide umask narrows nothing of what is asked, and the mode is not what
  // the parent or the umask alone would give.
  const mode_t old_mask = ::umask(0);
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring file = L"C:\\made\\file" + std::to_wstring(i) + L".txt";
    const std::wstring folder = L"C:\\made\\folder" + std::to_wstring(i++);
    ASSERT_EQ(MakeFile(file, c.descriptor), ERROR_SUCCESS);
    ASSERT_EQ(MakeFolder(folder, c.descriptor), ERROR_SUCCESS);
    EXPECT_EQ(platform::testing::ModeOf(ToHostPath(file)), c.file);
    EXPECT_EQ(platform::testing::ModeOf(ToHostPath(folder)), c.folder);
  }
  ::umask(old_mask);
  // An existing file keeps its own mode, as it keeps its descriptor.
  ASSERT_EQ(MakeFile(L"C:\\made\\file0.txt", cases[2].descriptor, CREATE_ALWAYS), ERROR_SUCCESS);
  EXPECT_EQ(platform::testing::ModeOf(ToHostPath(L"C:\\made\\file0.txt")), 0600u);
}

TEST_F(CreationSecurityTest, ADescriptorThatDoesNotParseFailsTheCallAndMakesNothing) {
  std::vector<BYTE> valid =
      Descriptor({{sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, sec::SidFromUid(::geteuid())}});
  const std::size_t dacl_at = valid[16];  // the DACL's offset, below 256 here
  std::vector<BYTE> wrong_revision = valid;
  wrong_revision[0] = 7;
  // The DACL's offset moved into zeros past its end: an ACL of no size.
  std::vector<BYTE> empty_acl = valid;
  empty_acl.resize(valid.size() + 64, 0);
  empty_acl[16] = static_cast<BYTE>(valid.size() + 8);
  // An entry of a kind that is neither allow nor deny.
  std::vector<BYTE> unknown_entry = valid;
  unknown_entry[dacl_at + 8] = 0x05;
  std::vector<BYTE> not_self_relative(20, 0);
  for (const auto* descriptor : {&wrong_revision, &empty_acl, &unknown_entry, &not_self_relative}) {
    for (DWORD disposition : {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS}) {
      EXPECT_EQ(MakeFile(L"C:\\made\\bad.txt", *descriptor, disposition),
                ERROR_INVALID_SECURITY_DESCR);
      EXPECT_FALSE(std::filesystem::exists(ToHostPath(L"C:\\made\\bad.txt")));
    }
    EXPECT_EQ(MakeFolder(L"C:\\made\\bad", *descriptor), ERROR_INVALID_SECURITY_DESCR);
    EXPECT_FALSE(std::filesystem::exists(ToHostPath(L"C:\\made\\bad")));
  }
  // No attributes, or attributes without a descriptor, are the plain calls.
  SECURITY_ATTRIBUTES empty;
  EXPECT_EQ(CreateDirectory(L"C:\\made\\plain", &empty), ERROR_SUCCESS);
  EXPECT_EQ(CreateDirectory(L"C:\\made\\plain", nullptr), ERROR_ALREADY_EXISTS);
}

TEST_F(CreationSecurityTest, AnOwnerOfTheDescriptorOwnsTheNewObject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another account";
  sec::SecurityDescriptor descriptor;
  descriptor.owner = sec::SidFromUid(1234);
  descriptor.dacl = std::vector<sec::Ace>{
      {sec::ACCESS_ALLOWED_ACE_TYPE, 0, kFileAllAccess, sec::OwnerRightsSid()}};
  const auto bytes = sec::ToSelfRelative(descriptor);
  ASSERT_EQ(MakeFile(L"C:\\made\\theirs.txt", bytes), ERROR_SUCCESS);
  ASSERT_EQ(MakeFolder(L"C:\\made\\theirs", bytes), ERROR_SUCCESS);
  for (const char* name : {"theirs.txt", "theirs"}) {
    struct stat st {};
    ASSERT_EQ(::stat((ToHostPath(L"C:\\made") / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u) << name;
    EXPECT_EQ(st.st_mode & 07777, std::string(name) == "theirs" ? 0700u : 0600u) << name;
  }
}

}  // namespace
}  // namespace platform::fs
