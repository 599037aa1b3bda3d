// A user-mode program reading a filter's port from its own process:
//   fltmgr_port_reader PORT reply VALUE   read one message, print it, reply VALUE, exit
//   fltmgr_port_reader PORT hold          read one message, print it, wait to be killed
//   fltmgr_port_reader PORT stall         connect, print "connected", never read
//   fltmgr_port_reader PORT late          read one message, print it, wait for a line on
//                                         stdin, reply 0, print "reply 0x<HRESULT>"
//   fltmgr_port_reader PORT callback      answer messages on one thread while another sends
//                                         "Ask!" to the filter; print "sent 0x<HRESULT> <reply>"
//   fltmgr_port_reader PORT ask-later     as callback, but the send waits for a line on stdin
//   fltmgr_port_reader PORT loop          answer every message that wants a reply with its
//                                         first bytes, until the port goes (benchmarks)
// It prints "got N" (the message's byte count) once the message is in.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/fltmgr/fltuser.h"

using namespace platform::fltuser;

namespace {

// Answers every message that wants a reply with its first bytes, until the port goes.
void AnswerAll(HANDLE port) {
  static uint8_t buffer[sizeof(FILTER_MESSAGE_HEADER) + 65536];
  auto* header = reinterpret_cast<FILTER_MESSAGE_HEADER*>(buffer);
  while (SUCCEEDED(FilterGetMessage(port, header, sizeof buffer, nullptr))) {
    if (header->ReplyLength == 0) continue;
    auto* reply = reinterpret_cast<FILTER_REPLY_HEADER*>(buffer);
    const ULONG length = header->ReplyLength;
    reply->Status = 0;  // the message id stays where the reply header keeps it
    FilterReplyMessage(port, reply, static_cast<DWORD>(sizeof(FILTER_REPLY_HEADER) + length));
  }
}

}  // namespace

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
  const std::string mode = argv[2];
  if (mode == "loop" || mode == "stall") {
    std::printf("connected\n");
    std::fflush(stdout);
    if (mode == "stall") {
      while (true) ::pause();
    }
    AnswerAll(port);
    return 0;
  }
  if (mode == "callback" || mode == "ask-later") {
    std::thread answers([port] { AnswerAll(port); });
    if (mode == "ask-later") {
      char c;
      while (::read(0, &c, 1) == 1 && c != '\n') {
      }
    }
    char ask[] = "Ask!";
    ULONG answer = 0;
    DWORD returned = 0;
    hr = FilterSendMessage(port, ask, 4, &answer, sizeof answer, &returned);
    std::printf("sent 0x%08X %u\n", static_cast<unsigned>(hr), static_cast<unsigned>(answer));
    std::fflush(stdout);
    std::_Exit(0);  // the answering thread is still reading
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
  if (mode == "hold") {
    while (true) ::pause();
  }
  if (mode == "late") {
    char c;
    while (::read(0, &c, 1) == 1 && c != '\n') {
    }
  }
  struct {
    FILTER_REPLY_HEADER header;
    ULONG value;
  } reply{{0, message.header.MessageId}, static_cast<ULONG>(std::atoi(argc > 3 ? argv[3] : "0"))};
  hr = FilterReplyMessage(port, &reply.header, sizeof(FILTER_REPLY_HEADER) + sizeof(ULONG));
  if (mode == "late") {
    std::printf("reply 0x%08X\n", static_cast<unsigned>(hr));
    std::fflush(stdout);
  }
  platform::CloseHandle(port);
  platform::CloseHandle(iocp);
  return SUCCEEDED(hr) || mode == "late" ? 0 : 1;
}
