// The product's package installed, rolled back and removed by velta-msiexec
// in a fresh host root, with the custom actions of pindra.dll.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/msi/install.h"
#include "platform/msi/patches.h"
#include "platform/msi/products.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"
#include "platform/scm/testing/fake_service.h"
#include "settings/settings_ser/qel_settings.h"
#include "settings/store/holders.h"
#include "velta/detail/section_files.h"
#include "velta/detail/storage_api.h"

namespace {

namespace stdfs = std::filesystem;
namespace reg = platform::registry;
namespace scm = platform::scm;

constexpr wchar_t kProductCode[] = L"{63422A3E-731B-442F-BE44-90F905036A64}";
constexpr wchar_t kInstallKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";
constexpr wchar_t kEnvironmentKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment";
constexpr wchar_t kUninstallKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{63422A3E-731B-442F-BE44-"
    L"90F905036A64}";
constexpr wchar_t kNewCode[] = L"{2B7E4C19-8A3D-4F60-9C52-D1E0A7B3F485}";
constexpr char kInstallFolder[] = "Program Files/Lumetrica Lab/Ostrel Agent";
constexpr char kDataFolder[] = "ProgramData/Lumetrica Lab/Ostrel Agent/4.0/Data";

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class MsiexecTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // The machine's own folders.
    for (const char* folder : {"Program Files", "ProgramData", "Windows/System32"})
      stdfs::create_directories(drive_c() / folder);
    // The package's files: the built ones, with the scripted fake service as
    // the main service's program and a stand-in for the connection library.
    source_ = host_root() / "source";
    stdfs::create_directories(source_);
    for (const auto& entry : stdfs::directory_iterator(PACKAGE_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name == "velta.exe" || name == "dorran.dll" || name == "velta.msi") continue;
      stdfs::copy_file(entry.path(), source_ / name);
    }
    stdfs::copy_file(FAKESVC_PATH, source_ / "velta.exe");
    std::ofstream(source_ / "dorran.dll") << "library";
    package_ = stdfs::path(PACKAGE_DIR) / "velta.msi";
  }
  void TearDown() override {
    scm::testing::StopAllServices();
    HostRootTest::TearDown();
  }

