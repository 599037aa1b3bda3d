// A user-mode program reading a filter's port from its own process:
//   fltmgr_port_reader PORT reply VALUE   read one message, print it, reply VALUE, exit
//   fltmgr_port_reader PORT hold          read one message, print it, wait to be killed
//   fltmgr_port_reader PORT loop          answer every message that wants a reply with its
//                                         first bytes, until the port goes (benchmarks)
// It prints "got N" (the message's byte count) once the message is in.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fltmgr/fltuser.h"

using namespace platform::fltuser;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string name(argv[1]);
  const std::wstring port_name(name.begin(), name.end());
  HANDLE port = nullptr;
  const ULONG context = 0;
  HRESULT hr = FilterConnectCommunicationPort(port_name.c_str(), 0, &context, sizeof context,
                                              nullptr, &port);
  if (FAILED(hr)) {
    std::printf("connect 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  if (std::strcmp(argv[2], "loop") == 0) {
    std::printf("connected\n");
    std::fflush(stdout);
    static uint8_t buffer[sizeof(FILTER_MESSAGE_HEADER) + 65536];
    auto* header = reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer);
    while (SUCCEEDED(FilterGetMessage(port, header, sizeof buffer, nullptr))) {
      if (header->ReplyLength == 0) continue;
      auto* reply = reinterpret_cast<FILTER_REPLY_HEADER*>(buffer);
      const ULONG length = header->ReplyLength;
      reply->Status = 0;  // the message id stays where the reply header keeps it
      FilterReplyMessage(port, reply, static_cast<DWORD>(sizeof(FILTER_REPLY_HEADER) + length));
    }
    return 0;
  }
  HANDLE iocp = platform::threading::CreateIoCompletionPort(port, nullptr, 1, 0);
  struct {
    FILTER_MESSAGE_HEADER header;
    uint8_t data[256];
  } message{};
  OVERLAPPED overlapped{};
  hr = FilterGetMessage(port, &message.header, sizeof message, &overlapped);
  DWORD bytes = 0;
  ULONG_PTR key = 0;
  OVERLAPPED* done = nullptr;
  if (hr != HRESULT_FROM_WIN32(ERROR_IO_PENDING) ||
      !platform::threading::GetQueuedCompletionStatus(iocp, &bytes, &key, &done, 30'000)) {
    std::printf("read failed\n");
    return 1;
  }
  std::printf("got %u\n", static_cast<unsigned>(bytes - sizeof(FILTER_MESSAGE_HEADER)));
  std::fflush(stdout);
  if (std::strcmp(argv[2], "hold") == 0) {
    while (true) ::pause();
  }
  struct {
    FILTER_REPLY_HEADER header;
    ULONG value;
  } reply{{0, message.header.MessageId}, static_cast<ULONG>(std::atoi(argc > 3 ? argv[3] : "0"))};
  hr = FilterReplyMessage(port, &reply.header, sizeof(FILTER_REPLY_HEADER) + sizeof(ULONG));
  platform::CloseHandle(port);
  platform::CloseHandle(iocp);
  return SUCCEEDED(hr) ? 0 : 1;
}
