#include "platform/pe/version_info.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/pe/elf_version_note.h"

namespace platform::pe {

namespace {

constexpr std::size_t kNodeHeader = 6;  // wLength, wValueLength, wType

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// One node of the version tree, within [start, start + length) of the block.
struct Node {
  std::size_t start = 0;
  std::size_t length = 0;
  std::u16string key;
  std::size_t value = 0;  // offset of the value
  std::size_t value_bytes = 0;
  std::uint16_t value_length = 0;  // as stored: bytes, or characters for text
  std::size_t children = 0;
};

// Reads the node at `at`, which must end by `limit`.
std::optional<Node> ReadNode(const std::uint8_t* block, std::size_t at, std::size_t limit) {
  if (at > limit || limit - at < kNodeHeader) return std::nullopt;
  Node node;
  node.start = at;
  node.length = Le16(block + at);
  node.value_length = Le16(block + at + 2);
  const std::uint16_t type = Le16(block + at + 4);
  if (node.length < kNodeHeader || node.length > limit - at) return std::nullopt;
  const std::size_t end = at + node.length;
  std::size_t p = at + kNodeHeader;
  for (;; p += 2) {
    if (p + 2 > end) return std::nullopt;  // key without its NUL
    const std::uint16_t unit = Le16(block + p);
    if (unit == 0) break;
    node.key.push_back(static_cast<char16_t>(unit));
  }
  node.value = std::min(Align4(p + 2), end);
  node.value_bytes = type == 1 ? std::size_t{node.value_length} * 2 : node.value_length;
  if (node.value_bytes > end - node.value) return std::nullopt;
  node.children = std::min(Align4(node.value + node.value_bytes), end);
  return node;
}

bool EqualsNoCase16(std::u16string_view a, std::wstring_view b) {
  return EqualsNoCase(FromUtf16(a), b);
}

std::optional<Node> FindChild(const std::uint8_t* block, const Node& parent,
                              std::wstring_view key) {
  const std::size_t end = parent.start + parent.length;
  for (std::size_t at = parent.children; at + kNodeHeader <= end;) {
    const auto child = ReadNode(block, at, end);
    if (!child) return std::nullopt;
    if (EqualsNoCase16(child->key, key)) return child;
    at = Align4(at + child->length);
  }
  return std::nullopt;
}

bool IsVersionRoot(const std::uint8_t* block, std::size_t size) {
  const auto root = ReadNode(block, 0, size);
  return root && root->key == u"VS_VERSION_INFO";
}

class FileImageReader : public ImageReader {
 public:
  explicit FileImageReader(fs::File& file) : file_(file) { file_.Size(&size_); }
  std::uint64_t size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset) return false;
    std::size_t got = 0;
    return file_.ReadAt(offset, out, n, &got) == ERROR_SUCCESS && got == n;
  }

 private:
  fs::File& file_;
  std::uint64_t size_ = 0;
};

DWORD ReadFromFile(fs::File& file, std::vector<std::uint8_t>* block) {
  FileImageReader reader(file);
  return ReadVersionResource(reader, block);
}

DWORD ReadFromPath(std::wstring_view path, std::vector<std::uint8_t>* block) {
  DWORD error = ERROR_SUCCESS;
  fs::File file =
      fs::File::Open(path, fs::GENERIC_READ, fs::FILE_SHARE_ALL, fs::OPEN_EXISTING, 0, &error);
  if (!file) return error;
  return ReadFromFile(file, block);
}

DWORD SizeResult(DWORD error, const std::vector<std::uint8_t>& block) {
  SetLastError(error);
  return error == ERROR_SUCCESS ? static_cast<DWORD>(block.size()) : 0;
}

