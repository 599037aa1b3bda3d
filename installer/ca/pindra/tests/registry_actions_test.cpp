// The registry removal actions and the 64-bit registry values of the
// RegistryX64 table, scheduled and run as the installer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "installer/ca/pindra/tests/pindra_fixture.h"
#include "platform/registry/registry.h"

namespace installer::testing {
namespace {

namespace msi = platform::msi;
namespace reg = platform::registry;

// Runs the 64-bit registry actions against a small package and checks what they leave in the
// registry. Immediate actions go through Call: they read the RegistryX64 table and the component
// states and schedule deferred twins, whose data and results are then found in deferred().
// CallDeferred skips that half and hands a deferred action its data text directly. Tests of the
// table use registry_, the host opened on the package built in SetUp; the test of the
// script-driven removals uses host_ from the base fixture. Component states and properties have to
// be set before Call, because the scheduling reads them.
class RegistryActions : public PindraTest {
 protected:
  void SetUp() override {
    PindraTest::SetUp();
    // Each row stands for one way of reading Name and Value. '##hash' stands for the text "#hash",
    // '#%' marks an expandable string, '#42' a DWORD and '[ProductName]' a property to be
    // formatted. With a NULL value, '+' creates the key on installation, '-' deletes it with its
    // subkeys on removal, and an ordinary name writes nothing. Row r8 belongs to a component that
    // no test gives a state, so it shows whether rows are filtered by component.
    msi::host::CreateDatabase(
        host_root() / "registry.msi",
        {"CREATE TABLE RegistryX64 (Registry TEXT PRIMARY KEY, Root INTEGER, Key TEXT, Name TEXT, "
         "Value TEXT, Component_ TEXT)",
         "INSERT INTO RegistryX64 VALUES "
         "('r1', 2, 'SOFTWARE\\Velta', 'Text', '##hash', 'Main'),"
         "('r2', 2, 'SOFTWARE\\Velta', 'Path', '#%%ProgramData%\\Velta', 'Main'),"
         "('r3', 2, 'SOFTWARE\\Velta', 'Count', '#42', 'Main'),"
         "('r4', 2, 'SOFTWARE\\Velta', 'Product', '[ProductName]', 'Main'),"
         "('r5', 2, 'SOFTWARE\\Velta\\Plus', '+', NULL, 'Main'),"
         "('r6', 2, 'SOFTWARE\\Velta\\Minus', '-', NULL, 'Main'),"
         "('r7', 2, 'SOFTWARE\\Velta\\Skipped', 'Name', NULL, 'Main'),"
         "('r8', 2, 'SOFTWARE\\Other', 'X', 'y', 'Untouched')"});
    registry_ = std::make_unique<InstallerHost>(host_root() / "registry.msi");
    // Row r4 is formatted from this property, so it has to be set before the action is called.
    registry_->SetProperty(L"ProductName", L"Velta Agent");
  }
  void TearDown() override {
    // The host is released before the base fixture is torn down, since its database lies under
    // host_root().
    registry_.reset();
    PindraTest::TearDown();
  }

  // The view flag decides which half of the registry is looked at, so the same path can exist for
  // one flag and not for the other. Any failure to open counts as absent, not just a missing key.
  static bool KeyExists(const std::wstring& path, REGSAM view) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_READ | view, &key) != ERROR_SUCCESS)
      return false;
    reg::RegCloseKey(key);
    return true;
  }
  // The second argument is the name of a value, not its data: Create(L"SOFTWARE\\Velta", L"Count")
  // stores the text "v" under Count. When it is empty only the key is made. Missing parent keys
  // are created on the way, and everything goes into the 64-bit view.
  static void Create(const std::wstring& path, const std::wstring& value = {}) {
    HKEY key = nullptr;
    reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, reg::KEY_WRITE | reg::KEY_WOW64_64KEY, &key);
    if (!value.empty()) reg::SetStringValue(key, value, L"v");
    reg::RegCloseKey(key);
  }

  std::unique_ptr<InstallerHost> registry_;
};

