// GlobalAlloc and GlobalFree for the strings and blocks that Windows calls
// hand to their callers to free (WinHTTP's proxy strings among them). Only
// fixed blocks exist; each block is remembered, so freeing a pointer this
// module did not hand out is refused instead of corrupting the heap.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/base/win_types.h"

namespace platform {

using HGLOBAL = void*;
inline constexpr UINT GMEM_FIXED = 0x0000;
inline constexpr UINT GMEM_ZEROINIT = 0x0040;
inline constexpr UINT GPTR = GMEM_FIXED | GMEM_ZEROINIT;

// A fixed block of `bytes` (zeroed with GMEM_ZEROINIT); null with
// ERROR_NOT_ENOUGH_MEMORY, or ERROR_INVALID_PARAMETER for movable blocks.
HGLOBAL GlobalAlloc(UINT flags, std::size_t bytes);
// Null on success; the block itself with ERROR_INVALID_HANDLE when it is not
// one of ours (or was freed already).
HGLOBAL GlobalFree(HGLOBAL block);
// Local and global blocks are one kind since 32-bit Windows: the blocks the
// security calls hand out (GetSecurityInfo) are freed with LocalFree.
inline HGLOBAL LocalFree(HGLOBAL block) {
  return GlobalFree(block);
}

// A copy of `text` with its terminator in a global block, for callers that
// free it with GlobalFree; null when out of memory.
wchar_t* GlobalAllocString(std::wstring_view text);

namespace testing {
std::size_t LiveGlobalBlocks();
}  // namespace testing

}  // namespace platform
