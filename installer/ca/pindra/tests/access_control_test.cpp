// The access-control actions over a package's MsiLockPermissionsEx table:
// what the immediate action schedules, and the owners, groups and DACLs the
// deferred twins leave on folders, files and registry keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/global_memory.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/file_security.h"
#include "platform/security/sid.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;
namespace sec = platform::security;

// The library applies the table itself only where the installer does not:
// before Windows 7. The host plays Windows Vista for these cases.
class AccessControl : public PindraTest {
 protected:
  // The version is set before the base SetUp and cleared after the base TearDown, so it holds for
  // the fixture's whole life.
  void SetUp() override {
    ::setenv("VELTA_OS_VERSION", "6.0.6002", 1);
    PindraTest::SetUp();
  }
  void TearDown() override {
    PindraTest::TearDown();
    ::unsetenv("VELTA_OS_VERSION");
  }

  // Opens a package database whose tables the tests share and fills MsiLockPermissionsEx from
  // locks. Each lock is a whole SQL value list, pasted into the statement as it is: key, object,
  // table, SDDL text, condition. A quote inside a value must be doubled, as in 'r1'' UNION ...'.
  void Package(const std::vector<std::string>& locks, const std::vector<std::string>& extra = {}) {
    // The registry rows r1 and r3 name the same key and differ in Root: the tests expect 2 to be
    // HKEY_LOCAL_MACHINE and -1 to be refused.
    std::vector<std::string> statements = {
        "CREATE TABLE MsiLockPermissionsEx (MsiLockPermissionsEx TEXT PRIMARY KEY, LockObject "
        "TEXT, `Table` TEXT, SDDLText TEXT, Condition TEXT)",
        "CREATE TABLE Component (Component TEXT PRIMARY KEY, ComponentId TEXT, Directory_ TEXT)",
        "INSERT INTO Component VALUES ('Main', '{1}', 'APPDIR'), ('Old', '{2}', 'APPDIR')",
        "CREATE TABLE CreateFolder (Directory_ TEXT, Component_ TEXT)",
        "INSERT INTO CreateFolder VALUES ('APPDIR', 'Main'), ('DATADIR', 'Main'), "
        "('GONEDIR', 'Main'), ('OLDDIR', 'Old'), ('OLDDIR', 'Main')",
        "CREATE TABLE File (File TEXT PRIMARY KEY, Component_ TEXT, FileName TEXT)",
        "INSERT INTO File VALUES ('f1', 'Main', 'APP~1.EXE|app.exe')",
        "CREATE TABLE Registry (Registry TEXT PRIMARY KEY, Root INTEGER, Key TEXT, Name TEXT, "
        "Value TEXT, Component_ TEXT)",
        "INSERT INTO Registry VALUES ('r1', 2, 'SOFTWARE\\Velta', NULL, NULL, 'Main'), "
        "('r2', 2, 'SOFTWARE\\Velta\\Wide', NULL, NULL, 'Main'), "
        "('r3', -1, 'SOFTWARE\\Velta', NULL, NULL, 'Main')",
        "CREATE TABLE ServiceInstall (ServiceInstall TEXT PRIMARY KEY, Name TEXT, Component_ TEXT)",
        "INSERT INTO ServiceInstall VALUES ('s1', 'velta', 'Main')"};
    for (const auto& row : locks)
      statements.push_back("INSERT INTO MsiLockPermissionsEx VALUES " + row);
    statements.insert(statements.end(), extra.begin(), extra.end());
    OpenPackage("locks", statements);
    // The lock rows name Directory keys; these properties turn them into paths, and the trailing
    // backslash is still there in the scheduled data.
    package_->SetProperty(L"APPDIR", L"C:\\App\\");
    package_->SetProperty(L"DATADIR", L"C:\\App\\Data\\");
    package_->SetProperty(L"GONEDIR", L"C:\\Gone\\");
    package_->SetProperty(L"OLDDIR", L"C:\\Old\\");
    // One property per kind of object names the deferred action to schedule. Folders and files
    // share an export, so the tests tell them apart by their place in deferred().
    package_->SetProperty(L"MsiLockPermissions_Action_DirectoryAcl", L"ConfigurePathAclDeferred");
    package_->SetProperty(L"MsiLockPermissions_Action_FileAclAction", L"ConfigurePathAclDeferred");
    package_->SetProperty(L"MsiLockPermissions_Action_RegistryAcl",
                          L"ConfigureRegistryAclDeferred");
    package_->SetProperty(L"MsiLockPermissions_Action_ServiceAclAction",
                          L"ConfigureServiceAclDeferred");
    msi::host::SetComponentState(package_->session(), L"Main", msi::INSTALLSTATE_ABSENT,
                                 msi::INSTALLSTATE_LOCAL);
    msi::host::SetComponentState(package_->session(), L"Old", msi::INSTALLSTATE_LOCAL,
                                 msi::INSTALLSTATE_ABSENT);
  }

