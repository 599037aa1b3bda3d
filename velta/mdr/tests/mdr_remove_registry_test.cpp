// remove_registry over the registry of the host root.
#include "platform/registry/registry.h"
#include "tool/system/winreg.h"
#include "velta/mdr/tests/mdr_agent_fixture.h"

namespace VELTA::BL::testing {
namespace {

using Names = std::vector<std::string>;
namespace reg = platform::registry;

// The helpers work on HKEY_LOCAL_MACHINE and name the registry view explicitly where it matters,
// because the same path can exist in the 64-bit and in the 32-bit view with different contents.
class MdrRemoveRegistryTest : public MdrAgentTest {
 protected:
  // Creates the key if it is missing, along with its parents: writing to SOFTWARE\Tree\Child also
  // brings SOFTWARE\Tree into being.
  static void SetValue(const std::wstring& subkey, const std::wstring& name,
                       const std::wstring& text, DWORD view = reg::KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, reg::KEY_ALL_ACCESS | view, &key),
              0);
    ASSERT_TRUE(winapi::reg_write_string(key, name, text));
    reg::RegCloseKey(key);
  }
  static bool KeyExists(const std::wstring& subkey, DWORD view = reg::KEY_WOW64_64KEY) {
    HKEY key = nullptr;
    // Any error on opening counts as an absent key, not just a missing path.
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, reg::KEY_QUERY_VALUE | view, &key) != 0)
      return false;
    reg::RegCloseKey(key);
    return true;
  }
  static bool ValueExists(const std::wstring& subkey, const std::wstring& name) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyEx(HKEY_LOCAL_MACHINE, subkey, 0, reg::KEY_QUERY_VALUE, &key) != 0)
      return false;
    DWORD size = 0;
    // With null type and data pointers the call asks only for the size, so it succeeds for an
    // existing value of any length and needs no buffer.
    const bool found = reg::RegQueryValueEx(key, name, nullptr, nullptr, &size) == 0;
    reg::RegCloseKey(key);
    return found;
  }
  // Type code 4 makes a remove_registry task. The key is pasted into the JSON unescaped, so one
  // backslash of the path takes four in a C++ literal. value_json is JSON text with its own
  // quotes: "\"Run\"" names a value, "\"\"" names the default value, and an empty argument leaves
  // the field out, which asks for the whole key to be deleted.
  static std::string Remove(const std::string& id, const std::string& key,
                            const std::string& value_json = "") {
    return TaskJson(
        id, 4,
        "{\"key\":\"" + key + "\"" + (value_json.empty() ? "" : ",\"value\":" + value_json) + "}");
  }
  // The backup as the store received it, as UTF-8 (the file is UTF-16LE).
  std::string BackupText(std::size_t index) const {
    // at() throws when no backup was handed over, which fails the test instead of reading past the
    // end.
    const std::string& bytes = host_->backups.at(index).content;
    std::u16string wide;
    // Puts the low byte first: 0x57 0x00 gives 0x0057, "W". The casts to unsigned char keep bytes
    // such as 0xFF from being sign-extended into the high half, and a single byte left over at the
    // end is ignored.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
      wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    std::string out;
    // Keeps ASCII only. This also drops the byte order mark, so the header of the script is found
    // at position 0.
    for (char16_t c : wide)
      if (c < 0x80) out.push_back(static_cast<char>(c));
    return out;
  }
};

TEST_F(MdrRemoveRegistryTest, AValueIsExportedRemovedAndItsBackupHandedToTheStore) {
  SetValue(L"SOFTWARE\\Evil", L"Run", L"bad.exe");
  SetValue(L"SOFTWARE\\Evil", L"Keep", L"good");
  Pass("[" + Remove("v", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Evil", "\"Run\"") + "]");
  EXPECT_EQ(Published(), (Names{"remove_registry::accepted", "remove_registry::completed"}));
  EXPECT_FALSE(ValueExists(L"SOFTWARE\\Evil", L"Run"));
  EXPECT_TRUE(ValueExists(L"SOFTWARE\\Evil", L"Keep"));
  ASSERT_EQ(host_->backups.size(), 1u);
  // The script lies in the tasks folder under the task id, which is how a later run of the same
  // task can find it.
  EXPECT_EQ(host_->backups[0].path, platform::Utf8ToWide(kTasks + "v.reg"));
  EXPECT_EQ(host_->backups[0].content.substr(0, 2), "\xFF\xFE");
  const std::string text = BackupText(0);
  EXPECT_EQ(text.find("Windows Registry Editor Version 5.00"), 0u) << text;
  EXPECT_NE(text.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Run\"=\"bad.exe\""), std::string::npos) << text;
  EXPECT_FALSE(std::filesystem::exists(TaskFile("v.reg")));  // committed
  EXPECT_FALSE(Lines("registry [key = HKEY_LOCAL_MACHINE\\SOFTWARE\\Evil, value = Run]").empty());
  EXPECT_FALSE(
      Lines(
          "Remove registry value: Run, subkey = SOFTWARE\\Evil, WOW64 = false, 32-bit node = false")
          .empty());
  EXPECT_TRUE(Logged(400, "Task completed: id = v"));
}

