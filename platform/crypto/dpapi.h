// Data protection (CryptProtectData / CryptUnprotectData): AES-256-GCM under a
// machine key kept at <root>/security/dpapi.key, readable by its owner only and
// created on first use. A blob protected on another machine (another key)
// fails with NTE_BAD_KEY_STATE; a changed blob or other entropy with NTE_BAD_DATA.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::crypto {

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

BOOL CryptProtectData(const std::vector<BYTE>& data, std::wstring_view description,
                      const std::vector<BYTE>* entropy, DWORD flags,
                      std::vector<BYTE>* protected_data);
BOOL CryptUnprotectData(const std::vector<BYTE>& protected_data, std::wstring* description,
                        const std::vector<BYTE>* entropy, DWORD flags, std::vector<BYTE>* data);

}  // namespace platform::crypto
