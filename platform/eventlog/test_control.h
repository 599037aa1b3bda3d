// Test control of the event log: linked only into tests and host programs.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/eventlog/record.h"
#include "platform/eventlog/store.h"
#include "platform/security/logon_session.h"

namespace platform::eventlog::test {

// Adds records with any field to their channels (record ids come from the
// store). A record of a provider with an installed manifest gets the
// provider's GUID when it has none; a Security record of such a provider is
// also written as its ETW event (its values in the template's layout).
DWORD AddRecords(std::vector<EventRecord>* records);
DWORD AddRecord(EventRecord* record);
DWORD ClearChannel(std::u16string_view channel);
DWORD AddChannel(const ChannelInfo& channel);
DWORD SetChannelEnabled(std::u16string_view channel, bool enabled);
DWORD SetMaxRecords(std::u16string_view channel, std::uint64_t max_records);
// Makes source a source of log in the registry (what RegisterEventSourceW reads).
DWORD RegisterSource(std::wstring_view log, std::wstring_view source);
// Adds a logon to the LSA table; with audit, also its 4624 record (version 2)
// in Security, which reaches ETW consumers of the auditing provider too.
security::LUID AddLogon(const security::LogonSession& session, bool audit = true);
// The 4624 record (version 2) of a logon already in the LSA table, as the
// security authority writes it; ERROR_NOT_FOUND for a logon it does not have.
DWORD AuditLogon(const security::LUID& logon_id);
// Ends a logon (its subscribers are told); false when it is unknown.
bool EndLogon(const security::LUID& logon_id);

// The next call of the named function ("EvtQuery", "ReadEventLogW", ...) fails
// with code, once; "Append" makes the next store write behave as a busy database.
void FailNextCall(std::string_view function, DWORD code);
// The next call of the named function meets a failed allocation inside, as
// when memory runs out: the call fails with ERROR_NOT_ENOUGH_MEMORY.
void FailNextAllocation(std::string_view function);
void ResetFailures();

}  // namespace platform::eventlog::test