TEST_F(RegistryActions, InstalledComponentsGetTheirValuesInThe64BitView) {
  // Going from absent to local means the component is being installed, which is what makes its
  // rows eligible. 'Untouched' gets no such state, and its key is expected to be missing at the
  // end.
  msi::host::SetComponentState(registry_->session(), L"Main", msi::INSTALLSTATE_ABSENT,
                               msi::INSTALLSTATE_LOCAL);
  EXPECT_EQ(registry_->Call("WriteX64RegistryValues"), 0u);
  const auto& deferred = registry_->deferred();
  // The rollback action is scheduled ahead of the action it undoes, as Windows Installer requires.
  // Nothing fails here, so it is not run and keeps ERROR_FUNCTION_NOT_CALLED. Both carry the same
  // data, so the rollback knows the same entries as the write.
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_EQ(deferred[0].action, L"WriteX64RegistryValuesRollback");
  EXPECT_EQ(deferred[0].result, msi::ERROR_FUNCTION_NOT_CALLED);
  EXPECT_EQ(deferred[1].action, L"WriteX64RegistryValuesDeferred");
  EXPECT_EQ(deferred[1].data, deferred[0].data);
  EXPECT_EQ(deferred[1].result, 0u);

  HKEY key = nullptr;
  // An assertion rather than an expectation, because the reads below need the handle.
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta", 0,
                              reg::KEY_READ | reg::KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  std::wstring text;
  DWORD type = 0;
  std::vector<BYTE> bytes;
  // One '#' is dropped from '##hash' and the rest is text, so it is not taken for a number.
  reg::QueryStringValue(key, L"Text", &text);
  EXPECT_EQ(text, L"#hash");
  // The raw read is there for the type: '#%%ProgramData%\Velta' loses its '#%' prefix and is
  // stored unexpanded as REG_EXPAND_SZ, which the text read after it confirms.
  reg::QueryBinaryValue(key, L"Path", &bytes, &type);
  EXPECT_EQ(type, reg::REG_EXPAND_SZ);
  reg::QueryStringValue(key, L"Path", &text);
  EXPECT_EQ(text, L"%ProgramData%\\Velta");
  DWORD count = 0;
  EXPECT_EQ(reg::QueryDwordValue(key, L"Count", &count), ERROR_SUCCESS);
  EXPECT_EQ(count, 42u);
  reg::QueryStringValue(key, L"Product", &text);
  EXPECT_EQ(text, L"Velta Agent");
  reg::RegCloseKey(key);
  // Of the three rows without a value, only '+' leaves a key behind on installation.
  EXPECT_TRUE(KeyExists(L"SOFTWARE\\Velta\\Plus", reg::KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Velta\\Minus", reg::KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Velta\\Skipped", reg::KEY_WOW64_64KEY));
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Other", reg::KEY_WOW64_64KEY));
  // The same path must be missing from the 32-bit view, or the writes were redirected there.
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Velta", reg::KEY_WOW64_32KEY));
}

TEST_F(RegistryActions, DeferredWritesStopAtAValueTheyCannotParse) {
  std::vector<std::wstring> log;
  // The data is a list of entries "Entry<n>*" with fields parted by '|'; Root=2 is
  // HKEY_LOCAL_MACHINE. '#' announces a number, and "4a2" is not one, so the action fails instead
  // of storing 4 or the plain text.
  EXPECT_EQ(registry_->CallDeferred("WriteX64RegistryValuesDeferred",
                                    L"Entry0*Key=SOFTWARE\\V|Name=N|Root=2|Value=#4a2", &log),
            msi::ERROR_INSTALL_FAILURE);
  // "[~]" is the installer's separator for multi-string values. Such a value is refused with a
  // message of its own, not written as ordinary text.
  EXPECT_EQ(registry_->CallDeferred("WriteX64RegistryValuesDeferred",
                                    L"Entry0*Key=SOFTWARE\\V|Name=N|Root=2|Value=a[~]b", &log),
            msi::ERROR_INSTALL_FAILURE);
  bool reported = false;
  for (const auto& line : log)
    reported |= line.find(L"MultiString RegistryValue not implemented!") != std::wstring::npos;
  EXPECT_TRUE(reported);
}

