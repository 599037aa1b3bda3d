// The scan-ioc command: an indicator-of-compromise scan in the main service
// with the indicator documents the administrator gives. The accepted
// documents are packed into one archive and decide which host areas the scan
// looks at; the options can only switch areas off or limit them.
#include <ctime>
#include <iomanip>
#include <sstream>

#include "agent/agent_log.h"
#include "agent/console.h"
#include "agent/result_codes.h"
#include "agent/task_archive.h"
#include "agent/task_commands.h"
#include "agent/temporary_task.h"
#include "agent/utils.h"
#include "platform/base/text.h"
#include "settings/tasks/ioc_result.h"
#include "tool/system/file_io.h"
#include "tool/system_audit/ioc/ioc_validator.h"
#include "tool/system_audit/ioc/msxml.h"

namespace agent {

namespace rc = VELTA::Shell::ResultCodes;
namespace vs = VELTA::Settings;
namespace tasks = VELTA::Shell::Tasks;
using Ioc = vs::IocScannerSettings;

// Declares the options without checking their values: times, drive words and "no" switches are all
// read as text and interpreted in ScanIocCommand. Only "retro" takes no value, while "channels",
// "excludes" and "scope" take several. Files named without an option arrive as "input-params",
// which is not part of this group.
po::options_description ScanIocOptions() {
  po::options_description group = options::Group("Scan IoC options");
  group.add_options()                                                                        //
      ("path", options::WideText(), "Folder of IOC files (*.ioc, *.xml)")                    //
      ("process", options::WideText(), "Scan processes <no>")                                //
      ("hint", options::WideText(), "Regular expression limiting processes and files")       //
      ("registry", options::WideText(), "Scan registry <no>")                                //
      ("dnsentry", options::WideText(), "Scan DNS cache <no>")                               //
      ("arpentry", options::WideText(), "Scan ARP cache <no>")                               //
      ("ports", options::WideText(), "Scan ports <no>")                                      //
      ("services", options::WideText(), "Scan services <no>")                                //
      ("system", options::WideText(), "Scan system information <no>")                        //
      ("users", options::WideText(), "Scan users <no>")                                      //
      ("volumes", options::WideText(), "Scan volumes <no>")                                  //
      ("eventlog", options::WideText(), "Scan event logs <no>")                              //
      ("datetime", options::WideText(), "Earliest event log time (ISO 8601)")                //
      ("channels", options::WideTextMultitoken(), "Event log channels")                      //
      ("files", options::WideText(), "Scan files <no>")                                      //
      ("drives", options::WideText(), "Drives to scan <all|system|critical|custom>")         //
      ("network", options::WideText(), "Scan network activity history <no>")                 //
      ("url", options::WideText(), "Scan browser URL history <no>")                          //
      ("retro", "Retrospective scan of recorded history")                                    //
      ("start-time", options::WideText(), "Start of the retrospective interval (ISO 8601)")  //
      ("end-time", options::WideText(), "End of the retrospective interval (ISO 8601)")      //
      ("excludes", options::WideTextMultitoken(), "Objects excluded from the file scan")     //
      ("scope", options::WideTextMultitoken(), "Custom folders of the file scan");
  return group;
}

namespace {

// Pairs each schema file with the XML namespace it describes, so one cache serves documents of
// several formats. The folder is put in front as it stands, with no separator added.
std::vector<system_audit::msxml::schema_location> IocSchemas(const std::wstring& folder) {
  return {{folder + L"openioc\\1.0\\ioc-TR.xsd", L"http://schemas.mandiant.com/2010/ioc/TR/"},
          {folder + L"openioc\\1.0\\ioc.xsd", L"http://schemas.mandiant.com/2010/ioc"},
          {folder + L"openioc\\1.1\\ioc.xsd", L"http://openioc.org/schemas/OpenIOC_1.1"},
          {folder + L"hunt.xsd", L"urn:velta:schemas:hunt:1.0"}};
}

// The document's types and search paths when it loads and validates.
bool CheckIocDocument(const std::wstring& path, const std::wstring& schema_folder,
                      system_audit::ioc_validator::Result& result) {
  // The schema cache is built inside the try as well, so a schema that cannot be loaded refuses
  // the document just as a validation error does. The result is meaningful only when true is
  // returned.
  try {
    const auto cache = system_audit::msxml::create_schema_cache(IocSchemas(schema_folder));
    result = system_audit::ioc_validator::Validate(cache, path);
    return true;
  } catch (const std::exception& e) {
    AGENT_LOG(200) << "IOC document '" << platform::WideToUtf8(path) << "' refused: " << e.what();
    return false;
  }
}

bool Contains(const std::wstring& text, const wchar_t* part) {
  return text.find(part) != std::wstring::npos;
}

// The search paths of one document type: what follows the type's name and
// the character after it.
std::vector<std::wstring> SearchesOf(const std::vector<std::wstring>& searches,
                                     const std::wstring& type) {
  std::vector<std::wstring> out;
  // For type "FileItem" the search "FileItem/PEInfo/Exports" is found at 0 and cut at 0 + 8 + 1 =
  // 9, leaving "PEInfo/Exports". The type may also stand further in: "a/FileItem/Md5sum" is cut at
  // 11 and leaves "Md5sum".
  for (const std::wstring& search : searches) {
    const auto at = search.find(type);
    if (at == std::wstring::npos) continue;
    const std::size_t cut = at + type.size() + 1;
    // A search that ends with the type's name has nothing left to cut. It is kept as an empty
    // text, which matches none of the detail tests.
    out.push_back(cut < search.size() ? search.substr(cut) : std::wstring());
  }
  return out;
}

// Runs once for each document with file indicators. The area settings start from the same values
// each time, while the detail flags are only ever set, so the documents' needs add up. A detail
// that no document asks for is not switched on here.
void ApplyFileDetails(const std::vector<std::wstring>& searches, Ioc::FileItemOptions& file) {
  file.ScanCrititcalAreas = true;
  file.OnlySystemDrive = false;
  file.UseExcludes = false;
  file.ScanCustomAreas = false;
  file.UseHint = false;
  for (const std::wstring& search : searches) {
    // Hash names must be the whole remaining path, unlike the PE parts below, which may stand
    // anywhere in it.
    if (search == L"Md5sum" || search == L"Sha1sum" || search == L"Sha256sum") {
      file.Hashes = true;
    } else if (Contains(search, L"PEInfo/Exports")) {
      // Each PE detail also sets Sections and PEInfos, so a part is not requested without the
      // headers and sections that locate it.
      file.Sections = file.PEInfos = file.Exports = true;
    } else if (Contains(search, L"PEInfo/ImportedModules")) {
      file.Sections = file.PEInfos = file.Imports = true;
    } else if (Contains(search, L"PEInfo/ResourceInfoList")) {
      file.Sections = file.PEInfos = file.Resources = true;
    } else if (Contains(search, L"PEInfo/Sections")) {
      file.Sections = file.PEInfos = true;
    } else if (Contains(search, L"PEInfo/VersionInfoList")) {
      // Version information is stored in the resources of a PE image, so Resources is set along
      // with it.
      file.Sections = file.PEInfos = file.Resources = file.Versions = true;
    } else if (Contains(search, L"PEInfo")) {
      file.Sections = file.PEInfos = true;
    }
  }
}

// The counterpart for modules in process memory. Flags add up over searches and documents as they
// do for files, and UseHint is reset here because ScanIocCommand decides it later from the hint
// text.
void ApplyProcessDetails(const std::vector<std::wstring>& searches,
                         Ioc::ProcessItemOptions& process) {
  process.UseHint = false;
  for (const std::wstring& search : searches) {
    // The general "SectionList/MemorySection" is a part of the two longer paths and so must be
    // tested after them.
    if (Contains(search, L"SectionList/MemorySection/PEInfo/Exports")) {
      process.Exports = process.Sections = process.PEInfos = true;
    } else if (Contains(search, L"SectionList/MemorySection/PEInfo/ImportedModules")) {
      process.Imports = process.Sections = process.PEInfos = true;
    } else if (Contains(search, L"SectionList/MemorySection")) {
      process.Sections = process.PEInfos = true;
    }
  }
}

// "%Y-%m-%dT%H:%M:%SZ" or "%Y-%m-%dt%H:%M:%Sz" as UTC seconds since 1970.
bool ParseIsoTime(const std::wstring& text, std::int64_t& seconds) {
  for (const wchar_t* format : {L"%Y-%m-%dT%H:%M:%SZ", L"%Y-%m-%dt%H:%M:%Sz"}) {
    std::tm parts{};
    // Each form gets a fresh stream and fresh fields, so a failed first attempt leaves nothing
    // behind for the second.
    std::wistringstream in(text);
    in >> std::get_time(&parts, format);
    if (in.fail()) continue;
    // timegm reads the fields as UTC; mktime would shift them by the host's time zone.
    seconds = static_cast<std::int64_t>(::timegm(&parts));
    return true;
  }
  return false;
}

// The way back from ParseIsoTime, for the log: 86400 gives "1970-01-02T00:00:00Z". A value whose
// year does not fit the time fields gives an empty text.
std::string UtcText(std::int64_t seconds) {
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  if (::gmtime_r(&time, &parts) == nullptr) return std::string();
  char text[64];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts));
}

