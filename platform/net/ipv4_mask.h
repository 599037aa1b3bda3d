// IP Helper address-mask conversion.
#pragma once

#include "platform/base/win_types.h"

namespace platform::net {

// ConvertLengthToIpv4Mask: a prefix length of 0 to 32 bits gives its mask in
// network byte order (24 is the bytes FF FF FF 00). A longer length gives
// ERROR_INVALID_PARAMETER and sets the mask to INADDR_NONE (all ones), so a
// caller that ignores the result never sees a plausible mask.
inline constexpr ULONG kInaddrNone = 0xFFFFFFFFu;
DWORD ConvertLengthToIpv4Mask(ULONG mask_length, ULONG* mask);

}  // namespace platform::net
