#include "platform/net/ipv4_mask.h"

#include <arpa/inet.h>

namespace platform::net {

DWORD ConvertLengthToIpv4Mask(ULONG mask_length, ULONG* mask) {
  if (mask_length > 32) {
    if (mask != nullptr) *mask = kInaddrNone;
    return ERROR_INVALID_PARAMETER;
  }
  if (mask == nullptr) return ERROR_INVALID_PARAMETER;
  // Shifting a 32-bit value by 32 is undefined, so a zero length is its own case.
  ULONG host_order = mask_length == 0 ? 0 : ~ULONG{0} << (32 - mask_length);
  *mask = htonl(host_order);
  return NO_ERROR;
}

}  // namespace platform::net