// Puts ";" between items: "a" and "b" give "a;b". The separator depends on text already being
// there, so empty items at the front leave no mark.
std::string Join(const std::vector<std::wstring>& items) {
  std::string out;
  for (const std::wstring& item : items) {
    if (!out.empty()) out += ";";
    out += platform::WideToUtf8(item);
  }
  return out;
}

// Called after documents and options have been applied, so that the log shows the settings as they
// are sent.
void LogSettings(const Ioc& s) {
  // Leaves early so that the texts and lists are not built when the level is off.
  if (!LogEnabled(400)) return;
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  const std::string nl = "\r\n";
  const auto& p = s.ProcessItem;
  AGENT_LOG(400) << "IoC: scanning Processes:" << nl << "enabled=" << b(s.UseProcessItem) << nl
                 << "sections=" << b(p.Sections) << nl << "peinfos=" << b(p.PEInfos) << nl
                 << "imports=" << b(p.Imports) << nl << "exports=" << b(p.Exports) << nl
                 << "use_hint=" << b(p.UseHint) << nl << "hint=" << platform::WideToUtf8(p.Hint);
  AGENT_LOG(400) << "IoC: scanning Registry:" << nl << "enabled=" << b(s.UseRegistryItem) << nl
                 << "use_predefined_keypath=" << b(s.RegistryItem.UsePredefinedKeyPath) << nl
                 << "predefined_keypath=" << Join(s.RegistryItem.PredefinedKeyPaths);
  // These areas have only an on or off state, so one loop writes them all in the same form.
  const std::pair<const char*, bool> areas[] = {{"DNS", s.UseDnsEntryItem},
                                                {"ARP", s.UseArpEntryItem},
                                                {"Ports", s.UsePortItem},
                                                {"Services", s.UseServiceItem},
                                                {"System Info", s.UseSystemInfoItem},
                                                {"Users", s.UseUserItem},
                                                {"Volumes", s.UseVolumeItem}};
  for (const auto& [name, on] : areas)
    AGENT_LOG(400) << "IoC: scanning " << name << ":" << nl << "enabled=" << b(on);
  AGENT_LOG(400) << "IoC: scanning EventLogs:" << nl << "enabled=" << b(s.UseEventLogItem) << nl
                 << "use_datetime=" << b(s.EventLogItem.UseDateTime) << nl
                 << "datetime=" << UtcText(s.EventLogItem.DateTime) << nl
                 << "channels=" << Join(s.EventLogItem.Channels);
  const auto& f = s.FileItem;
  AGENT_LOG(400) << "IoC: scanning Files:" << nl << "enabled=" << b(s.UseFileItem) << nl
                 << "sections=" << b(f.Sections) << nl << "peinfos=" << b(f.PEInfos) << nl
                 << "verinfos=" << b(f.Versions) << nl << "resources=" << b(f.Resources) << nl
                 << "hashes=" << b(f.Hashes) << nl << "imports=" << b(f.Imports) << nl
                 << "exports=" << b(f.Exports) << nl << "only_system=" << b(f.OnlySystemDrive) << nl
                 << "critical_areas=" << b(f.ScanCrititcalAreas) << nl
                 << "all_drives=" << b(f.ScanAllDrives) << nl
                 << "scan_custom_areas=" << b(f.ScanCustomAreas) << nl
                 << "custom_areas=" << Join(f.CustomAreas) << nl
                 << "use_excludes=" << b(f.UseExcludes) << nl << "excludes=" << Join(f.Excludes)
                 << nl << "use_hint=" << b(f.UseHint) << nl
                 << "hint=" << platform::WideToUtf8(f.Hint);
  AGENT_LOG(400) << "IoC: Historical Scan:" << nl << "enable=" << b(s.HistoricalScan.Enable) << nl
                 << "interval=[" << UtcText(s.HistoricalScan.DateTimeInterval.StartTime) << ", "
                 << UtcText(s.HistoricalScan.DateTimeInterval.EndTime) << "]";
}

