/*
 * Builds indicator terms by hand from literal values and reads them back through the
 * slash-separated paths they answer. A scalar comes out of `attribute` as a variant, while nested
 * objects come out of `subterms` as a list whose elements are again asked with full paths, parent
 * prefix included. Two families describe executables: one for images mapped in a process, one for
 * files on disk, and their texts differ in places. Where logging matters, a capture on the
 * "saudit" logger shows whether an unanswered path was silent or reported. The memory section
 * tests also write a real file, because a section hashes the file it maps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "tool/system_audit/ioc/terms/bios_info_item.h"
#include "tool/system_audit/ioc/terms/file_pe_info.h"
#include "tool/system_audit/ioc/terms/memory_section.h"
#include "tool/system_audit/ioc/terms/network_info_item.h"
#include "tool/system_audit/ioc/terms/pe_info.h"
#include "tool/system_audit/logger.h"

namespace {

using namespace system_audit::ioc;
using system_audit::ioc::terms::file_pe_info;
using system_audit::ioc::terms::pe_info;

// Turns each wide character into one char, so it suits ASCII text only; the term names it is given
// here are ASCII.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// Prefixes are absolute, starting at the root item, and are not relative to the object being
// asked. A mapped image therefore answers under the section's path plus "/PEInfo", while a file's
// information answers under "FileItem/PEInfo".
const std::wstring kPe = L"ProcessItem/SectionList/MemorySection/PEInfo";
const std::wstring kFilePe = L"FileItem/PEInfo";
const std::wstring kSection = L"ProcessItem/SectionList/MemorySection";

// Checks the type as well as the text: `std::get` throws `std::bad_variant_access` if the
// attribute holds another alternative, such as a number.
std::wstring Text(const term& t, const std::wstring& path) {
  return std::get<text_value>(t.attribute(path));
}

TEST(PeInfoTerms, ImageTypeAndSubsystemTextsOfBothTables) {
  // Both classes get the same characteristics but fall back differently. 0x2002 carries the DLL
  // bit 0x2000 and the executable bit 0x0002 and reads "Dll", so the DLL bit wins. With 0x1000 the
  // mapped image says "System" and the file says "Executable"; with no bits set they say "Unknown"
  // and "Executable".
  const struct {
    std::uint32_t characteristics;
    const wchar_t* memory;
    const wchar_t* file;
  } types[] = {
      {0x2002, L"Dll", L"Dll"},       {0x2000, L"Dll", L"Dll"},
      {0x0002, L"Executable", L"Executable"}, {0x1000, L"System", L"Executable"},
      {0x0000, L"Unknown", L"Executable"},
  };
  for (const auto& c : types) {
    pe_info memory(0, 0, 2, c.characteristics, L"C:\\x\\a.dll");
    file_pe_info file(0, 0, 2, c.characteristics, nullptr);
    // The streamed value names the failing row; gtest prints it in decimal, so 0x2002 shows as
    // 8194.
    EXPECT_EQ(Text(memory, kPe + L"/Type"), c.memory) << c.characteristics;
    EXPECT_EQ(Text(file, kFilePe + L"/Type"), c.file) << c.characteristics;
  }
  // The columns part at 8, at 16 and at the numbers without a name. 0, 4, 6 and 15 are gaps inside
  // the table, 17 lies just past its end and 0xFFFFFFFF is the largest input, so a lookup that
  // indexed by the raw number would be caught. Texts are compared letter for letter.
  const struct {
    std::uint32_t subsystem;
    const wchar_t* memory;
    const wchar_t* file;
  } subsystems[] = {
      {1, L"Native", L"Native"},
      {2, L"Windows_GUI", L"Windows_GUI"},
      {3, L"Windows_CUI", L"Windows_CUI"},
      {5, L"OS2_CUI", L"OS2_CUI"},
      {7, L"POSIX_CUI", L"POSIX_CUI"},
      {8, L"Native_Windows", L"Native_Win9x_Driver"},
      {9, L"Windows_CE_GUI", L"Windows_CE_GUI"},
      {10, L"EFI_Application", L"EFI_Application"},
      {11, L"EFI_Boot_Service_Driver", L"EFI_Boot_Service_Driver"},
      {12, L"EFI_Runtime_Driver", L"EFI_Runtime_Driver"},
      {13, L"EFI_ROM", L"EFI_ROM"},
      {14, L"XBOX", L"XBOX"},
      {16, L"Windows_Boot_Application", L"Undefined"},
      {0, L"Subsytem_Unknown", L"Unknown"},
      {4, L"Subsytem_Unknown", L"Unknown"},
      {6, L"Subsytem_Unknown", L"Unknown"},
      {15, L"Subsytem_Unknown", L"Unknown"},
      {17, L"Subsytem_Unknown", L"Unknown"},
      {0xFFFFFFFF, L"Subsytem_Unknown", L"Unknown"},
  };
  for (const auto& c : subsystems) {
    // The mapped image is asked for "subsystem" in lower case and still answers, so its path
    // matching ignores case. The temporary term is enough because `Text` returns a string of its
    // own.
    EXPECT_EQ(Text(pe_info(0, 0, c.subsystem, 0, L""), kPe + L"/subsystem"), c.memory);
    EXPECT_EQ(Text(file_pe_info(0, 0, c.subsystem, 0, nullptr), kFilePe + L"/Subsystem"), c.file);
  }
}

TEST(PeInfoTerms, AMappedImageCollectsItsExportsAndImportsByModule) {
  // Comes before the capture, which refers to this logger by its name "saudit".
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  pe_info image(0x140000000ull, 0x5E0BE100, 3, 0x22, L"C:\\dir\\tool");
  // The module name is the last path component. Without an extension it gains a trailing dot, so
  // "C:\dir\tool" gives "tool."; "a.dll" already has a dot and stays as it is. The same rule shows
  // up below in the export's DllName.
  EXPECT_EQ(image.module_name(), L"tool.");
  EXPECT_EQ(pe_info(0, 0, 0, 0, L"C:\\dir\\a.dll").module_name(), L"a.dll");
  EXPECT_EQ(std::get<uint64_value>(image.attribute(kPe + L"/BaseAddress")), 0x140000000ull);
  // The time stamp is read as a signed 64-bit value, unlike the unsigned base address; asking for
  // the wrong alternative would throw.
  EXPECT_EQ(std::get<int64_value>(image.attribute(kPe + L"/PETimeStamp")), 0x5E0BE100);
  // The order matters to this comparison: imported modules come before exports.
  EXPECT_EQ(image.subterm_paths(),
            (std::vector<std::wstring>{kPe + L"/ImportedModules/Module", kPe + L"/Exports"}));
  // Before the first `add_export` there is no export object at all, so the list is empty and does
  // not hold one blank entry.
  EXPECT_TRUE(image.subterms(kPe + L"/Exports").empty());

  // The 3 and the 77 come back below as NumberOfFunctions and ExportsTimeStamp.
  image.add_export(L"Alpha", 1, 3, 1, 77);
  // An export without a name is listed by its number, so 7 becomes the text "7". The call extends
  // the object made by the first one, which is why a single subterm is expected.
  image.add_export(L"", 7, 9, 9, 99);  // later numbers do not replace the first
  const auto exports = image.subterms(kPe + L"/exports");
  ASSERT_EQ(exports.size(), 1u);
  EXPECT_EQ(std::get<text_list_value>(exports[0]->attribute(kPe + L"/Exports/ExportedFunctions/string")),
            (std::vector<std::wstring>{L"Alpha", L"7"}));
  EXPECT_EQ(Text(*exports[0], kPe + L"/Exports/DllName"), L"tool.");
  EXPECT_EQ(std::get<uint32_value>(exports[0]->attribute(kPe + L"/Exports/NumberOfFunctions")), 3u);
  EXPECT_EQ(std::get<int64_value>(exports[0]->attribute(kPe + L"/Exports/ExportsTimeStamp")), 77);

  // Functions are grouped under the exact spelling of the module name. The third call joins the
  // first even though another module came in between, while "KERNEL32.dll" differs in case and
  // gets its own entry, giving two modules in order of first appearance. An import without a name
  // is written as module and number, "KERNEL32.dll:12".
  image.add_import(L"kernel32.dll", L"CreateFileW", 0);
  image.add_import(L"KERNEL32.dll", L"", 12);
  image.add_import(L"kernel32.dll", L"CloseHandle", 0);
  const auto modules = image.subterms(kPe + L"/ImportedModules/Module");
  // Must be fatal, since the lines below dereference elements 0 and 1.
  ASSERT_EQ(modules.size(), 2u);
  const std::wstring m = kPe + L"/ImportedModules/Module";
  EXPECT_EQ(Text(*modules[0], m + L"/Name"), L"kernel32.dll");
  EXPECT_EQ(std::get<text_list_value>(modules[0]->attribute(m + L"/ImportedFunctions/string")),
            (std::vector<std::wstring>{L"CreateFileW", L"CloseHandle"}));
  EXPECT_EQ(Text(*modules[1], m + L"/Name"), L"KERNEL32.dll");
  EXPECT_EQ(std::get<text_list_value>(modules[1]->attribute(m + L"/ImportedFunctions/string")),
            std::vector<std::wstring>{L"KERNEL32.dll:12"});

  // The object's own path names a container and is no attribute. For a mapped image neither this
  // question nor the unknown path below writes to the log, as the final check on the capture
  // confirms.
  EXPECT_FALSE(image.exists(kPe));
  EXPECT_THROW(image.attribute(kPe + L"/Other"), std::invalid_argument);
  EXPECT_TRUE(capture->lines().empty());
}

TEST(PeInfoTerms, SectionCharacteristicsTexts) {
  // Words appear in the fixed order Code, Execute, Read, Write. 0xE0000020 is 0x20 + 0x20000000 +
  // 0x40000000 + 0x80000000 and gives all four. The bit 0x40 has no word: 0xC0000040 reads "Read
  // Write", and 0x40 alone reads "None", just as zero does.
  const struct {
    std::uint32_t characteristics;
    const wchar_t* text;
  } cases[] = {
      {0x60000020, L"Code Execute Read"}, {0xC0000040, L"Read Write"}, {0, L"None"},
      {0x80000000, L"Write"},             {0x20, L"Code"},             {0xE0000020, L"Code Execute Read Write"},
      {0x00000040, L"None"},
  };
  for (const auto& c : cases) {
    terms::file_pe_section section(L".text", c.characteristics, 512, 0);
    EXPECT_EQ(Text(section, kFilePe + L"/Sections/Section/DetectedCharacteristics"), c.text);
  }
}

TEST(PeInfoTerms, FileInformationAnswersItsPathsAndHandsOutItsLists) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  // The two flags are "exists" and "verified"; they are read back below as the texts "true" and
  // "false", not as numbers.
  auto signature = std::make_shared<terms::digital_signature>(L"CA", L"Maker", L"ok", true, false);
  file_pe_info info(0x400000, 0x5E0BE100, 2, 0x0102, signature);
  // As long as `set_exports` has not been called, the path yields an empty list and no null
  // element.
  EXPECT_TRUE(info.subterms(kFilePe + L"/Exports").empty());
  info.add_section(std::make_shared<terms::file_pe_section>(L".text", 0x60000020, 0x200, 0));
  info.add_section(std::make_shared<terms::file_pe_section>(L".rsrc", 0x40000040, 0x400, 1));
  // The two section counts are independent. NumberOfSections follows the sections added, 2 here,
  // while ActualNumberOfSections repeats whatever is set, 3, so a mismatch between them can be
  // expressed.
  info.set_actual_number_of_sections(3);
  info.set_extraneous_bytes(17);
  info.add_anomaly(L"checksum_is_zero");
  info.add_anomaly(L"contains_eof_data");
  auto exports = std::make_shared<terms::file_pe_export>(L"a.dll", 2, 1, 0x5E0BE100);
  exports->add_function(L"Alpha");
  exports->add_function(L"7");
  info.set_exports(exports);
  auto import = std::make_shared<terms::file_pe_import>(L"KERNEL32.dll");
  import->add_function(L"KERNEL32.dll:12");
  info.add_import(import);
  info.add_resource(std::make_shared<terms::file_pe_resource>(
      L"1", L"VERSION", L"English (United States)", std::vector<std::uint8_t>{'a', 'b', 'c'}));
  // Fields left unset read back as empty text and do not throw, which the Comments check below
  // relies on.
  terms::file_version_texts texts;
  texts.company_name = L"Maker";
  texts.file_version = L"1.2.3.4";
  texts.special_build = L"S";
  info.add_version(std::make_shared<terms::file_pe_version>(texts));

  EXPECT_EQ(std::get<uint64_value>(info.attribute(kFilePe + L"/BaseAddress")), 0x400000u);
  EXPECT_EQ(std::get<int64_value>(info.attribute(kFilePe + L"/PETimeStamp")), 0x5E0BE100);
  EXPECT_EQ(std::get<uint64_value>(info.attribute(kFilePe + L"/ExtraneousBytes")), 17u);
  EXPECT_EQ(std::get<uint32_value>(info.attribute(kFilePe + L"/Sections/NumberOfSections")), 2u);
  EXPECT_EQ(std::get<uint32_value>(info.attribute(kFilePe + L"/Sections/ActualNumberOfSections")), 3u);
  EXPECT_EQ(std::get<text_list_value>(info.attribute(kFilePe + L"/DetectedAnomalies/string")),
            (std::vector<std::wstring>{L"checksum_is_zero", L"contains_eof_data"}));
  // Written out by hand because the message is checked too, which EXPECT_THROW does not do. `FAIL`
  // is reached only if no exception comes.
  try {
    info.attribute(kFilePe + L"/Other");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "file_pe attribute does not exist");
  }
  const auto paths = info.subterm_paths();
  ASSERT_EQ(paths.size(), 6u);
  EXPECT_EQ(paths[0], kFilePe + L"/DigitalSignature");
  EXPECT_EQ(paths[5], kFilePe + L"/ImportedModules/Module");
  // Entries follow the order of `subterm_paths`: index 0 is the signature, index 1 the two
  // sections, index 5 the imported modules. Adding or moving a path means changing this array with
  // it.
  const std::size_t counts[] = {1, 2, 1, 1, 1, 1};
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(info.subterms(paths[i]).size(), counts[i]);
  // An unknown path is treated differently by the two calls: `subterms` returns an empty list
  // where `attribute` throws.
  EXPECT_TRUE(info.subterms(kFilePe + L"/Other").empty());

  // Sections keep the order in which they were added, so index 0 is ".text" and index 1 is ".rsrc"
  // with its 0x400 bytes.
  const auto sections = info.subterms(kFilePe + L"/Sections/Section");
  EXPECT_EQ(Text(*sections[1], kFilePe + L"/Sections/Section/Type"), L"Resource");
  EXPECT_EQ(Text(*sections[0], kFilePe + L"/Sections/Section/Type"), L"None");
  EXPECT_EQ(std::get<uint32_value>(sections[1]->attribute(kFilePe + L"/Sections/Section/SizeInBytes")),
            0x400u);
  // Copies the element out of the returned list, so the object does not depend on how long that
  // list lives.
  const auto resource = info.subterms(kFilePe + L"/ResourceInfoList/ResourceInfoItem")[0];
  const std::wstring r = kFilePe + L"/ResourceInfoList/ResourceInfoItem";
  // Data is the Base64 form of the bytes: 'a' 'b' 'c' becomes "YWJj", four characters without
  // padding. Size counts the raw bytes and therefore stays 3.
  EXPECT_EQ(Text(*resource, r + L"/Data"), L"YWJj");
  EXPECT_EQ(std::get<uint32_value>(resource->attribute(r + L"/Size")), 3u);
  EXPECT_EQ(Text(*resource, r + L"/Type"), L"VERSION");
  EXPECT_EQ(Text(*resource, r + L"/Name"), L"1");
  EXPECT_EQ(Text(*resource, r + L"/Language"), L"English (United States)");
  const auto version = info.subterms(kFilePe + L"/VersionInfoList/VersionInfoItem")[0];
  const std::wstring v = kFilePe + L"/VersionInfoList/VersionInfoItem/";
  EXPECT_EQ(Text(*version, v + L"CompanyName"), L"Maker");
  EXPECT_EQ(Text(*version, v + L"FileVersion"), L"1.2.3.4");
  EXPECT_EQ(Text(*version, v + L"SpecialBuild"), L"S");
  EXPECT_EQ(Text(*version, v + L"Comments"), L"");
  const auto sig = info.subterms(kFilePe + L"/DigitalSignature")[0];
  EXPECT_EQ(Text(*sig, kFilePe + L"/DigitalSignature/SignatureExists"), L"true");
  EXPECT_EQ(Text(*sig, kFilePe + L"/DigitalSignature/SignatureVerified"), L"false");
  EXPECT_EQ(Text(*sig, kFilePe + L"/DigitalSignature/CertificateIssuer"), L"CA");
  EXPECT_EQ(std::get<int64_value>(
                info.subterms(kFilePe + L"/Exports")[0]->attribute(kFilePe + L"/Exports/ExportsTimeStamp")),
            0x5E0BE100);
  EXPECT_TRUE(capture->lines().empty());
}

TEST(PeInfoTerms, FiveKindsLogThePathsTheyDoNotAnswer) {
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  const std::vector<std::uint8_t> none;
  // The first five kinds report a path they do not answer; the last three refuse it in silence. A
  // null signature and an empty image path are accepted when building the items.
  const struct {
    std::shared_ptr<term> item;
    const char* message;  // empty: answers false without logging
  } cases[] = {
      {std::make_shared<terms::file_pe_section>(L"s", 0, 0, 0), "file_pe_section unsupported search path: "},
      {std::make_shared<terms::file_pe_resource>(L"n", L"t", L"l", none), "file_pe_resource unsupported search path: "},
      {std::make_shared<terms::file_pe_version>(terms::file_version_texts{}), "file_pe_version unsupported search path: "},
      {std::make_shared<terms::file_pe_import>(L"m"), "file_pe_import unsupported search path: "},
      {std::make_shared<terms::digital_signature>(L"", L"", L"", false, false), "digital_signature unsupported search path: "},
      {std::make_shared<terms::file_pe_export>(L"d", 0, 0, 0), ""},
      {std::make_shared<file_pe_info>(0, 0, 0, 0, nullptr), ""},
      {std::make_shared<pe_info>(0, 0, 0, 0, L""), ""},
  };
  for (const auto& c : cases) {
    // A term's own name serves as the unanswerable path, since it names the term itself and none
    // of its attributes.
    const std::wstring own = c.item->name();
    // The capture keeps growing from row to row, so each row compares against the count it started
    // with.
    const std::size_t before = capture->lines().size();
    EXPECT_FALSE(c.item->exists(own));
    EXPECT_THROW(c.item->attribute(own), std::invalid_argument);
    const auto lines = capture->lines();
    if (*c.message) {
      // Both calls above were refused, yet only one new line may appear for the pair.
      ASSERT_EQ(lines.size(), before + 1) << c.message;
      EXPECT_EQ(lines.back(), "200 " + std::string(c.message) + Narrow(own));
    } else {
      EXPECT_EQ(lines.size(), before) << Narrow(own);
    }
  }
}

// The host root gives "C:\..." paths a place on the test machine, which is needed because a
// section opens the file it names in order to hash it.
class MemorySectionTest : public platform::testing::HostRootTest {};

TEST_F(MemorySectionTest, RegionsMergeIntoTheFirstAndTheMappedFileIsHashed) {
  const auto file = platform::fs::ToHostPath(L"C:\\mapped.bin");
  std::filesystem::create_directories(file.parent_path());
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the section reads them.
  std::ofstream(file, std::ios::binary) << "abc";
  terms::memory_region first;
  first.base_address = 0x10000;
  first.allocation_base = 0x10000;
  first.size = 0x1000;
  first.protection = 0x02;
  terms::memory_section section(first, L"C:\\mapped.bin");
  // The new region starts where the first ends, at 0x10000 + 0x1000 = 0x11000. The size grows to
  // 0x1000 + 0x3000 = 0x4000, the start stays at the first region's base, and the protections of
  // both, 0x02 and 0x20, show up together in the text.
  section.add_region(0x11000, 0x3000, 0x1000, 0x20, 0x1000000);
  EXPECT_EQ(std::get<uint64_value>(section.attribute(kSection + L"/RegionSize")), 0x4000u);
  EXPECT_EQ(std::get<uint64_value>(section.attribute(kSection + L"/RegionStart")), 0x10000u);
  EXPECT_EQ(section.allocation_base(), 0x10000u);
  EXPECT_EQ(Text(section, kSection + L"/Protection"), L"READONLY EXECUTE_READ");
  // As the hash provider renders them (upper-case hexadecimal).
  EXPECT_EQ(Text(section, kSection + L"/Md5sum"), L"900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Text(section, kSection + L"/Sha256sum"),
            L"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
  // A file name alone does not make a section "mapped"; the answer turns to "true" only once PE
  // information has been attached, as checked a few lines below.
  EXPECT_EQ(Text(section, kSection + L"/Mapped"), L"false");
  EXPECT_EQ(Text(section, kSection + L"/Name"), L"C:\\mapped.bin");
  section.add_pe_info(std::make_shared<pe_info>(0x10000, 0, 2, 0x2002, L"C:\\mapped.bin"));
  EXPECT_EQ(Text(section, kSection + L"/mapped"), L"true");
  EXPECT_EQ(section.subterms(kSection + L"/PEInfo").size(), 1u);
  EXPECT_TRUE(section.subterms(kSection).empty());
}

TEST_F(MemorySectionTest, PrivateMemoryHasNoNameNoHashesAndProtectionTexts) {
  terms::memory_region first;
  first.allocation_base = 0x20000;
  terms::memory_section section(first, L"");
  // Without a name there is no file to hash, so the hashes are empty texts and nothing is thrown.
  EXPECT_EQ(Text(section, kSection + L"/Md5sum"), L"");
  EXPECT_EQ(Text(section, kSection + L"/Sha256sum"), L"");
  EXPECT_EQ(Text(section, kSection + L"/Mapped"), L"false");
  EXPECT_EQ(Text(section, kSection + L"/Protection"), L"");
  section.add_pe_info(std::make_shared<pe_info>(0x20000, 0, 2, 0x2, L""));
  EXPECT_EQ(Text(section, kSection + L"/Mapped"), L"true");
  // Each known bit adds a word: 0x104 is 0x04 + 0x100, and 0x80000740 is 0x40 + 0x100 + 0x200 +
  // 0x400 + 0x80000000. The order is not simply by bit value, since 0x03 puts READONLY (0x02)
  // before NOACCESS (0x01). 0x0800 has no word and gives an empty text.
  const struct {
    std::uint32_t protection;
    const wchar_t* text;
  } cases[] = {
      {0, L""},
      {0x104, L"READWRITE GUARD"},
      {0x03, L"READONLY NOACCESS"},
      {0x80000740, L"EXECUTE_READWRITE GUARD NOCACHE WRITECOMBINE REVERT_TO_FILE_MAP"},
      {0x0800, L""},
  };
  for (const auto& c : cases) EXPECT_EQ(terms::protection_text(c.protection), c.text) << c.protection;
  EXPECT_FALSE(section.exists(kSection + L"/Other"));
  EXPECT_THROW(section.attribute(kSection + L"/Other"), std::invalid_argument);
}

TEST(SystemInfoTerms, BiosAndAdapterPathsInAnyCase) {
  terms::bios_info_item bios({L"01/02/2020", L"Vendor", L"1.0"});
  EXPECT_EQ(Text(bios, L"SystemInfoItem/biosInfo/biosDate"), L"01/02/2020");
  EXPECT_EQ(Text(bios, L"SystemInfoItem/biosInfo/biosVersion"), L"1.0");
  // The vendor is passed in with the date and the version, but no path leads to it.
  EXPECT_FALSE(bios.exists(L"SystemInfoItem/biosInfo/biosVendor"));
  EXPECT_THROW(bios.attribute(L"SystemInfoItem/biosInfo/biosVendor"), std::invalid_argument);

  system_audit::network_adapter_info record;
  record.adapter = L"{GUID}";
  record.description = L"eth0";
  record.mac = L"00-11-22-33-44-55";
  record.addresses = {{L"10.0.0.2", L"255.0.0.0"}, {L"192.168.1.2", L"255.255.255.0"}};
  record.gateways = {L"10.0.0.1"};
  // An empty server name is kept: the attribute below is a list with one empty text, not an empty
  // list.
  record.dhcp_servers = {L""};
  record.lease_expires = 1700000000;
  record.lease_obtained = 1600000000;
  terms::network_info_item adapter(record);
  const std::wstring n = L"SystemInfoItem/networkArray/networkInfo";
  // The path is entirely in lower case here and in mixed case below; both spellings reach the same
  // adapter.
  EXPECT_EQ(Text(adapter, L"systeminfoitem/networkarray/networkinfo/mac"), L"00-11-22-33-44-55");
  EXPECT_EQ(Text(adapter, n + L"/adapter"), L"{GUID}");
  EXPECT_EQ(Text(adapter, n + L"/description"), L"eth0");
  EXPECT_EQ(std::get<int64_value>(adapter.attribute(n + L"/dhcpLeaseExpires")), 1700000000);
  EXPECT_EQ(std::get<int64_value>(adapter.attribute(n + L"/dhcpLeaseObtained")), 1600000000);
  EXPECT_EQ(std::get<text_list_value>(adapter.attribute(n + L"/dhcpServerArray/dhcpServer")),
            std::vector<std::wstring>{L""});
  EXPECT_EQ(std::get<text_list_value>(adapter.attribute(n + L"/ipGatewayArray/ipGateway")),
            std::vector<std::wstring>{L"10.0.0.1"});
  // Addresses are objects of their own, one per address and mask pair, while gateways and DHCP
  // servers are plain text lists on the adapter.
  EXPECT_EQ(adapter.subterm_paths(), std::vector<std::wstring>{n + L"/ipArray/ipInfo"});
  const auto ips = adapter.subterms(n + L"/ipArray/ipInfo");
  ASSERT_EQ(ips.size(), 2u);
  // An address reports the same path as its name under which the adapter handed it out.
  EXPECT_EQ(ips[1]->name(), n + L"/ipArray/ipInfo");
  EXPECT_TRUE(adapter.subterms(n).empty());
}

}  // namespace