  // A failed read returns an empty descriptor and does not fail the test by itself, so callers
  // check that dacl or owner has a value before they rely on it.
  static sec::SecurityDescriptor FileSecurity(const std::wstring& path) {
    void* block = nullptr;
    sec::SecurityDescriptor descriptor;
    constexpr DWORD kAll = sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION |
                           sec::DACL_SECURITY_INFORMATION;
    if (sec::GetNamedSecurityInfoW(path.c_str(), sec::SE_FILE_OBJECT, kAll, nullptr, nullptr,
                                   nullptr, nullptr, &block) != ERROR_SUCCESS)
      return descriptor;
    sec::FromSelfRelative(static_cast<const BYTE*>(block), sec::SelfRelativeLength(block),
                          &descriptor);
    platform::LocalFree(block);
    return descriptor;
  }
  // view picks the 32-bit or 64-bit side of the registry. A key that cannot be opened there gives
  // an empty descriptor, as in FileSecurity.
  static sec::SecurityDescriptor KeySecurity(const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    sec::SecurityDescriptor descriptor;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ | view, &key) != ERROR_SUCCESS)
      return descriptor;
    std::vector<BYTE> bytes(4096);
    DWORD size = static_cast<DWORD>(bytes.size());
    reg::RegGetKeySecurity(key,
                           sec::OWNER_SECURITY_INFORMATION | sec::GROUP_SECURITY_INFORMATION |
                               sec::DACL_SECURITY_INFORMATION,
                           bytes.data(), &size);
    reg::RegCloseKey(key);
    sec::FromSelfRelative(bytes.data(), size, &descriptor);
    return descriptor;
  }
  // Returns nothing because ASSERT_EQ needs a void function; a failed assertion leaves this
  // helper, not the calling test.
  static void CreateKey(const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_WRITE | view, &key),
              ERROR_SUCCESS);
    reg::RegCloseKey(key);
  }
  static bool Has(const std::vector<std::wstring>& lines, const std::wstring& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(text) != std::wstring::npos;
    });
  }

  bool Logged(const std::wstring& text) const { return Has(package_->Log(), text); }
};

