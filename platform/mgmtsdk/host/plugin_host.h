// The network agent's side of a connector plug-in: the library loaded by
// name, its three exports called, the connector created and its interfaces
// looked up, the integration callback and the console's result callbacks
// recording every call, and one request at a time of the control socket
// turned into a call of a connector interface.
//
// A request: {"id": any, "object": "...", "op": "...", "args": {...}}
// An answer: {"id": ..., "ok": true, "result": ...}
//         or {"id": ..., "ok": false, "error": {"module", "code", "message", "argument"}}
//            (the SDK error the plug-in raised)
//         or {"id": ..., "ok": false, "fault": "..."} (anything else that escaped the
//            plug-in, also recorded as a "fault" call)
//         or {"id": ..., "ok": false, "refused": "..."} (a request the host does not take)
// The objects and operations are listed in the README of this folder's program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "platform/mgmtsdk/host/call_records.h"
#include "platform/mgmtsdk/host/json_document.h"

namespace nodrel::host {

class PluginHost {
 public:
  PluginHost();
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  // Loads the plug-in, calls QVCONN_Init and QVCONN_CreateConnector and
  // looks the connector's interfaces up. Throws std::runtime_error.
  void Load(const std::filesystem::path& plugin);

  // One request's answer; never throws.
  Json Execute(const Json& request);

  // Stops the integration, releases every object the host holds, calls
  // QVCONN_Deinit and unloads the library. The report: "connector_release"
  // (the count the connector's last Release gave), "callback_references"
  // (what the plug-in still holds of the host's callback), "live_objects"
  // (counted objects of the process left), "faults" and "clean". Once
  // unloaded, the same report again.
  Json Unload();
  bool loaded() const;

  CallRecords& records() { return *records_; }

 private:
  struct Objects;
  Json Dispatch(const std::string& object, const std::string& op, const Json& args);
  void Fault(const std::string& where, const std::string& what);

  std::unique_ptr<CallRecords> records_;
  std::unique_ptr<Objects> objects_;
  mutable std::mutex mutex_;
  std::shared_mutex calls_;
  std::int64_t faults_ = 0;
  Json report_ = Json::Object();
};

}  // namespace nodrel::host