  // Runs velta-msiexec with the arguments; the installer's result (the exit
  // status is the result less 1600).
  int Msiexec(const std::string& arguments, const std::string& log = "msiexec.log") {
    const std::string line = std::string(MSIEXEC_PATH) + " " + arguments + " /l*v " +
                             Quote((host_root() / log).string()) + " > /dev/null 2>&1";
    const int status = std::system(line.c_str());
    if (!WIFEXITED(status)) return -1;
    return WEXITSTATUS(status) == 0 ? 0 : 1600 + WEXITSTATUS(status);
  }
  int Install(const std::string& package, const std::string& extra = {}) {
    return Msiexec("/i " + Quote(package) + " SOURCEDIR=" + Quote(source_.string()) + " " + extra);
  }
  std::string Log(const std::string& name = "msiexec.log") {
    std::ifstream in(host_root() / name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Text tables of the rows given per table (the product's table's header, or
  // the one given for a table the product lacks), in files named by prefix.
  std::vector<std::string> Tables(const std::string& prefix,
                                  const std::vector<std::pair<std::string, std::string>>& rows) {
    static const std::map<std::string, std::string> kHeads = {
        {"MsiPatchMetadata", "Company\tProperty\tValue\nS72\ts72\tl0\nMsiPatchMetadata\tCompany\tProperty\n"},
        {"PatchPackage", "PatchId\tMedia_\ns38\ti2\nPatchPackage\tPatchId\n"},
        {"Nelmor", "PatchId\tName\tAttributes\ns38\ts255\tI4\nNelmor\tPatchId\n"}};
    std::vector<std::string> files;
    for (const auto& [table, row] : rows) {
      std::string head;
      if (auto known = kHeads.find(table); known != kHeads.end()) {
        head = known->second;
      } else {
        std::ifstream in(stdfs::path(PACKAGE_TABLES_DIR) / (table + ".idt"));
        std::string line;
        for (int i = 0; i < 3 && std::getline(in, line); ++i) head += line + "\n";
      }
      const stdfs::path file = host_root() / (prefix + "-" + table + ".idt");
      const bool started = stdfs::exists(file);
      std::ofstream(file, std::ios::app) << (started ? "" : head) << row << "\n";
      if (!started) files.push_back(file.string());
    }
    return files;
  }
  std::string Build(const std::string& name, const std::vector<std::string>& files) {
    std::string tables;
    for (const auto& file : files) tables += " " + Quote(file);
    const stdfs::path package = host_root() / name;
    const std::string line =
        std::string(MSIEXEC_PATH) + " /build " + Quote(package.string()) + tables + " 2>&1";
    EXPECT_EQ(std::system(line.c_str()), 0) << line;
    return package.string();
  }
  // A package of the product's tables and the overlay rows given per table.
  std::string OverlayPackage(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::vector<std::string> files;
    for (const auto& entry : stdfs::directory_iterator(PACKAGE_TABLES_DIR))
      files.push_back(entry.path().string());
    const auto overlay = Tables("overlay-" + std::to_string(overlays_), rows);
    files.insert(files.end(), overlay.begin(), overlay.end());
    return Build("overlay-" + std::to_string(overlays_++) + ".msi", files);
  }

  // A newer version of the product: another product code, the same upgrade
  // code, and the overlay rows given.
  std::string NewerPackage(std::vector<std::pair<std::string, std::string>> rows = {}) {
    rows.insert(rows.begin(), {{"Property", "ProductCode\t" + platform::WideToUtf8(kNewCode)},
                               {"Property", "ProductVersion\t3.13.0.1"},
                               {"Upgrade",
                                "{8D2C61B4-3E0A-4F7C-9B15-6A2E4C7D9F03}\t\t3.13.0.1\t\t0\t\t"
                                "PREVIOUSVERSIONSFOUND"}});
    return OverlayPackage(rows);
  }

  static bool KeyExists(const wchar_t* key) {
    HKEY handle = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, reg::KEY_READ, &handle) != ERROR_SUCCESS)
      return false;
    reg::RegCloseKey(handle);
    return true;
  }
  static std::wstring Text(const wchar_t* key, const wchar_t* name) {
    HKEY handle = nullptr;
    std::wstring text;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, reg::KEY_READ, &handle) == ERROR_SUCCESS) {
      reg::QueryStringValue(handle, name, &text);
      reg::RegCloseKey(handle);
    }
    return text;
  }
  static DWORD Dword(const wchar_t* key, const wchar_t* name) {
    HKEY handle = nullptr;
    DWORD value = 0;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, reg::KEY_READ, &handle) == ERROR_SUCCESS) {
      reg::QueryDwordValue(handle, name, &value);
      reg::RegCloseKey(handle);
    }
    return value;
  }
  static bool ProductKnown() {
    DWORD size = 0;
    return platform::msi::MsiGetProductInfoW(kProductCode, platform::msi::INSTALLPROPERTY_VERSIONSTRING,
                                             nullptr, &size) == ERROR_SUCCESS;
  }
  // Everything of the product a machine can show.
  struct Snapshot {
    std::map<std::string, std::string> files;       // path: the content of a file, "/" for a folder
    std::map<std::wstring, std::wstring> services;  // name: program
    bool install_key = false, environment_key = false, uninstall_key = false, product = false;
    std::wstring version;  // of the Install record
    bool cached_package = false;
    bool operator==(const Snapshot&) const = default;
  };
  friend void PrintTo(const Snapshot& s, std::ostream* out) {
    *out << "files:";
    for (const auto& [file, content] : s.files) *out << " " << file << "(" << content.size() << ")";
    *out << " services:";
    for (const auto& [service, program] : s.services)
      *out << " " << platform::WideToUtf8(service) << "=" << platform::WideToUtf8(program);
    *out << " install=" << s.install_key << " environment=" << s.environment_key
         << " uninstall=" << s.uninstall_key << " product=" << s.product
         << " version=" << platform::WideToUtf8(s.version) << " cached=" << s.cached_package;
  }
  Snapshot Take() {
    Snapshot snapshot;
    if (stdfs::exists(drive_c()))
      for (const auto& entry : stdfs::recursive_directory_iterator(drive_c())) {
        if (entry.path().string().find("Windows") != std::string::npos) continue;
        std::string content = "/";
        if (entry.is_regular_file()) {
          content.assign(entry.file_size(), '\0');
          std::ifstream(entry.path(), std::ios::binary)
              .read(content.data(), static_cast<std::streamsize>(content.size()));
        }
        snapshot.files[stdfs::relative(entry.path(), drive_c()).string()] = std::move(content);
      }
    for (const wchar_t* name : {L"velta", L"dorran", L"tiburn"})
      if (auto service = scm::detail::ReadService(name))
        snapshot.services[name] = service->config.lpBinaryPathName;
    snapshot.install_key = KeyExists(kInstallKey);
    snapshot.environment_key = KeyExists(kEnvironmentKey);
    snapshot.uninstall_key = KeyExists(kUninstallKey);
    snapshot.product = ProductKnown();
    snapshot.version = Text(kInstallKey, L"Version");
    snapshot.cached_package = stdfs::exists(drive_c() / "Windows/Installer" /
                                            (platform::WideToUtf8(kProductCode) + ".msi"));
    return snapshot;
  }

  stdfs::path source_;
  stdfs::path package_;
  int overlays_ = 0;
};

