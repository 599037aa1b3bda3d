#include "platform/etw/test_control.h"

#include <unistd.h>

#include <set>
#include <sstream>

#include "platform/etw/channel.h"
#include "platform/etw/consumer.h"
#include "platform/etw/stats.h"
#include "platform/etw/test_hooks.h"
#include "platform/etw/writer.h"

namespace platform::etw::test {

ULONG WriteAs(const GUID& provider, DWORD pid, DWORD tid, const EVENT_DESCRIPTOR& descriptor,
              std::span<const std::uint8_t> data) {
  if (data.size() > wire::kMaxUserData) return ERROR_ARITHMETIC_OVERFLOW;
  wire::RecordHeader header;
  header.provider = provider;
  header.descriptor = descriptor;
  header.pid = pid;
  header.tid = tid;
  header.flags = EVENT_HEADER_FLAG_64_BIT_HEADER;
  header.timestamp = static_cast<std::int64_t>(CurrentClock()->NowFileTime());
  return Writer::Instance().WriteForeign(header, data);
}

bool RecordRegistration(const GUID& provider, DWORD pid) {
  RegistrationRow row;
  row.provider = provider;
  row.pid = pid;
  row.start_time = ProcessStartTime(pid);
  if (row.start_time == 0) return false;
  return SessionStore::Current()->InsertRegistration(row).has_value();
}

SessionState SessionCounters(std::wstring_view name) {
  SessionState state;
  auto session = SessionStore::Current()->FindSession(name);
  if (!session) return state;
  state.session = *session;
  if (auto* c = Counters(session->incarnation)) {
    state.events_lost = c->events_lost.load();
    state.buffers_written = c->buffers_written.load();
    state.realtime_buffers_lost = c->realtime_buffers_lost.load();
    state.log_buffers_lost = c->log_buffers_lost.load();
    state.rejected = c->rejected.load();
  }
  return state;
}

State ListState() {
  auto store = SessionStore::Current();
  State state;
  for (const auto& s : store->Sessions()) state.sessions.push_back(SessionCounters(s.name));
  state.enables = store->Enables();
  state.consumers = store->AllConsumers();
  state.registrations = store->AllRegistrations();
  return state;
}

namespace {

bool MarkLocalConsumers(std::uint64_t token, std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> local;
  for (const auto& consumer : SessionStore::Current()->AllConsumers()) {
    if (IsLocalConsumer(consumer.socket)) local.push_back(consumer.socket);
  }
  if (local.empty()) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  const int fd = WaitingSendSocket(left);
  if (fd < 0) return false;
  wire::ControlMessage mark;
  mark.type = wire::ControlType::kMark;
  mark.token = token;
  mark.sender_pid = static_cast<std::uint32_t>(::getpid());
  const auto bytes = wire::EncodeControl(mark);
  std::vector<std::string> marked;
  for (const auto& name : local) {
    if (SendWaiting(fd, name, bytes)) marked.push_back(name);
  }
  ::close(fd);
  for (const auto& name : marked) {
    if (!platform::etw::WaitForMark(name, mark.sender_pid, token, deadline)) return false;
  }
  return true;
}

}  // namespace

bool Drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::set<std::string> providers;
  for (const auto& reg : SessionStore::Current()->AllRegistrations()) providers.insert(reg.socket);
  // This process's writer serves test-control writes without a registration.
  const std::string own = Writer::Instance().SocketName();
  std::error_code ec;
  if (!own.empty() && std::filesystem::exists(EtwRunPath() / own, ec)) providers.insert(own);

  ReplySocket reply;
  if (!reply.ok()) return false;
  wire::ControlMessage flush;
  flush.type = wire::ControlType::kFlush;
  flush.token = (static_cast<std::uint64_t>(::getpid()) << 32) ^
                static_cast<std::uint64_t>(deadline.time_since_epoch().count());
  flush.body = reply.name();
  std::size_t sent = 0;
  for (const auto& socket : providers) {
    if (SendControl(socket, flush) == SendResult::kSent) ++sent;
  }
  auto acks = reply.Wait(flush.token, sent, deadline);
  if (acks.size() != sent) return false;
  for (const auto& ack : acks) {
    std::istringstream names(ack.body);
    std::string name;
    while (std::getline(names, name)) {
      if (name.empty() || !IsLocalConsumer(name)) continue;
      if (!platform::etw::WaitForMark(name, ack.sender_pid, flush.token, deadline)) return false;
    }
  }
  // A writer whose last registration went has sent its buffers and stopped:
  // nobody answers for it above, but what it sent sits in the consumers'
  // queues ahead of a mark this process sends now.
  return MarkLocalConsumers(flush.token, deadline);
}

bool WaitForConsumers(std::wstring_view session, std::size_t count,
                      std::chrono::milliseconds timeout) {
  auto row = SessionStore::Current()->FindSession(session);
  if (!row) return false;
  return WaitForLocalConsumer(row->incarnation, count, std::chrono::steady_clock::now() + timeout);
}

bool WaitForMark(const std::string& name, DWORD pid, std::uint64_t token,
                 std::chrono::milliseconds timeout) {
  return platform::etw::WaitForMark(name, pid, token, std::chrono::steady_clock::now() + timeout);
}

void FailNextCall(std::string_view function, DWORD code) {
  InjectFailure(function, code);
}

void ForceDrop(int batches) {
  g_forced_drops += batches;
}

}  // namespace platform::etw::test
