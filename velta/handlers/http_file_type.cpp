/*
 * Classifies an HTTP response body, trying its content first and the requested file name last.
 * HttpBodyFileType checks the leading signatures, then the trailer, and parses the path only when
 * none of them decided, so a path the URL parser refuses raises only in that case. For zip bodies,
 * IsJavaArchive gives minizip a set of callbacks that read from the body's store through a
 * BodyStream.
 */
#include "velta/handlers/http_file_type.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cwctype>
#include <string_view>

#include "component/network/url.h"
#include "tool/web/io_data.h"

namespace VELTA::BL {

namespace {

// Entries must be upper-case, because they are compared exactly with a name that Upper has already
// converted.
constexpr std::wstring_view kScriptExtensions[] = {
    L"MSI",  L"MSP",  L"MST", L"VBS", L"VBE", L"JS",  L"JSE", L"PS1",
    L"PSD1", L"PSM1", L"PY",  L"PYD", L"PYC", L"BAT", L"CMD", L"PL",
    L"PM",   L"HTA",  L"CHM", L"WSF", L"WSC", L"WSH", L"SCT", L"CSPROJ",
};

// A body as minizip's stream: reads go to the store at the stream's position.
struct BodyStream {
  web::io_data* body;
  std::uint64_t position = 0;
  // Set by a short read and not cleared afterwards, so BodyError keeps reporting it.
  bool failed = false;
};

// The stream handed to minizip is the caller's own BodyStream, which is why CloseBody has nothing
// to free. Write modes are refused.
voidpf ZCALLBACK OpenBody(voidpf opaque, const void*, int mode) {
  if ((mode & ZLIB_FILEFUNC_MODE_WRITE) != 0) return nullptr;
  return opaque;
}

uLong ZCALLBACK ReadBody(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* s = static_cast<BodyStream*>(stream);
  const std::uint64_t length = s->body->size();
  // SeekBody allows a position equal to the length; reading there gives 0 bytes as end of data and
  // does not set the failure flag.
  if (s->position >= length) return 0;
  const std::uint64_t count = std::min<std::uint64_t>(size, length - s->position);
  const std::uint32_t read = s->body->read(static_cast<std::uint32_t>(s->position), buffer,
                                           static_cast<std::uint32_t>(count));
  s->position += read;
  if (read != count) s->failed = true;
  return read;
}

uLong ZCALLBACK WriteBody(voidpf, voidpf, const void*, uLong) {
  return 0;
}

ZPOS64_T ZCALLBACK TellBody(voidpf, voidpf stream) {
  return static_cast<BodyStream*>(stream)->position;
}

long ZCALLBACK SeekBody(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* s = static_cast<BodyStream*>(stream);
  const std::uint64_t length = s->body->size();
  std::uint64_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR)
    base = s->position;
  else if (origin == ZLIB_FILEFUNC_SEEK_END)
    base = length;
  else if (origin != ZLIB_FILEFUNC_SEEK_SET)
    return -1;
  // Testing offset first keeps length - offset from wrapping. With length 100 and position 40, a
  // relative seek of 60 lands on 100 and is accepted, while 61 fails because 40 > 39.
  if (offset > length || base > length - offset) return -1;
  s->position = base + offset;
  return 0;
}

int ZCALLBACK CloseBody(voidpf, voidpf) {
  return 0;
}

int ZCALLBACK BodyError(voidpf, voidpf stream) {
  return static_cast<BodyStream*>(stream)->failed ? 1 : 0;
}

std::wstring Upper(std::wstring_view text) {
  std::wstring out(text);
  for (wchar_t& c : out) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return out;
}

}  // namespace

bool IsJavaArchive(web::io_data& body) {
  static constexpr char kManifest[] = "META-INF/MANIFEST.MF";
  BodyStream stream{&body};
  zlib_filefunc64_def functions{};
  functions.zopen64_file = OpenBody;
  functions.zread_file = ReadBody;
  functions.zwrite_file = WriteBody;
  functions.ztell64_file = TellBody;
  functions.zseek64_file = SeekBody;
  functions.zclose_file = CloseBody;
  functions.zerror_file = BodyError;
  functions.opaque = &stream;
  unzFile archive = unzOpen2_64("body", &functions);
  if (archive == nullptr) return false;
  bool found = false;
  int status = unzGoToFirstFile(archive);
  for (std::uint32_t entries = 0; status == UNZ_OK && entries < kMaxZipEntries && !found;
       ++entries) {
    unz_file_info64 info{};
    // Longer names are cut to the buffer; only the length and the cut name are compared.
    std::array<char, sizeof(kManifest) + 1> name{};
    if (unzGetCurrentFileInfo64(archive, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) !=
        UNZ_OK)
      break;
    // The full name must have exactly 20 characters, so a longer name that merely begins like the
    // manifest's is not taken for it.
    if (info.size_filename == sizeof(kManifest) - 1) {
      found =
          std::equal(kManifest, kManifest + sizeof(kManifest) - 1, name.data(), [](char a, char b) {
            return std::toupper(static_cast<unsigned char>(a)) ==
                   std::toupper(static_cast<unsigned char>(b));
          });
    }
    status = unzGoToNextFile(archive);
  }
  unzClose(archive);
  return found;
}

std::wstring RequestedFileName(const std::wstring& path) {
  std::wstring url = path;
  if (url.size() >= 4 && Upper(std::wstring_view(url).substr(0, 4)) == L"URL:") url.erase(0, 4);
  const ozu::network::UrlParts parts = ozu::network::ParseUrl(url);
  const std::wstring_view file = parts.path.view();
  const std::size_t slash = file.rfind(L'/');
  // A parsed path of "/dl/Tool.ps1" gives "TOOL.PS1"; one that ends in "/" gives an empty name,
  // which the caller reports as kFileOther.
  return Upper(slash == std::wstring_view::npos ? file : file.substr(slash + 1));
}

std::uint32_t HttpBodyFileType(web::io_data& body, const std::wstring& path) {
  const std::uint32_t length = body.size();
  std::uint8_t head[4] = {};
  if (length >= 4 && body.read(0, head, 4) == 4) {
    if (head[0] == 'M' && head[1] == 'Z') return kFileExecutable;
    if (head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04 &&
        IsJavaArchive(body))
      return kFileZip;
    // Assembled little-endian: bytes CE FA ED FE give 0xFEEDFACE and FE ED FA CE give 0xCEFAEDFE,
    // so both byte orders match.
    const std::uint32_t magic =
        head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
    if (magic == 0xFEEDFACE || magic == 0xCEFAEDFE || magic == 0xFEEDFACF || magic == 0xCFFAEDFE)
      return kFileMachO;
  }
  if (length > 512) {
    char trailer[4] = {};
    if (body.read(length - 512, trailer, 4) == 4 && std::memcmp(trailer, "koly", 4) == 0)
      return kFileAppleDiskImage;
  }
  const std::wstring name = RequestedFileName(path);
  if (name == L"WPAD.DAT") return kFileProxyAutoConfig;
  const std::size_t dot = name.rfind(L'.');
  if (dot == std::wstring::npos) return kFileOther;
  const std::wstring_view extension = std::wstring_view(name).substr(dot + 1);
  // Must stay ahead of the table, which also lists PS1 and would return kFileScriptOrInstaller.
  if (extension == L"PS1") return kFilePowerShell;
  for (std::wstring_view script : kScriptExtensions)
    if (extension == script) return kFileScriptOrInstaller;
  return kFileOther;
}

}  // namespace VELTA::BL
