/*
 * Places fixture images and hand-made files at the host paths that Windows paths map to, builds
 * file items from them and checks the attributes and subterms they answer. PE structure is
 * compared with text files from a separate reader, and hashes, size, time and owner with system
 * tools and calls, so these expected values don't come from the item itself. Other tests cover
 * content that is no PE image, items built from a bare name or an event record, and paths that
 * aren't regular files.
 */
#include "tool/system_audit/ioc/terms/file_item.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "logging/testing/capture_sink.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/testing/command_output.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/pe/language_name.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "tool/system/error.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/logger.h"
#include "tool/trustee_provider/hash_provider.h"

namespace {

// A command that gives no output yields an empty string. Taking substr(0, n) of it is valid, so
// the hash comparison then fails on its value and doesn't throw.
std::string Output(const std::string& command) {
  return platform::testing::CommandOutput(command.c_str()).value_or("");
}

using namespace system_audit::ioc;
using system_audit::ioc::terms::file_item;
using system_audit::ioc::terms::file_pe_switches;

const std::string kPeData = std::string(TEST_DATA_DIR) + "/pe/";
const std::wstring kPe = L"FileItem/PEInfo";

// Sets five switches by position, so the list depends on how file_pe_switches declares its fields.
// Tests of a single part start from a default one and set just that field.
file_pe_switches All() { return {true, true, true, true, true}; }

// std::get throws when the attribute holds another type, so each use checks the type along with
// the value.
std::wstring Text(const term& t, const std::wstring& path) {
  return std::get<text_value>(t.attribute(path));
}
std::vector<std::wstring> List(const term& t, const std::wstring& path) {
  return std::get<text_list_value>(t.attribute(path));
}

// What read_expected.py wrote of a fixture.
struct Expected {
  struct Section {
    std::wstring name;
    std::uint32_t characteristics;
    std::uint32_t size;
  };
  struct Resource {
    std::wstring type, name;
    std::uint32_t language, size;
    std::string sha256;
  };
  std::vector<Section> sections;
  std::vector<std::wstring> exports;
  std::vector<std::pair<std::wstring, std::wstring>> imports;
  std::vector<Resource> resources;
  std::uint32_t checksum = 0;
  std::uint64_t eof = 0;
};

// Reads one record per line, the first word naming its kind; lines of an unknown kind are passed
// over. Fields are split at white space, so a name can't contain a blank. A file that doesn't open
// gives empty lists, which the size checks then catch.
Expected ReadExpected(const std::string& name) {
  Expected e;
  std::ifstream in(kPeData + name + ".expected");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string kind;
    words >> kind;
    const auto wide = [](const std::string& s) { return platform::Utf8ToWide(s); };
    if (kind == "section") {
      std::string n, c;
      std::uint32_t size;
      words >> n >> c >> size;
      e.sections.push_back({wide(n), static_cast<std::uint32_t>(std::stoul(c, nullptr, 16)), size});
    } else if (kind == "export") {
      std::string n;
      words >> n;
      e.exports.push_back(wide(n));
    } else if (kind == "import") {
      std::string m, f;
      words >> m >> f;
      e.imports.emplace_back(wide(m), wide(f));
    } else if (kind == "resource") {
      std::string t, n, sha;
      std::uint32_t language, size;
      words >> t >> n >> language >> size >> sha;
      e.resources.push_back({wide(t), wide(n), language, size, sha});
    } else if (kind == "checksum") {
      std::string c;
      words >> c;
      e.checksum = static_cast<std::uint32_t>(std::stoul(c, nullptr, 16));
    } else if (kind == "eof") {
      words >> e.eof;
    }
  }
  return e;
}

// The expected files give some resource types as numbers while the item answers names, so 16
// becomes VERSION before the comparison. A type not in the map is returned unchanged.
std::wstring TypeName(const std::wstring& pefile_type) {
  static const std::map<std::wstring, std::wstring> kNumbered = {
      {L"10", L"RCDATA"}, {L"16", L"VERSION"}, {L"24", L"MANIFEST"}, {L"3", L"ICON"}};
  const auto it = kNumbered.find(pefile_type);
  return it == kNumbered.end() ? pefile_type : it->second;
}

