// nelmor.dll as Windows Installer loads it from the program's folder, its
// exports called on a session of the installer host
// (installer/ca/pindra/testing).
#pragma once

#include "platform/base/win_types.h"
#include "platform/msi/install.h"

namespace nelmor::testing {

class NelmorLibrary {
 public:
  // Throws std::runtime_error when the library cannot be loaded.
  NelmorLibrary();
  ~NelmorLibrary();
  NelmorLibrary(const NelmorLibrary&) = delete;
  NelmorLibrary& operator=(const NelmorLibrary&) = delete;

  // Whether the library exports the name.
  bool Exports(const char* name) const;
  // Calls the export on the install session; std::runtime_error when it is missing.
  UINT Call(const char* name, platform::msi::MSIHANDLE install) const;

 private:
  void* module_ = nullptr;
};

}  // namespace nelmor::testing
