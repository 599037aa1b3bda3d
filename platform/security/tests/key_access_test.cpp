// Registry keys opened by an impersonating thread, or by the service as
// SYSTEM: the key's descriptor decides what the caller's token may open.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"

namespace platform::security {
namespace {

namespace reg = platform::registry;

constexpr std::uint32_t kUser = 1234;
constexpr std::uint32_t kOtherUser = 1235;

Token UserToken(std::uint32_t uid) {
  return TokenFromIdentity(Identity{uid, uid, {}, 0});
}

class KeyAccessTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    RevertToSelf();
    for (HKEY key : open_) reg::RegCloseKey(key);
    HostRootTest::TearDown();
  }
  // Made by the service (SYSTEM), with the descriptor when one is given.
  void MakeKey(HKEY root, const std::wstring& path, const std::vector<Ace>* dacl = nullptr) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(root, path, 0, reg::KEY_ALL_ACCESS, &key), ERROR_SUCCESS)
        << WideToUtf8(path);
    open_.push_back(key);
    if (dacl == nullptr) return;
    SecurityDescriptor descriptor;
    descriptor.dacl = *dacl;
    ASSERT_EQ(reg::SetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor), ERROR_SUCCESS);
  }
  // The answer of opening the key with `access`, as `uid` (0: the service itself).
  LONG OpenAs(std::uint32_t uid, HKEY root, const std::wstring& path, REGSAM access) {
    if (uid != 0) {
      EXPECT_EQ(ImpersonateLoggedOnUser(UserToken(uid)), ERROR_SUCCESS);
    }
    HKEY key = nullptr;
    const LONG result = reg::RegOpenKeyEx(root, path, 0, access, &key);
    if (result == ERROR_SUCCESS) open_.push_back(key);
    RevertToSelf();
    return result;
  }
  LONG CreateAs(std::uint32_t uid, HKEY root, const std::wstring& path) {
    EXPECT_EQ(ImpersonateLoggedOnUser(UserToken(uid)), ERROR_SUCCESS);
    HKEY key = nullptr;
    const LONG result = reg::RegCreateKeyEx(root, path, 0, reg::KEY_READ, &key);
    if (result == ERROR_SUCCESS) open_.push_back(key);
    RevertToSelf();
    return result;
  }
  // One open of a key below HKEY_LOCAL_MACHINE as `uid`, and its answer.
  struct OpenCase {
    std::uint32_t uid;
    const wchar_t* path;
    REGSAM access;
    LONG result;
  };
  void ExpectOpens(const std::vector<OpenCase>& cases) {
    for (const auto& c : cases) {
      EXPECT_EQ(OpenAs(c.uid, HKEY_LOCAL_MACHINE, c.path, c.access), c.result)
          << c.uid << " " << WideToUtf8(c.path) << " " << std::hex << c.access;
    }
  }
  std::vector<HKEY> open_;
};

