// AnalyzeNelmor run by the installer host on patch packages.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "installer/ca/pindra/testing/installer_host.h"
#include "nelmor/testing/nelmor_library.h"
#include "platform/base/host_state.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/msi/install.h"
#include "platform/msi/patches.h"

namespace nelmor::testing {
namespace {

namespace msi = platform::msi;
using installer::testing::InstallerHost;

constexpr const wchar_t* kProduct = L"{63422A3E-731B-442F-BE44-90F905036A64}";
constexpr const wchar_t* kFix1 = L"{11111111-2222-3333-4444-555555555555}";
// Letters in this code let a test change its case; a code of digits alone could not show that case
// is ignored.
constexpr const wchar_t* kFix2 = L"{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";
constexpr const wchar_t* kFix3 = L"{33333333-2222-3333-4444-555555555555}";

const std::string kPatchPackage =
    "CREATE TABLE PatchPackage (PatchId TEXT PRIMARY KEY, Media_ INTEGER)";
const std::string kNelmor =
    "CREATE TABLE Nelmor (PatchId TEXT PRIMARY KEY, Name TEXT, Attributes INTEGER)";

// The scopes a line is written in, outermost first.
const std::wstring kAction = L"AnalyzeNelmor: ";
// Each prefix extends one defined above it, so the definitions must stay in this order. The texts
// repeat the names the library passes to ScopedLogger; a renamed scope there needs the same change
// here.
const std::wstring kPrivate = kAction + L"setup::patch::DoPatchesContainPrivate: ";
const std::wstring kNew = kPrivate + L"setup::patch::GetNewPatches: ";
const std::wstring kPackageRow = kNew + L"setup::table::PatchPackageReader::Fetch: ";
const std::wstring kInstalled = kNew + L"setup::patch::IsPatchInstalled: ";
// Nested under kPrivate and not kNew, because the Nelmor table is read after GetNewPatches has
// returned.
const std::wstring kNelmorRow = kPrivate + L"setup::table::NelmorReader::Fetch: ";

// Holds one loaded library for the whole test and one installer session at a time. host_ stays
// null until Package is called, so Package must come before Analyze, Logged or any use of host_.
class AnalyzeNelmor : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    library_ = std::make_unique<NelmorLibrary>();
  }
  void TearDown() override {
    // Reverse order of setup: the session goes first, then the library, and the host root last,
    // since the package file behind the session lies in it.
    host_.reset();
    library_.reset();
    HostRootTest::TearDown();
  }

