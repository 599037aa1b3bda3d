/*
 * Parses the session id out of a textual answer into a LUID and passes it on for the audit record.
 */
#include "platform/hostctl/logon_audit.h"

#include <string>

#include "platform/eventlog/test_control.h"
#include "platform/security/token.h"

namespace platform::hostctl {

DWORD AuditLogon(std::string_view answer) {
  const std::size_t at = answer.find("luid=");
  if (at == std::string_view::npos) return ERROR_INVALID_PARAMETER;
  const std::string text(answer.substr(at + 5));
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return ERROR_INVALID_PARAMETER;
  security::LUID id;
  try {
    // Both halves are decimal, and stoul stops at the first non-digit: "luid=0:999" followed by a
    // space gives HighPart 0, LowPart 999.
    id.HighPart = static_cast<LONG>(std::stol(text.substr(0, colon)));
    id.LowPart = static_cast<DWORD>(std::stoul(text.substr(colon + 1)));
  } catch (const std::exception&) {
    return ERROR_INVALID_PARAMETER;
  }
  return eventlog::test::AuditLogon(id);
}

}  // namespace platform::hostctl
