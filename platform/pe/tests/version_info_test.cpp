/*
 * Exercises the version queries from both sides: PE images built on the spot with the MinGW
 * resource tools, and ELF modules that carry the same block in a note. VersionInfoTest writes a
 * resource script, links it into an image on the test's C: drive and reads it back by path, by
 * handle and from memory. ElfVersionNoteTest uses prebuilt modules and also composes ELF files
 * byte by byte, so the reader is held against the layout and not just against the macro that
 * writes it. Both fixtures then cut or damage their input to check that reads stay in bounds.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/pe/elf_version_note.h"
#include "platform/pe/version_info.h"

namespace platform::pe {
namespace {

// The resource compiler turns the script into a COFF object, and the linker wraps that object into
// an image.
constexpr const char* kWindres = "x86_64-w64-mingw32-windres";
constexpr const char* kLinker = "x86_64-w64-mingw32-ld";

// The file and product versions differ so that a mix-up of the two shows. The string table's key
// joins language 0x0409 and code page 0x04b0, which is the 1200 given in decimal under
// Translation. In this raw string the \x00e9 escapes reach the resource compiler untouched.
constexpr const char* kVersionRc = R"(1 VERSIONINFO
FILEVERSION 2,4,1,7
PRODUCTVERSION 3,0,0,65535
FILEFLAGSMASK 0x3f
FILEFLAGS 0x2
FILEOS 0x40004
FILETYPE 0x1
FILESUBTYPE 0x0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904b0"
    BEGIN
      VALUE "CompanyName", "Example Corp"
      VALUE "FileDescription", "Sensor test image"
      VALUE "FileVersion", "2.4.1.7"
      VALUE "OriginalFilename", "probe.exe"
      VALUE "ProductName", L"Velta Test \x00e9t\x00e9"
      VALUE "ProductVersion", "3.0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x409, 1200
  END
END
)";

// The shell's exit status is 0 only when it can resolve the name; the tool itself is not run.
bool HaveTool(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// Supplies images built from scripts and two readers for them: Block fetches a whole version
// block, and Text turns one query into a string that can be compared.
class VersionInfoTest : public platform::testing::HostRootTest {
 protected:
  // The base class sets up first. The preprocessor is required as well because BuildImage names it
  // on the command line; a skip here keeps the test body from running.
  void SetUp() override {
    HostRootTest::SetUp();
    if (!HaveTool(kWindres) || !HaveTool(kLinker) || !HaveTool("cpp"))
      GTEST_SKIP() << "binutils-mingw-w64 is not installed";
  }

  // Builds C:\<name> from resource-script text with windres and ld, as the
  // Windows toolchain would link a resource-only image.
  std::wstring BuildImage(const std::string& name, const std::string& rc) {
    const auto dir = host_root() / "build";
    std::filesystem::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the script is on disk before
    // the tools run. Another call in the same test overwrites it.
    std::ofstream(dir / "image.rc") << rc;
    // The && passes a failure of either tool on to the exit status. The entry point is set to 0
    // because the image holds resources and no code.
    const std::string command = std::string(kWindres) + " --preprocessor=cpp " +
                                (dir / "image.rc").string() + " -O coff -o " +
                                (dir / "image.o").string() + " && " + kLinker + " --entry=0 -o " +
                                (drive_c() / name).string() + " " + (dir / "image.o").string();
    // EXPECT is used since ASSERT needs a function returning void. On failure the path is still
    // returned, and the caller's own checks fail next.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return L"C:\\" + Utf8ToWide(name);
  }

  // Asks for the size first and then fills a buffer of exactly that size, as callers of the API
  // do. A file without version information gives an empty vector.
  std::vector<std::uint8_t> Block(const std::wstring& path) {
    // Starts at 1 so that the check below proves the call wrote 0.
    DWORD handle = 1;
    const DWORD size = GetFileVersionInfoSizeW(path, &handle);
    EXPECT_EQ(handle, 0u);
    std::vector<std::uint8_t> block(size);
    if (size) {
      EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
    }
    return block;
  }

  // A failed query returns its error code in angle brackets, such as "<1813>", so that a missing
  // value can be compared like any other text.
  static std::wstring Text(const void* block, const std::wstring& sub_block) {
    const void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block, sub_block, &value, &len))
      return L"<" + std::to_wstring(GetLastError()) + L">";
    // The text is stored as UTF-16 and len is taken as a count of 16-bit units, so it is gathered
    // as char16_t before conversion.
    std::u16string text(static_cast<const char16_t*>(value), len);
    // Drops one terminating NUL if len includes it, so the expected strings can be written without
    // one.
    if (!text.empty() && text.back() == u'\0') text.pop_back();
    return FromUtf16(text);
  }
};

TEST_F(VersionInfoTest, AWindresBuiltImageReadsBackFieldByField) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto block = Block(path);
  ASSERT_FALSE(block.empty());

  const void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  VS_FIXEDFILEINFO fixed;
  // Copied out because the block is a plain byte buffer; reading it through a struct pointer would
  // rely on its alignment.
  std::memcpy(&fixed, value, sizeof fixed);
  EXPECT_EQ(fixed.dwSignature, VS_FFI_SIGNATURE);
  EXPECT_EQ(fixed.dwStrucVersion, 0x10000u);
  // Each half packs two 16-bit parts, the first one high: 2,4 gives 0x00020004, and 1,7 in the
  // next line gives 0x00010007.
  EXPECT_EQ(fixed.dwFileVersionMS, 0x00020004u);
  EXPECT_EQ(fixed.dwFileVersionLS, 0x00010007u);
  EXPECT_EQ(fixed.dwProductVersionMS, 0x00030000u);
  // A part of 65535 fills its 16 bits without spilling into the part above it.
  EXPECT_EQ(fixed.dwProductVersionLS, 0x0000FFFFu);
  EXPECT_EQ(fixed.dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed.dwFileFlags, 0x2u);
  EXPECT_EQ(fixed.dwFileOS, 0x40004u);
  EXPECT_EQ(fixed.dwFileType, 0x1u);

  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &value, &len));
  // One translation is a pair of 16-bit words, language then code page, so a single pair takes 4
  // bytes.
  ASSERT_EQ(len, 4u);
  const auto* translation = static_cast<const std::uint8_t*>(value);
  // The bytes are joined low first, as stored, whatever the host's byte order.
  EXPECT_EQ(translation[0] | translation[1] << 8, 0x0409);
  EXPECT_EQ(translation[2] | translation[3] << 8, 1200);

  // The last key is in lower case although the script spells it ProductVersion: names must match
  // without regard to case.
  const std::map<std::wstring, std::wstring> strings = {
      {L"CompanyName", L"Example Corp"},
      {L"FileDescription", L"Sensor test image"},
      {L"FileVersion", L"2.4.1.7"},
      {L"OriginalFilename", L"probe.exe"},
      {L"ProductName", L"Velta Test \u00e9t\u00e9"},
      {L"productversion", L"3.0"},
  };
  for (const auto& [name, text] : strings)
    EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\040904b0\\" + name), text) << WideToUtf8(name);
  // 1813 is ERROR_RESOURCE_TYPE_NOT_FOUND. The three queries miss at different places: a string
  // within its table, a whole string table, and an entry under VarFileInfo.
  EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\040904B0\\LegalCopyright"), L"<1813>");
  EXPECT_EQ(Text(block.data(), L"\\StringFileInfo\\041904b0\\CompanyName"), L"<1813>");
  EXPECT_EQ(Text(block.data(), L"\\VarFileInfo\\Missing"), L"<1813>");
}

// pefile, an independent reader, sees the same resource in our image.
TEST_F(VersionInfoTest, PefileReadsTheSameValues) {
  // Runs the same interpreter as the comparison below, so the skip reflects what that one can
  // import.
  if (std::system("/usr/bin/python3 -c 'import pefile' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-pefile is not installed";
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto out = host_root() / "pefile.txt";
  // Prints the two file version words in hex on the first line, then CompanyName from each string
  // table; the script has one table, so one more line follows.
  const std::string script =
      "import pefile,sys\n"
      "p=pefile.PE(sys.argv[1])\n"
      "f=p.VS_FIXEDFILEINFO[0]\n"
      "print('%08x %08x' % (f.FileVersionMS, f.FileVersionLS))\n"
      "for fi in p.FileInfo[0]:\n"
      "  for st in getattr(fi,'StringTable',[]):\n"
      "    print(st.entries[b'CompanyName'].decode())\n";
  std::ofstream(host_root() / "read.py") << script;
  ASSERT_EQ(std::system(("/usr/bin/python3 " + (host_root() / "read.py").string() + " " +
                         (drive_c() / "probe.exe").string() + " > " + out.string())
                            .c_str()),
            0);
  std::ifstream in(out);
  std::string versions, company;
  std::getline(in, versions);
  std::getline(in, company);
  const auto block = Block(path);
  VS_FIXEDFILEINFO fixed;
  const void* value = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", &value, &len));
  std::memcpy(&fixed, value, sizeof fixed);
  char ours[32];
  // Uses the same format as the Python script, so both sides should read "00020004 00010007".
  std::snprintf(ours, sizeof ours, "%08x %08x", fixed.dwFileVersionMS, fixed.dwFileVersionLS);
  EXPECT_EQ(versions, ours);
  EXPECT_EQ(Utf8ToWide(company), Text(block.data(), L"\\StringFileInfo\\040904b0\\CompanyName"));
}

// A file that exists but has no version gives the same error whether it is a valid image or no
// image at all; only a missing file is told apart.
TEST_F(VersionInfoTest, FilesWithoutVersionInformation) {
  // This image has a resource tree, but with strings alone and no version type in it.
  const auto no_version =
      BuildImage("strings.exe", "STRINGTABLE\nBEGIN\n  1 \"only a string\"\nEND\n");
  // The text begins with the MZ mark but its 21 bytes end before 0x3C, where ReadHeaders expects
  // the header offset.
  ASSERT_TRUE(fs::WriteFileBytes(L"C:\\notes.txt", "MZ but not a PE image", 21) == ERROR_SUCCESS);
  const struct {
    std::wstring path;
    DWORD error;
  } cases[] = {
      {no_version, ERROR_RESOURCE_DATA_NOT_FOUND},
      {L"C:\\notes.txt", ERROR_RESOURCE_DATA_NOT_FOUND},
      {L"C:\\missing.exe", ERROR_FILE_NOT_FOUND},
  };
  for (const auto& c : cases) {
    DWORD handle = 0;
    EXPECT_EQ(GetFileVersionInfoSizeW(c.path, &handle), 0u);
    EXPECT_EQ(GetLastError(), c.error) << WideToUtf8(c.path);
    std::uint8_t buffer[64];
    // The second call gets a buffer of its own and must fail with the same error, without relying
    // on the size call before it.
    EXPECT_FALSE(GetFileVersionInfoW(c.path, 0, sizeof buffer, buffer));
    EXPECT_EQ(GetLastError(), c.error);
  }
}

// The size and the data come from one open handle, which is closed before the same file is read by
// path for comparison.
TEST_F(VersionInfoTest, ByHandleGivesTheSameBlock) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  HANDLE file = fs::CreateFileW(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, nullptr,
                                fs::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  const DWORD size = GetFileVersionInfoSizeByHandle(file);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoByHandle(file, size, block.data()));
  CloseHandle(file);
  EXPECT_EQ(block, Block(path));
}

// A caller's short buffer gets a block cut to what it holds: no query reaches
// past it, and what lies inside still reads.
TEST_F(VersionInfoTest, ACutBlockIsNeverReadPastItsEnd) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  const auto whole = Block(path);
  // One byte short of the 6-byte block header, so the call must refuse it instead of cutting.
  std::uint8_t tiny[5];
  EXPECT_FALSE(GetFileVersionInfoW(path, 0, sizeof tiny, tiny));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Starts at 6, the smallest buffer that can hold the header, and goes through each length below
  // the full one.
  for (std::size_t cut = 6; cut < whole.size(); ++cut) {
    // Allocated to exactly the cut length, so a read beyond the cut also leaves the allocation.
    std::vector<std::uint8_t> block(cut);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, static_cast<DWORD>(cut), block.data()));
    const void* value = nullptr;
    UINT len = 0;
    for (const wchar_t* query :
         {L"\\", L"\\VarFileInfo\\Translation", L"\\StringFileInfo\\040904b0\\ProductVersion"}) {
      // Whether a query still succeeds depends on where the cut falls, so a failure is accepted
      // and only returned pointers are checked.
      if (VerQueryValueW(block.data(), query, &value, &len)) {
        const auto* start = static_cast<const std::uint8_t*>(value);
        ASSERT_GE(start, block.data());
        ASSERT_LE(start + len, block.data() + cut) << cut;
      }
    }
  }
}

// Damaged images: truncated at every length, and resource offsets pointing
// outside the image, are refused or read within bounds, never past the end.
TEST_F(VersionInfoTest, DamagedImagesAreRefused) {
  const auto path = BuildImage("probe.exe", kVersionRc);
  std::vector<std::uint8_t> image;
  ASSERT_EQ(fs::ReadFileBytes(path, &image), ERROR_SUCCESS);
  std::vector<std::uint8_t> block;
  // The undamaged image must read first; otherwise the loops below would pass on a file that never
  // worked.
  ASSERT_EQ(ReadVersionResource(MemoryImageReader(image), &block), ERROR_SUCCESS);
  // A step of 7 keeps the run short and, being odd, still lands on every alignment.
  for (std::size_t size = 0; size < image.size(); size += 7) {
    const DWORD error = ReadVersionResource(MemoryImageReader({image.data(), size}), &block);
    // Success is allowed because a cut behind the version data can leave all that is needed in
    // place.
    EXPECT_TRUE(error == ERROR_RESOURCE_DATA_NOT_FOUND || error == ERROR_BAD_EXE_FORMAT ||
                error == ERROR_SUCCESS)
        << size;
  }
  // Every 32-bit word of the headers and resource tree set to a huge value.
  for (std::size_t at = 0; at + 4 <= image.size(); at += 4) {
    // A fresh copy for each position, so only one word is damaged at a time.
    auto damaged = image;
    // Together with the next line this stores 0x7FFFFFFF in little-endian order: a huge offset or
    // size whose high bit, the directory flag in resource entries, is clear.
    damaged[at] = damaged[at + 1] = damaged[at + 2] = 0xFF;
    damaged[at + 3] = 0x7F;
    // The result is not examined, since some words do not matter to the lookup; the call only has
    // to return.
    ReadVersionResource(MemoryImageReader(damaged), &block);
  }
}

// Our ELF modules carry their version block in a note; the same calls read it.
class ElfVersionNoteTest : public platform::testing::HostRootTest {
 protected:
  // Copies a module from the build's output directory to the test's C: drive and returns its path
  // there. An existing copy is replaced.
  std::wstring Install(const std::string& module) {
    std::filesystem::copy_file(std::filesystem::path(TEST_MODULE_DIR) / module, drive_c() / module,
                               std::filesystem::copy_options::overwrite_existing);
    return L"C:\\" + Utf8ToWide(module);
  }

  // The Put helpers append the low byte first, and the wider ones build on the narrower, so the
  // files come out little-endian on any host.
  static void Put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  static void Put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    Put16(b, static_cast<std::uint16_t>(v));
    Put16(b, static_cast<std::uint16_t>(v >> 16));
  }
  static void Put64(std::vector<std::uint8_t>& b, std::uint64_t v) {
    Put32(b, static_cast<std::uint32_t>(v));
    Put32(b, static_cast<std::uint32_t>(v >> 32));
  }
  // ELF addresses, offsets and some sizes are 8 bytes in the 64-bit class and 4 in the 32-bit one.
  // With this helper one sequence of writes serves both.
  static void PutWord(std::vector<std::uint8_t>& b, bool is64, std::uint64_t v) {
    is64 ? Put64(b, v) : Put32(b, static_cast<std::uint32_t>(v));
  }

  // A VS_VERSIONINFO root with a fixed block for 3.0.1.0, written field by
  // field from the documented layout.
  static std::vector<std::uint8_t> FixedBlock() {
    std::vector<std::uint8_t> b;
    Put16(b, 92);
    Put16(b, 52);
    Put16(b, 0);
    // std::string leaves out the literal's NUL, so the next line writes it. The header's 6 bytes,
    // 30 for the letters and 2 for the NUL make 38, and one more zero word reaches 40.
    for (char c : std::string("VS_VERSION_INFO")) Put16(b, static_cast<std::uint16_t>(c));
    Put16(b, 0);
    Put16(b, 0);  // padding to 40
    for (std::uint32_t v : {0xFEEF04BDu, 0x10000u, 0x30000u, 0x10000u, 0x30000u, 0x10000u, 0x3Fu,
                            0u, 0x40004u, 2u, 0u, 0u, 0u})
      Put32(b, v);
    return b;
  }

  // An ELF file: header, one note section (an unrelated GNU note, then the
  // given note), a null section, the section table. desc_size_bias makes the
  // recorded descriptor size lie.
  static std::vector<std::uint8_t> ElfImage(bool is64, std::uint32_t type,
                                            std::uint32_t desc_size_bias = 0) {
    // The unrelated note comes first so that the reader has to step over it by its recorded sizes
    // to reach ours.
    std::vector<std::uint8_t> notes;
    Put32(notes, 4);  // "GNU" build id with 4 bytes
    Put32(notes, 4);
    Put32(notes, 3);
    // The length is passed explicitly, as the string would otherwise stop before the NUL that
    // belongs to the owner name.
    for (char c : std::string("GNU\0", 4)) notes.push_back(static_cast<std::uint8_t>(c));
    Put32(notes, 0xDEADBEEF);
    const auto block = FixedBlock();
    // The recorded name size is 6, "VELTA" and its NUL, while 8 bytes are written below: notes pad
    // the name to a multiple of 4 without counting the padding.
    Put32(notes, 6);
    Put32(notes, static_cast<std::uint32_t>(block.size()) + desc_size_bias);
    Put32(notes, type);
    for (char c : std::string("VELTA\0\0\0", 8)) notes.push_back(static_cast<std::uint8_t>(c));
    notes.insert(notes.end(), block.begin(), block.end());

    const std::uint64_t header_size = is64 ? 64 : 52;
    const std::uint64_t entry_size = is64 ? 64 : 40;
    // The section table directly follows the notes. They take 20 bytes for the first and 112 for
    // the second, which puts the table at 196 in the 64-bit file and 184 in the 32-bit one.
    const std::uint64_t table = header_size + notes.size();
    // After the magic come the class, 2 for 64-bit and 1 for 32-bit, then little-endian data and
    // the format version; the resize below fills the identification up to 16 bytes.
    std::vector<std::uint8_t> b = {0x7f, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1),
                                   1,    1,   0};
    b.resize(16, 0);
    Put16(b, 3);              // ET_DYN
    Put16(b, is64 ? 62 : 3);  // machine
    Put32(b, 1);              // version
    PutWord(b, is64, 0);      // entry
    PutWord(b, is64, 0);      // program headers
    PutWord(b, is64, table);  // section headers
    Put32(b, 0);              // flags
    Put16(b, static_cast<std::uint16_t>(header_size));
    Put16(b, 0);
    Put16(b, 0);
    Put16(b, static_cast<std::uint16_t>(entry_size));
    Put16(b, 2);  // sections
    Put16(b, 0);  // no name table
    // Catches a header field written too wide or too narrow, which would shift everything after
    // it.
    EXPECT_EQ(b.size(), header_size);
    b.insert(b.end(), notes.begin(), notes.end());
    b.resize(b.size() + entry_size, 0);  // the null section
    Put32(b, 0);                         // name
    Put32(b, 7);                         // SHT_NOTE
    PutWord(b, is64, 2);                 // SHF_ALLOC
    PutWord(b, is64, 0);                 // address
    // The notes begin right after the file header, so the header's size is also their offset.
    PutWord(b, is64, header_size);       // offset
    PutWord(b, is64, notes.size());      // size
    Put32(b, 0);
    Put32(b, 0);
    // The alignment of 4 matches the padding used inside the notes; the last word is the entry
    // size, 0 because notes vary in length.
    PutWord(b, is64, 4);
    PutWord(b, is64, 0);
    return b;
  }

  // Renders the file version in dotted form, or a marker in angle brackets when the query fails or
  // the signature is wrong, so that tests compare a single string.
  static std::string Version(const void* block) {
    const void* value = nullptr;
    UINT len = 0;
    if (!VerQueryValueW(block, L"\\", &value, &len))
      return "<" + std::to_string(GetLastError()) + ">";
    VS_FIXEDFILEINFO fixed;
    EXPECT_EQ(len, sizeof fixed);
    std::memcpy(&fixed, value, sizeof fixed);
    if (fixed.dwSignature != VS_FFI_SIGNATURE) return "<signature>";
    return std::to_string(fixed.dwFileVersionMS >> 16) + "." +
           std::to_string(fixed.dwFileVersionMS & 0xFFFF) + "." +
           std::to_string(fixed.dwFileVersionLS >> 16) + "." +
           std::to_string(fixed.dwFileVersionLS & 0xFFFF);
  }
};

// Covers the whole path from the macro in a module's source through the toolchain's note section
// to the query calls.
TEST_F(ElfVersionNoteTest, ABuiltModuleAnswersItsVersion) {
  const auto path = Install("test_versioned_module.dll");
  DWORD handle = 1;
  const DWORD size = GetFileVersionInfoSizeW(path, &handle);
  // The size is that of the descriptor, 92 bytes, not that of the note around it.
  ASSERT_EQ(size, platform::pe::elf::kFixedBlockSize);
  std::vector<std::uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, block.data()));
  EXPECT_EQ(Version(block.data()), "2.4.1.7");
  const void* value = nullptr;
  UINT len = 0;
  // The block consists of the fixed part with no children, so a string query finds no such entry.
  EXPECT_FALSE(VerQueryValueW(block.data(), L"\\StringFileInfo", &value, &len));
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
}

TEST_F(ElfVersionNoteTest, AModuleWithoutTheNoteHasNoVersion) {
  const auto path = Install("test_unversioned_module.dll");
  DWORD handle = 0;
  EXPECT_EQ(GetFileVersionInfoSizeW(path, &handle), 0u);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_DATA_NOT_FOUND);
}

TEST_F(ElfVersionNoteTest, NotesWrittenFromTheLayoutReadBack) {
  const struct {
    bool is64;
    std::uint32_t type;
    // Added to the recorded descriptor size while the bytes written stay the same: with 4096 the
    // note claims 4188 bytes where 92 follow.
    std::uint32_t desc_bias;
    DWORD error;
    const char* version;
  } cases[] = {
      {true, platform::pe::elf::kVersionNoteType, 0, ERROR_SUCCESS, "3.0.1.0"},
      {false, platform::pe::elf::kVersionNoteType, 0, ERROR_SUCCESS, "3.0.1.0"},
      // Another type under our owner name is not a version block.
      {true, 1, 0, ERROR_RESOURCE_DATA_NOT_FOUND, nullptr},
      // A descriptor recorded longer than its section.
      {true, platform::pe::elf::kVersionNoteType, 4096, ERROR_BAD_EXE_FORMAT, nullptr},
      {false, platform::pe::elf::kVersionNoteType, 0xFFFFFFF0u, ERROR_BAD_EXE_FORMAT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.is64) + " " + std::to_string(c.type));
    const auto image = ElfImage(c.is64, c.type, c.desc_bias);
    std::vector<std::uint8_t> block;
    EXPECT_EQ(ReadVersionResource(MemoryImageReader(image), &block), c.error);
    // Refused cases have a null version, and their block is not queried.
    if (c.version) {
      EXPECT_EQ(Version(block.data()), c.version);
    }
    // Every cut of the file is refused or answered without reading past it.
    for (std::size_t cut = 0; cut < image.size(); cut += 7) {
      // A separate vector for each cut, so no bytes from an earlier read can be mistaken for its
      // result.
      std::vector<std::uint8_t> scratch;
      ReadVersionResource(MemoryImageReader(std::span<const std::uint8_t>(image.data(), cut)),
                          &scratch);
    }
  }
}

}  // namespace
}  // namespace platform::pe