TEST_F(MsiexecTest, TheProductInstallsIntoAFreshRootAndItsRemovalLeavesNothing) {
  const Snapshot fresh = Take();
  ASSERT_EQ(Install(package_.string(), "UNLOCK_PASSWORD=Pa55-w0rd"), 0) << Log();

  // Services: the main one from its installed program, the connection one in
  // the service host with its library, the sandbox one.
  const auto velta = scm::detail::ReadService(L"velta");
  ASSERT_TRUE(velta.has_value());
  EXPECT_EQ(velta->config.lpBinaryPathName,
            L"\"C:\\Program Files\\Lumetrica Lab\\Ostrel Agent\\velta.exe\"");
  EXPECT_EQ(velta->config.dwStartType, scm::SERVICE_DEMAND_START);
  EXPECT_EQ(velta->config.lpServiceStartName, L"LocalSystem");
  const auto dorran = scm::detail::ReadService(L"dorran");
  ASSERT_TRUE(dorran.has_value());
  EXPECT_EQ(dorran->config.dwServiceType, scm::SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(dorran->config.lpBinaryPathName, L"%SystemRoot%\\System32\\svchost.exe -k dorran");
  EXPECT_EQ(dorran->service_dll, L"C:\\Program Files\\Lumetrica Lab\\Ostrel Agent\\dorran.dll");
  EXPECT_TRUE(scm::detail::ReadService(L"tiburn").has_value());
  // The Install record, the Environment key the deferred custom action made,
  // the installer's record of the product and its Uninstall entry.
  EXPECT_EQ(Text(kInstallKey, L"Version"), L"3.12.1.399");
  EXPECT_EQ(Text(kInstallKey, L"InstallPlatformType"), L"x64");
  // The installation's id and time, made by SetInstallationArtefacts.
  const std::wstring id = Text(kInstallKey, L"InstallID");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(platform::FormatGuid(*platform::ParseGuid(id), platform::GuidFormat::kPlainLower), id);
  EXPECT_NE(Dword(kInstallKey, L"InstallTime"), 0u);
  EXPECT_TRUE(KeyExists(kEnvironmentKey));
  EXPECT_TRUE(ProductKnown());
  EXPECT_EQ(Text(kUninstallKey, L"UninstallString"), std::wstring(L"MsiExec.exe /X") + kProductCode);
  // Folders and files.
  EXPECT_TRUE(stdfs::is_regular_file(drive_c() / kInstallFolder / "velta.exe"));
  EXPECT_TRUE(stdfs::is_regular_file(drive_c() / kDataFolder / "filters.xsd"));
  EXPECT_TRUE(stdfs::is_regular_file(drive_c() / kDataFolder / "process.include.filters.xml"));
  // The data folder and its settings, tasks and quarantine folders are closed
  // to other accounts by the package's lock permissions (SYSTEM and
  // Administrators only).
  for (const char* folder : {"", "/Settings", "/Tasks", "/Quarantine"}) {
    struct stat status {};
    const stdfs::path path =
        drive_c() / (std::string("ProgramData/Lumetrica Lab/Ostrel Agent/4.0") + folder);
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 077, 0u) << path;
  }
  // The password is a hidden property; the custom actions left no handle open.
  const std::string log = Log();
  EXPECT_EQ(log.find("Pa55-w0rd"), std::string::npos);
  EXPECT_NE(log.find("UNLOCK_PASSWORD = **********"), std::string::npos);
  EXPECT_NE(log.find("Installer handles left open: 0"), std::string::npos);
  EXPECT_NE(log.find("CustomActionData: Entry0*Key=SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment"),
            std::string::npos);

  // Removal by product code, from the cached package.
  ASSERT_EQ(Msiexec("/x " + Quote(platform::WideToUtf8(kProductCode)), "remove.log"), 0)
      << Log("remove.log");
  EXPECT_EQ(Take(), fresh);
  EXPECT_FALSE(stdfs::exists(drive_c() / "Program Files" / "Lumetrica Lab"));
  EXPECT_FALSE(stdfs::exists(drive_c() / "ProgramData" / "Lumetrica Lab"));
  EXPECT_EQ(Msiexec("/x " + Quote(platform::WideToUtf8(kProductCode)), "again.log"), 1605);
}

TEST_F(MsiexecTest, TheMainServiceStartsFromTheInstalledRoot) {
  ASSERT_EQ(Install(package_.string()), 0) << Log();
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager),
            ERROR_SUCCESS);
  scm::ScService service;
  ASSERT_EQ(scm::OpenService(manager, L"velta", scm::SERVICE_ALL_ACCESS, &service), ERROR_SUCCESS);
  ASSERT_EQ(scm::StartService(service, {}), ERROR_SUCCESS);
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_RUNNING));
  scm::ServiceStatus status;
  EXPECT_EQ(scm::ControlService(service, scm::SERVICE_CONTROL_STOP, &status), ERROR_SUCCESS);
  EXPECT_TRUE(scm::testing::WaitForServiceState(L"velta", scm::SERVICE_STOPPED));
}