// ---- Printing of the result.

std::wstring Label(const wchar_t* name, std::size_t width = 15) {
  std::wstring label = L" |-";
  label += name;
  if (label.size() < width + 3) label.append(width + 3 - label.size(), L' ');
  return label + L":";
}

// Writes label and value lines into a stream it does not own. Line returns the printer itself, so
// the fields of one object can be chained in a single statement.
class ItemPrinter {
 public:
  explicit ItemPrinter(std::wostringstream& out) : out_(out) {}
  template <class V>
  ItemPrinter& Line(const wchar_t* name, const V& value, std::size_t width = 15) {
    out_ << Label(name, width) << value << L"\n";
    return *this;
  }

 private:
  std::wostringstream& out_;
};

// Turns a result code into its heading. The position in the table is the code, so the order must
// stay in step with the cases of PrintItems.
const wchar_t* ItemTypeName(std::int32_t code) {
  static const wchar_t* const kNames[] = {
      L"UnknownItem", L"ArpEntryItem", L"DnsEntryItem", L"EventLogItem",  L"FileItem",
      L"PortItem",    L"ProcessItem",  L"RegistryItem", L"ServiceItem",   L"SystemInfoItem",
      L"UserItem",    L"VoluemItem",   L"NetworkItem",  L"UrlHistoryItem"};
  // Codes come from the received result, so they are checked before they index the table. The
  // limit 13 is the last of 14 entries and has to grow with the table.
  if (code < 0 || code > 13) return L"Invalid Indicator Item";
  return kNames[code];
}

