#!/usr/bin/env python3
"""Writes catalogue.txt, every location of the autorun catalogue with both
user bits set, one line each: area, processor, key, second, third, fourth, fifth, separated by tabs.
The rows are written here again from the catalogue's own table of root sets
and rows, independently of the scanner's table. Run it from this folder."""

R8 = ["HKEY_CLASSES_ROOT\\SOFTWARE", "HKEY_CLASSES_ROOT\\SOFTWARE\\Wow6432Node",
      "HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node",
      "cu:HKEY_CURRENT_USER\\SOFTWARE", "cu:HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node",
      "pu:SOFTWARE", "pu:SOFTWARE\\Wow6432Node"]
R10 = R8[:4] + ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SOFTWARE",
                "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SOFTWARE\\Wow6432Node"] + R8[4:]
R6 = R8[2:]
R4 = R8[4:]
R2 = ["HKEY_LOCAL_MACHINE\\SOFTWARE", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node"]
L1 = ["HKEY_LOCAL_MACHINE"]
C11 = ["HKEY_CLASSES_ROOT", "HKEY_CLASSES_ROOT\\Wow6432Node", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Wow6432Node",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes",
       "cu:HKEY_CURRENT_USER\\SOFTWARE\\Classes", "cu:HKEY_CURRENT_USER\\SOFTWARE\\Classes\\Wow6432Node",
       "cu:HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes", "pu:SOFTWARE\\Classes",
       "pu:SOFTWARE\\Classes\\Wow6432Node", "pu:SOFTWARE\\Wow6432Node\\Classes"]
C5 = C11[:5]
K7 = ["HKEY_CLASSES_ROOT", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes",
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes", "cu:HKEY_CURRENT_USER\\SOFTWARE\\Classes",
      "cu:HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes", "pu:SOFTWARE\\Classes",
      "pu:SOFTWARE\\Wow6432Node\\Classes"]
PU = ["pu:"]

out = []


def row(area, roots, tail, proc, s=("", "", "", ""), pu=None, pus=("", "", "")):
    for r in roots:
        if r.startswith("pu:"):
            p = r[3:]
            second = "\\".join(x for x in (p, tail) if x)
            out.append([area, pu, "HKEY_USERS", second, *pus])
        else:
            r = r[3:] if r.startswith("cu:") else r
            key = "\\".join(x for x in (r, tail) if x)
            out.append([area, proc, key, *s])


def v(area, roots, tail, proc, value="", pu=None):
    row(area, roots, tail, proc, ("", value, "", ""), pu, (value, "", ""))


W = "Microsoft\\Windows\\CurrentVersion\\"
NT = "Microsoft\\Windows NT\\CurrentVersion\\"
CCS = "SYSTEM\\CurrentControlSet\\"
FT = "\\.\\w*|\\*"

# 1 Logon
v(1, R8, NT + "Winlogon", "a_14", "Userinit|VMApplet|Shell|Taskman|System|GINADll|UIHost|AppSetup|"
  "ServiceControllerStart|SaveDumpStart|LsaStart|ShellInfrastructure", "a_15")
v(1, R8, NT + "Winlogon\\GPExtensions", "a_4", "DllName", "a_11")
v(1, R8, NT + "Winlogon\\AlternateShells\\AvailableShells", "a_2", "", "a_10")
v(1, R8, NT + "Winlogon\\Notify", "a_4", "DllName", "a_11")
v(1, L1, CCS + "Control\\Terminal Server\\Wds\\rdpwd", "a_1", "StartupPrograms")
v(1, L1, CCS + "Control\\Terminal Server\\WinStations\\RDP-Tcp", "a_1", "InitialProgram")
v(1, L1, CCS + "Control\\Terminal Server\\Addins\\TestDVCPlugin", "a_1", "Path")
v(1, PU, "Environment", None, "UserInitMprLogonScript", "a_7")
v(1, L1, CCS + "Control\\MPRServices", "a_4", "DLLName")
v(1, R8, W + "Authentication\\PLAP Providers", "a_6", "", "a_16")
v(1, R8, NT + "WOW\\BOOT", "a_2", "", "a_10")
v(1, L1, CCS + "Control\\WOW", "a_1", "cmdline")
v(1, L1, CCS + "Control\\WOW", "a_1", "wowcmdline")
v(1, L1, CCS + "Control\\BootVerificationProgram", "a_1", "ImagePath")
# 2 Run
for t in ["Run", "RunOnce", "RunOnce\\Setup", "RunOnceEx", "RunServices", "RunServicesOnce"]:
    v(2, R8, W + t, "a_2", "", "a_10")
v(2, R8, NT + "Windows", "a_1", "Run", "a_25")
v(2, R8, W + "Policies\\Explorer\\Run", "a_2", "", "a_10")
v(2, R8, "Microsoft\\Command Processor", "a_1", "AutoRun", "a_25")
v(2, ["%AppData%\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"], "", "a_3")
v(2, ["AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"], "", "a_29")
# 4 Shell
v(4, R8, W + "ShellServiceObjectDelayLoad", "a_2", "", "a_10")
v(4, R8, W + "Shell Extensions\\Approved", "a_12", "", "a_17")
v(4, R8, W + "Policies\\System", "a_1", "Shell", "a_25")
v(4, R8, "Microsoft\\Internet Explorer\\Toolbar", "a_12", "Shell", "a_17")
v(4, R8, W + "Explorer\\Shell Folders", "a_13", "Common Startup", "a_24")
v(4, R8, W + "Explorer\\User Shell Folders", "a_13", "Common Startup", "a_24")
v(4, R8, W + "Explorer\\ShellIconOverlayIdentifiers", "a_4", "", "a_11")
v(4, R8, W + "Explorer\\ShellExecuteHooks", "a_12", "", "a_17")
v(4, R8, W + "Explorer\\AppKey", "a_4", "ShellExecute", "a_11")
v(4, R8, W + "Explorer\\ShellServiceObjects", "a_6", "", "a_16")
v(4, R10, W + "Shell Extensions\\Approved", "a_12", "", "a_17")
v(4, R8, "Microsoft\\Netsh", "a_2", "", "a_10")
# 5 Office
for app in ["Access", "Excel", "Outlook", "PowerPoint", "Word"]:
    v(5, R6, "Microsoft\\Office\\" + app + "\\Addins", "a_4", "FileName", "a_11")
v(5, R4, "Microsoft\\Office test\\Special\\Perf", "a_1", "", "a_25")
v(5, R4, "Microsoft\\Office test\\Special\\Perf", "a_1", "runtimeperfmeasurement", "a_25")
# 6 Internet Explorer
IE = "Microsoft\\Internet Explorer\\"
for t, p, pp in [("Toolbar\\ShellBrowser", "a_6", "a_16"), ("URLSearchHooks", "a_12", "a_17"),
                 ("Explorer Bars", "a_6", "a_16"), ("Extensions", "a_6", "a_16"),
                 ("Toolbar", "a_12", "a_17"), ("Extension Validation", "a_6", "a_16"),
                 ("MenuExt", "a_4", "a_11"), ("Toolbar\\WebBrowser", "a_6", "a_16")]:
    v(6, R10, IE + t, p, "", pp)
v(6, R8, IE + "Desktop\\Components", "a_4", "Source", "a_11")
# 10 Telephony
v(10, R8, W + "Telephony\\Providers", "a_14", "providerfilename\\d+", "a_15")
# 11 Cryptography
for t, val in [("0\\CertDllOpenStoreProv", "Dll"), ("0\\CertDllVerifyCertificateChainPolicy", "Dll"),
               ("0\\CryptDllFindLocalizedName", "TrustedDevices"), ("0\\CryptDllFindOIDInfo", "Name"),
               ("0\\CryptSIPDllCreateIndirectData", "Dll"), ("0\\CryptSIPDllGetSignedDataMsg", "Dll"),
               ("0\\CryptSIPDllIsMyFileType2", "Dll"), ("0\\CryptSIPDllPutSignedDataMsg", "Dll"),
               ("0\\CryptSIPDllRemoveSignedDataMsg", "Dll"),
               ("0\\CryptSIPDllVerifyIndirectData", "Dll"), ("1\\CertDllVerifyCTLUsage", "Dll"),
               ("1\\CertDllVerifyRevocation", "Dll"), ("1\\CryptDllDecodeObject", "Name"),
               ("1\\CryptDllDecodeObjectEx", "Dll"), ("1\\CryptDllEncodeObject", "Dll"),
               ("1\\CryptDllEncodeObjectEx", "Dll"), ("1\\CryptDllFormatObject", "Dll")]:
    v(11, R2, "Microsoft\\Cryptography\\OID\\EncodingType " + t, "a_4", val)
v(11, R2, "Microsoft\\Cryptography\\Providers\\Trust\\FinalPolicy", "a_4", "$Dll")
# 3 Explorer
v(3, R8, W + "Explorer\\Browser Helper Objects", "a_6", "", "a_16")
v(3, R8, W + "Explorer\\SharedTaskScheduler", "a_2", "", "a_10")
v(3, R8, W + "Explorer\\SharedTaskScheduler", "a_12", "", "a_17")
v(3, R8, W + "Explorer\\PostBootReminders", "a_4", "ShellExecute", "a_11")
row(3, ["HKEY_CLASSES_ROOT"], "", "a_19", (FT, "OpenWithList", "", ""))
row(3, ["HKEY_CLASSES_ROOT\\SystemFileAssociations"], "", "a_19", (".+", "OpenWithList", "", ""))
row(3, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes"],
    "", "a_19", (FT, "OpenWithList", "", ""))
row(3, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\SystemFileAssociations"], "", "a_19",
    (".+", "OpenWithList", "", ""))
row(3, ["cu:HKEY_CURRENT_USER\\SOFTWARE\\Classes", "cu:HKEY_CURRENT_USER\\SOFTWARE\\Wow6432Node\\Classes",
        "pu:SOFTWARE\\Classes", "pu:SOFTWARE\\Wow6432Node\\Classes"], "", "a_19",
    (FT, "OpenWithList", "", ""), "a_20", (FT, "OpenWithList", ""))
row(3, R8, W + "Explorer\\FileExts", "a_21", (FT, "OpenWithList", ".+\\.exe", ""), "a_22",
    (FT, "OpenWithList", ".+\\.exe"))
v(3, R10, W + "Explorer\\VolumeCaches", "a_4", "PreCleanupString", "a_11")
v(3, R10, W + "Explorer\\VolumeCaches", "a_4", "CleanupString", "a_11")
v(3, R10, W + "Explorer\\VolumeCaches", "a_4", "", "a_11")
for val in ["", "ImagePath", "DelegateExecute"]:
    v(3, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\htmlfile\\shell\\open\\command"], "", "a_1", val)
v(3, ["cu:HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Microsoft\\Windows\\Control Panel\\Desktop"], "",
  "a_1", "Scrnsave.exe")
v(3, PU, "Control Panel\\Desktop", None, "scrnsave.exe", "a_7")
v(3, R10, "Microsoft\\CTF\\Langbaraddin", "a_6", "", "a_16")
v(3, R4, "Microsoft\\HtmlHelp Author", "a_1", "Path", "a_7")
# 9 Drivers
v(9, R8, W + "DriverSearching\\Plugin", "a_1", "WUSearchLibrary", "a_25")
v(9, R2, NT + "Font Drivers", "a_2")
v(9, L1, CCS + "Control\\Print\\Monitors", "a_4", "Driver")
# 18 Codecs
v(18, R2, NT + "Drivers32", "a_2")
v(18, C5, "CLSID\\{083863F1-70DE-11D0-BD40-00A0C911CE86}\\Instance", "a_4", "CLSID")
# 12 Debuggers
v(12, R2, NT + "AeDebug", "a_1", "Debugger")
v(12, R2, "Microsoft\\.NETFramework", "a_1", "DbgManagedDebugger")
v(12, ["HKEY_CLASSES_ROOT\\CLSID\\{834128A2-51F4-11D0-8F20-00805F2CD064}\\LocalServer32"], "", "a_1")
v(12, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\CLSID\\{78A51822-51F4-11D0-8F20-00805F2CD064}\\InprocServer32",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Classes\\CLSID\\{78A51822-51F4-11D0-8F20-00805F2CD064}"
       "\\InprocServer32"], "", "a_1")
# 8 Services
v(8, L1, CCS + "Services", "a_4", "ImagePath")
v(8, L1, CCS + "Services", "a_4", "Description")
row(8, L1, CCS + "Services", "a_7", ("Parameters", "ServiceDll", "", ""))
for c in ["Catalog_Entries", "Catalog_Entries64"]:
    v(8, L1, CCS + "Services\\WinSock2\\Parameters\\NameSpace_Catalog5\\" + c, "a_4", "LibraryPath")
for c in ["Catalog_Entries", "Catalog_Entries64"]:
    v(8, L1, CCS + "Services\\WinSock2\\Parameters\\Protocol_Catalog9\\" + c, "a_4", "ProtocolName")
row(8, L1, CCS + "Services", "a_7", ("NetworkProvider", "ProviderPath", "", ""))
v(8, L1, CCS + "Services\\W32Time\\TimeProviders", "a_4", "DllName")
v(8, L1, CCS + "Control", "a_1", "ServiceControlManagerExtension")
# 13 COM
row(13, C11, "CLSID", "a_25", ("InprocServer32", "", "", ""), "a_26", ("InprocServer32", "", ""))
# 14 Session Manager
SM = CCS + "Control\\Session Manager"
for val in ["BootExecute", "Execute", "SetupExecute"]:
    v(14, L1, SM, "a_5", val)
v(14, L1, SM, "a_1", "S0InitialCommand")
v(14, L1, SM + "\\KnownDLLs", "a_2")
v(14, L1, SM + "\\SubSystems", "a_1", "Windows")
v(14, L1, SM + "\\AppCertDlls", "a_4", "AppSecDll")
for val in ["COR_PROFILER_PATH", "COR_PROFILER"]:
    v(14, L1, SM + "\\Environment", "a_1", val)
    v(14, ["cu:HKEY_CURRENT_USER\\Environment"], "", "a_1", val)
    v(14, PU, "Environment", None, val, "a_7")
# 15 Network
LCH = CCS + "Control\\Network\\LightweightCallHandlers\\"
for t in ["NETMAN\\Startup", "PNIDUI\\Startup", "PNIDUI\\OnPrivateNetworkAvailable"]:
    for val in ["DllName", "ExeName"]:
        v(15, L1, LCH + t, "a_4", val)
v(15, R8, W + "BITS", "a_1", "IGDSearcherDLL", "a_25")
v(15, L1, CCS + "Services\\DNS\\Parameters", "a_1", "ServerLevelPluginDll")
v(15, L1, CCS + "Services\\DHCPServer\\Parameters", "a_5", "CalloutDlls")
# 16 LSA
v(16, L1, CCS + "Control\\SecurityProviders", "a_1", "SecurityProviders")
for val in ["Authentication Packages", "Notification Packages", "Security Packages"]:
    v(16, L1, CCS + "Control\\Lsa", "a_5", val)
v(16, L1, CCS + "Control\\LsaExtensionConfig\\LsaSrv", "a_5", "Extensions")
v(16, L1, CCS + "Control\\LsaExtensionConfig\\SspiCli", "a_1", "CheckSignatureDll")
v(16, L1, CCS + "Control\\LsaExtensionConfig\\Interfaces", "a_4", "Extension")
# 17 Applications
v(17, R8, "Microsoft\\Active Setup\\Installed Components", "a_4", "StubPath", "a_11")
v(17, R8, NT + "Windows", "a_1", "IconServiceLib", "a_25")
v(17, R8, NT + "Windows", "a_8", "AppInit_DLLs", "a_27")
v(17, R8, NT + "Windows", "a_1", "Load", "a_25")
v(17, R10, NT + "Image File Execution Options", "a_4", "DelegatedNTDll", "a_11")
v(17, R2, "VMware, Inc.\\VMware Tools\\Usermode", "a_1", "AdapterShimPath")
v(17, R2, "VMware, Inc.\\VMware Tools\\Usermode", "a_1", "ShimPath")
# 20 unspecified
v(20, L1, CCS + "Control\\SafeBoot", "a_1", "AlternateShell")
v(20, L1, CCS + "Control\\CrashControl", "a_5", "DumpFilters")
v(20, L1, "SYSTEM\\Setup", "a_1", "CmdLine")
v(20, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\" + W + "WINEVT\\Publishers"], "", "a_4", "MessageFileName")
v(20, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\" + W + "Group Policy\\Scripts\\Shutdown"], "", "a_30")
v(20, ["HKEY_LOCAL_MACHINE\\SOFTWARE\\" + W + "Group Policy\\Scripts\\Startup"], "", "a_30")
# 7 Scheduled Tasks
v(7, [""], "", "a_28")
# 19 Shell Extensions
row(19, K7, "", "a_18", ("ShellEx", "\\w*handler\\w*", "", ""), "a_23", ("ShellEx", "\\w*handler\\w*", ""))

assert len(out) == 638, len(out)
with open("catalogue.txt", "w", encoding="utf-8", newline="\n") as f:
    for line in out:
        f.write("\t".join(str(x) for x in line) + "\n")
