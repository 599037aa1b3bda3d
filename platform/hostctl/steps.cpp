#include "platform/hostctl/steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/etw/host.h"
#include "platform/etw/tdh.h"
#include "platform/eventlog/host.h"
#include "platform/hostctl/demo_images.h"
#include "platform/hostctl/machine.h"
#include "platform/hostctl/product_install.h"
#include "platform/hostctl/product_folders.h"
#include "platform/hostctl/system_seeds.h"
#include "platform/registry/machine_guid.h"
#include "platform/registry/registry.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/scm/host_services.h"
#include "platform/scm/service_database.h"
#include "platform/security/local_accounts.h"
#include "platform/security/logon.h"
#include "platform/security/sid.h"
#include "platform/security/wts.h"
#include "platform/wfp/capture/capture_queue.h"

namespace platform::hostctl {

namespace {

// Other accounts' processes pass through the root and run/ to the sockets
// below run/ (each socket's own mode decides who may use it) without listing
// or changing anything. Drive C: is the machine's volume, open to read as
// Windows keeps its system drive; what lies on it has the modes its own
// file calls give.
DWORD MakeFolders(const Arguments&) {
  const struct {
    std::filesystem::path folder;
    mode_t mode;
  } folders[] = {{HostRoot(), kPassThroughFolderMode},
                 {HostDriveRoot(), 0755},
                 {HostRunDir(), kPassThroughFolderMode}};
  for (const auto& f : folders) {
    if (!CreateStateFolder(f.folder, f.mode)) return ERROR_CANNOT_MAKE;
  }
  // So that a server of any account, such as the console user's credential
  // prompt, can serve before the first root service has.
  return rpc::PrepareEndpointFolders() ? ERROR_SUCCESS : ERROR_CANNOT_MAKE;
}

// SAM keeps the machine's account domain at the end of the value V of
// SAM\SAM\Domains\Account, as the binary SID S-1-5-21-a-b-c.
LONG SeedSamAccountDomain() {
  using namespace platform::registry;
  HKEY key = nullptr;
  LONG rc =
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SAM\\SAM\\Domains\\Account", 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<BYTE> present;
  if (QueryBinaryValue(key, L"V", &present) != ERROR_SUCCESS) {
    const security::Sid sid = security::MachineDomainSid();
    std::vector<BYTE> v(16, 0);  // the record's header; only the SID at its end is read
    v.push_back(sid.revision);
    v.push_back(static_cast<BYTE>(sid.sub_authorities.size()));
    for (int i = 5; i >= 0; --i) v.push_back(static_cast<BYTE>(sid.authority >> (8 * i)));
    for (DWORD sub : sid.sub_authorities)
      for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(sub >> (8 * i)));
    rc = SetBinaryValue(key, L"V", v);
  }
  RegCloseKey(key);
  return rc;
}

DWORD SeedRegistry(const Arguments&) {
  using namespace platform::registry;
  HKEY key = nullptr;
  LONG rc = RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\WMI\\Security",
                           0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  RegCloseKey(key);
  // A host without a machine id keeps no MachineGuid, as a damaged Windows would.
  rc = SeedMachineGuid();
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_DATA) rc = ERROR_SUCCESS;
  if (rc == ERROR_SUCCESS) rc = SeedSamAccountDomain();
  return static_cast<DWORD>(rc);
}

// The product's own keys, as its installation leaves them: the service
// keeps what it learns of its servers under Environment (a server's identity
// is remembered only where that key exists) and never creates the key itself.
constexpr wchar_t kProductEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";

