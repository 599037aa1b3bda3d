#include "velta/qvcomm/qvcomm_process_memory.h"

#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "velta/qvcomm/qvcomm.h"

namespace VELTA::BL::Kernel {

namespace {

constexpr DWORD kRegionRecordSize = 48;
// One read command moves at most this much.
constexpr std::size_t kReadChunk = 65536;

DWORD Win32Of(HRESULT hr) {
  return static_cast<DWORD>(HRESULT_CODE(hr));
}

template <class T>
T At(const std::uint8_t* bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

DWORD SensorProcessMemory::open(std::uint32_t pid) {
  if (pid == 0) return ERROR_INVALID_PARAMETER;
  // The driver opens the process for every query: one at address 0 tells
  // whether it is there.
  alignas(8) std::uint8_t record[kRegionRecordSize];
  DWORD length = 0;
  const HRESULT hr =
      QvcommQueryProcessVirtualMemory(client_, pid, 0, 0, record, sizeof record, &length);
  return SUCCEEDED(hr) ? ERROR_SUCCESS : Win32Of(hr);
}

bool SensorProcessMemory::suspend(std::uint32_t pid) {
  return SUCCEEDED(QvcommSuspendProcess(client_, pid));
}

bool SensorProcessMemory::resume(std::uint32_t pid) {
  return SUCCEEDED(QvcommResumeProcess(client_, pid));
}

bool SensorProcessMemory::query_region(std::uint32_t pid, std::uint64_t address,
                                       system_audit::ioc::memory_region_info* region,
                                       DWORD* error) {
  alignas(8) std::uint8_t record[kRegionRecordSize];
  DWORD length = 0;
  const HRESULT hr =
      QvcommQueryProcessVirtualMemory(client_, pid, address, 0, record, sizeof record, &length);
  if (FAILED(hr) || length < kRegionRecordSize) {
    *error = FAILED(hr) ? Win32Of(hr) : ERROR_INVALID_DATA;
    return false;
  }
  region->base_address = At<std::uint64_t>(record, 0);
  region->allocation_base = At<std::uint64_t>(record, 8);
  region->allocation_protection = At<std::uint32_t>(record, 16);
  region->region_size = At<std::uint64_t>(record, 24);
  region->state = At<std::uint32_t>(record, 32);
  region->protection = At<std::uint32_t>(record, 36);
  region->type = At<std::uint32_t>(record, 40);
  return true;
}

DWORD SensorProcessMemory::mapped_file_name(std::uint32_t pid, std::uint64_t address,
                                            wchar_t* buffer, DWORD capacity, DWORD* error) {
  if (capacity == 0) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  // The driver writes UTF-16 with its NUL; room for as many units as characters asked.
  std::vector<char16_t> units(capacity);
  DWORD length = 0;
  const HRESULT hr = QvcommQueryProcessVirtualMemory(
      client_, pid, address, 2, units.data(), static_cast<DWORD>(units.size() * 2), &length);
  if (FAILED(hr)) {
    *error = Win32Of(hr);
    return 0;
  }
  const std::size_t count = std::min<std::size_t>(length / 2, units.size());
  const std::u16string_view text(units.data(), count);
  const std::wstring name = platform::FromUtf16(text.substr(0, text.find(u'\0')));
  if (name.size() + 1 > capacity) {
    *error = ERROR_INSUFFICIENT_BUFFER;
    return 0;
  }
  std::wmemcpy(buffer, name.c_str(), name.size() + 1);
  return static_cast<DWORD>(name.size());
}

std::size_t SensorProcessMemory::read(std::uint32_t pid, std::uint64_t address, void* buffer,
                                      std::size_t size) {
  auto* to = static_cast<std::uint8_t*>(buffer);
  // The driver writes only into 4-byte aligned buffers: a destination that
  // is not aligned takes the bytes through one of ours.
  std::vector<std::uint32_t> bounce;
  std::size_t done = 0;
  while (done < size) {
    const auto want = static_cast<DWORD>(std::min(kReadChunk, size - done));
    const bool aligned = reinterpret_cast<std::uintptr_t>(to + done) % alignof(std::uint32_t) == 0;
    if (!aligned && bounce.size() * sizeof(std::uint32_t) < want)
      bounce.resize((want + sizeof(std::uint32_t) - 1) / sizeof(std::uint32_t));
    void* target = aligned ? static_cast<void*>(to + done) : bounce.data();
    DWORD read = 0;
    if (FAILED(QvcommReadProcessMemory(client_, pid, address + done, target, want, &read)) ||
        read == 0)
      break;
    read = std::min(read, want);
    if (!aligned) std::memcpy(to + done, bounce.data(), read);
    done += read;
    if (read < want) break;
  }
  return done;
}

}  // namespace VELTA::BL::Kernel
