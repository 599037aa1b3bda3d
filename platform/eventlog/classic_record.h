// A record in the EVENTLOGRECORD layout ReadEventLogW hands out.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/eventlog/record.h"

namespace platform::eventlog {

// The fixed part, the source and computer names (UTF-16, terminated), padding
// to 4, the user SID, the strings (each terminated), the data, padding to 4
// and the closing length. A record of the query API shows its values' texts
// as strings and its level as the event type.
std::vector<std::uint8_t> BuildEventLogRecord(const EventRecord& record);

}  // namespace platform::eventlog
