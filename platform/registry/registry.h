// The Windows registry on the host: keys and values in one SQLite file under
// the host root (<root>/registry/registry.db), shared safely by every process
// of the product (installer, services, console utility, connector). The calls
// follow the Win32 registry functions: they return ERROR_SUCCESS or the Win32
// code, and values are the raw bytes Windows keeps (strings as UTF-16LE with
// their terminator).
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"
#include "platform/security/security_descriptor.h"

struct HKEY__;
using HKEY = HKEY__*;
using REGSAM = DWORD;

inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003u});
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(std::uintptr_t{0x80000005u});

namespace platform::registry {

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_RESOURCE_LIST = 8;
inline constexpr DWORD REG_FULL_RESOURCE_DESCRIPTOR = 9;
inline constexpr DWORD REG_RESOURCE_REQUIREMENTS_LIST = 10;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD REG_NOTIFY_CHANGE_NAME = 0x1;
inline constexpr DWORD REG_NOTIFY_CHANGE_ATTRIBUTES = 0x2;
inline constexpr DWORD REG_NOTIFY_CHANGE_LAST_SET = 0x4;
inline constexpr DWORD REG_NOTIFY_CHANGE_SECURITY = 0x8;

// Windows limits: key names 255 characters, value names 16383.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;

// RegCreateKeyExW. A subkey path may hold several levels ("A\B\C"); each
// missing level is created. KEY_WOW64_32KEY from HKEY_LOCAL_MACHINE places
// SOFTWARE\X under SOFTWARE\WOW6432Node\X, as for a 32-bit process.
LONG RegCreateKeyEx(HKEY key, std::wstring_view subkey, DWORD options, REGSAM access, HKEY* result,
                    DWORD* disposition = nullptr);
// RegOpenKeyExW: ERROR_FILE_NOT_FOUND when the key does not exist.
LONG RegOpenKeyEx(HKEY key, std::wstring_view subkey, DWORD options, REGSAM access, HKEY* result);
// RegOpenKeyExA: the sub-key path in the ANSI code page.
LONG RegOpenKeyExA(HKEY key, std::string_view subkey, DWORD options, REGSAM access, HKEY* result);
LONG RegCloseKey(HKEY key);

// RegQueryValueExW: with data null only *size (and *type) are given; a buffer
// smaller than the value gives ERROR_MORE_DATA with the needed size in *size.
// An empty name is the key's default value.
LONG RegQueryValueEx(HKEY key, std::wstring_view name, DWORD* type, BYTE* data, DWORD* size);
// RegSetValueExW: any type number is kept as given.
LONG RegSetValueEx(HKEY key, std::wstring_view name, DWORD type, const BYTE* data, DWORD size);
LONG RegDeleteValue(HKEY key, std::wstring_view name);

// RegEnumKeyExW: subkeys in the order of their upper-cased names;
// ERROR_NO_MORE_ITEMS past the last one.
LONG RegEnumKeyEx(HKEY key, DWORD index, std::wstring* name);
// RegEnumValueW: values in the order they were first set. data may be null.
LONG RegEnumValue(HKEY key, DWORD index, std::wstring* name, DWORD* type, std::vector<BYTE>* data);

struct RegKeyInfo {
  DWORD subkeys = 0;
  DWORD max_subkey_length = 0;
  DWORD values = 0;
  DWORD max_value_name_length = 0;
  DWORD max_value_length = 0;
  std::uint64_t last_write_time = 0;  // FILETIME ticks
};
LONG RegQueryInfoKey(HKEY key, RegKeyInfo* info);

// RegDeleteKeyW/RegDeleteKeyExW: a key with subkeys cannot be deleted (ERROR_ACCESS_DENIED).
LONG RegDeleteKey(HKEY key, std::wstring_view subkey);
LONG RegDeleteKeyEx(HKEY key, std::wstring_view subkey, REGSAM view);
// RegDeleteTreeW: the subkey with everything below; an empty subkey deletes
// the contents of the key itself and keeps the key.
LONG RegDeleteTree(HKEY key, std::wstring_view subkey);

// RegNotifyChangeKeyValue: signals the event once at the next change of the key
// (or of its subtree) that the filter names, also when another process makes it.
// Without asynchronous the call waits for the change itself.
LONG RegNotifyChangeKeyValue(HKEY key, bool watch_subtree, DWORD filter, HANDLE event,
                             bool asynchronous);

// The full path of an open key ("HKEY_LOCAL_MACHINE\SOFTWARE\X").
LONG GetKeyPath(HKEY key, std::wstring* path);
// RegGetKeySecurity: the owner, group and DACL the information bits name, as
// one self-relative descriptor (the inheritance bits are accepted and change
// nothing; a SACL is not kept: ERROR_NOT_SUPPORTED). A key keeps the
// descriptor last set on it; one never set has the owner its hive stands for
// (HKEY_USERS\<SID>\... that SID, every other key BUILTIN\Administrators),
// SYSTEM as group, and as DACL the container-inheritable entries of the
// nearest key above it that was given a descriptor (marked inherited), or
// when that passes none on the DACL of a fresh system: SYSTEM and
// Administrators full control, a hive's user full control of it, Users
// read. The key needs
// READ_CONTROL. ERROR_INSUFFICIENT_BUFFER with the size needed in *size when
// it does not fit.
LONG RegGetKeySecurity(HKEY key, DWORD information, void* descriptor, DWORD* size);
// RegSetKeySecurity: replaces the parts the information bits name with those
// of the self-relative descriptor. The owner and the group need WRITE_OWNER
// on the handle, the DACL WRITE_DAC (ERROR_ACCESS_DENIED); a named owner
// missing from the descriptor is ERROR_INVALID_OWNER, a named group
// ERROR_INVALID_PRIMARY_GROUP (1308). Watchers of REG_NOTIFY_CHANGE_SECURITY
// are told. Which owner the caller may set is not checked (keys know no
// tokens here).
LONG RegSetKeySecurity(HKEY key, DWORD information, const void* descriptor);
// The same from the descriptor's parts (what SetSecurityInfo on a key handle
// hands to RegSetKeySecurity).
LONG SetKeySecurity(HKEY key, DWORD information, const security::SecurityDescriptor& wanted);
// The check of a caller's access to a key at RegOpenKeyEx and
// RegCreateKeyEx: ERROR_SUCCESS when the key's descriptor grants the calling
// thread's token every right of `desired` (specific key rights, and
// MAXIMUM_ALLOWED for any), otherwise ERROR_ACCESS_DENIED. The security library, which knows
// tokens, installs it; a process without that library has no token but its own and the check is
// skipped. An existing key is checked for the access asked; a key that has to be created needs
// KEY_CREATE_SUB_KEY on the deepest key that exists on its path.
using KeyAccessCheck = LONG (*)(const security::SecurityDescriptor& descriptor, REGSAM desired);
void SetKeyAccessCheck(KeyAccessCheck check);

// A predefined key from its name ("HKEY_LOCAL_MACHINE" or "HKLM"), exact case; null when unknown.
HKEY PredefinedKeyFromName(std::wstring_view name);

// Typed helpers over RegQueryValueEx/RegSetValueEx. Reads check the stored type
// and give ERROR_UNSUPPORTED_TYPE for another one.
LONG QueryStringValue(HKEY key, std::wstring_view name,
                      std::wstring* text);  // REG_SZ, REG_EXPAND_SZ
LONG QueryMultiStringValue(HKEY key, std::wstring_view name, std::vector<std::wstring>* texts);
LONG QueryDwordValue(HKEY key, std::wstring_view name, DWORD* value);
LONG QueryQwordValue(HKEY key, std::wstring_view name, std::uint64_t* value);
LONG QueryBinaryValue(HKEY key, std::wstring_view name, std::vector<BYTE>* data,
                      DWORD* type = nullptr);
LONG SetStringValue(HKEY key, std::wstring_view name, std::wstring_view text, DWORD type = REG_SZ);
LONG SetMultiStringValue(HKEY key, std::wstring_view name, const std::vector<std::wstring>& texts);
LONG SetDwordValue(HKEY key, std::wstring_view name, DWORD value);
LONG SetQwordValue(HKEY key, std::wstring_view name, std::uint64_t value);
LONG SetBinaryValue(HKEY key, std::wstring_view name, const std::vector<BYTE>& data,
                    DWORD type = REG_BINARY);

// What the registry had committed at a moment, for a caller that keeps an
// answer it read: while a mark taken now matches one taken before the read,
// no connection of any process has committed to this host root's registry
// since, and the answer stands. A mark is empty (matches nothing) when the
// store cannot be watched, inside a transaction of this process's connection
// and while test faults are injected.
struct CommitMark {
  std::uint64_t store = 0;  // which store's commits; 0: empty
  std::uint8_t commits[48] = {};
  bool Matches(const CommitMark& later) const {
    return store != 0 && store == later.store &&
           std::equal(std::begin(commits), std::end(commits), std::begin(later.commits));
  }
};
CommitMark TakeCommitMark();

// Test control: make one operation on one key fail with a code. key_path is a
// full path ("HKEY_LOCAL_MACHINE\SOFTWARE\X"), compared without case.
enum class FaultPoint { kOpen, kQueryValue, kEnumValue, kEnumKey, kSetValue, kGetSecurity };
void InjectFaultForTesting(FaultPoint point, std::wstring_view key_path, LONG code);
void ClearFaultsForTesting();

}  // namespace platform::registry