// Follows seven lock rows from the table to the objects. l1 and l2 are folders with the child
// listed first, l3 is a file and l4 a key. l5 names the folder OLDDIR, l6 a file that is not in
// the File table, and l7 has a false condition; these three must leave no trace in the scheduled
// data.
TEST_F(AccessControl, FoldersFilesAndKeysGetTheirDescriptorsParentsFirst) {
  std::filesystem::create_directories(drive_c() / "App" / "Data");
  std::ofstream(drive_c() / "App" / "app.exe") << "x";
  // The key is made in the 32-bit view, which is where the deferred registry action looks.
  CreateKey(L"SOFTWARE\\Velta", reg::KEY_WOW64_32KEY);
  Package({"('l1', 'DATADIR', 'CreateFolder', 'D:(A;OICI;FA;;;BA)', '')",
           "('l2', 'APPDIR', 'CreateFolder', 'O:BAG:BUD:(A;OICI;FA;;;SY)(A;OICI;FR;;;BU)', '1')",
           "('l3', 'f1', 'File', 'G:BAD:(A;;FA;;;SY)', 'NOT Installed')",
           "('l4', 'r1', 'Registry', 'G:BUD:(A;CI;KA;;;SY)(A;CI;KR;;;BU)', '')",
           "('l5', 'OLDDIR', 'CreateFolder', 'D:(A;;FA;;;WD)', '')",
           "('l6', 'missing', 'File', 'D:(A;;FA;;;WD)', '')",
           "('l7', 'APPDIR', 'CreateFolder', 'D:(A;;FA;;;WD)', '0')"});
  ASSERT_EQ(package_->Call("ProcessMsiLockPermissions"), 0u);
  EXPECT_TRUE(Logged(L"Condition evaluates to true (l1)."));
  EXPECT_TRUE(Logged(L"Condition evaluates to false (l7)."));
  EXPECT_TRUE(Logged(L"No services to configure ACL."));

  const auto& deferred = package_->deferred();
  // There is one deferred run per kind of object, not per lock: folders, then files, then registry
  // keys. Services have no lock here and schedule nothing.
  ASSERT_EQ(deferred.size(), 3u);
  // C:\App comes before C:\App\Data; the removed component's folder is absent.
  EXPECT_EQ(deferred[0].action, L"ConfigurePathAclDeferred");
  const std::wstring& folders = deferred[0].data;
  // The closing '|' is part of the search, so the first path cannot match at the start of
  // "C:\App\Data\".
  EXPECT_LT(folders.find(L"Path=C:\\App\\|"), folders.find(L"Path=C:\\App\\Data\\|")) << folders;
  EXPECT_EQ(folders.find(L"Old"), std::wstring::npos);
  EXPECT_EQ(folders.find(L"Lock2"), std::wstring::npos);
  // Since ';' separates locks in this data, each ';' inside the SDDL text is written twice:
  // "(A;;FA;;;SY)" becomes "(A;;;;FA;;;;;;SY)".
  EXPECT_EQ(deferred[1].data, L"Lock0*Path=C:\\App\\app.exe|Sddl=G:BAD:(A;;;;FA;;;;;;SY)");
  EXPECT_EQ(deferred[2].action, L"ConfigureRegistryAclDeferred");
  EXPECT_EQ(deferred[2].data,
            L"Lock0*Key=SOFTWARE\\Velta|Root=2|Sddl=G:BUD:(A;;CI;;KA;;;;;;SY)(A;;CI;;KR;;;;;;BU)");
  for (const auto& d : deferred) EXPECT_EQ(d.result, 0u) << platform::WideToUtf8(d.action);

  // Each object is owned by the installing account (SYSTEM here), then
  // carries the group and DACL of its text.
  const auto app = FileSecurity(L"C:\\App");
  // l2 asks for O:BA, so finding SYSTEM here shows that the owner is not taken from the text.
  EXPECT_EQ(app.owner, sec::LocalSystemSid());
  EXPECT_EQ(app.group, sec::BuiltinUsersSid());
  ASSERT_TRUE(app.dacl.has_value());
  ASSERT_EQ(app.dacl->size(), 2u);
  // The second entry is l2's (A;OICI;FR;;;BU); this is the mask its FR stands for on a file
  // object.
  EXPECT_EQ((*app.dacl)[1].mask, 0x120089u);
  const auto data = FileSecurity(L"C:\\App\\Data");
  ASSERT_TRUE(data.dacl.has_value());
  // l1 has one entry, and one is what must be found, although the entries set on C:\App are marked
  // for inheritance by OICI.
  ASSERT_EQ(data.dacl->size(), 1u);
  EXPECT_EQ((*data.dacl)[0].sid, sec::BuiltinAdministratorsSid());
  // A text with a DACL part only warns about the group and applies the DACL.
  EXPECT_TRUE(Has(InstallerHost::Texts(deferred[0].log),
                  L"Warning: Failed to get group from descriptor 'D:(A;OICI;FA;;;BA)'"));
  EXPECT_TRUE(Has(InstallerHost::Texts(deferred[0].log),
                  L"The sd 'D:(A;OICI;FA;;;BA)' was successfully applied to \"C:\\App\\Data\\\"."));
  const auto exe = FileSecurity(L"C:\\App\\app.exe");
  EXPECT_EQ(exe.group, sec::BuiltinAdministratorsSid());

  const auto key = KeySecurity(L"SOFTWARE\\Velta", reg::KEY_WOW64_32KEY);
  EXPECT_EQ(key.owner, sec::LocalSystemSid());
  ASSERT_TRUE(key.dacl.has_value());
  ASSERT_EQ(key.dacl->size(), 2u);
  EXPECT_EQ((*key.dacl)[0].mask, reg::KEY_ALL_ACCESS);
  EXPECT_EQ((*key.dacl)[1].mask, reg::KEY_READ);
}

