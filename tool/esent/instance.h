// ESENT instances: each database owner keeps its own, named by a fresh GUID,
// so several run side by side in one process.
#pragma once

#include <string>

#include "tool/esent/types.h"

namespace JetBlue {

struct Instance {
  // JetCreateInstanceA with the name "{" + UuidToStringA + "}" ("JetCreateInstace
  // failed", Types 125); a failed UuidToStringA raises error::win32exception
  // (tool/system/winapi 1062). `name`, when given, receives the name.
  static InstancePtr Create(std::string* name = nullptr);
  // JetInit ("JetInit failed", Instance 21).
  static void Init(const InstancePtr& instance);
};

}  // namespace JetBlue
