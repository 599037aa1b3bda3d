/*
 * Drives the registry calls against a host root and compares return codes, data and paths read
 * back. Handles made through the fixture's Create and Open are recorded and closed in TearDown,
 * while descriptor bytes are turned back into structures by OwnerOf and SecurityOf. The
 * cross-process tests let the command-line tool change the same registry through RunRegtool, or
 * through a shell script, and then check that this process sees the result even where it had
 * already opened the key or read the value.
 */
#include "platform/registry/registry.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace platform::registry {
namespace {

// Keeps the handles of a test in open_, so that they are closed even when an ASSERT ends the test
// early. A test that closes a recorded handle itself must also take it out of open_, or TearDown
// would close it a second time.
class RegistryTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    for (HKEY k : open_) RegCloseKey(k);
    // Cleared here as well as in the tests that inject faults, because a failed ASSERT can leave a
    // test before it reaches its own call.
    ClearFaultsForTesting();
    HostRootTest::TearDown();
  }
  // EXPECT rather than ASSERT, since gtest's ASSERT macros return without a value and so cannot be
  // used in a function that returns one. A failure is reported with the path and the test goes on.
  HKEY Create(HKEY root, std::wstring_view path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyEx(root, path, REG_OPTION_NON_VOLATILE, access, &key), ERROR_SUCCESS)
        << platform::WideToUtf8(path);
    open_.push_back(key);
    return key;
  }
  // The default access is read only, unlike Create's, so a test that wants to write through the
  // handle has to ask for more.
  HKEY Open(HKEY root, std::wstring_view path, REGSAM access = KEY_READ) {
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyEx(root, path, 0, access, &key), ERROR_SUCCESS)
        << platform::WideToUtf8(path);
    open_.push_back(key);
    return key;
  }
  std::vector<HKEY> open_;
};