// Prints the objects of one code. The record carries a separate list for each kind, and the code
// picks which one is read, so an empty list prints nothing below its heading.
void PrintItems(std::wostringstream& out, const vs::IocScannerResult::IocInfo& info,
                std::int32_t code) {
  ItemPrinter p(out);
  // The case numbers are the positions in ItemTypeName's table; a new kind needs an entry in both
  // places.
  switch (code) {
    // Code 0 has a heading but no objects to list.
    case 0:
      break;
    case 1:
      for (const auto& i : info.ArpItems)
        p.Line(L"ipv4Address", i->IPv4Address, 16).Line(L"physicalAddress", i->PhysicalAddress, 16);
      break;
    case 2:
      for (const auto& i : info.DnsItems)
        p.Line(L"recordName", i->RecordName)
            .Line(L"recordType", i->RecordType)
            .Line(L"ipv4Address", i->IPv4Address);
      break;
    case 3:
      for (const auto& i : info.EventLogItems)
        p.Line(L"eid", i->EID)
            .Line(L"source", i->Source)
            .Line(L"log", i->LogName)
            .Line(L"user", i->User)
            .Line(L"genTime", i->GenerateTime);
      break;
    case 4:
      for (const auto& i : info.FileItems)
        p.Line(L"name", i->Name)
            .Line(L"fullPath", i->Path)
            .Line(L"md5sum", i->Md5)
            .Line(L"sha256sum", i->Sha256)
            .Line(L"sizeInBytes", i->SizeInBytes)
            .Line(L"created", i->Created)
            .Line(L"pid", i->Pid)
            .Line(L"upid", i->UPid);
      break;
    case 5:
      for (const auto& i : info.PortItems)
        p.Line(L"localIp", i->LocalIP)
            .Line(L"localPort", i->LocalPort)
            .Line(L"remoteIp", i->RemoteIP)
            .Line(L"remotePort", i->RemotePort)
            .Line(L"protocol", i->Protocol)
            .Line(L"pid", i->Pid);
      break;
    case 6:
      for (const auto& i : info.ProcessItems)
        p.Line(L"name", i->Name)
            .Line(L"path", i->Path)
            .Line(L"arguments", i->Arguments)
            .Line(L"pid", i->Pid)
            .Line(L"upid", i->UPid)
            .Line(L"parentPid", i->ParentPid)
            .Line(L"userName", i->UserName)
            .Line(L"startTime", i->StartTime);
      break;
    case 7:
      for (const auto& i : info.RegistryItems)
        p.Line(L"hive", i->Hive)
            .Line(L"keyPath", i->KeyPath)
            .Line(L"valueName", i->ValueName)
            .Line(L"pid", i->Pid)
            .Line(L"upid", i->UPid);
      break;
    case 8:
      for (const auto& i : info.ServiceItems)
        p.Line(L"name", i->Name)
            .Line(L"status", i->Status)
            .Line(L"type", i->Type)
            .Line(L"mode", i->Mode)
            .Line(L"descriptiveName", i->DescriptiveName)
            .Line(L"path", i->Path)
            .Line(L"pid", i->Pid)
            .Line(L"serviceDll", i->ServiceDLL);
      break;
    case 9: {
      // There is one system record for the host and not a list, so its four lines are printed even
      // when the fields are empty.
      const auto& i = info.SystemInfoItem;
      p.Line(L"hostName", i.HostName)
          .Line(L"domain", i.Domain)
          .Line(L"MAC", i.MacAddress)
          .Line(L"OS", i.OsName);
      break;
    }
    case 10:
      for (const auto& i : info.UserItems) p.Line(L"userName", i->UserName);
      break;
    case 11:
      for (const auto& i : info.VolumeItems)
        p.Line(L"volumeName", i->VolumeName)
            .Line(L"type", i->Type)
            .Line(L"driveLetter", i->DriveLetter);
      break;
    case 12:
      for (const auto& i : info.NetworkItems)
        p.Line(L"host", i->Host)
            .Line(L"userAgent", i->UserAgent)
            .Line(L"uri", i->Uri)
            .Line(L"pid", i->Pid)
            .Line(L"upid", i->UPid);
      break;
    case 13:
      for (const auto& i : info.BrowserHistoryItems)
        p.Line(L"URL", i->URL)
            .Line(L"username", i->UserName)
            .Line(L"browser", i->BrowserName)
            .Line(L"version", i->BrowserVersion);
      break;
    default:
      // Reached for a code outside 0 to 13, for which ItemTypeName has already printed "Invalid
      // Indicator Item".
      out << Label(L"unknown") << L"\n";
      break;
  }
}

