// Applying the group and the DACL of one SDDL text to one file, folder or
// registry key.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "installer/ca/common/ca_log.h"
#include "installer/ca/common/registry_location.h"
#include "platform/security/security_descriptor.h"

namespace security {

// nullopt is a null DACL (everyone has full access).
using Dacl = std::optional<std::vector<platform::security::Ace>>;

class Acl {
 public:
  explicit Acl(logging::ILog& log) : log_(log) {}
  virtual ~Acl() = default;
  Acl(const Acl&) = delete;
  Acl& operator=(const Acl&) = delete;

  virtual std::wstring Describe() const = 0;
  // Failures are only logged.
  virtual void SetGroup(const platform::security::Sid& group) = 0;
  // The Windows error (0 success).
  virtual DWORD SetDacl(const Dacl& dacl) = 0;

  // The group (a warning without one) and the DACL of the text (an empty
  // DACL when it has none): the error of the DACL, or of a text that does
  // not parse, as an HRESULT.
  DWORD SetGroupAndDacl(const std::wstring& sddl);
  void TrySetGroup(const platform::security::Sid& group);
  DWORD TrySetDacl(const Dacl& dacl);

 protected:
  logging::ILog& log_;
};

class PathAcl : public Acl {
 public:
  PathAcl(std::wstring path, logging::ILog& log) : Acl(log), path_(std::move(path)) {}
  std::wstring Describe() const override { return L"\"" + path_ + L"\""; }
  void SetGroup(const platform::security::Sid& group) override;
  // Protected: the DACL stops inheriting from the parent.
  DWORD SetDacl(const Dacl& dacl) override;

 private:
  std::wstring path_;
};

class RegistryAcl : public Acl {
 public:
  // Opens the key for KEY_READ and WRITE_DAC; a missing key leaves no handle,
  // any other failure throws setup::Exception.
  RegistryAcl(const utility::registry_helper::RegistryKeyLocation& location, logging::ILog& log);
  ~RegistryAcl() override;
  std::wstring Describe() const override { return display_; }
  void SetGroup(const platform::security::Sid& group) override;
  DWORD SetDacl(const Dacl& dacl) override;

 private:
  std::wstring display_;
  HKEY key_ = nullptr;
};

}  // namespace security
