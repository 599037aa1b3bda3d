// The ETW handler of the main service's product provider: decodes events 1
// to 5 into VELTA::Events records and raises them through its signal hub on
// the hub's work-queue thread, never on the trace thread.
#pragma once

#include "dorran/signal_commutator.h"
#include "tool/etw/tracer.h"

namespace VELTA::ETW::Consumers {

class SystemMonitorAgentEventConsumer
    : public etw::consumer,
      public VELTA::Signals::SignalCommutator<VELTA::Agents::SystemMonitorAgentSignals> {
 public:
  // Loads "veltaetw.man" (or "veltaetw.man.bin" in the TDH fallback mode)
  // from the running program's folder into the provider list; its failure
  // leaves the constructor.
  SystemMonitorAgentEventConsumer();
  ~SystemMonitorAgentEventConsumer() override;

  // Lets no std::exception out: a record that does not decode is logged and dropped.
  void OnEvent(const EVENT_RECORD& record) override;
};

}  // namespace VELTA::ETW::Consumers
