// Who the host is for the central server: the flat name of its domain or
// workgroup and the distinguished name of its computer account.
#pragma once

#include <string>

namespace VELTA::BL {

// DsRoleGetPrimaryDomainInformation's DomainNameFlat through netapi32.dll.
// Failures throw error::win32exception (source velta\orsaservermessageproducer).
std::wstring GetPrimaryDomainName();

// The RFC 1779 name the directory gives the computer account; "CN=<host>,DC=
// <domain>" when the global catalog cannot be reached or refuses access,
// "CN=<host>" for any other failure. Never fails.
std::wstring GetComputerDistinguishName();

}  // namespace VELTA::BL
