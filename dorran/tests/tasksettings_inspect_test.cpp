// The inspection of IoC documents: validation against the shipped schemas
// and the scan switches and hints set for the items the indicators use.
#include <gtest/gtest.h>

#include "dorran/tasksettings.h"
#include "dorran/tests/rule_files.h"
#include "tool/system/error.h"

namespace tasksettings_inspect_test {
namespace {

using VELTA::Settings::IocScannerSettings;

// Each helper writes a file into the test's C: drive under Docs and returns the Windows path of
// that same file, the form InspectIocFile is given. The host path and the returned path are built
// from one name, so a change to the folder must be made on both sides.
class IocInspection : public dorran_testing::RuleFilesTest {
 protected:
  // Writes an OpenIOC 1.1 document of one item per (document, search) pair.
  std::wstring Document(const std::string& name,
                        const std::vector<std::pair<std::string, std::string>>& items) {
    // The names and search terms go into the XML as they are, without escaping, so callers must
    // pass texts free of quotes, ampersands and angle brackets.
    std::string text =
        "<?xml version=\"1.0\"?>\n<OpenIOC xmlns=\"http://openioc.org/schemas/OpenIOC_1.1\" "
        "id=\"t\"><metadata/><criteria><Indicator operator=\"OR\">";
    // Condition, content type and content are the same for every item, so a difference in the
    // resulting settings comes from the document or the search term alone.
    for (const auto& [document, search] : items)
      text += "<IndicatorItem condition=\"is\"><Context document=\"" + document + "\" search=\"" +
              search + "\"/><Content type=\"string\">x</Content></IndicatorItem>";
    text += "</Indicator></criteria></OpenIOC>\n";
    WriteHost(drive_c() / "Docs" / name, {text.begin(), text.end()});
    return L"C:\\Docs\\" + platform::Utf8ToWide(name);
  }
  std::wstring FixtureFile(const std::string& name) {
    WriteHost(drive_c() / "Docs" / name, Fixture(name));
    return L"C:\\Docs\\" + platform::Utf8ToWide(name);
  }
};

// Pairs each of the thirteen kinds with a pointer to its switch, so that one document per kind can
// show both that its own switch goes on and that the other twelve stay off.
TEST_F(IocInspection, EachItemKindSetsItsSwitch) {
  const struct {
    const char* kind;
    bool IocScannerSettings::*use;
  } kinds[] = {
      {"ArpEntryItem", &IocScannerSettings::UseArpEntryItem},
      {"DnsEntryItem", &IocScannerSettings::UseDnsEntryItem},
      {"EventLogItem", &IocScannerSettings::UseEventLogItem},
      {"FileItem", &IocScannerSettings::UseFileItem},
      {"Network", &IocScannerSettings::UseNetworkItem},
      {"PortItem", &IocScannerSettings::UsePortItem},
      {"ProcessItem", &IocScannerSettings::UseProcessItem},
      {"RegistryItem", &IocScannerSettings::UseRegistryItem},
      {"ServiceItem", &IocScannerSettings::UseServiceItem},
      {"SystemInfoItem", &IocScannerSettings::UseSystemInfoItem},
      {"UrlHistoryItem", &IocScannerSettings::UseUrlHistoryItem},
      {"UserItem", &IocScannerSettings::UseUserItem},
      {"VolumeItem", &IocScannerSettings::UseVolumeItem},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    // A new object for every kind is needed because inspection adds to what is already set; a
    // shared one would still carry the switches of the earlier kinds.
    IocScannerSettings settings;
    tasksettings::InspectIocFile(Document("kind.xml", {{k.kind, std::string(k.kind) + "/x"}}),
                                 settings);
    // The row is recognised by its address: for "PortItem" only the UsePortItem row expects true.
    // Both loops must therefore iterate by reference, since copies would never have equal
    // addresses.
    for (const auto& other : kinds) EXPECT_EQ(settings.*other.use, &other == &k) << other.kind;
  }
  // Kinds the scan does not collect, and names that differ in case, set nothing.
  IocScannerSettings settings;
  // The last two names come close to known ones: "fileitem" differs from "FileItem" in case, and
  // "NetworkItem" from the expected "Network" by its ending.
  tasksettings::InspectIocFile(Document("others.xml", {{"DriverItem", "DriverItem/DriverName"},
                                                       {"CookieHistoryItem", "CookieHistoryItem/x"},
                                                       {"TaskItem", "TaskItem/Name"},
                                                       {"fileitem", "fileitem/Md5sum"},
                                                       {"NetworkItem", "NetworkItem/x"}}),
                               settings);
  for (const auto& k : kinds) EXPECT_FALSE(settings.*k.use) << k.kind;
}

// A term below PEInfo turns on sections and PE infos together, and its next path element adds the
// rest: ImportedModules adds imports, while VersionInfoList adds both resources and versions.
// FullPath needs no detail at all, yet still switches the file item on.
TEST_F(IocInspection, FileTermsChooseTheFileDetails) {
  struct Details {
    // The rows below fill these by position, and all are bool, so a changed order would compile
    // and silently test the wrong flags.
    bool hashes, sections, peinfos, imports, exports, resources, versions;
  };
  const struct {
    const char* search;
    Details details;
  } cases[] = {
      {"FileItem/Md5sum", {true, false, false, false, false, false, false}},
      {"FileItem/Sha1sum", {true, false, false, false, false, false, false}},
      {"FileItem/FullPath", {false, false, false, false, false, false, false}},
      {"FileItem/PEInfo/Exports/ExportedFunctions/string",
       {false, true, true, false, true, false, false}},
      {"FileItem/PEInfo/ImportedModules/Module/Name",
       {false, true, true, true, false, false, false}},
      {"FileItem/PEInfo/ResourceInfoList/ResourceInfoItem/Name",
       {false, true, true, false, false, true, false}},
      {"FileItem/PEInfo/Sections/Section/Name", {false, true, true, false, false, false, false}},
      {"FileItem/PEInfo/VersionInfoList/VersionInfoItem/FileVersion",
       {false, true, true, false, false, true, true}},
      {"FileItem/PEInfo/Type", {false, true, true, false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    IocScannerSettings settings;
    settings.FileItem.Hashes = false;  // to see whether the term sets it
    // Both start as true so that the check at the end proves that inspection clears them, not
    // merely that they were off by default.
    settings.FileItem.ScanCustomAreas = settings.FileItem.UseExcludes = true;
    tasksettings::InspectIocFile(Document("file.xml", {{"FileItem", c.search}}), settings);
    const auto& f = settings.FileItem;
    EXPECT_TRUE(settings.UseFileItem);
    EXPECT_EQ(f.Hashes, c.details.hashes);
    EXPECT_EQ(f.Sections, c.details.sections);
    EXPECT_EQ(f.PEInfos, c.details.peinfos);
    EXPECT_EQ(f.Imports, c.details.imports);
    EXPECT_EQ(f.Exports, c.details.exports);
    EXPECT_EQ(f.Resources, c.details.resources);
    EXPECT_EQ(f.Versions, c.details.versions);
    // A file item scans every drive and nothing narrower.
    EXPECT_TRUE(f.ScanAllDrives);
    // The flags are joined by "or", so a single one left on fails the check.
    EXPECT_FALSE(f.ScanCrititcalAreas || f.ScanCustomAreas || f.OnlySystemDrive || f.UseExcludes ||
                 f.UseHint);
  }
}

// The rule differs from the one for files: a PEInfo term below MemorySection leaves Sections off,
// and the plain MemorySection/Name turns on both Sections and PEInfos. A term on the process
// itself, such as ProcessItem/name, asks for no memory detail.
TEST_F(IocInspection, ProcessTermsChooseTheMemoryDetails) {
  const struct {
    const char* search;
    bool sections, peinfos, imports, exports;
  } cases[] = {
      {"ProcessItem/SectionList/MemorySection/PEInfo/Exports/ExportedFunctions/string", false, true,
       false, true},
      {"ProcessItem/SectionList/MemorySection/PEInfo/ImportedModules/Module/Name", false, true,
       true, false},
      {"ProcessItem/SectionList/MemorySection/Name", true, true, false, false},
      {"ProcessItem/name", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.search);
    IocScannerSettings settings;
    // Preset to true, so that the later check shows the inspection resetting it.
    settings.ProcessItem.UseHint = true;
    tasksettings::InspectIocFile(Document("process.xml", {{"ProcessItem", c.search}}), settings);
    const auto& p = settings.ProcessItem;
    EXPECT_TRUE(settings.UseProcessItem);
    EXPECT_EQ(p.Sections, c.sections);
    EXPECT_EQ(p.PEInfos, c.peinfos);
    EXPECT_EQ(p.Imports, c.imports);
    EXPECT_EQ(p.Exports, c.exports);
    EXPECT_FALSE(p.UseHint);
    // Exports and imports named in a process term must not start a file scan, although file terms
    // use the same element names.
    EXPECT_FALSE(settings.UseFileItem);
  }
}

TEST_F(IocInspection, DocumentsAddUpAndInvalidOnesFailBeforeSettingAnything) {
  // One object goes through three inspections and is checked only after the last, so a later
  // document that cleared an earlier one's switches or details would be noticed.
  IocScannerSettings settings;
  tasksettings::InspectIocFile(FixtureFile("file_hashes_versions.ioc"), settings);
  tasksettings::InspectIocFile(FixtureFile("process_exports.xml"), settings);
  tasksettings::InspectIocFile(FixtureFile("hunt_registry.xml"), settings);
  EXPECT_TRUE(settings.UseFileItem && settings.UseProcessItem && settings.UsePortItem &&
              settings.UseRegistryItem);
  EXPECT_TRUE(settings.FileItem.Versions && settings.ProcessItem.Exports);

  for (const char* name : {"invalid.xml", "entity.xml"}) {
    SCOPED_TRACE(name);
    // Declared outside the throwing call, so what the failed inspection left in it can still be
    // read; a switch set before the refusal would show here.
    IocScannerSettings untouched;
    EXPECT_THROW(tasksettings::InspectIocFile(FixtureFile(name), untouched), error::win32exception);
    EXPECT_FALSE(untouched.UseUserItem || untouched.UseDnsEntryItem);
  }
}

}  // namespace
}  // namespace tasksettings_inspect_test
