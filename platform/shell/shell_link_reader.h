// The reader of the shell-link (.lnk) binary format: the header, the target's
// ID list (root, volume and file-entry shell items), LinkInfo (local base path,
// common network relative link, common path suffix, ANSI and Unicode forms),
// the string data and the extra data blocks up to the terminal block.
// Shortcut files are outside input: every offset, size and count must lie
// inside its own structure and the file, every text must end inside it, and
// the extra data must end with its terminal block; anything else refuses the
// whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/base/win_types.h"

namespace platform::shell {

// Layout sizes of the format.
inline constexpr std::size_t kShellLinkHeaderSize = 0x4C;
// Size, class id, flags, attributes, three times, file size, icon index, show
// command, hot key and the reserved fields.
static_assert(kShellLinkHeaderSize == 4 + 16 + 4 + 4 + 3 * 8 + 4 + 4 + 4 + 2 + 2 + 4 + 4);
inline constexpr std::size_t kLinkInfoHeaderSize = 0x1C;         // without Unicode offsets
inline constexpr std::size_t kLinkInfoUnicodeHeaderSize = 0x24;  // with them
inline constexpr std::size_t kVolumeIdHeaderSize = 0x10;
inline constexpr std::size_t kNetworkLinkHeaderSize = 0x14;
inline constexpr std::size_t kEnvironmentBlockSize = 0x314;
static_assert(kEnvironmentBlockSize == 8 + 260 + 260 * 2);

// LinkFlags.
inline constexpr std::uint32_t HasLinkTargetIDList = 0x1;
inline constexpr std::uint32_t HasLinkInfo = 0x2;
inline constexpr std::uint32_t HasName = 0x4;
inline constexpr std::uint32_t HasRelativePath = 0x8;
inline constexpr std::uint32_t HasWorkingDir = 0x10;
inline constexpr std::uint32_t HasArguments = 0x20;
inline constexpr std::uint32_t HasIconLocation = 0x40;
inline constexpr std::uint32_t IsUnicode = 0x80;
inline constexpr std::uint32_t ForceNoLinkInfo = 0x100;
inline constexpr std::uint32_t HasExpString = 0x200;

// Shortcut files larger than this are refused before they are read.
inline constexpr std::size_t kMaxShellLinkFileBytes = 1024 * 1024;

struct ShellLinkData {
  std::uint32_t flags = 0;
  std::uint32_t file_attributes = 0;
  std::uint64_t creation_time = 0, access_time = 0, write_time = 0;
  std::uint32_t file_size = 0;
  std::int32_t icon_index = 0;
  std::uint32_t show_command = 0;
  std::uint16_t hot_key = 0;
  // The file-system path the ID list names ("C:\dir\file"), when it names one.
  std::optional<std::wstring> id_list_path;
  // LinkInfo: the local base path or the share's network name, and the suffix.
  std::optional<std::wstring> local_base_path;
  std::optional<std::wstring> net_name;
  std::wstring common_path_suffix;
  // String data.
  std::wstring name, relative_path, working_dir, arguments, icon_location;
  // The environment variable data block's target, unexpanded.
  std::optional<std::wstring> environment_target;
};

// S_OK with the link; E_FAIL (0x80004005) for anything that is not a whole,
// well-formed shortcut.
HRESULT ReadShellLink(const std::uint8_t* data, std::size_t size, ShellLinkData* link);

}  // namespace platform::shell
