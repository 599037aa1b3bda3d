#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "platform/fs/object_namespace.h"
#include "platform/fs/path.h"
#include "platform/fs/volumes.h"
#include "platform/security/logon_session.h"
#include "platform/security/sid.h"
#include "platform/security/wts.h"

namespace platform::fs {
namespace {

using Entry = std::pair<std::wstring, std::wstring>;  // name, type

NTSTATUS Open(const std::wstring& path, HANDLE* handle,
              DWORD access = DIRECTORY_QUERY | DIRECTORY_TRAVERSE) {
  std::wstring text = path;
  UNICODE_STRING name;
  name.Buffer = text.data();
  name.Length = static_cast<USHORT>(text.size() * 2);
  name.MaximumLength = static_cast<USHORT>((text.size() + 1) * 2);
  OBJECT_ATTRIBUTES attributes;
  attributes.ObjectName = &name;
  return NtOpenDirectoryObject(handle, access, &attributes);
}

// Lists a directory the way the product does: 8192-byte buffer, restart on
// the first call, the context's advance giving the number of new records.
struct Listing {
  NTSTATUS open = STATUS_SUCCESS;
  std::vector<Entry> entries;
  int calls = 0;
};

Listing List(const std::wstring& path) {
  Listing out;
  HANDLE handle = nullptr;
  out.open = Open(path, &handle);
  if (out.open != STATUS_SUCCESS) return out;
  alignas(8) std::uint8_t buffer[8192];
  ULONG context = 0;
  for (bool first = true;; first = false) {
    const ULONG before = context;
    ULONG returned = 0;
    const NTSTATUS status =
        NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 0, first, &context, &returned);
    if (status == STATUS_NO_MORE_ENTRIES) break;
    ++out.calls;
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_MORE_ENTRIES) << std::hex << status;
    if (!NT_SUCCESS(status)) break;
    EXPECT_LE(returned, sizeof(buffer));
    const auto* records = reinterpret_cast<const OBJECT_DIRECTORY_INFORMATION*>(buffer);
    for (ULONG i = 0; i < context - before; ++i) {
      const auto& r = records[i];
      // Every name lies inside the caller's buffer, after the records.
      for (const UNICODE_STRING* s : {&r.Name, &r.TypeName}) {
        const auto* at = reinterpret_cast<const std::uint8_t*>(s->Buffer);
        EXPECT_GE(at, buffer + (context - before + 1) * sizeof(OBJECT_DIRECTORY_INFORMATION));
        EXPECT_LE(at + s->MaximumLength * 2, buffer + returned);
        EXPECT_EQ(s->Buffer[s->Length / 2], L'\0');
      }
      out.entries.emplace_back(std::wstring(r.Name.Buffer, r.Name.Length / 2),
                               std::wstring(r.TypeName.Buffer, r.TypeName.Length / 2));
    }
    // The zero record ends the list.
    const std::uint8_t zero[sizeof(OBJECT_DIRECTORY_INFORMATION)] = {};
    EXPECT_EQ(std::memcmp(&records[context - before], zero, sizeof(zero)), 0);
    if (status != STATUS_MORE_ENTRIES) break;
  }
  EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
  return out;
}

std::vector<std::wstring> Named(const Listing& listing, const std::wstring& type) {
  std::vector<std::wstring> out;
  for (const auto& [name, t] : listing.entries)
    if (t == type) out.push_back(name);
  return out;
}

std::vector<std::wstring> Drives(const Listing& listing) {
  std::vector<std::wstring> out;
  for (const auto& name : Named(listing, L"SymbolicLink"))
    if (name.size() == 2 && name[1] == L':') out.push_back(name);
  return out;
}

class ObjectNamespaceTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    ResetVolumesForTesting();
    object_namespace_testing::ResetLogonDrives();
    security::testing::ResetLogonSessions();
  }
  void TearDown() override {
    object_namespace_testing::ResetLogonDrives();
    security::testing::ResetLogonSessions();
    ResetVolumesForTesting();
    HostRootTest::TearDown();
  }
};

TEST_F(ObjectNamespaceTest, GlobalDirectoryListsEveryDriveAcrossSeveralCalls) {
  // Every letter and many volumes without one: far more than 8192 bytes.
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
    if (letter == L'C') continue;
    MapVolume(L"\\Device\\HarddiskVolume" + std::to_wstring(100 + letter), letter);
  }
  for (int i = 0; i < 60; ++i)
    MapVolume(L"\\Device\\HarddiskVolume" + std::to_wstring(300 + i), L'\0');
  const Listing global = List(L"\\GLOBAL??");
  ASSERT_EQ(global.open, STATUS_SUCCESS);
  EXPECT_GT(global.calls, 2);
  std::vector<std::wstring> expected;
  for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) expected.push_back({letter, L':'});
  EXPECT_EQ(Drives(global), expected);
  // Besides the drives: the fixed device links and two links per volume.
  const auto links = Named(global, L"SymbolicLink");
  EXPECT_EQ(links.size(), 6 + 2 * ListVolumes().size() + 26);
  for (const wchar_t* name : {L"PhysicalDrive0", L"COM1", L"HarddiskVolume1"})
    EXPECT_NE(std::find(links.begin(), links.end(), name), links.end()) << name;
  const std::wstring guid = VolumeGuidPath(L"\\Device\\HarddiskVolume1");
  EXPECT_NE(std::find(links.begin(), links.end(), guid.substr(4, guid.size() - 5)), links.end());
}