  // A patch package for the product, built from its tables' statements.
  void Package(const std::vector<std::string>& statements) {
    // The earlier session ends before the next package is created; the counter gives each package
    // its own file, patch1.msp, then patch2.msp, so no old table is met again.
    host_.reset();
    const auto file = host_root() / ("patch" + std::to_string(++packages_) + ".msp");
    msi::host::CreateDatabase(file, statements);
    host_ = std::make_unique<InstallerHost>(file);
    host_->SetProperty(L"ProductCode", kProduct);
  }
  UINT Analyze() { return library_->Call("AnalyzeNelmor", host_->session()); }
  // Compares whole lines, so the expected text needs every scope prefix but not the installer
  // log's head, which Log() leaves out.
  bool Logged(const std::wstring& line) const {
    const auto log = host_->Log();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  std::unique_ptr<NelmorLibrary> library_;
  std::unique_ptr<InstallerHost> host_;
  int packages_ = 0;
};

TEST_F(AnalyzeNelmor, IsTheLibrarysOnlyExport) {
  EXPECT_TRUE(library_->Exports("AnalyzeNelmor"));
  // The helpers are looked up by their mangled symbols, since a plain C++ name would not be found
  // even if the function were exported. A changed signature changes the symbol, and this list has
  // to follow it.
  for (
      const char* helper :
      {"_ZN5setup5patch13GetNewPatchesB5cxx11EjRN7logging4ILogE",
       "_ZN5setup5patch16IsPatchInstalledERKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEEES8_"
       "RN7logging4ILogE",
       "_ZN10MsiSupport7Utility11SetPropertyEjRKNSt7__cxx1112basic_stringIwSt11char_traitsIwESaIwEE"
       "ES8_"}) {
    EXPECT_FALSE(library_->Exports(helper)) << helper;
  }
}

// The whole log of one run: every scope nests under the action, rows are
// taken in table order, patch codes are formatted and compared without case,
// and the first private new patch ends the search.
TEST_F(AnalyzeNelmor, FindsTheFirstPrivatePatchNotYetInstalled) {
  // Fix 1 comes first in Nelmor but is installed, Fix 2 is new and has attributes 3, whose bit 0
  // is set, and Fix 3 would also qualify but comes after the match.
  Package({kPatchPackage, kNelmor,
           "INSERT INTO PatchPackage VALUES ('{33333333-2222-3333-4444-555555555555}', 1), "
           "('[FIX2]', 2), ('{11111111-2222-3333-4444-555555555555}', 3)",
           "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1), "
           "('{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}', 'Hotfix 2', 3), "
           "('{33333333-2222-3333-4444-555555555555}', 'Hotfix 3', 1)"});
  // The package row holds [FIX2], which Format replaces with this value while the table is read,
  // so it must be set before Analyze.
  host_->SetProperty(L"FIX2", kFix2);
  // Fix 2 and Fix 3 are absent from this list, so the installer does not know them for the product
  // and they count as new.
  msi::testing::SetPatches(kProduct, {{kFix1, msi::MSIPATCHSTATE_APPLIED, {}}});

  EXPECT_EQ(Analyze(), 0u);
  EXPECT_EQ(host_->Property(L"Private"), L"1");
  const std::wstring fix1(kFix1), fix2(kFix2), fix3(kFix3);
  // The Nelmor row spells the code in lower case and the log shows it as the row has it, although
  // it matched the upper-case code.
  const std::wstring fix2_lower = L"{aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee}";
  // Each table is read to its end before its rows are used: the package rows come before the first
  // installed check, and Hotfix 3 is read although the search stops at Hotfix 2 and never judges
  // it.
  const std::vector<std::wstring> expected = {
      kAction + L"Enter",
      kPrivate + L"Enter",
      kNew + L"Enter",
      kPackageRow + L"Enter",
      kPackageRow + L"The patch row '" + fix3 + L"' details was successfully read.",
      kPackageRow + L"Exit",
      kPackageRow + L"Enter",
      kPackageRow + L"The patch row '" + fix2 + L"' details was successfully read.",
      kPackageRow + L"Exit",
      kPackageRow + L"Enter",
      kPackageRow + L"The patch row '" + fix1 + L"' details was successfully read.",
      kPackageRow + L"Exit",
      kInstalled + L"Enter",
      kInstalled + L"Patch ' " + fix3 + L"' is not installed.",
      kInstalled + L"Exit",
      kInstalled + L"Enter",
      kInstalled + L"Patch ' " + fix2 + L"' is not installed.",
      kInstalled + L"Exit",
      kInstalled + L"Enter",
      kInstalled + L"Patch ' " + fix1 + L"' is installed.",
      kInstalled + L"Exit",
      kNew + L"Exit",
      kNelmorRow + L"Enter",
      kNelmorRow + L"The patch row 'Hotfix 1' details was successfully read.",
      kNelmorRow + L"Exit",
      kNelmorRow + L"Enter",
      kNelmorRow + L"The patch row 'Hotfix 2' details was successfully read.",
      kNelmorRow + L"Exit",
      kNelmorRow + L"Enter",
      kNelmorRow + L"The patch row 'Hotfix 3' details was successfully read.",
      kNelmorRow + L"Exit",
      kPrivate + L"The patch " + fix1 + L":Hotfix 1 is private.",
      kPrivate + L"The patch " + fix2_lower + L":Hotfix 2 is private.",
      kPrivate + L"The patch " + fix2_lower + L":Hotfix 2 is private and not installed.",
      kPrivate + L"Exit",
      kAction + L"Exit",
  };
  EXPECT_EQ(host_->Log(), expected);
  // Every line carries the installer log's head: "(pid:tid) [hh:mm:ss:mmm]: ".
  for (const std::wstring& line : msi::host::LogLines(host_->session()))
    EXPECT_EQ(line.front(), L'(') << line;
}

TEST_F(AnalyzeNelmor, SetsPrivateOnlyForAPrivatePatchTheProductLacks) {
  // One package row for Fix 1, shared by all cases except the one without a PatchPackage table.
  const std::string both_tables_rows =
      "INSERT INTO PatchPackage VALUES ('{11111111-2222-3333-4444-555555555555}', 1)";
  // Attributes 2 has bit 0 clear and a null cell reads as 0, so both are public. In the last case
  // the Nelmor code ends with a blank, 39 characters against 38, and is not the same code.
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    // The product's applied patches; none: the product is not installed.
    std::optional<std::vector<msi::testing::PatchEntry>> installed;
    const wchar_t* expected;
    std::vector<std::wstring> logged;
    // Lines that must be absent; the case without PatchPackage uses this to show that a private
    // row alone is not reported as a patch to install.
    std::vector<std::wstring> not_logged;
  } cases[] = {
      {"no Nelmor table",
       {kPatchPackage, both_tables_rows},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kPrivate + L"setup::table::TableReader::DoesTableExist: There is no 'Nelmor' table.",
        kPrivate + L"There are no private patches to install."},
       {}},
      {"no PatchPackage table",
       {kNelmor,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1)"},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kNew + L"setup::table::TableReader::DoesTableExist: There is no 'PatchPackage' table.",
        kPrivate + L"The patch " + kFix1 + L":Hotfix 1 is private.",
        kPrivate + L"There are no private patches to install."},
       {kPrivate + L"The patch " + kFix1 + L":Hotfix 1 is private and not installed."}},
      {"private patch already installed",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1)"},
       std::vector<msi::testing::PatchEntry>{{kFix1, msi::MSIPATCHSTATE_APPLIED, {}}},
       L"",
       {kInstalled + L"Patch ' " + kFix1 + L"' is installed.",
        kPrivate + L"There are no private patches to install."},
       {}},
      {"superseded private patch counts as installed",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1)"},
       std::vector<msi::testing::PatchEntry>{{kFix1, msi::MSIPATCHSTATE_SUPERSEDED, {}}},
       L"",
       {kInstalled + L"Patch ' " + kFix1 + L"' is installed."},
       {}},
      {"product not installed: every patch is new",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1)"},
       std::nullopt,
       L"1",
       {kInstalled + L"Product '" + kProduct + L"' is not installed.",
        kPrivate + L"The patch " + kFix1 + L":Hotfix 1 is private and not installed."},
       {}},
      {"public new patch",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 2)"},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kInstalled + L"Patch ' " + kFix1 + L"' is not installed.",
        kPrivate + L"The patch " + kFix1 + L":Hotfix 1 is public.",
        kPrivate + L"There are no private patches to install."},
       {}},
      {"null attributes read as public",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', NULL)"},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kPrivate + L"The patch " + kFix1 + L":Hotfix 1 is public."},
       {}},
      {"private patch the package does not carry; names are not formatted",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{33333333-2222-3333-4444-555555555555}', 'Hotfix [3]', 1)"},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kPrivate + L"The patch " + kFix3 + L":Hotfix [3] is private.",
        kPrivate + L"There are no private patches to install."},
       {}},
      {"codes of different length never match",
       {kPatchPackage, kNelmor, both_tables_rows,
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555} ', 'Hotfix 1', 1)"},
       std::vector<msi::testing::PatchEntry>{},
       L"",
       {kPrivate + L"There are no private patches to install."},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package(c.statements);
    // An empty list and no list differ: with an empty list the product is installed and the patch
    // unknown, without one the product itself is unknown. Every round sets the state anew, so no
    // case depends on the one before.
    if (c.installed) {
      msi::testing::SetPatches(kProduct, *c.installed);
    } else {
      msi::testing::RemoveProduct(kProduct);
    }
    // A value left from before is replaced, also by the empty text.
    host_->SetProperty(L"Private", L"stale");
    EXPECT_EQ(Analyze(), 0u);
    EXPECT_EQ(host_->Property(L"Private"), c.expected);
    for (const std::wstring& line : c.logged) EXPECT_TRUE(Logged(line)) << line;
    for (const std::wstring& line : c.not_logged) EXPECT_FALSE(Logged(line)) << line;
    EXPECT_EQ(host_->Log().back(), kAction + L"Exit");
  }
}

