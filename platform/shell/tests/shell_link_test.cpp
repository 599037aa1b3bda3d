/*
 * Runs ShellLink end to end on real files: Place writes shortcut bytes under the test's host root,
 * and the fixture's Resolve makes the whole series of calls and collects the texts. The results
 * are compared with fixed values and, where it is installed, with the lnkinfo tool. Further tests
 * cut or damage the fixtures and expect Load to give E_FAIL, or check the caller's buffers and the
 * error codes for missing files.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/base/environment.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/shell/shell_link.h"

namespace platform::shell {
namespace {

std::string DataPath(const std::string& name) {
  // VELTA_TEST_DATA must name the fixture folder; std::string cannot be built from the null that
  // getenv gives for an unset variable.
  return std::string(std::getenv("VELTA_TEST_DATA")) + "/" + name;
}

std::vector<std::uint8_t> Fixture(const std::string& name) {
  std::ifstream in(DataPath(name), std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Used by the lnkinfo comparison and the truncation test. The test with fixed targets has its own
// table, so a new fixture belongs in both.
const char* const kFixtures[] = {"local.lnk", "idlist.lnk", "unicode.lnk", "environment.lnk",
                                 "network.lnk"};

// What a shortcut gives through the shell link object.
struct Read {
  HRESULT load = E_FAIL;
  std::wstring target, raw_target, arguments, working_dir;
};

class ShellLinkTest : public platform::testing::HostRootTest {
 protected:
  // With the default name each call overwrites the file of the call before, so a shortcut has to
  // be loaded before the next one is placed.
  std::wstring Place(const std::vector<std::uint8_t>& bytes, const std::wstring& name = L"x.lnk") {
    const std::wstring path = L"C:\\Links\\" + name;
    const auto host = fs::ToHostPath(path);
    // This also creates C:\Links, on which the error codes in CallerBuffersAndMissingFiles depend.
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // The product's sequence: create, IPersistFile::Load(STGM_READ),
  // Resolve(no window, SLR_NO_UI | SLR_ANY_MATCH), GetPath(MAX_PATH, flags 0).
  Read Resolve(const std::wstring& path) {
    Read out;
    std::shared_ptr<ShellLink> link;
    EXPECT_EQ(CreateShellLink(&link), S_OK);
    std::shared_ptr<PersistFile> persist;
    EXPECT_EQ(link->QueryInterface(&persist), S_OK);
    out.load = persist->Load(path.c_str(), STGM_READ);
    // After a failed load the getters have nothing to give, so the texts stay empty and the tests
    // of bad files look at load alone.
    if (FAILED(out.load)) return out;
    EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI | SLR_ANY_MATCH), S_OK);
    // One buffer serves all the calls, so each text is copied into out before the next call
    // overwrites it.
    wchar_t buffer[MAX_PATH];
    EXPECT_EQ(link->GetPath(buffer, MAX_PATH, nullptr, 0), S_OK);
    out.target = buffer;
    EXPECT_EQ(link->GetPath(buffer, MAX_PATH, nullptr, SLGP_RAWPATH), S_OK);
    out.raw_target = buffer;
    EXPECT_EQ(link->GetArguments(buffer, MAX_PATH), S_OK);
    out.arguments = buffer;
    EXPECT_EQ(link->GetWorkingDirectory(buffer, MAX_PATH), S_OK);
    out.working_dir = buffer;
    return out;
  }
};

TEST_F(ShellLinkTest, FixturesResolveToTheirTargets) {
  const struct {
    const char* file;
    const wchar_t* target;
    const wchar_t* arguments;
    const wchar_t* working_dir;
  } cases[] = {
      {"local.lnk", L"C:\\Program Files\\Velta\\velta.exe", L"--tray /x \"a b\"",
       L"C:\\Program Files\\Velta"},
      {"idlist.lnk", L"D:\\Portable Tools\\tool.exe", L"-q", L"D:\\Portable Tools"},
      {"unicode.lnk", L"C:\\Users\\Zo\u00eb\\na\u00efve \u03a9.exe", L"", L"C:\\Users\\Zo\u00eb"},
      {"environment.lnk", L"C:\\Windows\\system32\\notepad.exe", L"C:\\notes.txt", L""},
      {"network.lnk", L"\\\\FILES\\PUBLIC\\apps\\setup.exe", L"", L"\\\\FILES\\PUBLIC\\apps"},
  };
  for (const auto& c : cases) {
    const Read read = Resolve(Place(Fixture(c.file)));
    ASSERT_EQ(read.load, S_OK) << c.file;
    EXPECT_EQ(read.target, c.target) << c.file;
    EXPECT_EQ(read.arguments, c.arguments) << c.file;
    EXPECT_EQ(read.working_dir, c.working_dir) << c.file;
  }
  // The table above holds the expanded form of this target; SLGP_RAWPATH must hand back the
  // variable as it is stored.
  EXPECT_EQ(Resolve(Place(Fixture("environment.lnk"))).raw_target,
            L"%windir%\\system32\\notepad.exe");
}

// lnkinfo's fields of interest, by the label it prints.
std::map<std::string, std::string> LnkInfo(const std::string& file, std::string* item_path) {
  std::map<std::string, std::string> fields;
  // A pipe that cannot be opened gives an empty map, which the caller's ASSERT_FALSE on
  // fields.empty() reports.
  FILE* pipe = ::popen(("lnkinfo '" + file + "' 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return fields;
  char line[4096];
  while (std::fgets(line, sizeof(line), pipe)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Splits at the first colon followed by a space, so the colon of a drive is left alone: "Local
    // path : C:\dir" gives "Local path" and "C:\dir" once the label is trimmed.
    const auto colon = text.find(": ");
    if (colon == std::string::npos) continue;
    std::string label = text.substr(0, colon);
    label.erase(0, label.find_first_not_of('\t'));
    label.erase(label.find_last_not_of("\t ") + 1);
    const std::string value = text.substr(colon + 2);
    // emplace keeps the first value of a repeated label. Long names come once per entry, which is
    // why the path is gathered separately in item_path.
    fields.emplace(label, value);
    // The ID list's path: the volume, then each entry's long name.
    if (label == "Volume name") *item_path = value;
    if (label == "Long name") {
      if (!item_path->empty() && item_path->back() != '\\') *item_path += '\\';
      *item_path += value;
    }
  }
  ::pclose(pipe);
  return fields;
}

TEST_F(ShellLinkTest, TargetsArgumentsAndFoldersEqualWhatLnkinfoReads) {
  // The shell's own lookup decides; a machine without the tool skips this test and does not fail
  // it.
  if (std::system("command -v lnkinfo > /dev/null 2>&1") != 0)
    GTEST_SKIP() << "lnkinfo (liblnk-utils) is not installed";
  for (const char* file : kFixtures) {
    std::string item_path;
    auto fields = LnkInfo(DataPath(file), &item_path);
    ASSERT_FALSE(fields.empty()) << file;
    const Read read = Resolve(Place(Fixture(file)));
    ASSERT_EQ(read.load, S_OK) << file;
    std::string target;
    // The branches follow the order in TargetOf: environment, local path, network path, ID list.
    // For an environment target the stored text is compared with the raw path, and the expanded
    // one with the local path.
    if (fields.count("Environment variables location")) {
      EXPECT_EQ(WideToUtf8(read.raw_target), fields["Environment variables location"]) << file;
      target = fields["Local path"];
    } else if (fields.count("Local path")) {
      target = fields["Local path"];
    } else if (fields.count("Network path")) {
      target = fields["Network path"];
    } else {
      target = item_path;
    }
    EXPECT_EQ(WideToUtf8(read.target), target) << file;
    // A label that lnkinfo did not print reads as an empty string through operator[], which
    // matches the empty text the getter gives for an absent field.
    EXPECT_EQ(WideToUtf8(read.arguments), fields["Command line arguments"]) << file;
    EXPECT_EQ(WideToUtf8(read.working_dir), fields["Working directory"]) << file;
  }
}

TEST_F(ShellLinkTest, EveryTruncationFailsLoad) {
  for (const char* file : kFixtures) {
    const auto bytes = Fixture(file);
    // n stops one short of the full size, so each proper prefix is tried, down to the empty file.
    // All must fail, since even the longest lacks a byte of the terminal block.
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      const Read read = Resolve(Place({bytes.begin(), bytes.begin() + n}));
      ASSERT_EQ(read.load, E_FAIL) << file << " cut to " << n;
    }
  }
}

// Both helpers overwrite bytes in place without growing the vector, so the field must already lie
// inside it.
void PutU32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  std::memcpy(b.data() + at, &v, 4);
}
void PutU16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  std::memcpy(b.data() + at, &v, 2);
}

TEST_F(ShellLinkTest, OffsetsAndCountsOutsideTheirStructureFailLoad) {
  const auto good = Fixture("local.lnk");
  std::uint16_t id_list_size = 0;
  // Finds the parts as the reader does: the ID list's size stands right after the 0x4C header,
  // LinkInfo follows the list, and the strings follow LinkInfo. This relies on local.lnk having
  // both parts.
  std::memcpy(&id_list_size, good.data() + 0x4C, 2);
  const std::size_t info = 0x4C + 2 + id_list_size;
  std::uint32_t info_size = 0;
  std::memcpy(&info_size, good.data() + info, 4);
  const std::size_t strings = info + info_size;
  // Each case breaks one field and leaves the rest alone, so a failure points to one check. In
  // LinkInfo, i + 4 is the header size, i + 12 the volume id, i + 16 the local path and i + 24 the
  // suffix. The last case turns the terminal block, the file's final four bytes, into one of 0x100
  // bytes.
  const struct {
    const char* what;
    void (*damage)(std::vector<std::uint8_t>&, std::size_t info, std::size_t strings);
  } cases[] = {
      {"header size", [](auto& b, auto, auto) { PutU32(b, 0, 0x4D); }},
      {"class id", [](auto& b, auto, auto) { b[4] ^= 1; }},
      {"ID list past the file", [](auto& b, auto, auto) { PutU16(b, 0x4C, 0xFFF0); }},
      {"shell item past its list", [](auto& b, auto, auto) { PutU16(b, 0x4E, 0x0400); }},
      {"LinkInfo past the file", [](auto& b, auto i, auto) { PutU32(b, i, 0x10000); }},
      {"LinkInfo below its header", [](auto& b, auto i, auto) { PutU32(b, i, 8); }},
      {"LinkInfo header size", [](auto& b, auto i, auto) { PutU32(b, i + 4, 0x20); }},
      {"volume id outside", [](auto& b, auto i, auto) { PutU32(b, i + 12, 0x5000); }},
      {"volume id inside the header", [](auto& b, auto i, auto) { PutU32(b, i + 12, 4); }},
      {"local path outside", [](auto& b, auto i, auto) { PutU32(b, i + 16, 0x5000); }},
      {"suffix outside", [](auto& b, auto i, auto) { PutU32(b, i + 24, 0x5000); }},
      {"volume size past LinkInfo",
       [](auto& b, auto i, auto) {
         // The volume id's place is read from the fixture; the size stored there is then raised
         // beyond the end of LinkInfo.
         std::uint32_t volume = 0;
         std::memcpy(&volume, b.data() + i + 12, 4);
         PutU32(b, i + volume, 0x1000);
       }},
      {"string count past the file", [](auto& b, auto, auto s) { PutU16(b, s, 0x7FFF); }},
      {"extra block past the file", [](auto& b, auto, auto) { PutU32(b, b.size() - 4, 0x100); }},
  };
  for (const auto& c : cases) {
    auto bytes = good;
    c.damage(bytes, info, strings);
    EXPECT_EQ(Resolve(Place(bytes)).load, E_FAIL) << c.what;
  }
  // The control: the undamaged file loads, so the failures above come from the damage and not from
  // the way the file is placed.
  EXPECT_EQ(Resolve(Place(good)).load, S_OK);
}

TEST_F(ShellLinkTest, CallerBuffersAndMissingFiles) {
  std::shared_ptr<ShellLink> link;
  ASSERT_EQ(CreateShellLink(&link), S_OK);
  wchar_t buffer[8];
  EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), E_FAIL);
  EXPECT_EQ(link->GetPath(buffer, 8, nullptr, 0), S_FALSE);
  EXPECT_EQ(buffer[0], L'\0');
  // The order matters. Nothing has been placed yet, so the folder itself is missing; once Place
  // has created it, the same name gives ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(link->Load(L"C:\\Links\\missing.lnk", STGM_READ),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  const std::wstring placed = Place(Fixture("local.lnk"));
  EXPECT_EQ(link->Load(L"C:\\Links\\missing.lnk", STGM_READ),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));

  ASSERT_EQ(link->Load(placed.c_str(), STGM_READ), S_OK);
  // The filler shows where writing stops: with chars 5, four characters and the terminator take
  // indexes 0 to 4, and index 5 must still hold '#'.
  std::fill(std::begin(buffer), std::end(buffer), L'#');
  EXPECT_EQ(link->GetPath(buffer, 5, nullptr, 0), S_OK);
  EXPECT_EQ(std::wstring(buffer), L"C:\\P");
  EXPECT_EQ(buffer[5], L'#');
  EXPECT_EQ(link->GetPath(buffer, 0, nullptr, 0), E_INVALIDARG);
  EXPECT_EQ(link->GetArguments(nullptr, 8), E_INVALIDARG);
  fs::WIN32_FIND_DATAW found;
  wchar_t path[MAX_PATH];
  ASSERT_EQ(link->GetPath(path, MAX_PATH, &found, 0), S_OK);
  EXPECT_EQ(found.cFileName, L"velta.exe");
  EXPECT_EQ(found.dwFileAttributes, 0x20u);

  // A failed load leaves the object empty.
  EXPECT_EQ(link->Load(Place({1, 2, 3}).c_str(), STGM_READ), E_FAIL);
  EXPECT_EQ(link->Resolve(nullptr, SLR_NO_UI), E_FAIL);
}

}  // namespace
}  // namespace platform::shell
