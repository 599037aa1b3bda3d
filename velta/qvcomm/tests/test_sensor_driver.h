// A minifilter that plays the sensor driver's two ports in process: the
// command port with the driver's header checks, registration (7),
// unregistration (8), cache invalidation (19), client state (34) and sensor
// information (1), scripted answers for any code; and the message port, whose
// connections registrations claim by thread. Tests send verdict requests
// through it as the driver does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fltmgr/fltport.h"

namespace qvcomm::testing {

class TestSensorDriver {
 public:
  // Registers the filter with the running kernel and creates both ports.
  TestSensorDriver();
  ~TestSensorDriver();
  TestSensorDriver(const TestSensorDriver&) = delete;
  TestSensorDriver& operator=(const TestSensorDriver&) = delete;

  // Every command as it arrived: the whole input and the output capacity.
  struct Command {
    std::uint32_t code = 0;
    std::vector<std::uint8_t> input;
    ULONG output_capacity = 0;
  };
  std::vector<Command> commands() const;
  void ClearCommands();

  // Answers the code with this status and reply instead of the built-in handler.
  void Script(std::uint32_t code, NTSTATUS status, std::vector<std::uint8_t> reply = {});
  // Answers the code with the reply as the driver answers variable-size
  // queries: an output smaller than the reply gets STATUS_BUFFER_TOO_SMALL
  // and the needed size as the returned length.
  void ScriptSized(std::uint32_t code, std::vector<std::uint8_t> reply);
  // Answers the code with whatever the handler makes of the output capacity:
  // the status, the reply bytes (cut to the capacity) and the length to report.
  struct Answer {
    NTSTATUS status = 0;
    std::vector<std::uint8_t> reply;
    ULONG returned = 0;
  };
  void ScriptHandler(std::uint32_t code, std::function<Answer(ULONG capacity)> handler);
  // The same with the command's whole input (header and payload) as it came.
  using InputHandler =
      std::function<Answer(const std::vector<std::uint8_t>& input, ULONG capacity)>;
  void ScriptInputHandler(std::uint32_t code, InputHandler handler);

  struct Endpoint {
    std::uint32_t id = 0;
    std::u16string name;
    std::uint8_t uuid[16] = {};
    bool has_uuid = false;
    std::uint32_t cacheable = 0;
    std::uint32_t kinds = 0;
    std::uint32_t timeout_ms = 0;
    bool enabled = false;
  };
  std::vector<Endpoint> endpoints() const;
  // Waits until an endpoint is registered and enabled (true) or none is left
  // (false), up to the time-out.
  bool WaitForEndpoints(bool enabled_one, int timeout_ms);
  int invalidations() const;
  int message_connections() const;

  struct Delivery {
    NTSTATUS status = -1;
    std::uint32_t verdict = 0;
    ULONG reply_length = 0;
  };
  // Builds the request header ("RpcM", size, kind, ids) before the 64-bit
  // payload, stamps the endpoint id and sequence number and sends it to the
  // enabled endpoint serving the kind with its time-out, as the driver does.
  Delivery SendRequest(std::uint32_t kind, std::vector<std::uint8_t> payload64);
  // Sends the bytes as they are to the enabled endpoint, with a time-out in ms.
  Delivery SendRaw(std::vector<std::uint8_t> request, std::uint32_t timeout_ms);

  // The driver closes every endpoint's message-port connection.
  void CloseMessagePorts();
  // The driver goes: both ports and every connection close.
  void ClosePorts();

 private:
  struct CommandClient;
  struct MessageConnection;
  struct EndpointRecord;

  static NTSTATUS OnCommandConnect(platform::kernel::PFLT_PORT, void*, void*, ULONG, void**);
  static void OnCommandDisconnect(void*);
  static NTSTATUS OnCommand(void*, void*, ULONG, void*, ULONG, ULONG*);
  static NTSTATUS OnMessageConnect(platform::kernel::PFLT_PORT, void*, void*, ULONG, void**);
  static void OnMessageDisconnect(void*);

  NTSTATUS Dispatch(CommandClient* client, const std::uint8_t* payload, ULONG length,
                    std::uint32_t code, std::uint8_t* output, ULONG capacity, ULONG* returned);
  NTSTATUS Register(CommandClient* client, const std::uint8_t* payload, ULONG length);
  NTSTATUS Unregister(CommandClient* client);
  void CloseClient(platform::kernel::PFLT_PORT port);
  Delivery Send(std::uint32_t kind_mask, std::vector<std::uint8_t> request, bool stamp,
                std::uint32_t timeout_override_ms);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int driver_object_ = 0;
  platform::kernel::PFLT_FILTER filter_ = nullptr;
  platform::kernel::PFLT_PORT command_port_ = nullptr;
  platform::kernel::PFLT_PORT message_port_ = nullptr;
  std::vector<Command> commands_;
  std::map<std::uint32_t, std::pair<NTSTATUS, std::vector<std::uint8_t>>> scripts_;
  std::map<std::uint32_t, bool> sized_;
  std::map<std::uint32_t, InputHandler> handlers_;
  std::vector<std::unique_ptr<CommandClient>> command_clients_;
  std::vector<std::unique_ptr<MessageConnection>> message_connections_;
  std::vector<std::shared_ptr<EndpointRecord>> endpoints_;
  std::uint32_t next_endpoint_id_ = 1;
  int invalidations_ = 0;
};

}  // namespace qvcomm::testing