TEST_F(AnalyzeNelmor, AnUnreadablePatchStateIsAWarningAndNotANewPatch) {
  // Both Nelmor rows are private, so Private would become 1 if either failed check counted as a
  // new patch.
  Package({kPatchPackage, kNelmor,
           "INSERT INTO PatchPackage VALUES ('{11111111-2222-3333-4444-555555555555}', 1), "
           "('not-a-code', 2)",
           "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1', 1), "
           "('not-a-code', 'Broken', 1)"});
  // The installer's record of the product is damaged.
  const auto path = msi::testing::PatchListPath(kProduct);
  // No SetPatches call precedes this, so the folder is made by hand before the damaged list is put
  // in it.
  ASSERT_TRUE(platform::CreateStateFolder(path.parent_path(), platform::kOwnerOnlyFolderMode));
  ASSERT_TRUE(platform::ReplaceStateFile(path, "State=1\n", platform::kOwnerOnlyFileMode));

  EXPECT_EQ(Analyze(), 0u);
  EXPECT_EQ(host_->Property(L"Private"), L"");
  // Each failing patch gets its own warning. The low half of the code is the Win32 error: 0x64a is
  // 1610, ERROR_BAD_CONFIGURATION, for the damaged record, and 0x57 is 87,
  // ERROR_INVALID_PARAMETER, for the code that is no GUID.
  EXPECT_TRUE(Logged(kNew + L"Warning: Failed to get patch state. code=0x8007064a"));
  EXPECT_TRUE(Logged(kNew + L"Warning: Failed to get patch state. code=0x80070057"));
  EXPECT_TRUE(Logged(kPrivate + L"There are no private patches to install."));
}

