// The sandbox's package library: a package is a plain tar archive holding the
// objects to analyse and the description files "sandbox_config.json" and,
// optionally, "sandbox_extra_info.json" or "extra_info.json". Reads the hashes
// of its members and its two description texts, and builds the OpenIOC
// document that describes its files by MD5. Failures are logged on "sblib".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sandboxlib {

// Member name (as the archive stores it, compared byte by byte) to its
// (MD5, SHA-256). Of two members with one name the first is kept.
using package_hashes =
    std::map<std::string, std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>>>;

// What a package may hold: members, bytes of a member's name, bytes of each
// description text. A package beyond them is refused before more is read.
inline constexpr std::size_t kMaxPackageEntries = 1024;
inline constexpr std::size_t kMaxEntryNameBytes = 1024;
inline constexpr std::size_t kMaxDescriptionBytes = 1024 * 1024;

// Throws std::runtime_error when the archive cannot be read or is beyond the
// bounds above.
package_hashes get_package_hashes(const std::wstring& path);
// (configuration text, extra-information text), each empty when its member
// is absent. Throws std::runtime_error when the archive cannot be read.
std::pair<std::wstring, std::wstring> read_package_info(const std::wstring& path);
// The indicator document of the package's files; "%THREAT_NAME%" stays in it.
std::string make_openioc(const package_hashes& hashes);
// Every "%THREAT_NAME%" replaced by the name escaped for XML; a byte that
// starts no character XML can hold (a control character, invalid UTF-8)
// becomes U+FFFD.
std::string set_threat_name(const std::string& document, const std::string& threat_name);

// Lower-case hexadecimal without separators.
std::string to_hex(const std::vector<std::uint8_t>& bytes);

}  // namespace sandboxlib