// A value that is not written fails the action; the others are still written.
TEST_F(RegistryActions, AFailedWriteFailsTheDeferredActionAndTheRestAreWritten) {
  // A value name longer than the registry takes is not written.
  const std::wstring long_name(16384, L'n');
  std::vector<std::wstring> log;
  // Entry0 has a name of 16384 characters, one more than the 16383 the registry allows, so the
  // write returns 0x57 (ERROR_INVALID_PARAMETER). The bad entry comes first on purpose of the
  // check: Entry1 can only be written if the loop goes on after a failure, while the result still
  // remembers it.
  const UINT result = registry_->CallDeferred(
      "WriteX64RegistryValuesDeferred",
      L"Entry0*Key=SOFTWARE\\Denied|Name=" + long_name +
          L"|Root=2|Value=a;Entry1*Key=SOFTWARE\\Open|Name=N|Root=2|Value=b",
      &log);
  EXPECT_EQ(result, msi::ERROR_INSTALL_FAILURE);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::wstring& line) {
    return line.find(L"Error: RegSetValueExW failed. code=0x57") != std::wstring::npos;
  }));
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Open", 0,
                              reg::KEY_READ | reg::KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  std::wstring text;
  EXPECT_EQ(reg::QueryStringValue(key, L"N", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, L"b");
  reg::RegCloseKey(key);

  // Keys the input checks refuse are refused before anything is written.
  for (const char* action : {"WriteX64RegistryValuesDeferred", "RemoveX64RegistryValuesDeferred"}) {
    // Cleared for each action, so that the refusal logged by the first cannot satisfy the check on
    // the second.
    log.clear();
    // Entry0 is acceptable and Entry1 is not, as "SOFTWARE" is a single key below the hive. If
    // entries were checked one at a time while writing, M would already be stored when Entry1 is
    // refused.
    EXPECT_EQ(
        registry_->CallDeferred(
            action, L"Entry0*Key=SOFTWARE\\Open|Name=M|Root=2|Value=c;Entry1*Key=SOFTWARE|Root=2",
            &log),
        msi::ERROR_INSTALL_FAILURE);
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::wstring& line) {
      return line.find(L"Refused registry key 'x64:[HKEY_LOCAL_MACHINE\\SOFTWARE]'") !=
             std::wstring::npos;
    })) << action;
  }
  ASSERT_EQ(reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Open", 0,
                              reg::KEY_READ | reg::KEY_WOW64_64KEY, &key),
            ERROR_SUCCESS);
  // M is missing, so the refusal of Entry1 came before the write of Entry0.
  EXPECT_EQ(reg::QueryStringValue(key, L"M", &text), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  reg::RegCloseKey(key);
}

TEST_F(RegistryActions, RemovedComponentsLoseTheirValuesAndKeys) {
  // Count holds the text "v" here, not the 42 of the table: removal goes by the value's name and
  // does not compare its data.
  Create(L"SOFTWARE\\Velta", L"Count");
  // Two levels lie below Minus, so deleting the key works only if its subkeys are deleted first.
  Create(L"SOFTWARE\\Velta\\Minus\\Deep\\Deeper", L"x");
  Create(L"SOFTWARE\\Velta\\Plus");
  // Going from local to absent is a removal, the reverse of the installation test.
  msi::host::SetComponentState(registry_->session(), L"Main", msi::INSTALLSTATE_LOCAL,
                               msi::INSTALLSTATE_ABSENT);
  EXPECT_EQ(registry_->Call("RemoveX64RegistryValues"), 0u);
  ASSERT_EQ(registry_->deferred().size(), 2u);
  // Index 1 is the removal itself; index 0 is its rollback, as in the installation test.
  EXPECT_EQ(registry_->deferred()[1].result, 0u);
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Velta\\Minus", reg::KEY_WOW64_64KEY));
  // A '+' row creates on installation but does not delete on removal, so the key stays.
  EXPECT_TRUE(KeyExists(L"SOFTWARE\\Velta\\Plus", reg::KEY_WOW64_64KEY));
  HKEY key = nullptr;
  reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Velta", 0, reg::KEY_READ | reg::KEY_WOW64_64KEY,
                    &key);
  std::wstring text;
  EXPECT_EQ(reg::QueryStringValue(key, L"Count", &text), static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  reg::RegCloseKey(key);
}

