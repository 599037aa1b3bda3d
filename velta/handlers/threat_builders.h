// The builders of the threats handler: each reads the named properties of one
// event of the endpoint-protection product's provider through an extractor
// bound to the record and returns the messages of that event. A missing or
// mistyped property throws out of the builder and fails that event only.
// They run on the handler's worker; the correlation store of the behaviour
// events is the process-wide one (component/process/threats_maps.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "velta/messages/hx_messages.h"
#include "velta/messages/threat_messages.h"

namespace etw {
class extractor;
}

namespace VELTA::BL {

class QueuedEventContext;
struct ThreatsHandlerMaps;

using ThreatMessagePtr = std::shared_ptr<telemetry::events::BaseEvent>;
using ThreatProcessPtr = std::shared_ptr<system_audit::runtime_process_info>;

// The clean-AMSI marker: a silent detect of this verdict reports a scan.
inline constexpr const wchar_t* kCleanAmsiVerdict =
    L"CLN:AMSI_514E5B00_CED0_4711_B004_45AFA7ECA166";

// Shared steps of the detection builders.
void FillThreatObject(QueuedEventContext& context, etw::extractor& extractor,
                      Messages::ThreatObject& object);
void FillAmsiInfo(etw::extractor& extractor, Messages::AmsiInfo& amsi);
// The first 16 bytes of "threatId"; absent when it cannot be read or is
// shorter than 16 bytes.
std::optional<Messages::ThreatId> ReadThreatId(etw::extractor& extractor);
// The first 16 bytes of a threat id's value; absent when it is shorter.
std::optional<Messages::ThreatId> ThreatIdOf(const std::vector<std::uint8_t>& bytes);
ThreatProcessPtr FindThreatProcess(QueuedEventContext& context, std::uint64_t unique_pid,
                                   std::uint32_t pid);
std::shared_ptr<Messages::AmsiScan> MakeAmsiScan(QueuedEventContext& context,
                                                 etw::extractor& extractor);

// Events 2 to 7.
ThreatMessagePtr MakeDetectV1(QueuedEventContext& context, etw::extractor& extractor);
ThreatMessagePtr MakeDetectV2(QueuedEventContext& context, etw::extractor& extractor);
std::shared_ptr<Messages::ThreatDetectResult> MakeDetectResultV1(QueuedEventContext& context,
                                                                 etw::extractor& extractor);
std::shared_ptr<Messages::ThreatDetectResult> MakeDetectResultV2(QueuedEventContext& context,
                                                                 etw::extractor& extractor);
ThreatMessagePtr MakeSilentDetectV1(QueuedEventContext& context, etw::extractor& extractor);
ThreatMessagePtr MakeSilentDetectV2(QueuedEventContext& context, etw::extractor& extractor);
ThreatMessagePtr MakeThreatProcessing(QueuedEventContext& context, etw::extractor& extractor);
std::vector<ThreatMessagePtr> MakeIdsDetects(etw::extractor& extractor);
std::vector<ThreatMessagePtr> MakeWebDetects(QueuedEventContext& context,
                                             etw::extractor& extractor);

// Events 100 to 109 (106 has none). A "threatId" shorter than 16 bytes
// fails the event.
ThreatMessagePtr MakeHxProcessCreate(etw::extractor& extractor, ThreatsHandlerMaps& maps);
ThreatMessagePtr MakeHxFileOperation(etw::extractor& extractor);
ThreatMessagePtr MakeHxCodeInject(etw::extractor& extractor);
ThreatMessagePtr MakeHxRegistryOperation(etw::extractor& extractor);
ThreatMessagePtr MakeHxUrlRequest(etw::extractor& extractor);
ThreatMessagePtr MakeHxConnectionOperation(etw::extractor& extractor);
// Always throws std::runtime_error "not implemented" after logging.
ThreatMessagePtr MakeHxEmailTransmission(etw::extractor& extractor);
ThreatMessagePtr MakeHxWebDownload(etw::extractor& extractor);
ThreatMessagePtr MakeHxEmailDownload(etw::extractor& extractor, ThreatsHandlerMaps& maps);

// The auxiliary URL request of a detect result (event 3 version 2) whose
// threat has a download context, or nothing; takes the threat's process
// images. The caller erases the download context once it sent the message.
std::shared_ptr<Messages::HXURLRequest> MakeAuxiliaryUrlRequest(
    const Messages::ThreatDetectResult& result, ThreatsHandlerMaps& maps);

// The correlation key: the GUID of the 16 bytes as lower-case text without
// braces.
std::string ThreatKey(const Messages::ThreatId& id);

}  // namespace VELTA::BL