// Runs the immediate action over tables it must refuse. A case is a set of lock rows, a text the
// log must hold and the number of deferred runs still expected.
TEST_F(AccessControl, ImmediateFailures) {
  const struct {
    std::vector<std::string> locks;
    const wchar_t* logged;
    // The folder lock in the second case is scheduled before the service lock fails, so its count
    // is 1; the other cases fail with nothing scheduled.
    size_t scheduled;
  } cases[] = {
      {{"('s', 's1', 'ServiceInstall', 'D:(A;;GA;;;SY)', '')"},
       L"Configuring service ACL not implemented! code=0x80004001",
       0},
      {{"('a', 'APPDIR', 'CreateFolder', 'D:(A;;FA;;;SY)', '')",
        "('s', 's1', 'ServiceInstall', 'D:(A;;GA;;;SY)', '')"},
       L"Configuring service ACL not implemented!",
       1},
      {{"('x', 'r1', 'registry', 'D:', '')"},
       L"Error: Unknown table 'registry'! code=0x8007000d",
       0},
      {{"('x', 'r3', 'Registry', 'D:', '')"}, L"Unknown registry root '-1'!", 0},
      {{"('bad', 'r1', 'Registry', 'D:', '((')"},
       L"MsiLockPermissionsEx validation failed: Bad condition for lock object record 'bad'!",
       0},
      // A lock object is a key of its table, bound to the reader's query: one
      // with a quote is refused before a view opens, whatever it would select.
      {{"('q', 'APPDIR'' OR ''1''=''1', 'CreateFolder', 'D:(A;;FA;;;SY)', '')"},
       L"The value for column 'Directory_' is not a key of a package table. code=0x8007000d",
       0},
      {{"('u', 'r1'' UNION SELECT name, type, sql, tbl_name, name, name FROM sqlite_master "
        "WHERE ''1''=''1', 'Registry', 'D:', '')"},
       L"The value for column 'Registry' is not a key of a package table. code=0x8007000d",
       0},
  };
  std::filesystem::create_directories(drive_c() / "App");
  for (const auto& c : cases) {
    Package(c.locks);
    EXPECT_EQ(package_->Call("ProcessMsiLockPermissions"), 1603u);
    EXPECT_TRUE(Logged(c.logged)) << platform::WideToUtf8(c.logged);
    EXPECT_EQ(package_->deferred().size(), c.scheduled);
    package_.reset();
  }
  Package({"('s', 's1', 'ServiceInstall', 'D:(A;;GA;;;SY)', '')"});
  package_->Call("ProcessMsiLockPermissions");
  // The service lock fails again, but the other three kinds are gone through first and each logs
  // that it has nothing to do.
  EXPECT_TRUE(Logged(L"No directories to configure ACL."));
  EXPECT_TRUE(Logged(L"No files to configure ACL."));
  EXPECT_TRUE(Logged(L"No registry keys to configure ACL."));

  Package({});
  // No lock needs the registry action in this package, yet an empty name for it is still an error.
  package_->SetProperty(L"MsiLockPermissions_Action_RegistryAcl", L"");
  EXPECT_EQ(package_->Call("ProcessMsiLockPermissions"), 1603u);
  EXPECT_TRUE(Logged(L"The property 'MsiLockPermissions_Action_RegistryAcl' is empty!"));
}

