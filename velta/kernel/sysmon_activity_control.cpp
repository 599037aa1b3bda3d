#include "velta/kernel/sysmon_activity_control.h"

#include <cstring>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/guid.h"
#include "platform/base/process_info.h"
#include "platform/base/text.h"
#include "platform/threading/sync.h"
#include "tool/system/error.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/rpc_request.h"

namespace VELTA::BL::Kernel {

namespace {

constexpr const char* kSource = "velta\\sysmonactivitycontrolcommport";
constexpr std::uint32_t kNoAnswer = Prevention::kVerdictNotProcessed;

const logging::logger& Log() {
  static const logging::logger logger =
      logging::log_manager::default_manager().get_logger("commport");
  return logger;
}

#define COMMPORT_LOG(level) LOGGING_STREAM(Log(), level)

std::string Hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The read failed because the message port or the source is gone: reading
// again would fail at once, for ever.
bool PortGone(HRESULT hr) {
  return hr == E_HANDLE || hr == HRESULT_FROM_WIN32(ERROR_OPERATION_ABORTED) ||
         hr == QVCOMM_E_DELETING_OBJECT || hr == E_INVALIDARG;
}

// The notification event of one call, closed when the call is over.
class EventHandle {
 public:
  EventHandle() : handle_(platform::threading::CreateEvent(false, false)) {}
  ~EventHandle() {
    if (handle_) platform::CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace

SysmonActivityControlCommPort::SysmonActivityControlCommPort(
    const std::wstring& object_uuid, const std::wstring& endpoint, std::uint32_t event_mask,
    std::uint32_t timeout_ms, std::optional<std::uint32_t> call_timeout_ms)
    : RpcProxyBase(object_uuid.c_str(), L"ncalrpc", nullptr, endpoint.c_str(), nullptr),
      object_uuid_(object_uuid),
      uuid_text_(platform::WideToUtf8(object_uuid)),
      endpoint_(endpoint),
      timeout_ms_(timeout_ms),
      call_timeout_ms_(call_timeout_ms.value_or(timeout_ms)),
      pool_([this](RpcRequest& request) { ProcessRequest(request); }),
      event_mask_(event_mask) {
  // The prevention interface admits only the service's own callers at
  // packet privacy.
  const platform::rpc::RPC_STATUS auth = platform::rpc::RpcBindingSetAuthInfoEx(
      binding(), nullptr, platform::rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
      platform::rpc::RPC_C_AUTHN_WINNT, nullptr, platform::rpc::RPC_C_AUTHZ_NONE, nullptr);
  if (auth != platform::rpc::RPC_S_OK) throw VELTA::RpcError(auth, kSource, __LINE__);
  const HRESULT hr = QvcommConnectCommandPort(&client_);
  if (FAILED(hr)) {
    COMMPORT_LOG(200) << "Unable to create communication with sensor: 0x"
                      << Hex(static_cast<std::uint32_t>(hr));
    return;
  }
  COMMPORT_LOG(400) << "Communication port created uuid=" << uuid_text_;
}

SysmonActivityControlCommPort::~SysmonActivityControlCommPort() {
  Stop();
  COMMPORT_LOG(400) << "Communication port released uuid=" << uuid_text_;
  if (event_loop_.joinable()) event_loop_.join();
  Disconnect();
}

void SysmonActivityControlCommPort::Disconnect() {
  if (client_) QvcommDisconnect(client_);
  client_ = nullptr;
}

void SysmonActivityControlCommPort::LogSensorInformation() {
  std::uint8_t info[24] = {};
  DWORD length = 0;
  const HRESULT hr = QvcommQuerySensorInformation(client_, info, sizeof info, &length);
  if (FAILED(hr)) {
    COMMPORT_LOG(200) << "Unable to to query information about sensor: 0x"
                      << Hex(static_cast<std::uint32_t>(hr));
    return;
  }
  std::uint64_t version = 0, stamp = 0;
  std::uint32_t checksum = 0, flags = 0;
  std::memcpy(&version, info, 8);
  std::memcpy(&stamp, info + 8, 8);
  std::memcpy(&checksum, info + 16, 4);
  std::memcpy(&flags, info + 20, 4);
  COMMPORT_LOG(400) << " Activity Control uuid=" << uuid_text_ << " information:\r\n"
                    << "version      : " << (version >> 48) << '.' << ((version >> 32) & 0xFFFF)
                    << '.' << ((version >> 16) & 0xFFFF) << '.' << (version & 0xFFFF) << "\r\n"
                    << "checksum     : 0x" << Hex(checksum) << "\r\n"
                    << "global flags : 0x" << Hex(flags) << "\r\n"
                    << "event mask   : 0x" << Hex(event_mask_) << "\r\n"
                    << "endpoint     : " << platform::WideToUtf8(endpoint_) << "\r\n"
                    << "timedatestamp: " << stamp;
}

void SysmonActivityControlCommPort::Start() {
  if (started_.load()) return;
  started_ = true;
  second_ = false;
  LogSensorInformation();

  {
    std::lock_guard lock(resume_mutex_);
    resumed_ = false;
  }
  try {
    event_loop_ = std::thread([this] { EventLoop(); });
  } catch (const std::system_error& e) {
    started_ = false;
    COMMPORT_LOG(200) << "Unable to start event loop thread: status=0x"
                      << Hex(static_cast<std::uint32_t>(e.code().value()));
  }

  // The registration connects the message port from this thread; the driver
  // pairs the two by thread.
  HRESULT hr = HRESULT_FROM_WIN32(platform::rpc::RPC_S_INVALID_STRING_UUID);
  if (auto uuid = platform::ParseGuid(object_uuid_)) {
    hr = QvcommRegisterRpcEndpoint(client_, endpoint_.c_str(), &*uuid, 0, event_mask_, timeout_ms_);
  }
  if (FAILED(hr)) {
    COMMPORT_LOG(200) << "Unable to reister RPC endpoint in sensor: uuid=" << uuid_text_
                      << ", status=0x" << Hex(static_cast<std::uint32_t>(hr));
    started_ = false;
  }

  {
    std::lock_guard lock(resume_mutex_);
    resumed_ = true;
  }
  resume_cv_.notify_all();
  if (event_loop_.joinable()) {
    COMMPORT_LOG(400) << "thread 0x" << Hex(std::hash<std::thread::id>()(event_loop_.get_id()))
                      << " resumed: uuid=" << uuid_text_;
  }

  if (started_.load()) {
    bool previous = false;
    hr = QvcommSetClientActive(client_, true, &previous);
    if (FAILED(hr)) {
      COMMPORT_LOG(200) << "Unable to set client state: uuid=" << uuid_text_
                        << ", State=true, prevState=" << (previous ? "true" : "false")
                        << ", status=0x" << Hex(static_cast<std::uint32_t>(hr));
      started_ = false;
    } else {
      COMMPORT_LOG(400) << "Communication with sensor started uuid=" << uuid_text_;
    }
  }

  if (!started_.load()) {
    if (client_ && FAILED(QvcommUnregisterRpcEndpoint(client_)) && client_->source.load()) {
      QvcommReleaseMessageSource(client_);
    }
    if (event_loop_.joinable()) event_loop_.join();
    pool_.join();
    Disconnect();
    COMMPORT_LOG(200) << "Communication with sensor was not started uuid=" << uuid_text_;
  }
}

bool SysmonActivityControlCommPort::Stop() {
  if (!started_.exchange(false)) return false;
  second_ = false;
  const HRESULT hr = QvcommUnregisterRpcEndpoint(client_);
  if (FAILED(hr)) {
    COMMPORT_LOG(200) << "Unable to unregister RPC server endoint in sensor:uuid=" << uuid_text_
                      << ", status=0x" << Hex(static_cast<std::uint32_t>(hr));
    // The driver did not close its side (or is gone): detach the source, which
    // closes the port and so ends the loop's pending read.
    if (client_ && client_->source.load()) QvcommReleaseMessageSource(client_);
  }
  if (event_loop_.joinable()) event_loop_.join();
  COMMPORT_LOG(400) << "Event loop thread wait completed";
  COMMPORT_LOG(400) << "Join objectUuid=" << uuid_text_ << " calls=" << pool_.running();
  pool_.join();
  COMMPORT_LOG(400) << "Joined objectUuid=" << uuid_text_;
  Disconnect();
  COMMPORT_LOG(400) << "Communication with sensor stopped uuid=" << uuid_text_;
  return true;
}

void SysmonActivityControlCommPort::InvalidateVerdictCache() {
  if (!client_) return;
  const HRESULT hr = QvcommInvalidateAllVerdictCaches(client_);
  COMMPORT_LOG(500) << "Invalidate verdicts cache result=" << Hex(static_cast<std::uint32_t>(hr))
                    << ", uuid=" << uuid_text_;
}

void SysmonActivityControlCommPort::EventLoop() {
  {
    std::unique_lock lock(resume_mutex_);
    resume_cv_.wait(lock, [this] { return resumed_; });
  }
  try {
    RunEventLoop();
  } catch (const std::exception& e) {
    COMMPORT_LOG(200) << "Event message loop objectUuid=" << uuid_text_ << " failed: " << e.what();
  }
}

void SysmonActivityControlCommPort::RunEventLoop() {
  COMMPORT_LOG(400) << "Enter event message loop for objectUuid=" << uuid_text_;
  // The driver always writes the 64-bit form and the prevention interface
  // carries the 32-bit one, so every request is converted.
  while (started_.load()) {
    DWORD kind = 0;
    void* payload = nullptr;
    DWORD size = 0;
    HRESULT hr = QvcommGetRpcMessage(client_, &kind, &payload, &size);
    if (FAILED(hr)) {
      COMMPORT_LOG(200) << "QvcommGetRpcMessage failed objectUuid=" << uuid_text_ << ": status=0x"
                        << Hex(static_cast<std::uint32_t>(hr));
      // A closed port fails every read at once; a malformed request does not.
      if (PortGone(hr)) break;
      continue;
    }
    if (!payload || size == 0) {
      COMMPORT_LOG(200) << "QvcommGetRpcMessage failed objectUuid=" << uuid_text_
                        << ": message is nullptr";
      continue;
    }
    hr = QvcommConvertRpcMessageToWow64Format(payload);
    if (FAILED(hr)) {
      COMMPORT_LOG(200) << "QvcommConvertRpcMessageToWow64Format() failed: objectUuid="
                        << uuid_text_ << ", status=0x" << Hex(static_cast<std::uint32_t>(hr));
      if (HRESULT reply = QvcommReplyRpcMessage(client_, payload, kNoAnswer); FAILED(reply)) {
        COMMPORT_LOG(200) << "QvcommReplyRpcMessage failed objectUuid=" << uuid_text_
                          << ": status=0x" << Hex(static_cast<std::uint32_t>(reply));
      }
      if (HRESULT release = QvcommReleaseRpcMessage(payload); FAILED(release)) {
        COMMPORT_LOG(200) << "QvcommReleaseRpcMessage failed objectUuid=" << uuid_text_
                          << ": status=0x" << Hex(static_cast<std::uint32_t>(release));
      }
      continue;
    }
    pool_.submit(RpcRequest{payload, size, kind});
  }
  COMMPORT_LOG(400) << "Exit event message loop for objectUuid=" << uuid_text_;
}

void SysmonActivityControlCommPort::ProcessRequest(RpcRequest& request) {
  std::uint32_t verdict = kNoAnswer;
  try {
    if (request.kind < qvcomm::kRequestKindCount) {
      // The request crosses the RPC as bytes with payload-relative offsets;
      // the server may follow them only when each lies inside the payload.
      if (qvcomm::RequestReferencesInside(
              request.kind, static_cast<const std::uint8_t*>(request.payload), request.size)) {
        verdict = CallPreventionServer(&request, static_cast<std::uint16_t>(request.kind));
      } else {
        COMMPORT_LOG(200) << "Request objectUuid=" << uuid_text_
                          << " refers outside its payload: kind=" << request.kind;
      }
    }
  } catch (const std::exception& e) {
    verdict = kNoAnswer;
    COMMPORT_LOG(200) << "QvcommReplyRpcMessage failed objectUuid=" << uuid_text_ << e.what();
  }
  if (HRESULT hr = QvcommReplyRpcMessage(client_, request.payload, verdict); FAILED(hr)) {
    COMMPORT_LOG(200) << "QvcommReplyRpcMessage failed objectUuid=" << uuid_text_ << ": status=0x"
                      << Hex(static_cast<std::uint32_t>(hr));
  }
  if (HRESULT hr = QvcommReleaseRpcMessage(request.payload); FAILED(hr)) {
    COMMPORT_LOG(200) << "QvcommReleaseRpcMessage failed objectUuid=" << uuid_text_ << ": status=0x"
                      << Hex(static_cast<std::uint32_t>(hr));
  }
}

std::uint32_t SysmonActivityControlCommPort::CallPreventionServer(const RpcRequest* request,
                                                                  std::uint16_t procedure) {
  namespace rpc = platform::rpc;
  try {
    if (!request) throw error::win32exception(160, kSource, 419, "header or RpcCall is nullptr");
    rpc::RPC_ASYNC_STATE state;
    if (rpc::RPC_STATUS status = rpc::RpcAsyncInitializeHandle(&state); status != rpc::RPC_S_OK)
      throw error::win32exception(status, kSource, 426, "Unable to initialize rpc async state");
    EventHandle event;
    if (!event.get())
      throw error::win32exception(platform::GetLastError(), kSource, 431,
                                  "Unable to notification event");
    state.Event = event.get();

    auto cancel = [&] {
      const rpc::RPC_STATUS cancelled = rpc::RpcAsyncCancelCall(&state, true);
      COMMPORT_LOG(200) << "Async rpc call cancelled status=0x" << Hex(cancelled)
                        << "objectUuid=" << uuid_text_;
      rpc::RpcAsyncCompleteCall(&state, nullptr);  // the call is over; free its state
    };
    const rpc::RPC_STATUS started =
        rpc::RpcAsyncCallStart(&state, binding(), Prevention::kPreventionInterface, procedure,
                               nullptr, Prevention::EncodeRequest(request->payload, request->size));
    if (started != rpc::RPC_S_OK) {
      const rpc::RPC_STATUS cancelled = rpc::RpcAsyncCancelCall(&state, true);
      COMMPORT_LOG(200) << "Async rpc call cancelled status=0x" << Hex(cancelled)
                        << "objectUuid=" << uuid_text_;
      throw error::win32exception(started, kSource, 442, "Unable to make async rpc call");
    }
    const DWORD wait = platform::threading::WaitForSingleObject(event.get(), call_timeout_ms_);
    if (wait != platform::threading::WAIT_OBJECT_0) {
      const DWORD error = platform::GetLastError();
      cancel();
      if (wait == platform::threading::WAIT_FAILED)
        throw error::win32exception(error, kSource, 450,
                                    "Unable to wait complition of async rpc call");
      return kNoAnswer;
    }
    std::vector<std::uint8_t> out;
    const rpc::RPC_STATUS completed = rpc::RpcAsyncCompleteCall(&state, &out);
    if (completed != rpc::RPC_S_OK)
      throw error::win32exception(completed, kSource, 456, "Unable to complete async rpc call");
    return Prevention::DecodeVerdict(out).value_or(kNoAnswer);
  } catch (const std::exception& e) {
    COMMPORT_LOG(200) << "Async rpc call failed: " << e.what();
    return kNoAnswer;
  }
}

}  // namespace VELTA::BL::Kernel
