// Taking ownership of a file, folder or registry key and giving the owner
// full access, before the access-control actions rewrite its security.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installer/ca/common/ca_log.h"
#include "installer/ca/common/registry_location.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/sid.h"

namespace security {

// The user of the process token, or BUILTIN\Administrators when it cannot be read.
platform::security::Sid DefaultOwnerSid();
// "D:PAI(A;OICI;FA;;;<owner>)" as a DACL; throws std::runtime_error
// "Failed to build FA dacl, code=..." when the text gives no DACL.
std::vector<platform::security::Ace> BuildFullAccessDacl(const platform::security::Sid& owner);

class Ownership {
 public:
  explicit Ownership(logging::ILog& log);
  virtual ~Ownership() = default;
  Ownership(const Ownership&) = delete;
  Ownership& operator=(const Ownership&) = delete;

  virtual bool TakeOwnership() = 0;
  virtual bool GiveFullAccessToOwner() = 0;
  // The DACL is given only when the owner change succeeded.
  bool TakeOwnershipAndGrantFullAccess();

  const platform::security::Sid& owner() const { return owner_; }
  const std::vector<platform::security::Ace>& dacl() const { return dacl_; }

 protected:
  // The owner's account name, looked up once; empty for an SID without one.
  const std::wstring& OwnerName();

  logging::ILog& log_;
  platform::security::Sid owner_;
  std::vector<platform::security::Ace> dacl_;

 private:
  std::optional<std::wstring> owner_name_;
};

class FileOwnership : public Ownership {
 public:
  FileOwnership(std::wstring path, logging::ILog& log);
  bool TakeOwnership() override;
  bool GiveFullAccessToOwner() override;

 private:
  std::wstring path_;
};

class RegistryKeyOwnership : public Ownership {
 public:
  RegistryKeyOwnership(utility::registry_helper::RegistryKeyLocation location, logging::ILog& log);
  bool TakeOwnership() override;
  bool GiveFullAccessToOwner() override;

 private:
  utility::registry_helper::RegistryKeyLocation location_;
};

}  // namespace security
