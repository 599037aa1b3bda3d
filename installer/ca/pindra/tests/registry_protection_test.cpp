// ProtectRegistry over a RegistryPermissions table and the descriptors its
// deferred twin writes on the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/base/text.h"
#include "platform/registry/registry.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;
namespace sec = platform::security;

// Builds a package with a RegistryPermissions table, runs ProtectRegistry on it and reads the
// descriptors back from the keys. The immediate action checks the rows, drops those whose
// condition is false and packs the rest into the data of one deferred action, which does the
// writing. A test therefore creates its keys first, calls Package, then Call, and looks at
// deferred() for the outcome and at the keys for the effect. Create, Security and Owner use the
// 32-bit view unless told otherwise, which matches rules whose X64 column is '0'.
class RegistryProtection : public PindraTest {
 protected:
  // Each row is a complete SQL tuple in the column order Id, Root, Key, X64, Sddl, Recursive,
  // Condition. With no rows the table still exists but is empty.
  void Package(const std::vector<std::string>& rows) {
    std::vector<std::string> statements = {
        "CREATE TABLE RegistryPermissions (Id TEXT PRIMARY KEY, Root TEXT, Key TEXT, X64 TEXT, "
        "Sddl TEXT, Recursive TEXT, Condition TEXT)"};
    for (const auto& row : rows)
      statements.push_back("INSERT INTO RegistryPermissions VALUES " + row);
    OpenPackage("protect", statements);
  }

  // A failed assertion in here ends only this helper, not the test that called it.
  static void Create(const std::wstring& path, REGSAM view = reg::KEY_WOW64_32KEY) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_WRITE | view, &key),
              ERROR_SUCCESS);
    reg::RegCloseKey(key);
  }
  // The owner of the key as a SID text, or "" when it cannot be read.
  static sec::SecurityDescriptor Security(const std::wstring& path,
                                          REGSAM view = reg::KEY_WOW64_32KEY) {
    HKEY key = nullptr;
    sec::SecurityDescriptor descriptor;
    // A key that cannot be opened yields an empty descriptor, which Owner turns into an empty
    // text. A comparison with a real SID then fails instead of reading stale data.
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ | view, &key) != ERROR_SUCCESS)
      return descriptor;
    std::vector<BYTE> bytes(4096);
    // The size goes in as the capacity of the buffer and comes back as the length of the
    // descriptor, which is the length the parser is given.
    DWORD size = static_cast<DWORD>(bytes.size());
    // Only the owner and the DACL are asked for, so the other parts of the returned descriptor say
    // nothing about the key.
    reg::RegGetKeySecurity(key, sec::OWNER_SECURITY_INFORMATION | sec::DACL_SECURITY_INFORMATION,
                           bytes.data(), &size);
    reg::RegCloseKey(key);
    sec::FromSelfRelative(bytes.data(), size, &descriptor);
    return descriptor;
  }
  static std::wstring Owner(const std::wstring& path, REGSAM view = reg::KEY_WOW64_32KEY) {
    const auto descriptor = Security(path, view);
    return descriptor.owner ? sec::ConvertSidToStringSid(*descriptor.owner) : L"";
  }
  static bool Has(const std::vector<std::wstring>& lines, const std::wstring& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::wstring& line) {
      return line.find(text) != std::wstring::npos;
    });
  }
};

