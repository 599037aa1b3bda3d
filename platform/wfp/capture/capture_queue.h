// The capture driver's stand-in as a service: "qvncap", a kernel-driver
// service run by our program velta-capture, replays the recordings that test
// control queues in its owner-only run folder <root>/run/capture/. A queue
// entry (queue/<id>.entry, UTF-8 lines) names one recording of that folder
// and holds the side table of the recording, which local endpoints belong to
// which process:
//
//   capture <file name in the run folder>
//   flow <tcp|udp> <local address> <local port> <pid> <unique pid> [image path]
//   listen <tcp|udp> <local address> <local port> <pid> <unique pid> [image path]
//
// A "listen" socket listened before the recording began (its ListenPort
// event) and owns the flows to it. Each replay ends with queue/<id>.done
// ("rc=N packets=N ignored=N malformed=N events=N"); the entry and its
// recording are removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"
#include "platform/wfp/capture/capture_replay.h"
#include "platform/wfp/capture/packet.h"

namespace platform::wfp::capture {

inline constexpr wchar_t kCaptureServiceName[] = L"qvncap";
inline constexpr wchar_t kCaptureHostProgram[] = L"velta-capture";
// Bounds of an entry, which is outside input to the service.
inline constexpr std::size_t kMaxEntryBytes = 64 * 1024;
inline constexpr std::size_t kMaxSideEntries = 4096;

// The driver service as `hostctl init` registers it: a kernel driver started
// on demand (by the packet sniffer), image System32\drivers\qvncap.sys, run in
// velta-capture. An existing registration is brought to that form.
DWORD RegisterCaptureService();

std::filesystem::path CaptureRunDir();
std::filesystem::path CaptureQueueDir();
// Both folders, owner-only.
bool CreateCaptureRunDir();

struct SideEntry {
  bool listen = false;
  int ip_version = 4;
  LocalEndpoint endpoint;
  FlowOwner owner;
};

struct QueueEntry {
  std::string capture;
  std::vector<SideEntry> side;
};

std::string FormatQueueEntry(const QueueEntry& entry);
// nullopt for an entry that is not of the form above.
std::optional<QueueEntry> ParseQueueEntry(std::string_view text);

struct ReplayResult {
  DWORD rc = ERROR_SUCCESS;
  ParseCounters counters;
  std::uint64_t events = 0;
};

std::string FormatReplayResult(const ReplayResult& result);
std::optional<ReplayResult> ParseReplayResult(std::string_view text);

// Opens the recording `name` of the run folder for reading: only a plain
// name of a regular file there. ERROR_ACCESS_DENIED for a name that would
// leave the folder (a separator, "." or "..") or that is a link,
// ERROR_FILE_NOT_FOUND when there is no such file.
DWORD OpenQueuedCapture(const std::string& name, int* fd);

// Writes one event of the capture provider; true when it was written.
using EventWriter = std::function<bool(std::uint16_t id, const Payload& payload)>;

// Replays the entry's recording against the rules committed now, with the
// keywords the sessions ask for.
ReplayResult ReplayQueued(const QueueEntry& entry, std::uint64_t keywords,
                          const EventWriter& write);

// Serves every entry of the queue in name order; gives how many it served.
std::size_t ServeQueue(const std::function<std::uint64_t()>& keywords, const EventWriter& write);

}  // namespace platform::wfp::capture
