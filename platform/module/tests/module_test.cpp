/*
 * Tests how modules are found by name and how their exports resolve, fail or vanish with the OS
 * identity, along with the calls behind some of those exports: WOW64 redirection, status mapping,
 * the crash filter, audit and domain lookups, and message tables. Tests take a module handle, look
 * up exports in it, and then compare the pointer with the real function or call through it.
 * Removed exports, residency and redirection are shared state that the fixture resets. The OS
 * identity is not among what it resets by name, so tests that change it save and restore it
 * themselves.
 */
#include "platform/module/module.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fs/nt_open.h"
#include "platform/fs/object_namespace.h"
#include "platform/fs/volumes.h"
#include "platform/module/crash_filter.h"
#include "platform/module/kernel32.h"
#include "platform/security/netapi.h"
#include "platform/wfp/fwpm.h"

namespace platform {
namespace {

// Clears the module overrides and the redirection state, including its call counters, after each
// test. Tests that need an exact count or a full export table rely on this.
class ModuleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    module_testing::ResetModules();
    wow64_testing::Reset();
  }
};

TEST_F(ModuleTest, SystemModulesResolveByAnyCaseWithOrWithoutExtension) {
  HMODULE a = GetModuleHandle(L"kernel32.dll");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(GetModuleHandle(L"KERNEL32"), a);
  EXPECT_NE(GetModuleHandle(L"Ntdll.dll"), nullptr);
  EXPECT_NE(GetProcAddress(a, "IsWow64Process"), nullptr);
}

TEST_F(ModuleTest, ModuleNamesMatchAsTheirBaseNameWithoutCase) {
  const HMODULE k32 = GetModuleHandle(L"kernel32.dll");
  ASSERT_NE(k32, nullptr);
  // Makes the whole path 112 characters long, 3 + 100 + 1 + 8, while its base name is still the
  // short "kernel32".
  const std::wstring long_folder = L"C:\\" + std::wstring(100, L'd') + L"\\";
  // Only the part after the last slash or backslash counts, and a missing ".dll" is allowed for.
  // Nothing else is repaired: a trailing dot, a cut extension, a trailing space or a non-ASCII
  // letter makes another name, and a trailing backslash leaves no base name at all. The
  // 78-character name ends in "kernel32" but must not match by its tail.
  struct Case {
    std::wstring name;
    bool found;
  } cases[] = {
      {L"kernel32", true},
      {L"KeRnEl32.DlL", true},
      {L"C:\\Windows\\System32\\kernel32.dll", true},
      {L"C:/x/KERNEL32", true},
      {L"C:\\\u00dcber\\kernel32", true},
      {long_folder + L"kernel32", true},
      {L"kernel32.", false},
      {L"kernel32.dl", false},
      {L"kernel32.dll ", false},
      {L"kernel32.dll\\", false},
      {L"kernel\u00e932", false},
      {std::wstring(70, L'k') + L"kernel32", false},
      {L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetModuleHandle(c.name), c.found ? k32 : nullptr) << WideToUtf8(c.name);
  }
  EXPECT_NE(GetProcAddress(k32, "IsWow64Process"), nullptr);
  // One letter short and one letter over: export names are compared over their full length, so
  // neither a prefix nor a longer name matches.
  EXPECT_EQ(GetProcAddress(k32, "IsWow64Proces"), nullptr);
  EXPECT_EQ(GetProcAddress(k32, "IsWow64ProcessX"), nullptr);
  EXPECT_EQ(GetProcAddress(k32, ""), nullptr);
}

