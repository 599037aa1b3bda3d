/*
 * Parses a shortcut from front to back. ReadShellLink takes the fixed header, then moves one
 * offset, at, over the ID list, LinkInfo, the counted strings and the extra blocks, because each
 * part starts where the one before it ends. The ID list, LinkInfo and the blocks are cut out as
 * Spans, so offsets inside them are checked against that part and not just against the file.
 * Results gather in a local and reach the caller only once the whole file is accepted.
 */
#include "platform/shell/shell_link_reader.h"

#include <cstring>
#include <string_view>

#include "platform/base/text.h"

namespace platform::shell {

namespace {

constexpr std::uint8_t kShellLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kEnvironmentSignature = 0xA0000001;
constexpr std::uint32_t kFileEntryExtensionSignature = 0xBEEF0004;

// A window of the file's bytes; every read is checked against it.
class Span {
 public:
  // Borrows the bytes: neither a Span nor a part cut from it copies them, so the caller's buffer
  // must outlive them all.
  Span(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t size() const { return size_; }

  bool U16(std::size_t at, std::uint16_t* v) const { return Get(at, v); }
  bool U32(std::size_t at, std::uint32_t* v) const { return Get(at, v); }
  bool U64(std::size_t at, std::uint64_t* v) const { return Get(at, v); }
  bool I32(std::size_t at, std::int32_t* v) const { return Get(at, v); }
  bool Byte(std::size_t at, std::uint8_t* v) const { return Get(at, v); }

  // The part [at, at + n), when it lies inside.
  std::optional<Span> Sub(std::size_t at, std::size_t n) const {
    // Compared by subtraction because at + n could wrap; testing at first keeps size_ - at from
    // wrapping too. With size 10 and at 8, n 2 fits and n 3 does not. An empty part at the very
    // end is allowed.
    if (at > size_ || n > size_ - at) return std::nullopt;
    return Span(data_ + at, n);
  }
  bool Equals(std::size_t at, const std::uint8_t* bytes, std::size_t n) const {
    auto part = Sub(at, n);
    return part && std::memcmp(part->data_, bytes, n) == 0;
  }
  // A NUL-terminated ANSI text starting at `at`; it must end inside.
  std::optional<std::wstring> AnsiText(std::size_t at) const {
    if (at >= size_) return std::nullopt;
    const void* nul = std::memchr(data_ + at, 0, size_ - at);
    if (nul == nullptr) return std::nullopt;
    const auto n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (data_ + at));
    return AnsiToWide(std::string_view(reinterpret_cast<const char*>(data_ + at), n));
  }
  // A NUL-terminated UTF-16LE text starting at `at`; it must end inside.
  std::optional<std::wstring> Utf16Text(std::size_t at) const {
    // Steps in whole characters from at, so a zero pair that straddles two of them does not end
    // the text: 41 00 00 41 is two characters, not a terminator.
    for (std::size_t i = at; i + 1 < size_; i += 2)
      if (data_[i] == 0 && data_[i + 1] == 0) return Utf16LeDecode(data_ + at, i - at);
    return std::nullopt;
  }
  // Utf16 and Ansi take their range as given. The caller must have checked it with Sub first, as
  // the string loop in ReadShellLink does.
  std::wstring Utf16(std::size_t at, std::size_t bytes) const {
    return Utf16LeDecode(data_ + at, bytes);
  }
  std::wstring Ansi(std::size_t at, std::size_t bytes) const {
    return AnsiToWide(std::string_view(reinterpret_cast<const char*>(data_ + at), bytes));
  }

