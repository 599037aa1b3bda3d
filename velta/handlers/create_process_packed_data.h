// The fixed block at the end of the sensor's process-creation event (1000),
// as the driver lays it out: little-endian, natural alignment, the logon
// session id as two 32-bit halves on a 4-byte boundary. Read by copying the
// event's bytes into it, never by pointing into the event.
#pragma once

#include <cstddef>
#include <cstdint>

namespace VELTA::BL::Kernel {

#pragma pack(push, 4)
struct CreateProcessPackedData {
  std::uint32_t ProcessId;
  std::uint32_t ParentProcessId;
  std::uint32_t GrandparentProcessId;
  std::uint32_t CreatingProcessId;
  std::uint32_t SessionId;
  std::uint32_t LogonSessionIdLow;
  std::uint32_t LogonSessionIdHigh;
  std::uint32_t LogonType;
  std::uint32_t IntegrityLevel;
  std::uint32_t ElevationType;
  std::uint8_t Protection;
  std::uint8_t SigningLevel;
  std::uint8_t SectionSigningLevel;
  std::uint8_t MD5Hash[16];
  std::uint8_t SHA256Hash[32];
  std::uint8_t Padding1[5];
  std::int64_t CreationTime;
  std::int64_t LastWriteTime;
  std::int64_t ChangeTime;
  std::uint32_t FileAttributes;
  std::uint32_t Padding2;
  std::uint64_t FileSize;
  std::uint32_t NumberOfLinks;
  std::uint32_t Padding3;
  std::int64_t Usn;
  std::uint32_t NumberOfStreams;
  std::uint32_t Padding4;
  std::int64_t ProcessCreateTime;
  std::uint64_t ProcessFlags;
  std::uint64_t ProcessUniqueId;
  std::uint64_t SectionBaseAddress;
  std::uint64_t FileVersion;
  std::uint64_t ProductVersion;
  std::uint16_t Characteristics;
  std::uint16_t DllCharacteristics;
  std::uint16_t Subsystem;
  std::uint16_t Padding5;
  std::uint32_t ImageType;
  std::uint32_t Padding6;
  std::uint64_t AccountFlags;
  std::uint64_t CreatingProcessUniqueId;
  std::uint64_t ParentProcessUniqueId;
  std::uint64_t GrandparentProcessUniqueId;
  std::uint64_t FilterFlags;
  std::uint8_t ParentSHA256Hash[32];
  std::uint8_t GrandparentSHA256Hash[32];
  std::uint32_t ProcessingTime;
  std::uint32_t ReopenTime;
  std::uint32_t HashTime;
  std::uint32_t Payload;

  std::uint64_t LogonSessionId() const {
    return std::uint64_t{LogonSessionIdHigh} << 32 | LogonSessionIdLow;
  }
};
#pragma pack(pop)

static_assert(sizeof(CreateProcessPackedData) == 344);
static_assert(offsetof(CreateProcessPackedData, ProcessId) == 0);
static_assert(offsetof(CreateProcessPackedData, ParentProcessId) == 4);
static_assert(offsetof(CreateProcessPackedData, GrandparentProcessId) == 8);
static_assert(offsetof(CreateProcessPackedData, CreatingProcessId) == 12);
static_assert(offsetof(CreateProcessPackedData, SessionId) == 16);
static_assert(offsetof(CreateProcessPackedData, LogonSessionIdLow) == 20);
static_assert(offsetof(CreateProcessPackedData, LogonType) == 28);
static_assert(offsetof(CreateProcessPackedData, IntegrityLevel) == 32);
static_assert(offsetof(CreateProcessPackedData, ElevationType) == 36);
static_assert(offsetof(CreateProcessPackedData, Protection) == 40);
static_assert(offsetof(CreateProcessPackedData, SigningLevel) == 41);
static_assert(offsetof(CreateProcessPackedData, SectionSigningLevel) == 42);
static_assert(offsetof(CreateProcessPackedData, MD5Hash) == 43);
static_assert(offsetof(CreateProcessPackedData, SHA256Hash) == 59);
static_assert(offsetof(CreateProcessPackedData, Padding1) == 91);
static_assert(offsetof(CreateProcessPackedData, CreationTime) == 96);
static_assert(offsetof(CreateProcessPackedData, LastWriteTime) == 104);
static_assert(offsetof(CreateProcessPackedData, ChangeTime) == 112);
static_assert(offsetof(CreateProcessPackedData, FileAttributes) == 120);
static_assert(offsetof(CreateProcessPackedData, FileSize) == 128);
static_assert(offsetof(CreateProcessPackedData, NumberOfLinks) == 136);
static_assert(offsetof(CreateProcessPackedData, Usn) == 144);
static_assert(offsetof(CreateProcessPackedData, NumberOfStreams) == 152);
static_assert(offsetof(CreateProcessPackedData, ProcessCreateTime) == 160);
static_assert(offsetof(CreateProcessPackedData, ProcessFlags) == 168);
static_assert(offsetof(CreateProcessPackedData, ProcessUniqueId) == 176);
static_assert(offsetof(CreateProcessPackedData, SectionBaseAddress) == 184);
static_assert(offsetof(CreateProcessPackedData, FileVersion) == 192);
static_assert(offsetof(CreateProcessPackedData, ProductVersion) == 200);
static_assert(offsetof(CreateProcessPackedData, Characteristics) == 208);
static_assert(offsetof(CreateProcessPackedData, DllCharacteristics) == 210);
static_assert(offsetof(CreateProcessPackedData, Subsystem) == 212);
static_assert(offsetof(CreateProcessPackedData, ImageType) == 216);
static_assert(offsetof(CreateProcessPackedData, AccountFlags) == 224);
static_assert(offsetof(CreateProcessPackedData, CreatingProcessUniqueId) == 232);
static_assert(offsetof(CreateProcessPackedData, ParentProcessUniqueId) == 240);
static_assert(offsetof(CreateProcessPackedData, GrandparentProcessUniqueId) == 248);
static_assert(offsetof(CreateProcessPackedData, FilterFlags) == 256);
static_assert(offsetof(CreateProcessPackedData, ParentSHA256Hash) == 264);
static_assert(offsetof(CreateProcessPackedData, GrandparentSHA256Hash) == 296);
static_assert(offsetof(CreateProcessPackedData, ProcessingTime) == 328);
static_assert(offsetof(CreateProcessPackedData, ReopenTime) == 332);
static_assert(offsetof(CreateProcessPackedData, HashTime) == 336);
static_assert(offsetof(CreateProcessPackedData, Payload) == 340);

// Process flags the handler tests.
inline constexpr std::uint64_t kProcessFlagRawNames = 0x2;
inline constexpr std::uint64_t kProcessFlagNotExecution = 0x400000;
inline constexpr std::uint64_t kProcessFlagNoAutostart = 0x800000;
inline constexpr std::uint64_t kProcessFlagReadZone = 0x8000000;

}  // namespace VELTA::BL::Kernel