TEST_F(RegistryProtection, KeptRulesAreWrittenRecursiveFirstAndMissingKeysDoNotStopTheRest) {
  // One call makes all three levels of the tree, since missing parents are created too.
  Create(L"SOFTWARE\\Velta\\Tree\\Deep\\Deeper");
  Create(L"SOFTWARE\\Velta\\Flat\\Child");
  // Wide exists in the 64-bit view only, so a rule looking in the wrong view would not find it.
  Create(L"SOFTWARE\\Velta\\Wide", reg::KEY_WOW64_64KEY);
  Create(L"SOFTWARE\\Velta\\Skipped");
  // The rows mix the cases: 'a' has an empty condition, which counts as true; 'b' names a key that
  // was not created; 'c' is recursive though it stands after a nonrecursive rule; 'd' is for the
  // 64-bit view; 'e' has a false condition. In the SDDL texts SY is the local system, S-1-5-18,
  // and BU the built-in users, S-1-5-32-545.
  Package({"('a', 'HKLM', 'SOFTWARE\\Velta\\Flat', '0', 'O:SYD:(A;;KA;;;SY)(A;;KR;;;BU)', '0', '')",
           "('b', '2', 'SOFTWARE\\Velta\\Missing', 'true', 'O:SYD:(A;;KA;;;SY)', '0', '1')",
           "('c', 'HKEY_LOCAL_MACHINE', 'SOFTWARE\\Velta\\Tree', '0', 'O:BUD:(A;CI;KA;;;BU)', '1', "
           "'1')",
           "('d', 'HKLM', 'SOFTWARE\\Velta\\Wide', '1', 'O:BUD:(A;;KA;;;BU)', '0', '1')",
           "('e', 'HKLM', 'SOFTWARE\\Velta\\Skipped', '0', 'O:BUD:(A;;KA;;;BU)', '0', '0')"});
  ASSERT_EQ(package_->Call("ProtectRegistry"), 0u);
  EXPECT_TRUE(Has(package_->Log(),
                  L"Permissions for key 'SOFTWARE\\Velta\\Skipped': install condition evaluates "
                  L"to false."));
  EXPECT_TRUE(
      Has(package_->Log(), L"Permission settings for 'SOFTWARE\\Velta\\Skipped' will be skipped."));
  // One deferred action carries all the kept rules; no rollback is scheduled beside it.
  ASSERT_EQ(package_->deferred().size(), 1u);
  const auto& deferred = package_->deferred()[0];
  EXPECT_EQ(deferred.action, L"ProtectRegistryDeferred");
  EXPECT_EQ(deferred.result, 0u);
  // The rule with the false condition is dropped while scheduling, so the deferred action does not
  // see it. Fields in the data are parted by ';', so each ';' inside a descriptor is doubled:
  // "(A;;KA;;;SY)" travels as "(A;;;;KA;;;;;;SY)" and has to be halved again before it is parsed.
  EXPECT_EQ(deferred.data.find(L"Skipped"), std::wstring::npos);
  // The SDDL's ';' survive both records.
  EXPECT_NE(deferred.data.find(L"Sddl=O:SYD:(A;;;;KA;;;;;;SY)"), std::wstring::npos)
      << deferred.data;

  const auto lines = InstallerHost::Texts(deferred.log);
  // Gives the index of the first line with the text, or the number of lines if there is none. A
  // text missing on the left of EXPECT_LT thus fails the comparison.
  const auto at = [&](const std::wstring& text) {
    return std::find_if(
               lines.begin(), lines.end(),
               [&](const std::wstring& line) { return line.find(text) != std::wstring::npos; }) -
           lines.begin();
  };
  // The table lists Flat before Tree, so this order comes from the action and not from the rows.
  // It matters when a single key lies inside a recursive tree: a recursive rule applied later
  // would overwrite the descriptor of that key.
  EXPECT_LT(at(L"Protecting recursive keys..."), at(L"Protecting key 'SOFTWARE\\Velta\\Tree'"));
  EXPECT_LT(at(L"Protecting key 'SOFTWARE\\Velta\\Tree'"), at(L"Protecting nonrecursive keys..."));
  EXPECT_LT(at(L"Protecting nonrecursive keys..."), at(L"Protecting key 'SOFTWARE\\Velta\\Flat'"));
  // A key the installation did not make is skipped, not a failure.
  EXPECT_TRUE(Has(lines, L"The key 'SOFTWARE\\Velta\\Missing' doesn't exist. Skipped."));

  // The recursive rule reaches every level; the flat one only its key.
  const std::wstring users = L"S-1-5-32-545";
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Tree"), users);
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Tree\\Deep"), users);
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Tree\\Deep\\Deeper"), users);
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Flat"), L"S-1-5-18");
  // S-1-5-32-544, the administrators, is the owner these keys have before a rule touches them, so
  // the child was left alone.
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Flat\\Child"), L"S-1-5-32-544");
  const auto flat = Security(L"SOFTWARE\\Velta\\Flat");
  ASSERT_TRUE(flat.dacl.has_value());
  // Exactly the two entries of the rule are there, with none added or left over. The second, "KR",
  // comes back as the KEY_READ mask.
  ASSERT_EQ(flat.dacl->size(), 2u);
  EXPECT_EQ((*flat.dacl)[1].mask, reg::KEY_READ);
  // X64 "1" is the 64-bit view; the rule with "true" looked in the 32-bit one.
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Wide", reg::KEY_WOW64_64KEY), users);
  // Still the initial owner: the rule with the false condition had no effect.
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Skipped"), L"S-1-5-32-544");
}