DWORD InstallProductKeys(const Arguments&) {
  using namespace platform::registry;
  HKEY key = nullptr;
  const LONG rc =
      RegCreateKeyEx(HKEY_LOCAL_MACHINE, kProductEnvironmentKey, 0, KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  RegCloseKey(key);
  return ERROR_SUCCESS;
}

// The sensor driver's service: a file-system driver that the machine starts
// at boot, before any service (the main service registers with it on its
// first steps), its Parameters key (every value at its default) and the
// default instance with the altitude the driver reads at start.
constexpr wchar_t kTavsenServiceKey[] = L"SYSTEM\\CurrentControlSet\\Services\\tavsen";
constexpr wchar_t kTavsenInstance[] = L"Tavsen Instance";
constexpr wchar_t kTavsenAltitude[] = L"328700";
constexpr DWORD kQueryFileInfoOnCleanupDefault = 0x2;

DWORD RegisterSensorDriver(const Arguments&) {
  scm::ScManager manager;
  DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
  if (rc != ERROR_SUCCESS) return rc;
  scm::QueryServiceConfigW config;
  config.dwServiceType = scm::SERVICE_FILE_SYSTEM_DRIVER;
  config.dwStartType = scm::SERVICE_SYSTEM_START;
  config.lpBinaryPathName = L"System32\\drivers\\tavsen.sys";
  config.lpDisplayName = L"tavsen";
  rc = scm::CreateService(manager, L"tavsen", config);
  if (rc == ERROR_SERVICE_EXISTS) {
    // A root prepared when the driver started on demand starts it at boot too.
    scm::ScService service;
    rc = scm::OpenService(manager, L"tavsen", scm::SERVICE_CHANGE_CONFIG, &service);
    if (rc == ERROR_SUCCESS)
      rc = scm::ChangeServiceConfig(service, scm::SERVICE_NO_CHANGE, scm::SERVICE_SYSTEM_START,
                                    scm::SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
  }
  if (rc != ERROR_SUCCESS) return rc;
  using namespace platform::registry;
  const std::wstring service = kTavsenServiceKey;
  for (const std::wstring& sub : {service + L"\\Parameters", service + L"\\Instances"}) {
    HKEY key = nullptr;
    LONG status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, sub, 0, KEY_ALL_ACCESS, &key);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
    if (sub.ends_with(L"Instances"))
      status = SetStringValue(key, L"DefaultInstance", kTavsenInstance);
    // The one parameter the service reads too, at the driver's default, as
    // the installation writes it; one already there is kept.
    DWORD present = 0;
    if (status == ERROR_SUCCESS && sub.ends_with(L"Parameters") &&
        QueryDwordValue(key, L"QueryFileInfoOnCleanup", &present) != ERROR_SUCCESS)
      status = SetDwordValue(key, L"QueryFileInfoOnCleanup", kQueryFileInfoOnCleanupDefault);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  }
  HKEY instance = nullptr;
  LONG status = RegCreateKeyEx(HKEY_LOCAL_MACHINE, service + L"\\Instances\\" + kTavsenInstance, 0,
                               KEY_ALL_ACCESS, &instance);
  if (status != ERROR_SUCCESS) return static_cast<DWORD>(status);
  status = SetStringValue(instance, L"Altitude", kTavsenAltitude);
  if (status == ERROR_SUCCESS) status = SetDwordValue(instance, L"Flags", 0);
  RegCloseKey(instance);
  return static_cast<DWORD>(status);
}

// The capture driver's service, run by its stand-in velta-capture; the
// packet sniffer starts and stops it.
DWORD RegisterCaptureDriver(const Arguments&) {
  return wfp::capture::RegisterCaptureService();
}

// "--package": through the product's package where the tree has built it.
DWORD InstallProductStep(const Arguments& args) {
  return InstallProduct(std::find(args.begin(), args.end(), "--package") != args.end());
}
DWORD DemoImagesStep(const Arguments&) {
  return PlaceDemoImages();
}

DWORD MarkRoot(const Arguments&) {
  return MarkInitialised();
}

DWORD InitEtw(const Arguments&) {
  return etw::InitHost();
}
DWORD BootEtw(const Arguments&) {
  return etw::BootHost();
}
DWORD ShutdownEtw(const Arguments&) {
  return etw::ShutdownHost();
}

// The tree's folders of shipped instrumentation manifests; a substitute
// that ships manifests adds its folder here.
constexpr std::string_view kManifestDirs[] = {"platform/etw/manifests", "tavsen/manifest",
                                              "velta/etw/manifests"};

// Installs one manifest; a refusal names the file, its code and, where the
// reader knows it, what is wrong with it.
DWORD InstallOneManifest(const std::filesystem::path& path) {
  std::string why;
  const DWORD rc = etw::InstallManifest(path, &why);
  if (rc != ERROR_SUCCESS) {
    std::cerr << "hostctl: manifest " << path.string() << " refused (" << rc << ")";
    if (!why.empty()) std::cerr << ": " << why;
    std::cerr << "\n";
  }
  return rc;
}

DWORD InstallShippedManifests(const Arguments&) {
  for (auto dir : kManifestDirs) {
    std::error_code ec;
    const auto folder = std::filesystem::path(VELTA_SOURCE_ROOT) / dir;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
      const auto extension = it->path().extension();
      if (extension != ".man" && extension != ".xml") continue;
      if (DWORD rc = InstallOneManifest(it->path()); rc != ERROR_SUCCESS) return rc;
    }
    if (ec) return ERROR_PATH_NOT_FOUND;
  }
  return ERROR_SUCCESS;
}

