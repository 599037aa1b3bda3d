/*
 * Exercises reading and writing the owner, group and DACL of a real file through the Win32-style
 * calls. A descriptor gets onto the file either as raw bytes in the kSecurityAttribute extended
 * attribute or through SetFileSecurityW and SetNamedSecurityInfoW. It is then read back by path
 * with NamedOwner, through a handle, with GetFileSecurityW, or as plain host owner and mode bits
 * with stat. Without the attribute the answer is built from the host's owner, group and mode. The
 * caller's identity and privileges are process state, so a test sets them before the call that
 * depends on them.
 */
#include "platform/security/file_security.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/base/global_memory.h"
#include "platform/base/handle.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file_handle.h"

namespace platform::security {
namespace {

class FileSecurityTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    file_ = drive_c() / "data" / "f.txt";
    std::filesystem::create_directories(drive_c() / "data");
    std::ofstream(file_) << "x";
    // Set explicitly, because the umask shapes the mode of a new file and the first test expects
    // exactly 0640.
    std::filesystem::permissions(file_, std::filesystem::perms(0640));
  }
  std::filesystem::path file_;
};

// SeRestorePrivilege enabled in the process token: files may be given away.
void EnableRestorePrivilege() {
  Token token;
  ASSERT_EQ(OpenCurrentProcessToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token), ERROR_SUCCESS);
  LUID restore;
  ASSERT_EQ(LookupPrivilegeValue(L"SeRestorePrivilege", &restore), ERROR_SUCCESS);
  bool not_all = false;
  ASSERT_EQ(AdjustTokenPrivileges(token, {{restore, SE_PRIVILEGE_ENABLED}}, &not_all),
            ERROR_SUCCESS);
}

// The owner and the whole descriptor of GetNamedSecurityInfoW, the pointers
// checked to lie inside the block.
DWORD NamedOwner(const wchar_t* path, std::wstring* owner, SecurityDescriptor* all = nullptr) {
  void* owner_sid = nullptr;
  void* descriptor = nullptr;
  const DWORD information =
      all ? OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION
          : OWNER_SECURITY_INFORMATION;
  DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, information, &owner_sid, nullptr, nullptr,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return rc;
  SecurityDescriptor parsed;
  // The self-relative block is at most a few hundred bytes here.
  EXPECT_EQ(FromSelfRelative(static_cast<BYTE*>(descriptor), 4096, &parsed), ERROR_SUCCESS);
  EXPECT_GT(owner_sid, descriptor);
  Sid sid;
  const auto* bytes = static_cast<const BYTE*>(owner_sid);
  // A SID is 8 bytes plus 4 for each sub-authority, and byte 1 holds their count: S-1-5-32-544 has
  // two, so 16 bytes.
  EXPECT_EQ(SidFromBinary(bytes, 8 + 4 * bytes[1], &sid), ERROR_SUCCESS);
  EXPECT_EQ(sid, *parsed.owner);
  *owner = ConvertSidToStringSid(sid);
  if (all) *all = parsed;
  // owner_sid points into the descriptor's block, so this one LocalFree releases both, and it has
  // to come after the SID was parsed. LocalFree returns null on success.
  EXPECT_EQ(LocalFree(descriptor), nullptr);
  return rc;
}

TEST_F(FileSecurityTest, WithoutAttributeTheHostOwnerGroupAndModeStand) {
  std::wstring owner;
  SecurityDescriptor all;
  ASSERT_EQ(NamedOwner(L"C:\\Data\\F.TXT", &owner, &all), ERROR_SUCCESS);
  EXPECT_EQ(owner, ConvertSidToStringSid(SidFromUid(::getuid())));
  EXPECT_EQ(all.group, SidFromGid(::getgid()));
  EXPECT_EQ(all, HostFileDescriptor(::getuid(), ::getgid(), 0640));
  ASSERT_TRUE(all.dacl);
  // SYSTEM full, owner read and write, group read, nothing for Everyone.
  ASSERT_EQ(all.dacl->size(), 3u);
  // The 6 of 0640 becomes the union of the read and write masks, 0x12019F, the 4 becomes the read
  // mask alone, and the 0 adds no entry, hence three entries rather than four.
  EXPECT_EQ((*all.dacl)[1].mask, 0x120089u | 0x120116u);
  EXPECT_EQ((*all.dacl)[2].mask, 0x120089u);
}