TEST_F(AnalyzeNelmor, AnUnreadableTableIsLoggedAndLeavesPrivateAlone) {
  // The table with the missing column has one row in each case, because the column is looked up in
  // Fetch, which an empty table would never reach.
  struct Case {
    const char* name;
    std::vector<std::string> statements;
    std::wstring error;
  } cases[] = {
      {"Nelmor without Attributes",
       {kPatchPackage, "CREATE TABLE Nelmor (PatchId TEXT PRIMARY KEY, Name TEXT)",
        "INSERT INTO Nelmor VALUES ('{11111111-2222-3333-4444-555555555555}', 'Hotfix 1')"},
       L"There is no column 'Attributes' in table 'Nelmor'. code=0x80070057"},
      {"PatchPackage without PatchId",
       {"CREATE TABLE PatchPackage (Patch TEXT PRIMARY KEY, Media_ INTEGER)",
        "INSERT INTO PatchPackage VALUES ('{11111111-2222-3333-4444-555555555555}', 1)", kNelmor},
       L"There is no column 'PatchId' in table 'PatchPackage'. code=0x80070057"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Package(c.statements);
    msi::testing::SetPatches(kProduct, {});
    // Starts as 1, so the check below can tell an untouched property from one set to the empty
    // text. The exception leaves before SetProperty is reached.
    host_->SetProperty(L"Private", L"1");
    EXPECT_EQ(Analyze(), 0u);
    EXPECT_EQ(host_->Property(L"Private"), L"1");
    // The error reaches the action's own handler, after every scope closed.
    const auto log = host_->Log();
    // Guards the unsigned size() - 2 below, which would wrap for a shorter log.
    ASSERT_GE(log.size(), 2u);
    // The handler logs while the action's scope is still open, so its Exit line follows the error.
    EXPECT_EQ(log[log.size() - 2], kAction + L"Error: " + c.error);
    EXPECT_EQ(log.back(), kAction + L"Exit");
    EXPECT_TRUE(Logged(kPrivate + L"Exit"));
  }
}

}  // namespace
}  // namespace nelmor::testing
