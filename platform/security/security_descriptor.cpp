/*
 * Decides whether a token may have the rights it asks for on an object. AccessCheck turns generic
 * bits into specific ones with MapGenericMask, both in the request and in each entry it applies,
 * so the two sides compare bit by bit. It then walks the DACL once, using TokenHas to match
 * accounts, and settles each right at the first entry that mentions it.
 */
#include "platform/security/security_descriptor.h"

#include <algorithm>

namespace platform::security {

namespace {

bool TokenHas(const Sid& sid, const Sid& user, const std::vector<SidAndAttributes>& groups) {
  if (sid == user) return true;
  for (const auto& group : groups) {
    // A group without SE_GROUP_ENABLED matches nothing here, neither an allow entry nor a deny
    // entry.
    if ((group.attributes & SE_GROUP_ENABLED) && group.sid == sid) return true;
  }
  return false;
}

}  // namespace

DWORD MapGenericMask(DWORD access, const GenericMapping& mapping) {
  DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= mapping.read;
  if (access & GENERIC_WRITE) mapped |= mapping.write;
  if (access & GENERIC_EXECUTE) mapped |= mapping.execute;
  if (access & GENERIC_ALL) mapped |= mapping.all;
  return mapped;
}

DWORD AccessCheck(const SecurityDescriptor& descriptor, const Token& token, DWORD desired,
                  const GenericMapping& mapping, DWORD* granted) {
  Sid user;
  std::vector<SidAndAttributes> groups;
  if (GetTokenUser(token, &user) != ERROR_SUCCESS ||
      GetTokenGroups(token, &groups) != ERROR_SUCCESS) {
    return ERROR_ACCESS_DENIED;
  }
  const bool maximum = (desired & MAXIMUM_ALLOWED) != 0;
  // MAXIMUM_ALLOWED is a request mode, not a right. Left in, it would count as a missing right and
  // fail the check below.
  DWORD wanted = MapGenericMask(desired & ~MAXIMUM_ALLOWED, mapping);
  DWORD allowed = 0;
  DWORD denied = 0;
  if (!descriptor.dacl) {
    allowed = mapping.all | READ_CONTROL | WRITE_DAC | WRITE_OWNER | DELETE;
  } else {
    // The owner holds READ_CONTROL and WRITE_DAC by right, unless the DACL
    // names the owner rights account: its entries then say what the owner
    // may do, those two rights included.
    const Sid owner_rights = OwnerRightsSid();
    // Ownership can come through an enabled group as well as through the user.
    const bool is_owner = descriptor.owner && TokenHas(*descriptor.owner, user, groups);
    const bool owner_rights_given =
        std::any_of(descriptor.dacl->begin(), descriptor.dacl->end(), [&](const Ace& ace) {
          return !(ace.flags & INHERIT_ONLY_ACE) && ace.sid == owner_rights;
        });
    // Granted before the walk, so a later deny entry cannot take these two rights back.
    if (is_owner && !owner_rights_given) allowed |= READ_CONTROL | WRITE_DAC;
    for (const Ace& ace : *descriptor.dacl) {
      if (ace.flags & INHERIT_ONLY_ACE) continue;
      const bool applies =
          ace.sid == owner_rights ? is_owner : TokenHas(ace.sid, user, groups);
      if (!applies) continue;
      DWORD mask = MapGenericMask(ace.mask, mapping);
      if (ace.type == ACCESS_DENIED_ACE_TYPE) {
        // Bits already allowed stay allowed. Deny 0x2 then allow 0x3 leaves 0x1; the reverse order
        // leaves 0x3.
        denied |= mask & ~allowed;
      } else {
        allowed |= mask & ~denied;
      }
    }
  }
  // With MAXIMUM_ALLOWED this comes to all of allowed; otherwise just the requested part.
  DWORD result = maximum ? (allowed | wanted) & allowed : wanted & allowed;
  if ((wanted & ~allowed) != 0 || (maximum && result == 0)) {
    if (granted) *granted = 0;
    return ERROR_ACCESS_DENIED;
  }
  if (granted) *granted = result;
  return ERROR_SUCCESS;
}

}  // namespace platform::security
