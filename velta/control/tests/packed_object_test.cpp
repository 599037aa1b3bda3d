/*
 * Checks the status names and the two text files written for a packed object, the system
 * information and the object description. Expected text is compared in two ways: byte for byte,
 * which pins the exact layout, and through ReadBack, where Python's configparser shows which
 * sections and keys a reader gets. The fixture tests write through Windows paths in C:\pack and
 * read the same files back through drive_c() on the host.
 */
#include "velta/control/packed_object.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tests/child_process.h"
#include "platform/msi/products.h"
#include "qb/qb_records.h"
#include "settings/status/installed_patches.h"

namespace VELTA::BL {
namespace {

// Python's configparser reading a profile file in the ANSI code page: one
// "section|key|value" line per key in file order, or "error ..." when the
// file is not one configparser takes (a key twice, a line outside a section).
constexpr const char* kReadBack = R"(
import configparser, sys
p = configparser.ConfigParser(interpolation=None, strict=True)
p.optionxform = str
try:
    with open(sys.argv[1], encoding="cp1252", newline="") as f:
        p.read_file(f)
except Exception as e:
    print("error", type(e).__name__)
    sys.exit(0)
for s in p.sections():
    for k, v in p.items(s):
        print(s + "|" + k + "|" + v)
)";

// A file that configparser refuses still exits with 0 and arrives as an "error ..." line, so it
// fails the caller's comparison. The exit code only catches a script that could not run to its
// end. It is taken after the output has been read through.
std::vector<std::string> ReadBack(const std::filesystem::path& file) {
  platform::etw::testing::ChildProcess python({"python3", "-c", kReadBack, file.string()});
  std::vector<std::string> lines;
  while (auto line = python.ReadLine()) lines.push_back(*line);
  EXPECT_EQ(python.Wait(), 0);
  return lines;
}

// Reads in binary so that CRLF pairs come back as stored. A file that cannot be opened gives an
// empty string, not a failure.
std::string Bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PackedObjectTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    std::filesystem::create_directories(drive_c() / "pack");
  }
};

TEST(QBObjectStatusNameTable, EveryStatusAndTheOthers) {
  // The names cover 1 to 6. The values just outside that range, 0 and 7, and the negative one all
  // give Unknown.
  const std::pair<std::int32_t, const wchar_t*> cases[] = {
      {0, L"Unknown"},     {1, L"Infected"}, {2, L"Warning"}, {3, L"Suspicious"},
      {4, L"ByUser"},      {5, L"FalseAlarm"}, {6, L"Cured"},  {7, L"Unknown"},
      {-1, L"Unknown"},
  };
  for (const auto& [status, name] : cases) EXPECT_EQ(QBObjectStatusName(status), name) << status;
}

TEST_F(PackedObjectTest, TheSystemInformationNamesTheWindowsAndTheInstalledPackage) {
  platform::OsIdentity id = platform::Windows10Identity(19045);
  id.suite_mask = 0x100;
  platform::SetOsIdentity(id);
  WriteSysInfoFile(L"C:\\pack\\SysInfo.txt");
  // With no product registered the keys are still written, with empty values. The two spaces
  // before "(Build 19045)" are where the service pack text goes, as the second half shows with
  // "Service Pack 1".
  EXPECT_EQ(Bytes(drive_c() / "pack" / "SysInfo.txt"),
            "[Info]\r\n"
            "OsVersion=Microsoft Windows 10 Pro  (Build 19045)\r\n"
            "ProductName=\r\n"
            "ProductVersion=\r\n"
            "AVBasesDate=\r\n");

  platform::msi::testing::SetProductInfo(
      Settings::kProductCode, {{L"InstalledProductName", L"Velta Endpoint Agent"},
                          {L"VersionString", L"4.0.2.118"}});
  id.csd_version = L"Service Pack 1";
  id.major_version = 6;
  id.minor_version = 1;
  id.build_number = 7601;
  platform::SetOsIdentity(id);
  // Removed so that what is read next can only come from the second call.
  std::filesystem::remove(drive_c() / "pack" / "SysInfo.txt");
  WriteSysInfoFile(L"C:\\pack\\SysInfo.txt");
  EXPECT_EQ(ReadBack(drive_c() / "pack" / "SysInfo.txt"),
            (std::vector<std::string>{
                "Info|OsVersion|Microsoft Windows 7 Service Pack 1 (Build 7601)",
                "Info|ProductName|Velta Endpoint Agent", "Info|ProductVersion|4.0.2.118",
                "Info|AVBasesDate|"}));
  // The folder does not exist, and the writer throws; it does not create the folder or return
  // quietly.
  EXPECT_THROW(WriteSysInfoFile(L"C:\\missing\\SysInfo.txt"), std::exception);
}

TEST_F(PackedObjectTest, TheDescriptionJoinsFolderAndNameAndKeepsEachValueOnItsLine) {
  struct Case {
    const wchar_t* path;
    const wchar_t* name;
    const wchar_t* threat;
    std::int32_t status;
    std::vector<std::string> read;
  };
  // The first two cases differ in the trailing backslash and join to the same C:\Users\a\x.exe. In
  // the last one each CR and LF of the threat name becomes a space, so "Evil\r\n[Info]\r\n" turns
  // into "Evil  [Info]  " with two spaces per line break, and the real ObjectStatus line still
  // reads Suspicious.
  const Case cases[] = {
      {L"C:\\Users\\a\\", L"x.exe", L"Trojan.Win32.Agent", 1,
       {"General|ObjectName|C:\\Users\\a\\x.exe", "General|ThreatName|Trojan.Win32.Agent",
        "General|ObjectStatus|Infected"}},
      {L"C:\\Users\\a", L"x.exe", L"", 7,
       {"General|ObjectName|C:\\Users\\a\\x.exe", "General|ThreatName|",
        "General|ObjectStatus|Unknown"}},
      // A forward slash still gets its backslash; an empty folder none.
      {L"C:/data/", L"y.dll", L"HEUR", 6,
       {"General|ObjectName|C:/data/\\y.dll", "General|ThreatName|HEUR",
        "General|ObjectStatus|Cured"}},
      {L"", L"z.bin", L"W", 0,
       {"General|ObjectName|z.bin", "General|ThreatName|W", "General|ObjectStatus|Unknown"}},
      // A threat name from the store that would start a section and a key.
      {L"C:\\", L"q", L"Evil\r\n[Info]\r\nObjectStatus=Cured", 3,
       {"General|ObjectName|C:\\q", "General|ThreatName|Evil  [Info]  ObjectStatus=Cured",
        "General|ObjectStatus|Suspicious"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    qb::object row;
    row.path = c.path;
    row.name = c.name;
    row.virname = c.threat;
    row.status = c.status;
    // Each case gets its own file, 1.txt onwards, so n names the failing case and the first file
    // is still there for the byte check after the loop.
    const std::wstring file = L"C:\\pack\\" + std::to_wstring(++n) + L".txt";
    WriteObjectDescriptionFile(file, row);
    EXPECT_EQ(ReadBack(drive_c() / "pack" / (std::to_string(n) + ".txt")), c.read) << n;
  }
  // configparser strips line ends from values, so ReadBack would accept a bare LF too. This
  // comparison holds the CRLF and the order of the keys.
  EXPECT_EQ(Bytes(drive_c() / "pack" / "1.txt"),
            "[General]\r\nObjectName=C:\\Users\\a\\x.exe\r\nThreatName=Trojan.Win32.Agent\r\n"
            "ObjectStatus=Infected\r\n");
}

}  // namespace
}  // namespace VELTA::BL