BOOL CopyBlock(DWORD error, const std::vector<std::uint8_t>& block, DWORD len, void* data) {
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  if (!data) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Less than a node header cannot carry the root's length, which bounds every
  // later query of the block.
  if (len < kNodeHeader) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  const std::size_t copied = std::min<std::size_t>(len, block.size());
  std::memcpy(data, block.data(), copied);
  if (copied >= 2 && copied < block.size()) {
    auto* bytes = static_cast<std::uint8_t*>(data);
    bytes[0] = static_cast<std::uint8_t>(copied);
    bytes[1] = static_cast<std::uint8_t>(copied >> 8);
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(Le16(p) | std::uint32_t{Le16(p + 2)} << 16);
}
std::uint64_t Le64(const std::uint8_t* p) {
  return Le32(p) | std::uint64_t{Le32(p + 4)} << 32;
}

bool IsElf(const ImageReader& image) {
  std::uint8_t magic[4];
  return image.Read(0, magic, 4) && std::memcmp(magic,
                                                "\x7f"
                                                "ELF",
                                                4) == 0;
}

// Looks through the notes of one SHT_NOTE section for our version note.
ResourceStatus FindVersionNote(const std::vector<std::uint8_t>& notes,
                               std::vector<std::uint8_t>* block) {
  for (std::size_t at = 0; notes.size() - at >= 12;) {
    const std::uint64_t name_size = Le32(notes.data() + at);
    const std::uint64_t desc_size = Le32(notes.data() + at + 4);
    const std::uint32_t type = Le32(notes.data() + at + 8);
    const std::uint64_t name_at = at + 12;
    const std::uint64_t desc_at = name_at + Align4(name_size);
    const std::uint64_t next = desc_at + Align4(desc_size);
    if (next > notes.size()) return ResourceStatus::kMalformed;
    if (type == elf::kVersionNoteType && name_size == sizeof(elf::kVersionNoteOwner) &&
        std::memcmp(notes.data() + name_at, elf::kVersionNoteOwner, name_size) == 0) {
      block->assign(notes.begin() + desc_at, notes.begin() + desc_at + desc_size);
      return ResourceStatus::kFound;
    }
    at = next;
  }
  return ResourceStatus::kNoResource;
}

// The version note of an ELF module (32- or 64-bit, little-endian), found
// through the section table; every offset is checked against the file.
ResourceStatus FindElfVersionNote(const ImageReader& image, std::vector<std::uint8_t>* block) {
  std::uint8_t header[64] = {};
  if (!image.Read(0, header, 52)) return ResourceStatus::kMalformed;
  const bool is64 = header[4] == 2;
  if ((header[4] != 1 && !is64) || header[5] != 1) return ResourceStatus::kNoResource;
  if (is64 && !image.Read(0, header, 64)) return ResourceStatus::kMalformed;
  const std::uint64_t table = is64 ? Le64(header + 0x28) : Le32(header + 0x20);
  const std::uint16_t entry_size = Le16(header + (is64 ? 0x3A : 0x2E));
  const std::uint16_t count = Le16(header + (is64 ? 0x3C : 0x30));
  const std::uint16_t want_size = is64 ? 64 : 40;
  if (count == 0 || table == 0) return ResourceStatus::kNoResource;
  if (entry_size < want_size) return ResourceStatus::kMalformed;
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint8_t section[64];
    if (!image.Read(table + std::uint64_t{i} * entry_size, section, want_size))
      return ResourceStatus::kMalformed;
    constexpr std::uint32_t kShtNote = 7;
    if (Le32(section + 4) != kShtNote) continue;
    const std::uint64_t offset = is64 ? Le64(section + 0x18) : Le32(section + 0x10);
    const std::uint64_t size = is64 ? Le64(section + 0x20) : Le32(section + 0x14);
    if (size > kMaxResourceSize) return ResourceStatus::kMalformed;
    std::vector<std::uint8_t> notes(size);
    if (!image.Read(offset, notes.data(), notes.size())) return ResourceStatus::kMalformed;
    const ResourceStatus status = FindVersionNote(notes, block);
    if (status != ResourceStatus::kNoResource) return status;
  }
  return ResourceStatus::kNoResource;
}

}  // namespace

DWORD ReadVersionResource(const ImageReader& image, std::vector<std::uint8_t>* block) {
  block->clear();
  const ResourceStatus status = IsElf(image) ? FindElfVersionNote(image, block)
                                             : FindResource(image, RT_VERSION, 0, 0, block);
  switch (status) {
    case ResourceStatus::kFound:
      break;
    case ResourceStatus::kNotPe:
    case ResourceStatus::kNoResource:
      return ERROR_RESOURCE_DATA_NOT_FOUND;
    case ResourceStatus::kMalformed:
      return ERROR_BAD_EXE_FORMAT;
  }
  if (!IsVersionRoot(block->data(), block->size())) {
    block->clear();
    return ERROR_BAD_EXE_FORMAT;
  }
  block->resize(Le16(block->data()));
  return ERROR_SUCCESS;
}

DWORD GetFileVersionInfoSizeW(std::wstring_view path, DWORD* handle) {
  if (handle) *handle = 0;
  std::vector<std::uint8_t> block;
  return SizeResult(ReadFromPath(path, &block), block);
}

BOOL GetFileVersionInfoW(std::wstring_view path, DWORD, DWORD len, void* data) {
  std::vector<std::uint8_t> block;
  const DWORD error = ReadFromPath(path, &block);
  return CopyBlock(error, block, len, data);
}

DWORD GetFileVersionInfoSizeByHandle(HANDLE handle) {
  auto file = fs::FileFromHandle(handle);
  if (!file) return 0;
  std::vector<std::uint8_t> block;
  return SizeResult(ReadFromFile(*file, &block), block);
}

BOOL GetFileVersionInfoByHandle(HANDLE handle, DWORD len, void* data) {
  auto file = fs::FileFromHandle(handle);
  if (!file) return 0;
  std::vector<std::uint8_t> block;
  const DWORD error = ReadFromFile(*file, &block);
  return CopyBlock(error, block, len, data);
}

BOOL VerQueryValueW(const void* data, std::wstring_view sub_block, const void** buffer, UINT* len) {
  auto fail = [](DWORD code) {
    SetLastError(code);
    return BOOL{0};
  };
  if (!data || !buffer || !len) return fail(ERROR_INVALID_PARAMETER);
  const auto* block = static_cast<const std::uint8_t*>(data);
  const std::size_t limit = Le16(block);
  auto node = ReadNode(block, 0, limit);
  if (!node) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  // Walk the path one name at a time; empty components (leading or doubled
  // backslashes) are skipped as the system does.
  std::size_t pos = 0;
  while (pos <= sub_block.size()) {
    std::size_t next = sub_block.find(L'\\', pos);
    if (next == std::wstring_view::npos) next = sub_block.size();
    const std::wstring_view name = sub_block.substr(pos, next - pos);
    pos = next + 1;
    if (name.empty()) continue;
    node = FindChild(block, *node, name);
    if (!node) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
  if (node->start == 0) {
    if (node->value_bytes < sizeof(VS_FIXEDFILEINFO)) return fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    *buffer = block + node->value;
    *len = sizeof(VS_FIXEDFILEINFO);
    SetLastError(ERROR_SUCCESS);
    return 1;
  }
  // A present value without data (an empty text, a block) answers with length 0.
  *buffer = block + node->value;
  *len = node->value_length;
  SetLastError(ERROR_SUCCESS);
  return 1;
}

}  // namespace platform::pe
