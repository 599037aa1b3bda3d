// A second process for the event notifier tests:
//   event_notifier_helper register     registers the product provider, prints
//                                      "registered", waits for stdin EOF
//   event_notifier_helper consume N    reads the product session once N consumers
//                                      know it; prints "ready", then per event
//                                      "event ID ACTIVITY NAME,NAME,... HEX"
//   event_notifier_helper probe        as uid 65534, asks the product session for
//                                      its events; prints "status N"
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "platform/base/guid.h"
#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "tool/etw/event.h"
#include "tool/etw/tracer.h"
#include "velta/etw/product_session.h"

namespace {

using VELTA::BL::kProductProviderGuid;
using VELTA::BL::kProductSessionName;

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

// Decodes by the installed manifest, as the other deliverables do.
class Printer : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    std::string line = "event " + std::to_string(record.EventHeader.EventDescriptor.Id) + " " +
                       platform::FormatGuidA(record.EventHeader.ActivityId) + " ";
    try {
      etw::event e(record);
      const TRACE_EVENT_INFO* info = e.info();
      const auto* base = reinterpret_cast<const std::uint8_t*>(info);
      for (ULONG i = 0; i < info->TopLevelPropertyCount; ++i) {
        const auto* name =
            reinterpret_cast<const char16_t*>(base + info->EventPropertyInfoArray[i].NameOffset);
        line += (i ? "," : "") + platform::WideToUtf8(platform::FromUtf16(name));
      }
    } catch (const std::exception& e) {
      line += std::string("undecoded:") + e.what();
    }
    line += " ";
    const auto* data = static_cast<const std::uint8_t*>(record.UserData);
    char hex[3];
    for (USHORT i = 0; i < record.UserDataLength; ++i) {
      std::snprintf(hex, sizeof(hex), "%02x", data[i]);
      line += hex;
    }
    Say(line);
  }
};

int Register() {
  REGHANDLE handle = 0;
  if (EventRegister(&kProductProviderGuid, nullptr, nullptr, &handle) != 0) return 1;
  Say("registered");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  EventUnregister(handle);
  return 0;
}

int Consume(std::size_t consumers) {
  etw::tracer t(kProductSessionName, etw::tracer_mode::consumer);
  etw::subscription s(kProductProviderGuid);
  s.consumers.push_back(std::make_shared<Printer>());
  t.turn_on(s);
  try {
    t.start();
  } catch (const std::exception& e) {
    Say(std::string("failed ") + e.what());
    return 1;
  }
  if (!platform::etw::test::WaitForConsumers(kProductSessionName, consumers)) {
    Say("failed no consumer");
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  t.turn_off();
  return 0;
}

void IgnoreRecord(EVENT_RECORD*) {}

int Probe() {
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
    Say("failed setuid");
    return 1;
  }
  std::wstring name = kProductSessionName;
  EVENT_TRACE_LOGFILEW logfile{};
  logfile.LoggerName = name.data();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = &IgnoreRecord;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  const ULONG status = ProcessTrace(&handle, 1, nullptr, nullptr);
  Say("status " + std::to_string(status));
  CloseTrace(handle);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string verb = argv[1];
  if (verb == "register") return Register();
  if (verb == "consume" && argc == 3) return Consume(std::stoul(argv[2]));
  if (verb == "probe") return Probe();
  return 2;
}
