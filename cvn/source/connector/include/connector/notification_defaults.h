// The default severity lists and retention of the connector's event types,
// answered for "QVCONN::AppNotificationDefaults". A member of the connector:
// its references are the connector's.
#pragma once

#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn.h"

namespace VELTA::CVN {

class AppNotificationDefaults : public QVCONN::AppNotificationDefaults, public TracerProvider {
 public:
  AppNotificationDefaults(QVSTD::QVBaseQI& owner, const TracerProvider& tracer);
  ~AppNotificationDefaults() override;
  AppNotificationDefaults(const AppNotificationDefaults&) = delete;
  AppNotificationDefaults& operator=(const AppNotificationDefaults&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }
  void GetDefaults(QVPAR::Params** data) override;

 private:
  QVSTD::QVBaseQI& owner_;
};

}  // namespace VELTA::CVN
