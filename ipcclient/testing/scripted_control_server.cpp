#include "ipcclient/testing/scripted_control_server.h"

#include <atomic>
#include <stdexcept>
#include <type_traits>

#include "platform/base/text.h"
#include "platform/rpc/runtime.h"
#include "platform/rpc/server.h"

namespace VELTA::testing {

namespace rpc = platform::rpc;
namespace cr = ControlRpc;

namespace {

constexpr rpc::RPC_STATUS kProcedureOutOfRange = 1745;  // RPC_S_PROCNUM_OUT_OF_RANGE
constexpr std::int16_t kWrongContext = 16;

// Walks a decoded record and lists its fields in wire order.
class Flattener {
 public:
  template <class T>
  requires std::is_integral_v<T>
  void operator()(T v) { fields.emplace_back(static_cast<std::int64_t>(v)); }
  void operator()(const std::wstring& text) { fields.emplace_back(text); }
  void operator()(const cr::Bytes& bytes) { fields.emplace_back(bytes); }
  template <std::size_t N>
  void operator()(const cr::FixedUnits<N>& fixed) {
    std::u16string units;
    for (char16_t u : fixed.units) {
      if (u == 0) break;
      units.push_back(u);
    }
    fields.emplace_back(platform::FromUtf16(units));
  }
  template <class T>
  void operator()(const std::vector<T>& items) {
    fields.emplace_back(static_cast<std::int64_t>(items.size()));
    for (const T& item : items) (*this)(item);
  }
  template <cr::Record R>
  void operator()(const std::optional<R>& item) {
    fields.emplace_back(static_cast<std::int64_t>(item ? 1 : 0));
    if (item) (*this)(*item);
  }
  template <cr::Record R>
  void operator()(const R& record) {
    R::Fields(record, *this);
  }
  void Length(const std::wstring&) {}
  void Units(const std::wstring& text) { fields.emplace_back(text); }

  std::vector<Field> fields;
};

// What a registration hands out; owned by the RPC runtime while open.
struct ClientContext {
  std::uint16_t kind = 0;
  std::shared_ptr<std::atomic<std::size_t>> live;
  ClientContext(std::uint16_t k, std::shared_ptr<std::atomic<std::size_t>> counter)
      : kind(k), live(std::move(counter)) {
    ++*live;
  }
  ~ClientContext() { --*live; }
};

void RunDown(void* object) {
  std::unique_ptr<ClientContext> context(static_cast<ClientContext*>(object));
}

std::int16_t ResultOf(const std::vector<std::uint8_t>& reply) {
  if (reply.size() < 2) return 0;
  return static_cast<std::int16_t>(reply[reply.size() - 2] | (reply[reply.size() - 1] << 8));
}

}  // namespace

struct ScriptedControlServer::State {
  mutable std::mutex mutex;
  std::map<std::uint16_t, std::vector<std::uint8_t>> replies;
  std::map<std::pair<std::uint16_t, Field>, std::vector<std::uint8_t>> keyed_replies;
  std::map<std::uint16_t, rpc::RPC_STATUS> faults;
  std::vector<PipeChunk> chunks;
  bool end_pipe = true;
  std::vector<PipeChunk> extra_chunks;
  std::vector<RecordedCall> calls;
  std::function<void(const RecordedCall&)> observer;
  std::atomic<bool> refuse_bind{false};
  std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<rpc::Server> server;

