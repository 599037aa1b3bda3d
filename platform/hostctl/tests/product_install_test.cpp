// The product as its installation leaves a machine, laid by `hostctl init`:
// the services the service checks and secures, its Install record, the data
// folder's rule documents and schemas, the installer's record of the product
// and the demo images. A second init, as a repair, keeps what the root has.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/file.h"
#include "platform/hostctl/demo_images.h"
#include "platform/hostctl/product_install.h"
#include "platform/hostctl/steps.h"
#include "platform/msi/patches.h"
#include "platform/msi/products.h"
#include "platform/registry/registry.h"
#include "platform/scm/service_database.h"
#include "platform/scm/service_store.h"

namespace platform::hostctl {
namespace {

namespace reg = platform::registry;

constexpr wchar_t kInstallKey[] = L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install";

class ProductInstallTest : public platform::testing::HostRootTest {
 protected:
  void Init(const Arguments& args = {}) {
    std::ostringstream log;
    ASSERT_EQ(RunVerb("init", args, log), ERROR_SUCCESS) << log.str();
    EXPECT_NE(log.str().find("init: product done"), std::string::npos) << log.str();
  }
  static std::wstring InstallText(const wchar_t* name) {
    HKEY key = nullptr;
    std::wstring text;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, reg::KEY_READ, &key) ==
        ERROR_SUCCESS) {
      reg::QueryStringValue(key, name, &text);
      reg::RegCloseKey(key);
    }
    return text;
  }
  static std::string FileText(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    if (platform::fs::ReadFileBytes(path, &bytes) != ERROR_SUCCESS) return {};
    return std::string(bytes.begin(), bytes.end());
  }
};

TEST_F(ProductInstallTest, InitRegistersTheThreeServicesStartedOnDemand) {
  Init();
  for (const wchar_t* name : {L"velta", L"tiburn", L"dorran"}) {
    SCOPED_TRACE(WideToUtf8(name));
    const auto record = scm::detail::ReadService(name);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->config.dwStartType, scm::SERVICE_DEMAND_START);
    EXPECT_EQ(record->config.lpServiceStartName, L"LocalSystem");
  }
  EXPECT_EQ(scm::detail::ReadService(L"velta")->config.dwServiceType,
            scm::SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(scm::detail::ReadService(L"dorran")->config.dwServiceType,
            scm::SERVICE_WIN32_SHARE_PROCESS);
  EXPECT_EQ(scm::detail::ReadService(L"dorran")->config.lpBinaryPathName,
            L"%SystemRoot%\\System32\\svchost.exe -k dorran");
}

TEST_F(ProductInstallTest, InstallRecordHasTheVersionAndKeepsItsIdAcrossARepair) {
  Init();
  EXPECT_EQ(InstallText(L"Version"), kProductVersion);
  const std::wstring id = InstallText(L"InstallID");
  // The service parses it as the RPC run time writes a UUID: lower case, no braces.
  ASSERT_EQ(id.size(), 36u);
  ASSERT_TRUE(ParseGuid(id).has_value());
  EXPECT_EQ(FormatGuid(*ParseGuid(id), GuidFormat::kPlainLower), id);
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, kInstallKey, 0, reg::KEY_READ, &key),
            ERROR_SUCCESS);
  DWORD time = 0;
  EXPECT_EQ(reg::QueryDwordValue(key, L"InstallTime", &time), ERROR_SUCCESS);
  EXPECT_GT(time, 0u);
  reg::RegCloseKey(key);

  std::ostringstream log;
  ASSERT_EQ(RunVerb("install-product", {}, log), ERROR_SUCCESS) << log.str();
  EXPECT_EQ(InstallText(L"InstallID"), id);
}

TEST_F(ProductInstallTest, DataFolderHoldsTheRuleDocumentsAndSchemasAndKeepsChangedOnes) {
  Init();
  const std::wstring data = std::wstring(kProductDataFolder) + L"\\Data\\";
  EXPECT_NE(FileText(data + L"filters.xsd").find("<xs:element name=\"Filters\""),
            std::string::npos);
  EXPECT_NE(FileText(data + L"wel.xsd").find("xs:schema"), std::string::npos);
  for (const wchar_t* name : {L"process.include.filters.xml", L"process.exclude.filters.xml",
                              L"logonsession.include.filters.xml", L"detects.exclude.filters.xml"})
    EXPECT_NE(FileText(data + name).find("<Filters>"), std::string::npos) << WideToUtf8(name);
  for (const wchar_t* name : {L"wel.filters.xml", L"mdr.wel.filters.xml"})
    EXPECT_NE(FileText(data + name).find("<Events>"), std::string::npos) << WideToUtf8(name);

  const std::string mine = "<?xml version=\"1.0\"?>\n<Filters><Process/></Filters>\n";
  ASSERT_EQ(
      platform::fs::WriteFileBytes(data + L"process.include.filters.xml", mine.data(), mine.size()),
      ERROR_SUCCESS);
  std::ostringstream log;
  ASSERT_EQ(RunVerb("install-product", {}, log), ERROR_SUCCESS) << log.str();
  EXPECT_EQ(FileText(data + L"process.include.filters.xml"), mine);
}

