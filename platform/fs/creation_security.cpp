#include "platform/fs/creation_security.h"

#include <unistd.h>

#include <utility>

#include "platform/base/fs_identity.h"
#include "platform/security/dacl_mode.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace platform::fs::detail {

namespace {

thread_local std::optional<mode_t> t_creation_mode;

}  // namespace

DWORD ReadCreationSecurity(const SECURITY_ATTRIBUTES* attributes, bool folder,
                           CreationSecurity* security) {
  *security = CreationSecurity{};
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return ERROR_SUCCESS;
  const void* bytes = attributes->lpSecurityDescriptor;
  const DWORD length = security::SelfRelativeLength(bytes);
  security::SecurityDescriptor descriptor;
  if (length == 0 || security::FromSelfRelative(static_cast<const BYTE*>(bytes), length,
                                                &descriptor) != ERROR_SUCCESS)
    return ERROR_INVALID_SECURITY_DESCR;
  // The creator, whom an owner left out stands for: the impersonated
  // account while the thread acts as one.
  const auto& identity = ThreadFsIdentity();
  const uid_t creator = identity ? identity->uid : ::geteuid();
  const gid_t creator_group = identity ? identity->gid : ::getegid();
  if (descriptor.owner) {
    const auto uid = security::UidFromSid(*descriptor.owner);
    if (uid && *uid != creator) security->owner = *uid;
  }
  if (descriptor.dacl) {
    const security::Sid owner =
        descriptor.owner ? *descriptor.owner : security::SidFromUid(creator);
    const security::Sid group =
        descriptor.group ? *descriptor.group : security::SidFromGid(creator_group);
    const mode_t mode = security::DaclHostMode(*descriptor.dacl, owner, group);
    security->mode = folder ? mode : mode & 0666;
  }
  return ERROR_SUCCESS;
}

ScopedCreationMode::ScopedCreationMode(std::optional<mode_t> mode)
    : previous_(std::exchange(t_creation_mode, mode)) {}

ScopedCreationMode::~ScopedCreationMode() {
  t_creation_mode = previous_;
}

std::optional<mode_t> ThreadCreationMode() {
  return t_creation_mode;
}

DWORD ApplyCreationOwner(int fd, const CreationSecurity& security) {
  if (!security.owner) return ERROR_SUCCESS;
  return ::fchown(fd, *security.owner, static_cast<gid_t>(-1)) == 0 ? ERROR_SUCCESS
                                                                    : ERROR_INVALID_OWNER;
}

}  // namespace platform::fs::detail
