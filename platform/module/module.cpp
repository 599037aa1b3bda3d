#include "platform/module/module.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/crypto/wintrust.h"
#include "platform/eventlog/eventlog.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/nt_open.h"
#include "platform/fs/object_namespace.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "platform/fs/volumes.h"
#include "platform/module/ansi_files.h"
#include "platform/module/bcrypt.h"
#include "platform/module/crypto_ssl.h"
#include "platform/module/kernel32.h"
#include "platform/module/psapi.h"
#include "platform/net/address_strings.h"
#include "platform/net/dnsapi.h"
#include "platform/net/iphlpapi.h"
#include "platform/net/ipv4_mask.h"
#include "platform/net/winsock.h"
#include "platform/scm/service_database.h"
#include "platform/security/audit_policy.h"
#include "platform/security/netapi.h"
#include "platform/security/wts.h"
#include "platform/wfp/fwpm.h"

namespace platform {

struct ExportEntry {
  FARPROC function = nullptr;
  // The export exists from this Windows release on.
  DWORD min_major = 0;
  DWORD min_minor = 0;
  bool hidden = false;
};

// Where a module's file lies (GetModuleFileName).
enum class ModuleLocation { kSystemFolder, kProgramFolder, kFolder };

struct ModuleHandleTag {
  std::wstring name;
  // Looked up by the caller's name itself: GetProcAddress builds no string.
  std::map<std::string, ExportEntry, std::less<>> exports;
  int load_count = 1;
  // Test control: loading by name fails with this code, and a module that is
  // not resident is not found by GetModuleHandle until it is loaded.
  DWORD load_error = 0;
  bool resident = true;
  // A module file of our own (a shared object) on the host: its canonical
  // host path, empty for built-in modules. `library` is the reference this
  // table holds on it (counted by load_count), null while the module was
  // only found loaded by another image of the process. Its exports are
  // looked up with dlsym.
  void* library = nullptr;
  std::string host_path;
  // The running program's own module.
  bool program = false;
  // Built-in modules and message tables: the folder their file lies in
  // (`folder` for kFolder).
  ModuleLocation location = ModuleLocation::kSystemFolder;
  std::wstring folder;
  // A program's message table (RegisterMessageTable).
  std::map<DWORD, std::wstring> messages;
  // The module exists from this Windows release on.
  DWORD min_major = 0;
  DWORD min_minor = 0;
};

namespace {

template <class F>
ExportEntry Fn(F f, DWORD min_major = 0, DWORD min_minor = 0) {
  return ExportEntry{reinterpret_cast<FARPROC>(f), min_major, min_minor, false};
}

// Functions that product code only tests for before calling the platform's own
// implementation directly; their address is this marker.
void PresentMarker() {}
ExportEntry Present(DWORD min_major, DWORD min_minor) {
  return Fn(&PresentMarker, min_major, min_minor);
}

// A program's message table and the folder of the image that registered it.
struct ProgramTable {
  std::map<DWORD, std::wstring> messages;
  std::wstring folder;
};

// Built-in modules by Key(name); found by a view of the key as well.
using ModuleTable = std::map<std::wstring, ModuleHandleTag, std::less<>>;

struct Modules {
  std::mutex mutex;
  ModuleTable table;
  // Module files of the process, by their canonical host path; kept once
  // made, so that handles stay valid.
  std::map<std::string, ModuleHandleTag> files;
  // Programs that registered their message tables; kept across resets.
  std::map<std::wstring, ProgramTable> programs;
  ModuleHandleTag program;

  Modules() {
    program.program = true;
    program.location = ModuleLocation::kProgramFolder;
    Reset();
  }

  // Resetting keeps the entries of built-in modules in place, so handles that
  // long-lived objects hold stay valid across a test's reset.
  void Reset() {
    ModuleTable fresh;
    Build(fresh);
    for (auto it = table.begin(); it != table.end();) {
      it = fresh.count(it->first) || programs.count(it->first) ? std::next(it) : table.erase(it);
    }
    for (auto& [key, entry] : fresh) table[key] = std::move(entry);
    for (const auto& [key, registered] : programs) {
      auto& entry = table[key];
      entry.name = key;
      entry.messages = registered.messages;
      entry.location = ModuleLocation::kFolder;
      entry.folder = registered.folder;
    }
  }

