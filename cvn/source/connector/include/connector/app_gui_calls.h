// The console calls of the application, served through the network agent:
// "get_killchain" hands back the kill-chain archive of one detection. The
// object is a member of the connector: its reference counting and queries
// are the connector's.
#pragma once

#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class AppGuiCalls : public QVCONN::AppGuiCalls, public TracerProvider {
 public:
  AppGuiCalls(QVSTD::QVBaseQI& owner, const TracerProvider& tracer);
  ~AppGuiCalls() override;
  AppGuiCalls(const AppGuiCalls&) = delete;
  AppGuiCalls& operator=(const AppGuiCalls&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void Call(const wchar_t* call_name, const wchar_t* connection_id,
            QVCONN::AppGuiCallResult* callback, QVPAR::Params* params) override;
  void CloseConnection(const wchar_t* connection_id) override;

 private:
  QVSTD::QVBaseQI& owner_;
};

}  // namespace VELTA::CVN