// An empty name is a real request, distinct from a missing one: it removes the default value and
// leaves the key and its named values. The log writes "(Default)" so that the line does not end in
// a blank.
TEST_F(MdrRemoveRegistryTest, AnEmptyValueNameRemovesTheDefaultValue) {
  SetValue(L"SOFTWARE\\Evil", L"", L"default");
  SetValue(L"SOFTWARE\\Evil", L"Named", L"x");
  Pass("[" + Remove("d", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Evil", "\"\"") + "]");
  EXPECT_FALSE(ValueExists(L"SOFTWARE\\Evil", L""));
  EXPECT_TRUE(ValueExists(L"SOFTWARE\\Evil", L"Named"));
  EXPECT_FALSE(Lines("value = (Default)]").empty());
}

// The deletion is not recursive. Tree holds no value of its own, but its subkey Child makes the
// task fail, and everything below it stays.
TEST_F(MdrRemoveRegistryTest, WithoutAValueTheKeyIsDeletedButNotOneWithSubkeys) {
  SetValue(L"SOFTWARE\\Leaf", L"A", L"1");
  SetValue(L"SOFTWARE\\Tree\\Child", L"B", L"2");
  Pass("[" + Remove("leaf", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Leaf") + "," +
       Remove("tree", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Tree") + "]");
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Leaf"));
  EXPECT_TRUE(KeyExists(L"SOFTWARE\\Tree\\Child"));
  EXPECT_EQ(Published(), (Names{"remove_registry::accepted", "remove_registry::completed",
                                "remove_registry::accepted", "remove_registry::failed"}));
  EXPECT_NE(Last<task::remove_registry::failed>()->error.find(
                "cannot delete a subkey and its values from the specified view of the registry"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(TaskFile("tree.reg")));  // the failed run's script goes
}

// An absent key and an absent value in an existing key give the same result. This counts as a
// completed task in the log, and no script is left or handed over.
TEST_F(MdrRemoveRegistryTest, AMissingKeyOrValueIsPathNotFoundAndLeavesNoBackup) {
  SetValue(L"SOFTWARE\\Present", L"A", L"1");
  Pass("[" + Remove("k", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Absent") + "," +
       Remove("v", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Present", "\"Absent\"") + "]");
  EXPECT_EQ(broker_.Of<task::remove_registry::path_not_found>().size(), 2u);
  EXPECT_TRUE(Logged(400, "Task completed: id = k, error = path not found"));
  EXPECT_FALSE(std::filesystem::exists(TaskFile("k.reg")));
  EXPECT_FALSE(std::filesystem::exists(TaskFile("v.reg")));
  EXPECT_TRUE(host_->backups.empty());
}

// The root name is compared exactly, so neither the short form HKLM nor the full name in lower
// case is taken. The task is accepted first and then fails.
TEST_F(MdrRemoveRegistryTest, OnlyTheFiveFullRootNamesAreAccepted) {
  SetValue(L"SOFTWARE\\Evil", L"Run", L"x");
  Pass("[" + Remove("a", "HKLM\\\\SOFTWARE\\\\Evil") + "," +
       Remove("b", "hkey_local_machine\\\\SOFTWARE\\\\Evil") + "]");
  const auto failed = broker_.Of<task::remove_registry::failed>();
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& f : failed)
    EXPECT_NE(f->error.find("unknown/unsupported [predefined] registry key"), std::string::npos);
  EXPECT_TRUE(ValueExists(L"SOFTWARE\\Evil", L"Run"));
}

TEST_F(MdrRemoveRegistryTest, AWow6432NodePathWorksInTheThirtyTwoBitView) {
  // The same path is written in both views, so a removal that picked the wrong one would show up
  // in the checks below.
  SetValue(L"SOFTWARE\\Thing", L"A", L"32", reg::KEY_WOW64_32KEY);
  SetValue(L"SOFTWARE\\Thing", L"A", L"64");
  Pass("[" + Remove("w", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\WOW6432Node\\\\Thing") + "]");
  EXPECT_EQ(Published(), (Names{"remove_registry::accepted", "remove_registry::completed"}));
  EXPECT_FALSE(KeyExists(L"SOFTWARE\\Thing", reg::KEY_WOW64_32KEY));
  EXPECT_TRUE(KeyExists(L"SOFTWARE\\Thing"));  // the 64-bit key stays
  // The node is cut from the path for the registry calls, as the log line below shows, but the
  // script keeps it: SOFTWARE\WOW6432Node\Thing is deleted as SOFTWARE\Thing in the 32-bit view
  // and exported under its full name.
  EXPECT_NE(BackupText(0).find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Thing]"),
            std::string::npos);
  EXPECT_FALSE(
      Lines("Delete registry key: SOFTWARE\\Thing, WOW64 = false, 32-bit node = true").empty());
}

// A run that was interrupted after its export left the only copy of what it
// removed: the next run takes that script as its backup and completes,
// whether the interrupted run got to the removal or not.
TEST_F(MdrRemoveRegistryTest, ABackupLeftByAnInterruptedRunIsReusedAndTheTaskCompletes) {
  struct Case {
    const char* id;
    bool value_left;
  } cases[] = {{"again", true}, {"removed", false}};
  // The order of the cases matters. The first removes Run, and the second relies on it being gone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    broker_.Clear();
    if (c.value_left) {
      SetValue(L"SOFTWARE\\Evil", L"Run", L"x");
    } else {
      // Writing another value keeps the key in existence while Run is absent. Without a script
      // from an earlier run this state would end as path_not_found.
      SetValue(L"SOFTWARE\\Evil", L"Other", L"x");
    }
    // The text is no valid export on purpose: it can be told from anything a new export would
    // write.
    WriteFile(platform::Utf8ToWide(kTasks + c.id + ".reg"), "earlier export");
    Pass("[" + Remove(c.id, "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Evil", "\"Run\"") + "]");
    EXPECT_EQ(Published(), (Names{"remove_registry::accepted", "remove_registry::completed"}));
    EXPECT_FALSE(ValueExists(L"SOFTWARE\\Evil", L"Run"));
    // The earlier export, not a new one, went to the backup store.
    ASSERT_FALSE(host_->backups.empty());
    EXPECT_EQ(host_->backups.back().content, "earlier export");
    EXPECT_FALSE(std::filesystem::exists(TaskFile(std::string(c.id) + ".reg")));
    EXPECT_FALSE(Lines("Reusing the backup of an interrupted run: path = " + kTasks + c.id + ".reg")
                     .empty());
  }
}

TEST_F(MdrRemoveRegistryTest, WithoutTheBackupStoreTheRemovalStillCompletesAndKeepsTheScript) {
  SetValue(L"SOFTWARE\\Evil", L"Run", L"x");
  // Makes the hand-over to the backup store fail, which happens after the value is gone. The
  // script is then the only copy, so it must stay on disk and the warning must name its path.
  host_->backup_fails = true;
  Pass("[" + Remove("nb", "HKEY_LOCAL_MACHINE\\\\SOFTWARE\\\\Evil", "\"Run\"") + "]");
  EXPECT_EQ(Published(), (Names{"remove_registry::accepted", "remove_registry::completed"}));
  EXPECT_FALSE(ValueExists(L"SOFTWARE\\Evil", L"Run"));
  EXPECT_TRUE(std::filesystem::exists(TaskFile("nb.reg")));
  const auto warning = Lines("Failed to complete backup: reason = ");
  ASSERT_EQ(warning.size(), 1u);
  EXPECT_EQ(warning[0].level, 300);
  EXPECT_NE(warning[0].text.find("Backup Storage not initialized"), std::string::npos);
  EXPECT_NE(
      warning[0].text.find("; registry key/value deleted, exported to = " + kTasks + "nb.reg"),
      std::string::npos);
  // The script in the tasks folder is no task record after a restart.
  mdr_.reset();
  mdr_ = std::make_unique<MdrAgent>(broker_, kTasks, *host_);
  EXPECT_FALSE(mdr_->store().Contains("nb.reg"));
  // The task itself is remembered across the restart, so the leftover script does not make it run
  // again.
  EXPECT_TRUE(mdr_->store().IsProcessed("nb"));
}

}  // namespace
}  // namespace VELTA::BL::testing
