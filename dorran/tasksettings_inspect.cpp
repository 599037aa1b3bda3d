// The look inside an IoC document before it is packed: its validation
// against the indicator schemas and the item switches and hints of the scan
// that its indicator items ask for.
#include <mutex>

#include "dorran/tasksettings.h"
#include "tool/system/file_io.h"
#include "tool/system_audit/ioc/ioc_validator.h"
#include "tool/system_audit/ioc/openioc_loader.h"

namespace tasksettings {

namespace {

using VELTA::Settings::IocScannerSettings;
namespace msxml = system_audit::msxml;

std::mutex g_schema_lock;
std::wstring g_schema_folder;  // empty: the running program's folder
msxml::schema_cache g_schemas;

// The schema cache, built on first use from the schema files beside the
// program and kept until the process ends; a failed build is tried again
// at the next inspection.
msxml::schema_cache SchemaCache() {
  std::lock_guard lock(g_schema_lock);
  if (!g_schemas) {
    const std::wstring folder =
        g_schema_folder.empty() ? winapi::get_module_file_name() : g_schema_folder;
    const std::vector<msxml::schema_location> schemas = {
        {folder + L"openioc\\1.0\\ioc-TR.xsd", system_audit::ioc::kOpenIoc10ExtensionNamespace},
        {folder + L"openioc\\1.0\\ioc.xsd", system_audit::ioc::kOpenIoc10Namespace},
        {folder + L"openioc\\1.1\\ioc.xsd", system_audit::ioc::kOpenIoc11Namespace},
        {folder + L"hunt.xsd", system_audit::ioc::kHuntNamespace},
    };
    g_schemas = msxml::create_schema_cache(schemas);
  }
  return g_schemas;
}

// The rest of every search term that holds the kind's name, after the name
// and the separator: "FileItem/Md5sum" gives "Md5sum" for FileItem.
std::vector<std::wstring> SubTerms(const std::vector<std::wstring>& searches,
                                   const std::wstring& kind) {
  std::vector<std::wstring> terms;
  for (const std::wstring& search : searches) {
    if (search.find(kind) == std::wstring::npos) continue;
    terms.push_back(search.size() > kind.size() + 1 ? search.substr(kind.size() + 1)
                                                    : std::wstring());
  }
  return terms;
}

bool Holds(const std::wstring& term, const wchar_t* part) {
  return term.find(part) != std::wstring::npos;
}

void SetFileHints(const std::vector<std::wstring>& searches, IocScannerSettings& settings) {
  IocScannerSettings::FileItemOptions& file = settings.FileItem;
  file.ScanAllDrives = true;
  file.ScanCrititcalAreas = false;
  file.ScanCustomAreas = false;
  file.OnlySystemDrive = false;
  file.UseExcludes = false;
  file.UseHint = false;
  for (const std::wstring& term : SubTerms(searches, L"FileItem")) {
    if (term == L"Md5sum" || term == L"Sha1sum" || term == L"Sha256sum") {
      file.Hashes = true;
    } else if (Holds(term, L"PEInfo/Exports")) {
      file.Sections = file.PEInfos = file.Exports = true;
    } else if (Holds(term, L"PEInfo/ImportedModules")) {
      file.Sections = file.PEInfos = file.Imports = true;
    } else if (Holds(term, L"PEInfo/ResourceInfoList")) {
      file.Sections = file.PEInfos = file.Resources = true;
    } else if (Holds(term, L"PEInfo/Sections")) {
      file.Sections = file.PEInfos = true;
    } else if (Holds(term, L"PEInfo/VersionInfoList")) {
      file.Sections = file.PEInfos = file.Resources = file.Versions = true;
    } else if (Holds(term, L"PEInfo")) {
      file.Sections = file.PEInfos = true;
    }
  }
}

void SetProcessHints(const std::vector<std::wstring>& searches, IocScannerSettings& settings) {
  IocScannerSettings::ProcessItemOptions& process = settings.ProcessItem;
  process.UseHint = false;
  for (const std::wstring& term : SubTerms(searches, L"ProcessItem")) {
    if (Holds(term, L"SectionList/MemorySection/PEInfo/Exports")) {
      process.Exports = process.PEInfos = true;
    } else if (Holds(term, L"SectionList/MemorySection/PEInfo/ImportedModules")) {
      process.PEInfos = process.Imports = true;
    } else if (Holds(term, L"SectionList/MemorySection")) {
      process.Sections = process.PEInfos = true;
    }
  }
}

// The document kinds the scan collects, matched exactly; other kinds (and
// CookieHistoryItem, DiskItem, DriverItem, ...) set nothing.
const struct {
  const wchar_t* kind;
  bool IocScannerSettings::*use;
  void (*hints)(const std::vector<std::wstring>&, IocScannerSettings&);
} kKinds[] = {
    {L"ArpEntryItem", &IocScannerSettings::UseArpEntryItem, nullptr},
    {L"DnsEntryItem", &IocScannerSettings::UseDnsEntryItem, nullptr},
    {L"EventLogItem", &IocScannerSettings::UseEventLogItem, nullptr},
    {L"FileItem", &IocScannerSettings::UseFileItem, SetFileHints},
    {L"Network", &IocScannerSettings::UseNetworkItem, nullptr},
    {L"PortItem", &IocScannerSettings::UsePortItem, nullptr},
    {L"ProcessItem", &IocScannerSettings::UseProcessItem, SetProcessHints},
    {L"RegistryItem", &IocScannerSettings::UseRegistryItem, nullptr},
    {L"ServiceItem", &IocScannerSettings::UseServiceItem, nullptr},
    {L"SystemInfoItem", &IocScannerSettings::UseSystemInfoItem, nullptr},
    {L"UrlHistoryItem", &IocScannerSettings::UseUrlHistoryItem, nullptr},
    {L"UserItem", &IocScannerSettings::UseUserItem, nullptr},
    {L"VolumeItem", &IocScannerSettings::UseVolumeItem, nullptr},
};

}  // namespace

void InspectIocFile(const std::wstring& path, IocScannerSettings& settings) {
  const system_audit::ioc_validator::Result result =
      system_audit::ioc_validator::Validate(SchemaCache(), path);
  for (const std::wstring& document : result.documents) {
    for (const auto& k : kKinds) {
      if (document != k.kind) continue;
      settings.*k.use = true;
      if (k.hints) k.hints(result.searches, settings);
    }
  }
}

namespace testing {
void SetSchemaFolder(const std::wstring& folder) {
  std::lock_guard lock(g_schema_lock);
  g_schema_folder = folder;
}
}  // namespace testing

}  // namespace tasksettings
