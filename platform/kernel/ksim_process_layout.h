#pragma once

#include <cstddef>

// Where the simulated kernel puts the strings of a process in its user address
// space: the process environment block and the parameters block, in the
// native (64-bit) and the 32-bit layout. The driver's process reader reads
// these offsets, so they are the layouts that reader expects.
namespace platform::kernel::layout {

// Native PEB: the parameters block pointer.
inline constexpr std::size_t kPebProcessParameters64 = 0x20;
inline constexpr std::size_t kPebSize64 = 0x380;
// 32-bit PEB.
inline constexpr std::size_t kPebProcessParameters32 = 0x10;
inline constexpr std::size_t kPebSize32 = 0x250;

// Parameters block. A UNICODE_STRING is {u16 Length, u16 MaximumLength,
// pointer Buffer}: 16 bytes natively (buffer at +8), 8 bytes in 32-bit form
// (buffer at +4).
inline constexpr std::size_t kParametersSize64 = 1008;
inline constexpr std::size_t kParametersSize32 = 656;
inline constexpr std::size_t kParametersMaximumLength = 0x0;
inline constexpr std::size_t kParametersLength = 0x4;
inline constexpr std::size_t kParametersFlags = 0x8;
inline constexpr unsigned kParametersNormalized = 0x1;

inline constexpr std::size_t kCurrentDirectory64 = 0x38;
inline constexpr std::size_t kImagePathName64 = 0x60;
inline constexpr std::size_t kCommandLine64 = 0x70;
inline constexpr std::size_t kEnvironment64 = 0x80;
inline constexpr std::size_t kStringBuffer64 = 8;
inline constexpr std::size_t kStringSize64 = 16;

inline constexpr std::size_t kCurrentDirectory32 = 0x24;
inline constexpr std::size_t kImagePathName32 = 0x38;
inline constexpr std::size_t kCommandLine32 = 0x40;
inline constexpr std::size_t kEnvironment32 = 0x48;
inline constexpr std::size_t kStringBuffer32 = 4;
inline constexpr std::size_t kStringSize32 = 8;

static_assert(kEnvironment64 + 8 <= kParametersSize64);
static_assert(kEnvironment32 + 4 <= kParametersSize32);

}  // namespace platform::kernel::layout
