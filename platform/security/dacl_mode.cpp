/*
 * Turns a DACL into nine host permission bits by walking the list once per right for the owner,
 * the group and everyone else, then packing the three results into one mode.
 */
#include "platform/security/dacl_mode.h"

#include <utility>

namespace platform::security {

namespace {

// The bits (4 read, 2 write, 1 execute) the DACL gives the trustees.
unsigned ModeBitsFor(const std::vector<Ace>& dacl, const std::vector<Sid>& trustees) {
  constexpr DWORD kGenericAll = 0x10000000;
  constexpr DWORD kReadBits = 0x1 | 0x80000000 | kGenericAll;      // FILE_READ_DATA, GENERIC_READ
  constexpr DWORD kWriteBits = 0x2 | 0x40000000 | kGenericAll;     // FILE_WRITE_DATA, GENERIC_WRITE
  constexpr DWORD kExecuteBits = 0x20 | 0x20000000 | kGenericAll;  // FILE_EXECUTE, GENERIC_EXECUTE
  const std::pair<DWORD, unsigned> rights[] = {{kReadBits, 4}, {kWriteBits, 2}, {kExecuteBits, 1}};
  unsigned bits = 0;
  for (const auto& [mask, bit] : rights) {
    for (const Ace& ace : dacl) {
      if ((ace.mask & mask) == 0 || (ace.flags & INHERIT_ONLY_ACE)) continue;
      bool applies = ace.sid == EveryoneSid();
      for (const Sid& trustee : trustees) applies = applies || ace.sid == trustee;
      if (!applies) continue;
      if (ace.type == ACCESS_ALLOWED_ACE_TYPE) bits |= bit;
      // The first applying entry settles the right whether it allows or denies, so after a deny no
      // later entry can set the bit.
      break;
    }
  }
  return bits;
}

}  // namespace

mode_t DaclHostMode(const std::vector<Ace>& dacl, const std::optional<Sid>& owner,
                    const std::optional<Sid>& group) {
  std::vector<Sid> owners = {OwnerRightsSid()};
  if (owner) owners.push_back(*owner);
  std::vector<Sid> groups;
  if (group) groups.push_back(*group);
  // For example, a deny of 0x2 to Everyone followed by an allow of 0x1F01FF to Everyone gives 5 in
  // each triple, so 0555.
  return static_cast<mode_t>((ModeBitsFor(dacl, owners) << 6) | (ModeBitsFor(dacl, groups) << 3) |
                             ModeBitsFor(dacl, {}));
}

}  // namespace platform::security
