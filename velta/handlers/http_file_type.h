// The file type code of an HTTP response body, from its first bytes, its
// archive directory, a disk-image trailer and the name of the file the last
// request on the connection asked for.
#pragma once

#include <cstdint>
#include <string>

namespace web {
class io_data;
}

namespace VELTA::BL {

enum HttpFileType : std::uint32_t {
  kFileOther = 0,
  kFileExecutable = 1,
  kFileZip = 2,
  kFileMachO = 3,
  kFileAppleDiskImage = 4,
  kFileProxyAutoConfig = 5,
  kFilePowerShell = 6,
  kFileScriptOrInstaller = 7,
};

// The code of a body; `path` is the last request path. A path the URL parser
// refuses raises its ozu::network::UrlSyntaxError.
std::uint32_t HttpBodyFileType(web::io_data& body, const std::wstring& path);
// The requested file's name: the path parsed as a URL (a leading "URL:" in any
// case dropped), the text after the last "/" of its path, upper-cased.
std::wstring RequestedFileName(const std::wstring& path);
// Whether the zip archive's central directory lists "META-INF/MANIFEST.MF"
// (any case). Only the directory is read, at most kMaxZipEntries of it; a
// damaged archive is no JAR.
bool IsJavaArchive(web::io_data& body);
inline constexpr std::uint32_t kMaxZipEntries = 65536;

}  // namespace VELTA::BL
