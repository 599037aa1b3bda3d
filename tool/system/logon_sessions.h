// The logon sessions of the host through the LSA calls. Failures raise
// error::win32exception carrying the NTSTATUS.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace logon_sessions {

struct session_data {
  std::uint64_t luid = 0;
  ULONG logon_type = 0;
  std::uint64_t logon_time = 0;  // FILETIME ticks
  std::wstring user_name;
  std::wstring logon_domain;
  std::wstring sid;  // empty when the logon has no SID
  ULONG session_id = 0;
};

// The LUIDs of every logon session, each as one 64-bit number.
std::vector<std::uint64_t> enumerate();
session_data get_session_data(std::uint64_t luid);

}  // namespace logon_sessions
