/*
 * Describes the machine and its installation in the registry and creates the folders that
 * description refers to. Registry writes go through WithKey, which opens a key under HKLM and
 * hands it to a callback, while folders go through MakeWindowsFolder, which turns C: paths into
 * host paths. The three public functions share no state in memory; what carries over from one run
 * to the next is the registry, where ProductId and InstallDate are looked up before new ones are
 * made. The first failure ends the function it occurs in, registry codes are passed up unchanged,
 * and whatever was written before the failure stays in place.
 */
#include "platform/hostctl/system_seeds.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/base/host_state.h"
#include "platform/base/os_identity.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/path.h"
#include "platform/registry/registry.h"
#include "platform/security/sid.h"

namespace platform::hostctl {

namespace {

using namespace platform::registry;

// Host texts are short; a longer one is cut, never read whole.
constexpr std::size_t kMaxHostText = 256;

// Cuts whitespace off both ends, so a text of nothing but blanks comes back empty; ReadProcessors
// relies on that to recognise a separator line. The length limit applies after the leading blanks
// are skipped and counts UTF-8 bytes, not wide characters.
std::wstring Trimmed(std::string text) {
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  std::size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return {};
  return Utf8ToWide(text.substr(start, kMaxHostText));
}

// Opens (creating) a key of HKLM, runs `fill` on it, closes it.
LONG WithKey(std::wstring_view path, const std::function<LONG(HKEY)>& fill) {
  HKEY key = nullptr;
  // On failure there is no key to close, so the code is returned before `fill` runs.
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  rc = fill(key);
  // Closed whether or not `fill` succeeded; the caller gets the code of `fill`, not that of the
  // close.
  RegCloseKey(key);
  return rc;
}

// Writes the values in list order and stops at the first one that fails, leaving the earlier ones
// written. One type applies to the whole list, so a key holding both REG_SZ and REG_EXPAND_SZ
// texts needs two calls.
LONG SetTexts(HKEY key, const std::vector<std::pair<std::wstring, std::wstring>>& values,
              DWORD type = REG_SZ) {
  for (const auto& [name, text] : values)
    if (LONG rc = SetStringValue(key, name, text, type); rc != ERROR_SUCCESS) return rc;
  return ERROR_SUCCESS;
}

// Family, model and stepping stay as text because they are only joined into the Identifier string.
// A field cpuinfo does not give stays empty, and mhz stays 0.
struct Processor {
  std::wstring name, vendor;
  std::wstring family, model, stepping;
  DWORD mhz = 0;
};

// One record per "processor" block of cpuinfo.
std::vector<Processor> ReadProcessors(const std::filesystem::path& cpuinfo) {
  std::vector<Processor> out;
  std::ifstream in(cpuinfo);
  std::string line;
  Processor current;
  // True once the current block has had its "processor" line. Without it, flush would turn blank
  // lines in a row, or a trailing block that describes no processor, into empty records.
  bool any = false;
  auto flush = [&] {
    if (any) out.push_back(current);
    current = Processor{};
    any = false;
  };
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    // A blank line ends a block; other lines without a colon are skipped.
    if (colon == std::string::npos) {
      if (Trimmed(line).empty()) flush();
      continue;
    }
    // Splits at the first colon, so further colons stay part of the value.
    const std::wstring key = Trimmed(line.substr(0, colon));
    const std::wstring value = Trimmed(line.substr(colon + 1));
    if (key == L"processor") {
      // Closes the previous block even when no blank line came between the two; after a blank line
      // this flush finds nothing to store.
      flush();
      any = true;
    } else if (key == L"model name" || (key == L"Processor" && current.name.empty())) {
      current.name = value;
    } else if (key == L"vendor_id" || key == L"CPU implementer") {
      current.vendor = value;
    } else if (key == L"cpu family") {
      current.family = value;
    } else if (key == L"model") {
      current.model = value;
    } else if (key == L"stepping") {
      current.stepping = value;
    } else if (key == L"cpu MHz") {
      const double mhz = std::wcstod(value.c_str(), nullptr);
      // Rounds to the nearest whole number: "2399.998" becomes 2400. Text that is no number parses
      // as 0 and fails the range check, which also keeps the value well inside a DWORD.
      if (mhz > 0 && mhz < 1e6) current.mhz = static_cast<DWORD>(std::lround(mhz));
    }
  }
  // The last block may end at the end of the file without a blank line after it.
  flush();
  return out;
}

std::wstring MachineName() {
  struct utsname u {};
  return ::uname(&u) == 0 ? Utf8ToWide(u.machine) : L"unknown";
}

LONG SeedProcessors(const std::filesystem::path& cpuinfo) {
  std::vector<Processor> processors = ReadProcessors(cpuinfo);
  // An unreadable or unfamiliar cpuinfo still yields CentralProcessor\0, with a name made from the
  // architecture, such as "x86_64 processor".
  if (processors.empty()) processors.push_back(Processor{});
  for (std::size_t i = 0; i < processors.size(); ++i) {
    Processor& p = processors[i];
    // Windows keeps the brand text of the processor; a processor that
    // announces none is named by its architecture.
    if (p.name.empty()) p.name = MachineName() + L" processor";
    const std::wstring architecture = p.vendor == L"AuthenticAMD" ? L"AMD64" : L"Intel64";
    // Vendor GenuineIntel with family 6, model 158 and stepping 10 gives "Intel64 Family 6 Model
    // 158 Stepping 10".
    const std::wstring identifier =
        architecture + L" Family " + p.family + L" Model " + p.model + L" Stepping " + p.stepping;
    // The subkey number is the position in the list, not the number cpuinfo prints, so the keys
    // run from 0 without gaps.
    LONG rc = WithKey(L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\" + std::to_wstring(i),
                      [&](HKEY key) {
                        LONG r = SetTexts(key, {{L"ProcessorNameString", p.name},
                                                {L"VendorIdentifier", p.vendor},
                                                {L"Identifier", identifier}});
                        if (r == ERROR_SUCCESS) r = SetDwordValue(key, L"~MHz", p.mhz);
                        return r;
                      });
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// Nullopt means the file could not be opened or read; an empty file gives an empty text, which
// SeedBios still records.
std::optional<std::wstring> ReadDmi(const std::filesystem::path& folder, const char* name) {
  std::ifstream in(folder / name);
  if (!in) return std::nullopt;
  std::string text(kMaxHostText, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the eof and fail bits, which is the normal case here;
  // bad() reports real read errors alone. gcount() then gives the length that was actually read.
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  return Trimmed(text);
}

LONG SeedBios(const std::filesystem::path& dmi) {
  static const struct {
    const char* file;
    const wchar_t* value;
  } kValues[] = {
      {"bios_vendor", L"BIOSVendor"},
      {"bios_version", L"BIOSVersion"},
      {"bios_date", L"BIOSReleaseDate"},
      {"sys_vendor", L"SystemManufacturer"},
      {"product_name", L"SystemProductName"},
      {"product_version", L"SystemVersion"},
      {"board_vendor", L"BaseBoardManufacturer"},
      {"board_name", L"BaseBoardProduct"},
      {"board_version", L"BaseBoardVersion"},
  };
  std::vector<std::pair<std::wstring, std::wstring>> found;
  for (const auto& v : kValues)
    if (auto text = ReadDmi(dmi, v.file)) found.emplace_back(v.value, *text);
  // A host without DMI files, such as many containers, is no error: the BIOS key is simply not
  // opened or created.
  if (found.empty()) return ERROR_SUCCESS;
  return WithKey(L"HARDWARE\\DESCRIPTION\\System\\BIOS",
                 [&](HKEY key) { return SetTexts(key, found); });
}

std::wstring NewProductId() {
  std::random_device random;
  wchar_t text[32];
  // Zero-padded groups keep the length fixed: 42 prints as "00042", and the whole text is
  // 5+1+5+1+5+1+2+3 = 23 characters, which fits the 32 with its terminator.
  std::swprintf(text, 32, L"%05u-%05u-%05u-AA%03u", random() % 100000, random() % 100000,
                random() % 100000, random() % 1000);
  return text;
}

// Gives both the RegisteredOwner value and the name of the profile folder, so the two agree. A uid
// without a passwd entry still gets a usable name: 1000 becomes "user1000".
std::wstring AccountName(std::uint32_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // getpwuid_r returns 0 for an unknown uid too and then leaves `found` null, hence both checks.
  // pw_name points into `buffer`, so it must be converted before this function returns.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found)
    return Utf8ToWide(found->pw_name);
  return L"user" + std::to_wstring(uid);
}

LONG SeedCurrentVersion(std::uint32_t console_uid) {
  const OsIdentity os = GetOsIdentity();
  return WithKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", [&](HKEY key) {
    const std::wstring build = std::to_wstring(os.build_number);
    // Windows 10 and later keep "6.3" here and give the real numbers apart.
    const std::wstring version = os.major_version >= 10 ? L"6.3"
                                                        : std::to_wstring(os.major_version) + L"." +
                                                              std::to_wstring(os.minor_version);
    LONG rc = SetTexts(key, {{L"ProductName", os.product_name},
                             {L"CurrentBuildNumber", build},
                             {L"CurrentBuild", build},
                             {L"CurrentVersion", version},
                             {L"CurrentType", L"Multiprocessor Free"},
                             {L"RegisteredOwner", AccountName(console_uid)},
                             {L"RegisteredOrganization", L""},
                             {L"SystemRoot", L"C:\\Windows"},
                             {L"PathName", L"C:\\Windows"},
                             {L"InstallationType",
                              os.product_type == VER_NT_WORKSTATION ? L"Client" : L"Server"}});
    if (rc == ERROR_SUCCESS && !os.csd_version.empty())
      rc = SetStringValue(key, L"CSDVersion", os.csd_version);
    if (rc == ERROR_SUCCESS && os.major_version >= 10) {
      rc = SetDwordValue(key, L"CurrentMajorVersionNumber", os.major_version);
      if (rc == ERROR_SUCCESS) rc = SetDwordValue(key, L"CurrentMinorVersionNumber", 0);
    }
    // Only the result code of the query matters, not the text read. A new id is made when the
    // query fails, so the id stays the same over repeated runs while the version values above are
    // rewritten.
    std::wstring kept;
    if (rc == ERROR_SUCCESS && QueryStringValue(key, L"ProductId", &kept) != ERROR_SUCCESS)
      rc = SetStringValue(key, L"ProductId", NewProductId());
    DWORD install = 0;
    if (rc == ERROR_SUCCESS && QueryDwordValue(key, L"InstallDate", &install) != ERROR_SUCCESS) {
      // InstallDate is stored as seconds since 1970, not as a FILETIME.
      const std::int64_t now = FileTimeToUnixSeconds(GetSystemTimeAsFileTime());
      rc = SetDwordValue(key, L"InstallDate", static_cast<DWORD>(now));
    }
    return rc;
  });
}

// Creates every level of a C: path that is missing; the system drive's
// folders are readable by every account, as Windows keeps them.
bool MakeWindowsFolder(std::wstring_view windows_path) {
  std::wstring prefix;
  // The path must begin with "C:\". For C:\Windows\Temp the loop handles "C:\Windows" (end 10) and
  // then the full path (end 15); pos becomes 16, past the size, and the loop stops.
  std::size_t pos = 3;  // after "C:\"
  while (pos <= windows_path.size()) {
    std::size_t end = windows_path.find(L'\\', pos);
    if (end == std::wstring_view::npos) end = windows_path.size();
    prefix = std::wstring(windows_path.substr(0, end));
    const auto host = platform::fs::TryToHostPath(prefix);
    if (!host) return false;
    std::error_code ec;
    // Folders that exist are left as they are, mode included. With the error_code overload a
    // failed lookup does not throw but counts as missing, and creation is tried.
    if (!std::filesystem::is_directory(*host, ec) && !CreateStateFolder(*host, 0755)) return false;
    pos = end + 1;
  }
  return true;
}

// image_path goes into the registry with its variables, folder is used to create directories,
// since nothing here expands variables. Both must name the same place.
struct Profile {
  std::wstring sid;
  std::wstring image_path;  // as stored: REG_EXPAND_SZ
  std::wstring folder;      // expanded
};

}  // namespace

DWORD SeedSystemInformation(const SystemSources& sources) {
  LONG rc = SeedProcessors(sources.cpuinfo);
  if (rc == ERROR_SUCCESS) rc = SeedBios(sources.dmi);
  if (rc == ERROR_SUCCESS) rc = SeedCurrentVersion(sources.console_uid);
  return static_cast<DWORD>(rc);
}

DWORD SeedMachineEnvironment() {
  // Where Windows keeps the system's variables every process starts with.
  LONG rc =
      WithKey(L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", [](HKEY key) {
        // Two calls, because SetTexts gives its whole list one type; the second runs only if the
        // first succeeded.
        LONG r = SetTexts(key,
                          {{L"ComSpec", L"%SystemRoot%\\system32\\cmd.exe"},
                           {L"Path",
                            L"%SystemRoot%\\system32;%SystemRoot%;"
                            L"%SystemRoot%\\System32\\Wbem"},
                           {L"TEMP", L"%SystemRoot%\\TEMP"},
                           {L"TMP", L"%SystemRoot%\\TEMP"}},
                          REG_EXPAND_SZ);
        if (r == ERROR_SUCCESS)
          r = SetTexts(key, {{L"OS", L"Windows_NT"},
                             {L"PATHEXT", L".COM;.EXE;.BAT;.CMD;.VBS;.VBE;.JS;.JSE;.WSF;.WSH;.MSC"},
                             {L"PROCESSOR_ARCHITECTURE", L"AMD64"},
                             {L"windir", L"%SystemRoot%"}});
        return r;
      });
  // The installation's own folders, as setup records them.
  if (rc == ERROR_SUCCESS)
    rc = WithKey(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", [](HKEY key) {
      return SetTexts(key, {{L"ProgramFilesDir", L"C:\\Program Files"},
                            {L"ProgramFilesDir (x86)", L"C:\\Program Files (x86)"},
                            {L"CommonFilesDir", L"C:\\Program Files\\Common Files"},
                            {L"CommonFilesDir (x86)", L"C:\\Program Files (x86)\\Common Files"},
                            {L"ProgramFilesPath", L"%ProgramFiles%"}});
    });
  return static_cast<DWORD>(rc);
}