TEST_F(ProductInstallTest, InstallerKnowsTheProductWithoutPatches) {
  Init();
  wchar_t version[32] = {};
  DWORD size = 32;
  ASSERT_EQ(msi::MsiGetProductInfoW(std::wstring(kProductCode).c_str(),
                                    msi::INSTALLPROPERTY_VERSIONSTRING, version, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(std::wstring(version), kProductVersion);
  std::wstring patch, transforms;
  EXPECT_EQ(msi::MsiEnumPatches(kProductCode, 0, &patch, &transforms), ERROR_NO_MORE_ITEMS);
}

TEST_F(ProductInstallTest, DemoImagesArePeImages) {
  Init();
  for (const wchar_t* name : {L"demo64.exe", L"demo32.exe", L"demo64.dll"}) {
    const std::string bytes = FileText(std::wstring(kDemoFolder) + L"\\" + name);
    EXPECT_EQ(bytes.substr(0, 2), "MZ") << WideToUtf8(name);
  }
}

// Where the tree has built the package and the installer host beside the
// programs, init installs the package through them: the root holds the
// programs as copies, and what only an installation leaves (the Uninstall
// entry, the Environment key, the cached package); install-product is then a
// repair that keeps the installation's id. The package's programs here are
// stand-ins.
TEST_F(ProductInstallTest, InitRunsTheProductsPackageWhereTheTreeHasBuiltIt) {
  namespace stdfs = std::filesystem;
  const stdfs::path programs = host_root() / "programs";
  stdfs::create_directories(programs / "velta-package");
  stdfs::create_symlink(MSIEXEC_PATH, programs / "velta-msiexec");
  stdfs::create_symlink(PINDRA_PATH, programs / "pindra.dll");
  for (const auto& entry : stdfs::directory_iterator(PACKAGE_DIR)) {
    const std::string name = entry.path().filename().string();
    if (name != "velta.exe" && name != "dorran.dll")
      stdfs::copy_file(entry.path(), programs / "velta-package" / name);
  }
  std::ofstream(programs / "velta-package" / "velta.exe") << "the service";
  std::ofstream(programs / "velta-package" / "dorran.dll") << "the connection library";
  scm::testing::SetProgramDir(programs);
  struct ProgramDirBack {
    ~ProgramDirBack() { scm::testing::SetProgramDir({}); }
  } back;
  Init({"--package"});
  const stdfs::path installed = drive_c() / "Program Files/Lumetrica Lab/Ostrel Agent";
  EXPECT_FALSE(stdfs::is_symlink(installed / "velta.exe"));
  EXPECT_EQ(FileText(L"C:\\Program Files\\Lumetrica Lab\\Ostrel Agent\\velta.exe"), "the service");
  EXPECT_EQ(FileText(L"C:\\Program Files\\Lumetrica Lab\\Ostrel Agent\\dorran.dll"),
            "the connection library");
  for (const wchar_t* key : {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\"
                             L"{63422A3E-731B-442F-BE44-90F905036A64}",
                             L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Environment"}) {
    HKEY handle = nullptr;
    EXPECT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, key, 0, reg::KEY_READ, &handle), ERROR_SUCCESS)
        << WideToUtf8(key);
    reg::RegCloseKey(handle);
  }
  EXPECT_TRUE(stdfs::is_regular_file(drive_c() / "Windows/Installer" /
                                     (WideToUtf8(kProductCode) + ".msi")));
  const std::string log = [&] {
    std::ifstream in(host_root() / "run/msiexec/hostctl-install.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_NE(log.find("Installation completed successfully."), std::string::npos) << log;

  const std::wstring id = InstallText(L"InstallID");
  std::ostringstream out;
  ASSERT_EQ(RunVerb("install-product", {}, out), ERROR_SUCCESS) << out.str();
  EXPECT_EQ(InstallText(L"InstallID"), id);
}

}  // namespace
}  // namespace platform::hostctl
