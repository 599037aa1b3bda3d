// The Security log's record of a logon that `hostctl logon` made: on Windows
// the local security authority writes event 4624 of
// Microsoft-Windows-Security-Auditing for every logon it grants, which is how
// the agent's account-logon notification learns of it. The kernel host adds
// the session only; hostctl writes its record beside it.
#pragma once

#include <string_view>

#include "platform/base/win_types.h"

namespace platform::hostctl {

// Writes the 4624 record of the session named by the kernel
// host's answer ("ok luid=<high>:<low>"); ERROR_INVALID_PARAMETER when the
// answer names none, ERROR_NOT_FOUND when the table lacks it.
DWORD AuditLogon(std::string_view answer);

}  // namespace platform::hostctl
