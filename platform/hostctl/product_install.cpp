#include "platform/hostctl/product_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/msi/install.h"
#include "platform/msi/patches.h"
#include "platform/msi/products.h"
#include "platform/registry/registry.h"
#include "platform/scm/command_line.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"

namespace platform::hostctl {

namespace {

constexpr wchar_t kInstallKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";
constexpr wchar_t kInstallFolder[] = L"C:\\Program Files\\Lumetrica Lab\\Ostrel Agent\\";

// The package's services. All start on demand here: `scripts/run` runs the
// main service in the console (the service manager sees it through its
// status records), and a boot of the root must not start a second one.
struct ServiceEntry {
  const wchar_t* name;
  const wchar_t* display_name;
  DWORD type;
  const wchar_t* binary;  // below the install folder, or the share-process host's line
};
constexpr ServiceEntry kServices[] = {
    {L"velta", L"Lumetrica Ostrel Agent", scm::SERVICE_WIN32_OWN_PROCESS, L"velta.exe"},
    {L"tiburn", L"Lumetrica Ostrel Agent Sandbox", scm::SERVICE_WIN32_OWN_PROCESS, L"torvel.exe"},
    {L"dorran", L"Lumetrica Ostrel Agent Server Connection", scm::SERVICE_WIN32_SHARE_PROCESS,
     nullptr},
};

DWORD RegisterService(const scm::ScManager& manager, const ServiceEntry& entry) {
  scm::QueryServiceConfigW config;
  config.dwServiceType = entry.type;
  config.dwStartType = scm::SERVICE_DEMAND_START;
  config.lpDisplayName = entry.display_name;
  config.lpServiceStartName = L"LocalSystem";
  config.lpBinaryPathName = entry.binary != nullptr
                                ? L"\"" + std::wstring(kInstallFolder) + entry.binary + L"\""
                                : L"%SystemRoot%\\System32\\svchost.exe -k dorran";
  DWORD rc = scm::CreateService(manager, entry.name, config);
  if (rc == ERROR_SERVICE_EXISTS) return ERROR_SUCCESS;
  if (rc == ERROR_SUCCESS && entry.binary == nullptr)
    rc = scm::detail::SetServiceText(entry.name, L"Parameters\\ServiceDll",
                                     std::wstring(kInstallFolder) + L"dorran.dll");
  return rc;
}

DWORD WriteText(HKEY key, const wchar_t* name, const std::wstring& value) {
  return static_cast<DWORD>(registry::SetStringValue(key, name, value));
}

// A document is written only where none is: the installation's repair keeps
// rule documents changed since.
DWORD WriteIfMissing(const std::wstring& path, const std::string& content) {
  if (fs::GetFileAttributes(path) != fs::INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
  return fs::WriteFileBytes(path, content.data(), content.size());
}

std::string ReadSourceFile(const char* relative) {
  std::ifstream in(std::filesystem::path(VELTA_SOURCE_ROOT) / relative, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

DWORD RegisterProductServices() {
  scm::ScManager manager;
  DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
  for (const auto& entry : kServices) {
    if (rc != ERROR_SUCCESS) break;
    rc = RegisterService(manager, entry);
  }
  return rc;
}

// Install: the version, the installation's time and id (kept when the root
// has them, as an upgrade keeps them), its language and platform.
DWORD WriteInstallRecord() {
  HKEY key = nullptr;
  LONG rc =
      registry::RegCreateKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, registry::KEY_ALL_ACCESS, &key);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD status = WriteText(key, L"Version", std::wstring(kProductVersion));
  std::wstring id;
  if (status == ERROR_SUCCESS &&
      registry::QueryStringValue(key, L"InstallID", &id) != ERROR_SUCCESS)
    status = WriteText(key, L"InstallID", FormatGuid(NewGuid(), GuidFormat::kPlainLower));
  DWORD time = 0;
  if (status == ERROR_SUCCESS &&
      registry::QueryDwordValue(key, L"InstallTime", &time) != ERROR_SUCCESS)
    status = static_cast<DWORD>(
        registry::SetDwordValue(key, L"InstallTime", static_cast<DWORD>(std::time(nullptr))));
  if (status == ERROR_SUCCESS)
    status = static_cast<DWORD>(registry::SetDwordValue(key, L"InstallLCID", 1033));
  if (status == ERROR_SUCCESS) status = WriteText(key, L"InstallPlatformType", L"x64");
  registry::RegCloseKey(key);
  return status;
}

// The data folder's rule documents, each without rules (every event passes
// the include lists and none is excluded), and the schemas they are checked
// against.
DWORD WriteDefaultDataFiles() {
  const std::wstring data = std::wstring(kProductDataFolder) + L"\\Data\\";
  if (DWORD rc = fs::CreateDirectories(data); rc != ERROR_SUCCESS) return rc;
  const struct {
    const wchar_t* name;
    const char* source;
  } schemas[] = {{L"filters.xsd", "velta/filters/data/filters.xsd"},
                 {L"wel.xsd", "tool/system_audit/wel/schemas/wel.xsd"}};
  for (const auto& schema : schemas) {
    const std::string text = ReadSourceFile(schema.source);
    if (text.empty()) return ERROR_FILE_NOT_FOUND;
    if (DWORD rc = WriteIfMissing(data + schema.name, text); rc != ERROR_SUCCESS) return rc;
  }
  const std::string filters = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Filters>\n</Filters>\n";
  for (const wchar_t* kind : {L"process", L"dll", L"registry", L"network", L"file", L"logonsession",
                              L"consoleinput", L"detects"}) {
    for (const wchar_t* list : {L".include.filters.xml", L".exclude.filters.xml"}) {
      if (DWORD rc = WriteIfMissing(data + kind + list, filters); rc != ERROR_SUCCESS) return rc;
    }
  }
  const std::string events = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Events>\n</Events>\n";
  for (const wchar_t* name : {L"wel.filters.xml", L"mdr.wel.filters.xml"}) {
    if (DWORD rc = WriteIfMissing(data + name, events); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// The installer's record: the product installed per machine, no patch applied.
DWORD RecordInstalledProduct() {
  try {
    msi::testing::SetProductInfo(
        kProductCode, {{msi::INSTALLPROPERTY_INSTALLEDPRODUCTNAME, L"Lumetrica Ostrel Agent"},
                       {msi::INSTALLPROPERTY_VERSIONSTRING, std::wstring(kProductVersion)},
                       {msi::INSTALLPROPERTY_PUBLISHER, L"Lumetrica Lab"},
                       {msi::INSTALLPROPERTY_INSTALLLOCATION, kInstallFolder}});
    if (!std::filesystem::exists(msi::testing::PatchListPath(kProductCode)))
      msi::testing::SetPatches(kProductCode, {});
  } catch (const std::exception&) {
    return msi::ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

std::optional<DWORD> InstallFromPackage() {
  const std::filesystem::path programs = scm::detail::ProgramDir();
  const std::filesystem::path installer = programs / "velta-msiexec";
  const std::filesystem::path package = programs / "velta-package" / "velta.msi";
  std::error_code error;
  // The package's folder links the programs it installs: a tree that has not
  // built them cannot install it.
  for (const auto& file : {installer, package, package.parent_path() / "velta.exe",
                           package.parent_path() / "dorran.dll", programs / "pindra.dll"}) {
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  }
  // The installer's folder and its log are its account's alone.
  const std::filesystem::path log = HostRunDir() / "msiexec" / "hostctl-install.log";
  if (!CreateStateFolder(log.parent_path(), kOwnerOnlyFolderMode)) return ERROR_CANNOT_MAKE;
  const std::string root = "VELTA_HOST_ROOT=" + HostRoot().string();
  std::vector<std::string> arguments = {installer.string(), "/i", package.string(), "/qn", "/l*v",
                                        log.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The installer runs in this root whatever the environment names.
  std::vector<std::string> environment = {root};
  for (char** entry = environ; *entry != nullptr; ++entry)
    if (std::string_view(*entry).rfind("VELTA_HOST_ROOT=", 0) != 0) environment.push_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Its output goes to its log; the caller's output stays the step's.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned =
      posix_spawn(&pid, installer.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return msi::ERROR_INSTALL_FAILURE;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return msi::ERROR_INSTALL_FAILURE;
  // The exit status is the installer's result less 1600.
  return WEXITSTATUS(status) == 0 ? ERROR_SUCCESS : 1600u + WEXITSTATUS(status);
}

DWORD InstallProduct(bool from_package) {
  if (from_package) {
    if (auto result = InstallFromPackage()) return *result;
  }
  for (DWORD (*part)() : {RegisterProductServices, WriteInstallRecord, WriteDefaultDataFiles,
                          RecordInstalledProduct}) {
    if (DWORD rc = part(); rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::hostctl