// A deferred action that fails after the files, values, services, the
// product's registration and a deferred custom action were done: the
// package's rollback action and the undo of every operation put the root
// back as it was, on a fresh root and over an installed product alike.
TEST_F(MsiexecTest, AFailingDeferredActionRollsBackToThePreviousState) {
  const std::string failing = OverlayPackage(
      {{"CustomAction", "ForcedFailure\t3073\tPindraDll\tNoSuchEntryPoint"},
       {"InstallExecuteSequence", "ForcedFailure\tFORCEFAILURE\t6550"}});
  const Snapshot fresh = Take();
  // A library named by a path is none of the installer's folder.
  const std::string elsewhere = OverlayPackage({{"Binary", "PindraDll\t../bin/pindra.dll"}});
  ASSERT_EQ(Install(elsewhere), 1603) << Log();
  EXPECT_NE(Log().find("names no library of the installer's folder"), std::string::npos);
  EXPECT_EQ(Take(), fresh);
  ASSERT_EQ(Install(failing, "FORCEFAILURE=1"), 1603) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("Rollback action"), std::string::npos) << log;
  EXPECT_NE(log.find("RemoveX64RegistryValuesDeferred"), std::string::npos) << log;
  EXPECT_EQ(Take(), fresh);

  // Over the installed product: a repair that fails keeps the installation.
  ASSERT_EQ(Install(failing), 0) << Log();
  std::ofstream(drive_c() / kDataFolder / "process.include.filters.xml") << "changed by a user";
  const Snapshot installed = Take();
  ASSERT_EQ(Install(failing, "FORCEFAILURE=1"), 1603) << Log();
  EXPECT_EQ(Take(), installed);
  // A repair that succeeds keeps the changed document too.
  ASSERT_EQ(Install(failing), 0) << Log();
  std::ifstream kept(drive_c() / kDataFolder / "process.include.filters.xml");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "changed by a user");
}

// A newer version of the product (another product code, the same upgrade
// code) removes the older one first; what the service keeps in the data
// folder (settings, the quarantine) and under the Environment key stays.
TEST_F(MsiexecTest, AnUpgradeReplacesTheOlderProductAndKeepsItsData) {
  ASSERT_EQ(Install(package_.string()), 0) << Log();
  // The installation's id and time found by AppSearch survive a repair and the upgrade.
  HKEY install = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, reg::KEY_ALL_ACCESS, &install),
            ERROR_SUCCESS);
  reg::SetDwordValue(install, L"InstallTime", 1700000000);
  reg::RegCloseKey(install);
  const std::wstring id = Text(kInstallKey, L"InstallID");
  // A program of an older build in the install folder: the repair replaces
  // it (programs are versioned files), unlike a changed rule document.
  const stdfs::path program = drive_c() / kInstallFolder / "velta.exe";
  stdfs::remove(program);
  std::ofstream(program) << "an older build";
  ASSERT_EQ(Install(package_.string()), 0) << Log();
  EXPECT_EQ(Text(kInstallKey, L"InstallID"), id);
  EXPECT_EQ(stdfs::file_size(program), stdfs::file_size(source_ / "velta.exe"));
  const stdfs::path data = drive_c() / "ProgramData/Lumetrica Lab/Ostrel Agent/4.0";
  stdfs::create_directories(data / "Settings");
  stdfs::create_directories(data / "Quarantine");
  std::ofstream(data / "Settings" / "MessageBroker.xml") << "<settings/>";
  std::ofstream(data / "Quarantine" / "quarantine.db") << "objects";
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, reg::KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS);
  reg::SetStringValue(key, L"ServerUuid", L"5f0c7d4e-1111-2222-3333-444455556666");
  reg::RegCloseKey(key);

  ASSERT_EQ(Install(NewerPackage()), 0) << Log();
  EXPECT_NE(Log().find("RemoveExistingProducts: removing " + platform::WideToUtf8(kProductCode)),
            std::string::npos);
  DWORD size = 0;
  EXPECT_EQ(platform::msi::MsiGetProductInfoW(kProductCode,
                                              platform::msi::INSTALLPROPERTY_VERSIONSTRING,
                                              nullptr, &size),
            1605u);
  wchar_t version[32];
  size = 32;
  ASSERT_EQ(platform::msi::MsiGetProductInfoW(kNewCode, platform::msi::INSTALLPROPERTY_VERSIONSTRING,
                                              version, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(version), L"3.13.0.1");
  EXPECT_EQ(Text(kInstallKey, L"Version"), L"3.13.0.1");
  EXPECT_EQ(Text(kInstallKey, L"InstallID"), id);
  EXPECT_EQ(Dword(kInstallKey, L"InstallTime"), 1700000000u);
  EXPECT_TRUE(scm::detail::ReadService(L"velta").has_value());
  EXPECT_TRUE(stdfs::is_regular_file(drive_c() / kInstallFolder / "velta.exe"));
  EXPECT_EQ(Text(kEnvironmentKey, L"ServerUuid"), L"5f0c7d4e-1111-2222-3333-444455556666");
  std::ifstream settings(data / "Settings" / "MessageBroker.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(settings), {}), "<settings/>");
  std::ifstream quarantine(data / "Quarantine" / "quarantine.db");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(quarantine), {}), "objects");
  // The older version's cached package went with it.
  EXPECT_FALSE(stdfs::exists(drive_c() / "Windows/Installer" /
                             (platform::WideToUtf8(kProductCode) + ".msi")));
}

