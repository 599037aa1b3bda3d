#include "tavsen/image/pe_image.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace tavsen {

namespace k = platform::kernel;

const char16_t* const kVersionStringNames[kVersionStringCount] = {
    u"CompanyName",     u"FileDescription",  u"FileVersion", u"InternalName",  u"LegalCopyright",
    u"LegalTrademarks", u"OriginalFilename", u"ProductName", u"ProductVersion"};

namespace {

constexpr NTSTATUS kBadFormat = STATUS_INVALID_IMAGE_NOT_MZ_OR_PE;

template <class T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// The image as the parser sees it: a base, how far it may read, and whether
// directory addresses go through the section table.
struct Image {
  const uint8_t* base = nullptr;
  size_t size = 0;
  bool checked = true;
  bool file = false;
  const uint8_t* nt = nullptr;
  bool pe64 = false;

  bool Inside(const uint8_t* p, size_t length) const {
    if (!checked) return true;
    if (p < base) return false;
    size_t offset = static_cast<size_t>(p - base);
    return offset <= size && length <= size - offset;
  }
  template <class T>
  bool Read(const uint8_t* p, T* out) const {
    if (!Inside(p, sizeof(T))) return false;
    *out = Load<T>(p);
    return true;
  }
  const uint8_t* Optional() const { return nt + 24; }
};

NTSTATUS Open(ULONG mode, const void* base, size_t size, Image* image) {
  if (mode >= 4) return STATUS_INVALID_PARAMETER_1;
  auto address = reinterpret_cast<uintptr_t>(base);
  if (address == 0 || address >= std::numeric_limits<uintptr_t>::max() - 1) {
    return STATUS_INVALID_PARAMETER_2;
  }
  image->file = (mode & kPeModeFileLayout) != 0 || (address & 1) != 0;
  image->base = reinterpret_cast<const uint8_t*>(address & ~uintptr_t{1});
  image->checked = !(mode & kPeModeNoSizeChecks);
  image->size = size;
  if (image->checked && size < 65) return kBadFormat;
  USHORT mz = 0;
  if (!image->Read(image->base, &mz) || mz != 0x5A4D) return kBadFormat;
  ULONG lfanew = 0;
  if (!image->Read(image->base + 0x3C, &lfanew)) return kBadFormat;
  if (image->checked && (lfanew >= size || lfanew >= 0xFFFFFFE7u || size_t{lfanew} + 24 >= size)) {
    return kBadFormat;
  }
  const uint8_t* nt = image->base + lfanew;
  ULONG signature = 0;
  if (!image->Read(nt, &signature) || signature != 0x4550) return kBadFormat;
  image->nt = nt;
  return STATUS_SUCCESS;
}

// Opens and reads the optional header's magic (which must be inside the image).
NTSTATUS OpenWithMagic(ULONG mode, const void* base, size_t size, Image* image, USHORT* magic) {
  NTSTATUS status = Open(mode, base, size, image);
  if (status != STATUS_SUCCESS) return status;
  if (!image->Read(image->Optional(), magic)) return kBadFormat;
  image->pe64 = *magic == 0x20B;
  return STATUS_SUCCESS;
}

// Opens an image whose optional header is a PE32 or PE32+ one.
NTSTATUS OpenKnownMagic(const void* base, size_t size, Image* image) {
  USHORT magic = 0;
  NTSTATUS status = OpenWithMagic(0, base, size, image, &magic);
  if (status != STATUS_SUCCESS) return status;
  if (magic != 0x10B && magic != 0x20B) return STATUS_UNKNOWN_REVISION;
  return STATUS_SUCCESS;
}

// The address of an RVA: the base plus it, or in file layout past the headers
// through the section that holds it.
const uint8_t* Translate(const Image& image, ULONG rva) {
  if (!image.file) return image.base + rva;
  ULONG headers = 0;
  if (!image.Read(image.Optional() + 60, &headers)) return nullptr;
  if (rva < headers) return image.base + rva;
  USHORT sections = 0;
  USHORT optionalSize = 0;
  if (!image.Read(image.nt + 6, &sections) || !image.Read(image.nt + 20, &optionalSize)) {
    return nullptr;
  }
  const uint8_t* table = image.Optional() + optionalSize;
  for (USHORT i = 0; i < sections; ++i) {
    const uint8_t* section = table + 40 * size_t{i};
    ULONG virtualSize = 0;
    ULONG virtualAddress = 0;
    ULONG rawSize = 0;
    ULONG rawOffset = 0;
    if (!image.Read(section + 8, &virtualSize) || !image.Read(section + 12, &virtualAddress) ||
        !image.Read(section + 16, &rawSize) || !image.Read(section + 20, &rawOffset)) {
      return nullptr;
    }
    ULONG extent = virtualSize ? virtualSize : rawSize;
    if (rva >= virtualAddress && rva - virtualAddress < extent) {
      // Past what was read of the file, the bytes are not there.
      const size_t offset = size_t{rawOffset} + (rva - virtualAddress);
      if (image.checked && offset >= image.size) return nullptr;
      return image.base + offset;
    }
  }
  return nullptr;
}

NTSTATUS DataDirectory(const Image& image, ULONG index, const uint8_t** address, ULONG* size) {
  const uint8_t* optional = image.Optional();
  ULONG count = 0;
  if (!image.Read(optional + (image.pe64 ? 108 : 92), &count)) return kBadFormat;
  if (index >= count) return kBadFormat;
  const uint8_t* entry = optional + (image.pe64 ? 112 : 96) + 8 * size_t{index};
  ULONG rva = 0;
  ULONG length = 0;
  if (!image.Read(entry, &rva) || !image.Read(entry + 4, &length)) return kBadFormat;
  if (rva == 0) return kBadFormat;
  const uint8_t* p = Translate(image, rva);
  if (!p) return kBadFormat;
  if (image.checked && !image.Inside(p, 0)) return kBadFormat;
  if (image.checked && !image.file && rva >= image.size) return kBadFormat;
  *address = p;
  *size = length;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS TavsenLocateNtHeaders(ULONG mode, const void* base, size_t size,
                               const uint8_t** ntHeaders) {
  if (!ntHeaders) return STATUS_INVALID_PARAMETER_4;
  *ntHeaders = nullptr;
  Image image;
  NTSTATUS status = Open(mode, base, size, &image);
  if (status == STATUS_SUCCESS) *ntHeaders = image.nt;
  return status;
}

NTSTATUS TavsenReadPeHeader(const void* base, size_t size, USHORT* characteristics,
                            USHORT* dllCharacteristics, USHORT* subsystem, ULONG* imageSize) {
  Image image;
  NTSTATUS status = OpenKnownMagic(base, size, &image);
  if (status != STATUS_SUCCESS) return status;
  USHORT c = 0;
  USHORT dll = 0;
  USHORT sub = 0;
  ULONG sizeOfImage = 0;
  const uint8_t* optional = image.Optional();
  if (!image.Read(image.nt + 22, &c) || !image.Read(optional + 70, &dll) ||
      !image.Read(optional + 68, &sub) || !image.Read(optional + 56, &sizeOfImage)) {
    return kBadFormat;
  }
  *characteristics = c;
  *dllCharacteristics = dll;
  *subsystem = sub;
  if (imageSize) *imageSize = sizeOfImage;
  return STATUS_SUCCESS;
}

ULONG TavsenGetImageType(ULONG mode, const void* base, size_t size) {
  if (size == 0) return kImageEmpty;
  Image image;
  USHORT magic = 0;
  if (OpenWithMagic(mode, base, size, &image, &magic) != STATUS_SUCCESS) return kImageNoHeaders;
  if (magic != 0x10B && magic != 0x20B) return kImageUnknownMagic;
  USHORT machine = 0;
  image.Read(image.nt + 4, &machine);
  const uint8_t* runtime = nullptr;
  ULONG runtimeSize = 0;
  bool managed = DataDirectory(image, 14, &runtime, &runtimeSize) == STATUS_SUCCESS;
  if (image.pe64) {
    if (managed) return kImagePe64Managed;
    switch (machine) {
      case 0x200:
        return kImagePe64Ia64;
      case 0x8664:
        return kImagePe64Amd64;
      case 0xAA64:
        return kImagePe64Arm64;
      case 0x3A64:
        return kImagePe64Arm64ec;
      default:
        return kImagePe64Other;
    }
  }
  if (managed) {
    ULONG flags = 0;
    if (!image.Read(runtime + 16, &flags)) return kImagePe32Managed;
    if ((flags & 0x20003) == 0x1) return kImagePe32ManagedIlOnly;
    if ((flags & 0x20002) == 0x20002) return kImagePe32Managed32BitPreferred;
    return kImagePe32Managed;
  }
  switch (machine) {
    case 0x14C:
      return kImagePe32I386;
    case 0x1C0:
      return kImagePe32Arm;
    default:
      return kImagePe32Other;
  }
}

NTSTATUS TavsenGetDataDirectory(ULONG mode, const void* base, size_t size, ULONG index,
                                const uint8_t** address, ULONG* directorySize) {
  if (!address) return STATUS_INVALID_PARAMETER_4;
  if (!directorySize) return STATUS_INVALID_PARAMETER_6;
  *address = nullptr;
  *directorySize = 0;
  Image image;
  USHORT magic = 0;
  NTSTATUS status = OpenWithMagic(mode, base, size, &image, &magic);
  if (status != STATUS_SUCCESS) return status;
  return DataDirectory(image, index, address, directorySize);
}

NTSTATUS TavsenReadImportedModules(ULONG mode, const void* base, size_t size, uint8_t** buffer,
                                   ULONG* length) {
  *buffer = nullptr;
  *length = 0;
  Image image;
  USHORT magic = 0;
  NTSTATUS status = OpenWithMagic(mode, base, size, &image, &magic);
  if (status != STATUS_SUCCESS) return status;
  const uint8_t* directory = nullptr;
  ULONG directorySize = 0;
  status = DataDirectory(image, 1, &directory, &directorySize);
  if (status != STATUS_SUCCESS) return status;
  // First pass: measure; second: copy.
  struct Name {
    const char* text;
    ULONG length;
  };
  ULONG count = 0;
  uint64_t total = 4;
  for (int pass = 0; pass < 2; ++pass) {
    ULONG index = 0;
    ULONG textOffset = 4 + 8 * count;
    for (ULONG remaining = directorySize; remaining >= 20; remaining -= 20, ++index) {
      const uint8_t* descriptor = directory + 20 * size_t{index};
      ULONG nameRva = 0;
      if (!image.Read(descriptor + 12, &nameRva)) {
        status = kBadFormat;
        break;
      }
      if (nameRva == 0) break;
      const uint8_t* name = Translate(image, nameRva);
      if (!name || !image.Inside(name, 0)) {
        status = kBadFormat;
        break;
      }
      size_t limit = 65534;
      if (image.checked)
        limit = std::min(limit, image.size - static_cast<size_t>(name - image.base));
      const void* end = std::memchr(name, 0, limit);
      if (!end) {
        status = STATUS_INVALID_PARAMETER;  // no terminator within reach
        break;
      }
      ULONG nameLength = static_cast<ULONG>(static_cast<const uint8_t*>(end) - name);
      if (pass == 0) {
        ++count;
        total += nameLength + 8;
        if (total > 0xFFFFFFFFu) {
          status = STATUS_INTEGER_OVERFLOW;
          break;
        }
      } else {
        std::memcpy(*buffer + 4 + 8 * index, &nameLength, 4);
        std::memcpy(*buffer + 8 + 8 * index, &textOffset, 4);
        std::memcpy(*buffer + textOffset, name, nameLength);
        textOffset += nameLength;
      }
    }
    if (status != STATUS_SUCCESS) break;
    if (pass == 0) {
      if (count == 0) return STATUS_NO_MORE_FILES_WARNING;
      *buffer = static_cast<uint8_t*>(
          TavsenAllocateTagged(static_cast<size_t>(total), k::PagedPool, kTagPeBuffer));
      if (!*buffer) return STATUS_INSUFFICIENT_RESOURCES;
      std::memcpy(*buffer, &count, 4);
    }
  }
  if (status != STATUS_SUCCESS) {
    TavsenFreeTagged(*buffer, kTagPeBuffer);
    *buffer = nullptr;
    return status;
  }
  *length = static_cast<ULONG>(total);
  return STATUS_SUCCESS;
}

// ---- Resources ----

namespace {

// The entry of a resource directory whose id matches (or the first one when
// `first` is set); its OffsetToData.
bool FindEntry(const Image& image, const uint8_t* directory, ULONG id, bool first,
               ULONG* offsetToData) {
  USHORT named = 0;
  USHORT ids = 0;
  if (!image.Read(directory + 12, &named) || !image.Read(directory + 14, &ids)) return false;
  ULONG total = ULONG{named} + ids;
  for (ULONG i = 0; i < total; ++i) {
    const uint8_t* entry = directory + 16 + 8 * size_t{i};
    ULONG name = 0;
    ULONG data = 0;
    if (!image.Read(entry, &name) || !image.Read(entry + 4, &data)) return false;
    if (first || (!(name & 0x80000000u) && name == id)) {
      *offsetToData = data;
      return true;
    }
  }
  return false;
}

}  // namespace

NTSTATUS TavsenFindResourcePath(ULONG mode, const void* base, size_t size, const ULONG* path,
                                ULONG levels, const uint8_t** data, ULONG* dataSize) {
  *data = nullptr;
  *dataSize = 0;
  if (!path || levels == 0) return STATUS_INVALID_PARAMETER;
  Image image;
  USHORT magic = 0;
  NTSTATUS status = OpenWithMagic(mode, base, size, &image, &magic);
  if (status != STATUS_SUCCESS) return status;
  const uint8_t* root = nullptr;
  ULONG rootSize = 0;
  if (DataDirectory(image, 2, &root, &rootSize) != STATUS_SUCCESS) {
    return STATUS_RESOURCE_DATA_NOT_FOUND;
  }
  auto missing = [](ULONG level) {
    return level == 0   ? STATUS_RESOURCE_TYPE_NOT_FOUND
           : level == 1 ? STATUS_RESOURCE_NAME_NOT_FOUND
                        : STATUS_RESOURCE_DATA_NOT_FOUND;
  };
  const uint8_t* directory = root;
  ULONG offset = 0;
  for (ULONG level = 0; level < levels; ++level) {
    const bool last = level + 1 == levels;
    bool found = FindEntry(image, directory, path[level], false, &offset);
    // Id 0 at the last of three or more levels: the first language there is.
    if (!found && last && levels >= 3 && path[level] == 0) {
      found = FindEntry(image, directory, 0, true, &offset);
    }
    if (!found) return missing(level);
    bool subdirectory = (offset & 0x80000000u) != 0;
    if (subdirectory == last) return missing(level);
    directory = root + (offset & 0x7FFFFFFFu);
    if (!image.Inside(directory, 16)) return kBadFormat;
  }
  ULONG rva = 0;
  ULONG length = 0;
  if (!image.Read(directory, &rva) || !image.Read(directory + 4, &length)) return kBadFormat;
  const uint8_t* p = Translate(image, rva);
  if (!p) return STATUS_RESOURCE_DATA_NOT_FOUND;
  *data = p;
  *dataSize = length;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenFindResource(ULONG mode, const void* base, size_t size, ULONG type, ULONG name,
                            ULONG language, const uint8_t** data, ULONG* dataSize) {
  const ULONG path[3] = {type, name, language};
  return TavsenFindResourcePath(mode, base, size, path, 3, data, dataSize);
}

const uint8_t* TavsenMapRvaInFile(ULONG mode, const void* base, size_t size, ULONG rva) {
  Image image;
  if (Open(mode, base, size, &image) != STATUS_SUCCESS) return nullptr;
  return Translate(image, rva);
}

// ---- Version resource ----

namespace {

size_t Align4(size_t value) {
  return (value + 3) & ~size_t{3};
}

bool EqualNoCase(const uint8_t* key, size_t chars, const char16_t* component, size_t length) {
  if (chars != length) return false;
  for (size_t i = 0; i < chars; ++i) {
    char16_t a = Load<char16_t>(key + 2 * i);
    char16_t b = component[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - 32);
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// One block of a version resource, checked against what remains.
struct Block {
  const uint8_t* start;
  size_t length;
  USHORT valueLength;
  USHORT type;
  size_t keyChars;
  const uint8_t* value;
  size_t valueBytes;
  const uint8_t* children;
};

bool ParseBlock(const uint8_t* p, size_t remaining, Block* block) {
  if (remaining < 8) return false;
  USHORT length = Load<USHORT>(p);
  if (length < 8 || length > remaining) return false;
  block->start = p;
  block->length = length;
  block->valueLength = Load<USHORT>(p + 2);
  block->type = Load<USHORT>(p + 4);
  size_t keyRoom = (length - 6) / 2;
  size_t chars = 0;
  while (chars < keyRoom && Load<char16_t>(p + 6 + 2 * chars) != 0) ++chars;
  if (chars == keyRoom) return false;  // no terminator inside the block
  block->keyChars = chars;
  size_t valueOffset = Align4(6 + 2 * (chars + 1));
  size_t valueBytes = block->type == 1 ? size_t{block->valueLength} * 2 : block->valueLength;
  if (valueOffset > length) valueOffset = length;
  if (valueBytes > length - valueOffset) valueBytes = length - valueOffset;
  block->value = p + valueOffset;
  block->valueBytes = valueBytes;
  size_t childOffset = Align4(valueOffset + valueBytes);
  block->children = p + std::min<size_t>(childOffset, length);
  return true;
}

// Walks a backslash-separated path from the root block.
NTSTATUS LookupPath(const uint8_t* root, const char16_t* path, const uint8_t** value,
                    USHORT* valueLength, USHORT* valueType) {
  Block block;
  if (!ParseBlock(root, Load<USHORT>(root), &block)) return kBadFormat;
  if (block.type != 0) return STATUS_NOT_SUPPORTED;
  if (block.length >= 32769) return STATUS_INTEGER_OVERFLOW;
  const char16_t* p = path;
  for (;;) {
    while (*p == u'\\') ++p;
    if (*p == 0) break;
    const char16_t* end = p;
    while (*end && *end != u'\\') ++end;
    size_t componentLength = static_cast<size_t>(end - p);
    const uint8_t* child = block.children;
    const uint8_t* limit = block.start + block.length;
    bool found = false;
    while (child < limit) {
      Block candidate;
      if (!ParseBlock(child, static_cast<size_t>(limit - child), &candidate)) break;
      if (EqualNoCase(child + 6, candidate.keyChars, p, componentLength)) {
        block = candidate;
        found = true;
        break;
      }
      child += Align4(candidate.length);
    }
    if (!found) return STATUS_NOT_FOUND;
    p = end;
  }
  *value = block.value;
  // The declared length, cut to what the block really holds.
  *valueLength = static_cast<USHORT>(block.type == 1 ? block.valueBytes / 2 : block.valueBytes);
  *valueType = block.type;
  return STATUS_SUCCESS;
}

// Reads the wanted strings under one "\StringFileInfo\llllcccc\" block; found
// strings point into the image.
NTSTATUS ReadStrings(const uint8_t* root, const char16_t* blockPath, ULONG wanted,
                     UNICODE_STRING* found, int* foundCount) {
  *foundCount = 0;
  for (ULONG i = 0; i < kVersionStringCount; ++i) {
    if (!(wanted & (1u << i))) continue;
    char16_t path[257];
    size_t n = 0;
    for (const char16_t* s = blockPath; *s; ++s) {
      if (n >= 256) return STATUS_BUFFER_TOO_SMALL;
      path[n++] = *s;
    }
    for (const char16_t* s = kVersionStringNames[i]; *s; ++s) {
      if (n >= 256) return STATUS_BUFFER_TOO_SMALL;
      path[n++] = *s;
    }
    path[n] = 0;
    const uint8_t* value = nullptr;
    USHORT valueLength = 0;
    USHORT type = 0;
    if (LookupPath(root, path, &value, &valueLength, &type) != STATUS_SUCCESS) continue;
    if (valueLength < 1 || valueLength > 65534) continue;
    size_t chars = 0;
    // valueLength counts characters; the block parser already cut it to the block.
    while (chars < valueLength && Load<char16_t>(value + 2 * chars) != 0) ++chars;
    if (chars == valueLength) continue;  // no terminator
    if (chars == 0) continue;
    found[i].Buffer = reinterpret_cast<char16_t*>(const_cast<uint8_t*>(value));
    found[i].Length = static_cast<USHORT>(chars * 2);
    found[i].MaximumLength = found[i].Length;
    ++*foundCount;
  }
  return STATUS_SUCCESS;
}

void BlockPath(char16_t* out, USHORT language, USHORT codePage) {
  char text[40];
  std::snprintf(text, sizeof(text), "\\StringFileInfo\\%04x%04x\\", language, codePage);
  size_t i = 0;
  for (; text[i]; ++i) out[i] = static_cast<char16_t>(text[i]);
  out[i] = 0;
}

}  // namespace

NTSTATUS TavsenReadVersionData(const void* base, size_t imageSize, TavsenVersionData* data) {
  if (data->wanted == 0 || data->wanted > 0x1FF) return STATUS_INVALID_PARAMETER;
  const uint8_t* resource = nullptr;
  ULONG size = 0;
  NTSTATUS status = TavsenFindResource(0, base, imageSize, 16, 1, 0, &resource, &size);
  if (status != STATUS_SUCCESS) return status;
  const auto* start = static_cast<const uint8_t*>(base);
  if (resource < start) return STATUS_RESOURCE_DATA_NOT_FOUND;
  if (reinterpret_cast<uintptr_t>(resource) + size < reinterpret_cast<uintptr_t>(resource)) {
    return STATUS_INTEGER_OVERFLOW;
  }
  if (static_cast<size_t>(resource - start) > imageSize ||
      size > imageSize - static_cast<size_t>(resource - start)) {
    return STATUS_RESOURCE_DATA_NOT_FOUND;
  }
  if (size >= 32769 || size < 92) return kBadFormat;
  if (Load<USHORT>(resource) > size) return kBadFormat;
  if (Load<ULONG>(resource + 40) != 0xFEEF04BDu) return STATUS_NOT_FOUND;
  if (Load<USHORT>(resource + 4) != 0) return STATUS_NOT_SUPPORTED;
  data->fileVersion = ULONG64{Load<ULONG>(resource + 48)} << 32 | Load<ULONG>(resource + 52);
  data->productVersion = ULONG64{Load<ULONG>(resource + 56)} << 32 | Load<ULONG>(resource + 60);

  UNICODE_STRING found[kVersionStringCount] = {};
  int count = 0;
  const uint8_t* translation = nullptr;
  USHORT translationLength = 0;
  USHORT type = 0;
  char16_t blockPath[40];
  status =
      LookupPath(resource, u"\\VarFileInfo\\Translation", &translation, &translationLength, &type);
  if (status == STATUS_SUCCESS) {
    if (translationLength == 0) return STATUS_NOT_FOUND_RESOURCE;
    if (translationLength < 4) return kBadFormat;
    BlockPath(blockPath, Load<USHORT>(translation), Load<USHORT>(translation + 2));
    status = ReadStrings(resource, blockPath, data->wanted, found, &count);
  } else if (status == STATUS_NOT_FOUND) {
    static const USHORT kFallbacks[4][2] = {
        {0x0000, 0x04B0}, {0x0000, 0x04E4}, {0x0409, 0x04B0}, {0x0409, 0x04E4}};
    status = STATUS_SUCCESS;
    for (const auto& pair : kFallbacks) {
      BlockPath(blockPath, pair[0], pair[1]);
      status = ReadStrings(resource, blockPath, data->wanted, found, &count);
      if (status != STATUS_SUCCESS || count > 0) break;
    }
  }
  if (status != STATUS_SUCCESS) return status;
  for (ULONG i = 0; i < kVersionStringCount; ++i) {
    if (!found[i].Length) continue;
    auto* copy = static_cast<char16_t*>(
        TavsenAllocateTagged(found[i].Length, k::PagedPool, kTagVersionStrings));
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(copy, found[i].Buffer, found[i].Length);
    data->strings[i].Buffer = copy;
    data->strings[i].Length = data->strings[i].MaximumLength = found[i].Length;
  }
  return STATUS_SUCCESS;
}

void TavsenFreeVersionData(TavsenVersionData* data) {
  for (auto& s : data->strings) {
    TavsenFreeTagged(s.Buffer, kTagVersionStrings);
    s = UNICODE_STRING{};
  }
}

NTSTATUS TavsenReadImageStamp(const void* base, size_t size, k::LARGE_INTEGER* time,
                              ULONG* checksum) {
  Image image;
  NTSTATUS status = OpenKnownMagic(base, size, &image);
  if (status != STATUS_SUCCESS) return status;
  ULONG stamp = 0;
  ULONG sum = 0;
  if (!image.Read(image.nt + 8, &stamp) || !image.Read(image.Optional() + 64, &sum)) {
    return kBadFormat;
  }
  // Seconds since 1970 as 100 ns units since 1601.
  time->QuadPart = static_cast<LONGLONG>(stamp) * 10'000'000 + 116444736000000000LL;
  *checksum = sum;
  return STATUS_SUCCESS;
}

NTSTATUS TavsenFormatImageFileVersion(const void* base, size_t size, char** text,
                                      ULONG64* version) {
  *text = nullptr;
  *version = 0;
  TavsenVersionData data{};
  data.wanted = 0x4;  // the strings are not needed; the mask must be valid
  NTSTATUS status = TavsenReadVersionData(base, size, &data);
  TavsenFreeVersionData(&data);
  if (status != STATUS_SUCCESS) return status;
  auto* buffer = static_cast<char*>(TavsenAllocateTagged(48, k::PagedPool, kTagFileVersionText));
  if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
  std::snprintf(buffer, 48, "%u.%u.%u.%u", static_cast<unsigned>(data.fileVersion >> 48),
                static_cast<unsigned>((data.fileVersion >> 32) & 0xFFFF),
                static_cast<unsigned>((data.fileVersion >> 16) & 0xFFFF),
                static_cast<unsigned>(data.fileVersion & 0xFFFF));
  *text = buffer;
  *version = data.fileVersion;
  return STATUS_SUCCESS;
}

}  // namespace tavsen
