// The service side of the driver benchmarks: a command on the command port
// and a receiver that answers every verdict request with one verdict.
#pragma once

#include <cstring>
#include <vector>

#include "platform/fltmgr/fltuser.h"

namespace velta_bench {

inline void SendTavsenCommand(HANDLE command, ULONG code, const std::vector<uint8_t>& payload) {
  std::vector<ULONG> words((12 + payload.size()) / 4 + 1);
  const ULONG header[3] = {code, 0, static_cast<ULONG>(payload.size())};
  std::memcpy(words.data(), header, 12);
  std::memcpy(reinterpret_cast<uint8_t*>(words.data()) + 12, payload.data(), payload.size());
  ULONG out[2] = {};
  DWORD returned = 0;
  platform::fltuser::FilterSendMessage(
      command, words.data(), static_cast<DWORD>(12 + payload.size()), out, sizeof out, &returned);
}

// Runs until the message connection closes.
inline void AnswerTavsenRequests(HANDLE message, ULONG verdict) {
  namespace fu = platform::fltuser;
  std::vector<ULONG> buffer(4096);
  for (;;) {
    auto* header = reinterpret_cast<fu::FILTER_MESSAGE_HEADER*>(buffer.data());
    if (FAILED(fu::FilterGetMessage(message, header, 16384, nullptr))) return;
    struct {
      fu::FILTER_REPLY_HEADER header;
      ULONG verdict;
    } reply{{0, header->MessageId}, verdict};
    fu::FilterReplyMessage(message, &reply.header, sizeof reply);
  }
}

}  // namespace velta_bench