// The package's lock permissions apply to its folders that existed before
// the installation as to those it makes: an existing folder open to every
// account ends closed to other accounts. A rollback gives such a folder back
// its earlier mode and descriptor (none of its own here), and the folders
// the installation made go.
TEST_F(MsiexecTest, LockPermissionsApplyToExistingFoldersAndARollbackGivesTheirModeBack) {
  const stdfs::path settings = drive_c() / "ProgramData/Lumetrica Lab/Ostrel Agent/4.0/Settings";
  stdfs::create_directories(settings);
  std::ofstream(settings / "MessageBroker.xml") << "<settings/>";
  ASSERT_EQ(::chmod(settings.c_str(), 0757), 0);
  struct Folder {
    mode_t mode = 0;
    bool descriptor = false;
  };
  auto look = [](const stdfs::path& folder) {
    struct stat status {};
    EXPECT_EQ(::stat(folder.c_str(), &status), 0) << folder;
    return Folder{status.st_mode & 07777,
                  ::getxattr(folder.c_str(), "user.velta.security", nullptr, 0) >= 0};
  };
  const Folder before = look(settings);
  ASSERT_FALSE(before.descriptor);
  const Snapshot fresh = Take();

  const std::string failing =
      OverlayPackage({{"CustomAction", "ForcedFailure\t3073\tPindraDll\tNoSuchEntryPoint"},
                      {"InstallExecuteSequence", "ForcedFailure\tFORCEFAILURE\t6550"}});
  ASSERT_EQ(Install(failing, "FORCEFAILURE=1"), 1603) << Log();
  const Folder back = look(settings);
  EXPECT_EQ(back.mode, 0757u);
  EXPECT_FALSE(back.descriptor);
  EXPECT_EQ(Take(), fresh);

  ASSERT_EQ(Install(failing), 0) << Log();
  const Folder locked = look(settings);
  EXPECT_EQ(locked.mode & 077, 0u);
  EXPECT_TRUE(locked.descriptor);
  std::ifstream kept(settings / "MessageBroker.xml");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "<settings/>");
}

// What the older version's service leaves in its data folder: its cloud
// section with values of its own, the quarantine section and the quarantine's
// objects, a restored file and a kill chain of the older form.
class UpgradeTest : public MsiexecTest {
 protected:
  using QelHolder = VELTA::Settings::SettingsHolder<VELTA::Settings::QelServiceSettings>;