TEST_F(RegistryTest, CreateOpenAndDispositionIgnoreCase) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\4.0", 0, KEY_ALL_ACCESS, &key,
                           &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  // Only the case differs from the first call, so this must find the existing key. The path read
  // afterwards says Velta and not VELTA: opening a key under another spelling does not rename it.
  ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"software\\VELTA\\4.0", 0, KEY_ALL_ACCESS, &key,
                           &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  std::wstring path;
  EXPECT_EQ(GetKeyPath(key, &path), ERROR_SUCCESS);
  EXPECT_EQ(path, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velta\\4.0")
      << "names keep the case they were created with";
  RegCloseKey(key);
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\None", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  // A handle value that no call gave out has to come back as an error code.
  EXPECT_EQ(RegOpenKeyEx(reinterpret_cast<HKEY>(std::uintptr_t{0x1234}), L"x", 0, KEY_READ, &key),
            ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, QueryGivesSizeThenDataAndMoreDataForShortBuffers) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Q");
  ASSERT_EQ(SetStringValue(key, L"Configuration", L"abc"), ERROR_SUCCESS);
  DWORD type = 0, size = 0;
  // The lookup ignores case, as the value was set with a capital C. A null buffer asks for the
  // size alone and succeeds, unlike RegGetKeySecurity, which answers a size request with
  // ERROR_INSUFFICIENT_BUFFER.
  ASSERT_EQ(RegQueryValueEx(key, L"configuration", &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(size, 8u) << "three UTF-16 units and the terminator";
  BYTE small[4];
  DWORD small_size = sizeof(small);
  // The size is written back on failure too: 4 goes in as the capacity and 8 comes out as what is
  // needed, so a caller can grow its buffer and try again.
  EXPECT_EQ(RegQueryValueEx(key, L"Configuration", &type, small, &small_size), ERROR_MORE_DATA);
  EXPECT_EQ(small_size, 8u);
  BYTE data[8];
  // size still holds 8 from the size request and now serves as the capacity, so a buffer that fits
  // exactly must be enough.
  ASSERT_EQ(RegQueryValueEx(key, L"Configuration", &type, data, &size), ERROR_SUCCESS);
  // The bytes are UTF-16 with the low byte first, whatever the width of wchar_t on the host: 'a'
  // becomes 'a', 0 and the terminator adds two zero bytes.
  EXPECT_EQ(std::vector<BYTE>(data, data + 8), (std::vector<BYTE>{'a', 0, 'b', 0, 'c', 0, 0, 0}));
  EXPECT_EQ(RegQueryValueEx(key, L"Missing", &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryTest, EveryValueTypeRoundTripsAndTypedReadsCheckTheType) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Types");
  for (DWORD type = REG_NONE; type <= REG_QWORD; ++type) {
    // The first byte carries the type, so values stored under the wrong name would show up as
    // different data. All types take the same eight bytes, which leaves v4 as a REG_DWORD of the
    // wrong length for the last check of this test.
    const std::vector<BYTE> data = {static_cast<BYTE>(type), 1, 2, 3, 4, 5, 6, 7};
    ASSERT_EQ(SetBinaryValue(key, L"v" + std::to_wstring(type), data, type), ERROR_SUCCESS);
    std::vector<BYTE> back;
    // 99 lies outside the range of the loop, so an out parameter that is left untouched fails the
    // comparison.
    DWORD back_type = 99;
    ASSERT_EQ(QueryBinaryValue(key, L"v" + std::to_wstring(type), &back, &back_type),
              ERROR_SUCCESS);
    EXPECT_EQ(back, data);
    EXPECT_EQ(back_type, type);
  }
  ASSERT_EQ(SetDwordValue(key, L"d", 10), ERROR_SUCCESS);
  ASSERT_EQ(SetQwordValue(key, L"q", 0x1122334455667788ull), ERROR_SUCCESS);
  ASSERT_EQ(SetMultiStringValue(key, L"m", {L"one", L"two"}), ERROR_SUCCESS);
  // Read back below just as it was stored: QueryStringValue accepts REG_EXPAND_SZ and does not
  // expand the variable.
  ASSERT_EQ(SetStringValue(key, L"s", L"%SystemRoot%", REG_EXPAND_SZ), ERROR_SUCCESS);
  DWORD d = 0;
  std::uint64_t q = 0;
  std::vector<std::wstring> m;
  std::wstring s;
  EXPECT_EQ(QueryDwordValue(key, L"d", &d), ERROR_SUCCESS);
  EXPECT_EQ(d, 10u);
  EXPECT_EQ(QueryQwordValue(key, L"q", &q), ERROR_SUCCESS);
  EXPECT_EQ(q, 0x1122334455667788ull);
  EXPECT_EQ(QueryMultiStringValue(key, L"m", &m), ERROR_SUCCESS);
  EXPECT_EQ(m, (std::vector<std::wstring>{L"one", L"two"}));
  EXPECT_EQ(QueryStringValue(key, L"s", &s), ERROR_SUCCESS);
  EXPECT_EQ(s, L"%SystemRoot%");
  // A reader that depends on the type refuses another one.
  EXPECT_EQ(QueryDwordValue(key, L"s", &d), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(QueryStringValue(key, L"d", &s), ERROR_UNSUPPORTED_TYPE);
  EXPECT_EQ(QueryDwordValue(key, L"v4", &d), ERROR_INVALID_DATA) << "REG_DWORD of eight bytes";
}

TEST_F(RegistryTest, EnumerationOrderIsStable) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Enum");
  // Made out of order on purpose: subkeys are expected back sorted by name, while values are
  // expected in the order they were first set.
  for (const wchar_t* sub : {L"zeta", L"Alpha", L"beta"}) Create(key, sub);
  // The empty name is the key's default value; it is listed and counted like the others.
  for (const wchar_t* value : {L"second", L"first", L""}) SetDwordValue(key, value, 1);
  SetDwordValue(key, L"SECOND", 2);  // an update keeps its place and its name
  std::vector<std::wstring> keys, values;
  std::wstring name;
  for (DWORD i = 0; RegEnumKeyEx(key, i, &name) == ERROR_SUCCESS; ++i) keys.push_back(name);
  DWORD type = 0;
  for (DWORD i = 0; RegEnumValue(key, i, &name, &type, nullptr) == ERROR_SUCCESS; ++i)
    values.push_back(name);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"Alpha", L"beta", L"zeta"}));
  EXPECT_EQ(values, (std::vector<std::wstring>{L"second", L"first", L""}));
  // The loops above stop at any error, so the code for running past the end is checked by itself.
  // Three subkeys have the indices 0 to 2, which makes 3 the first one beyond them.
  EXPECT_EQ(RegEnumKeyEx(key, 3, &name), ERROR_NO_MORE_ITEMS);
  // An index reads that value alone, with its type and data.
  std::vector<BYTE> data;
  ASSERT_EQ(RegEnumValue(key, 0, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(name, L"second");
  EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD));
  // The 2 comes from the update through SECOND, which shows that it reached the entry named
  // "second" and did not add a fourth value.
  EXPECT_EQ(data, (std::vector<BYTE>{2, 0, 0, 0}));
  EXPECT_EQ(RegEnumValue(key, 3, &name, &type, &data), ERROR_NO_MORE_ITEMS);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(key, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys, 3u);
  EXPECT_EQ(info.values, 3u);
  // Lengths are in characters without a terminator: Alpha has 5 against 4 for zeta and beta, and
  // "second" has 6 against 5 for "first".
  EXPECT_EQ(info.max_subkey_length, 5u);
  EXPECT_EQ(info.max_value_name_length, 6u);
}

