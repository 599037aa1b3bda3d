// The file type codes of response bodies, rule by rule in their order, and the
// zip directory test on damaged and foreign archives.
#include "velta/handlers/http_file_type.h"

#include <gtest/gtest.h>

#include <string>

#include "component/network/url.h"
#include "tool/web/io_memory.h"

namespace VELTA::BL {
namespace {

// Feeds pairs of response body and requested path to HttpBodyFileType and compares the code it
// returns, then checks how RequestedFileName takes a file name out of a path or URL. TypeOf copies
// each body into a web::io_memory first, and Zip builds archives in memory, so the table needs no
// files on disk. Some rows satisfy more than one rule, and their expected code shows which one
// wins.
std::uint32_t TypeOf(const std::string& body, const std::wstring& path) {
  web::io_memory store(static_cast<std::uint32_t>(body.size() + 1));
  store.append(body.data(), static_cast<std::uint32_t>(body.size()));
  return HttpBodyFileType(store, path);
}

// A stored zip of one entry, written from the local and central header layouts.
std::string Zip(const std::string& name) {
  // Both writers put the low byte first, as the zip layout requires. u32 writes its low half and
  // then its high half, so 0x04034B50 would come out as 50 4B 03 04.
  auto u16 = [](std::string& s, unsigned v) { s += char(v & 0xFF), s += char(v >> 8); };
  auto u32 = [&](std::string& s, unsigned v) { u16(s, v & 0xFFFF), u16(s, v >> 16); };
  std::string local = "PK\x03\x04";
  u16(local, 10), u16(local, 0), u16(local, 0), u16(local, 0), u16(local, 0);
  u32(local, 0), u32(local, 0), u32(local, 0), u16(local, name.size()), u16(local, 0);
  local += name;
  std::string central = "PK\x01\x02";
  u16(central, 20), u16(central, 10), u16(central, 0), u16(central, 0), u16(central, 0),
      u16(central, 0);
  u32(central, 0), u32(central, 0), u32(central, 0), u16(central, name.size()), u16(central, 0),
      u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, 0);
  central += name;
  std::string end = "PK\x05\x06";
  // The end record announces one entry, then the size of the central directory and its offset. The
  // offset is local.size() because the entry has no data between its local header and the
  // directory.
  u16(end, 0), u16(end, 0), u16(end, 1), u16(end, 1), u32(end, central.size()),
      u32(end, local.size()), u16(end, 0);
  return local + central + end;
}

TEST(HttpFileTypeTest, RulesApplyInTheirOrder) {
  std::string dmg(600, 'x');
  // Offset 88 of 600 is exactly 512 bytes before the end, where a disk image's trailer begins.
  // big_dmg has the same mark one byte earlier, at 87, and must fall through to kFileOther.
  dmg.replace(88, 4, "koly");
  std::string big_dmg(600, 'x');
  big_dmg.replace(87, 4, "koly");
  struct Case {
    std::string body;
    std::wstring path;
    std::uint32_t type;
  } cases[] = {
      {std::string("MZ\x90\x00", 4), L"/download/app.JS", kFileExecutable},
      {"MZ", L"/app.exe", kFileOther},  // fewer than four bytes skip the magic rules
      {Zip("META-INF/MANIFEST.MF"), L"/lib.jar", kFileZip},
      {Zip("meta-inf/manifest.mf"), L"/x", kFileZip},
      {Zip("META-INF/MANIFEST.MF.bak"), L"/x", kFileOther},
      {"PK\x03\x04 damaged, no directory", L"/x.zip", kFileOther},
      {"\xcf\xfa\xed\xfe....", L"/tool", kFileMachO},
      {"\xfe\xed\xfa\xce....", L"/tool", kFileMachO},
      {dmg, L"/image", kFileAppleDiskImage},
      {big_dmg, L"/image", kFileOther},
      {"function FindProxyForURL", L"/wpad.dat", kFileProxyAutoConfig},
      {"x=1", L"URL:http://corp/proxy/WPAD.DAT?v=2", kFileProxyAutoConfig},
      {"Write-Host", L"/scripts/script.ps1", kFilePowerShell},
      {"....", L"/setup.msi", kFileScriptOrInstaller},
      {"....", L"/build/app.csproj", kFileScriptOrInstaller},
      {"....", L"/README", kFileOther},
      {"....", L"/page.html", kFileOther},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TypeOf(c.body, c.path), c.type) << std::string(c.path.begin(), c.path.end());
}

TEST(HttpFileTypeTest, RequestedFileNames) {
  EXPECT_EQ(RequestedFileName(L"/a/b/setup.msi"), L"SETUP.MSI");
  EXPECT_EQ(RequestedFileName(L"url:http://host/dir/x.ps1?q=/y"), L"X.PS1");
  EXPECT_EQ(RequestedFileName(L"http://host"), L"");
  // A URL with a port but no host is a syntax error that reaches the caller, unlike a host without
  // a path, which just has an empty file name.
  EXPECT_THROW(RequestedFileName(L"http://:80/x"), ozu::network::UrlSyntaxError);
}

}  // namespace
}  // namespace VELTA::BL
