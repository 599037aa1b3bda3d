// A second process for the cross-process tests: a provider driven line by line
// on stdin, or a raw sender that writes a batch as any provider.
//
//   etw_test_helper provider GUID      then lines: "write N SIZE LEVEL KEYWORD", "exit"
//   etw_test_helper inject GUID SOCKET INCARNATION TOKEN UID
//   etw_test_helper capture GUID SOCKET UID      (a raw capture-state request)
//   etw_test_helper install-manifest PATH       (installs it; says "installed RC")
//
// Everything it has to say goes to stdout, one line each.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/etw/channel.h"
#include "platform/etw/etw.h"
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

int RunInject(const GUID& guid, const std::string& socket, std::uint64_t incarnation,
              std::uint64_t token, unsigned uid) {
  if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
    Say("setuid failed");
    return 1;
  }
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
  if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) {
    Say("setuid failed");
    return 1;
  }
  platform::etw::wire::ControlMessage capture;
  capture.type = platform::etw::wire::ControlType::kCapture;
  capture.guid = guid;
  capture.level = 9;
  auto sent = platform::etw::SendControl(socket, capture);
  Say("sent " + std::to_string(static_cast<int>(sent)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string_view(argv[1]) == "install-manifest") {
    Say("installed " + std::to_string(platform::etw::InstallManifest(argv[2])));
    return 0;
  }
  auto guid = platform::ParseGuid(std::string_view(argv[2]));
  if (!guid) return 2;
  const std::string verb = argv[1];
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
