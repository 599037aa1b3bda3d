// The application synchroniser a connector plug-in offers the network agent
// ("QVCONN::AppSynchronizer"): whether the application runs, its real-time
// protection state, its properties, and the agent's start and stop requests.
#pragma once

#include "platform/mgmtsdk/qvpar.h"
#include "platform/mgmtsdk/qvstd.h"

namespace QVCONN {

class AppSynchronizer : public QVSTD::QVBaseQI {
 public:
  // 1 while the application runs, 0 otherwise; the time of the answer.
  virtual void GetAppStatus(long* status, QVPAR::Params** reserved,
                            QVSTD::precise_time_t* time) = 0;
  virtual void GetAppStatistics(QVPAR::Params* reserved, QVPAR::Params** statistics) = 0;
  // 0 starts the application, 1 stops it.
  virtual void AppAction(long action, QVPAR::Params* reserved) = 0;
  // A new container, the caller's reference.
  virtual void GetAppProperties(QVPAR::Params** properties) = 0;
  // 4 while real-time protection runs, 1 while it is stopped.
  virtual void GetRtpState(long* state, long* reserved) = 0;
};

}  // namespace QVCONN
