// A scripted stand-in for the main service's control interface, for tests of
// its clients: serves the interface on "velta" under the current host root,
// answers each procedure from a script, hands out and checks context handles,
// and records every call decoded.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipcclient/control_interface.h"
#include "platform/rpc/rpc.h"

namespace VELTA::testing {

// One decoded field of a call's in record: integers widened, texts, byte
// buffers; an array gives its count then its elements, a unique pointer its
// presence (0 or 1) then the record.
using Field = std::variant<std::int64_t, std::wstring, std::vector<std::uint8_t>>;

struct RecordedCall {
  std::uint16_t procedure = 0;
  // The procedure that made the context the call named (2, 3 or 4), 0 for none.
  std::uint16_t context_kind = 0;
  std::vector<Field> fields;
  std::vector<std::uint8_t> in;  // the parameter bytes as sent
  std::uint32_t caller_uid = 0;
  std::uint32_t caller_pid = 0;
  // What the client's binding asked for (0 when it set no authentication).
  unsigned long authn_level = 0;
  unsigned long authn_service = 0;
};

// A pushed pipe chunk: raw bytes and the element size it is pushed with.
struct PipeChunk {
  std::vector<std::uint8_t> bytes;
  std::size_t element_size = ControlRpc::kIdSize;
};

// One line: "procedure N context K uid U pid P fields" then each field (numbers
// in decimal, texts quoted in UTF-8, bytes in hex after "#").
std::string FormatCall(const RecordedCall& call);

class ScriptedControlServer {
 public:
  // Serves at once; throws std::runtime_error when the endpoint cannot be served.
  ScriptedControlServer();
  ~ScriptedControlServer();
  ScriptedControlServer(const ScriptedControlServer&) = delete;
  ScriptedControlServer& operator=(const ScriptedControlServer&) = delete;

  // The next calls of procedure N answer `result` with `out` (until scripted again).
  template <std::uint16_t N>
  void Answer(std::int16_t result, const ControlRpc::Out<N>& out = {}) {
    SetReply(N, ControlRpc::EncodeReply<N>(out, result));
  }
  // Calls of procedure N whose first in field equals `key` (a section, a task
  // id) answer this instead of the procedure's script.
  template <std::uint16_t N>
  void AnswerWhen(const Field& key, std::int16_t result, const ControlRpc::Out<N>& out = {}) {
    SetKeyedReply(N, key, ControlRpc::EncodeReply<N>(out, result));
  }
  // The reply bytes as given, unchecked (for malformed replies).
  void AnswerRaw(std::uint16_t procedure, std::vector<std::uint8_t> reply);
  // Calls of the procedure fail with the RPC status (as a dropped call does).
  void Fault(std::uint16_t procedure, platform::rpc::RPC_STATUS status);
  // Procedure 38 pushes these chunks, then the empty chunk unless told not to,
  // then `extra` chunks after it.
  void Pipe(std::vector<PipeChunk> chunks, bool end = true, std::vector<PipeChunk> extra = {});
  static std::vector<PipeChunk> IdChunks(const std::vector<std::int64_t>& ids,
                                         std::size_t per_chunk);
  // BIND is refused with ERROR_ACCESS_DENIED while set.
  void RefuseBind(bool refuse);

  // Runs on the call's thread for each call, once recorded.
  void OnCall(std::function<void(const RecordedCall&)> observer);

  std::vector<RecordedCall> calls() const;
  std::vector<std::uint16_t> procedures() const;
  // The contexts handed out and not yet closed or run down.
  std::size_t live_contexts() const;

 private:
  struct State;
  void SetReply(std::uint16_t procedure, std::vector<std::uint8_t> reply);
  void SetKeyedReply(std::uint16_t procedure, const Field& key, std::vector<std::uint8_t> reply);

  std::shared_ptr<State> state_;
};

}  // namespace VELTA::testing