TEST_F(RegistryActions, RemovalActionsTakeTheirDataFromTheScript) {
  Create(L"SOFTWARE\\Kept", L"value");
  // The cases depend on their order, because they share the key SOFTWARE\Kept. It first survives
  // IfEmpty because it holds a value, then loses that value, then is removed as empty, and is then
  // reported as missing. They also fix the accepted spellings: "HKLM", "HKEY_LOCAL_MACHINE" and
  // "2" are roots but "hklm" is not; x64 takes "1" and "true", while "yes" leaves the action in
  // the 32-bit view; quotes around a key are stripped, so Key="" is an empty key.
  struct Case {
    const char* action;
    const wchar_t* data;
    UINT result;
    const wchar_t* logged;
  } cases[] = {
      {"RemoveRegistryKey", L"Root=HKLM;Key=SOFTWARE\\Kept;x64=1;IfEmpty=TRUE", 0,
       L"The ifEmpty flag is set! The key x64:[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept] is not empty."},
      {"RemoveRegistryKey", L"Root=2;Key=\"\"", msi::ERROR_INSTALL_FAILURE,
       L"Error: Registry key is empty!"},
      {"RemoveRegistryKey", L"Root=hklm;Key=SOFTWARE\\Kept", msi::ERROR_INSTALL_FAILURE,
       L"Unknown registry root 'hklm'!"},
      {"RemoveRegistryValue", L"Root=HKEY_LOCAL_MACHINE;Key=SOFTWARE\\Gone;Value=V;x64=yes", 0,
       L"The key x86:[HKEY_LOCAL_MACHINE\\SOFTWARE\\Gone] doesn't exist. Nothing to do!"},
      {"RemoveRegistryValue", L"Root=2;Key=SOFTWARE\\Kept;Value=value;x64=true", 0,
       L"The value x64:[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept]:value removed successfully."},
      {"RemoveRegistryKey", L"Root=2;Key=\"SOFTWARE\\Kept\";x64=1;IfEmpty=1", 0,
       L"The key x64:[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kept] removed successfully."},
      {"RemoveRegistryKey", L"Root=2;Key=SOFTWARE\\Kept;x64=1", 0,
       L"doesn't exist. Nothing to do!"},
      // A hive's first level is never removed.
      {"RemoveRegistryKey", L"Root=2;Key=SOFTWARE;x64=1", msi::ERROR_INSTALL_FAILURE,
       L"Refused registry key 'x64:[HKEY_LOCAL_MACHINE\\SOFTWARE]': it is less than two keys "
       L"below its hive."},
      {"RemoveRegistryValue", L"Root=2;Key=SOFTWARE\\\\Kept;Value=value",
       msi::ERROR_INSTALL_FAILURE, L"it has an empty component"},
  };
  for (const Case& c : cases) {
    std::vector<std::wstring> log;
    // Each case gets a fresh log, and the expected text may be just a part of a line.
    EXPECT_EQ(host_->CallDeferred(c.action, c.data, &log), c.result) << c.data;
    bool found = false;
    for (const auto& line : log) found |= line.find(c.logged) != std::wstring::npos;
    EXPECT_TRUE(found) << c.data;
  }
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Kept", reg::KEY_WOW64_64KEY));
  EXPECT_EQ(host_->Call("CleanUdexCache"), 0u);
}

}  // namespace
}  // namespace installer::testing