TEST_F(AccessControl, DeferredPathsSkipWhatIsGoneAndStopAtABadDescriptor) {
  Package({});
  EXPECT_EQ(package_->Call("ConfigurePathAclDeferred"), 1603u);
  EXPECT_TRUE(Logged(L"This action must only be called as deferred!"));

  std::filesystem::create_directories(drive_c() / "One");
  std::filesystem::create_directories(drive_c() / "Two");
  const auto two_before = FileSecurity(L"C:\\Two");
  std::vector<std::wstring> log;
  // The data has the form the immediate action schedules, with a single ';' between locks and a
  // doubled one inside the SDDL. Lock0 has no folder and is skipped, Lock1 is applied, and Lock2
  // has an entry type Z that cannot be parsed, which ends the run with 1926.
  const UINT result = package_->CallDeferred(
      "ConfigurePathAclDeferred",
      L"Lock0*Path=C:\\Gone|Sddl=D:(A;;;;FA;;;;;;SY);Lock1*Path=C:\\One|Sddl=D:(A;;;;FA;;;;;;BU);"
      L"Lock2*Path=C:\\Two|Sddl=D:(Z;;;;FA;;;;;;BU)",
      &log);
  EXPECT_EQ(result, 1926u);
  const auto lines = InstallerHost::Texts(log);
  EXPECT_TRUE(Has(lines, L"The path \"C:\\Gone\" doesn't exist!"));
  ASSERT_TRUE(FileSecurity(L"C:\\One").dacl.has_value());
  // Lock1 stays applied after Lock2 fails: the locks before a bad descriptor are not undone.
  EXPECT_EQ(FileSecurity(L"C:\\One").dacl->at(0).sid, sec::BuiltinUsersSid());
  // The error record carries the HRESULT as a signed number and the path.
  EXPECT_TRUE(Has(lines, L"1: 1926 2: -2147023560 3: C:\\Two"));
  // The descriptor is read before anything changes: owner and DACL stay.
  EXPECT_EQ(FileSecurity(L"C:\\Two"), two_before);
}

// A user who may write where a locked folder will be makes it a junction to
// a folder of its choice: the action refuses it before changing anything.
TEST_F(AccessControl, AJunctionAtALockedFolderLeavesItsTargetAsItWas) {
  std::filesystem::create_directories(drive_c() / "Target");
  std::ofstream(drive_c() / "Target" / "secret.txt") << "x";
  std::filesystem::create_directories(drive_c() / "Plain");
  std::filesystem::create_directory_symlink(drive_c() / "Target", drive_c() / "App");
  const auto before = FileSecurity(L"C:\\Target");
  const auto file_before = FileSecurity(L"C:\\Target\\secret.txt");
  // Two failed reads would compare equal as empty descriptors, so this makes sure that the
  // comparison below means something.
  ASSERT_TRUE(before.owner.has_value());

  Package({"('l2', 'APPDIR', 'CreateFolder', 'O:BAG:BUD:(A;OICI;FA;;;WD)', '')"});
  ASSERT_EQ(package_->Call("ProcessMsiLockPermissions"), 0u);
  ASSERT_EQ(package_->deferred().size(), 1u);
  EXPECT_EQ(package_->deferred()[0].result, 1603u);
  EXPECT_TRUE(Has(InstallerHost::Texts(package_->deferred()[0].log),
                  L"Error: Refused path to lock 'C:\\App\\': a link or reparse point is on its "
                  L"way ('C:\\App')."));
  EXPECT_EQ(FileSecurity(L"C:\\Target"), before);
  EXPECT_EQ(FileSecurity(L"C:\\Target\\secret.txt"), file_before);

  // One refused path among several: nothing is changed, not even the ones before it.
  const auto plain = FileSecurity(L"C:\\Plain");
  std::vector<std::wstring> log;
  // C:\Plain is a good path and comes first, so its unchanged descriptor shows that the paths are
  // checked before the first one is applied. A bad descriptor is different: it stops the run after
  // earlier locks have taken effect.
  EXPECT_EQ(package_->CallDeferred("ConfigurePathAclDeferred",
                                   L"Lock0*Path=C:\\Plain|Sddl=D:(A;;;;FA;;;;;;WD);"
                                   L"Lock1*Path=C:\\App\\secret.txt|Sddl=D:(A;;;;FA;;;;;;WD);"
                                   L"Lock2*Path=C:\\Windows|Sddl=D:(A;;;;FA;;;;;;WD)",
                                   &log),
            1603u);
  EXPECT_EQ(FileSecurity(L"C:\\Plain"), plain);
  EXPECT_EQ(FileSecurity(L"C:\\Target\\secret.txt"), file_before);
  // A network path, the Windows folder, and the same folder reached through "..", which a check of
  // the text's beginning would miss.
  for (const wchar_t* refused :
       {L"Lock0*Path=\\\\server\\share|Sddl=D:", L"Lock0*Path=C:\\Windows|Sddl=D:",
        L"Lock0*Path=C:\\Plain\\..\\Windows|Sddl=D:"}) {
    log.clear();
    EXPECT_EQ(package_->CallDeferred("ConfigurePathAclDeferred", refused, &log), 1603u);
    EXPECT_TRUE(Has(InstallerHost::Texts(log), L"Error: Refused path to lock '"))
        << platform::WideToUtf8(refused);
  }
  // A key must lie at least two keys below its hive.
  log.clear();
  EXPECT_EQ(package_->CallDeferred("ConfigureRegistryAclDeferred",
                                   L"Lock0*Key=SOFTWARE|Root=2|Sddl=D:(A;;;;KA;;;;;;WD)", &log),
            1603u);
  EXPECT_TRUE(Has(InstallerHost::Texts(log),
                  L"Error: Refused registry key 'x86:[HKEY_LOCAL_MACHINE\\SOFTWARE]'"));
}

