#include "platform/wfp/capture/capture_provider.h"

namespace platform::wfp::capture {

namespace {

constexpr UCHAR kInformational = 4;
constexpr UCHAR kVerbose = 5;

struct EventKind {
  std::uint16_t id;
  UCHAR level;
  std::uint64_t keyword;
};

constexpr EventKind kEvents[] = {
    {kConnectionStartEvent, kInformational, kConnectionKeyword},
    {kConnectionEndEvent, kInformational, kConnectionKeyword},
    {kOutboundDataEvent, kVerbose, kOutboundDataKeyword},
    {kInboundDataEvent, kVerbose, kInboundDataKeyword},
    {kOutboundLengthEvent, kVerbose, kOutboundLengthKeyword},
    {kInboundLengthEvent, kVerbose, kInboundLengthKeyword},
    {kListenPortEvent, kInformational, kListenKeyword},
};

}  // namespace

CaptureProvider::~CaptureProvider() {
  if (handle_ != 0) EventUnregister(handle_);
}

ULONG CaptureProvider::Register() {
  return EventRegister(&kNetworkCaptureProvider, nullptr, nullptr, &handle_);
}

std::uint64_t CaptureProvider::Keywords() const {
  std::uint64_t keywords = 0;
  for (const EventKind& kind : kEvents) {
    if (EventProviderEnabled(handle_, kind.level, kind.keyword)) keywords |= kind.keyword;
  }
  return keywords;
}

bool CaptureProvider::Write(std::uint16_t id, const Payload& payload) const {
  for (const EventKind& kind : kEvents) {
    if (kind.id != id) continue;
    EVENT_DESCRIPTOR descriptor;
    descriptor.Id = id;
    descriptor.Level = kind.level;
    descriptor.Keyword = kind.keyword;
    EVENT_DATA_DESCRIPTOR data;
    EventDataDescCreate(&data, payload.data(), static_cast<ULONG>(payload.size()));
    return EventWrite(handle_, &descriptor, 1, &data) == ERROR_SUCCESS;
  }
  return false;
}

}  // namespace platform::wfp::capture