// The drive listing resolves the object-directory calls by name.
TEST_F(ModuleTest, ObjectDirectoryCallsAndDriveStringsAreExported) {
  HMODULE nt = GetModuleHandle(L"ntdll.dll");
  // Comparing addresses shows that callers by name reach the same implementation as callers that
  // link to it.
  EXPECT_EQ(GetProcAddress(nt, "NtOpenDirectoryObject"),
            reinterpret_cast<FARPROC>(&fs::NtOpenDirectoryObject));
  EXPECT_EQ(GetProcAddress(nt, "NtQueryDirectoryObject"),
            reinterpret_cast<FARPROC>(&fs::NtQueryDirectoryObject));
  EXPECT_EQ(GetProcAddress(nt, "NtClose"), reinterpret_cast<FARPROC>(&fs::NtClose));
  EXPECT_EQ(GetProcAddress(GetModuleHandle(L"kernel32.dll"), "GetLogicalDriveStringsW"),
            reinterpret_cast<FARPROC>(&fs::GetLogicalDriveStringsW));
}

TEST_F(ModuleTest, UnknownModuleAndMissingExportSetTheirErrors) {
  // Clears the thread's last error first, so a value left by earlier code cannot satisfy the check
  // below.
  SetLastError(0);
  EXPECT_EQ(GetModuleHandle(L"nosuch.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  // The module is found here and only the export is missing, which gives a different error from an
  // unknown module.
  EXPECT_EQ(GetProcAddress(GetModuleHandle(L"ntdll.dll"), "NtSuspendProcess"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

// A loaded module holding the address is pinned; an address no module holds
// is refused with the not-found error.
TEST_F(ModuleTest, PinningNeedsAnAddressInsideALoadedModule) {
  // The C++ runtime is a shared library the process has loaded.
  EXPECT_TRUE(PinModuleOf(reinterpret_cast<const void*>(&std::terminate)));
  SetLastError(0);
  // A local variable lies on the stack, outside the image of any loaded module.
  const int local = 0;
  EXPECT_FALSE(PinModuleOf(&local));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(ModuleTest, RemovedExportIsMissingUntilReset) {
  module_testing::RemoveExport(L"kernel32.dll", "GetThreadDescription");
  // Removed under "kernel32.dll" and looked up under "kernel32": both names lead to the same
  // export table.
  EXPECT_EQ(GetProcAddress(GetModuleHandle(L"kernel32"), "GetThreadDescription"), nullptr);
  module_testing::ResetModules();
  EXPECT_NE(GetProcAddress(GetModuleHandle(L"kernel32"), "GetThreadDescription"), nullptr);
}

TEST_F(ModuleTest, WevtapiServesTheEventLogQueryCallsFromVistaOn) {
  // Kept so that the real identity can be put back before the test ends.
  const auto saved = GetOsIdentity();
  HMODULE wevt = LoadLibrary(L"C:\\Windows\\System32\\wevtapi.dll");
  ASSERT_NE(wevt, nullptr);
  EXPECT_EQ(GetProcAddressAs<decltype(&eventlog::EvtQuery)>(wevt, "EvtQuery"), &eventlog::EvtQuery);
  EXPECT_EQ(GetProcAddressAs<decltype(&eventlog::EvtFormatMessage)>(wevt, "EvtFormatMessage"),
            &eventlog::EvtFormatMessage);
  auto xp = saved;
  xp.major_version = 5;
  xp.minor_version = 1;
  SetOsIdentity(xp);
  // The handle was taken before the identity changed and is still accepted; the failure is a
  // missing export, not a missing module.
  EXPECT_EQ(GetProcAddress(wevt, "EvtNext"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  SetOsIdentity(saved);
  EXPECT_TRUE(FreeLibrary(wevt));
}

// The filtering platform's client library does not exist before Vista.
TEST_F(ModuleTest, FwpuclntExistsFromVistaOn) {
  const auto saved = GetOsIdentity();
  HMODULE fwp = LoadLibrary(L"C:\\Windows\\System32\\fwpuclnt.dll");
  ASSERT_NE(fwp, nullptr);
  EXPECT_EQ(GetProcAddressAs<decltype(&wfp::FwpmFilterAdd0)>(fwp, "FwpmFilterAdd0"),
            &wfp::FwpmFilterAdd0);
  EXPECT_NE(GetProcAddress(fwp, "FwpmCalloutAdd0"), nullptr);
  auto xp = saved;
  xp.major_version = 5;
  xp.minor_version = 1;
  SetOsIdentity(xp);
  SetLastError(0);
  // Here the load itself fails, unlike wevtapi.dll, which stays loaded and loses its exports. The
  // reference taken earlier does not make this load succeed.
  EXPECT_EQ(LoadLibrary(L"C:\\Windows\\System32\\fwpuclnt.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  SetOsIdentity(saved);
  EXPECT_TRUE(FreeLibrary(fwp));
}

TEST_F(ModuleTest, Wow64RedirectionIsObservable) {
  // Starts as true, so a call that reports success without writing its answer fails the check.
  BOOL wow64 = 1;
  ASSERT_TRUE(kernel32::IsWow64Process(GetCurrentProcess(), &wow64));
  EXPECT_FALSE(wow64);
  // Disable stores a value here that Revert takes back, so the two calls belong together as a
  // pair.
  void* old = nullptr;
  ASSERT_TRUE(kernel32::Wow64DisableWow64FsRedirection(&old));
  EXPECT_TRUE(wow64_testing::RedirectionDisabled());
  ASSERT_TRUE(kernel32::Wow64RevertWow64FsRedirection(old));
  EXPECT_FALSE(wow64_testing::RedirectionDisabled());
  // One call each, counted since the last reset.
  EXPECT_EQ(wow64_testing::Current().disable_calls, 1);
  EXPECT_EQ(wow64_testing::Current().revert_calls, 1);
}

TEST_F(ModuleTest, NtStatusMapsToDosError) {
  // The status codes are translated to Win32 error numbers, so callers can report an NT failure
  // like any other.
  EXPECT_EQ(ntdll::RtlNtStatusToDosError(STATUS_ACCESS_DENIED), ERROR_ACCESS_DENIED);
  EXPECT_EQ(ntdll::RtlNtStatusToDosError(STATUS_OBJECT_NAME_NOT_FOUND), ERROR_FILE_NOT_FOUND);
  // A driver refusing this system: what a failed driver service start reports.
  EXPECT_EQ(ntdll::RtlNtStatusToDosError(static_cast<NTSTATUS>(0xC000026Cu)), 2001u);
  // A read at or past the end of a file's data.
  EXPECT_EQ(ntdll::RtlNtStatusToDosError(STATUS_END_OF_FILE), 38u);
}

// Keeps no count, whatever its name says: it claims a single exception code and passes on the
// rest.
LONG CountingFilter(EXCEPTION_POINTERS* pointers) {
  return pointers->ExceptionRecord->ExceptionCode == 0xC0000005u ? EXCEPTION_EXECUTE_HANDLER
                                                                 : EXCEPTION_CONTINUE_SEARCH;
}

TEST_F(ModuleTest, CrashFilterReturnsPreviousAndRuns) {
  // Installing a filter returns the one it replaces, which must be kept to be put back later. The
  // second install proves the first took effect, since it hands back CountingFilter.
  auto previous = SetUnhandledExceptionFilter(&CountingFilter);
  EXPECT_EQ(RunUnhandledExceptionFilter(0xC0000005u), EXCEPTION_EXECUTE_HANDLER);
  EXPECT_EQ(SetUnhandledExceptionFilter(previous), &CountingFilter);
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// The audit calls are found by name in advapi32; a host without the
// per-subcategory API lacks "AuditFree", which callers test for.
TEST_F(ModuleTest, AuditPolicyCallsResolveFromAdvapi32) {
  HMODULE advapi = GetModuleHandle(L"advapi32.dll");
  ASSERT_NE(advapi, nullptr);
  using LookupGuid = BOOLEAN (*)(DWORD, GUID*);
  using LookupName = BOOLEAN (*)(const GUID*, wchar_t**);
  using Free = void (*)(void*);
  auto lookup = GetProcAddressAs<LookupGuid>(advapi, "AuditLookupCategoryGuidFromCategoryId");
  auto name = GetProcAddressAs<LookupName>(advapi, "AuditLookupCategoryNameW");
  auto free = GetProcAddressAs<Free>(advapi, "AuditFree");
  // Checked before use because the calls below go straight through these pointers.
  ASSERT_TRUE(lookup && name && free);
  GUID category{};
  // The steps feed one another: category id 1 gives a GUID, the GUID gives a display name, and the
  // name's memory goes back through AuditFree.
  ASSERT_TRUE(lookup(1, &category));
  wchar_t* text = nullptr;
  ASSERT_TRUE(name(&category, &text));
  EXPECT_STREQ(text, L"Logon/Logoff");
  free(text);

  // Hidden only after the pointer has been used, so the test sees the export both present and
  // absent on one module handle.
  module_testing::SetExportHidden(L"advapi32.dll", "AuditFree", true);
  EXPECT_EQ(GetProcAddress(advapi, "AuditFree"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

// The domain-role lookup the telemetry producers make: netapi32 is found
// without a load, its calls answer through the pointers, and a missing
// export gives 127.
TEST_F(ModuleTest, Netapi32ServesTheDomainRoleAndAccountCalls) {
  HMODULE netapi = GetModuleHandle(L"netapi32.dll");
  ASSERT_NE(netapi, nullptr);
  auto get = GetProcAddressAs<decltype(&security::DsRoleGetPrimaryDomainInformation)>(
      netapi, "DsRoleGetPrimaryDomainInformation");
  auto free = GetProcAddressAs<decltype(&security::DsRoleFreeMemory)>(netapi, "DsRoleFreeMemory");
  ASSERT_TRUE(get && free);
  // The call allocates the block and the caller owns it. It is read through the structure type for
  // the requested level and must be returned with DsRoleFreeMemory, not with the C++ heap's free.
  BYTE* block = nullptr;
  ASSERT_EQ(get(nullptr, security::DsRolePrimaryDomainInfoBasic, &block), ERROR_SUCCESS);
  EXPECT_STREQ(reinterpret_cast<security::DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(block)->DomainNameFlat,
               L"WORKGROUP");
  free(block);
  // For these exports only their presence is checked; none is called.
  for (const char* name :
       {"NetUserEnum", "NetUserGetInfo", "NetUserGetLocalGroups", "NetQueryDisplayInformation",
        "NetGroupGetInfo", "NetLocalGroupEnum", "NetWkstaGetInfo", "NetApiBufferFree"}) {
    EXPECT_NE(GetProcAddress(netapi, name), nullptr) << name;
  }
  module_testing::RemoveExport(L"netapi32.dll", "DsRoleFreeMemory");
  EXPECT_EQ(GetProcAddress(netapi, "DsRoleFreeMemory"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // With residency off the name is no longer found, even though a handle was obtained earlier.
  module_testing::SetResident(L"netapi32.dll", false);
  EXPECT_EQ(GetModuleHandle(L"netapi32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

// A program's message table formats like a module resource: inserts from the
// argument array, %n as CR LF, the table's own CR LF kept, %0 without it.
TEST_F(ModuleTest, MessageTablesOfProgramsFormatByIdWithTheirInserts) {
  RegisterMessageTable(
      L"sample.exe",
      {{1, L"Hello %1, %2!s! and %%1.%n\r\n"}, {2, L"No break%0\r\n"}, {3, L"%12 twelve\r\n"}});
  // The table was registered under a bare file name, so a full path finds it by its base name.
  HMODULE module = GetModuleHandle(L"C:\\Program Files\\sample.exe");
  ASSERT_NE(module, nullptr);
  // Twelve entries because message 3 names %12, which reads index 11. The null entries are not
  // named by any message here, so they are not formatted.
  const wchar_t* inserts[12] = {L"one",  L"two",  nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, L"dozen"};
  wchar_t buffer[64];
  // Lengths leave out the NUL. Message 1 with its inserts has 22 characters of text, then a CR LF
  // from %n and another from the table, 26 in all. It therefore fails with a size of 26 and needs
  // 27. With inserts ignored, "%1" and "%2!s!" stay as written, while "%%" and "%n" are still
  // converted, which gives 27.
  struct Case {
    DWORD flags;
    DWORD id;
    DWORD size;
    DWORD length;  // 0: fails with `error`
    std::wstring text;
    DWORD error;
  };
  const DWORD from = FORMAT_MESSAGE_FROM_HMODULE;
  // Without the argument array flag, a message that has inserts is refused unless inserts are
  // ignored.
  const DWORD args = from | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  // Message 3 shows that two digits are read as one number: "%12" gives "dozen", not "one"
  // followed by "2". With both tables allowed, id 2 comes from the module, and id 5, which the
  // module lacks, falls through to the system's text.
  const Case cases[] = {
      {args, 1, 64, 26, L"Hello one, two and %1.\r\n\r\n", 0},
      {from | FORMAT_MESSAGE_IGNORE_INSERTS, 1, 64, 27, L"Hello %1, %2!s! and %1.\r\n\r\n", 0},
      {args, 2, 64, 8, L"No break", 0},
      {args, 3, 64, 14, L"dozen twelve\r\n", 0},
      {args, 9, 64, 0, L"", ERROR_MR_MID_NOT_FOUND},
      {args, 1, 26, 0, L"", ERROR_INSUFFICIENT_BUFFER},
      {from, 1, 64, 0, L"", ERROR_INVALID_PARAMETER},
      // With the system's table too: the module's text first, then the system's.
      {args | FORMAT_MESSAGE_FROM_SYSTEM, 1, 64, 26, L"Hello one, two and %1.\r\n\r\n", 0},
      {args | FORMAT_MESSAGE_FROM_SYSTEM, 2, 64, 8, L"No break", 0},
      {from | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 5, 64, 19,
       L"Access is denied.\r\n", 0},
      {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 0x800B0100u, 64, 42,
       L"No signature was present in the subject.\r\n", 0},
      {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 9, 64, 0, L"",
       ERROR_MR_MID_NOT_FOUND},
      {FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 2, 20, 0, L"",
       ERROR_INSUFFICIENT_BUFFER},
      {FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, 2, 64, 0, L"",
       ERROR_INVALID_PARAMETER},
  };
  // The module is passed in every case, also where the flags ask for the system's table alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const DWORD length = FormatMessageW(c.flags, module, c.id, 0, buffer, c.size, inserts);
    EXPECT_EQ(length, c.length);
    // The buffer is compared only on success and the last error only on failure, since the other
    // value carries no result.
    if (c.length != 0) {
      EXPECT_EQ(std::wstring(buffer), c.text);
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  // A valid module that has no message table is reported as a bad handle, not as a missing
  // message.
  EXPECT_EQ(FormatMessageW(args, GetModuleHandle(L"kernel32.dll"), 1, 0, buffer, 64, inserts), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Given the count of the inserts, a message naming one past them fails
  // instead of reading beyond the array.
  EXPECT_EQ(FormatMessageW(args, module, 1, 0, buffer, 64, inserts, 2), 26u);
  EXPECT_EQ(std::wstring(buffer), L"Hello one, two and %1.\r\n\r\n");
  SetLastError(0);
  EXPECT_EQ(FormatMessageW(args, module, 1, 0, buffer, 64, inserts, 1), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  module_testing::ResetModules();
  EXPECT_EQ(GetModuleHandle(L"sample.exe"), module) << "a program's table outlives resets";
}

}  // namespace
}  // namespace platform
