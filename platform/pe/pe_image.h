// PE32 and PE32+ images read from outside: the headers, the section table and
// the resource tree. Every offset and size taken from the image is checked
// against the image before it is used; a damaged image is refused, never read
// past its end. Reads go through an ImageReader so a large file is never
// loaded whole.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace platform::pe {

class ImageReader {
 public:
  virtual ~ImageReader() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly n bytes at offset; false when they are not all there.
  virtual bool Read(std::uint64_t offset, void* out, std::size_t n) const = 0;
};

class MemoryImageReader : public ImageReader {
 public:
  explicit MemoryImageReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool Read(std::uint64_t offset, void* out, std::size_t n) const override;

 private:
  std::span<const std::uint8_t> bytes_;
};

struct Section {
  std::uint32_t virtual_address = 0;
  std::uint32_t virtual_size = 0;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
};

struct DataDirectory {
  std::uint32_t rva = 0;
  std::uint32_t size = 0;
};

struct PeHeaders {
  bool pe32_plus = false;
  std::uint16_t machine = 0;
  std::vector<DataDirectory> directories;  // at most 16
  std::vector<Section> sections;           // at most 96, as the loader allows
};

inline constexpr std::uint32_t IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
inline constexpr std::uint32_t RT_VERSION = 16;
// Largest resource read into memory; version resources are a few KiB.
inline constexpr std::uint32_t kMaxResourceSize = 16u << 20;

std::optional<PeHeaders> ReadHeaders(const ImageReader& image);

// The file offset of `size` bytes at `rva`, when one section's file data
// holds them all.
std::optional<std::uint64_t> RvaToOffset(const PeHeaders& headers, std::uint32_t rva,
                                         std::uint32_t size);

enum class ResourceStatus { kFound, kNotPe, kNoResource, kMalformed };

// The data of a resource by numeric type, name and language; name or
// language 0 take the first entry of that level.
ResourceStatus FindResource(const ImageReader& image, std::uint32_t type, std::uint32_t name,
                            std::uint32_t language, std::vector<std::uint8_t>* data);

// The loader's language choice at the last level: the first entry whose
// language is in `preferred` (in that order), else the first entry. An empty
// list takes the first entry.
ResourceStatus FindResourceLanguage(const ImageReader& image, std::uint32_t type,
                                    std::uint32_t name, std::span<const std::uint32_t> preferred,
                                    std::vector<std::uint8_t>* data);

// The language ids of one type and name in directory order (empty when there
// are none or the tree is damaged).
std::vector<std::uint32_t> ResourceLanguages(const ImageReader& image, std::uint32_t type,
                                             std::uint32_t name);

}  // namespace platform::pe