// Prints comment, error and matches in this order. An error does not end the output, since a scan
// that failed in part may still bring results.
void PrintResult(const vs::IocScannerResult& result) {
  PrintMessageW(L"Comment: " + result.Comment);
  if (result.SystemErrorCode != 0) {
    std::wostringstream error;
    // The code is shown in both bases, so 16 appears as "0x10 (16)". The std::dec is needed
    // because std::hex stays in force on the stream.
    error << L"Error: 0x" << std::hex << result.SystemErrorCode << std::dec << L" ("
          << result.SystemErrorCode << L")";
    PrintMessageW(error.str());
    PrintMessage("Trace: " + result.BackTrace);
  }
  const std::string rule(70, '=');
  PrintMessage(rule);
  if (result.Results.empty()) {
    WriteW(L"Result is empty");
    // Nothing more is printed on this path, so the stream is flushed before returning.
    ConsoleStream().flush();
    return;
  }
  for (const auto& info : result.Results) {
    // Each matched indicator is collected in its own stream and written as one block, followed by
    // a rule.
    std::wostringstream out;
    out << L"+- Uuid   : " << info->Uuid << L"\n";
    out << L"+- Name   : " << info->Name << L"\n";
    out << L"++ Matched Indicator Items:" << L"\n";
    // The width applies only to the identifier and pads it on the left, so one of 36 characters
    // gets one extra space.
    for (const std::wstring& id : info->IndicatorIds)
      out << L" |- " << std::setw(37) << id << L"\n";
    out << L"+ Matched objects:" << L"\n";
    // One record may have matched objects of several kinds, and each code gets its heading and its
    // own list.
    for (const std::int32_t code : info->Documents) {
      out << L"++" << ItemTypeName(code) << L"\n";
      PrintItems(out, *info, code);
    }
    WriteW(out.str());
    PrintMessage(rule);
  }
}

}  // namespace