TEST_F(RegistryTest, DeleteKeyNeedsNoSubkeysDeleteTreeTakesAll) {
  // Creates the missing levels Del and a on the way; the handle is for b, the lowest one.
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a\\b");
  SetDwordValue(key, L"v", 1);
  // Refused because a still holds the subkey b. The tree deletion that follows takes both.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a"), ERROR_ACCESS_DENIED);
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a"), ERROR_SUCCESS);
  HKEY probe = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del\\a", 0, KEY_READ, &probe),
            ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(SetDwordValue(key, L"v", 2), ERROR_KEY_DELETED) << "a handle to a deleted key";
  HKEY del = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del");
  SetDwordValue(del, L"x", 1);
  Create(del, L"child");
  ASSERT_EQ(RegDeleteTree(del, L""), ERROR_SUCCESS);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(del, &info), ERROR_SUCCESS);
  EXPECT_EQ(info.subkeys + info.values, 0u) << "an empty subkey clears the key and keeps it";
  // The value went with the clearing of the key, so there is nothing left to delete.
  EXPECT_EQ(RegDeleteValue(del, L"x"), ERROR_FILE_NOT_FOUND);
  // The clearing also removed the subkey child, so the plain delete, which refuses a key with
  // subkeys, now goes through.
  EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Del"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, AccessRightsOfTheHandleAreEnforced) {
  Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acl");
  HKEY read = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acl", 0, KEY_READ, &read), ERROR_SUCCESS);
  open_.push_back(read);
  // What counts is the access asked for when the handle was opened: the same key takes writes
  // through a KEY_ALL_ACCESS handle and refuses them here.
  EXPECT_EQ(SetDwordValue(read, L"v", 1), ERROR_ACCESS_DENIED);
  HKEY sub = nullptr;
  EXPECT_EQ(RegCreateKeyEx(read, L"sub", 0, KEY_ALL_ACCESS, &sub), ERROR_ACCESS_DENIED);
  HKEY query_only = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Acl", 0, KEY_QUERY_VALUE, &query_only),
            ERROR_SUCCESS);
  open_.push_back(query_only);
  std::wstring name;
  // Querying values and enumerating subkeys are separate rights, and this handle was opened with
  // the first alone.
  EXPECT_EQ(RegEnumKeyEx(query_only, 0, &name), ERROR_ACCESS_DENIED);
}