  rpc::RPC_STATUS Dispatch(const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                           std::vector<std::uint8_t>* out);
  void PushPipe(rpc::ServerCall* binding);
};

rpc::RPC_STATUS ScriptedControlServer::State::Dispatch(const rpc::CallContext& call,
                                                       const std::vector<std::uint8_t>& in,
                                                       std::vector<std::uint8_t>* out) {
  const std::uint16_t procedure = call.procedure;
  RecordedCall record;
  record.procedure = procedure;
  record.in = in;
  record.caller_uid = call.caller.uid;
  record.caller_pid = call.caller.pid;
  rpc::RpcBindingInqAuthClient(call.binding, nullptr, nullptr, &record.authn_level,
                               &record.authn_service, nullptr);
  auto* context = static_cast<ClientContext*>(call.context_object);
  if (context) record.context_kind = context->kind;
  bool decoded = true;
  std::vector<std::uint8_t> reply;
  const bool known = cr::ForProcedure(procedure, [&]<std::uint16_t N>() {
    cr::In<N> args;
    if (!cr::Decode(in, args)) {
      decoded = false;
      return;
    }
    Flattener flat;
    flat(args);
    record.fields = std::move(flat.fields);
    reply = cr::EncodeReply<N>(cr::Out<N>{}, 0);
  });
  if (!known) return kProcedureOutOfRange;
  if (!decoded) return rpc::RPC_X_BAD_STUB_DATA;

  std::vector<PipeChunk> chunks, extra;
  bool end_pipe = true;
  {
    std::lock_guard lock(mutex);
    calls.push_back(record);
    if (observer) observer(record);
    if (auto fault = faults.find(procedure); fault != faults.end()) return fault->second;
    if (auto scripted = replies.find(procedure); scripted != replies.end())
      reply = scripted->second;
    if (!record.fields.empty())
      if (auto keyed = keyed_replies.find({procedure, record.fields.front()});
          keyed != keyed_replies.end())
        reply = keyed->second;
    chunks = this->chunks;
    end_pipe = this->end_pipe;
    extra = extra_chunks;
  }
  if (cr::CarriesContext(procedure) && context == nullptr) {
    // The service's answer to a context it never handed out.
    cr::ForProcedure(procedure, [&]<std::uint16_t N>() {
      reply = cr::EncodeReply<N>(cr::Out<N>{}, kWrongContext);
    });
  } else if (procedure == cr::GetQBIdsByFilter) {
    for (const PipeChunk& chunk : chunks)
      rpc::RpcPipePush(call.binding, chunk.bytes.data(),
                       static_cast<std::uint32_t>(chunk.bytes.size() / chunk.element_size),
                       chunk.element_size);
    if (end_pipe) rpc::RpcPipePush(call.binding, nullptr, 0, cr::kIdSize);
    for (const PipeChunk& chunk : extra)
      rpc::RpcPipePush(call.binding, chunk.bytes.data(),
                       static_cast<std::uint32_t>(chunk.bytes.size() / chunk.element_size),
                       chunk.element_size);
  }
  const bool succeeded = ResultOf(reply) == 0;
  if (succeeded &&
      (procedure == cr::RegisterClient || procedure == cr::RegisterClientWithCredential ||
       procedure == cr::RegisterTrustedClient)) {
    auto made = std::make_unique<ClientContext>(procedure, live);
    if (rpc::RpcContextSet(call.binding, made.get(), &RunDown) == rpc::RPC_S_OK) made.release();
  } else if (succeeded && procedure == cr::UnregisterClient && context != nullptr) {
    rpc::RpcContextSet(call.binding, nullptr, nullptr);
    RunDown(context);
  }
  *out = std::move(reply);
  return rpc::RPC_S_OK;
}

ScriptedControlServer::ScriptedControlServer() : state_(std::make_shared<State>()) {
  state_->server = std::make_unique<rpc::Server>(std::wstring(cr::kEndpoint));
  std::weak_ptr<State> weak = state_;
  auto dispatch = [weak](const rpc::CallContext& call, const std::vector<std::uint8_t>& in,
                         std::vector<std::uint8_t>* out) -> rpc::RPC_STATUS {
    auto state = weak.lock();
    if (!state) return RPC_S_SERVER_UNAVAILABLE;
    return state->Dispatch(call, in, out);
  };
  auto check = [weak](const platform::security::Identity&) {
    auto state = weak.lock();
    return state && !state->refuse_bind.load();
  };
  if (state_->server->RegisterInterface(cr::kInterfaceId, dispatch, check) != rpc::RPC_S_OK ||
      state_->server->Listen() != rpc::RPC_S_OK)
    throw std::runtime_error("cannot serve the control interface on \"velta\"");
}

ScriptedControlServer::~ScriptedControlServer() {
  state_->server->Stop();
}

void ScriptedControlServer::SetReply(std::uint16_t procedure, std::vector<std::uint8_t> reply) {
  std::lock_guard lock(state_->mutex);
  state_->faults.erase(procedure);
  state_->replies[procedure] = std::move(reply);
}

void ScriptedControlServer::SetKeyedReply(std::uint16_t procedure, const Field& key,
                                          std::vector<std::uint8_t> reply) {
  std::lock_guard lock(state_->mutex);
  state_->keyed_replies[{procedure, key}] = std::move(reply);
}

void ScriptedControlServer::AnswerRaw(std::uint16_t procedure, std::vector<std::uint8_t> reply) {
  SetReply(procedure, std::move(reply));
}

void ScriptedControlServer::Fault(std::uint16_t procedure, rpc::RPC_STATUS status) {
  std::lock_guard lock(state_->mutex);
  state_->faults[procedure] = status;
}

void ScriptedControlServer::Pipe(std::vector<PipeChunk> chunks, bool end,
                                 std::vector<PipeChunk> extra) {
  std::lock_guard lock(state_->mutex);
  state_->chunks = std::move(chunks);
  state_->end_pipe = end;
  state_->extra_chunks = std::move(extra);
}

std::vector<PipeChunk> ScriptedControlServer::IdChunks(const std::vector<std::int64_t>& ids,
                                                       std::size_t per_chunk) {
  std::vector<PipeChunk> chunks;
  for (std::size_t i = 0; i < ids.size(); i += per_chunk) {
    PipeChunk chunk;
    for (std::size_t j = i; j < std::min(ids.size(), i + per_chunk); ++j) {
      const auto v = static_cast<std::uint64_t>(ids[j]);
      for (int b = 0; b < 8; ++b) chunk.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

void ScriptedControlServer::RefuseBind(bool refuse) {
  state_->refuse_bind = refuse;
}

void ScriptedControlServer::OnCall(std::function<void(const RecordedCall&)> observer) {
  std::lock_guard lock(state_->mutex);
  state_->observer = std::move(observer);
}

std::string FormatCall(const RecordedCall& call) {
  std::string line = "procedure " + std::to_string(call.procedure) + " context " +
                     std::to_string(call.context_kind) + " uid " + std::to_string(call.caller_uid) +
                     " pid " + std::to_string(call.caller_pid) + " fields";
  static const char kHex[] = "0123456789abcdef";
  for (const Field& field : call.fields) {
    line += ' ';
    if (auto* number = std::get_if<std::int64_t>(&field)) {
      line += std::to_string(*number);
    } else if (auto* text = std::get_if<std::wstring>(&field)) {
      line += '"' + platform::WideToUtf8(*text) + '"';
    } else {
      line += '#';
      for (std::uint8_t b : std::get<std::vector<std::uint8_t>>(field)) {
        line += kHex[b >> 4];
        line += kHex[b & 15];
      }
    }
  }
  return line;
}

std::vector<RecordedCall> ScriptedControlServer::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}

std::vector<std::uint16_t> ScriptedControlServer::procedures() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::uint16_t> numbers;
  for (const auto& call : state_->calls) numbers.push_back(call.procedure);
  return numbers;
}

std::size_t ScriptedControlServer::live_contexts() const {
  return state_->live->load();
}

}  // namespace VELTA::testing