// Root=2 is looked up in the 32-bit view, shown as x86 in the log. A key that exists in the 64-bit
// view alone is therefore reported as absent, and the run goes on and returns 0.
TEST_F(AccessControl, DeferredKeysInAnotherViewAreNotFoundAndServicesAreNotDone) {
  CreateKey(L"SOFTWARE\\Velta\\Wide", reg::KEY_WOW64_64KEY);
  CreateKey(L"SOFTWARE\\Velta\\Narrow", reg::KEY_WOW64_32KEY);
  Package({});
  std::vector<std::wstring> log;
  EXPECT_EQ(
      package_->CallDeferred("ConfigureRegistryAclDeferred",
                             L"Lock0*Key=SOFTWARE\\Velta\\Wide|Root=2|Sddl=D:(A;;;;KA;;;;;;BU);"
                             L"Lock1*Key=SOFTWARE\\Velta\\Narrow|Root=2|Sddl=D:(A;;;;KA;;;;;;BU)",
                             &log),
      0u);
  EXPECT_TRUE(Has(InstallerHost::Texts(log),
                  L"The key x86:[HKEY_LOCAL_MACHINE\\SOFTWARE\\Velta\\Wide] doesn't exist!"));
  // Locking would have made SYSTEM the owner, as it does for Narrow below, so Administrators as
  // owner shows the key was left alone.
  EXPECT_EQ(KeySecurity(L"SOFTWARE\\Velta\\Wide", reg::KEY_WOW64_64KEY).owner,
            sec::BuiltinAdministratorsSid());
  const auto narrow = KeySecurity(L"SOFTWARE\\Velta\\Narrow", reg::KEY_WOW64_32KEY);
  EXPECT_EQ(narrow.owner, sec::LocalSystemSid());
  ASSERT_TRUE(narrow.dacl.has_value());
  EXPECT_EQ(narrow.dacl->at(0).sid, sec::BuiltinUsersSid());

  // This export fails even with empty data, so the result does not depend on a lock being present.
  EXPECT_EQ(package_->CallDeferred("ConfigureServiceAclDeferred", L"", &log), 1603u);
  EXPECT_TRUE(Has(InstallerHost::Texts(log), L"Not implemented!"));
}

}  // namespace
}  // namespace installer::testing