  void SetUp() override {
    MsiexecTest::SetUp();
    data_ = drive_c() / "ProgramData/Lumetrica Lab/Ostrel Agent/4.0";
  }
  void LeaveServiceData() {
    VELTA::BL::SetProductDataFolderVariable();
    auto holder = std::dynamic_pointer_cast<QelHolder>(VELTA::BL::detail::LoadSettingsFast(3));
    ASSERT_TRUE(holder);
    auto& qel = holder->Get();
    qel.Enable.Local = true;
    qel.Timeout.Local = 42;
    qel.ConfirmTermsAndConditions.Local = true;
    qel.SendStatistics.Local = false;
    qel.UseTkvForUrls.Local = false;
    qel.UseTkvForFiles.Local = false;
    VELTA::BL::detail::SaveSettings(*holder);
    ASSERT_TRUE(VELTA::BL::detail::LoadSettingsFast(16));
    std::ofstream(data_ / "Quarantine" / "quarantine.db") << "objects";
    std::ofstream(data_ / "Quarantine" / "5b1f0c7d.bin") << "a quarantined object";
    stdfs::create_directories(data_ / "Restored");
    std::ofstream(data_ / "Restored" / "report.txt") << "restored";
    stdfs::create_directories(data_ / "Data/killchain/detects");
    std::ofstream(data_ / "Data/killchain/detects/x.json") << "{\"chain\": 1}";
  }
  std::string Read(const stdfs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The quarantine's backup folders left anywhere in the root.
  std::vector<std::string> Backups() {
    std::vector<std::string> found;
    for (const auto& entry : stdfs::recursive_directory_iterator(drive_c()))
      if (entry.path().filename().string().rfind("_QV_VELTA_", 0) == 0)
        found.push_back(entry.path().string());
    return found;
  }

  stdfs::path data_;
};

// The newer package's upgrade: the quarantine's objects are moved aside
// before the older version goes and back into the newer version's folder
// after, the backups deleted once the upgrade succeeded; and the settings the
// older service left are migrated (MigrateSettingsStorage: the cloud
// section's four values, the older kill chains packed).
TEST_F(UpgradeTest, AnUpgradeMigratesTheSettingsAndKeepsTheQuarantine) {
  ASSERT_EQ(Install(package_.string()), 0) << Log();
  ASSERT_NO_FATAL_FAILURE(LeaveServiceData());

  ASSERT_EQ(Install(NewerPackage()), 0) << Log();
  const std::string log = Log();
  const std::string id = platform::WideToUtf8(kNewCode);
  for (const std::string& line : std::vector<std::string>{
           "Deferred action ended: RemoveQuarantine. Return value 1.", "CustomActionData: " + id,
           "RemoveExistingProducts: removing " + platform::WideToUtf8(kProductCode),
           "Deferred action ended: RestoreQuarantine. Return value 1.",
           "Deferred action ended: MigrateSettingsStorage. Return value 1.",
           "Deferred action ended: DeleteQuarantineBackup. Return value 1.", "_QV_VELTA_Store" + id,
           "_QV_VELTA_Restore" + id, "Installer handles left open: 0"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The order of the script: the quarantine goes aside before the older
  // version is removed and comes back after the newer one's folders exist.
  EXPECT_LT(log.find("Deferred action ended: RemoveQuarantine."),
            log.find("RemoveExistingProducts: removing"));
  EXPECT_LT(log.find("Executing op: CreateFolder"),
            log.find("Deferred action ended: RestoreQuarantine."));

  EXPECT_EQ(Read(data_ / "Quarantine" / "quarantine.db"), "objects");
  EXPECT_EQ(Read(data_ / "Quarantine" / "5b1f0c7d.bin"), "a quarantined object");
  EXPECT_EQ(Read(data_ / "Restored" / "report.txt"), "restored");
  struct stat status {};
  ASSERT_EQ(::stat((data_ / "Quarantine").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 077, 0u);  // the newer version's locked folder
  EXPECT_EQ(Backups(), std::vector<std::string>());

  auto holder = std::dynamic_pointer_cast<QelHolder>(VELTA::BL::detail::LoadSettingsFast(3));
  ASSERT_TRUE(holder);
  const auto& qel = holder->Get();
  EXPECT_FALSE(qel.ConfirmTermsAndConditions.Get());
  EXPECT_TRUE(qel.SendStatistics.Get());
  EXPECT_TRUE(qel.UseTkvForUrls.Get());
  EXPECT_TRUE(qel.UseTkvForFiles.Get());
  EXPECT_TRUE(qel.Enable.Get());  // what the migration does not touch stays
  EXPECT_EQ(qel.Timeout.Get(), 42u);
  EXPECT_TRUE(stdfs::is_regular_file(data_ / "Data/killchain/detects/x.zip"));
  EXPECT_FALSE(stdfs::exists(data_ / "Data/killchain/detects/x.json"));
}

// A deferred action of the newer version that fails after the older one was
// removed inside the script: the removal is rolled back with the rest, and
// the older version is installed as it was (files and their contents,
// services, registry, its registration and cached package, the quarantine);
// it can then be removed as usual.
TEST_F(UpgradeTest, AFailedUpgradeLeavesTheOlderVersionAsItWas) {
  ASSERT_EQ(Install(package_.string()), 0) << Log();
  ASSERT_NO_FATAL_FAILURE(LeaveServiceData());
  const Snapshot installed = Take();
  ASSERT_TRUE(installed.product && installed.cached_package);

  const std::string failing =
      NewerPackage({{"CustomAction", "ForcedFailure\t3073\tPindraDll\tNoSuchEntryPoint"},
                    {"InstallExecuteSequence", "ForcedFailure\t\t6550"}});
  ASSERT_EQ(Install(failing), 1603) << Log();
  const std::string log = Log();
  const std::string older = platform::WideToUtf8(kProductCode);
  for (const std::string& line : std::vector<std::string>{
           "RemoveExistingProducts: removing " + older, "Rolling back the removal of " + older,
           "Rollback action ended: RemoveQuarantineRollback. Return value 1.",
           "Installer handles left open: 0", "Installation failed: 1603"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // The older version's removal ran to its end before the failure.
  EXPECT_LT(log.find("UnpublishProduct " + older),
            log.find("Deferred action ended: ForcedFailure"));
  EXPECT_EQ(log.find("Deferred action ended: MigrateSettingsStorage"), std::string::npos);

  EXPECT_EQ(Take(), installed);
  EXPECT_EQ(Backups(), std::vector<std::string>());
  DWORD size = 0;
  EXPECT_EQ(platform::msi::MsiGetProductInfoW(
                kNewCode, platform::msi::INSTALLPROPERTY_VERSIONSTRING, nullptr, &size),
            1605u);
  wchar_t version[32];
  size = 32;
  ASSERT_EQ(platform::msi::MsiGetProductInfoW(
                kProductCode, platform::msi::INSTALLPROPERTY_VERSIONSTRING, version, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(version), L"3.12.1.399");
  const auto velta = scm::detail::ReadService(L"velta");
  ASSERT_TRUE(velta.has_value());
  EXPECT_EQ(velta->config.dwStartType, scm::SERVICE_DEMAND_START);

  // The older version is whole: its removal from the cached package works.
  ASSERT_EQ(Msiexec("/x " + Quote(older), "remove.log"), 0) << Log("remove.log");
  EXPECT_FALSE(ProductKnown());
  EXPECT_FALSE(stdfs::exists(drive_c() / kInstallFolder));
}

// The user's Cancel while a deferred action runs: the installation ends with
// 1602 (exit status 2), the script is rolled back, and the log says so. The
// cancel is taken once: the next installation runs to its end.
TEST_F(MsiexecTest, TheUsersCancelEndsTheInstallationWith1602AndRollsBack) {
  const Snapshot fresh = Take();
  platform::msi::testing::CancelDuringAction(L"WriteX64RegistryValuesDeferred");
  const std::string line = std::string(MSIEXEC_PATH) + " /i " + Quote(package_.string()) +
                           " SOURCEDIR=" + Quote(source_.string()) + " /l*v " +
                           Quote((host_root() / "msiexec.log").string()) + " > /dev/null 2>&1";
  const int status = std::system(line.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  const std::string log = Log();
  for (const char* text :
       {"The user cancelled the installation during WriteX64RegistryValuesDeferred.",
        "Deferred action ended: WriteX64RegistryValuesDeferred. Return value 2.",
        "Installation failed with 1602: rolling back what the script did.",
        "Rollback action ended: WriteX64RegistryValuesRollback. Return value 1.",
        "Rollback op: InstallFile", "Rollback op: CreateFolder"})
    EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
  EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1),
            "Installation was cancelled by the user.\n");
  EXPECT_EQ(Take(), fresh);

  ASSERT_EQ(Install(package_.string()), 0) << Log();
  EXPECT_TRUE(ProductKnown());
}

// A private patch: AnalyzeNelmor finds it new and sets Private, and the
// patch's rows conditioned on it run (a deferred action writes a key); once
// the patch is recorded, applying it again finds it installed and they do not.
TEST_F(MsiexecTest, APrivatePatchRunsAnalyzeNelmorAndItsConditionedRows) {
  constexpr char kPatch[] = "{7C1E5A92-3B4D-4E6F-8A01-92B3C4D5E6F7}";
  constexpr wchar_t kPatchKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\PrivatePatch";
  const std::string patch = Build(
      "private.msp",
      Tables("patch",
             {{"MsiPatchMetadata", "\tTargetProductCode\t" + platform::WideToUtf8(kProductCode)},
              {"PatchPackage", std::string(kPatch) + "\t1"},
              {"Nelmor", "{7c1e5a92-3b4d-4e6f-8a01-92b3c4d5e6f7}\tKB-private\t1"},
              {"Binary", "NelmorDll\tnelmor.dll"},
              {"CustomAction", "AnalyzeNelmor\t1\tNelmorDll\tAnalyzeNelmor"},
              {"CustomAction", "SetPrivatePatchData\t51\tPrivatePatchKey\t"
                               "Entry0*Key=SOFTWARE\\LumetricaLab\\VELTA\\4.0\\PrivatePatch|Root=2"},
              {"CustomAction", "PrivatePatchKey\t3073\tPindraDll\tWriteX64RegistryValuesDeferred"},
              {"InstallExecuteSequence", "AnalyzeNelmor\t\t100"},
              {"InstallExecuteSequence", "SetPrivatePatchData\tPrivate = \"1\"\t5020"},
              {"InstallExecuteSequence", "PrivatePatchKey\tPrivate = \"1\"\t5030"}}));
  // Not installed yet: the patch has no target.
  EXPECT_EQ(Msiexec("/p " + Quote(patch)), 1642);

  ASSERT_EQ(Install(package_.string()), 0) << Log();
  ASSERT_EQ(Msiexec("/p " + Quote(patch) + " SOURCEDIR=" + Quote(source_.string()), "patch.log"), 0)
      << Log("patch.log");
  const std::string log = Log("patch.log");
  EXPECT_NE(log.find("The patch {7c1e5a92-3b4d-4e6f-8a01-92b3c4d5e6f7}:KB-private is private and "
                     "not installed."),
            std::string::npos)
      << log;
  EXPECT_TRUE(KeyExists(kPatchKey));
  const std::wstring code = platform::Utf8ToWide(kPatch);
  EXPECT_EQ(platform::msi::MsiGetPatchInfoExW(code.c_str(), kProductCode, nullptr,
                                              platform::msi::MSIINSTALLCONTEXT_MACHINE, L"State",
                                              nullptr, nullptr),
            ERROR_SUCCESS);

  HKEY root = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0", 0,
                              reg::KEY_ALL_ACCESS, &root),
            ERROR_SUCCESS);
  reg::RegDeleteKey(root, L"PrivatePatch");
  reg::RegCloseKey(root);
  ASSERT_EQ(Msiexec("/p " + Quote(patch) + " SOURCEDIR=" + Quote(source_.string()), "again.log"),
            0)
      << Log("again.log");
  EXPECT_NE(Log("again.log").find("There are no private patches to install."), std::string::npos);
  EXPECT_NE(Log("again.log").find("Skipping action: PrivatePatchKey"), std::string::npos);
  EXPECT_FALSE(KeyExists(kPatchKey));
}

// Text tables that are not tables name their file and line, and no package is left.
TEST_F(MsiexecTest, TablesThatCannotBeReadAreRefusedWithTheirLine) {
  const struct {
    const char* text;
    const char* reason;
  } cases[] = {
      {"A\tB\ns72\n", ":2: not a table"},
      {"A\tB\ns72\ti2\nT\tC\n", ":3: key 'C' is not a column"},
      {"A\tB\ns72\ti2\nT\";x\tA\n", ":3: bad table name"},
      {"A\tB\ns72\tx2\nT\tA\n", ":3: bad column type 'x2'"},
      {"A\tB\ns72\ti2\nT\tA\nk\tseven\n", ":4: 'seven' is not an integer"},
      {"A\tB\ns72\ti2\nT\tA\nk\n", ":4: a row of 1 fields, the table has 2"},
      {"A\tB\ns72\ti2\nT\tA\n\t1\n", ":4: NOT NULL constraint failed"},
  };
  for (const auto& c : cases) {
    const stdfs::path table = host_root() / "T.idt";
    std::ofstream(table, std::ios::trunc) << c.text;
    const stdfs::path package = host_root() / "bad.msi";
    const std::string line = std::string(MSIEXEC_PATH) + " /build " + Quote(package.string()) +
                             " " + Quote(table.string()) + " 2>" +
                             Quote((host_root() / "build.err").string());
    EXPECT_NE(std::system(line.c_str()), 0) << c.text;
    std::ifstream err(host_root() / "build.err");
    const std::string text((std::istreambuf_iterator<char>(err)), {});
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    EXPECT_FALSE(stdfs::exists(package));
  }
}

TEST_F(MsiexecTest, OneInstallationAtATimeAndCommandLineErrors) {
  const stdfs::path lock = host_root() / "run" / "msiexec" / "execute.lock";
  stdfs::create_directories(lock.parent_path());
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  EXPECT_EQ(Install(package_.string()), 1618);
  ::close(fd);
  EXPECT_FALSE(ProductKnown());

  EXPECT_EQ(Msiexec("/i"), 1639);
  EXPECT_EQ(Msiexec("/q /i x.msi"), 1639);
  EXPECT_EQ(Msiexec("/i x.msi 'BAD NAME=1'"), 1639);
  EXPECT_EQ(Msiexec("/i " + Quote((host_root() / "missing.msi").string())), 1619);
  // A package path that leaves the root is no package.
  EXPECT_EQ(Msiexec("/i 'C:\\..\\..\\etc\\passwd'"), 1619);
}

TEST_F(MsiexecTest, AFileTargetOutsideTheRootFailsTheInstallation) {
  // INSTALLDIR through a link that leaves the root.
  stdfs::create_directories(drive_c() / "Program Files");
  const stdfs::path outside = host_root().parent_path() / (host_root().filename().string() + "-out");
  stdfs::create_directories(outside);
  stdfs::create_directory_symlink(outside, drive_c() / "Program Files" / "Lumetrica Lab");
  EXPECT_EQ(Install(package_.string()), 1603) << Log();
  EXPECT_TRUE(stdfs::is_empty(outside));
  EXPECT_FALSE(ProductKnown());
  stdfs::remove_all(outside);
}

// The connector's registration against the network agent's service as the
// service manager runs it (nodrel-host --service): the deferred action
// switches the connector's key on, writes "ConnInstalled" under the agent's
// component key and waits for the agent's answer, which it catches; with no
// agent running it does not wait.
TEST_F(MsiexecTest, TheConnectorIsRegisteredWithTheNetworkAgentHost) {
  constexpr wchar_t kConnector[] = L"SOFTWARE\\LumetricaLab\\Connectors\\Velta";
  constexpr wchar_t kAgent[] = L"SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0";
  // No agent: registered, and nothing waited for.
  ASSERT_EQ(Install(package_.string(), "REGISTERCONNECTOR=1"), 0) << Log();
  EXPECT_EQ(Dword(kConnector, L"Enabled"), 1u);
  EXPECT_NE(Log().find("There is no registry key [SOFTWARE\\LumetricaLab\\Components\\34\\1103\\1.0.0.0]. "
                       "Nothing to do."),
            std::string::npos)
      << Log();
  ASSERT_EQ(Msiexec("/x " + Quote(package_.string()), "remove.log"), 0) << Log("remove.log");

  const stdfs::path folder = drive_c() / "Program Files" / "Lumetrica Nodrel";
  stdfs::create_directories(folder);
  stdfs::create_symlink(NODREL_HOST_PATH, folder / "nodrel-host.exe");
  scm::ScManager manager;
  ASSERT_EQ(scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager), ERROR_SUCCESS);
  scm::QueryServiceConfigW config;
  config.lpBinaryPathName =
      L"\"C:\\Program Files\\Lumetrica Nodrel\\nodrel-host.exe\" --plugin orsalink.dll --service "
      L"--control \"" +
      (host_root() / "run" / "nodrel" / "control").wstring() + L"\"";
  config.lpServiceStartName = L"LocalSystem";
  scm::ScService service;
  ASSERT_EQ(scm::CreateService(manager, L"qvnodrel", config, scm::SERVICE_ALL_ACCESS, &service),
            ERROR_SUCCESS);
  ASSERT_EQ(scm::StartService(service), ERROR_SUCCESS);
  ASSERT_TRUE(scm::testing::WaitForServiceState(L"qvnodrel", scm::SERVICE_RUNNING));
  ASSERT_TRUE(platform::testing::WaitUntil([&] { return KeyExists(kAgent); }));

  ASSERT_EQ(Install(package_.string(), "REGISTERCONNECTOR=1"), 0) << Log();
  EXPECT_EQ(Dword(kConnector, L"Enabled"), 1u);
  const std::string log = Log();
  // The agent's answer may come before the wait is armed (then there is no
  // "Waiting" line) or after it; either way the action sees it.
  EXPECT_NE(log.find("Change has occurred."), std::string::npos) << log;
  EXPECT_EQ(log.find("Timeout."), std::string::npos) << log;
  EXPECT_EQ(Dword(kAgent, L"ConnAnswered"), 1u);
}

}  // namespace