// The hives as a fresh system lays them: the machine's keys readable by
// users and writable by SYSTEM and the administrators, a user's hive open
// to that user.
TEST_F(KeyAccessTest, HiveDefaultsOpenTheMachineToReadersAndAUsersHiveToItsUser) {
  const std::wstring user_hive = ConvertSidToStringSid(SidFromUid(kUser)) + L"\\Software\\Tool";
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor"));
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_USERS, user_hive));
  const struct {
    std::uint32_t uid;
    HKEY root;
    std::wstring path;
    REGSAM access;
    LONG result;
  } cases[] = {
      {0, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", reg::KEY_ALL_ACCESS, ERROR_SUCCESS},
      {kUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", reg::KEY_READ, ERROR_SUCCESS},
      {kUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {kUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", GENERIC_WRITE, ERROR_ACCESS_DENIED},
      {kUser, HKEY_USERS, user_hive, reg::KEY_ALL_ACCESS, ERROR_SUCCESS},
      {kOtherUser, HKEY_USERS, user_hive, reg::KEY_READ, ERROR_SUCCESS},
      {kOtherUser, HKEY_USERS, user_hive, reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {0, HKEY_USERS, user_hive, reg::KEY_ALL_ACCESS, ERROR_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenAs(c.uid, c.root, c.path, c.access), c.result)
        << c.uid << " " << WideToUtf8(c.path) << " " << std::hex << c.access;
  }
  // A key of its own is made in the user's hive, none under the machine's.
  EXPECT_EQ(CreateAs(kUser, HKEY_USERS, user_hive + L"\\Mine\\Deeper"), ERROR_SUCCESS);
  EXPECT_EQ(CreateAs(kUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Mine"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(OpenAs(0, HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor\\Mine", reg::KEY_READ),
            ERROR_FILE_NOT_FOUND);
}

// A descriptor set on a key decides its opens, for the service too: a deny
// entry for an account refuses it whatever else is allowed, a read-only
// DACL lets readers in and keeps writers and new subkeys out.
TEST_F(KeyAccessTest, TheKeysDescriptorDecidesWhatEachAccountMayOpen) {
  const Sid user = SidFromUid(kUser);
  const std::vector<Ace> denies_user = {
      {ACCESS_DENIED_ACE_TYPE, 0, reg::KEY_ALL_ACCESS, user},
      {ACCESS_ALLOWED_ACE_TYPE, 0, reg::KEY_ALL_ACCESS, EveryoneSid()}};
  const std::vector<Ace> read_only = {{ACCESS_ALLOWED_ACE_TYPE, 0, reg::KEY_READ, EveryoneSid()}};
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Denied", &denies_user));
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ReadOnly", &read_only));
  const std::vector<OpenCase> cases = {
      {kUser, L"SOFTWARE\\Denied", reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {kUser, L"SOFTWARE\\Denied", reg::KEY_WRITE, ERROR_ACCESS_DENIED},
      {kUser, L"SOFTWARE\\Denied", reg::KEY_READ, ERROR_ACCESS_DENIED},
      {kOtherUser, L"SOFTWARE\\Denied", reg::KEY_ALL_ACCESS, ERROR_SUCCESS},
      {kUser, L"SOFTWARE\\ReadOnly", reg::KEY_READ, ERROR_SUCCESS},
      {kUser, L"SOFTWARE\\ReadOnly", reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {kUser, L"SOFTWARE\\ReadOnly", MAXIMUM_ALLOWED, ERROR_SUCCESS},
      {kUser, L"SOFTWARE\\Denied", MAXIMUM_ALLOWED, ERROR_ACCESS_DENIED},
      {0, L"SOFTWARE\\ReadOnly", reg::KEY_READ, ERROR_SUCCESS},
      {0, L"SOFTWARE\\ReadOnly", reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {0, L"SOFTWARE\\ReadOnly", GENERIC_ALL, ERROR_ACCESS_DENIED},
  };
  ExpectOpens(cases);
  EXPECT_EQ(CreateAs(kOtherUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\ReadOnly\\Sub"),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(CreateAs(kOtherUser, HKEY_LOCAL_MACHINE, L"SOFTWARE\\ReadOnly"), ERROR_SUCCESS);
}

// A key the product protects passes its inheritable entries on to the keys
// made below it later, as on Windows: closed to other accounts at every
// level, and an entry that stops propagating reaches the children alone.
TEST_F(KeyAccessTest, KeysMadeBelowAProtectedKeyInheritItsEntries) {
  constexpr BYTE kContainerInherit = 0x02, kNoPropagate = 0x04, kInheritOnly = 0x08;
  const std::vector<Ace> product = {
      {ACCESS_ALLOWED_ACE_TYPE, kContainerInherit, reg::KEY_ALL_ACCESS, LocalSystemSid()},
      {ACCESS_ALLOWED_ACE_TYPE, kContainerInherit, reg::KEY_ALL_ACCESS, BuiltinAdministratorsSid()},
      {ACCESS_ALLOWED_ACE_TYPE, kContainerInherit | kNoPropagate | kInheritOnly, reg::KEY_READ,
       SidFromUid(kUser)}};
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product", &product));
  ASSERT_NO_FATAL_FAILURE(MakeKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product\\Child\\Grandchild"));
  const std::vector<OpenCase> cases = {
      {kUser, L"SOFTWARE\\Product", reg::KEY_READ, ERROR_ACCESS_DENIED},  // inherit-only
      {kUser, L"SOFTWARE\\Product\\Child", reg::KEY_READ, ERROR_SUCCESS},
      {kUser, L"SOFTWARE\\Product\\Child", reg::KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {kUser, L"SOFTWARE\\Product\\Child\\Grandchild", reg::KEY_READ, ERROR_ACCESS_DENIED},
      {kOtherUser, L"SOFTWARE\\Product\\Child", reg::KEY_READ, ERROR_ACCESS_DENIED},
      {kOtherUser, L"SOFTWARE\\Product\\Child\\Grandchild", reg::KEY_READ, ERROR_ACCESS_DENIED},
      {0, L"SOFTWARE\\Product\\Child\\Grandchild", reg::KEY_ALL_ACCESS, ERROR_SUCCESS},
  };
  ExpectOpens(cases);
}

}  // namespace
}  // namespace platform::security