 private:
  template <class T>
  bool Get(std::size_t at, T* v) const {
    // A failed read leaves *v unchanged. The copy below goes through memcpy because a field may
    // start at an odd offset.
    if (at > size_ || sizeof(T) > size_ - at) return false;
    std::memcpy(v, data_ + at, sizeof(T));  // little-endian host, as the format
    return true;
  }
  const std::uint8_t* data_;
  std::size_t size_;
};

// Adds a separator only where one is missing: "C:\" and "dir" give "C:\dir", and adding "file"
// gives "C:\dir\file".
void Append(std::wstring* path, std::wstring_view name) {
  if (!path->empty() && path->back() != L'\\') *path += L'\\';
  *path += name;
}

// The long name of a file entry's 0xbeef0004 extension block: the block's
// offset is the item's last two bytes; the name's place depends on the
// block's version. Nullopt when the item has no such block.
std::optional<std::wstring> LongName(const Span& item) {
  std::uint16_t offset = 0;
  // The size test keeps size() - 2 from wrapping. The offset found there counts from the item's
  // start, its size field included.
  if (item.size() < 4 || !item.U16(item.size() - 2, &offset)) return std::nullopt;
  std::uint16_t size = 0, version = 0;
  std::uint32_t signature = 0;
  // In an item without the block the last two bytes are other data, so the offset may point
  // anywhere. A failed read or another signature then means "no block", and ReadIdList falls back
  // to the primary name.
  if (!item.U16(offset, &size) || !item.U16(offset + 2, &version) ||
      !item.U32(offset + 4, &signature) || signature != kFileEntryExtensionSignature)
    return std::nullopt;
  const auto block = item.Sub(offset, size);
  if (!block) return std::nullopt;
  std::size_t name_at = 0;
  switch (version) {
    case 3:
      name_at = 20;
      break;
    case 7:
      name_at = 38;
      break;
    case 8:
      name_at = 42;
      break;
    case 9:
      name_at = 46;
      break;
    // An unknown version does not refuse the file either; the primary name is used.
    default:
      return std::nullopt;
  }
  return block->Utf16Text(name_at);
}

// Walks the ID list; false for an item that leaves the list. The path is
// known only for lists made of a volume and file entries (after the root).
bool ReadIdList(const Span& list, std::optional<std::wstring>* path) {
  std::wstring built;
  bool file_system = true;
  bool has_volume = false;
  std::size_t at = 0;
  for (;;) {
    std::uint16_t size = 0;
    if (!list.U16(at, &size)) return false;
    if (size == 0) break;  // the terminal item
    const auto item = list.Sub(at, size);
    // An item's size counts its own two bytes, so 1 is impossible. Each accepted item moves at by
    // 2 or more, which makes the loop end.
    if (!item || size < 2) return false;
    at += size;
    std::uint8_t type = 0;
    // An item of just two bytes has no type. The list stays valid but no longer names a
    // file-system path.
    if (!item->Byte(2, &type)) {
      file_system = false;
      continue;
    }
    if (type == 0x1F && !has_volume) continue;  // root folder (My Computer)
    // Only bits 4 to 6 are compared: 0x23 and 0x2F both count as volumes, 0x31, 0x32 and 0x36 as
    // file entries.
    if ((type & 0x70) == 0x20) {                // volume: "C:\"
      auto name = item->AnsiText(3);
      if (!name) return false;
      // Assigned, not appended: a further volume item starts the path over.
      built = *name;
      has_volume = true;
    } else if ((type & 0x70) == 0x30 && has_volume) {  // file entry
      auto name = LongName(*item);
      if (!name) {
        // The primary name: UTF-16 when the type says so, else ANSI.
        name = (type & 0x04) ? item->Utf16Text(14) : item->AnsiText(14);
        if (!name) return false;
      }
      Append(&built, *name);
    } else {
      // The walk goes on, so the sizes of the remaining items are still checked.
      file_system = false;
    }
  }
  // A list of other items is still accepted; the path just stays unset.
  if (file_system && has_volume) *path = built;
  return true;
}

// A text of LinkInfo at an offset the header gives: inside LinkInfo, past
// its header.
bool TextAt(const Span& info, std::uint32_t header_size, std::uint32_t offset, bool unicode,
            std::optional<std::wstring>* text) {
  if (offset < header_size || offset >= info.size()) return false;
  *text = unicode ? info.Utf16Text(offset) : info.AnsiText(offset);
  return text->has_value();
}

bool ReadLinkInfo(const Span& info, ShellLinkData* link) {
  std::uint32_t header_size = 0, flags = 0, volume_offset = 0, base_offset = 0, net_offset = 0,
                suffix_offset = 0;
  if (!info.U32(4, &header_size) || !info.U32(8, &flags) || !info.U32(12, &volume_offset) ||
      !info.U32(16, &base_offset) || !info.U32(20, &net_offset) || !info.U32(24, &suffix_offset))
    return false;
  if (header_size < kLinkInfoHeaderSize || header_size > info.size()) return false;
  // The header has either no Unicode offsets or both. A size such as 0x20 would hold only the
  // first and is refused.
  if (header_size != kLinkInfoHeaderSize && header_size < kLinkInfoUnicodeHeaderSize) return false;
  std::uint32_t base_unicode = 0, suffix_unicode = 0;
  // With the short header both offsets stay 0, which below means that there is no Unicode form.
  if (header_size >= kLinkInfoUnicodeHeaderSize &&
      (!info.U32(28, &base_unicode) || !info.U32(32, &suffix_unicode)))
    return false;

  if (flags & 0x1) {  // VolumeIDAndLocalBasePath
    std::uint32_t volume_size = 0, label_offset = 0;
    if (volume_offset < header_size || !info.U32(volume_offset, &volume_size) ||
        volume_size < kVolumeIdHeaderSize)
      return false;
    const auto volume = info.Sub(volume_offset, volume_size);
    if (!volume || !volume->U32(12, &label_offset)) return false;
    // The label is read only to check that it ends inside the volume id; its text is not kept.
    std::optional<std::wstring> label;
    if (label_offset == 0x14) {  // the label is Unicode, at the offset that follows
      std::uint32_t unicode_offset = 0;
      if (!volume->U32(16, &unicode_offset) || unicode_offset < 0x14 ||
          !(label = volume->Utf16Text(unicode_offset)))
        return false;
    } else if (label_offset < kVolumeIdHeaderSize || !(label = volume->AnsiText(label_offset))) {
      return false;
    }
    std::optional<std::wstring> base;
    if (!TextAt(info, header_size, base_offset, false, &base)) return false;
    // The ANSI path must be valid even when a Unicode one exists, which then replaces it.
    if (base_unicode != 0 && !TextAt(info, header_size, base_unicode, true, &base)) return false;
    link->local_base_path = std::move(base);
  }
  if (flags & 0x2) {  // CommonNetworkRelativeLinkAndPathSuffix
    std::uint32_t net_size = 0, name_offset = 0;
    if (net_offset < header_size || !info.U32(net_offset, &net_size) ||
        net_size < kNetworkLinkHeaderSize)
      return false;
    const auto net = info.Sub(net_offset, net_size);
    if (!net || !net->U32(8, &name_offset) || name_offset < kNetworkLinkHeaderSize) return false;
    std::optional<std::wstring> name = net->AnsiText(name_offset);
    if (!name) return false;
    // A name at 0x14 directly follows the fixed fields and leaves no room for Unicode offsets. A
    // larger offset means they are there, and 0 in the field keeps the ANSI name.
    if (name_offset > kNetworkLinkHeaderSize) {  // Unicode offsets follow the fixed part
      std::uint32_t unicode_offset = 0;
      if (!net->U32(20, &unicode_offset)) return false;
      if (unicode_offset != 0 && !(name = net->Utf16Text(unicode_offset))) return false;
    }
    link->net_name = std::move(name);
  }
  std::optional<std::wstring> suffix;
  // Offset 0 means no suffix. If both forms are given, the Unicode one read next wins.
  if (suffix_offset != 0 && !TextAt(info, header_size, suffix_offset, false, &suffix)) return false;
  if (suffix_unicode != 0 && !TextAt(info, header_size, suffix_unicode, true, &suffix))
    return false;
  link->common_path_suffix = suffix.value_or(L"");
  return true;
}

}  // namespace

HRESULT ReadShellLink(const std::uint8_t* data, std::size_t size, ShellLinkData* link) {
  if (link == nullptr || (data == nullptr && size != 0)) return E_POINTER;
  if (size > kMaxShellLinkFileBytes) return E_FAIL;
  const Span file(data, size);
  ShellLinkData read;
  std::uint32_t header_size = 0;
  // The size test here covers the fixed reads that follow, which is why their results are not
  // looked at: the last, the hot key at 64, ends at 66, within 0x4C.
  if (!file.U32(0, &header_size) || header_size != kShellLinkHeaderSize ||
      file.size() < kShellLinkHeaderSize || !file.Equals(4, kShellLinkClsid, 16))
    return E_FAIL;
  file.U32(20, &read.flags);
  file.U32(24, &read.file_attributes);
  file.U64(28, &read.creation_time);
  file.U64(36, &read.access_time);
  file.U64(44, &read.write_time);
  file.U32(52, &read.file_size);
  file.I32(56, &read.icon_index);
  file.U32(60, &read.show_command);
  file.U16(64, &read.hot_key);
  std::size_t at = kShellLinkHeaderSize;

  if (read.flags & HasLinkTargetIDList) {
    std::uint16_t list_size = 0;
    if (!file.U16(at, &list_size)) return E_FAIL;
    // The list's size leaves out its own two bytes, unlike LinkInfo's size further down. A list of
    // 0x14 bytes moves at from 0x4C to 0x62.
    const auto list = file.Sub(at + 2, list_size);
    if (!list || !ReadIdList(*list, &read.id_list_path)) return E_FAIL;
    at += 2 + list_size;
  }
  if (read.flags & HasLinkInfo) {
    std::uint32_t info_size = 0;
    if (!file.U32(at, &info_size) || info_size < kLinkInfoHeaderSize) return E_FAIL;
    const auto info = file.Sub(at, info_size);
    if (!info) return E_FAIL;
    // A separate object, so that with ForceNoLinkInfo the structure is still checked and stepped
    // over while its paths are dropped.
    ShellLinkData with_info;
    if (!ReadLinkInfo(*info, &with_info)) return E_FAIL;
    if (!(read.flags & ForceNoLinkInfo)) {
      read.local_base_path = std::move(with_info.local_base_path);
      read.net_name = std::move(with_info.net_name);
      read.common_path_suffix = std::move(with_info.common_path_suffix);
    }
    at += info_size;
  }
  // The rows stand in file order. The strings carry no tag of their own, so swapping two rows
  // would put texts into the wrong fields.
  const struct {
    std::uint32_t flag;
    std::wstring* text;
  } strings[] = {{HasName, &read.name},
                 {HasRelativePath, &read.relative_path},
                 {HasWorkingDir, &read.working_dir},
                 {HasArguments, &read.arguments},
                 {HasIconLocation, &read.icon_location}};
  const bool unicode = (read.flags & IsUnicode) != 0;
  for (const auto& s : strings) {
    if (!(read.flags & s.flag)) continue;
    std::uint16_t count = 0;
    if (!file.U16(at, &count)) return E_FAIL;
    // The count is in characters, without a terminator: 5 means 10 bytes in a Unicode file and 5
    // in an ANSI one.
    const std::size_t bytes = unicode ? std::size_t{count} * 2 : count;
    if (!file.Sub(at + 2, bytes)) return E_FAIL;
    *s.text = unicode ? file.Utf16(at + 2, bytes) : file.Ansi(at + 2, bytes);
    at += 2 + bytes;
  }
  // Extra data blocks, up to the terminal block (a size below 4).
  for (;;) {
    std::uint32_t block_size = 0;
    // Running out of bytes before a terminal block is an error, so a file cut between two blocks
    // is refused as well.
    if (!file.U32(at, &block_size)) return E_FAIL;
    if (block_size < 4) break;
    std::uint32_t signature = 0;
    const auto block = file.Sub(at, block_size);
    // Sizes 4 to 7 cannot hold the signature. Blocks with other signatures are skipped by their
    // size.
    if (block_size < 8 || !block || !block->U32(4, &signature)) return E_FAIL;
    if (signature == kEnvironmentSignature) {
      if (block_size != kEnvironmentBlockSize) return E_FAIL;
      // The ANSI form fills 260 bytes after the 8-byte block header, so the Unicode form starts at
      // 268. It is preferred; the ANSI form serves when it is empty or unterminated.
      auto target = block->Utf16Text(8 + 260);
      if (!target || target->empty()) target = block->AnsiText(8);
      if (!target) return E_FAIL;
      // Two empty forms leave the target unset, so TargetOf goes on to LinkInfo.
      if (!target->empty()) read.environment_target = std::move(target);
    }
    at += block_size;
  }
  *link = std::move(read);
  return S_OK;
}

}  // namespace platform::shell
