// A scope in which the take-ownership privilege of the acting token is enabled.
#pragma once

#include "installer/ca/common/ca_log.h"
#include "platform/security/token.h"

namespace security {

class RevertiblePrivilege {
 public:
  // Enables "SeTakeOwnershipPrivilege" in the thread's token, else the
  // process's; throws std::runtime_error "RevertiblePrivilege: failed".
  explicit RevertiblePrivilege(logging::ILog& log);
  ~RevertiblePrivilege();
  RevertiblePrivilege(const RevertiblePrivilege&) = delete;
  RevertiblePrivilege& operator=(const RevertiblePrivilege&) = delete;

  // Disables the privilege again; a failure is only logged.
  void Restore();

 private:
  platform::security::Token token_;
  logging::ILog& log_;
};

}  // namespace security
