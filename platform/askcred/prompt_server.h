// The credential prompt program's server: procedure 0 of the credential
// prompt interface on one "ncalrpc" endpoint, answered from the answer file
// (answer_file.h). A call waits while there is no answer, until an answer
// appears, the client cancels it or the server stops. Every call is logged;
// the password never is, only its length.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/rpc/runtime.h"

namespace platform::askcred {

// At most this many calls wait at once; one more is refused as busy.
inline constexpr unsigned kMaxWaitingCalls = 8;

class PromptServer {
 public:
  using LogSink = std::function<void(const std::string& line)>;
  explicit PromptServer(LogSink log);
  ~PromptServer();
  PromptServer(const PromptServer&) = delete;
  PromptServer& operator=(const PromptServer&) = delete;

  // Registers the interface on the endpoint, reachable by LocalSystem and this
  // process's account only, and listens. The runtime's status on failure.
  rpc::RPC_STATUS Start(std::wstring_view endpoint);
  // Waiting calls end with an empty answer (the prompt closed), later ones are
  // refused; returns once every call has ended.
  void Stop();

 private:
  rpc::RPC_STATUS Ask(const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                      std::vector<std::uint8_t>* out);
  void Log(const std::string& line) const;

  LogSink log_;
  std::mutex mutex_;
  std::condition_variable stopping_changed_;
  bool stopping_ = false;
  bool listening_ = false;
};

}  // namespace platform::askcred
