// Manifest events written through ETW to an enabled channel of an installed
// manifest land in the event log: the process's ETW writer hands them over
// in batches on its ETW thread, and the sink's own thread stores them.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "platform/etw/writer.h"
#include "platform/eventlog/record.h"

namespace platform::eventlog {

// Makes this process's ETW writer keep channel events (registrations made from
// now on). Linking the event log does it at start-up as well.
void AttachToEtw();
// The event log's sink itself (tests wrap it to watch the writer's calls).
etw::ChannelSink* EventLogSinkForTest();
// Waits until the channel events written so far are stored; false on time-out.
bool DrainChannelEvents(std::chrono::milliseconds timeout);

// The records of channel events (provider, manifest event, decoded values).
std::vector<EventRecord> RecordsOfChannelEvents(const std::vector<etw::ChannelEvent>& events);

}  // namespace platform::eventlog
