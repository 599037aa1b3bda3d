// Test control of the ETW substitute: linked only into tests and host programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"

namespace platform::etw::test {

// Writes an event as any provider, process and thread to every session that
// enables the provider (no registration needed).
ULONG WriteAs(const GUID& provider, DWORD pid, DWORD tid, const EVENT_DESCRIPTOR& descriptor,
              std::span<const std::uint8_t> data);

// Records a registration of the provider as made by process pid of the host
// (with its start time, and no control socket to tell it of enables): a
// registrant a test cannot start, such as the host's kernel threads standing
// for the System process. It lasts while that process runs; false when there
// is no such process.
bool RecordRegistration(const GUID& provider, DWORD pid);

struct SessionState {
  SessionRow session;
  std::uint64_t events_lost = 0;
  std::uint64_t buffers_written = 0;
  std::uint64_t realtime_buffers_lost = 0;
  std::uint64_t log_buffers_lost = 0;
  std::uint64_t rejected = 0;
};
struct State {
  std::vector<SessionState> sessions;
  std::vector<EnableRow> enables;
  std::vector<ConsumerRow> consumers;
  std::vector<RegistrationRow> registrations;
};
State ListState();
// The counters of one session by name (zeros when it does not exist).
SessionState SessionCounters(std::wstring_view name);

// Every provider of the host sends what it holds, and every consumer of this
// process has delivered it and run its callbacks. False on time-out.
bool Drain(std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until `count` consumers of this process run ProcessTrace on the
// session and its providers know them.
bool WaitForConsumers(std::wstring_view session, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits until the consumer socket `name` of this process has handled the mark
// `token` that process pid sent after its last datagram (a raw sender's drain).
bool WaitForMark(const std::string& name, DWORD pid, std::uint64_t token,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The next call of the named function ("StartTraceW", "EventRegister", ...)
// fails with code, once.
void FailNextCall(std::string_view function, DWORD code);

// The next `batches` sends of this process drop as if the consumer's queue were full.
void ForceDrop(int batches = 1);

}  // namespace platform::etw::test
