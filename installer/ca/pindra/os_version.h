// The version of the running Windows as its ntdll.dll's version resource
// gives it, with the update build revision from the registry.
#pragma once

#include <string>

namespace pindra {

class OsVersion {
 public:
  // Throws setup::Exception when ntdll.dll's version cannot be read.
  OsVersion();
  int version() const { return version_; }  // major * 100 + minor
  const std::wstring& version_text() const { return version_text_; }
  int build() const { return build_; }
  const std::wstring& build_text() const { return build_text_; }
  const std::wstring& ubr_text() const { return ubr_text_; }

 private:
  int version_ = 0;
  int build_ = 0;
  std::wstring version_text_;
  std::wstring build_text_;
  std::wstring ubr_text_;
};

}  // namespace pindra
