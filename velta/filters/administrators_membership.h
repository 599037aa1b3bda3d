// The agent's administrator test as the filters see it.
#pragma once

#include <string>

namespace VELTA::BL {

// Whether the SID is in the list of members of the built-in Administrators
// group "S-1-5-32-544" that the agent last enumerated.
class AdministratorsMembership {
 public:
  virtual ~AdministratorsMembership() = default;
  virtual bool IsBuiltinAdministratorsMember(const std::wstring& sid) const = 0;
};

}  // namespace VELTA::BL