// A descriptor that does not parse fails the action before any key changes.
TEST_F(RegistryProtection, ARuleWhoseDescriptorDoesNotParseFailsTheActionBeforeAnyChange) {
  Create(L"SOFTWARE\\Velta\\First");
  Create(L"SOFTWARE\\Velta\\Tree\\Child");
  Create(L"SOFTWARE\\Velta\\Next");
  // The broken rule, with the unknown entry type "X", stands between two good ones. First is
  // recursive like Tree and comes before it, so it would already be changed if descriptors were
  // parsed just before each write.
  Package({"('a', 'HKLM', 'SOFTWARE\\Velta\\First', '0', 'O:BUD:(A;;KA;;;BU)', '1', '')",
           "('c', 'HKLM', 'SOFTWARE\\Velta\\Tree', '0', 'O:BUD:(X;;KA;;;BU)', '1', '')",
           "('d', 'HKLM', 'SOFTWARE\\Velta\\Next', '0', 'O:BUD:(A;;KA;;;BU)', '0', '')"});
  // Scheduling succeeds, since the immediate action does not parse the descriptor; the error
  // appears in the deferred result.
  ASSERT_EQ(package_->Call("ProtectRegistry"), 0u);
  ASSERT_EQ(package_->deferred().size(), 1u);
  EXPECT_EQ(package_->deferred()[0].result, 1603u);
  // The code 0x80070538 is ERROR_INVALID_ACL (1336) as an HRESULT. The message names both the
  // descriptor and the key, so the faulty row can be found.
  EXPECT_TRUE(Has(InstallerHost::Texts(package_->deferred()[0].log),
                  L"The descriptor 'O:BUD:(X;;KA;;;BU)' of key 'SOFTWARE\\Velta\\Tree' does not "
                  L"parse! code=0x80070538"));
  // Every key keeps its initial owner, including First and Next, whose own rules are valid.
  for (const wchar_t* key : {L"SOFTWARE\\Velta\\First", L"SOFTWARE\\Velta\\Tree",
                             L"SOFTWARE\\Velta\\Tree\\Child", L"SOFTWARE\\Velta\\Next"})
    EXPECT_EQ(Owner(key), L"S-1-5-32-544") << platform::WideToUtf8(key);
}

// A rule that cannot be applied fails the action; the others still run.
TEST_F(RegistryProtection, ARuleThatCannotBeWrittenFailsTheActionAndTheRestRun) {
  Create(L"SOFTWARE\\Velta\\Tree\\Child");
  Create(L"SOFTWARE\\Velta\\Next");
  // A descriptor without an owner cannot give the key one.
  Package({"('c', 'HKLM', 'SOFTWARE\\Velta\\Tree', '0', 'D:(A;;KA;;;BU)', '1', '')",
           "('d', 'HKLM', 'SOFTWARE\\Velta\\Next', '0', 'O:BUD:(A;;KA;;;BU)', '0', '')"});
  ASSERT_EQ(package_->Call("ProtectRegistry"), 0u);
  ASSERT_EQ(package_->deferred().size(), 1u);
  // "D:(A;;KA;;;BU)" parses, so it passes the check made up front and fails only when applied,
  // with 0x51b, ERROR_INVALID_OWNER. At that point the remaining rules still run and the failure
  // is kept for the result.
  EXPECT_EQ(package_->deferred()[0].result, 1603u);
  EXPECT_TRUE(Has(InstallerHost::Texts(package_->deferred()[0].log),
                  L"Error: Failed to protect key 'SOFTWARE\\Velta\\Tree' code=0x51b"));
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Tree"), L"S-1-5-32-544");
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Next"), L"S-1-5-32-545");

  // Keys the input checks refuse fail the action before anything is written.
  std::vector<std::wstring> log;
  // Registry1 is valid by itself and would make the local system the owner of Next. Since
  // Registry0 names a key directly below the hive, the whole data is refused first, and Next keeps
  // the owner it got from the run above.
  EXPECT_EQ(package_->CallDeferred(
                "ProtectRegistryDeferred",
                L"Registry0*Key=SOFTWARE;Recursive=1;Root=2;Sddl=O:BUD:(A;;;;KA;;;;;;BU);X64=0|"
                L"Registry1*Key=SOFTWARE\\Velta\\Next;Recursive=0;Root=2;Sddl=O:SYD:;X64=0",
                &log),
            1603u);
  EXPECT_TRUE(Has(InstallerHost::Texts(log),
                  L"Refused registry key 'x86:[HKEY_LOCAL_MACHINE\\SOFTWARE]': it is less "
                  L"than two keys below its hive."));
  EXPECT_EQ(Owner(L"SOFTWARE\\Velta\\Next"), L"S-1-5-32-545");
}

