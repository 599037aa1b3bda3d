// A second process for the cross-process tests: a provider driven line by line
// on stdin, or a raw sender that writes a batch as any provider.
//
//   etw_test_helper provider GUID      then lines: "write N SIZE LEVEL KEYWORD", "exit"
//   etw_test_helper inject GUID SOCKET INCARNATION TOKEN UID
//   etw_test_helper capture GUID SOCKET UID      (a raw capture-state request)
//   etw_test_helper install-manifest PATH       (installs it; says "installed RC")
//   etw_test_helper consumer SESSION            (says "ready" once consuming; on the line
//       "wait N" waits up to 20 s for N events and says "count N")
//   etw_test_helper truncate PATH UID           (says "truncate ERRNO", 0 when it was cut)
//   etw_test_helper flush SOCKET REPLY UID      (a FLUSH whose reply name leads to the
//       socket REPLY outside run/etw; says "sent", then on the line "check" says "ack N")
//
// Everything it has to say goes to stdout, one line each.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
#include "platform/etw/session_store.h"
#include "platform/etw/tdh.h"
#include "platform/etw/test_control.h"
#include "platform/etw/wire.h"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
}

void OnEnable(LPCGUID, ULONG is_enabled, UCHAR level, ULONGLONG any, ULONGLONG all,
              EVENT_FILTER_DESCRIPTOR*, PVOID) {
  Say("callback " + std::to_string(is_enabled) + " " + std::to_string(level) + " " +
      std::to_string(any) + " " + std::to_string(all));
}

int RunProvider(const GUID& guid) {
  REGHANDLE handle = 0;
  ULONG rc = EventRegister(&guid, OnEnable, nullptr, &handle);
  Say("registered " + std::to_string(rc));
  if (rc != ERROR_SUCCESS) return 1;
  std::string command;
  std::uint16_t next_id = 0;
  while (std::cin >> command) {
    if (command == "exit") break;
    if (command != "write") continue;
    unsigned long count = 0, size = 0, level = 0;
    unsigned long long keyword = 0;
    std::cin >> count >> size >> level >> keyword;
    std::vector<std::uint8_t> payload(size, 0x5A);
    unsigned long ok = 0, lost = 0, other = 0;
    for (unsigned long i = 0; i < count; ++i) {
      EVENT_DESCRIPTOR descriptor;
      descriptor.Id = next_id++;
      descriptor.Level = static_cast<UCHAR>(level);
      descriptor.Keyword = keyword;
      EVENT_DATA_DESCRIPTOR data;
      EventDataDescCreate(&data, payload.data(), static_cast<ULONG>(payload.size()));
      rc = EventWrite(handle, &descriptor, 1, &data);
      (rc == ERROR_SUCCESS ? ok : rc == ERROR_NOT_ENOUGH_MEMORY ? lost : other) += 1;
    }
    Say("wrote " + std::to_string(ok) + " " + std::to_string(lost) + " " + std::to_string(other));
  }
  EventUnregister(handle);
  return 0;
}

std::atomic<long> g_consumed{0};
void CountConsumed(EVENT_RECORD*) {
  g_consumed.fetch_add(1);
}

int RunConsumer(const std::string& session) {
  const std::wstring name(session.begin(), session.end());
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LoggerName = name.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = CountConsumed;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  std::thread runner([&] { ProcessTrace(&handle, 1, nullptr, nullptr); });
  if (platform::etw::test::WaitForConsumers(name)) Say("ready");
  std::string command;
  long count = 0;
  while (std::cin >> command && command == "wait" && std::cin >> count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_consumed.load() < count && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    Say("count " + std::to_string(g_consumed.load()));
  }
  CloseTrace(handle);
  runner.join();
  return 0;
}

bool BecomeAccount(unsigned uid) {
  if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
    Say("setuid failed");
    return false;
  }
  return true;
}