std::string Sha256Hex(const std::vector<std::uint8_t>& data) {
  auto hash = tool::crypt::get_hash_provider()->create_hash_provider(tool::crypt::hash_provider::sha256);
  hash->update(data);
  return system_audit::convertor::to_hex_string(hash->finish());
}

class FileItemTest : public platform::testing::HostRootTest {
 protected:
  // Copies a fixture (or writes bytes) to C:\fx\<name> and answers the Windows path.
  std::wstring Place(const std::string& name, const std::string* bytes = nullptr) {
    const std::wstring path = L"C:\\fx\\" + platform::Utf8ToWide(name);
    const auto host = platform::fs::ToHostPath(path);
    // The directory must exist before either branch, since neither the stream nor copy_file
    // creates it.
    std::filesystem::create_directories(host.parent_path());
    if (bytes) {
      // The temporary stream closes at the end of the statement, so the bytes are written before
      // the path is returned. Embedded null bytes are kept, and an empty string still creates the
      // file.
      std::ofstream(host, std::ios::binary) << *bytes;
    } else {
      // A test may place the same fixture twice; without overwrite_existing the second copy would
      // throw.
      std::filesystem::copy_file(kPeData + name, host,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    return path;
  }
  std::string HostPath(const std::wstring& path) {
    return platform::fs::ToHostPath(path).string();
  }
};

TEST_F(FileItemTest, FixturesAnswerTheirPeStructureAsPefileReadsIt) {
  for (const char* file : {"dll64.dll", "dll32.dll"}) {
    const std::string name = file;
    SCOPED_TRACE(name);
    // Drops the four characters of ".dll", so dll64.dll is checked against dll64.expected.
    const Expected expected = ReadExpected(name.substr(0, name.size() - 4));
    const std::wstring path = Place(name);
    file_item item(path, true, true, All());
    // The lower-case spelling shows that subterm lookup ignores case.
    const auto pe_terms = item.subterms(L"FileItem/peinfo");
    ASSERT_EQ(pe_terms.size(), 1u);
    const term& pe = *pe_terms[0];

    const auto sections = pe.subterms(kPe + L"/Sections/Section");
    // An ASSERT because the loop indexes both lists by the same number, so a difference in length
    // must end the test here.
    ASSERT_EQ(sections.size(), expected.sections.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
      const auto& s = expected.sections[i];
      EXPECT_EQ(Text(*sections[i], kPe + L"/Sections/Section/Name"), s.name);
      // Both sides use the same bits-to-text function, so this compares the bits alone; the
      // wording is pinned by the literal expected of the first section after the loop.
      EXPECT_EQ(Text(*sections[i], kPe + L"/Sections/Section/DetectedCharacteristics"),
                terms::section_characteristics_text(s.characteristics));
      EXPECT_EQ(std::get<uint32_value>(sections[i]->attribute(kPe + L"/Sections/Section/SizeInBytes")),
                s.size);
      EXPECT_EQ(Text(*sections[i], kPe + L"/Sections/Section/Type"),
                s.name == L".rsrc" ? L"Resource" : L"None");
    }
    EXPECT_EQ(Text(*sections[0], kPe + L"/Sections/Section/DetectedCharacteristics"),
              L"Code Execute Read");
    EXPECT_EQ(std::get<uint32_value>(pe.attribute(kPe + L"/Sections/NumberOfSections")),
              expected.sections.size());
    EXPECT_EQ(std::get<uint32_value>(pe.attribute(kPe + L"/Sections/ActualNumberOfSections")),
              expected.sections.size());

    const auto exports = pe.subterms(kPe + L"/Exports");
    ASSERT_EQ(exports.size(), 1u);
    EXPECT_EQ(List(*exports[0], kPe + L"/Exports/ExportedFunctions/string"), expected.exports);
    EXPECT_EQ(Text(*exports[0], kPe + L"/Exports/DllName"), L"fixture.dll");
    EXPECT_EQ(std::get<uint32_value>(exports[0]->attribute(kPe + L"/Exports/NumberOfNames")), 2u);

    const auto modules = pe.subterms(kPe + L"/ImportedModules/Module");
    // Flattened to one pair per function, module by module, to take the shape of the expected
    // list; order counts in the comparison.
    std::vector<std::pair<std::wstring, std::wstring>> imports;
    for (const auto& m : modules)
      for (const auto& f : List(*m, kPe + L"/ImportedModules/Module/ImportedFunctions/string"))
        imports.emplace_back(Text(*m, kPe + L"/ImportedModules/Module/Name"), f);
    EXPECT_EQ(imports, expected.imports);
    ASSERT_EQ(modules.size(), 2u);  // "kernel32.dll" and "KERNEL32.dll"
    EXPECT_EQ(List(*modules[1], kPe + L"/ImportedModules/Module/ImportedFunctions/string"),
              std::vector<std::wstring>{L"KERNEL32.dll:12"});

    const auto resources = pe.subterms(kPe + L"/ResourceInfoList/ResourceInfoItem");
    ASSERT_EQ(resources.size(), expected.resources.size());
    const std::wstring r = kPe + L"/ResourceInfoList/ResourceInfoItem";
    for (std::size_t i = 0; i < resources.size(); ++i) {
      const auto& e = expected.resources[i];
      wchar_t language[260];
      platform::pe::VerLanguageNameW(e.language, language, 260);
      EXPECT_EQ(Text(*resources[i], r + L"/Type"), TypeName(e.type));
      EXPECT_EQ(Text(*resources[i], r + L"/Name"), e.name);
      EXPECT_EQ(Text(*resources[i], r + L"/Language"), language);
      EXPECT_EQ(std::get<uint32_value>(resources[i]->attribute(r + L"/Size")), e.size);
      // Data is the resource in base64. Decoding and hashing it lets the expected file hold a
      // digest in place of the content.
      const std::wstring data = Text(*resources[i], r + L"/Data");
      EXPECT_EQ(Sha256Hex(system_audit::convertor::from_base64_string(platform::WideToUtf8(data))),
                e.sha256);
    }

    const auto anomalies = List(pe, kPe + L"/DetectedAnomalies/string");
    const bool zero = std::find(anomalies.begin(), anomalies.end(), L"checksum_is_zero") != anomalies.end();
    // Works in both directions: the anomaly must be there for a zero checksum and absent for any
    // other.
    EXPECT_EQ(zero, expected.checksum == 0);
    EXPECT_EQ(std::find(anomalies.begin(), anomalies.end(), L"contains_eof_data"), anomalies.end());
    EXPECT_EQ(Text(pe, kPe + L"/Type"), L"Dll");
    EXPECT_EQ(Text(pe, kPe + L"/Subsystem"), L"Windows_CUI");
    // 0x5E0BE100 is 1577836800 seconds after the start of 1970, the first moment of 2020 in UTC;
    // the 32-bit header value must arrive unchanged in the 64-bit one.
    EXPECT_EQ(std::get<int64_value>(pe.attribute(kPe + L"/PETimeStamp")), 0x5E0BE100);

    // The file's own hashes are those of md5sum and sha256sum.
    const std::string host = HostPath(path);
    // md5sum prints 32 hex digits before the file name and sha256sum 64, so only the leading
    // digits are kept.
    EXPECT_EQ(platform::WideToUtf8(Text(item, L"FileItem/Md5sum")),
              Output("md5sum '" + host + "'").substr(0, 32));
    EXPECT_EQ(platform::WideToUtf8(Text(item, L"FileItem/Sha256sum")),
              Output("sha256sum '" + host + "'").substr(0, 64));
    EXPECT_EQ(std::get<uint64_value>(item.attribute(L"FileItem/SizeInBytes")),
              std::filesystem::file_size(host));
  }
}

TEST_F(FileItemTest, TheVersionBlockGivesItsTextsWithDefaultsAndLogsTheMissingKeys) {
  // The logger is obtained ahead of the capture, and the capture ahead of the item, so that
  // messages written while the item is built or read are counted.
  system_audit::logger();
  logging::testing::ScopedCapture capture("saudit");
  file_item item(Place("dll64.dll"), false, true, All());
  const auto pe = item.subterms(L"FileItem/PEInfo");
  ASSERT_EQ(pe.size(), 1u);
  const auto versions = pe[0]->subterms(kPe + L"/VersionInfoList/VersionInfoItem");
  ASSERT_EQ(versions.size(), 1u);
  const std::wstring v = kPe + L"/VersionInfoList/VersionInfoItem/";
  const struct {
    const wchar_t* key;
    const wchar_t* text;
  } cases[] = {
      {L"CompanyName", L"Velta Test Makers"}, {L"FileDescription", L"A fixture image"},
      {L"FileVersion", L"1.2.3.4"},           {L"InternalName", L"fixture"},
      {L"LegalCopyright", L"none"},           {L"OriginalFilename", L"fixture.dll"},
      {L"ProductName", L"Velta Fixtures"},    {L"Comments", L"made by binutils"},
      {L"ProductVersion", L"0.0.0.0"},        {L"LegalTrademarks", L""},
      {L"PrivateBuild", L""},                 {L"SpecialBuild", L""},
      {L"Language", L"English (United States)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(*versions[0], v + c.key), c.text) << c.key;
  EXPECT_EQ(capture->Count("200 unable get resource VerQueryValueW failed: status=0x"), 4u);
  // Without the resources switch the version switch reads nothing.
  file_pe_switches versions_only;
  versions_only.versions = true;
  file_item alone(Place("dll64.dll"), false, true, versions_only);
  // Dropping the trailing slash of v gives the path of the version item itself.
  EXPECT_TRUE(alone.subterms(L"FileItem/PEInfo")[0]->subterms(v.substr(0, v.size() - 1)).empty());
}

TEST_F(FileItemTest, AppendedBytesZeroHeadersAndTheSignatureShowInThePeInformation) {
  {
    file_item tail(Place("tail64.dll"), false, true, All());
    const auto& pe = *tail.subterms(L"FileItem/PEInfo")[0];
    EXPECT_EQ(List(pe, kPe + L"/DetectedAnomalies/string"),
              (std::vector<std::wstring>{L"checksum_is_zero", L"contains_eof_data"}));
    EXPECT_EQ(std::get<uint64_value>(pe.attribute(kPe + L"/ExtraneousBytes")),
              ReadExpected("tail64").eof);
    // Pins the recorded count, so the check above can't pass on two zeros when the expected file
    // can't be read.
    EXPECT_EQ(ReadExpected("tail64").eof, 37u);
  }
  {
    file_pe_switches sections;
    sections.sections = true;
    file_item zero(Place("zerosec64.dll"), false, true, sections);
    const auto& pe = *zero.subterms(L"FileItem/PEInfo")[0];
    // Two sections count as real while the other number is 7, so NumberOfSections must not be
    // derived from the sections that are counted.
    EXPECT_EQ(std::get<uint32_value>(pe.attribute(kPe + L"/Sections/ActualNumberOfSections")), 2u);
    EXPECT_EQ(std::get<uint32_value>(pe.attribute(kPe + L"/Sections/NumberOfSections")), 7u);
  }
  {
    // The sections switch alone is enough to get the signature as well.
    file_pe_switches sections;
    sections.sections = true;
    file_item signed_file(Place("signed64.dll"), false, true, sections);
    const auto& pe = *signed_file.subterms(L"FileItem/PEInfo")[0];
    const auto signature = pe.subterms(kPe + L"/DigitalSignature");
    ASSERT_EQ(signature.size(), 1u);
    const std::wstring d = kPe + L"/DigitalSignature/";
    // These flags are texts, not booleans. A signature can be present yet not verified, and its
    // subject is still given.
    EXPECT_EQ(Text(*signature[0], d + L"SignatureExists"), L"true");
    EXPECT_EQ(Text(*signature[0], d + L"SignatureVerified"), L"false");
    EXPECT_EQ(Text(*signature[0], d + L"CertificateSubject"), L"Velta Fixture Signer");
    EXPECT_FALSE(Text(*signature[0], d + L"Description").empty());
    // The signature's table counts as image data: nothing is appended.
    const auto anomalies = List(pe, kPe + L"/DetectedAnomalies/string");
    EXPECT_EQ(std::find(anomalies.begin(), anomalies.end(), L"contains_eof_data"), anomalies.end());
  }
  {
    file_pe_switches sections;
    sections.sections = true;
    file_item plain(Place("dll64.dll"), false, true, sections);
    const auto signature = plain.subterms(L"FileItem/PEInfo")[0]->subterms(kPe + L"/DigitalSignature");
    // An unsigned file still answers one signature term, so its absence is read from
    // SignatureExists and not from an empty list.
    ASSERT_EQ(signature.size(), 1u);
    EXPECT_EQ(Text(*signature[0], kPe + L"/DigitalSignature/SignatureExists"), L"false");
    // No embedded signature and no catalog that names the file: the trust
    // provider's code, in the system's words.
    EXPECT_EQ(Text(*signature[0], kPe + L"/DigitalSignature/Description"), L"Element not found.");
  }
}

TEST_F(FileItemTest, WhatIsNoPeFileRaisesItsCodeWithThePath) {
  // A 128-byte image that passes the first two checks: MZ at 0, the header offset 0x40 stored at
  // 0x3C, and the PE mark at that offset. The rest is zero, including the size of the optional
  // header, so the third check refuses it.
  std::string pe_without_optional(0x80, '\0');
  pe_without_optional[0] = 'M';
  pe_without_optional[1] = 'Z';
  pe_without_optional[0x3C] = 0x40;
  // The explicit length 4 keeps the two null bytes; made from the literal alone, the string would
  // end after "PE".
  pe_without_optional.replace(0x40, 4, std::string("PE\0\0", 4));
  std::string mz_only = pe_without_optional;
  mz_only[0x40] = 'X';
  // Three checks are told apart by code. Content that doesn't begin with MZ gives 193, even a
  // single M. MZ without a PE mark gives 191, whether the mark is wrong or the file ends first. A
  // PE mark without an optional header gives 192.
  const struct {
    const char* name;
    std::string bytes;
    DWORD code;
    int line;
    const char* text;
  } cases[] = {
      {"notes.txt", "just some text\n", 193, 628, "Bad Exe Format: 'C:\\fx\\notes.txt'"},
      {"one.bin", "M", 193, 628, "Bad Exe Format: 'C:\\fx\\one.bin'"},
      {"mz.bin", mz_only, 191, 637, "Invalid Exe Signature: 'C:\\fx\\mz.bin'"},
      {"short.bin", std::string("MZ"), 191, 637, "Invalid Exe Signature: 'C:\\fx\\short.bin'"},
      {"noopt.bin", pe_without_optional, 192, 644, "Exe Marked Invalid: 'C:\\fx\\noopt.bin'"},
  };
  file_pe_switches sections;
  sections.sections = true;
  for (const auto& c : cases) {
    const std::wstring path = Place(c.name, &c.bytes);
    try {
      // The error comes from the constructor, so a caller never holds an item for such a file when
      // a PE switch is on.
      file_item item(path, false, true, sections);
      ADD_FAILURE() << "no error for " << c.name;
    } catch (const error::win32exception& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
      EXPECT_EQ(e.line(), c.line) << c.name;
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    // Without a switch nothing of the content is read.
    EXPECT_TRUE(file_item(path, false, true, file_pe_switches{}).subterms(L"FileItem/PEInfo").empty());
  }
  // An empty file gives no PE information and no error.
  const std::string empty;
  // The pointer must be to an empty string: a null one would make Place copy a fixture of that
  // name.
  EXPECT_TRUE(file_item(Place("empty.bin", &empty), false, true, All()).subterms(L"FileItem/PEInfo").empty());
}

TEST_F(FileItemTest, OwnInformationPathSplitAndUnknownPaths) {
  const std::string content = "contents";
  const std::wstring path = Place("archive", &content);
  ::chmod(HostPath(path).c_str(), 0644);
  // With both flags and the PE switches off the item still answers path, size, times and owner,
  // while Md5sum is an empty text and not an error.
  file_item item(path, false, false, file_pe_switches{});
  // The path splits into C, without its colon, the directory with both of its backslashes, and the
  // name. A name without a dot has an empty extension.
  EXPECT_EQ(Text(item, L"FileItem/FullPath"), L"C:\\fx\\archive");
  EXPECT_EQ(Text(item, L"FileItem/Drive"), L"C");
  EXPECT_EQ(Text(item, L"FileItem/FilePath"), L"\\fx\\");
  EXPECT_EQ(Text(item, L"FileItem/FileName"), L"archive");
  EXPECT_EQ(Text(item, L"FileItem/FileExtension"), L"");
  EXPECT_EQ(Text(item, L"FileItem/DevicePath"), L"\\Device\\HarddiskVolume1");
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"FileItem/SizeInBytes")), content.size());
  EXPECT_EQ(Text(item, L"FileItem/Md5sum"), L"");
  struct stat st {};
  ASSERT_EQ(::stat(HostPath(path).c_str(), &st), 0);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"FileItem/Modified")), st.st_mtime);
  // This process created the file, so its user id gives the expected owner.
  const auto owner = platform::security::SidFromUid(::getuid());
  std::wstring account, domain;
  platform::security::SID_NAME_USE use{};
  ASSERT_EQ(platform::security::LookupAccountSid(owner, &account, &domain, &use), 0u);
  EXPECT_EQ(Text(item, L"FileItem/SecurityID"), platform::security::ConvertSidToStringSid(owner));
  EXPECT_EQ(Text(item, L"FileItem/Username"), domain.empty() ? account : domain + L"\\" + account);
  EXPECT_EQ(Text(item, L"FileItem/SecurityType"), system_audit::convertor::sid_type_to_string(use));
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"FileItem/pid")), 0u);
  EXPECT_TRUE(item.subterms(L"FileItem/PEInfo").empty());
  // The path is listed although no PE information was read: the list tells what can be asked for,
  // not what is there.
  EXPECT_EQ(item.subterm_paths(), std::vector<std::wstring>{L"FileItem/PEInfo"});
  try {
    item.attribute(L"FileItem/Other");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "attribute does not exist: FileItem/Other");
  }
  // Unlike reading an unknown attribute, asking whether it exists doesn't raise; the next check
  // shows that case is ignored too.
  EXPECT_FALSE(item.exists(L"FileItem/Other"));
  EXPECT_TRUE(item.exists(L"fileitem/sha256SUM"));

  // Built from the name alone, without a file at that path, so what the name can't tell is a
  // default. INDX is also the text for attributes of 0.
  const file_item named(L"C:\\dir\\tool.exe");
  EXPECT_EQ(Text(named, L"FileItem/FileName"), L"tool.exe");
  EXPECT_EQ(Text(named, L"FileItem/FileExtension"), L"exe");
  EXPECT_EQ(Text(named, L"FileItem/FileAttributes"), L"INDX");
  EXPECT_EQ(Text(named, L"FileItem/SecurityType"), L"SidTypeUser");

  try {
    file_item missing(L"C:\\fx\\missing.bin", false, false, file_pe_switches{});
    FAIL();
  } catch (const error::win32exception& e) {
    // 500 marks the failed open; the pipe and folder test uses the same number to tell it from the
    // refusal of a non-file.
    EXPECT_EQ(e.line(), 500);
    EXPECT_EQ(e.code(), 2u);
    EXPECT_NE(std::string(e.what()).find("CreateFileW failed"), std::string::npos);
  }
}