// Switches on the areas that one document needs. It runs for each accepted document on the same
// settings and never switches an area off, so the scan covers the union: one document with
// "DnsEntryItem" and one with "PortItem" turn on both. Files and processes also take details from
// the search paths; for the rest the flag is enough. A type that matches no branch changes
// nothing.
void ApplyIocHints(const std::vector<std::wstring>& documents,
                   const std::vector<std::wstring>& searches, Ioc& s) {
  for (const std::wstring& type : documents) {
    if (type == L"ArpEntryItem") {
      s.UseArpEntryItem = true;
    } else if (type == L"DnsEntryItem") {
      s.UseDnsEntryItem = true;
    } else if (type == L"EventLogItem") {
      s.UseEventLogItem = true;
    } else if (type == L"FileItem") {
      s.UseFileItem = true;
      ApplyFileDetails(SearchesOf(searches, type), s.FileItem);
    } else if (type == L"Network") {
      s.UseNetworkItem = true;
    } else if (type == L"PortItem") {
      s.UsePortItem = true;
    } else if (type == L"ProcessItem") {
      s.UseProcessItem = true;
      ApplyProcessDetails(SearchesOf(searches, type), s.ProcessItem);
    } else if (type == L"RegistryItem") {
      s.UseRegistryItem = true;
    } else if (type == L"ServiceItem") {
      s.UseServiceItem = true;
    } else if (type == L"SystemInfoItem") {
      s.UseSystemInfoItem = true;
    } else if (type == L"UrlHistoryItem") {
      s.UseUrlHistoryItem = true;
    } else if (type == L"UserItem") {
      s.UseUserItem = true;
    } else if (type == L"VolumeItem") {
      s.UseVolumeItem = true;
    }
  }
}

// Does two jobs in one pass: it adds each accepted document to the archive and widens the settings
// by what that document looks for. The caller must therefore apply its options afterwards. An
// empty result means that no document was accepted.
std::vector<std::uint8_t> PackIocFiles(const po::variables_map& vm, Ioc& settings,
                                       const std::wstring& schema_folder) {
  TaskArchive archive;
  std::size_t count = 0;
  // Handles one document. A refused one is reported on the console and skipped, so the others
  // still go into the archive; settings change only after the document has passed validation.
  const auto check = [&](const std::wstring& path, const char* suffix) {
    system_audit::ioc_validator::Result found;
    if (!CheckIocDocument(path, schema_folder, found)) {
      PrintMessageW(L"file '" + path + L"' is not IOC");
      return;
    }
    ApplyIocHints(found.documents, found.searches, settings);
    AGENT_LOG(400) << "Compress file '" << platform::WideToUtf8(path) << "'" << suffix;
    archive.Add(path);
    // An empty suffix marks a file named by itself, which gets its own closing record. For a
    // folder that record is written once, after the loop.
    if (*suffix == '\0') {
      AGENT_LOG(400) << "Compression was successfully finished";
    }
    ++count;
  };
  if (vm.count("input-params") != 0) {
    for (const std::wstring& path : vm["input-params"].as<std::vector<std::wstring>>()) {
      const std::uint32_t attributes = FileAttributesLogged(path);
      // A path without attributes or one that names a folder is passed over here and does not end
      // the command. Folders are given with "path".
      if (attributes == 0xFFFFFFFFu || IsFolder(attributes)) continue;
      check(path, "");
    }
  }
  if (vm.count("path") != 0) {
    const std::wstring folder = WideOption(vm, "path");
    AGENT_LOG(400) << "Compress folder '" << platform::WideToUtf8(folder) << "'";
    // Only the extensions ioc and xml are taken from a folder, while a file named directly is
    // tried whatever its extension.
    for (const std::wstring& path : FilesWithExtensions(folder, {L"ioc", L"xml"}))
      check(path, " from folder");
    AGENT_LOG(400) << "Compression was successfully finished";
  }
  // Counts accepted documents, not files looked at, so a folder full of refused files also ends
  // here.
  if (count == 0) {
    AGENT_LOG(300) << "cabinet file is empty";
    return {};
  }
  return archive.Take();
}

