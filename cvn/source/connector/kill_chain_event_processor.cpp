// The kill-chain processor: announces new kill chains as items of the
// "KillChain" network list within a daily count and an archive size limit.
#include "connector/event_processors.h"
#include "cvn/source/connector/event_properties.h"
#include "platform/mgmtsdk/qvstd.h"

namespace VELTA::CVN::events {
namespace {

// The agent's time, as every other rule of the connector reads it.
std::int64_t SystemSeconds() {
  return QVSTD_GetPreciseTime().seconds;
}

// An ANSI property cut after its last non-NUL byte.
std::string ReadAnsi(etw::extractor& properties, const wchar_t* name) {
  std::string text = properties.extract<std::string>(name);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

// A detection id names its archive file: 1 to 64 of letters, digits, '-',
// '_', '{' and '}', as the builder makes them; anything else is no name.
bool IsArchiveStem(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '{' || c == '}';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

KillChainEventProcessor::KillChainEventProcessor(const TracerProvider& tracer,
                                                 Facade::ApplicationEventNotifier& notifier,
                                                 ArchiveStore store,
                                                 std::function<std::int64_t()> clock)
    : NotifyingProcessor(tracer, notifier),
      store_(std::move(store)),
      clock_(clock ? std::move(clock) : SystemSeconds),
      last_reset_(clock_()) {
  Log(LogLevel::kDebug) << "Network list: ready to process kill chain events.";
}

void KillChainEventProcessor::Process(etw::event& event) {
  const int id = event.id();
  Log(LogLevel::kDebug) << "Network list: processing kill chain event, id = " << id;
  if (id != 65) {
    Log(LogLevel::kDebug) << "Network list: unknown kill chain event skipped, id = " << id;
    return;
  }
  const std::int64_t now = clock_();
  etw::extractor properties(event);
  const std::string chain = ReadAnsi(properties, L"id");
  if (!IsArchiveStem(chain)) {
    Log(LogLevel::kError) << "Network list: kill chain id is no archive name, event skipped";
    return;
  }
  if (now - last_reset_ > kResetPeriod) {
    daily_count_ = 0;
    last_reset_ = now;
    Log(LogLevel::kDebug) << "Network list: today's counter reset.";
  } else if (daily_count_ >= kDailyLimit) {
    Log(LogLevel::kInfo)
        << "Network list: 'item added' event skipped (count limit exceeded), item id = " << chain;
    return;
  }
  const std::uint64_t size = store_.size(chain);
  if (size > kSizeLimit) {
    Log(LogLevel::kInfo)
        << "Network list: 'item added' event skipped (size limit exceeded), item id = " << chain
        << ", size = " << size << " byte(s).";
    return;
  }
  const std::wstring item = QVSTD_A2WHelper(chain.c_str());
  notifier().SendEvent(
      L"NLST: ItemAdded",
      ParamsBuilder().Text(L"ListName", L"KillChain").Text(L"ListItemId", item).Build());
  Log(LogLevel::kDebug) << "Network list: 'item added' event sent to the CVN, item id = " << chain;
  // Announced is announced: it counts towards the day whether or not the
  // archive could be marked.
  ++daily_count_;
  try {
    store_.mark_announced(chain);
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "Network list: announced kill chain not marked, item id = " << chain
                          << ": " << error.what();
  }
}

}  // namespace VELTA::CVN::events