TEST_F(FileItemTest, ARecordedFileKeepsItsValues) {
  // No file is placed at this path, so the values must come from the record. What it leaves unset,
  // such as the access time and the owner, answers 0 or an empty text.
  system_audit::file_event_record record;
  record.path = L"D:\\logs\\a.log";
  record.size = 99;
  record.creation_time = system_audit::convertor::unix_time_to_filetime(1600000000);
  record.last_write_time = system_audit::convertor::unix_time_to_filetime(1600000100);
  record.attributes = 0x21;
  record.md5 = {0xAB, 0x01};
  record.pid = 4;
  // Needs more than 32 bits, so a value cut to 32 would show as 0x34567890.
  record.upid = 0x1234567890ull;
  const file_item item(record);
  EXPECT_EQ(Text(item, L"FileItem/FileName"), L"a.log");
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"FileItem/SizeInBytes")), 99u);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"FileItem/Created")), 1600000000);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"FileItem/Modified")), 1600000100);
  EXPECT_EQ(std::get<int64_value>(item.attribute(L"FileItem/Accessed")), 0);
  EXPECT_EQ(Text(item, L"FileItem/FileAttributes"), L"ReadOnly Archive");
  EXPECT_EQ(Text(item, L"FileItem/Md5sum"), L"ab01");
  EXPECT_EQ(std::get<uint32_value>(item.attribute(L"FileItem/pid")), 4u);
  EXPECT_EQ(std::get<uint64_value>(item.attribute(L"FileItem/upid")), 0x1234567890ull);
  EXPECT_EQ(Text(item, L"FileItem/Username"), L"");
}