TEST_F(FileSecurityTest, TheStoredDescriptorWinsAndADamagedOneIsRefused) {
  SecurityDescriptor stored;
  stored.owner = BuiltinAdministratorsSid();
  stored.group = LocalSystemSid();
  stored.dacl = std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, EveryoneSid()}};
  std::vector<BYTE> bytes = ToSelfRelative(stored);
  // Written straight to the extended attribute, so the read path is tested without the set calls.
  // The host owner and mode stay as they were, which makes the stored owner distinguishable from
  // them.
  ASSERT_EQ(::setxattr(file_.c_str(), kSecurityAttribute, bytes.data(), bytes.size(), 0), 0);
  std::wstring owner;
  SecurityDescriptor all;
  ASSERT_EQ(NamedOwner(L"C:\\data\\f.txt", &owner, &all), ERROR_SUCCESS);
  EXPECT_EQ(owner, L"S-1-5-32-544");
  EXPECT_EQ(all, stored);

  // The same through a handle.
  HANDLE h = fs::CreateFileW(L"C:\\data\\f.txt", 0x80000000u, 7, nullptr, 3, 0, nullptr);
  // The handle stays open until the end of the test: the attribute is rewritten below in the
  // meantime, and each query has to see the new bytes rather than a copy taken at open.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  void* owner_sid = nullptr;
  void* descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner_sid, nullptr,
                            nullptr, nullptr, &descriptor),
            ERROR_SUCCESS);
  SecurityDescriptor only_owner;
  ASSERT_EQ(FromSelfRelative(static_cast<BYTE*>(descriptor), 4096, &only_owner), ERROR_SUCCESS);
  EXPECT_EQ(only_owner.owner, BuiltinAdministratorsSid());
  // The stored descriptor has a group and a DACL too; parts that were not asked for must be absent
  // from the answer.
  EXPECT_FALSE(only_owner.group);
  EXPECT_FALSE(only_owner.dacl);
  LocalFree(descriptor);

  // An access list of entries we do not read still gives the owner; every
  // cut of the descriptor is refused.
  std::vector<BYTE> object_ace = bytes;
  // The DACL lies at the end and holds one entry for Everyone: 4 bytes of header, 4 of mask and a
  // 12-byte SID. Counting 20 back from the end therefore hits the entry's type byte.
  object_ace[object_ace.size() - 20] = 5;  // ACCESS_ALLOWED_OBJECT_ACE_TYPE
  ASSERT_EQ(::setxattr(file_.c_str(), kSecurityAttribute, object_ace.data(), object_ace.size(), 0),
            0);
  EXPECT_EQ(NamedOwner(L"C:\\data\\f.txt", &owner), ERROR_SUCCESS);
  EXPECT_EQ(owner, L"S-1-5-32-544");
  // Cut 0 leaves an empty attribute, which counts as damaged and not as missing. Unlike the query
  // above, this one asks for the DACL as well as the owner.
  for (std::size_t cut = 0; cut < bytes.size(); cut += 3) {
    ASSERT_EQ(::setxattr(file_.c_str(), kSecurityAttribute, bytes.data(), cut, 0), 0);
    EXPECT_EQ(
        GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                        &owner_sid, nullptr, nullptr, nullptr, &descriptor),
        ERROR_INVALID_SECURITY_DESCR)
        << cut;
  }
  CloseHandle(h);
}

TEST_F(FileSecurityTest, RefusedRequests) {
  std::wstring owner;
  EXPECT_EQ(NamedOwner(L"C:\\data\\missing.txt", &owner), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(NamedOwner(L"C:\\nowhere\\missing.txt", &owner), ERROR_PATH_NOT_FOUND);
  void* sid = nullptr;
  void* descriptor = nullptr;
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &descriptor),
            ERROR_NOT_SUPPORTED);
  // The SID pointer would lie inside the descriptor block, so a call with nowhere to return that
  // block is refused.
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                  &sid, nullptr, nullptr, nullptr, nullptr),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION,
                                  &sid, nullptr, nullptr, nullptr, &descriptor),
            ERROR_INVALID_PARAMETER);
  EXPECT_EQ(
      GetSecurityInfo(reinterpret_cast<HANDLE>(0x1234), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                      &sid, nullptr, nullptr, nullptr, &descriptor),
      ERROR_INVALID_HANDLE);
}

