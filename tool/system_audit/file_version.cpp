#include "tool/system_audit/file_version.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/base/error.h"
#include "platform/fs/file_handle.h"
#include "platform/pe/version_info.h"

namespace system_audit {

namespace {

namespace pe = platform::pe;

constexpr std::uint32_t kMaxBlockLength = 0x8000;
constexpr std::size_t kFixedInfoOffset = 40;
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::uint32_t kNeVersionType = 0x8010;
constexpr std::uint16_t kLanguageNeutral = 0;

std::uint16_t Le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}
void PutLe16(std::uint8_t* p, std::size_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
std::size_t Align4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

// Reads the file through the caller's handle at positions, with its size
// taken once: a read beyond that size is refused like a read outside a view.
// A file that shrinks meanwhile or fails to read records the fault, so the
// caller reports it instead of a damaged image.
class HandleReader : public pe::ImageReader {
 public:
  explicit HandleReader(HANDLE file) : file_(file) {
    std::int64_t size = 0;
    if (!platform::fs::GetFileSizeEx(file_, &size) || size < 0)
      fault_ = kVersionReadFault;
    else
      size_ = static_cast<std::uint64_t>(size);
  }
  std::uint64_t size() const override { return size_; }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override {
    if (offset > size_ || n > size_ - offset || n > 0xFFFFFFFFu) return false;
    if (n == 0) return true;
    platform::fs::OVERLAPPED overlapped;
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    BOOL ok = platform::fs::ReadFile(file_, out, static_cast<DWORD>(n), &got, &overlapped);
    if (!ok && platform::GetLastError() == ERROR_IO_PENDING)
      ok = platform::fs::GetOverlappedResult(file_, &overlapped, &got, 1);
    if (!ok && platform::GetLastError() != ERROR_HANDLE_EOF) {
      fault_ = kVersionReadFault;
      return false;
    }
    if (!ok || got != n) {
      fault_ = ERROR_INVALID_DATA;
      return false;
    }
    return true;
  }
  DWORD fault() const { return fault_; }

 private:
  HANDLE file_;
  std::uint64_t size_ = 0;
  mutable DWORD fault_ = ERROR_SUCCESS;
};

// The loader's two searches for the version resource. Without language
// resource files beside the image, the localised resource is the first one
// of a specific language, the neutral one the one of language 0; each falls
// back to the first entry.
pe::ResourceStatus FindVersion(const pe::ImageReader& image, bool localised,
                               std::vector<std::uint8_t>* data) {
  std::vector<std::uint32_t> preferred;
  if (localised) {
    for (const std::uint32_t language : pe::ResourceLanguages(image, pe::RT_VERSION, 1))
      if (language != kLanguageNeutral) preferred.push_back(language);
  } else {
    preferred.push_back(kLanguageNeutral);
  }
  return pe::FindResourceLanguage(image, pe::RT_VERSION, 1, preferred, data);
}

DWORD FaultOr(const pe::ImageReader& image, DWORD code) {
  const auto* reader = dynamic_cast<const HandleReader*>(&image);
  return reader && reader->fault() != ERROR_SUCCESS ? reader->fault() : code;
}

DWORD BuildFromPe(DWORD flags, const pe::ImageReader& image, const std::vector<std::uint8_t>& res,
                  std::vector<std::uint8_t>* block) {
  if (res.size() <= 91) return ERROR_INVALID_DATA;
  const std::uint16_t length = Le16(res.data());
  if (res.size() < length || length > kMaxBlockLength ||
      Le32(res.data() + kFixedInfoOffset) != pe::VS_FFI_SIGNATURE)
    return ERROR_INVALID_DATA;
  const std::size_t rounded = Align4(res.size());
  block->assign(rounded * 2 + 4, 0);
  const std::size_t copied = std::min<std::size_t>(length, rounded);
  std::memcpy(block->data(), res.data(), copied);
  // The tail GetFileVersionInfoW leaves behind the copied block; the second
  // half is its room for converted texts.
  const std::size_t tail = Align4(copied);
  std::memcpy(block->data() + tail, "FE2X", 4);
  PutLe16(block->data(), tail);

  if ((flags & (kVersionLocalised | kVersionNeutralFixedInfo)) ==
      (kVersionLocalised | kVersionNeutralFixedInfo)) {
    std::vector<std::uint8_t> neutral;
    if (FindVersion(image, false, &neutral) == pe::ResourceStatus::kFound &&
        neutral.size() >= kFixedInfoOffset + kFixedInfoSize)
      std::memcpy(block->data() + kFixedInfoOffset, neutral.data() + kFixedInfoOffset,
                  kFixedInfoSize);
  }
  return ERROR_SUCCESS;
}

DWORD BuildFromNe(const std::vector<std::uint8_t>& res, std::vector<std::uint8_t>* block) {
  if (res.size() <= 71) return ERROR_INVALID_DATA;
  const std::uint16_t length = Le16(res.data());
  if (res.size() < length || length > kMaxBlockLength) return ERROR_INVALID_DATA;
  const std::size_t rounded = Align4(res.size());
  block->assign(rounded * 3, 0);
  const std::size_t copied = std::min<std::size_t>(length, rounded);
  std::memcpy(block->data(), res.data(), copied);
  PutLe16(block->data(), copied);
  return ERROR_SUCCESS;
}

template <typename T>
bool ReadAt(const pe::ImageReader& image, std::uint64_t offset, T* value) {
  std::uint8_t bytes[sizeof(T)];
  if (!image.Read(offset, bytes, sizeof(T))) return false;
  T v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(T{bytes[i]} << (8 * i));
  *value = v;
  return true;
}

}  // namespace

std::uint32_t find_ne_version_resource(const pe::ImageReader& image,
                                       std::vector<std::uint8_t>* data) {
  const std::uint64_t size = image.size();
  if (size >= (std::uint64_t{1} << 32)) return 0;
  std::uint16_t mz = 0, ne_magic = 0, table_start = 0, table_end = 0;
  std::uint32_t ne = 0;
  std::uint8_t target = 0;
  if (!ReadAt(image, 0, &mz) || mz != 0x5A4D || !ReadAt(image, 0x3C, &ne) || ne == 0 ||
      !ReadAt(image, ne, &ne_magic) || ne_magic != 0x454E)
    return 0;
  // Unknown, OS/2 is 1, Windows 2 and Windows 386 4: only Windows images.
  if (!ReadAt(image, std::uint64_t{ne} + 0x36, &target) ||
      (target != 0 && target != 2 && target != 4))
    return 0;
  if (!ReadAt(image, std::uint64_t{ne} + 0x24, &table_start) ||
      !ReadAt(image, std::uint64_t{ne} + 0x26, &table_end))
    return 0;
  const std::uint64_t begin = std::uint64_t{ne} + table_start;
  const std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{ne} + table_end, size);
  if (end <= begin) return 0;