TEST_F(RegistryProtection, TablesThatScheduleNothingOrFail) {
  // The first two cases succeed with nothing to do: an empty table, and a single rule whose
  // condition is false. The others fail while the rows are checked: an empty key, a root the
  // action does not know, and a condition that cannot be evaluated. A null text means that no
  // message is looked for.
  const struct {
    std::vector<std::string> rows;
    UINT result;
    const wchar_t* logged;
  } cases[] = {
      {{}, 0, nullptr},
      {{"('a', 'HKLM', 'SOFTWARE\\X', '0', 'O:SY', '0', '0')"}, 0, nullptr},
      {{"('a', 'HKLM', '', '0', 'O:SY', '0', '')"}, 1603, L"Error: Registry key cannot be empty!"},
      {{"('a', '-1', 'SOFTWARE\\X', '0', 'O:SY', '0', '')"}, 1603, L"Unknown registry root '-1'!"},
      {{"('a', 'HKLM', 'SOFTWARE\\X', '0', 'O:SY', '0', '((')"},
       1603,
       L"RegistryPermissions validation failed: Bad condition for key 'SOFTWARE\\X'!"},
  };
  for (const auto& c : cases) {
    Package(c.rows);
    EXPECT_EQ(package_->Call("ProtectRegistry"), c.result);
    // Holds for the failures as well: a table with a bad row schedules no deferred action.
    EXPECT_TRUE(package_->deferred().empty());
    if (c.logged) {
      EXPECT_TRUE(Has(package_->Log(), c.logged)) << platform::WideToUtf8(c.logged);
    }
    // The package is closed before the next round opens another under the same name.
    package_.reset();
  }
}

TEST_F(RegistryProtection, DeferredDataThatDoesNotParseFailsTheAction) {
  Package({});
  // Data that is present but malformed is an error, while empty data simply means that there are
  // no rules to apply.
  EXPECT_EQ(package_->CallDeferred("ProtectRegistryDeferred", L"Registry0*Root=9;;Key=X"), 1603u);
  EXPECT_EQ(package_->CallDeferred("ProtectRegistryDeferred", L""), 0u);
}

}  // namespace
}  // namespace installer::testing

namespace installer::testing {
namespace {

// Windows 7 and later apply the lock-permissions table themselves.
TEST_F(PindraTest, AccessControlActionsHaveNothingToDoOnWindows10) {
  for (const char* action :
       {"ProcessMsiLockPermissions", "ConfigurePathAclDeferred", "ConfigureRegistryAclDeferred"}) {
    std::vector<std::wstring> log;
    // The data describes a lock, yet the actions return 0 and log that they have nothing to do, so
    // an installation is not stopped by them.
    EXPECT_EQ(host_->CallDeferred(action, L"Lock0*Path=C:\\x|Sddl=D:", &log), 0u) << action;
    const auto texts = InstallerHost::Texts(log);
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::wstring& line) {
      return line.find(L"This action is not designed for this Operating System! Nothing to do.") !=
             std::wstring::npos;
    })) << action;
  }
}

}  // namespace
}  // namespace installer::testing