TEST_F(RegistryTest, AliasesAndThe32BitView) {
  HKEY classes = Create(HKEY_CLASSES_ROOT, L".txt");
  std::wstring path;
  GetKeyPath(classes, &path);
  // GetKeyPath gives the place where the key is stored, not the alias it was opened through.
  EXPECT_EQ(path, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.txt");
  HKEY user = Create(HKEY_CURRENT_USER, L"Software\\X");
  GetKeyPath(user, &path);
  // The hive is named by the SID the security layer gives this user.
  EXPECT_EQ(path, L"HKEY_USERS\\" +
                      security::ConvertSidToStringSid(security::SidFromUid(::getuid())) +
                      L"\\Software\\X");
  // The 32-bit flag puts WOW6432Node after SOFTWARE. The 64-bit flag below leaves the path as
  // given, so the two calls make two different keys named Vendor.
  HKEY wow = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_32KEY);
  GetKeyPath(wow, &path);
  EXPECT_EQ(path, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Vendor");
  HKEY native = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Vendor", KEY_ALL_ACCESS | KEY_WOW64_64KEY);
  GetKeyPath(native, &path);
  EXPECT_EQ(path, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Vendor");
}

// The owner RegGetKeySecurity reports, read back from the descriptor bytes.
std::wstring OwnerOf(HKEY key) {
  // Each failure returns its own phrase instead of asserting, so the comparison with the expected
  // SID prints which step went wrong.
  DWORD size = 0;
  if (RegGetKeySecurity(key, security::OWNER_SECURITY_INFORMATION, nullptr, &size) !=
      ERROR_INSUFFICIENT_BUFFER)
    return L"no size";
  std::vector<BYTE> bytes(size);
  // One byte less than needed has to be refused, with the full size written back: short_size must
  // go from size - 1 to size.
  DWORD short_size = size - 1;
  if (RegGetKeySecurity(key, security::OWNER_SECURITY_INFORMATION, bytes.data(), &short_size) !=
          ERROR_INSUFFICIENT_BUFFER ||
      short_size != size)
    return L"short buffer accepted";
  if (RegGetKeySecurity(key, security::OWNER_SECURITY_INFORMATION, bytes.data(), &size) !=
      ERROR_SUCCESS)
    return L"failed";
  security::SecurityDescriptor descriptor;
  // Only the owner was asked for, so a group or a DACL in the answer is as wrong as a missing
  // owner.
  if (security::FromSelfRelative(bytes.data(), bytes.size(), &descriptor) != ERROR_SUCCESS ||
      !descriptor.owner || descriptor.group || descriptor.dacl)
    return L"bad descriptor";
  return security::ConvertSidToStringSid(*descriptor.owner);
}

TEST_F(RegistryTest, KeyOwnerIsTheHiveUserOrTheAdministrators) {
  const std::wstring me = security::ConvertSidToStringSid(security::SidFromUid(::getuid()));
  // A hive under HKEY_USERS whose name is a SID gives its keys that SID as owner, also when the
  // name ends in _Classes, which is not part of the SID. Hives with other names, such as .DEFAULT,
  // and keys under HKEY_LOCAL_MACHINE belong to the administrators.
  const struct {
    HKEY root;
    const wchar_t* path;
    std::wstring owner;
  } cases[] = {
      {HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owned", L"S-1-5-32-544"},
      {HKEY_USERS, L"S-1-5-21-1-2-3-1001\\Software\\Run", L"S-1-5-21-1-2-3-1001"},
      {HKEY_USERS, L"S-1-5-21-1-2-3-1001_Classes\\x", L"S-1-5-21-1-2-3-1001"},
      {HKEY_USERS, L"S-1-5-18", L"S-1-5-18"},
      {HKEY_USERS, L".DEFAULT\\Software", L"S-1-5-32-544"},
      {HKEY_USERS, L"SY\\Software", L"S-1-5-32-544"},  // an SDDL alias is no hive SID
      {HKEY_CURRENT_USER, L"Software\\Mine", me},
  };
  for (const auto& c : cases) {
    // KEY_READ is enough here, because it includes the right to read the descriptor.
    EXPECT_EQ(OwnerOf(Create(c.root, c.path, KEY_READ)), c.owner) << platform::WideToUtf8(c.path);
  }
  // A predefined root can be asked directly, without opening a key first.
  EXPECT_EQ(OwnerOf(HKEY_LOCAL_MACHINE), L"S-1-5-32-544");
}

TEST_F(RegistryTest, KeySecurityNeedsReadControlAndKnowsNoSacl) {
  Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owned");
  HKEY query_only = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Owned", 0, KEY_QUERY_VALUE, &query_only),
            ERROR_SUCCESS);
  open_.push_back(query_only);
  DWORD size = 0;
  // The right is checked even when only the size is wanted; KEY_QUERY_VALUE does not include it.
  EXPECT_EQ(RegGetKeySecurity(query_only, security::OWNER_SECURITY_INFORMATION, nullptr, &size),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(
      RegGetKeySecurity(HKEY_LOCAL_MACHINE, security::SACL_SECURITY_INFORMATION, nullptr, &size),
      ERROR_NOT_SUPPORTED);
  // Without a size pointer there is nowhere to report the size needed, so the call is refused as a
  // whole.
  EXPECT_EQ(
      RegGetKeySecurity(HKEY_LOCAL_MACHINE, security::OWNER_SECURITY_INFORMATION, nullptr, nullptr),
      ERROR_INVALID_PARAMETER);
}

// The whole descriptor of a key as RegGetKeySecurity gives it.
security::SecurityDescriptor SecurityOf(HKEY key) {
  // The SACL is left out because asking for it fails with ERROR_NOT_SUPPORTED.
  constexpr DWORD kAll = security::OWNER_SECURITY_INFORMATION |
                         security::GROUP_SECURITY_INFORMATION | security::DACL_SECURITY_INFORMATION;
  DWORD size = 0;
  EXPECT_EQ(RegGetKeySecurity(key, kAll, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> bytes(size);
  EXPECT_EQ(RegGetKeySecurity(key, kAll, bytes.data(), &size), ERROR_SUCCESS);
  security::SecurityDescriptor descriptor;
  EXPECT_EQ(security::FromSelfRelative(bytes.data(), bytes.size(), &descriptor), ERROR_SUCCESS);
  return descriptor;
}

TEST_F(RegistryTest, KeyWithoutDescriptorHasTheDefaultDacl) {
  const security::SecurityDescriptor d = SecurityOf(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Fresh"));
  ASSERT_TRUE(d.dacl.has_value());
  // The entries are compared by index below, so their order is part of what is expected: the
  // system, the administrators, then the users, who get KEY_READ only.
  ASSERT_EQ(d.dacl->size(), 3u);
  EXPECT_EQ((*d.dacl)[0].sid, security::LocalSystemSid());
  EXPECT_EQ((*d.dacl)[0].mask, KEY_ALL_ACCESS);
  EXPECT_EQ((*d.dacl)[1].sid, security::BuiltinAdministratorsSid());
  EXPECT_EQ((*d.dacl)[2].sid, security::BuiltinUsersSid());
  EXPECT_EQ((*d.dacl)[2].mask, KEY_READ);
  EXPECT_EQ(d.group, security::LocalSystemSid());
}

TEST_F(RegistryTest, KeySecurityIsKeptWithTheKey) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded");
  security::Sid user;
  ASSERT_EQ(security::ConvertStringSidToSid(L"S-1-5-21-1-2-3-1001", &user), ERROR_SUCCESS);
  security::SecurityDescriptor wanted;
  // Only the owner and the DACL are filled in. The group stays unset, and the call below does not
  // name it, so that the key's default group can be seen to survive.
  wanted.owner = user;
  wanted.dacl = std::vector<security::Ace>{{security::ACCESS_ALLOWED_ACE_TYPE, 0, 0x1F01FF, user}};
  const auto bytes = security::ToSelfRelative(wanted);
  // The extra 0x80000000 bit in the information must not make the call fail.
  ASSERT_EQ(RegSetKeySecurity(key,
                              security::OWNER_SECURITY_INFORMATION |
                                  security::DACL_SECURITY_INFORMATION | 0x80000000u,
                              bytes.data()),
            ERROR_SUCCESS);
  // A new handle on the same key sees it; the group not named is unchanged.
  const security::SecurityDescriptor got =
      SecurityOf(Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded", KEY_READ));
  EXPECT_EQ(got.owner, user);
  EXPECT_EQ(got.group, security::LocalSystemSid());
  EXPECT_EQ(got.dacl, wanted.dacl);
  // A sibling keeps the default, and a key made again after deletion starts afresh.
  EXPECT_NE(SecurityOf(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other")).owner, user);
  // Closed here and taken out of open_, so that TearDown does not close it again.
  ASSERT_EQ(RegCloseKey(key), ERROR_SUCCESS);
  open_.erase(std::find(open_.begin(), open_.end(), key));
  ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded"), ERROR_SUCCESS);
  // The path is the same as before but the owner is the default again: a descriptor belongs to the
  // key it was set on and goes when that key is deleted.
  EXPECT_EQ(SecurityOf(Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Guarded")).owner,
            security::BuiltinAdministratorsSid());
}

TEST_F(RegistryTest, SettingKeySecurityNeedsTheRightsOfTheHandle) {
  Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked");
  security::SecurityDescriptor wanted;
  wanted.owner = security::LocalSystemSid();
  // A list with no entries, which is not the same as having no DACL. The second row below stores
  // it, and the later rows still expect their opens to succeed.
  wanted.dacl = std::vector<security::Ace>{};
  const auto bytes = security::ToSelfRelative(wanted);
  // Each part of the descriptor needs its own right: 0x40000 lets the DACL be set but not the
  // owner, which takes 0x80000. Full access does not help the last two rows, since the group is a
  // part that wanted leaves unset and the SACL is not supported.
  const struct {
    REGSAM access;
    DWORD information;
    LONG result;
  } cases[] = {
      {KEY_READ, security::DACL_SECURITY_INFORMATION, ERROR_ACCESS_DENIED},
      {KEY_READ | 0x40000, security::DACL_SECURITY_INFORMATION, ERROR_SUCCESS},
      {KEY_READ | 0x40000, security::OWNER_SECURITY_INFORMATION, ERROR_ACCESS_DENIED},
      {KEY_READ | 0x80000, security::OWNER_SECURITY_INFORMATION, ERROR_SUCCESS},
      {KEY_ALL_ACCESS, security::GROUP_SECURITY_INFORMATION, 1308},
      {KEY_ALL_ACCESS, security::SACL_SECURITY_INFORMATION, ERROR_NOT_SUPPORTED},
  };
  for (const auto& c : cases) {
    HKEY key = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Locked", c.access);
    EXPECT_EQ(RegSetKeySecurity(key, c.information, bytes.data()), c.result)
        << c.access << " " << c.information;
  }
  EXPECT_EQ(RegSetKeySecurity(HKEY_LOCAL_MACHINE, security::DACL_SECURITY_INFORMATION, nullptr),
            ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, InjectedFaultsFailTheNamedOperation) {
  Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\F");
  // The fault names the full path in lower case while the open uses upper case, so faults are
  // matched without regard to case.
  InjectFaultForTesting(FaultPoint::kOpen, L"hkey_local_machine\\software\\f", ERROR_ACCESS_DENIED);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\F", 0, KEY_READ, &key),
            ERROR_ACCESS_DENIED);
  ClearFaultsForTesting();
  // The same call succeeds once the fault is gone, which shows that the refusal came from the
  // fault and not from the key.
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\F", 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The registry is shared between processes: the command-line tool runs as a
// child process against the same host root (VELTA_HOST_ROOT).
std::string RunRegtool(const std::string& args, int* status) {
  std::string out;
  // The command goes through the shell, so callers put key paths in single quotes to keep the
  // backslashes. Error output is merged into the text returned.
  FILE* p = popen((std::string(REGTOOL_PATH) + " " + args + " 2>&1").c_str(), "r");
  char buffer[256];
  while (p && fgets(buffer, sizeof(buffer), p)) out += buffer;
  // pclose waits for the child to end, so what the tool wrote is in the registry when this
  // function returns.
  const int rc = p ? pclose(p) : -1;
  // Only a normal exit yields the tool's own code; a child ended by a signal gives -1 and cannot
  // pass for success.
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// A key this process has opened (or a value it has read) before is looked
// for afresh once another process changed the registry in between: gone
// when the other deleted it, its new self when the other made it again.
TEST_F(RegistryTest, AKeyOpenedBeforeFollowsAnotherProcessesDeleteAndRemake) {
  // Closes the key again at once, so that a later open cannot lean on a handle still held.
  auto opens = [] {
    HKEY key = nullptr;
    const LONG rc = RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Cached", 0, KEY_READ, &key);
    if (rc == ERROR_SUCCESS) RegCloseKey(key);
    return rc;
  };
  int status = -1;
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Cached' Old REG_DWORD 1", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(opens(), ERROR_SUCCESS);
  // Opened twice so that the path has been found before and may be answered from memory when the
  // tool deletes the key.
  ASSERT_EQ(opens(), ERROR_SUCCESS);
  RunRegtool("delete 'HKLM\\SOFTWARE\\Velta\\Cached'", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(opens(), ERROR_FILE_NOT_FOUND);
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Cached' New REG_DWORD 2", &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(opens(), ERROR_SUCCESS);
  // No open comes between this delete and the next set. The path exists before and after, and only
  // the key behind it is new, so checking that the path still exists would not reveal the change.
  // The value names do: Newer must be there and New must not.
  RunRegtool("delete 'HKLM\\SOFTWARE\\Velta\\Cached'", &status);
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Cached' Newer REG_DWORD 3", &status);
  ASSERT_EQ(status, 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Cached", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD value = 0;
  EXPECT_EQ(QueryDwordValue(key, L"Newer", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 3u);
  EXPECT_NE(QueryDwordValue(key, L"New", &value), ERROR_SUCCESS);
  // A value read before and set again by the other process reads anew.
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Cached' Newer REG_DWORD 4", &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(QueryDwordValue(key, L"Newer", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 4u);
  RegCloseKey(key);
}

// A mark stands until anyone commits: this process, another one, or a test
// fault; a mark of one host root's registry never matches another's.
TEST_F(RegistryTest, ACommitMarkMatchesUntilAnyoneCommits) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Marked");
  ASSERT_EQ(SetDwordValue(key, L"V", 1), ERROR_SUCCESS);
  DWORD value = 0;
  ASSERT_EQ(QueryDwordValue(key, L"V", &value), ERROR_SUCCESS);
  const CommitMark before = TakeCommitMark();
  // Zero would mean a mark of no store, as a store's serial is never 0.
  ASSERT_NE(before.store, 0u);
  EXPECT_TRUE(before.Matches(TakeCommitMark()));
  EXPECT_EQ(QueryDwordValue(key, L"V", &value), ERROR_SUCCESS);
  EXPECT_TRUE(before.Matches(TakeCommitMark())) << "a read commits nothing";
  // Two empty marks must not match, or a caller without a mark would take its old answer for a
  // current one.
  EXPECT_FALSE(CommitMark{}.Matches(CommitMark{}));

  ASSERT_EQ(SetDwordValue(key, L"V", 2), ERROR_SUCCESS);
  const CommitMark own = TakeCommitMark();
  EXPECT_FALSE(before.Matches(own));

  int status = -1;
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Marked' V REG_DWORD 3", &status);
  ASSERT_EQ(status, 0);
  const CommitMark other = TakeCommitMark();
  EXPECT_FALSE(own.Matches(other));
  EXPECT_TRUE(other.Matches(TakeCommitMark()));

  InjectFaultForTesting(FaultPoint::kQueryValue, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Velta\\Marked",
                        ERROR_ACCESS_DENIED);
  // A fault commits nothing, yet an answer kept from before would hide it, so no earlier mark may
  // match while one is set.
  EXPECT_FALSE(other.Matches(TakeCommitMark()));
  ClearFaultsForTesting();
  // The old mark is good again, because nothing was committed while the fault stood.
  EXPECT_TRUE(other.Matches(TakeCommitMark()));

  {
    platform::testing::ScopedHostRoot another;
    HKEY elsewhere = nullptr;
    // The same path is created under the other root, so the mismatch has to come from the registry
    // being a different one and not from the key's name.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Marked", 0, KEY_ALL_ACCESS,
                             &elsewhere),
              ERROR_SUCCESS);
    RegCloseKey(elsewhere);
    EXPECT_FALSE(other.Matches(TakeCommitMark()));
  }
}

TEST_F(RegistryTest, ValuesCrossProcesses) {
  int status = -1;
  RunRegtool("set 'HKLM\\SOFTWARE\\Velta\\Trace' Configuration REG_SZ 'level=700'", &status);
  ASSERT_EQ(status, 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Trace", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  open_.push_back(key);
  std::wstring text;
  EXPECT_EQ(QueryStringValue(key, L"Configuration", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"level=700");

  // Now the other direction: this process writes and the tool reads, with the long root name and
  // the value name in another case.
  HKEY env = Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta\\Environment");
  ASSERT_EQ(SetDwordValue(env, L"EnableUniqueSensorId", 42), ERROR_SUCCESS);
  EXPECT_EQ(
      RunRegtool("get 'HKEY_LOCAL_MACHINE\\SOFTWARE\\Velta\\Environment' enableuniquesensorid",
                 &status),
      "42\n");
  EXPECT_EQ(status, 0);
  RunRegtool("get 'HKLM\\SOFTWARE\\Velta\\Environment' Missing", &status);
  // The tool passes the registry error on as its exit code; ERROR_FILE_NOT_FOUND is 2, which fits
  // the eight bits of an exit status.
  EXPECT_EQ(status, static_cast<int>(ERROR_FILE_NOT_FOUND));
}

// Keys found by path are remembered per connection; what another process
// deletes and makes again must still be what the next call sees.
TEST_F(RegistryTest, CallsSeeKeysAndValuesAnotherProcessChangedBetweenThem) {
  constexpr std::wstring_view kChild = L"SOFTWARE\\Known\\Parent\\Child";
  HKEY child = Create(HKEY_LOCAL_MACHINE, kChild);
  ASSERT_EQ(SetDwordValue(child, L"v", 1), ERROR_SUCCESS);
  HKEY parent = Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Known\\Parent");
  std::wstring name;
  // Uses the parent while it still exists, so that both the handle and the path have been resolved
  // before the tool deletes the key.
  ASSERT_EQ(RegEnumKeyEx(parent, 0, &name), ERROR_SUCCESS);

  int status = -1;
  RunRegtool("delete 'HKLM\\SOFTWARE\\Known\\Parent'", &status);
  ASSERT_EQ(status, 0);
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kChild, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  // Makes Parent and Child again in upper case with one more level below. Known was not deleted
  // and so keeps its old spelling, which is why the path expected further down mixes both.
  RunRegtool("set 'HKLM\\SOFTWARE\\KNOWN\\PARENT\\CHILD\\Below' w REG_DWORD 2", &status);
  ASSERT_EQ(status, 0);

  // The handles name the deleted keys, not the ones now standing at their paths.
  EXPECT_EQ(RegEnumKeyEx(parent, 0, &name), ERROR_KEY_DELETED);
  // A key stands at this path again, but the open starts from the handle's key, which is gone. The
  // empty path, meaning that key itself, fails in the same way.
  EXPECT_EQ(RegOpenKeyEx(parent, L"CHILD", 0, KEY_READ, &key), ERROR_KEY_DELETED);
  EXPECT_EQ(RegOpenKeyEx(parent, L"", 0, KEY_READ, &key), ERROR_KEY_DELETED);
  DWORD value = 0;
  EXPECT_EQ(QueryDwordValue(child, L"v", &value), ERROR_KEY_DELETED);
  std::vector<BYTE> data;
  DWORD type = 0;
  EXPECT_EQ(RegEnumValue(child, 0, &name, &type, &data), ERROR_KEY_DELETED);

  // By path, the new keys, with the case the other process wrote.
  key = Open(HKEY_LOCAL_MACHINE, L"software\\known\\parent\\child\\below");
  std::wstring path;
  ASSERT_EQ(GetKeyPath(key, &path), ERROR_SUCCESS);
  EXPECT_EQ(path, L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Known\\PARENT\\CHILD\\Below");
  EXPECT_EQ(QueryDwordValue(key, L"w", &value), ERROR_SUCCESS);
  EXPECT_EQ(value, 2u);

  // A value another process adds between two enumeration calls is the next one.
  ASSERT_EQ(RegEnumValue(key, 0, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(RegEnumValue(key, 1, &name, &type, &data), ERROR_NO_MORE_ITEMS);
  RunRegtool("set 'HKLM\\SOFTWARE\\Known\\Parent\\Child\\Below' x REG_DWORD 3", &status);
  ASSERT_EQ(status, 0);
  // The index that just ran past the end now finds x: each call reads the registry as it stands,
  // with no list kept from the first one.
  ASSERT_EQ(RegEnumValue(key, 1, &name, &type, &data), ERROR_SUCCESS);
  EXPECT_EQ(name, L"x");
}

TEST_F(RegistryTest, ConcurrentWritersFromSeveralProcessesLoseNothing) {
  // Four processes at a time write three values each.
  std::string script =
      "for p in 1 2 3 4; do (for i in 0 1 2; do " + std::string(REGTOOL_PATH) +
      " set 'HKLM\\SOFTWARE\\Race' v$p$i REG_DWORD $i || exit 1; done) & done; wait";
  // The key is not made beforehand, so the writers also compete to create it. The closing wait
  // holds the shell until all four are done, so the count is taken after the last write.
  ASSERT_EQ(std::system(script.c_str()), 0);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Race", 0, KEY_READ, &key), ERROR_SUCCESS);
  open_.push_back(key);
  RegKeyInfo info;
  ASSERT_EQ(RegQueryInfoKey(key, &info), ERROR_SUCCESS);
  // The names run from v10 to v42, four writers with three values each, so 12 distinct names; a
  // lost write would lower the count.
  EXPECT_EQ(info.values, 12u);
}

}  // namespace
}  // namespace platform::registry
