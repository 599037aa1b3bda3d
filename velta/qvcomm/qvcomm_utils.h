// File and system utilities of the QVCOMM library that need no driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/handle.h"
#include "platform/base/win_types.h"

// CRC-64/NVME (polynomial 0xAD93D23594C93659, reflected, initial value and
// final XOR all ones). Passing the previous result continues a running CRC
// over the next piece of data; 0 starts a new one.
std::uint64_t QvcommCrc64(const void* data, std::size_t length, std::uint64_t previous);

inline constexpr HRESULT QVCOMM_E_NOT_FOUND = static_cast<HRESULT>(0x80070490u);
inline constexpr HRESULT QVCOMM_E_INVALID_EA_NAME = static_cast<HRESULT>(0x800700FEu);

// One extended attribute of an open file (`name` in narrow characters, below
// 256 of them) into `buffer` of 1..0xFFFF bytes: E_HANDLE for a null or -1
// handle, E_INVALIDARG for an empty name, null buffer or bad size,
// QVCOMM_E_NOT_FOUND when the file lacks it, ERROR_INSUFFICIENT_BUFFER when
// the value is longer than `size`.
HRESULT QvcommQueryFileEa(HANDLE file, const char* name, void* buffer, DWORD size, DWORD* length);

// A file's data streams: u32 count, `count` entries of {u32 name length in
// bytes, u32 offset of the name from the block start}, then the UTF-16 names
// without terminators; exactly 4 + 8 * count + the name bytes long.
struct QvcommStreamList {
  std::uint32_t count;
};

// The stream list of an open file (FileStreamInformation read with a growing
// buffer); QvcommFreeFileStreams frees it.
HRESULT QvcommQueryFileStreamsOfHandle(HANDLE file, QvcommStreamList** list);
HRESULT QvcommFreeFileStreams(QvcommStreamList* list);

// The I/O priority (0 very low, 1 low, 2 normal) of the calling thread: null
// or the current-thread pseudo handle (other threads' I/O priority is not
// reachable through a handle here: STATUS_INVALID_HANDLE converted). A
// priority above 2 gives STATUS_INVALID_PARAMETER_1 converted; the previous
// priority is handed back when asked for.
HRESULT QvcommSetThreadIoPriority(HANDLE thread, DWORD priority, DWORD* previous);
