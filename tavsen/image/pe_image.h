#pragma once

#include "tavsen/runtime/runtime.h"

// Reading what the driver reports of an executable image: its PE header
// values, an image-type code, the names of the modules it imports and its
// version resource. Every offset read from the image is checked against the
// size the caller gives (unless mode 0x1 says the caller vouches for it).
namespace tavsen {

// Parse modes.
inline constexpr ULONG kPeModeNoSizeChecks = 0x1;
inline constexpr ULONG kPeModeFileLayout = 0x2;

enum TavsenImageType : ULONG {
  kImageEmpty = 2,
  kImageNoHeaders = 3,
  kImageUnknownMagic = 7,
  kImagePe32Other = 8,
  kImagePe32I386 = 9,
  kImagePe32Arm = 10,
  kImagePe32Managed = 11,
  kImagePe32ManagedIlOnly = 12,
  kImagePe32Managed32BitPreferred = 13,
  kImagePe64Other = 14,
  kImagePe64Ia64 = 15,
  kImagePe64Amd64 = 16,
  kImagePe64Arm64 = 17,
  kImagePe64Arm64ec = 18,
  kImagePe64Managed = 19,
};

NTSTATUS TavsenLocateNtHeaders(ULONG mode, const void* base, size_t size,
                               const uint8_t** ntHeaders);
NTSTATUS TavsenReadPeHeader(const void* base, size_t size, USHORT* characteristics,
                            USHORT* dllCharacteristics, USHORT* subsystem, ULONG* imageSize);
ULONG TavsenGetImageType(ULONG mode, const void* base, size_t size);
NTSTATUS TavsenGetDataDirectory(ULONG mode, const void* base, size_t size, ULONG index,
                                const uint8_t** address, ULONG* directorySize);
// One "SMAj" buffer: u32 count, then (u32 length, u32 offset) per name, then
// the ANSI names without terminators. Freed with TavsenFreeTagged(kTagPeBuffer).
NTSTATUS TavsenReadImportedModules(ULONG mode, const void* base, size_t size, uint8_t** buffer,
                                   ULONG* length);

inline constexpr ULONG kVersionStringCount = 9;
extern const char16_t* const kVersionStringNames[kVersionStringCount];

struct TavsenVersionData {
  ULONG wanted;  // one bit per string, 1..0x1FF
  ULONG64 fileVersion;
  ULONG64 productVersion;
  UNICODE_STRING strings[kVersionStringCount];  // owned ("SMA6") or empty
};
NTSTATUS TavsenReadVersionData(const void* base, size_t imageSize, TavsenVersionData* data);
void TavsenFreeVersionData(TavsenVersionData* data);

// The resource at type/name/language (language 0: the first one).
NTSTATUS TavsenFindResource(ULONG mode, const void* base, size_t size, ULONG type, ULONG name,
                            ULONG language, const uint8_t** data, ULONG* dataSize);

// The same for a path of resource ids of any depth (an id 0 at the last of
// three or more levels takes the first entry there).
NTSTATUS TavsenFindResourcePath(ULONG mode, const void* base, size_t size, const ULONG* path,
                                ULONG levels, const uint8_t** data, ULONG* dataSize);

// Where a relative address of the image is: base + rva for a mapped image;
// read as a file, through the section that holds it, and null when that is
// not within the `size` bytes read.
const uint8_t* TavsenMapRvaInFile(ULONG mode, const void* base, size_t size, ULONG rva);

// Time stamp as system time (100 ns since 1601) and the header checksum.
NTSTATUS TavsenReadImageStamp(const void* base, size_t size, platform::kernel::LARGE_INTEGER* time,
                              ULONG* checksum);
// "major.minor.build.revision" in a 48-byte "SMA3" buffer, and as u64.
NTSTATUS TavsenFormatImageFileVersion(const void* base, size_t size, char** text, ULONG64* version);

}  // namespace tavsen