// The system folders come first, so a failure there returns before the registry is touched. A
// profile folder that fails later returns ERROR_CANNOT_MAKE after that profile's key has been
// written.
DWORD SeedProfilesAndFolders(const SystemSources& sources) {
  // The folders of an installation the environment's variables name; the
  // kernel resolves \SystemRoot to C:\Windows and drivers load from its
  // System32\drivers.
  for (const wchar_t* folder :
       {L"C:\\Windows\\Temp", L"C:\\Windows\\System32\\drivers", L"C:\\Windows\\System32\\Tasks",
        L"C:\\Windows\\System32\\Wbem", L"C:\\Program Files\\Common Files",
        L"C:\\Program Files (x86)\\Common Files", L"C:\\Users\\Public", L"C:\\ProgramData"})
    if (!MakeWindowsFolder(folder)) return ERROR_CANNOT_MAKE;

  std::vector<Profile> profiles = {
      {L"S-1-5-18", L"%systemroot%\\system32\\config\\systemprofile",
       L"C:\\Windows\\system32\\config\\systemprofile"},
      {L"S-1-5-19", L"%systemroot%\\ServiceProfiles\\LocalService",
       L"C:\\Windows\\ServiceProfiles\\LocalService"},
      {L"S-1-5-20", L"%systemroot%\\ServiceProfiles\\NetworkService",
       L"C:\\Windows\\ServiceProfiles\\NetworkService"},
  };
  const std::wstring user_sid =
      security::ConvertSidToStringSid(security::SidFromUid(sources.console_uid));
  bool system_account = false;
  // If the console user's SID is already in the list, no further profile is added: the account
  // keeps its folder under C:\Windows and gets none under C:\Users.
  for (const auto& p : profiles) system_account = system_account || p.sid == user_sid;
  if (!system_account) {
    const std::wstring folder = L"C:\\Users\\" + AccountName(sources.console_uid);
    profiles.push_back({user_sid, folder, folder});
  }

  LONG rc = WithKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", [](HKEY key) {
    return SetTexts(key,
                    {{L"ProfilesDirectory", L"%SystemDrive%\\Users"},
                     {L"Default", L"%SystemDrive%\\Users\\Default"},
                     {L"Public", L"%SystemDrive%\\Users\\Public"},
                     {L"ProgramData", L"%SystemDrive%\\ProgramData"}},
                    REG_EXPAND_SZ);
  });
  for (const auto& p : profiles) {
    // On the first pass this catches a failure of the ProfileList values written above.
    if (rc != ERROR_SUCCESS) break;
    rc = WithKey(L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + p.sid,
                 [&](HKEY key) {
                   LONG r = SetStringValue(key, L"ProfileImagePath", p.image_path, REG_EXPAND_SZ);
                   if (r == ERROR_SUCCESS) r = SetDwordValue(key, L"Flags", 0);
                   if (r == ERROR_SUCCESS) r = SetDwordValue(key, L"State", 0);
                   return r;
                 });
    if (rc != ERROR_SUCCESS) break;
    // The folders a profile has from its first logon on.
    for (const wchar_t* sub :
         {L"", L"\\Desktop", L"\\Documents", L"\\Downloads", L"\\AppData\\Local\\Temp",
          L"\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Startup"})
      if (!MakeWindowsFolder(p.folder + sub)) return ERROR_CANNOT_MAKE;
    // "Local Settings" is the compatibility junction to AppData\Local.
    const auto link = platform::fs::TryToHostPath(p.folder + L"\\Local Settings");
    // The target is relative to the link's own folder, so the link still holds if the host root is
    // moved. AppData\Local exists by now as a parent of the Temp folder made above. An existing
    // link is kept, and an error in creating one goes into ec without failing the step.
    std::error_code ec;
    if (link && !std::filesystem::is_symlink(*link, ec))
      std::filesystem::create_directory_symlink("AppData/Local", *link, ec);
  }
  return static_cast<DWORD>(rc);
}

}  // namespace platform::hostctl