  static void Build(ModuleTable& table) {
    auto& k32 = table[L"KERNEL32.DLL"];
    k32.name = L"kernel32.dll";
    k32.exports = {
        {"IsWow64Process", Fn(&kernel32::IsWow64Process, 5, 1)},
        {"Wow64DisableWow64FsRedirection", Fn(&kernel32::Wow64DisableWow64FsRedirection, 5, 2)},
        {"Wow64RevertWow64FsRedirection", Fn(&kernel32::Wow64RevertWow64FsRedirection, 5, 2)},
        {"Wow64EnableWow64FsRedirection", Fn(&kernel32::Wow64EnableWow64FsRedirection, 5, 2)},
        {"SetFileInformationByHandle", Fn(&kernel32::SetFileInformationByHandle, 6, 0)},
        {"GetFileInformationByHandleEx", Fn(&fs::GetFileInformationByHandleEx, 6, 0)},
        {"GetFinalPathNameByHandleW", Fn(&fs::GetFinalPathNameByHandleW, 6, 0)},
        {"OpenFileById", Fn(&fs::OpenFileById, 6, 0)},
        {"GlobalMemoryStatusEx", Fn(&kernel32::GlobalMemoryStatusEx, 5, 0)},
        {"GetTimeZoneInformation", Fn(&kernel32::GetTimeZoneInformation)},
        {"GetLogicalDriveStringsW", Fn(&fs::GetLogicalDriveStringsW)},
        {"SetThreadDescription", Fn(&kernel32::SetThreadDescription, 10, 0)},
        {"GetThreadDescription", Fn(&kernel32::GetThreadDescription, 10, 0)},
        {"QueryFullProcessImageNameW", Fn(&kernel32::QueryFullProcessImageNameW, 6, 0)},
        {"GetNativeSystemInfo", Present(5, 1)},
        {"DeleteFileTransactedW", Present(6, 0)},
        {"DeleteFileTransactedA", Fn(&kernel32::DeleteFileTransactedA, 6, 0)},
        {"RemoveDirectoryTransactedW", Present(6, 0)},
        {"CreateDirectoryTransactedW", Present(6, 0)},
    };
    auto& ktm = table[L"KTMW32.DLL"];
    ktm.name = L"ktmw32.dll";
    ktm.exports = {
        {"CreateTransaction", Present(6, 0)},
        {"CommitTransaction", Present(6, 0)},
        {"RollbackTransaction", Present(6, 0)},
    };
    auto& advapi = table[L"ADVAPI32.DLL"];
    advapi.name = L"advapi32.dll";
    // The per-subcategory audit API arrived with Windows Vista; callers test
    // for "AuditFree" to tell whether it exists.
    advapi.exports = {
        {"RegDeleteTreeW", Present(6, 0)},
        // With the 64-bit editions of Windows XP and Server 2003 SP1.
        {"RegDeleteKeyExW", Present(5, 2)},
        // Looked up at run time by callers that ask for launch protection.
        {"QueryServiceConfig2W", Fn(&scm::QueryServiceConfig2)},
        {"ChangeServiceConfig2W", Fn(&scm::ChangeServiceConfig2)},
        {"AuditEnumerateCategories", Fn(&security::AuditEnumerateCategories, 6, 0)},
        {"AuditEnumerateSubCategories", Fn(&security::AuditEnumerateSubCategories, 6, 0)},
        {"AuditLookupCategoryGuidFromCategoryId",
         Fn(&security::AuditLookupCategoryGuidFromCategoryId, 6, 0)},
        {"AuditLookupCategoryIdFromCategoryGuid",
         Fn(&security::AuditLookupCategoryIdFromCategoryGuid, 6, 0)},
        {"AuditLookupCategoryNameW", Fn(&security::AuditLookupCategoryNameW, 6, 0)},
        {"AuditLookupSubCategoryNameW", Fn(&security::AuditLookupSubCategoryNameW, 6, 0)},
        {"AuditQuerySystemPolicy", Fn(&security::AuditQuerySystemPolicy, 6, 0)},
        {"AuditSetSystemPolicy", Fn(&security::AuditSetSystemPolicy, 6, 0)},
        {"AuditFree", Fn(&security::AuditFree, 6, 0)},
        // The manifest event API arrived with Windows Vista; before it
        // providers register through the classic trace API.
        {"EventRegister", Present(6, 0)},
        {"EventUnregister", Present(6, 0)},
        {"EventWrite", Present(6, 0)},
    };
    auto& nt = table[L"NTDLL.DLL"];
    nt.name = L"ntdll.dll";
    nt.exports = {
        {"NtQueryVolumeInformationFile", Fn(&fs::NtQueryVolumeInformationFile)},
        {"NtOpenDirectoryObject", Fn(&fs::NtOpenDirectoryObject)},
        {"NtQueryDirectoryObject", Fn(&fs::NtQueryDirectoryObject)},
        {"RtlNtStatusToDosError", Fn(&ntdll::RtlNtStatusToDosError)},
        {"NtCreateKeyedEvent", Fn(&ntdll::NtCreateKeyedEvent)},
        {"NtReleaseKeyedEvent", Fn(&ntdll::NtReleaseKeyedEvent)},
        {"NtWaitForKeyedEvent", Fn(&ntdll::NtWaitForKeyedEvent)},
        {"RtlGetNtVersionNumbers", Fn(&ntdll::RtlGetNtVersionNumbers)},
        {"NtQuerySystemInformation", Fn(&ntdll::NtQuerySystemInformation)},
        {"RtlDosPathNameToNtPathName_U_WithStatus",
         Fn(&fs::RtlDosPathNameToNtPathName_U_WithStatus, 5, 2)},
        {"RtlDosPathNameToNtPathName_U", Fn(&fs::RtlDosPathNameToNtPathName_U)},
        {"RtlFreeUnicodeString", Fn(&fs::RtlFreeUnicodeString)},
        {"NtOpenFile", Fn(&fs::NtOpenFile)},
        {"NtClose", Fn(&fs::NtClose)},
        {"NtFsControlFile", Fn(&fs::NtFsControlFile)},
        {"NtQueryDirectoryFile", Fn(&fs::NtQueryDirectoryFile)},
        {"NtQueryEaFile", Fn(&fs::NtQueryEaFile)},
        {"NtQueryInformationFile", Fn(&fs::NtQueryInformationFile)},
        {"NtQueryObject", Fn(&fs::NtQueryObject)},
        {"RtlIpv4StringToAddressExW", Fn(&net::RtlIpv4StringToAddressExW)},
        {"RtlIpv6StringToAddressExW", Fn(&net::RtlIpv6StringToAddressExW)},
    };
    // CNG arrived with Windows Vista.
    auto& cng = table[L"BCRYPT.DLL"];
    cng.name = L"bcrypt.dll";
    cng.exports = {
        {"BCryptOpenAlgorithmProvider", Fn(&bcrypt::BCryptOpenAlgorithmProvider, 6, 0)},
        {"BCryptGetProperty", Fn(&bcrypt::BCryptGetProperty, 6, 0)},
        {"BCryptCreateHash", Fn(&bcrypt::BCryptCreateHash, 6, 0)},
        {"BCryptHashData", Fn(&bcrypt::BCryptHashData, 6, 0)},
        {"BCryptFinishHash", Fn(&bcrypt::BCryptFinishHash, 6, 0)},
        {"BCryptCloseAlgorithmProvider", Fn(&bcrypt::BCryptCloseAlgorithmProvider, 6, 0)},
        {"BCryptDestroyHash", Fn(&bcrypt::BCryptDestroyHash, 6, 0)},
        {"BCryptDeriveKeyPBKDF2", Fn(&bcrypt::BCryptDeriveKeyPBKDF2, 6, 1)},
    };
    // Authenticode and catalog trust; the "2" catalog calls (SHA-256
    // catalogs) arrived with Windows 8.
    auto& trust = table[L"WINTRUST.DLL"];
    trust.name = L"wintrust.dll";
    trust.exports = {
        {"WinVerifyTrust", Fn(&crypto::WinVerifyTrust)},
        {"WTHelperProvDataFromStateData", Fn(&crypto::WTHelperProvDataFromStateData)},
        {"CryptCATAdminAcquireContext", Fn(&crypto::CryptCATAdminAcquireContext)},
        {"CryptCATAdminAcquireContext2", Fn(&crypto::CryptCATAdminAcquireContext2, 6, 2)},
        {"CryptCATAdminReleaseContext", Fn(&crypto::CryptCATAdminReleaseContext)},
        {"CryptCATAdminCalcHashFromFileHandle", Fn(&crypto::CryptCATAdminCalcHashFromFileHandle)},
        {"CryptCATAdminCalcHashFromFileHandle2",
         Fn(&crypto::CryptCATAdminCalcHashFromFileHandle2, 6, 2)},
        {"CryptCATAdminEnumCatalogFromHash", Fn(&crypto::CryptCATAdminEnumCatalogFromHash)},
        {"CryptCATCatalogInfoFromContext", Fn(&crypto::CryptCATCatalogInfoFromContext)},
        {"CryptCATAdminReleaseCatalogContext", Fn(&crypto::CryptCATAdminReleaseCatalogContext)},
        {"CryptCATOpen", Fn(&crypto::CryptCATOpen)},
        {"CryptCATEnumerateMember", Fn(&crypto::CryptCATEnumerateMember)},
        {"CryptCATClose", Fn(&crypto::CryptCATClose)},
    };
    // The event-log query API arrived with Windows Vista; the classic calls
    // are advapi32's and called directly.
    auto& wevt = table[L"WEVTAPI.DLL"];
    wevt.name = L"wevtapi.dll";
    wevt.exports = {
        {"EvtQuery", Fn(&eventlog::EvtQuery, 6, 0)},
        {"EvtNext", Fn(&eventlog::EvtNext, 6, 0)},
        {"EvtCreateRenderContext", Fn(&eventlog::EvtCreateRenderContext, 6, 0)},
        {"EvtRender", Fn(&eventlog::EvtRender, 6, 0)},
        {"EvtFormatMessage", Fn(&eventlog::EvtFormatMessage, 6, 0)},
        {"EvtOpenPublisherMetadata", Fn(&eventlog::EvtOpenPublisherMetadata, 6, 0)},
        {"EvtGetPublisherMetadataProperty", Fn(&eventlog::EvtGetPublisherMetadataProperty, 6, 0)},
        {"EvtOpenEventMetadataEnum", Fn(&eventlog::EvtOpenEventMetadataEnum, 6, 0)},
        {"EvtNextEventMetadata", Fn(&eventlog::EvtNextEventMetadata, 6, 0)},
        {"EvtGetEventMetadataProperty", Fn(&eventlog::EvtGetEventMetadataProperty, 6, 0)},
        {"EvtGetObjectArraySize", Fn(&eventlog::EvtGetObjectArraySize, 6, 0)},
        {"EvtGetObjectArrayProperty", Fn(&eventlog::EvtGetObjectArrayProperty, 6, 0)},
        {"EvtClose", Fn(&eventlog::EvtClose, 6, 0)},
    };
    // Process image names; GetProcessImageFileNameW arrived with Windows XP.
    auto& psapi = table[L"PSAPI.DLL"];
    psapi.name = L"psapi.dll";
    psapi.exports = {
        {"GetModuleFileNameExW", Fn(&psapi::GetModuleFileNameExW)},
        {"GetProcessImageFileNameW", Fn(&psapi::GetProcessImageFileNameW, 5, 1)},
    };
    // The DNS client cache; the cache table call is an undocumented export.
    auto& dns = table[L"DNSAPI.DLL"];
    dns.name = L"dnsapi.dll";
    dns.exports = {
        {"DnsGetCacheDataTable", Fn(&net::DnsGetCacheDataTable)},
        {"DnsQuery_W", Fn(&net::DnsQuery_W)},
        {"DnsFree", Fn(&net::DnsFree)},
    };
    // Winsock: the address printer inet_ntop arrived with Windows Vista.
    auto& ws2 = table[L"WS2_32.DLL"];
    ws2.name = L"ws2_32.dll";
    ws2.exports = {
        {"inet_ntop", Fn(&net::inet_ntop, 6, 0)},
        {"WSAAddressToStringA", Fn(&net::WSAAddressToStringA)},
    };
    // IP Helper: the owner tables arrived with Windows XP SP2, the mask
    // conversion with Windows Vista.
    auto& iphlp = table[L"IPHLPAPI.DLL"];
    iphlp.name = L"iphlpapi.dll";
    iphlp.exports = {
        {"GetAdaptersAddresses", Fn(&net::GetAdaptersAddresses, 5, 1)},
        {"GetIpNetTable", Fn(&net::GetIpNetTable)},
        {"GetExtendedTcpTable", Fn(&net::GetExtendedTcpTable, 5, 1)},
        {"GetExtendedUdpTable", Fn(&net::GetExtendedUdpTable, 5, 1)},
        {"ConvertLengthToIpv4Mask", Fn(&net::ConvertLengthToIpv4Mask, 6, 0)},
        {"ParseNetworkString", Fn(&net::ParseNetworkString, 6, 0)},
    };
    // Network management and the domain role. The service process has it
    // loaded (GetModuleHandle finds it without a load).
    auto& netapi = table[L"NETAPI32.DLL"];
    netapi.name = L"netapi32.dll";
    netapi.exports = {
        {"NetUserEnum", Fn(&security::NetUserEnum)},
        {"NetUserGetInfo", Fn(&security::NetUserGetInfo)},
        {"NetUserGetLocalGroups", Fn(&security::NetUserGetLocalGroups)},
        {"NetQueryDisplayInformation", Fn(&security::NetQueryDisplayInformation)},
        {"NetGroupGetInfo", Fn(&security::NetGroupGetInfo)},
        {"NetLocalGroupEnum", Fn(&security::NetLocalGroupEnum)},
        {"NetWkstaGetInfo", Fn(&security::NetWkstaGetInfo)},
        {"NetApiBufferFree", Fn(&security::NetApiBufferFree)},
        {"DsRoleGetPrimaryDomainInformation", Fn(&security::DsRoleGetPrimaryDomainInformation)},
        {"DsRoleFreeMemory", Fn(&security::DsRoleFreeMemory)},
    };
    // Terminal services: the sessions and their users' tokens.
    auto& wts = table[L"WTSAPI32.DLL"];
    wts.name = L"wtsapi32.dll";
    wts.exports = {
        {"WTSEnumerateSessionsW", Fn(&security::WTSEnumerateSessionsW)},
        {"WTSQueryUserToken", Fn(&security::WTSQueryUserToken, 5, 1)},
        {"WTSFreeMemory", Fn(&security::WTSFreeMemory)},
    };
    // The filtering platform's management API arrived with Windows Vista.
    auto& fwp = table[L"FWPUCLNT.DLL"];
    fwp.name = L"fwpuclnt.dll";
    fwp.min_major = 6;
    fwp.exports = {
        {"FwpmEngineOpen0", Fn(&wfp::FwpmEngineOpen0, 6, 0)},
        {"FwpmEngineClose0", Fn(&wfp::FwpmEngineClose0, 6, 0)},
        {"FwpmTransactionBegin0", Fn(&wfp::FwpmTransactionBegin0, 6, 0)},
        {"FwpmTransactionCommit0", Fn(&wfp::FwpmTransactionCommit0, 6, 0)},
        {"FwpmTransactionAbort0", Fn(&wfp::FwpmTransactionAbort0, 6, 0)},
        {"FwpmProviderAdd0", Fn(&wfp::FwpmProviderAdd0, 6, 0)},
        {"FwpmProviderContextAdd0", Fn(&wfp::FwpmProviderContextAdd0, 6, 0)},
        {"FwpmSubLayerAdd0", Fn(&wfp::FwpmSubLayerAdd0, 6, 0)},
        {"FwpmCalloutAdd0", Fn(&wfp::FwpmCalloutAdd0, 6, 0)},
        {"FwpmFilterAdd0", Fn(&wfp::FwpmFilterAdd0, 6, 0)},
        {"FwpmFreeMemory0", Fn(&wfp::FwpmFreeMemory0, 6, 0)},
        {"FwpmFilterCreateEnumHandle0", Fn(&wfp::FwpmFilterCreateEnumHandle0, 6, 0)},
        {"FwpmFilterEnum0", Fn(&wfp::FwpmFilterEnum0, 6, 0)},
        {"FwpmFilterDeleteByKey0", Fn(&wfp::FwpmFilterDeleteByKey0, 6, 0)},
        {"FwpmFilterDestroyEnumHandle0", Fn(&wfp::FwpmFilterDestroyEnumHandle0, 6, 0)},
    };
    // The crypto library the service ships in its own folder; found by base
    // name wherever the caller looks for it.
    auto& ssl = table[L"CRYPTO_SSL_1_1.DLL"];
    ssl.name = L"crypto_ssl_1_1.dll";
    ssl.location = ModuleLocation::kProgramFolder;
    ssl.exports = {
        {"SHA256_Init", Fn(&crypto_ssl::SHA256_Init)},
        {"SHA256_Update", Fn(&crypto_ssl::SHA256_Update)},
        {"SHA256_Final", Fn(&crypto_ssl::SHA256_Final)},
        {"MD5_Init", Fn(&crypto_ssl::MD5_Init)},
        {"MD5_Update", Fn(&crypto_ssl::MD5_Update)},
        {"MD5_Final", Fn(&crypto_ssl::MD5_Final)},
        {"RAND_bytes", Fn(&crypto_ssl::RAND_bytes)},
        {"PKCS5_PBKDF2_HMAC", Fn(&crypto_ssl::PKCS5_PBKDF2_HMAC)},
        {"EVP_sha512", Fn(&crypto_ssl::EVP_sha512)},
    };
  }
};

Modules& State() {
  // Never destroyed: modules stay loaded for the life of the process, also for
  // objects that free their references while static objects are destroyed.
  static Modules* modules = new Modules;
  return *modules;
}

std::wstring Key(std::wstring_view name) {
  std::wstring key = ToUpper(name);
  const auto slash = key.find_last_of(L"\\/");
  if (slash != std::wstring::npos) key.erase(0, slash + 1);
  if (key.find(L'.') == std::wstring::npos) key += L".DLL";
  return key;
}

// Key(name) built in `buffer` for the names callers mostly give (a short
// ASCII name, often without a folder or an extension), so that the lookups
// made on every event allocate nothing; an empty view for the others.
std::wstring_view ShortAsciiKey(std::wstring_view name, wchar_t (&buffer)[64]) {
  const auto slash = name.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) name.remove_prefix(slash + 1);
  if (name.size() + 4 > std::size(buffer)) return {};
  bool dot = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (static_cast<std::uint32_t>(c) >= 0x80) return {};
    buffer[i] = c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c;
    dot = dot || c == L'.';
  }
  std::size_t size = name.size();
  if (!dot) {
    for (wchar_t c : std::wstring_view(L".DLL")) buffer[size++] = c;
  }
  return {buffer, size};
}