DWORD InstallNamedManifests(const Arguments& args) {
  if (args.empty()) return ERROR_INVALID_PARAMETER;
  for (const auto& path : args) {
    if (DWORD rc = InstallOneManifest(path); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The password of a host account for its logons, read as one line from
// standard input so that it never shows in a process list.
DWORD SetAccountPassword(const Arguments& args) {
  if (args.size() != 1) return ERROR_INVALID_PARAMETER;
  std::string password;
  if (!std::getline(std::cin, password)) return ERROR_INVALID_PARAMETER;
  const DWORD rc = security::testing::SetLogonPassword(Utf8ToWide(args[0]), Utf8ToWide(password));
  std::fill(password.begin(), password.end(), '\0');
  return rc;
}

// After the manifests: their channels become event-log channels.
DWORD InitEventLog(const Arguments&) {
  return eventlog::InitHost();
}

DWORD InitSessions(const Arguments&) {
  return security::InitWtsSessions();
}

// The console user is the account that prepares the root, as for the sessions.
SystemSources HostSources() {
  SystemSources sources;
  sources.console_uid = ::getuid();
  return sources;
}
DWORD InitSystemInformation(const Arguments&) {
  return SeedSystemInformation(HostSources());
}
DWORD InitProfiles(const Arguments&) {
  return SeedProfilesAndFolders(HostSources());
}
DWORD InitEnvironment(const Arguments&) {
  return SeedMachineEnvironment();
}

// The built-in Administrator and Guest, both disabled, as on a fresh system.
DWORD InitAccounts(const Arguments&) {
  return security::InitLocalAccounts();
}

// One service that fails to start or stop is reported and the others go on,
// as the service control manager does at boot: the host comes up without it.
DWORD ReportOutcomes(std::string_view what, const std::vector<scm::ServiceOutcome>& outcomes) {
  for (const auto& o : outcomes) {
    if (o.code == ERROR_SUCCESS) continue;
    std::cerr << "hostctl: " << what << " " << WideToUtf8(o.name) << " failed (" << o.code << ")\n";
  }
  return ERROR_SUCCESS;
}

DWORD BootServices(const Arguments&) {
  return ReportOutcomes("start of", scm::StartAutoStartServices());
}
DWORD ShutdownServices(const Arguments&) {
  return ReportOutcomes("shutdown of", scm::ShutdownServices());
}

// Drivers take no shutdown control: once the services are down, each running
// driver is stopped, which ends its kernel host.
DWORD StopDrivers(const Arguments&) {
  scm::ScManager manager;
  DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<scm::EnumServiceStatusProcessW> drivers;
  rc = scm::EnumServicesStatusEx(manager, scm::SERVICE_DRIVER, scm::SERVICE_ACTIVE, &drivers);
  if (rc != ERROR_SUCCESS) return rc;
  std::vector<scm::ServiceOutcome> outcomes;
  for (const auto& driver : drivers) {
    scm::ScService service;
    rc = scm::OpenService(manager, driver.lpServiceName, scm::SERVICE_STOP, &service);
    scm::ServiceStatus status;
    if (rc == ERROR_SUCCESS) rc = scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status);
    if (rc == ERROR_SERVICE_NOT_ACTIVE) rc = ERROR_SUCCESS;
    outcomes.push_back({driver.lpServiceName, rc});
  }
  return ReportOutcomes("stop of driver", outcomes);
}

// In order: services start once the ETW access lists are in effect and stop
// before the ETW state goes.
// clang-format off
constexpr Step kSteps[] = {
    {"init", "folders", MakeFolders},
    {"init", "registry", SeedRegistry},
    {"init", "etw", InitEtw},
    {"init", "manifests", InstallShippedManifests},
    {"init", "eventlog", InitEventLog},
    {"init", "wts-sessions", InitSessions},
    {"init", "system-information", InitSystemInformation},
    {"init", "profiles", InitProfiles},
    {"init", "environment", InitEnvironment},
    {"init", "accounts", InitAccounts},
    {"init", "product-keys", InstallProductKeys},
    {"init", "product-data-folders", LayProductDataFolders},
    {"init", "tavsen-service", RegisterSensorDriver},
    {"init", "qvncap-service", RegisterCaptureDriver},
    {"init", "product", InstallProductStep},
    {"init", "demo-images", DemoImagesStep},
    {"init", "mark", MarkRoot},
    {"boot", "etw-access-lists", BootEtw},
    {"boot", "services", BootServices},
    {"shutdown", "services", ShutdownServices},
    {"shutdown", "drivers", StopDrivers},
    {"shutdown", "etw", ShutdownEtw},
    {"install-manifest", "manifest", InstallNamedManifests},
    {"set-password", "credential", SetAccountPassword},
    {"install-product", "product", InstallProductStep},
    {"install-product", "demo-images", DemoImagesStep},
};
// clang-format on

constexpr std::string_view kVerbs[] = {"init", "boot", "shutdown", "install-manifest",
                                        "set-password", "install-product"};

}  // namespace

std::span<const Step> Steps() {
  return kSteps;
}

bool KnownVerb(std::string_view verb) {
  for (auto v : kVerbs) {
    if (v == verb) return true;
  }
  return false;
}

DWORD CheckRoot() {
  return HostRunDir().string().size() > kMaxRunPathLength ? ERROR_FILENAME_EXCED_RANGE
                                                          : ERROR_SUCCESS;
}

DWORD RunVerb(std::string_view verb, const Arguments& args, std::ostream& log) {
  if (!KnownVerb(verb)) {
    log << "unknown verb: " << verb << "\n";
    return ERROR_INVALID_FUNCTION;
  }
  if (DWORD rc = CheckRoot(); rc != ERROR_SUCCESS) {
    log << "host root refused: " << HostRunDir().string() << " is longer than " << kMaxRunPathLength
        << " bytes\n";
    return rc;
  }
  bool any = false;
  for (const auto& step : kSteps) {
    if (step.verb != verb) continue;
    any = true;
    const DWORD rc = step.run(args);
    log << verb << ": " << step.name << " " << (rc == ERROR_SUCCESS ? "done" : "failed");
    if (rc != ERROR_SUCCESS) {
      log << " (" << rc << ")\n";
      return rc;
    }
    log << "\n";
  }
  if (!any) {
    log << verb << ": not available yet\n";
    return ERROR_NOT_SUPPORTED;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::hostctl
