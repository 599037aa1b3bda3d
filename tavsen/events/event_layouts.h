#pragma once

#include <cstddef>

#include "platform/etw/etw.h"
#include "tavsen/runtime/runtime.h"

// The fixed blocks of the sensor events as consumers decode them: natural
// alignment, padding declared (and zero), offsets checked below. The
// manifest declares the same members, padding included, so a decoder's
// struct size equals these sizes.
namespace tavsen {

struct TavsenLuid {
  ULONG LowPart;
  LONG HighPart;
};
static_assert(sizeof(TavsenLuid) == 8 && alignof(TavsenLuid) == 4);

// Event 1000.
struct TavsenCreateProcessPackedData {
  ULONG ProcessId;
  ULONG ParentProcessId;
  ULONG GrandparentProcessId;
  ULONG CreatingProcessId;
  ULONG SessionId;
  TavsenLuid LogonSessionId;
  ULONG LogonType;
  ULONG IntegrityLevel;
  ULONG ElevationType;
  UCHAR Protection;
  UCHAR SigningLevel;
  UCHAR SectionSigningLevel;
  UCHAR MD5Hash[16];
  UCHAR SHA256Hash[32];
  UCHAR Padding1[5];
  ULONG64 CreationTime;
  ULONG64 LastWriteTime;
  ULONG64 ChangeTime;
  ULONG FileAttributes;
  ULONG Padding2;
  ULONG64 FileSize;
  ULONG NumberOfLinks;
  ULONG Padding3;
  ULONG64 Usn;
  ULONG NumberOfStreams;
  ULONG Padding4;
  ULONG64 ProcessCreateTime;
  ULONG64 ProcessFlags;
  ULONG64 ProcessUniqueId;
  ULONG64 SectionBaseAddress;
  ULONG64 FileVersion;
  ULONG64 ProductVersion;
  USHORT Characteristics;
  USHORT DllCharacteristics;
  USHORT Subsystem;
  USHORT Padding5;
  ULONG ImageType;
  ULONG Padding6;
  ULONG64 AccountFlags;
  ULONG64 CreatingProcessUniqueId;
  ULONG64 ParentProcessUniqueId;
  ULONG64 GrandparentProcessUniqueId;
  ULONG64 FilterFlags;
  UCHAR ParentSHA256Hash[32];
  UCHAR GrandparentSHA256Hash[32];
  ULONG ProcessingTime;
  ULONG ReopenTime;
  ULONG HashTime;
  ULONG Payload;
};
static_assert(sizeof(TavsenCreateProcessPackedData) == 344);
static_assert(offsetof(TavsenCreateProcessPackedData, LogonSessionId) == 20);
static_assert(offsetof(TavsenCreateProcessPackedData, LogonType) == 28);
static_assert(offsetof(TavsenCreateProcessPackedData, MD5Hash) == 43);
static_assert(offsetof(TavsenCreateProcessPackedData, SHA256Hash) == 59);
static_assert(offsetof(TavsenCreateProcessPackedData, CreationTime) == 96);
static_assert(offsetof(TavsenCreateProcessPackedData, FileAttributes) == 120);
static_assert(offsetof(TavsenCreateProcessPackedData, FileSize) == 128);
static_assert(offsetof(TavsenCreateProcessPackedData, Usn) == 144);
static_assert(offsetof(TavsenCreateProcessPackedData, ProcessCreateTime) == 160);
static_assert(offsetof(TavsenCreateProcessPackedData, ProcessFlags) == 168);
static_assert(offsetof(TavsenCreateProcessPackedData, Characteristics) == 208);
static_assert(offsetof(TavsenCreateProcessPackedData, ImageType) == 216);
static_assert(offsetof(TavsenCreateProcessPackedData, AccountFlags) == 224);
static_assert(offsetof(TavsenCreateProcessPackedData, FilterFlags) == 256);
static_assert(offsetof(TavsenCreateProcessPackedData, ParentSHA256Hash) == 264);
static_assert(offsetof(TavsenCreateProcessPackedData, GrandparentSHA256Hash) == 296);
static_assert(offsetof(TavsenCreateProcessPackedData, ProcessingTime) == 328);
static_assert(offsetof(TavsenCreateProcessPackedData, Payload) == 340);

// Event 1002.
inline constexpr ULONG kSidArea = 68;  // the largest SID: 8 + 4 x 15
struct TavsenLoadImagePackedData {
  ULONG CallerProcessId;
  ULONG TargetProcessId;
  ULONG64 ImageBase;
  ULONG64 ImageSize;
  UCHAR CallerUserSid[kSidArea];
  UCHAR SignatureLevel;
  UCHAR SignatureType;
  UCHAR MD5Hash[16];
  UCHAR SHA256Hash[32];
  UCHAR Padding1[2];
  ULONG64 CreationTime;
  ULONG64 LastWriteTime;
  ULONG64 ChangeTime;
  ULONG FileAttributes;
  ULONG Padding2;
  ULONG64 FileSize;
  ULONG64 Usn;
  ULONG NumberOfStreams;
  ULONG Padding3;
  ULONG64 ImageFlags;
  ULONG64 CallerProcessUniqueId;
  ULONG64 TargetProcessUniqueId;
  ULONG64 FileVersion;
  ULONG64 ProductVersion;
  USHORT Characteristics;
  USHORT DllCharacteristics;
  USHORT Subsystem;
  USHORT Padding4;
  ULONG ImageType;
  ULONG ProcessingTime;
  ULONG ReopenTime;
  ULONG HashTime;
  ULONG Payload;
  ULONG Padding5;
};
static_assert(sizeof(TavsenLoadImagePackedData) == 272);
static_assert(offsetof(TavsenLoadImagePackedData, CallerUserSid) == 24);
static_assert(offsetof(TavsenLoadImagePackedData, SignatureLevel) == 92);
static_assert(offsetof(TavsenLoadImagePackedData, MD5Hash) == 94);
static_assert(offsetof(TavsenLoadImagePackedData, SHA256Hash) == 110);
static_assert(offsetof(TavsenLoadImagePackedData, CreationTime) == 144);
static_assert(offsetof(TavsenLoadImagePackedData, FileAttributes) == 168);
static_assert(offsetof(TavsenLoadImagePackedData, FileSize) == 176);
static_assert(offsetof(TavsenLoadImagePackedData, NumberOfStreams) == 192);
static_assert(offsetof(TavsenLoadImagePackedData, ImageFlags) == 200);
static_assert(offsetof(TavsenLoadImagePackedData, Characteristics) == 240);
static_assert(offsetof(TavsenLoadImagePackedData, ImageType) == 248);
static_assert(offsetof(TavsenLoadImagePackedData, Payload) == 264);

// Event 1009.
struct TavsenCreateNewFilePackedData {
  ULONG RequestorProcessId;
  ULONG Padding1;
  ULONG64 RequestorProcessUniqueId;
  ULONG64 CreationTime;
  ULONG64 LastWriteTime;
  ULONG64 ChangeTime;
  ULONG FileAttributes;
  ULONG Padding2;
  ULONG64 FileSize;
  ULONG64 Usn;
  ULONG NumberOfStreams;
  ULONG FileFlags;
  ULONG ImageType;
  ULONG FileModificationFlags;
  ULONG FileSystemType;
  ULONG Payload;
};
static_assert(sizeof(TavsenCreateNewFilePackedData) == 88);
static_assert(offsetof(TavsenCreateNewFilePackedData, RequestorProcessUniqueId) == 8);
static_assert(offsetof(TavsenCreateNewFilePackedData, FileAttributes) == 40);
static_assert(offsetof(TavsenCreateNewFilePackedData, FileSize) == 48);
static_assert(offsetof(TavsenCreateNewFilePackedData, NumberOfStreams) == 64);
static_assert(offsetof(TavsenCreateNewFilePackedData, Payload) == 84);

// Event 1010: 48 bytes with its trailing padding (a 44-byte reading of the
// block would put the next event's bytes in it).
struct TavsenRegistrySetValuePackedData {
  ULONG DataType;
  ULONG DataSize;
  ULONG PreviousDataType;
  ULONG PreviousDataSize;
  ULONG RegistryFlags;
  ULONG CallerProcessId;
  ULONG64 CallerProcessUniqueId;
  ULONG ProcessingTime;
  ULONG PreviousValueQueryTime;
  ULONG Payload;
  ULONG Padding1;
};
static_assert(sizeof(TavsenRegistrySetValuePackedData) == 48);
static_assert(offsetof(TavsenRegistrySetValuePackedData, RegistryFlags) == 16);
static_assert(offsetof(TavsenRegistrySetValuePackedData, CallerProcessUniqueId) == 24);
static_assert(offsetof(TavsenRegistrySetValuePackedData, Payload) == 40);

// The descriptor area and trace header a sensor event is written with.
inline constexpr ULONG kSensorHeaderArea = 64;  // 48-byte header + descriptor item
inline constexpr ULONG kSensorClassVersionWord = 0xFFFEFFFF;
inline constexpr UCHAR kSensorChannel = 16;
inline constexpr UCHAR kSensorLevel = 4;
inline constexpr ULONG64 kSensorChannelKeyword = 0x8000000000000000ull;
static_assert(sizeof(EVENT_TRACE_HEADER) + sizeof(MOF_FIELD) == kSensorHeaderArea);

// Registry data captured into event 1010 is cut to this many bytes.
inline constexpr ULONG kMaxCapturedRegistryData = 2048;
// Event 1000 is at most this many bytes, header included.
inline constexpr ULONG kMaxInlineEvent = 65535;

}  // namespace tavsen