int RunInject(const GUID& guid, const std::string& socket, std::uint64_t incarnation,
              std::uint64_t token, unsigned uid) {
  if (!BecomeAccount(uid)) return 1;
  using namespace platform::etw;
  wire::RecordHeader header;
  header.provider = guid;
  header.descriptor.Id = 4242;
  header.pid = static_cast<std::uint32_t>(::getpid());
  std::vector<std::uint8_t> batch(wire::kBatchHeaderSize);
  const std::uint8_t payload[4] = {1, 2, 3, 4};
  std::span<const std::uint8_t> pieces[] = {payload};
  wire::AppendRecord(&batch, header, pieces);
  wire::BatchHeader bh;
  bh.event_count = 1;
  bh.incarnation = incarnation;
  bh.writer_pid = header.pid;
  wire::WriteBatchHeader(batch.data(), bh);
  int fd = SendSocket();
  auto sent = SendTo(fd, socket, batch);
  wire::ControlMessage mark;
  mark.type = wire::ControlType::kMark;
  mark.token = token;
  mark.sender_pid = header.pid;
  auto mark_bytes = wire::EncodeControl(mark);
  auto marked = SendTo(fd, socket, mark_bytes);
  Say("sent " + std::to_string(static_cast<int>(sent)) + " " +
      std::to_string(static_cast<int>(marked)));
  return 0;
}

int RunCapture(const GUID& guid, const std::string& socket, unsigned uid) {
  if (!BecomeAccount(uid)) return 1;
  platform::etw::wire::ControlMessage capture;
  capture.type = platform::etw::wire::ControlType::kCapture;
  capture.guid = guid;
  capture.level = 9;
  auto sent = platform::etw::SendControl(socket, capture);
  Say("sent " + std::to_string(static_cast<int>(sent)));
  return 0;
}

int RunTruncate(const std::string& path, unsigned uid) {
  if (!BecomeAccount(uid)) return 1;
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) ::close(fd);
  Say("truncate " + std::to_string(error));
  return 0;
}

int RunFlush(const std::string& socket, const std::string& reply_path, unsigned uid) {
  if (!BecomeAccount(uid)) return 1;
  const int reply = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, reply_path.c_str(), sizeof(addr.sun_path) - 1);
  ::unlink(reply_path.c_str());
  if (::bind(reply, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    Say("bind failed");
    return 1;
  }
  ::chmod(reply_path.c_str(), 0666);
  // The reply name climbs out of run/etw to the socket bound above.
  const auto run_etw = platform::etw::EtwRunDir();
  const std::string body = std::filesystem::relative(reply_path, run_etw).string();
  platform::etw::wire::ControlMessage flush;
  flush.type = platform::etw::wire::ControlType::kFlush;
  flush.token = 99;
  flush.body = body;
  auto sent = platform::etw::SendControl(socket, flush);
  Say("sent " + std::to_string(static_cast<int>(sent)));
  std::string line;
  std::getline(std::cin, line);
  std::uint8_t buffer[8192];
  const ssize_t n = ::recv(reply, buffer, sizeof(buffer), MSG_DONTWAIT);
  Say("ack " + std::to_string(n > 0 ? 1 : 0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string_view(argv[1]) == "install-manifest") {
    Say("installed " + std::to_string(platform::etw::InstallManifest(argv[2])));
    return 0;
  }
  const std::string verb = argv[1];
  if (verb == "consumer") return RunConsumer(argv[2]);
  if (verb == "truncate" && argc == 4) {
    return RunTruncate(argv[2], static_cast<unsigned>(std::stoul(argv[3])));
  }
  if (verb == "flush" && argc == 5) {
    return RunFlush(argv[2], argv[3], static_cast<unsigned>(std::stoul(argv[4])));
  }
  auto guid = platform::ParseGuid(std::string_view(argv[2]));
  if (!guid) return 2;
  if (verb == "provider") return RunProvider(*guid);
  if (verb == "inject" && argc == 7) {
    return RunInject(*guid, argv[3], std::stoull(argv[4]), std::stoull(argv[5]),
                     static_cast<unsigned>(std::stoul(argv[6])));
  }
  if (verb == "capture" && argc == 5) {
    return RunCapture(*guid, argv[3], static_cast<unsigned>(std::stoul(argv[4])));
  }
  return 2;
}