// The order of steps matters: the documents switch areas on, the options then narrow them, the
// retrospective mode moves them into the history settings, and only then are the settings logged
// and sent. Invalid input ends the command before a task is started.
int ScanIocCommand(po::variables_map& vm, const std::wstring& schema_folder) {
  VELTA::SystemMonitorAgentController controller;
  // A refusal shows in the status of the next call.
  controller.RegisterTrustedClient();
  if (vm.count("path") == 0 && vm.count("input-params") == 0) {
    PrintMessage("failed: path or file are required");
    return rc::InvalidSyntax;
  }
  // A nonzero code from the check is returned as the command's own result.
  if (const int code = CheckPathOption(vm); code != 0) return code;
  Ioc s;
  // Changes s twice: the flags are set inside the call through the reference, and the archive is
  // stored afterwards.
  s.IocData = PackIocFiles(vm, s, schema_folder);
  if (s.IocData.empty()) {
    PrintMessage("failed: unable to load IOCs");
    return rc::InvalidSyntax;
  }
  auto& file = s.FileItem;
  if (vm.count("drives") != 0) {
    const std::wstring drives = WideOption(vm, "drives");
    // The word replaces all four settings, including the critical areas that the documents
    // switched on. With "system" only OnlySystemDrive is true; a word that matches none leaves all
    // four false.
    file.OnlySystemDrive = platform::EqualsNoCase(drives, L"system");
    file.ScanAllDrives = platform::EqualsNoCase(drives, L"all");
    file.ScanCrititcalAreas = platform::EqualsNoCase(drives, L"critical");
    file.ScanCustomAreas = platform::EqualsNoCase(drives, L"custom");
  }
  if (vm.count("excludes") != 0) {
    file.Excludes = vm["excludes"].as<std::vector<std::wstring>>();
    file.UseExcludes = !file.Excludes.empty();
  }
  // Must follow the drives step, which also writes ScanCustomAreas. Here the folders are added to
  // the chosen drives and do not replace them: "critical" with one folder scans both.
  if (vm.count("scope") != 0) {
    file.CustomAreas = vm["scope"].as<std::vector<std::wstring>>();
    file.ScanCustomAreas = !file.CustomAreas.empty();
  }
  if (vm.count("channels") != 0)
    s.EventLogItem.Channels = vm["channels"].as<std::vector<std::wstring>>();
  if (vm.count("datetime") != 0 &&
      !ParseIsoTime(WideOption(vm, "datetime"), s.EventLogItem.DateTime)) {
    PrintMessage("failed: datetime is wrong format");
    return rc::InvalidArgument;
  }
  // Holds pointers to the flags so that the loop changes s itself. This runs after the documents
  // were read, otherwise they would switch the areas on again.
  const std::pair<bool*, const char*> switches[] = {
      {&s.UseProcessItem, "process"},   {&s.UseRegistryItem, "registry"},
      {&s.UseDnsEntryItem, "dnsentry"}, {&s.UseArpEntryItem, "arpentry"},
      {&s.UsePortItem, "ports"},        {&s.UseServiceItem, "services"},
      {&s.UseSystemInfoItem, "system"}, {&s.UseUserItem, "users"},
      {&s.UseVolumeItem, "volumes"},    {&s.UseEventLogItem, "eventlog"},
      {&s.UseFileItem, "files"},        {&s.UseNetworkItem, "network"},
      {&s.UseUrlHistoryItem, "url"}};
  for (const auto& [flag, name] : switches) utils::ApplyNoSwitch(*flag, vm, name);

  if (vm.count("retro") != 0) {
    auto& history = s.HistoricalScan;
    auto& interval = history.DateTimeInterval;
    // The interval may be given by one end: with only a start it runs until now, and with only an
    // end it begins at 0, which is 1970. With neither, the interval stays as the settings define
    // it.
    history.Enable = true;
    const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    if (vm.count("start-time") != 0) {
      if (!ParseIsoTime(WideOption(vm, "start-time"), interval.StartTime)) {
        PrintMessage("failed: start-time is wrong format");
        return rc::InvalidArgument;
      }
      // Filled in only when no end was given; otherwise the block below parses the end.
      if (vm.count("end-time") == 0) interval.EndTime = now;
    }
    if (vm.count("end-time") != 0) {
      if (!ParseIsoTime(WideOption(vm, "end-time"), interval.EndTime)) {
        PrintMessage("failed: end-time is wrong format");
        return rc::InvalidArgument;
      }
      if (vm.count("start-time") == 0) interval.StartTime = 0;
    }
    // Copied after the "no" switches and before the live flags are cleared. Earlier, a
    // switched-off area would still be searched in the history; later, every copy of a cleared
    // flag would be false.
    history.ScanProcesses = s.UseProcessItem;
    history.ScanConnections = s.UsePortItem;
    history.ScanHttp = s.UseNetworkItem;
    history.ScanFiles = s.UseFileItem;
    history.ScanRegistry = s.UseRegistryItem;
    history.ScanBrowserHistory = s.UseUrlHistoryItem;
    // Turns off the live scan of these areas. Those without a history setting above, such as ARP,
    // DNS and services, are not scanned in this mode. UseNetworkItem and UseUrlHistoryItem are not
    // in the list and keep their values.
    for (bool* live : {&s.UseProcessItem, &s.UseRegistryItem, &s.UsePortItem, &s.UseArpEntryItem,
                       &s.UseSystemInfoItem, &s.UseDnsEntryItem, &s.UseServiceItem, &s.UseUserItem,
                       &s.UseVolumeItem, &s.UseEventLogItem, &s.UseFileItem})
      *live = false;
  }
  if (vm.count("hint") != 0) {
    // One expression serves both processes and files.
    s.ProcessItem.Hint = WideOption(vm, "hint");
    file.Hint = s.ProcessItem.Hint;
  }
  // Derived from the text, so an empty hint counts as none. It comes last because reading the
  // documents reset both flags to false.
  s.ProcessItem.UseHint = !s.ProcessItem.Hint.empty();
  file.UseHint = !file.Hint.empty();
  LogSettings(s);

  tasks::TemporaryTaskRequest request;
  request.type = 0x1006;
  request.name = L"scan-ioc@agent=1";
  request.description = L"scan-ioc:agent";
  // The record is made from s at this point, so a change to the settings has to come before this
  // line.
  request.settings = tasks::TaskRecordBlob(s);
  request.wait = tasks::TaskWait::Polling;
  return tasks::RunRecordTask<vs::IocScannerResult>(controller, request,
                                                    [](const vs::IocScannerResult& result) {
                                                      PrintResult(result);
                                                      // Success means that the result was received and
                                                      // printed; matches and scan errors appear only in
                                                      // the output.
                                                      return rc::Success;
                                                    });
}

int ScanIocCommand(po::variables_map& vm) {
  return ScanIocCommand(vm, winapi::get_module_file_name());
}

}  // namespace agent
