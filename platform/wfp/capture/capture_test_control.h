// Test control of the capture driver's stand-in: recordings queued in its run
// folder with their side tables, and the wait for their replay.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/wfp/capture/capture_queue.h"

namespace platform::wfp::capture::test {

// Copies the recording into the run folder and queues it with the side
// table; gives the entry's id.
std::string QueueCapture(const std::filesystem::path& recording,
                         const std::vector<SideEntry>& side = {});
// The same for a recording's bytes.
std::string QueueRecording(const std::string& bytes, const std::vector<SideEntry>& side = {});
// Queues the entry's text as it is (an entry that names what it should not).
std::string QueueEntryText(const std::string& text);
// The replay's result once the service has served the entry.
std::optional<ReplayResult> WaitForReplay(
    const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Whether the entry still waits in the queue.
bool Queued(const std::string& id);

}  // namespace platform::wfp::capture::test