TEST_F(ObjectNamespaceTest, DriveMappedForOneLogonAppearsInItsSessionOnly) {
  security::LogonSession logon;
  logon.logonType = security::kLogonTypeInteractive;
  logon.userName = L"alice";
  logon.sid = security::SidFromUid(1234);
  logon.session = 1;
  const security::LUID luid = security::testing::AddLogonSession(logon);
  object_namespace_testing::MapLogonDrive(luid, L'z');

  const Listing sessions = List(L"\\Sessions");
  EXPECT_EQ(Named(sessions, L"Directory"), (std::vector<std::wstring>{L"0", L"1"}));
  EXPECT_EQ(Named(List(L"\\Sessions\\1"), L"Directory"), std::vector<std::wstring>{L"DosDevices"});

  wchar_t name[24];
  std::swprintf(name, 24, L"%08x-%08x", static_cast<unsigned>(luid.HighPart),
                static_cast<unsigned>(luid.LowPart));
  const auto logons = Named(List(L"\\Sessions\\1\\DosDevices"), L"Directory");
  EXPECT_NE(std::find(logons.begin(), logons.end(), name), logons.end());
  const auto system = Named(List(L"\\Sessions\\0\\DosDevices"), L"Directory");
  EXPECT_NE(std::find(system.begin(), system.end(), L"00000000-000003e7"), system.end());
  EXPECT_EQ(std::find(system.begin(), system.end(), name), system.end());

  EXPECT_EQ(Drives(List(L"\\Sessions\\1\\DosDevices\\" + std::wstring(name))),
            std::vector<std::wstring>{L"Z:"});
  EXPECT_TRUE(List(L"\\Sessions\\0\\DosDevices\\00000000-000003e7").entries.empty());

  // The logon ends: its directory goes with it.
  ASSERT_TRUE(security::testing::EndLogonSession(luid));
  EXPECT_EQ(List(L"\\Sessions\\1\\DosDevices\\" + std::wstring(name)).open,
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(ObjectNamespaceTest, OpensRefuseWhatIsNotADirectory) {
  const struct {
    const wchar_t* path;
    NTSTATUS status;
  } cases[] = {
      {L"\\", STATUS_SUCCESS},
      {L"\\global??", STATUS_SUCCESS},
      {L"\\Sessions\\7\\DosDevices", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\Nowhere", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"\\GLOBAL??\\C:", STATUS_OBJECT_TYPE_MISMATCH},
      {L"\\GLOBAL??\\C:\\x", STATUS_OBJECT_NAME_NOT_FOUND},
      {L"GLOBAL??", STATUS_OBJECT_PATH_SYNTAX_BAD},
      {L"\\Sessions\\\\1", STATUS_OBJECT_NAME_INVALID},
  };
  for (const auto& c : cases) {
    HANDLE handle = nullptr;
    EXPECT_EQ(Open(c.path, &handle), c.status) << c.path;
    if (handle) NtClose(handle);
  }
  EXPECT_EQ(Named(List(L"\\"), L"Directory"),
            (std::vector<std::wstring>{L"GLOBAL??", L"Sessions"}));
}

TEST_F(ObjectNamespaceTest, QueriesCheckAccessAndBufferBeforeWriting) {
  HANDLE handle = nullptr;
  ASSERT_EQ(Open(L"\\GLOBAL??", &handle, DIRECTORY_TRAVERSE), STATUS_SUCCESS);
  std::uint8_t buffer[1024];
  ULONG context = 0, returned = 0;
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 0, 1, &context, &returned),
            STATUS_ACCESS_DENIED);
  NtClose(handle);

  ASSERT_EQ(Open(L"\\GLOBAL??", &handle), STATUS_SUCCESS);
  // "Global" and "SymbolicLink" with terminators, two records: 32 * 2 + 4 * 20.
  const ULONG one = 2 * 32 + (7 + 13) * sizeof(wchar_t);
  std::memset(buffer, 0xAB, sizeof(buffer));
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, one - 1, 0, 1, &context, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, one);
  EXPECT_EQ(context, 0u);
  for (std::uint8_t b : buffer) ASSERT_EQ(b, 0xAB);
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, one, 0, 1, &context, &returned),
            STATUS_MORE_ENTRIES);
  EXPECT_EQ(returned, one);
  EXPECT_EQ(context, 1u);
  // One at a time from the context, to the end.
  ULONG seen = 1;
  NTSTATUS status;
  while ((status = NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 1, 0, &context,
                                          &returned)) == STATUS_MORE_ENTRIES)
    ++seen;
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_EQ(seen + 1, context);
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 0, 0, &context, &returned),
            STATUS_NO_MORE_ENTRIES);
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 0, 0, nullptr, &returned),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(NtClose(handle), STATUS_SUCCESS);
  EXPECT_EQ(NtQueryDirectoryObject(handle, buffer, sizeof(buffer), 0, 1, &context, &returned),
            STATUS_INVALID_HANDLE);
}

TEST_F(ObjectNamespaceTest, LogicalDriveStringsFollowTheVolumeTable) {
  MapVolume(L"\\Device\\HarddiskVolume2", L'E');
  MapVolume(L"\\Device\\HarddiskVolume3", L'\0');
  MapVolume(L"\\Device\\HarddiskVolume4", L'D');
  const std::wstring expected(L"C:\\\0D:\\\0E:\\\0", 12);
  EXPECT_EQ(GetLogicalDriveStringsW(0, nullptr), 13u);
  wchar_t buffer[16];
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(GetLogicalDriveStringsW(12, buffer), 13u);
  EXPECT_EQ(buffer[0], L'#');
  EXPECT_EQ(GetLogicalDriveStringsW(13, buffer), 12u);
  EXPECT_EQ(std::wstring(buffer, 13), expected + L'\0');
  EXPECT_EQ(buffer[13], L'#');
}

}  // namespace
}  // namespace platform::fs
