/*
 * Holds the connection state in one atomic and turns changes of it into product events through the
 * writer it was given.
 */
#include "velta/orsa/connection_monitor.h"

#include <exception>

#include "velta/detail/settings_log.h"

namespace VELTA::BL {

void OrsaServerConnectionMonitor::SetState(State state) {
  // The exchange stores and compares in one step: of two threads entering the same new state at
  // once, one sees the old value and writes the events.
  if (state_.exchange(state) == state) return;
  try {
    switch (state) {
      case kConnected:
        writer_(86);
        break;
      case kServerCertificateRefused:
        // Coming from kFailed, 85 is written again before 87, because the state differs.
        writer_(85);
        writer_(87);
        break;
      case kClientCertificateRefused:
        writer_(85);
        writer_(88);
        break;
      case kFailed:
        writer_(85);
        break;
      case kInitial:
        break;
    }
  } catch (const std::exception& e) {
    // A product event that cannot be written never fails the connection.
    VELTA_BL_LOG(200) << "OrsaServerConnectionMonitor: unable to write the connection event: "
                      << e.what();
  }
}

}  // namespace VELTA::BL
