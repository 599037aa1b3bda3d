// A consumer in a process of its own for the sensor event tests: reads the
// named real-time session and prints each event of a provider, decoded with
// TDH against the installed manifests, one line each:
//
//   tavsen_event_reader SESSION PROVIDER-GUID
//   -> "ready", then "event ID VERSION LEVEL TDH-STATUS PROPERTIES SUM-OF-SIZES HEX-PAYLOAD"
//
// It ends when its input closes.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/guid.h"
#include "tavsen/tests/event_consumer.h"

namespace {

std::mutex g_out;
GUID g_provider;

void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::string text = line + "\n";
  [[maybe_unused]] auto n = ::write(1, text.data(), text.size());
}

void OnEvent(EVENT_RECORD* record) {
  if (!(record->EventHeader.ProviderId == g_provider)) return;
  tavsen::testing::ConsumedEvent e;
  tavsen::testing::EventConsumer::Decode(record, &e);
  ULONG sum = 0;
  for (const auto& p : e.properties) sum += p.size;
  std::string hex;
  const auto* data = static_cast<const unsigned char*>(record->UserData);
  for (ULONG i = 0; i < record->UserDataLength; ++i) {
    char two[3];
    std::snprintf(two, sizeof(two), "%02x", data[i]);
    hex += two;
  }
  const auto& d = record->EventHeader.EventDescriptor;
  Say("event " + std::to_string(d.Id) + " " + std::to_string(d.Version) + " " +
      std::to_string(d.Level) + " " + std::to_string(e.tdh_status) + " " +
      std::to_string(e.properties.size()) + " " + std::to_string(sum) + " " + hex);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto provider = platform::ParseGuid(std::string_view(argv[2]));
  if (!provider) return 2;
  g_provider = *provider;
  const std::string name = argv[1];
  const std::wstring session(name.begin(), name.end());
  EVENT_TRACE_LOGFILEW logfile;
  logfile.LoggerName = session.c_str();
  logfile.ProcessTraceMode = PROCESS_TRACE_MODE_REAL_TIME | PROCESS_TRACE_MODE_EVENT_RECORD;
  logfile.EventRecordCallback = OnEvent;
  TRACEHANDLE handle = OpenTraceW(&logfile);
  if (handle == INVALID_PROCESSTRACE_HANDLE) return 1;
  std::thread reader([handle] {
    TRACEHANDLE h = handle;
    ProcessTrace(&h, 1, nullptr, nullptr);
  });
  if (!platform::etw::test::WaitForConsumers(session)) {
    Say("not ready");
  } else {
    Say("ready");
  }
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  CloseTrace(handle);
  reader.join();
  return 0;
}
