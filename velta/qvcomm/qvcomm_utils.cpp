#include "velta/qvcomm/qvcomm_utils.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform/fs/nt_file.h"
#include "platform/security/thread_priority.h"
#include "velta/qvcomm/qvcomm.h"

namespace {

// The polynomial reflected, for the least-significant-bit-first form.
constexpr std::uint64_t kCrc64NvmeReflected = 0x9A6C9329AC4BC9B5ull;

constexpr std::array<std::uint64_t, 256> MakeTable() {
  std::array<std::uint64_t, 256> table{};
  for (std::uint64_t i = 0; i < 256; ++i) {
    std::uint64_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kCrc64NvmeReflected : 0);
    table[i] = crc;
  }
  return table;
}

constexpr std::array<std::uint64_t, 256> kTable = MakeTable();

}  // namespace

std::uint64_t QvcommCrc64(const void* data, std::size_t length, std::uint64_t previous) {
  // The final XOR of the previous result undone gives back the running
  // register; 0 gives the all-ones start.
  std::uint64_t crc = ~previous;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  for (std::size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

namespace {

constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004u);
constexpr NTSTATUS kStatusInsufficientResources = static_cast<NTSTATUS>(0xC000009Au);
constexpr std::size_t kStreamRecordHeader = 24;

std::size_t RoundUp4(std::size_t n) {
  return (n + 3) & ~std::size_t{3};
}

std::uint32_t LoadU32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace

HRESULT QvcommQueryFileEa(HANDLE file, const char* name, void* buffer, DWORD size, DWORD* length) {
  if (file == nullptr || file == INVALID_HANDLE_VALUE) return E_HANDLE;
  if (name == nullptr || name[0] == '\0' || buffer == nullptr || size == 0 || size > 0xFFFF)
    return E_INVALIDARG;
  const std::size_t name_length = std::strlen(name);
  if (name_length >= 256) return QVCOMM_E_INVALID_EA_NAME;

  // One block: the query list, then the answer area from the list's size
  // rounded up to 4.
  const std::size_t query_size = name_length + 6;
  const std::size_t answer_offset = RoundUp4(query_size);
  const std::size_t answer_size = name_length + size + 9;
  std::unique_ptr<std::uint8_t[]> block(new (std::nothrow)
                                            std::uint8_t[answer_offset + answer_size]());
  if (!block) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  block[4] = static_cast<std::uint8_t>(name_length);
  std::memcpy(block.get() + 5, name, name_length);

  platform::fs::IO_STATUS_BLOCK status;
  std::uint8_t* answer = block.get() + answer_offset;
  const NTSTATUS result =
      platform::fs::NtQueryEaFile(file, &status, answer, static_cast<ULONG>(answer_size), 0,
                                  block.get(), static_cast<ULONG>(query_size), nullptr, 1);
  if (result < 0) return QvcommHresultFromNtStatus(result);

  std::uint16_t value_length = 0;
  std::memcpy(&value_length, answer + 6, 2);
  if (value_length == 0) return QVCOMM_E_NOT_FOUND;
  if (value_length > size) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  const std::size_t value_offset = 8 + std::size_t{answer[5]} + 1;
  // The answer's own name length must leave the value inside the area.
  if (value_offset + value_length > answer_size) return QVCOMM_E_INVALID_DATA;
  std::memcpy(buffer, answer + value_offset, value_length);
  if (length) *length = value_length;
  return S_OK;
}

HRESULT QvcommQueryFileStreamsOfHandle(HANDLE file, QvcommStreamList** list) {
  if (list == nullptr) return E_INVALIDARG;
  std::vector<std::uint8_t> info;
  platform::fs::IO_STATUS_BLOCK status;
  NTSTATUS result = 0;
  for (std::size_t size = 2048;; size *= 2) {
    try {
      info.assign(size, 0);
    } catch (const std::bad_alloc&) {
      return QvcommHresultFromNtStatus(kStatusInsufficientResources);
    }
    result = platform::fs::NtQueryInformationFile(
        file, &status, info.data(), static_cast<ULONG>(size), platform::fs::FileStreamInformation);
    if (result != STATUS_BUFFER_OVERFLOW && result != STATUS_BUFFER_TOO_SMALL) break;
    if (size > (1u << 26)) return QvcommHresultFromNtStatus(kStatusInsufficientResources);
  }
  if (result < 0) return QvcommHresultFromNtStatus(result);
  const std::size_t answered = std::min<std::size_t>(status.Information, info.size());
  if (answered < 32) return QvcommHresultFromNtStatus(kStatusInfoLengthMismatch);

  // The records, each checked to lie inside the answer.
  struct Name {
    std::size_t offset, bytes;
  };
  std::vector<Name> names;
  std::size_t total = 0;
  for (std::size_t at = 0;;) {
    if (answered - at < kStreamRecordHeader) return QVCOMM_E_INVALID_DATA;
    const std::uint32_t next = LoadU32(&info[at]);
    const std::uint32_t bytes = LoadU32(&info[at + 4]);
    if (bytes > answered - at - kStreamRecordHeader) return QVCOMM_E_INVALID_DATA;
    names.push_back({at + kStreamRecordHeader, bytes});
    total += bytes;
    if (next == 0) break;
    if (next > answered - at) return QVCOMM_E_INVALID_DATA;
    at += next;
  }

  const std::size_t block_size = 4 + 8 * names.size() + total;
  auto* block = static_cast<std::uint8_t*>(std::calloc(block_size, 1));
  if (block == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
  const auto count = static_cast<std::uint32_t>(names.size());
  std::memcpy(block, &count, 4);
  std::size_t name_at = 4 + 8 * names.size();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto bytes = static_cast<std::uint32_t>(names[i].bytes);
    const auto offset = static_cast<std::uint32_t>(name_at);
    std::memcpy(block + 4 + 8 * i, &bytes, 4);
    std::memcpy(block + 8 + 8 * i, &offset, 4);
    std::memcpy(block + name_at, &info[names[i].offset], bytes);
    name_at += bytes;
  }
  *list = reinterpret_cast<QvcommStreamList*>(block);
  return S_OK;
}

HRESULT QvcommFreeFileStreams(QvcommStreamList* list) {
  if (list == nullptr) return E_INVALIDARG;
  std::free(list);
  return S_OK;
}

HRESULT QvcommSetThreadIoPriority(HANDLE thread, DWORD priority, DWORD* previous) {
  constexpr NTSTATUS kStatusInvalidParameter1 = static_cast<NTSTATUS>(0xC00000EFu);
  // GetCurrentThread()'s pseudo handle.
  HANDLE const current = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
  if (priority > 2) return QvcommHresultFromNtStatus(kStatusInvalidParameter1);
  if (thread != nullptr && thread != current)
    return QvcommHresultFromNtStatus(STATUS_INVALID_HANDLE);
  return platform::security::SetThreadIoPriority(priority, previous);
}
