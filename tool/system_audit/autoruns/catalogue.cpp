#include "tool/system_audit/autoruns/catalogue.h"

#include <string_view>

#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit::autoruns::detail {

namespace {

using member = bool (reg_key_processor::*)(areas::type, const std::wstring&, const std::wstring&,
                                           const std::wstring&, const std::wstring&,
                                           const std::wstring&);
struct processor_entry {
  const wchar_t* label;
  member call;
};

#define VELTA_PROCESSOR(name) constexpr processor_entry name{L## #name, &reg_key_processor::name};
VELTA_PROCESSOR(a_1)
VELTA_PROCESSOR(a_2)
VELTA_PROCESSOR(a_3)
VELTA_PROCESSOR(a_4)
VELTA_PROCESSOR(a_5)
VELTA_PROCESSOR(a_6)
VELTA_PROCESSOR(a_7)
VELTA_PROCESSOR(a_8)
VELTA_PROCESSOR(a_10)
VELTA_PROCESSOR(a_11)
VELTA_PROCESSOR(a_12)
VELTA_PROCESSOR(a_13)
VELTA_PROCESSOR(a_14)
VELTA_PROCESSOR(a_15)
VELTA_PROCESSOR(a_16)
VELTA_PROCESSOR(a_17)
VELTA_PROCESSOR(a_18)
VELTA_PROCESSOR(a_19)
VELTA_PROCESSOR(a_20)
VELTA_PROCESSOR(a_21)
VELTA_PROCESSOR(a_22)
VELTA_PROCESSOR(a_23)
VELTA_PROCESSOR(a_24)
VELTA_PROCESSOR(a_25)
VELTA_PROCESSOR(a_26)
VELTA_PROCESSOR(a_27)
VELTA_PROCESSOR(a_28)
VELTA_PROCESSOR(a_29)
VELTA_PROCESSOR(a_30)
#undef VELTA_PROCESSOR

// Machine roots are always added, [cu] roots with current_user, per-user
// roots (a path below each loaded hive) with all_users.
enum class root_kind { machine, current_user, per_user };
struct root {
  const wchar_t* path;
  root_kind kind;
};
using root_set = std::vector<root>;

constexpr root machine(const wchar_t* path) {
  return {path, root_kind::machine};
}
constexpr root cu(const wchar_t* path) {
  return {path, root_kind::current_user};
}
constexpr root per_user(const wchar_t* path) {
  return {path, root_kind::per_user};
}

root_set take(const root_set& set, std::size_t first, std::size_t count) {
  return root_set(set.begin() + static_cast<long>(first),
                  set.begin() + static_cast<long>(first + count));
}

const root_set R8 = {machine(L"HKEY_CLASSES_ROOT\\SOFTWARE"),
                     machine(L"HKEY_CLASSES_ROOT\\SOFTWARE\\Wow6432Node"),
                     machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE"),
                     machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node"),
                     cu(L"HKEY_CURRENT_USER\\SOFTWARE"),
                     cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node"),
                     per_user(L"SOFTWARE"),
                     per_user(L"SOFTWARE\\Wow6432Node")};
const root_set R10 = [] {
  root_set set = take(R8, 0, 4);
  set.push_back(machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SOFTWARE"));
  set.push_back(machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SOFTWARE\\Wow6432Node"));
  for (const root& r : take(R8, 4, 4)) set.push_back(r);
  return set;
}();
const root_set R6 = take(R8, 2, 6);
const root_set R4 = take(R8, 4, 4);
const root_set R2 = {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE"),
                     machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node")};
const root_set L1 = {machine(L"HKEY_LOCAL_MACHINE")};
const root_set C11 = {machine(L"HKEY_CLASSES_ROOT"),
                      machine(L"HKEY_CLASSES_ROOT\\Wow6432Node"),
                      machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"),
                      machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Wow6432Node"),
                      machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes"),
                      cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Classes"),
                      cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Classes\\Wow6432Node"),
                      cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes"),
                      per_user(L"SOFTWARE\\Classes"),
                      per_user(L"SOFTWARE\\Classes\\Wow6432Node"),
                      per_user(L"SOFTWARE\\Wow6432Node\\Classes")};
const root_set C5 = take(C11, 0, 5);
const root_set K7 = {machine(L"HKEY_CLASSES_ROOT"),
                     machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"),
                     machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes"),
                     cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Classes"),
                     cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes"),
                     per_user(L"SOFTWARE\\Classes"),
                     per_user(L"SOFTWARE\\Wow6432Node\\Classes")};
// The per-user rows that have no machine form.
const root_set PU = {per_user(L"")};

// The machine form's second to fifth strings, and the per-user form's third
// to fifth (its second is built from the root and the tail).
struct strings {
  const wchar_t* second = L"";
  const wchar_t* third = L"";
  const wchar_t* fourth = L"";
  const wchar_t* fifth = L"";
};

struct row {
  areas::type area;
  root_set roots;
  std::wstring tail;
  const processor_entry* machine_processor;
  strings machine_strings;
  const processor_entry* per_user_processor = nullptr;
  strings per_user_strings = {};
};

// The common shapes: a value name as third in both forms.
row third(areas::type area, const root_set& roots, std::wstring tail,
          const processor_entry& processor, const wchar_t* value = L"",
          const processor_entry* per_user_processor = nullptr) {
  return {area, roots, std::move(tail), &processor, {L"", value}, per_user_processor, {L"", value}};
}
row plain(areas::type area, const root_set& roots, std::wstring tail,
          const processor_entry& processor, const processor_entry* per_user_processor = nullptr) {
  return {area, roots, std::move(tail), &processor, {}, per_user_processor, {}};
}
// A per-user row without a machine form: its processor on HKEY_USERS with
// second = the tail.
row per_user_only(areas::type area, std::wstring tail, const processor_entry& processor,
                  const wchar_t* value) {
  return {area, PU, std::move(tail), nullptr, {}, &processor, {L"", value}};
}

using areas::type;

const std::vector<row>& catalogue() {
  static const std::vector<row> rows = [] {
    const wchar_t* const kWinlogonValues =
        L"Userinit|VMApplet|Shell|Taskman|System|GINADll|UIHost|AppSetup|"
        L"ServiceControllerStart|SaveDumpStart|LsaStart|ShellInfrastructure";
    const wchar_t* const kFileTypes = L"\\.\\w*|\\*";
    std::vector<row> t;
    // Area 1, Logon.
    const type logon = type::logon;
    t.push_back(third(logon, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon", a_14,
                      kWinlogonValues, &a_15));
    t.push_back(third(logon, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\GPExtensions",
                      a_4, L"DllName", &a_11));
    t.push_back(plain(logon, R8,
                      L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\AlternateShells\\"
                      L"AvailableShells",
                      a_2, &a_10));
    t.push_back(third(logon, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Winlogon\\Notify", a_4,
                      L"DllName", &a_11));
    t.push_back(third(logon, L1, L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Wds\\rdpwd",
                      a_1, L"StartupPrograms"));
    t.push_back(third(logon, L1,
                      L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\WinStations\\RDP-Tcp",
                      a_1, L"InitialProgram"));
    t.push_back(third(logon, L1,
                      L"SYSTEM\\CurrentControlSet\\Control\\Terminal Server\\Addins\\TestDVCPlugin",
                      a_1, L"Path"));
    t.push_back(per_user_only(logon, L"Environment", a_7, L"UserInitMprLogonScript"));
    t.push_back(
        third(logon, L1, L"SYSTEM\\CurrentControlSet\\Control\\MPRServices", a_4, L"DLLName"));
    t.push_back(plain(logon, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Authentication\\PLAP Providers", a_6,
                      &a_16));
    t.push_back(plain(logon, R8, L"Microsoft\\Windows NT\\CurrentVersion\\WOW\\BOOT", a_2, &a_10));
    t.push_back(third(logon, L1, L"SYSTEM\\CurrentControlSet\\Control\\WOW", a_1, L"cmdline"));
    t.push_back(third(logon, L1, L"SYSTEM\\CurrentControlSet\\Control\\WOW", a_1, L"wowcmdline"));
    t.push_back(third(logon, L1, L"SYSTEM\\CurrentControlSet\\Control\\BootVerificationProgram",
                      a_1, L"ImagePath"));

    // Area 2, Run.
    const type run = type::run;
    for (const wchar_t* tail : {L"Microsoft\\Windows\\CurrentVersion\\Run",
                                L"Microsoft\\Windows\\CurrentVersion\\RunOnce",
                                L"Microsoft\\Windows\\CurrentVersion\\RunOnce\\Setup",
                                L"Microsoft\\Windows\\CurrentVersion\\RunOnceEx",
                                L"Microsoft\\Windows\\CurrentVersion\\RunServices",
                                L"Microsoft\\Windows\\CurrentVersion\\RunServicesOnce"})
      t.push_back(plain(run, R8, tail, a_2, &a_10));
    t.push_back(
        third(run, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Windows", a_1, L"Run", &a_25));
    t.push_back(
        plain(run, R8, L"Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer\\Run", a_2, &a_10));
    t.push_back(third(run, R8, L"Microsoft\\Command Processor", a_1, L"AutoRun", &a_25));
    t.push_back(plain(
        run, {machine(L"%AppData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup")}, L"", a_3));
    t.push_back(plain(
        run, {machine(L"AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup")}, L"",
        a_29));

    // Area 4, Shell.
    const type shell = type::shell;
    t.push_back(plain(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\ShellServiceObjectDelayLoad",
                      a_2, &a_10));
    t.push_back(plain(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                      a_12, &a_17));
    t.push_back(third(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\Policies\\System", a_1,
                      L"Shell", &a_25));
    t.push_back(third(shell, R8, L"Microsoft\\Internet Explorer\\Toolbar", a_12, L"Shell", &a_17));
    t.push_back(third(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                      a_13, L"Common Startup", &a_24));
    t.push_back(third(shell, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", a_13,
                      L"Common Startup", &a_24));
    t.push_back(plain(shell, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellIconOverlayIdentifiers",
                      a_4, &a_11));
    t.push_back(plain(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellExecuteHooks",
                      a_12, &a_17));
    t.push_back(third(shell, R8, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\AppKey", a_4,
                      L"ShellExecute", &a_11));
    t.push_back(plain(shell, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\ShellServiceObjects", a_6,
                      &a_16));
    t.push_back(plain(shell, R10, L"Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved",
                      a_12, &a_17));
    t.push_back(plain(shell, R8, L"Microsoft\\Netsh", a_2, &a_10));

    // Area 5, Office.
    const type office = type::office;
    for (const wchar_t* tail :
         {L"Microsoft\\Office\\Access\\Addins", L"Microsoft\\Office\\Excel\\Addins",
          L"Microsoft\\Office\\Outlook\\Addins", L"Microsoft\\Office\\PowerPoint\\Addins",
          L"Microsoft\\Office\\Word\\Addins"})
      t.push_back(third(office, R6, tail, a_4, L"FileName", &a_11));
    t.push_back(third(office, R4, L"Microsoft\\Office test\\Special\\Perf", a_1, L"", &a_25));
    t.push_back(third(office, R4, L"Microsoft\\Office test\\Special\\Perf", a_1,
                      L"runtimeperfmeasurement", &a_25));

    // Area 6, Internet Explorer.
    const type ie = type::internet_explorer;
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Toolbar\\ShellBrowser", a_6, &a_16));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\URLSearchHooks", a_12, &a_17));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Explorer Bars", a_6, &a_16));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Extensions", a_6, &a_16));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Toolbar", a_12, &a_17));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Extension Validation", a_6, &a_16));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\MenuExt", a_4, &a_11));
    t.push_back(plain(ie, R10, L"Microsoft\\Internet Explorer\\Toolbar\\WebBrowser", a_6, &a_16));
    t.push_back(
        third(ie, R8, L"Microsoft\\Internet Explorer\\Desktop\\Components", a_4, L"Source", &a_11));

    // Area 10, Telephony.
    t.push_back(third(type::telephony, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Telephony\\Providers", a_14,
                      L"providerfilename\\d+", &a_15));

    // Area 11, Cryptography.
    const struct {
      const wchar_t* tail;
      const wchar_t* value;
    } crypto[] = {
        {L"EncodingType 0\\CertDllOpenStoreProv", L"Dll"},
        {L"EncodingType 0\\CertDllVerifyCertificateChainPolicy", L"Dll"},
        {L"EncodingType 0\\CryptDllFindLocalizedName", L"TrustedDevices"},
        {L"EncodingType 0\\CryptDllFindOIDInfo", L"Name"},
        {L"EncodingType 0\\CryptSIPDllCreateIndirectData", L"Dll"},
        {L"EncodingType 0\\CryptSIPDllGetSignedDataMsg", L"Dll"},
        {L"EncodingType 0\\CryptSIPDllIsMyFileType2", L"Dll"},
        {L"EncodingType 0\\CryptSIPDllPutSignedDataMsg", L"Dll"},
        {L"EncodingType 0\\CryptSIPDllRemoveSignedDataMsg", L"Dll"},
        {L"EncodingType 0\\CryptSIPDllVerifyIndirectData", L"Dll"},
        {L"EncodingType 1\\CertDllVerifyCTLUsage", L"Dll"},
        {L"EncodingType 1\\CertDllVerifyRevocation", L"Dll"},
        {L"EncodingType 1\\CryptDllDecodeObject", L"Name"},
        {L"EncodingType 1\\CryptDllDecodeObjectEx", L"Dll"},
        {L"EncodingType 1\\CryptDllEncodeObject", L"Dll"},
        {L"EncodingType 1\\CryptDllEncodeObjectEx", L"Dll"},
        {L"EncodingType 1\\CryptDllFormatObject", L"Dll"},
    };
    for (const auto& c : crypto)
      t.push_back(third(type::cryptography, R2,
                        L"Microsoft\\Cryptography\\OID\\" + std::wstring(c.tail), a_4, c.value));
    t.push_back(third(type::cryptography, R2,
                      L"Microsoft\\Cryptography\\Providers\\Trust\\FinalPolicy", a_4, L"$Dll"));

    // Area 3, Explorer.
    const type explorer = type::explorer;
    t.push_back(plain(explorer, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects", a_6,
                      &a_16));
    t.push_back(plain(explorer, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\SharedTaskScheduler", a_2,
                      &a_10));
    t.push_back(plain(explorer, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\SharedTaskScheduler", a_12,
                      &a_17));
    t.push_back(third(explorer, R8,
                      L"Microsoft\\Windows\\CurrentVersion\\Explorer\\PostBootReminders", a_4,
                      L"ShellExecute", &a_11));
    t.push_back(
        {explorer, {machine(L"HKEY_CLASSES_ROOT")}, L"", &a_19, {kFileTypes, L"OpenWithList"}});
    t.push_back({explorer,
                 {machine(L"HKEY_CLASSES_ROOT\\SystemFileAssociations")},
                 L"",
                 &a_19,
                 {L".+", L"OpenWithList"}});
    t.push_back({explorer,
                 {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes"),
                  machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes")},
                 L"",
                 &a_19,
                 {kFileTypes, L"OpenWithList"}});
    t.push_back({explorer,
                 {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SystemFileAssociations")},
                 L"",
                 &a_19,
                 {L".+", L"OpenWithList"}});
    t.push_back({explorer,
                 {cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Classes"),
                  cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes"),
                  per_user(L"SOFTWARE\\Classes"), per_user(L"SOFTWARE\\Wow6432Node\\Classes")},
                 L"",
                 &a_19,
                 {kFileTypes, L"OpenWithList"},
                 &a_20,
                 {L"", kFileTypes, L"OpenWithList"}});
    t.push_back({explorer,
                 R8,
                 L"Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts",
                 &a_21,
                 {kFileTypes, L"OpenWithList", L".+\\.exe"},
                 &a_22,
                 {L"", kFileTypes, L"OpenWithList", L".+\\.exe"}});
    t.push_back(third(explorer, R10, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches",
                      a_4, L"PreCleanupString", &a_11));
    t.push_back(third(explorer, R10, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches",
                      a_4, L"CleanupString", &a_11));
    t.push_back(plain(explorer, R10, L"Microsoft\\Windows\\CurrentVersion\\Explorer\\VolumeCaches",
                      a_4, &a_11));
    for (const wchar_t* value : {L"", L"ImagePath", L"DelegateExecute"})
      t.push_back(
          third(explorer,
                {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\htmlfile\\shell\\open\\command")},
                L"", a_1, value));
    t.push_back(third(explorer,
                      {cu(L"HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Windows\\Control "
                          L"Panel\\Desktop")},
                      L"", a_1, L"Scrnsave.exe"));
    t.push_back(per_user_only(explorer, L"Control Panel\\Desktop", a_7, L"scrnsave.exe"));
    t.push_back(plain(explorer, R10, L"Microsoft\\CTF\\Langbaraddin", a_6, &a_16));
    t.push_back(third(explorer, R4, L"Microsoft\\HtmlHelp Author", a_1, L"Path", &a_7));

    // Area 9, Drivers.
    const type drivers = type::drivers;
    t.push_back(third(drivers, R8, L"Microsoft\\Windows\\CurrentVersion\\DriverSearching\\Plugin",
                      a_1, L"WUSearchLibrary", &a_25));
    t.push_back(plain(drivers, R2, L"Microsoft\\Windows NT\\CurrentVersion\\Font Drivers", a_2));
    t.push_back(
        third(drivers, L1, L"SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors", a_4, L"Driver"));

    // Area 18, Codecs.
    t.push_back(plain(type::codecs, R2, L"Microsoft\\Windows NT\\CurrentVersion\\Drivers32", a_2));
    t.push_back(third(type::codecs, C5, L"CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance",
                      a_4, L"CLSID"));

    // Area 12, Debuggers.
    const type debuggers = type::debuggers;
    t.push_back(
        third(debuggers, R2, L"Microsoft\\Windows NT\\CurrentVersion\\AeDebug", a_1, L"Debugger"));
    t.push_back(third(debuggers, R2, L"Microsoft\\.NETFramework", a_1, L"DbgManagedDebugger"));
    t.push_back(third(
        debuggers,
        {machine(
            L"HKEY_CLASSES_ROOT\\CLSID\\{834128A2-51F4-11D0-8F20-00805F2CD064}\\LocalServer32")},
        L"", a_1));
    t.push_back(third(debuggers,
                      {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{78A51822-51F4-11D0-"
                               L"8F20-00805F2CD064}\\InprocServer32"),
                       machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{"
                               L"78A51822-51F4-11D0-8F20-00805F2CD064}\\InprocServer32")},
                      L"", a_1));

    // Area 8, Services.
    const type services = type::services;
    t.push_back(third(services, L1, L"SYSTEM\\CurrentControlSet\\Services", a_4, L"ImagePath"));
    t.push_back(third(services, L1, L"SYSTEM\\CurrentControlSet\\Services", a_4, L"Description"));
    t.push_back({services,
                 L1,
                 L"SYSTEM\\CurrentControlSet\\Services",
                 &a_7,
                 {L"Parameters", L"ServiceDll"}});
    for (const wchar_t* tail :
         {L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\NameSpace_Catalog5\\Catalog_"
          L"Entries",
          L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\NameSpace_Catalog5\\Catalog_"
          L"Entries64"})
      t.push_back(third(services, L1, tail, a_4, L"LibraryPath"));
    for (const wchar_t* tail :
         {L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\Catalog_"
          L"Entries",
          L"SYSTEM\\CurrentControlSet\\Services\\WinSock2\\Parameters\\Protocol_Catalog9\\Catalog_"
          L"Entries64"})
      t.push_back(third(services, L1, tail, a_4, L"ProtocolName"));
    t.push_back({services,
                 L1,
                 L"SYSTEM\\CurrentControlSet\\Services",
                 &a_7,
                 {L"NetworkProvider", L"ProviderPath"}});
    t.push_back(third(services, L1, L"SYSTEM\\CurrentControlSet\\Services\\W32Time\\TimeProviders",
                      a_4, L"DllName"));
    t.push_back(third(services, L1, L"SYSTEM\\CurrentControlSet\\Control", a_1,
                      L"ServiceControlManagerExtension"));

    // Area 13, COM.
    t.push_back(
        {type::com, C11, L"CLSID", &a_25, {L"InprocServer32"}, &a_26, {L"", L"InprocServer32"}});

    // Area 14, Session Manager.
    const type session = type::session_manager;
    const wchar_t* const kSessionManager = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
    for (const wchar_t* value : {L"BootExecute", L"Execute", L"SetupExecute"})
      t.push_back(third(session, L1, kSessionManager, a_5, value));
    t.push_back(third(session, L1, kSessionManager, a_1, L"S0InitialCommand"));
    t.push_back(
        plain(session, L1, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", a_2));
    t.push_back(third(session, L1,
                      L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\SubSystems", a_1,
                      L"Windows"));
    t.push_back(third(session, L1,
                      L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\AppCertDlls", a_4,
                      L"AppSecDll"));
    for (const wchar_t* value : {L"COR_PROFILER_PATH", L"COR_PROFILER"}) {
      t.push_back(third(session, L1,
                        L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", a_1,
                        value));
      t.push_back(third(session, {cu(L"HKEY_CURRENT_USER\\Environment")}, L"", a_1, value));
      t.push_back(per_user_only(session, L"Environment", a_7, value));
    }

    // Area 15, Network.
    const type network = type::network;
    for (const wchar_t* tail :
         {L"SYSTEM\\CurrentControlSet\\Control\\Network\\LightweightCallHandlers\\NETMAN\\Startup",
          L"SYSTEM\\CurrentControlSet\\Control\\Network\\LightweightCallHandlers\\PNIDUI\\Startup",
          L"SYSTEM\\CurrentControlSet\\Control\\Network\\LightweightCallHandlers\\PNIDUI\\"
          L"OnPrivateNetworkAvailable"})
      for (const wchar_t* value : {L"DllName", L"ExeName"})
        t.push_back(third(network, L1, tail, a_4, value));
    t.push_back(third(network, R8, L"Microsoft\\Windows\\CurrentVersion\\BITS", a_1,
                      L"IGDSearcherDLL", &a_25));
    t.push_back(third(network, L1, L"SYSTEM\\CurrentControlSet\\Services\\DNS\\Parameters", a_1,
                      L"ServerLevelPluginDll"));
    t.push_back(third(network, L1, L"SYSTEM\\CurrentControlSet\\Services\\DHCPServer\\Parameters",
                      a_5, L"CalloutDlls"));

    // Area 16, LSA.
    const type lsa = type::lsa;
    t.push_back(third(lsa, L1, L"SYSTEM\\CurrentControlSet\\Control\\SecurityProviders", a_1,
                      L"SecurityProviders"));
    for (const wchar_t* value :
         {L"Authentication Packages", L"Notification Packages", L"Security Packages"})
      t.push_back(third(lsa, L1, L"SYSTEM\\CurrentControlSet\\Control\\Lsa", a_5, value));
    t.push_back(third(lsa, L1, L"SYSTEM\\CurrentControlSet\\Control\\LsaExtensionConfig\\LsaSrv",
                      a_5, L"Extensions"));
    t.push_back(third(lsa, L1, L"SYSTEM\\CurrentControlSet\\Control\\LsaExtensionConfig\\SspiCli",
                      a_1, L"CheckSignatureDll"));
    t.push_back(third(lsa, L1,
                      L"SYSTEM\\CurrentControlSet\\Control\\LsaExtensionConfig\\Interfaces", a_4,
                      L"Extension"));

    // Area 17, Applications.
    const type applications = type::applications;
    t.push_back(third(applications, R8, L"Microsoft\\Active Setup\\Installed Components", a_4,
                      L"StubPath", &a_11));
    t.push_back(third(applications, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Windows", a_1,
                      L"IconServiceLib", &a_25));
    t.push_back(third(applications, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Windows", a_8,
                      L"AppInit_DLLs", &a_27));
    t.push_back(third(applications, R8, L"Microsoft\\Windows NT\\CurrentVersion\\Windows", a_1,
                      L"Load", &a_25));
    t.push_back(third(applications, R10,
                      L"Microsoft\\Windows NT\\CurrentVersion\\Image File Execution Options", a_4,
                      L"DelegatedNTDll", &a_11));
    t.push_back(
        third(applications, R2, L"VMware, Inc.\\VMware Tools\\Usermode", a_1, L"AdapterShimPath"));
    t.push_back(third(applications, R2, L"VMware, Inc.\\VMware Tools\\Usermode", a_1, L"ShimPath"));

    // Area 20, unspecified.
    const type unspecified = type::unspecified;
    t.push_back(third(unspecified, L1, L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot", a_1,
                      L"AlternateShell"));
    t.push_back(third(unspecified, L1, L"SYSTEM\\CurrentControlSet\\Control\\CrashControl", a_5,
                      L"DumpFilters"));
    t.push_back(third(unspecified, L1, L"SYSTEM\\Setup", a_1, L"CmdLine"));
    t.push_back(third(unspecified,
                      {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                               L"WINEVT\\Publishers")},
                      L"", a_4, L"MessageFileName"));
    t.push_back(plain(unspecified,
                      {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                               L"Group Policy\\Scripts\\Shutdown")},
                      L"", a_30));
    t.push_back(plain(unspecified,
                      {machine(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\"
                               L"Group Policy\\Scripts\\Startup")},
                      L"", a_30));

    // Area 7, Scheduled Tasks.
    t.push_back(plain(type::scheduled_tasks, {machine(L"")}, L"", a_28));

    // Area 19, Shell Extensions.
    t.push_back({type::shell_extensions,
                 K7,
                 L"",
                 &a_18,
                 {L"ShellEx", L"\\w*handler\\w*"},
                 &a_23,
                 {L"", L"ShellEx", L"\\w*handler\\w*"}});
    return t;
  }();
  return rows;
}

std::wstring joined(std::wstring_view root, std::wstring_view tail) {
  if (tail.empty()) return std::wstring(root);
  if (root.empty()) return std::wstring(tail);
  return std::wstring(root) + L"\\" + std::wstring(tail);
}

location_processor bind(const processor_entry& entry,
                        const std::shared_ptr<reg_key_processor>& processor) {
  return [processor, call = entry.call](areas::type area, const std::wstring& key,
                                        const std::wstring& second, const std::wstring& third,
                                        const std::wstring& fourth, const std::wstring& fifth) {
    return ((*processor).*call)(area, key, second, third, fourth, fifth);
  };
}

}  // namespace

const wchar_t* area_log_text(areas::type area) {
  static constexpr const wchar_t* kTexts[] = {L"area_logon",
                                              L"area_run",
                                              L"area_explorer",
                                              L"area_shell",
                                              L"area_office",
                                              L"area_internet_explorer",
                                              L"area_scheduled_tasks",
                                              L"area_services",
                                              L"area_drivers",
                                              L"area_telephony",
                                              L"area_cryptography",
                                              L"area_debuggers",
                                              L"area_COM",
                                              L"area_session_manager",
                                              L"area_network",
                                              L"area_LSA",
                                              L"area_applications",
                                              L"area_codecs",
                                              L"area_shellex",
                                              L"area_unspecified"};
  if (area < areas::logon || area > areas::unspecified) return L"";
  return kTexts[area - 1];
}

void append_area_locations(areas::type area, std::uint32_t flags,
                           const std::shared_ptr<reg_key_processor>& processor,
                           std::vector<area_location>& list) {
  const bool with_current_user = (flags & area_scanner::options::current_user) != 0;
  const bool with_all_users = (flags & area_scanner::options::all_users) != 0;
  for (const row& r : catalogue()) {
    if (r.area != area) continue;
    for (const root& where : r.roots) {
      area_location location;
      location.area = area;
      const processor_entry* entry = r.machine_processor;
      if (where.kind == root_kind::per_user) {
        if (!with_all_users) continue;
        entry = r.per_user_processor;
        location.key = L"HKEY_USERS";
        location.second = joined(where.path, r.tail);
        location.third = r.per_user_strings.third;
        location.fourth = r.per_user_strings.fourth;
        location.fifth = r.per_user_strings.fifth;
      } else {
        if (where.kind == root_kind::current_user && !with_current_user) continue;
        location.key = joined(where.path, r.tail);
        location.second = r.machine_strings.second;
        location.third = r.machine_strings.third;
        location.fourth = r.machine_strings.fourth;
        location.fifth = r.machine_strings.fifth;
      }
      location.label = entry->label;
      location.processor = bind(*entry, processor);
      list.push_back(std::move(location));
    }
  }
}

}  // namespace system_audit::autoruns::detail