TEST_F(FileSecurityTest, SetFileSecurityNeedsTheRestorePrivilegeOrOwnershipAndComesBack) {
  // A plain user owning the file: it may change the DACL, not give the file away.
  const uid_t uid = 1000;
  ASSERT_EQ(::chown(file_.c_str(), uid, uid), 0);
  // The access checks now see uid 1000 as the caller. The override is not tied to the fixture, so
  // std::nullopt at the end takes it back.
  testing::SetCurrentProcessIdentity(Identity{uid, uid, {}, 1});
  SecurityDescriptor wanted;
  wanted.owner = SidFromUid(uid);
  wanted.dacl = std::vector<Ace>{{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, SidFromUid(uid)}};
  auto bytes = ToSelfRelative(wanted);
  // SetFileSecurityW takes a bare pointer with no size, so the length has to follow from the
  // descriptor's own bytes.
  EXPECT_EQ(SelfRelativeLength(bytes.data()), bytes.size());
  ASSERT_TRUE(SetFileSecurityW(
      L"C:\\data\\f.txt", OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, bytes.data()));
  DWORD needed = 0;
  // The usual two calls: a null buffer of size 0 fails but reports the size needed, and the second
  // call fills a buffer of that size.
  EXPECT_FALSE(
      GetFileSecurityW(L"C:\\data\\f.txt", DACL_SECURITY_INFORMATION, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> got(needed);
  ASSERT_TRUE(
      GetFileSecurityW(L"C:\\data\\f.txt", DACL_SECURITY_INFORMATION, got.data(), needed, &needed));
  SecurityDescriptor read;
  ASSERT_EQ(FromSelfRelative(got.data(), got.size(), &read), ERROR_SUCCESS);
  EXPECT_EQ(read.dacl, wanted.dacl);

  wanted.owner = EveryoneSid();
  bytes = ToSelfRelative(wanted);
  // Owning the file lets the user name itself as owner, as above, but not Everyone; bytes is kept
  // for the LocalSystem call below, where the same request succeeds.
  EXPECT_FALSE(SetFileSecurityW(L"C:\\data\\f.txt", OWNER_SECURITY_INFORMATION, bytes.data()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_OWNER);
  // Its DACL now grants the user alone: another user cannot rewrite it.
  testing::SetCurrentProcessIdentity(Identity{1001, 1001, {}, 1});
  EXPECT_FALSE(SetFileSecurityW(L"C:\\data\\f.txt", DACL_SECURITY_INFORMATION,
                                ToSelfRelative(HostFileDescriptor(0, 0, 0777)).data()));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // LocalSystem with the restore privilege enabled may give it to anyone.
  testing::SetCurrentProcessIdentity(Identity{0, 0, {}, 1});
  ASSERT_NO_FATAL_FAILURE(EnableRestorePrivilege());
  EXPECT_TRUE(SetFileSecurityW(L"C:\\data\\f.txt", OWNER_SECURITY_INFORMATION, bytes.data()));
  std::wstring owner;
  ASSERT_EQ(NamedOwner(L"C:\\data\\f.txt", &owner), ERROR_SUCCESS);
  EXPECT_EQ(owner, L"S-1-1-0");
  testing::SetCurrentProcessIdentity(std::nullopt);
}

// What other processes see of a descriptor set through the call: the host
// owner and the permission bits the DACL grants.
TEST_F(FileSecurityTest, TheHostFileTakesTheOwnerAndTheBitsTheDaclGrants) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  ASSERT_NO_FATAL_FAILURE(EnableRestorePrivilege());
  const uid_t uid = 65534;
  // uid 65534 becomes the machine account with relative id 1000 + 65534 = 66534, which maps back
  // to the uid when the owner is set.
  const Sid user = SidFromUid(uid);
  const Sid group = SidFromGid(0);
  constexpr DWORD kAll = 0x1F01FF;
  constexpr DWORD kRead = 0x120089;
  constexpr DWORD kReadExecute = 0x1200A9;
  struct Case {
    std::vector<Ace> dacl;
    mode_t mode;
  };
  // SYSTEM's entry adds no bits in the first case. In the second the group's own entry grants
  // read, yet its digit is 5, since Everyone's read and execute apply to it too. In the third the
  // denied 0x2 takes write out of the owner's 7 and leaves 5.
  const Case cases[] = {
      {{{ACCESS_ALLOWED_ACE_TYPE, 0, kAll, LocalSystemSid()},
        {ACCESS_ALLOWED_ACE_TYPE, 0, kAll, user}},
       0700},
      {{{ACCESS_ALLOWED_ACE_TYPE, 0, kAll, user},
        {ACCESS_ALLOWED_ACE_TYPE, 0, kRead, group},
        {ACCESS_ALLOWED_ACE_TYPE, 0, kReadExecute, EveryoneSid()}},
       0755},
      // A deny entry first takes the right away whatever follows.
      {{{ACCESS_DENIED_ACE_TYPE, 0, 0x2, EveryoneSid()}, {ACCESS_ALLOWED_ACE_TYPE, 0, kAll, user}},
       0500},
      {{{ACCESS_ALLOWED_ACE_TYPE, 0, 0x10000000, user}}, 0700},  // GENERIC_ALL
      {{}, 0000},
  };
  for (const Case& c : cases) {
    SecurityDescriptor wanted;
    wanted.owner = user;
    wanted.group = group;
    wanted.dacl = c.dacl;
    const auto bytes = ToSelfRelative(wanted);
    ASSERT_TRUE(SetFileSecurityW(
        L"C:\\data\\f.txt",
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
        bytes.data()));
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.dacl.size();
  }
  // A null DACL leaves the bits; an owner without a host account leaves the owner.
  SecurityDescriptor open;
  // dacl stays unset, which with the DACL bit means a null DACL; the last case had an empty list
  // instead, which grants nothing. The 0000 expected below is what that case left.
  open.owner = EveryoneSid();
  ASSERT_TRUE(SetFileSecurityW(L"C:\\data\\f.txt",
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                               ToSelfRelative(open).data()));
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0000u);
}

}  // namespace
}  // namespace platform::security