  std::uint16_t shift = 0;
  if (end - begin < 2 || !ReadAt(image, begin, &shift)) return 0;
  // A shift of 16 or more would put every resource past 4 GiB.
  if (shift >= 16) return 0;
  std::uint64_t at = begin + 2;
  while (end - at >= 8) {
    std::uint16_t type = 0, count = 0;
    if (!ReadAt(image, at, &type) || type == 0 || !ReadAt(image, at + 2, &count)) return 0;
    const std::uint64_t entries = at + 8;
    if (end - entries < std::uint64_t{count} * 12) return 0;
    if (type == kNeVersionType && count > 0) {
      std::uint16_t data_offset = 0, data_length = 0;
      if (!ReadAt(image, entries, &data_offset) || !ReadAt(image, entries + 2, &data_length))
        return 0;
      const std::uint64_t offset = std::uint64_t{data_offset} << shift;
      const std::uint64_t length = std::uint64_t{data_length} << shift;
      if (length > kMaxBlockLength || offset > size || length > size - offset) return 0;
      data->resize(length);
      if (!image.Read(offset, data->data(), length)) return 0;
      return static_cast<std::uint32_t>(length);
    }
    at = entries + std::uint64_t{count} * 12;
  }
  return 0;
}

DWORD read_file_version_block(DWORD flags, const pe::ImageReader& image,
                              std::vector<std::uint8_t>* block) {
  std::vector<std::uint8_t> res;
  const pe::ResourceStatus status = FindVersion(image, (flags & kVersionLocalised) != 0, &res);
  if (status == pe::ResourceStatus::kFound)
    return FaultOr(image, BuildFromPe(flags, image, res, block));
  // A resource tree that points outside the file is data outside the file;
  // a read fault is reported as such, not as a missing resource.
  if (status == pe::ResourceStatus::kMalformed) return FaultOr(image, ERROR_INVALID_DATA);
  if (FaultOr(image, ERROR_SUCCESS) != ERROR_SUCCESS) return FaultOr(image, ERROR_SUCCESS);
  if (find_ne_version_resource(image, &res) == 0)
    return FaultOr(image, pe::ERROR_RESOURCE_DATA_NOT_FOUND);
  return FaultOr(image, BuildFromNe(res, block));
}

bool get_file_version_info_from_handle(DWORD flags, HANDLE file, void** block, DWORD* size) {
  if (!block || !size) {
    platform::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if (!platform::fs::FileFromHandle(file)) return false;
  HandleReader reader(file);
  std::vector<std::uint8_t> bytes;
  DWORD error = reader.fault();
  if (error == ERROR_SUCCESS) error = read_file_version_block(flags, reader, &bytes);
  if (error != ERROR_SUCCESS) {
    platform::SetLastError(error);
    return false;
  }
  void* out = std::calloc(bytes.size(), 1);
  if (!out) {
    platform::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  std::memcpy(out, bytes.data(), bytes.size());
  *block = out;
  *size = static_cast<DWORD>(bytes.size());
  platform::SetLastError(ERROR_SUCCESS);
  return true;
}

}  // namespace system_audit