// Names follow ascending bits, whatever order they are combined in: 0x40000 | 0x10 | 0x2 starts
// with Hidden. Zero and all bits set both give INDX, while 0x8 alone gives an empty text. 0x7FFFF
// sets 19 bits and yields 18 names, as 0x8 adds none.
TEST(FileAttributesText, NamesTheSetBitsInOrder) {
  const struct {
    std::uint32_t attributes;
    const wchar_t* text;
  } cases[] = {
      {0x21, L"ReadOnly Archive"},
      {0, L"INDX"},
      {0xFFFFFFFF, L"INDX"},
      {0x80, L"Normal"},
      {0x8, L""},  // no name of its own
      {0x40000 | 0x10 | 0x2, L"Hidden Directory EA"},
      {0x7FFFF, L"ReadOnly Hidden System Directory Archive Device Normal Temporary SparseFile "
                L"ReparsePoint Compressed Offline NotContentIndexed Encrypted IntegrityStream "
                L"Virtual NoScrubData EA"},
  };
  for (const auto& c : cases) EXPECT_EQ(terms::file_attributes_text(c.attributes), c.text);
}

// Opening a pipe for reading can wait without end when it has no writer, so a failure here may
// show as a hang. Both PE settings are run, since the switches decide whether the content is read.
TEST_F(FileItemTest, AFifoOrAFolderNamedAsAFileIsRefusedWithoutBlocking) {
  const std::string none;
  const std::wstring fifo = Place("pipe", &none);
  // Place has made the directory and a plain file; the file must go first, because mkfifo fails on
  // an existing name.
  std::filesystem::remove(HostPath(fifo));
  ASSERT_EQ(::mkfifo(HostPath(fifo).c_str(), 0600), 0);
  std::filesystem::create_directories(HostPath(L"C:\\fx\\folder"));
  for (const std::wstring& path : {fifo, std::wstring(L"C:\\fx\\folder")}) {
    for (const bool pe : {false, true}) {
      try {
        file_item item(path, true, true, pe ? All() : file_pe_switches{});
        ADD_FAILURE() << "no error";
      } catch (const error::win32exception& e) {
        if (e.line() == 500) continue;  // a folder may already fail to open as a file
        EXPECT_EQ(e.code(), 1u);
        EXPECT_NE(std::string(e.what()).find("not a disk file"), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
