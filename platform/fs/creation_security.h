// What the security descriptor given to CreateFileW or CreateDirectoryW asks
// of the new host file or folder: an owner that stands for a host account
// becomes its owner, a DACL its permission bits (through the descriptor's
// mapping to host modes), given exactly, whatever the umask and the parent.
// Internal to platform/fs.
#pragma once

#include <sys/types.h>

#include <optional>

#include "platform/base/win_types.h"
#include "platform/fs/security_attributes.h"

namespace platform::fs::detail {

struct CreationSecurity {
  std::optional<uid_t> owner;  // none: the creator
  std::optional<mode_t> mode;  // none: what the parent passes on
};

// Null attributes, or ones without a descriptor, ask nothing.
// ERROR_INVALID_SECURITY_DESCR when the descriptor does not parse. A file
// gets no execute bits.
DWORD ReadCreationSecurity(const SECURITY_ATTRIBUTES* attributes, bool folder,
                           CreationSecurity* security);

// The exact mode of the file the calling thread creates next through
// File::OpenHost, while the object lives.
class ScopedCreationMode {
 public:
  explicit ScopedCreationMode(std::optional<mode_t> mode);
  ~ScopedCreationMode();
  ScopedCreationMode(const ScopedCreationMode&) = delete;
  ScopedCreationMode& operator=(const ScopedCreationMode&) = delete;

 private:
  std::optional<mode_t> previous_;
};
std::optional<mode_t> ThreadCreationMode();

// Gives the just-created object on `fd` the owner asked for, if any
// (ERROR_INVALID_OWNER when the host refuses the change).
DWORD ApplyCreationOwner(int fd, const CreationSecurity& security);

}  // namespace platform::fs::detail
