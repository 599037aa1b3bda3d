// The record of one outstanding overlapped operation. It is the OVERLAPPED
// the system is given, so the completion port hands the record back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/threading/completion_port.h"
#include "tool/asyncio/buffer.h"

namespace asyncio {

struct operation : platform::threading::OVERLAPPED {
  enum kind_type : std::uint32_t { read = 1, write = 2, connect = 3 };

  // A record of the kind with a buffer of `size` bytes; with_event gives the
  // OVERLAPPED a manual-reset event of its own.
  operation(kind_type kind, std::size_t size, bool with_event = false);
  ~operation();
  operation(const operation&) = delete;
  operation& operator=(const operation&) = delete;

  // Clears the OVERLAPPED fields, the byte count, the status and the spare
  // word; resets the event when there is one. The buffer keeps its size.
  void reset();

  // The part of the buffer past the bytes transferred so far.
  std::uint8_t* free_begin() { return data.begin() + bytes; }
  std::size_t free_size() const { return data.size() - bytes; }

  static operation* from(platform::threading::OVERLAPPED* overlapped) {
    return static_cast<operation*>(overlapped);
  }

  kind_type kind;
  DWORD bytes = 0;   // transferred so far
  buffer data;
  DWORD status = 0;  // Win32 code of the last completion, 0 for success
  DWORD word = 0;    // spare, for the owner
};

}  // namespace asyncio
