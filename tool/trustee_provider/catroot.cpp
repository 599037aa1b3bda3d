/*
 * Builds an in-memory index from catalog member tags to catalog paths and hands out one shared
 * instance of it for the process. get_catroot picks the implementation once, by Windows version:
 * the scanning one on XP, the empty one elsewhere. The scan happens in the system_catroot
 * constructor, so the first caller waits for it, and later find calls are plain map lookups that
 * touch no files. A scan that cannot start leaves the index empty instead of failing.
 */
#include "tool/trustee_provider/catroot.h"

#include <mutex>
#include <sstream>

#include "logging/logger.h"
#include "platform/base/environment.h"
#include "platform/base/os_identity.h"
#include "platform/crypto/wintrust.h"
#include "platform/fs/find.h"
#include "platform/module/module.h"
#include "platform/security/thread_token.h"
#include "tool/system/impersonation.h"
#include "tool/system/wow64.h"
#include "tool/trustee_provider/file_hashing.h"

namespace tool::crypt {
namespace {

using platform::crypto::CRYPTCATMEMBER;
using platform::crypto::HANDLE_CAT;
using open_fn = HANDLE_CAT (*)(const wchar_t*, DWORD, ULONG_PTR, DWORD, DWORD);
using close_fn = BOOL (*)(HANDLE_CAT);
using enumerate_fn = CRYPTCATMEMBER* (*)(HANDLE_CAT, CRYPTCATMEMBER*);

// True for 5.1 and 5.2 with the workstation product type; 5.0 and the 5.2 servers are left out.
bool is_xp(const platform::OsIdentity& os) {
  return os.major_version == 5 && os.minor_version != 0 &&
         os.product_type == platform::VER_NT_WORKSTATION;
}

}  // namespace

system_catroot::system_catroot() {
  auto& log = detail::trustee_logger();
  platform::HMODULE module =
      platform::LoadLibraryEx(L"C:\\Windows\\System32\\Wintrust.dll", nullptr, 0);
  if (module == nullptr) return;
  auto open = platform::GetProcAddressAs<open_fn>(module, "CryptCATOpen");
  auto close = platform::GetProcAddressAs<close_fn>(module, "CryptCATClose");
  auto enumerate = platform::GetProcAddressAs<enumerate_fn>(module, "CryptCATEnumerateMember");
  if (open == nullptr || close == nullptr || enumerate == nullptr) return;
  const auto os = platform::GetOsIdentity();
  const DWORD version = (os.major_version > 6 || (os.major_version == 6 && os.minor_version >= 2))
                            ? platform::crypto::CRYPTCAT_VERSION_2
                            : platform::crypto::CRYPTCAT_VERSION_1;
  winapi::wow64_fs_redirection_guard redirection;
  // The token is taken before the next line clears it, and the guard lives until the constructor
  // returns, so the whole scan runs under the process identity.
  winapi::impersonation_guard restore(winapi::open_current_token());
  platform::security::SetThreadToken(nullptr);

  const std::wstring folder = platform::crypto::CatrootFolder();
  platform::fs::WIN32_FIND_DATAW data{};
  auto find = platform::fs::FindFirstFile(folder + L"*.cat", &data);
  if (!find) return;
  do {
    const std::wstring path = folder + data.cFileName;
    HANDLE_CAT cat = open(path.c_str(), 0, 0, version, 0x10001);
    if (cat == INVALID_HANDLE_VALUE || cat == nullptr) {
      log.stream(200) << "CryptCATOpen failed for '" << path << "'";
      continue;
    }
    // Index entries point into this list instead of copying the path; list iterators stay valid
    // while later catalogs are appended.
    catalogs_.push_back(path);
    const auto entry = std::prev(catalogs_.end());
    for (CRYPTCATMEMBER* m = enumerate(cat, nullptr); m != nullptr; m = enumerate(cat, m)) {
      if (m->pwszReferenceTag == nullptr) continue;
      // emplace copies the tag, so the key outlives the catalog handle closed below, and it leaves
      // an existing entry alone.
      auto [it, added] = index_.emplace(m->pwszReferenceTag, entry);
      if (!added) {
        log.stream(500) << "duplicate member tag " << m->pwszReferenceTag << " in '" << path
                        << "', kept from '" << *it->second << "'";
      }
    }
    close(cat);
  } while (platform::fs::FindNextFile(find, &data));
}

bool system_catroot::find(const std::wstring& tag, std::wstring& catalog) const {
  auto it = index_.find(tag);
  if (it == index_.end()) return false;
  catalog = *it->second;
  return true;
}

std::shared_ptr<catroot> get_catroot() {
  static std::once_flag once;
  static std::shared_ptr<catroot> instance;
  // If construction throws, the flag stays unset and the next caller runs this again.
  std::call_once(once, [] {
    auto& log = detail::trustee_logger();
    if (is_xp(platform::GetOsIdentity())) {
      log.stream(500) << "use system catroot cache";
      instance = std::make_shared<system_catroot>();
    } else {
      log.stream(500) << "use empty catroot cache";
      instance = std::make_shared<empty_catroot>();
    }
  });
  return instance;
}

}  // namespace tool::crypt
