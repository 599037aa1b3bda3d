// Who the host is for the central server: the flat name of its domain or
// workgroup and the distinguished name of its computer account.
#pragma once

#include <functional>
#include <string>

namespace VELTA::BL {

// DsRoleGetPrimaryDomainInformation's DomainNameFlat through netapi32.dll.
// Failures throw error::win32exception (source velta\orsaservermessageproducer).
std::wstring GetPrimaryDomainName();

// The RFC 1779 name the directory gives the computer account; "CN=<host>,DC=
// <domain>" when the global catalog cannot be reached or refuses access,
// "CN=<host>" for any other failure. Never fails.
std::wstring GetComputerDistinguishName();

// The same look-ups for another program: its error source, its log channel
// and what its success line adds after the name.
struct DirectoryLookup {
  const char* source;
  std::function<void(int level, const std::string& text)> log;
  std::string domain_line_suffix;
  // A translation object that cannot be created fails with the creation's own
  // result; otherwise with E_POINTER, as the main service reports it.
  bool creation_result_as_is = false;
};
std::wstring GetPrimaryDomainName(const char* source);
std::wstring GetComputerDistinguishName(const DirectoryLookup& how);

}  // namespace VELTA::BL
