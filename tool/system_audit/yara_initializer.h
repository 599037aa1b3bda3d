// The process's YARA library, initialised for the lifetime of the guard.
#pragma once

namespace system_audit::yara {

class yara_initializer {
 public:
  // Raises `exception` with the library's code, "unable to initilalize yara
  // library", when the library cannot be initialised.
  yara_initializer();
  ~yara_initializer();
  yara_initializer(const yara_initializer&) = delete;
  yara_initializer& operator=(const yara_initializer&) = delete;
};

}  // namespace system_audit::yara