namespace platform::security {
namespace {

TEST_F(FileSecurityTest, SetNamedSecurityInfoReplacesTheNamedPartsOnly) {
  EnableRestorePrivilege();
  const Sid users = BuiltinUsersSid();
  const std::vector<Ace> dacl = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, LocalSystemSid()}};
  ASSERT_EQ(SetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, &dacl),
            ERROR_SUCCESS);
  // Names the group alone; the DACL set by the first call must survive it, which the read below
  // checks.
  ASSERT_EQ(SetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_FILE_OBJECT, GROUP_SECURITY_INFORMATION,
                                  nullptr, &users, nullptr),
            ERROR_SUCCESS);
  std::wstring owner;
  SecurityDescriptor all;
  ASSERT_EQ(NamedOwner(L"C:\\data\\f.txt", &owner, &all), ERROR_SUCCESS);
  EXPECT_EQ(all.group, users);
  EXPECT_EQ(all.dacl, dacl);
  // A null DACL pointer with the DACL bit is a null DACL.
  ASSERT_EQ(SetNamedSecurityInfoW(L"C:\\data\\f.txt", SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(NamedOwner(L"C:\\data\\f.txt", &owner, &all), ERROR_SUCCESS);
  EXPECT_FALSE(all.dacl.has_value());

  // A part that is named needs its pointer, so OWNER with null is refused, though the DACL bit
  // with null was accepted above.
  const struct {
    const wchar_t* path;
    SE_OBJECT_TYPE type;
    DWORD information;
    const Sid* owner;
    DWORD result;
  } refused[] = {
      {L"C:\\data\\f.txt", SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION, &users,
       ERROR_INVALID_PARAMETER},
      {L"C:\\data\\f.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, nullptr,
       ERROR_INVALID_PARAMETER},
      {L"C:\\data\\f.txt", SE_FILE_OBJECT, SACL_SECURITY_INFORMATION, nullptr, ERROR_NOT_SUPPORTED},
      {L"C:\\data\\none.txt", SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &users,
       ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(SetNamedSecurityInfoW(c.path, c.type, c.information, c.owner, nullptr, nullptr),
              c.result);
  }
}

}  // namespace
}  // namespace platform::security
