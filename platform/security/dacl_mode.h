// The host permission bits a DACL stands for, shared by the file security
// calls and the file library's creation of a file or folder with a given
// descriptor.
#pragma once

#include <sys/types.h>

#include <optional>
#include <vector>

#include "platform/security/security_descriptor.h"

namespace platform::security {

// Read, write and execute for the owner, the group and everyone else: for
// each trustee, each right is decided by the first entry that names it, as
// an access check walks the list. Everyone's entries count for every
// trustee, OWNER RIGHTS' for the owner.
mode_t DaclHostMode(const std::vector<Ace>& dacl, const std::optional<Sid>& owner,
                    const std::optional<Sid>& group);

}  // namespace platform::security