HMODULE Find(std::wstring_view name) {
  auto& state = State();
  wchar_t buffer[64];
  const std::wstring_view short_key = ShortAsciiKey(name, buffer);
  auto it = short_key.empty() ? state.table.find(Key(name)) : state.table.find(short_key);
  if (it == state.table.end() || !IsVersionAtLeast(it->second.min_major, it->second.min_minor)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return &it->second;
}

// The host file of a module name: a path as the caller gives it, a bare name
// from the running program's folder; ".dll" is implied without an extension.
std::optional<std::filesystem::path> ModuleFile(std::wstring_view name, DWORD* error) {
  std::wstring windows(name);
  const auto slash = windows.find_last_of(L"\\/");
  const auto dot = windows.find(L'.', slash == std::wstring::npos ? 0 : slash + 1);
  if (dot == std::wstring::npos) windows += L".dll";
  if (slash == std::wstring::npos) {
    const std::wstring program = GetModuleFileName();
    const auto end = program.find_last_of(L"\\/");
    const std::wstring folder = end == std::wstring::npos ? L"." : program.substr(0, end);
    if (folder.size() >= 2 && folder[1] == L':') {
      return fs::TryToHostPath(folder + L"\\" + windows, error);
    }
    return std::filesystem::path(folder) / windows;
  }
  return fs::TryToHostPath(windows, error);
}

std::string CanonicalHostPath(const std::filesystem::path& path) {
  std::error_code ec;
  const auto canonical = std::filesystem::weakly_canonical(path, ec);
  return ec ? path.string() : canonical.string();
}

// The shared objects the process has loaded, in load order, by the paths the
// loader knows them by (the program itself and the kernel's vDSO have none).
std::vector<std::string> LoadedObjects() {
  std::vector<std::string> objects;
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        if (info->dlpi_name != nullptr && std::strchr(info->dlpi_name, '/') != nullptr) {
          static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
        }
        return 0;
      },
      &objects);
  return objects;
}

