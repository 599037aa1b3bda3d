#include "platform/base/os_identity.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tuple>

#include "platform/base/text.h"

namespace platform {

namespace {

std::mutex g_os_identity_mutex;

std::wstring HostComputerName() {
  if (const char* env = std::getenv("VELTA_COMPUTER_NAME"); env && *env) return Utf8ToWide(env);
  char name[256] = {};
  if (gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') return L"VELTA-HOST";
  std::string host(name);
  if (auto dot = host.find('.'); dot != std::string::npos) host.resize(dot);
  return Utf8ToWide(host);
}

std::wstring NetBiosForm(std::wstring name) {
  name = ToUpper(name);
  if (name.size() > 15) name.resize(15);
  return name;
}

OsIdentity DefaultIdentity() {
  OsIdentity id;
  if (const char* env = std::getenv("VELTA_OS_VERSION"); env && *env) {
    unsigned major = 0, minor = 0, build = 0;
    if (std::sscanf(env, "%u.%u.%u", &major, &minor, &build) >= 2) {
      id = major == 6 && minor == 1 ? Windows7Identity() : Windows10Identity(build ? build : 19041);
      id.major_version = major;
      id.minor_version = minor;
      id.build_number = build;
    }
  }
  id.computer_name = NetBiosForm(HostComputerName());
  return id;
}

// Never destroyed: the version gates of exit-time destructors still read it.
OsIdentity& Slot() {
  static auto* identity = new OsIdentity(DefaultIdentity());
  return *identity;
}

}  // namespace

OsIdentity Windows7Identity() {
  OsIdentity id;
  id.major_version = 6;
  id.minor_version = 1;
  id.build_number = 7601;
  id.service_pack_major = 1;
  id.csd_version = L"Service Pack 1";
  id.product_name = L"Windows 7 Professional";
  return id;
}

OsIdentity Windows10Identity(DWORD build) {
  OsIdentity id;
  id.build_number = build;
  return id;
}

OsIdentity GetOsIdentity() {
  std::lock_guard lock(g_os_identity_mutex);
  return Slot();
}

void SetOsIdentity(const OsIdentity& identity) {
  std::lock_guard lock(g_os_identity_mutex);
  Slot() = identity;
  if (Slot().computer_name.empty()) Slot().computer_name = NetBiosForm(HostComputerName());
}

void ResetOsIdentity() {
  std::lock_guard lock(g_os_identity_mutex);
  Slot() = DefaultIdentity();
}

std::wstring GetComputerName() {
  return NetBiosForm(GetOsIdentity().computer_name);
}

std::wstring GetComputerDnsName() {
  const OsIdentity id = GetOsIdentity();
  std::wstring name = ToLower(id.computer_name);
  if (!id.dns_domain.empty()) name += L"." + id.dns_domain;
  return name;
}

bool IsVersionAtLeast(DWORD major, DWORD minor, DWORD build) {
  // The version alone, without a copy of the identity's texts: every
  // version-gated export asks at each look-up.
  std::lock_guard lock(g_os_identity_mutex);
  const OsIdentity& id = Slot();
  return std::tie(id.major_version, id.minor_version, id.build_number) >=
         std::tie(major, minor, build);
}

}  // namespace platform
