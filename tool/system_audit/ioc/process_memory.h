// What the process term needs of another process's memory: open, suspend and
// resume it, walk its regions, name the files mapped there and read bytes.
// The scanner hands the term an implementation (the service's goes through
// the sensor driver, so only processes the driver knows are reached).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"

namespace system_audit::ioc {

inline constexpr std::uint32_t kMemCommit = 0x1000;
inline constexpr std::uint32_t kMemReserve = 0x2000;
inline constexpr std::uint32_t kMemFree = 0x10000;
inline constexpr std::uint32_t kMemPrivate = 0x20000;
inline constexpr std::uint32_t kMemMapped = 0x40000;
inline constexpr std::uint32_t kMemImage = 0x1000000;

struct memory_region_info {
  std::uint64_t base_address = 0;
  std::uint64_t allocation_base = 0;
  std::uint32_t allocation_protection = 0;
  std::uint64_t region_size = 0;
  std::uint32_t state = 0;
  std::uint32_t protection = 0;
  std::uint32_t type = 0;
};

class process_memory {
 public:
  virtual ~process_memory() = default;
  // 0 when the process can be read, else the Win32 error.
  virtual DWORD open(std::uint32_t pid) = 0;
  virtual bool suspend(std::uint32_t pid) = 0;
  virtual bool resume(std::uint32_t pid) = 0;
  // The region holding `address`; false (with the Win32 error) past the last one.
  virtual bool query_region(std::uint32_t pid, std::uint64_t address, memory_region_info* region,
                            DWORD* error) = 0;
  // The NT name of the file mapped at `address`, written with its NUL into
  // `capacity` characters: the characters without the NUL, or 0 with the
  // error (ERROR_INSUFFICIENT_BUFFER or ERROR_MORE_DATA when it does not fit).
  virtual DWORD mapped_file_name(std::uint32_t pid, std::uint64_t address, wchar_t* buffer,
                                 DWORD capacity, DWORD* error) = 0;
  // The bytes at `address` up to the first that cannot be read: the count read.
  virtual std::size_t read(std::uint32_t pid, std::uint64_t address, void* buffer,
                           std::size_t size) = 0;
};

}  // namespace system_audit::ioc