bool IsLoaded(const std::string& host_path) {
  void* library = ::dlopen(host_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  ::dlclose(library);
  return true;
}

// The table's entry of a module file the process has loaded; a new one holds
// no reference.
HMODULE FileEntry(const std::string& host_path) {
  auto& entry = State().files[host_path];
  if (entry.host_path.empty()) {
    entry.host_path = host_path;
    entry.name = Utf8ToWide(std::filesystem::path(host_path).filename().string());
    entry.load_count = 0;
  }
  return &entry;
}

// A loaded module file: by its base name for a bare name, else the one
// loaded from the file the path names. The first loaded wins.
HMODULE FindLoadedFile(std::wstring_view name) {
  const bool bare = name.find_first_of(L"\\/") == std::wstring_view::npos;
  std::string wanted;
  if (!bare) {
    DWORD error = ERROR_MOD_NOT_FOUND;
    const auto file = ModuleFile(name, &error);
    if (!file) return nullptr;
    wanted = CanonicalHostPath(*file);
  }
  const std::wstring key = Key(name);
  for (const std::string& object : LoadedObjects()) {
    const std::filesystem::path path(object);
    if (ToUpper(Utf8ToWide(path.filename().string())) != key) continue;
    const std::string host_path = CanonicalHostPath(path);
    if (!bare && host_path != wanted) continue;
    return FileEntry(host_path);
  }
  return nullptr;
}

// GetModuleHandle under the lock: built-in modules first, then module files.
HMODULE FindLoaded(std::wstring_view name) {
  if (HMODULE module = Find(name)) {
    if (module->resident) return module;
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (HMODULE module = FindLoadedFile(name)) return module;
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

// The loaded image holding an address: its host path, or `program` set for
// the running program; nullopt when no image holds it.
std::optional<std::string> ImageOf(const void* address, bool* program) {
  static link_map* const program_map = [] {
    link_map* map = nullptr;
    if (void* self = ::dlopen(nullptr, RTLD_NOW)) {
      ::dlinfo(self, RTLD_DI_LINKMAP, &map);
      ::dlclose(self);
    }
    return map;
  }();
  Dl_info info{};
  link_map* map = nullptr;
  *program = false;
  if (address == nullptr ||
      ::dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return std::nullopt;
  }
  if (map == program_map) {
    *program = true;
    return std::string();
  }
  if (map->l_name == nullptr || std::strchr(map->l_name, '/') == nullptr) return std::nullopt;
  return CanonicalHostPath(map->l_name);
}

HMODULE ModuleOfAddress(const void* address) {
  bool program = false;
  const auto image = ImageOf(address, &program);
  if (!image) return nullptr;
  return program ? &State().program : FileEntry(*image);
}

std::wstring FolderOf(const std::wstring& path) {
  const auto end = path.find_last_of(L"\\/");
  return end == std::wstring::npos ? L"." : path.substr(0, end);
}

std::wstring WindowsFormOf(const std::string& host_path) {
  return WindowsPathOfHostFile(host_path).value_or(Utf8ToWide(host_path));
}

std::wstring SystemFolder() {
  std::wstring folder;
  if (fs::SHGetFolderPath(fs::CSIDL_SYSTEM, &folder) != S_OK) folder = L"C:\\Windows\\system32";
  return folder;
}

// The file of a module, or false for a module file no longer loaded.
bool ModulePath(HMODULE module, std::wstring* path) {
  if (module == nullptr || module->program) {
    *path = GetModuleFileName();
    return true;
  }
  if (!module->host_path.empty()) {
    if (module->library == nullptr && !IsLoaded(module->host_path)) return false;
    *path = WindowsFormOf(module->host_path);
    return true;
  }
  std::wstring name = module->name;
  if (const auto slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) {
    name.erase(0, slash + 1);
  }
  switch (module->location) {
    case ModuleLocation::kSystemFolder:
      *path = SystemFolder() + L"\\" + name;
      break;
    case ModuleLocation::kProgramFolder:
      *path = FolderOf(GetModuleFileName()) + L"\\" + name;
      break;
    case ModuleLocation::kFolder:
      *path = module->folder + L"\\" + name;
      break;
  }
  return true;
}

// A reference more on a found module, as LoadLibrary counts one.
bool AddReference(HMODULE module) {
  if (module->program) return true;
  if (module->host_path.empty()) {
    ++module->load_count;
    return true;
  }
  if (module->library != nullptr) {
    ++module->load_count;
    return true;
  }
  module->library = ::dlopen(module->host_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module->library == nullptr) return false;
  module->load_count = 1;
  return true;
}

bool Pin(HMODULE module) {
  if (module->program || module->host_path.empty()) return true;
  // RTLD_NOLOAD takes one more reference on the module already loaded, and
  // RTLD_NODELETE keeps it loaded whatever dlclose is called later.
  void* library = ::dlopen(module->host_path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (library == nullptr) return false;
  ::dlclose(library);
  return true;
}

}  // namespace

HMODULE GetModuleHandle(std::wstring_view name) {
  std::lock_guard lock(State().mutex);
  return FindLoaded(name);
}

BOOL GetModuleHandleEx(DWORD flags, const wchar_t* name, HMODULE* module) {
  constexpr DWORD kKnown = GET_MODULE_HANDLE_EX_FLAG_PIN |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT |
                           GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
  if (module != nullptr) *module = nullptr;
  if (module == nullptr || (flags & ~kKnown) != 0 ||
      ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
       (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::lock_guard lock(State().mutex);
  HMODULE found = nullptr;
  if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
    found = ModuleOfAddress(static_cast<const void*>(name));
  } else if (name == nullptr) {
    found = &State().program;
  } else {
    found = FindLoaded(name);
  }
  const bool held = found != nullptr && ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) ? Pin(found)
                                         : (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT)
                                             ? true
                                             : AddReference(found));
  if (!held) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return 0;
  }
  *module = found;
  return 1;
}

DWORD GetModuleFileName(HMODULE module, wchar_t* name, DWORD size) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring path;
  {
    std::lock_guard lock(State().mutex);
    if (!ModulePath(module, &path)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return 0;
    }
  }
  if (path.size() >= size) {
    if (size > 0) {
      std::copy_n(path.begin(), size - 1, name);
      name[size - 1] = L'\0';
    }
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::copy(path.begin(), path.end(), name);
  name[path.size()] = L'\0';
  return static_cast<DWORD>(path.size());
}

namespace {

HMODULE LoadFile(std::wstring_view name) {
  DWORD error = ERROR_MOD_NOT_FOUND;
  const auto file = ModuleFile(name, &error);
  if (!file) {
    SetLastError(error);
    return nullptr;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*file, ec)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  const std::string key = CanonicalHostPath(*file);
  auto& files = State().files;
  if (auto it = files.find(key); it != files.end() && it->second.library != nullptr) {
    ++it->second.load_count;
    return &it->second;
  }
  void* library = ::dlopen(key.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    // Not a loadable image for this host.
    SetLastError(ERROR_BAD_EXE_FORMAT);
    return nullptr;
  }
  // Also the entry of a module found loaded by another image: it now holds
  // a reference of its own.
  auto& entry = files[key];
  entry.name = std::wstring(name);
  entry.library = library;
  entry.host_path = key;
  entry.load_count = 1;
  return &entry;
}

}  // namespace

HMODULE LoadLibrary(std::wstring_view name) {
  std::lock_guard lock(State().mutex);
  HMODULE module = Find(name);
  if (module && module->load_error != 0) {
    SetLastError(module->load_error);
    return nullptr;
  }
  if (module) {
    ++module->load_count;
    module->resident = true;
    return module;
  }
  // Built-in modules win; a file on the host serves only names without one.
  return LoadFile(name);
}

HMODULE LoadLibraryEx(std::wstring_view name, void* file, DWORD flags) {
  if (file != nullptr || (flags & ~kKnownLoadFlags) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibrary(name);
}

BOOL FreeLibrary(HMODULE module) {
  std::lock_guard lock(State().mutex);
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (module->library != nullptr) {
    if (--module->load_count > 0) return 1;
    // The entry stays: its handle keeps answering (as no longer loaded, or
    // loaded still by another image or pinned).
    ::dlclose(module->library);
    module->library = nullptr;
    return 1;
  }
  // System modules stay loaded for the life of the process, and so does a
  // module file this table holds no reference on (found loaded by another image).
  if (!module->host_path.empty() || module->program) return 1;
  if (module->load_count > 1) --module->load_count;
  return 1;
}

[[gnu::noinline]] void RegisterMessageTable(std::wstring_view module,
                                            std::map<DWORD, std::wstring> messages) {
  // The image that registers the table is the one its caller's code lies in.
  bool program = false;
  const auto image = ImageOf(__builtin_return_address(0), &program);
  const std::wstring folder =
      image && !program ? FolderOf(WindowsFormOf(*image)) : FolderOf(GetModuleFileName());
  std::lock_guard lock(State().mutex);
  const std::wstring key = Key(module);
  auto& entry = State().table[key];
  entry.name = std::wstring(module);
  entry.messages = messages;
  entry.location = ModuleLocation::kFolder;
  entry.folder = folder;
  State().programs[key] = ProgramTable{std::move(messages), folder};
}

DWORD FormatMessageW(DWORD flags, HMODULE module, DWORD message_id, DWORD language_id,
                     wchar_t* buffer, DWORD size, const wchar_t* const* arguments) {
  // Without a count the array is trusted to hold every insert the message names.
  return FormatMessageW(flags, module, message_id, language_id, buffer, size, arguments,
                        static_cast<std::size_t>(-1));
}

DWORD FormatMessageW(DWORD flags, HMODULE module, DWORD message_id, DWORD, wchar_t* buffer,
                     DWORD size, const wchar_t* const* arguments, std::size_t argument_count) {
  constexpr DWORD kSupported = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY;
  const bool ignore_inserts = flags & FORMAT_MESSAGE_IGNORE_INSERTS;
  const bool from_module = flags & FORMAT_MESSAGE_FROM_HMODULE;
  const bool from_system = flags & FORMAT_MESSAGE_FROM_SYSTEM;
  if ((flags & ~kSupported) != 0 || !(from_module || from_system) || buffer == nullptr ||
      (!ignore_inserts && (arguments == nullptr || !(flags & FORMAT_MESSAGE_ARGUMENT_ARRAY)))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring text;
  // The module's table first; with FORMAT_MESSAGE_FROM_SYSTEM an id it lacks
  // (or no module) is looked up in the system's, whose texts end with a line break.
  DWORD missing = ERROR_MR_MID_NOT_FOUND;
  bool found = false;
  if (from_module) {
    std::lock_guard lock(State().mutex);
    if (module == nullptr || module->messages.empty()) {
      missing = ERROR_INVALID_HANDLE;
    } else if (const auto it = module->messages.find(message_id); it != module->messages.end()) {
      text = it->second;
      found = true;
    }
  }
  if (!found && from_system &&
      (!from_module || module == nullptr || missing == ERROR_MR_MID_NOT_FOUND)) {
    text = Win32MessageText(message_id);
    found = !text.empty();
    if (found) text += L"\r\n";
    missing = ERROR_MR_MID_NOT_FOUND;
  }
  if (!found) {
    SetLastError(missing);
    return 0;
  }
  std::wstring out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c != L'%' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const wchar_t next = text[++i];
    if (next >= L'1' && next <= L'9') {
      std::size_t end = i + 1;
      if (end < text.size() && text[end] >= L'0' && text[end] <= L'9') ++end;
      const std::size_t number = std::stoul(text.substr(i, end - i));
      // An optional printf-style type between '!' marks: texts are all it takes.
      std::size_t after = end;
      if (after < text.size() && text[after] == L'!') {
        const auto close = text.find(L'!', after + 1);
        if (close != std::wstring::npos) after = close + 1;
      }
      if (ignore_inserts) {
        out += text.substr(i - 1, after - (i - 1));
      } else {
        if (number > argument_count) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return 0;
        }
        const wchar_t* argument = arguments[number - 1];
        if (argument != nullptr) out += argument;
      }
      i = after - 1;
    } else if (next == L'n') {
      out += L"\r\n";
    } else if (next == L'0') {
      break;
    } else {
      out += next;  // %%, %. , %! and the like
    }
  }
  if (out.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::copy(out.begin(), out.end(), buffer);
  buffer[out.size()] = L'\0';
  return static_cast<DWORD>(out.size());
}

BOOL PinModuleOf(const void* address) {
  HMODULE module = nullptr;
  return GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           static_cast<const wchar_t*>(address), &module);
}

FARPROC FindProcessSymbol(const char* name) {
  return name == nullptr ? nullptr : reinterpret_cast<FARPROC>(::dlsym(RTLD_DEFAULT, name));
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  std::lock_guard lock(State().mutex);
  if (module == nullptr || name == nullptr) {
    SetLastError(module == nullptr ? ERROR_INVALID_HANDLE : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  if (!module->host_path.empty()) {
    // A module file found loaded by another image: looked up while it stays loaded.
    void* library = module->library != nullptr
                        ? module->library
                        : ::dlopen(module->host_path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr && std::strchr(name, '@') != nullptr) {
      // ELF symbols cannot carry "@" (the linker reads it as a version), so
      // decorated names such as "_f@16" are exported as "_f$16".
      std::string elf_name(name);
      std::replace(elf_name.begin(), elf_name.end(), '@', '$');
      symbol = ::dlsym(library, elf_name.c_str());
    }
    if (library != module->library) ::dlclose(library);
    if (symbol == nullptr) SetLastError(ERROR_PROC_NOT_FOUND);
    return reinterpret_cast<FARPROC>(symbol);
  }
  auto it = module->exports.find(name);
  if (it == module->exports.end() || it->second.hidden ||
      !IsVersionAtLeast(it->second.min_major, it->second.min_minor)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second.function;
}

namespace module_testing {

void RemoveExport(std::wstring_view module, const char* name) {
  std::lock_guard lock(State().mutex);
  auto it = State().table.find(Key(module));
  if (it != State().table.end()) it->second.exports.erase(name);
}

void SetExportHidden(std::wstring_view module, const char* name, bool hidden) {
  std::lock_guard lock(State().mutex);
  auto it = State().table.find(Key(module));
  if (it == State().table.end()) return;
  auto e = it->second.exports.find(name);
  if (e != it->second.exports.end()) e->second.hidden = hidden;
}

void AddExport(std::wstring_view module, const char* name, FARPROC function) {
  std::lock_guard lock(State().mutex);
  auto& entry = State().table[Key(module)];
  if (entry.name.empty()) entry.name = std::wstring(module);
  entry.exports[name] = ExportEntry{function, 0, 0, false};
}

void SetLoadError(std::wstring_view module, DWORD code) {
  std::lock_guard lock(State().mutex);
  auto it = State().table.find(Key(module));
  if (it != State().table.end()) it->second.load_error = code;
}

void SetResident(std::wstring_view module, bool resident) {
  std::lock_guard lock(State().mutex);
  auto it = State().table.find(Key(module));
  if (it != State().table.end()) it->second.resident = resident;
}

void ResetModules() {
  std::lock_guard lock(State().mutex);
  State().Reset();
}

}  // namespace module_testing

}  // namespace platform
