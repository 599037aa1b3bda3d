// Version resources of our own ELF modules. A shared-object module carries its
// version block in an ELF note (owner "VELTA", type kVersionNoteType) whose
// descriptor is a VS_VERSIONINFO block laid out exactly as a PE image stores
// its RT_VERSION resource, so GetFileVersionInfoW and VerQueryValueW read both
// kinds of file the same way. A module embeds the fixed part with
//
//   VELTA_MODULE_VERSION(2, 4, 1, 0);
//
// at namespace scope in one of its sources. A module that wants string values
// too can place a complete block of its own with VELTA_MODULE_VERSION_BLOCK.
// Header-only and free of other project headers, so module builds need no
// library for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::pe::elf {

inline constexpr char kVersionNoteOwner[] = "VELTA";
inline constexpr std::uint32_t kVersionNoteType = 0x56455231;  // "VER1"
inline constexpr const char* kVersionNoteSection = ".note.velta.version";

// VS_VERSIONINFO root: 6-byte header, "VS_VERSION_INFO" in UTF-16 with its
// NUL (32 bytes), padding to 40, then the 52-byte VS_FIXEDFILEINFO.
inline constexpr std::size_t kFixedBlockSize = 92;

template <std::size_t N>
struct VersionNote {
  std::uint32_t name_size = sizeof(kVersionNoteOwner);  // with the NUL
  std::uint32_t desc_size = N;
  std::uint32_t type = kVersionNoteType;
  char name[8] = {'V', 'E', 'L', 'T', 'A', 0, 0, 0};  // padded to 4
  std::array<std::uint8_t, (N + 3) & ~std::size_t{3}> desc{};
};

namespace detail {

constexpr void Put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
constexpr void Put32(std::uint8_t* p, std::uint32_t v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}

}  // namespace detail

// The note of a module with a fixed-information block only: file and product
// version alike, a DLL for the NT 32-bit API, no flags.
constexpr VersionNote<kFixedBlockSize> MakeVersionNote(std::uint16_t major, std::uint16_t minor,
                                                       std::uint16_t build,
                                                       std::uint16_t revision) {
  VersionNote<kFixedBlockSize> note;
  std::uint8_t* b = note.desc.data();
  detail::Put16(b, kFixedBlockSize);
  detail::Put16(b + 2, 52);  // value length in bytes
  detail::Put16(b + 4, 0);   // binary value
  constexpr char kKey[] = "VS_VERSION_INFO";
  for (std::size_t i = 0; i < sizeof(kKey); ++i) detail::Put16(b + 6 + 2 * i, kKey[i]);
  const std::uint32_t ms = std::uint32_t{major} << 16 | minor;
  const std::uint32_t ls = std::uint32_t{build} << 16 | revision;
  const std::uint32_t fixed[13] = {0xFEEF04BD, 0x00010000,      ms, ls, ms, ls, 0x3F, 0,
                                   0x00040004, 2 /* VFT_DLL */, 0,  0,  0};
  for (std::size_t i = 0; i < 13; ++i) detail::Put32(b + 40 + 4 * i, fixed[i]);
  return note;
}

}  // namespace platform::pe::elf

// The assembler gives a section whose name starts with ".note" the type
// SHT_NOTE, which is what the reader looks for.
#define VELTA_MODULE_VERSION_BLOCK(note_value)      \
  [[gnu::used, gnu::section(".note.velta.version"), \
    gnu::aligned(4)]] static const auto velta_module_version_note = note_value

#define VELTA_MODULE_VERSION(major, minor, build, revision) \
  VELTA_MODULE_VERSION_BLOCK(::platform::pe::elf::MakeVersionNote(major, minor, build, revision))
