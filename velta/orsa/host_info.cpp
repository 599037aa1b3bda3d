/*
 * Finds the names the host is known by. The flat domain name comes from netapi32.dll; the
 * distinguished name look-up joins it with the host name into an account name and has a
 * translation object turn that into RFC 1779 form. Failures on that path are thrown and caught at
 * its end, where a name made from the host name alone takes over. The versions without parameters
 * pass this program's error source and log to the others.
 */
#include "velta/orsa/host_info.h"

#include <cstdio>
#include <memory>

#include "platform/base/error.h"
#include "platform/base/text.h"
#include "platform/module/module.h"
#include "platform/security/name_translate.h"
#include "platform/security/netapi.h"
#include "tool/system/error.h"
#include "tool/system/system_version.h"
#include "velta/detail/settings_log.h"

namespace VELTA::BL {

namespace {

namespace ps = platform::security;

constexpr const char* kSource = "velta\\orsaservermessageproducer";
// HRESULT is signed, so the cast makes these codes negative; the comparison with an Init result
// and the tests for values below zero rely on that.
constexpr HRESULT kEPointer = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005u);

using GetPrimaryDomainInformation = DWORD (*)(const wchar_t*, ps::DSROLE_PRIMARY_DOMAIN_INFO_LEVEL,
                                              BYTE**);
using FreeMemory = void (*)(void*);

[[noreturn]] void ThrowHresult(HRESULT hr, const char* source, int line) {
  throw error::HresultException(hr, source, line, "GetComputerDistinguishName");
}

std::wstring HostName() {
  return winapi::get_computer_name(platform::ComputerNameDnsHostname);
}

}  // namespace

std::wstring GetPrimaryDomainName() {
  return GetPrimaryDomainName(kSource);
}

std::wstring GetPrimaryDomainName(const char* source) {
  // GetModuleHandle finds a library already loaded into the process and adds no reference:
  // netapi32.dll must be loaded beforehand, and there is nothing to free here.
  const platform::HMODULE module = platform::GetModuleHandle(L"netapi32.dll");
  if (module == nullptr)
    error::throw_win32_error(platform::GetLastError(), source, __LINE__,
                             "cannot get the 'netapi32.dll' module handle");
  auto get = platform::GetProcAddressAs<GetPrimaryDomainInformation>(
      module, "DsRoleGetPrimaryDomainInformation");
  if (get == nullptr)
    error::throw_win32_error(
        platform::GetLastError(), source, __LINE__,
        "cannot get the address of the 'DsRoleGetPrimaryDomainInformation' function");
  auto free = platform::GetProcAddressAs<FreeMemory>(module, "DsRoleFreeMemory");
  if (free == nullptr)
    error::throw_win32_error(platform::GetLastError(), source, __LINE__,
                             "cannot get the address of the 'DsRoleFreeMemory' function");
  BYTE* buffer = nullptr;
  const DWORD result = get(nullptr, ps::DsRolePrimaryDomainInfoBasic, &buffer);
  if (result != 0)
    error::throw_win32_error(result, source, __LINE__,
                             "cannot get basic domain state data for the computer");
  // The library allocated the buffer, so its own DsRoleFreeMemory releases it on return, after the
  // name has been copied into the result.
  const std::unique_ptr<BYTE, FreeMemory> answer(buffer, free);
  const auto* info = reinterpret_cast<const ps::DSROLE_PRIMARY_DOMAIN_INFO_BASIC*>(buffer);
  return info->DomainNameFlat != nullptr ? std::wstring(info->DomainNameFlat) : std::wstring();
}

std::wstring GetComputerDistinguishName() {
  return GetComputerDistinguishName(
      {kSource, [](int level, const std::string& text) { VELTA_BL_LOG(level) << text; }, ""});
}

std::wstring GetComputerDistinguishName(const DirectoryLookup& how) {
  try {
    const std::wstring domain = GetPrimaryDomainName(how.source);
    how.log(500, "GetComputerDistinguishName::ProductInfoProvider machine in domain");
    std::shared_ptr<ps::NameTranslate> translate;
    const HRESULT created = ps::CreateNameTranslate(L"NameTranslate", &translate);
    // A creation that reports success but gives no object ends as E_POINTER whatever the flag
    // says, since its own code would not be a failure.
    if (created < 0 || !translate)
      ThrowHresult(created < 0 && how.creation_result_as_is ? created : kEPointer, how.source,
                   __LINE__);
    const HRESULT init = translate->Init(ps::ADS_NAME_INITTYPE_GC, L"");
    // These two results still allow an answer with the domain in it: domain CORP and host PC1 give
    // "CN=PC1,DC=CORP". Other failures throw and lose the domain part.
    if (init == ps::kNoSuchDomain || init == kAccessDenied) {
      if (init == kAccessDenied) {
        how.log(300,
                "GetComputerDistinguishName::ProductInfoProvider machine in domain, "
                "but has authentication problems");
      }
      return L"CN=" + HostName() + L",DC=" + domain;
    }
    if (init < 0) ThrowHresult(init, how.source, __LINE__);
    const std::wstring host = HostName();
    // A computer account's name ends in a dollar sign, so that host is looked up as CORP\PC1$.
    HRESULT hr = translate->Set(ps::ADS_NAME_TYPE_NT4, domain + L"\\" + host + L"$");
    if (hr < 0) ThrowHresult(hr, how.source, __LINE__);
    std::wstring dn;
    hr = translate->Get(ps::ADS_NAME_TYPE_1779, &dn);
    if (hr < 0) ThrowHresult(hr, how.source, __LINE__);
    std::wstring guid;
    hr = translate->Get(ps::ADS_NAME_TYPE_GUID, &guid);
    if (hr < 0) ThrowHresult(hr, how.source, __LINE__);
    if (dn.empty()) dn = L"CN=,DC=";
    how.log(500, "GetComputerDistinguishName::Domain: " + platform::WideToUtf8(dn) +
                     how.domain_line_suffix);
    return dn;
  } catch (const error::HresultException& e) {
    char code[16];
    std::snprintf(code, sizeof code, "%X", static_cast<unsigned>(e.hresult()));
    how.log(200,
            std::string("GetComputerDistinguishName failed. Switch to local machine SID: hr=0x") +
                code);
  } catch (const std::exception& e) {
    how.log(200, std::string("GetComputerDistinguishName failed. Switch to local machine SID: ") +
                     e.what());
  }
  // The host name may be what failed above, so it is asked for again under its own handler, with a
  // bare "CN=" as the last resort.
  try {
    return L"CN=" + HostName();
  } catch (const std::exception& e) {
    how.log(200, std::string("GetComputerDistinguishName: no host name: ") + e.what());
    return L"CN=";
  }
}

}  // namespace VELTA::BL
