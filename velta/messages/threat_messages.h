// The detections of the endpoint-protection product that runs beside the
// agent: detects (shown or silent), the outcome of their treatment, the
// actions taken and the scripts scanned through AMSI. Each message is built
// once from a filled record and never changed afterwards; the field order is
// the one the serializers, the kill chain and the detect filter rely on.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/event.h"

namespace VELTA::Messages {

// The product's 16-byte threat identifier, as it sends it.
using ThreatId = std::array<std::uint8_t, 16>;

// The product's codes the builders set or test.
enum ThreatCode : std::uint32_t {
  kThreatObjectFile = 0xd0000002,
  kThreatObjectMemoryProcess = 0xd0000006,
  kThreatObjectUrl = 0xd000000f,
  kThreatObjectAmsiStream = 0xd0000010,
  kProcessingModeDefault = 0xd0000012,
  kProcessingModeOnAmsiScan = 0xd0000020,
  kThreatStatusUntreated = 0xd0000022,
  kThreatStatusDisinfected = 0xd0000025,
  kDetectTechnologySilent = 0xd000005e,
  kDetectTechnologyDetect = 0xd000005f,
  kDetectTechnologyWeb = 0xd0000060,
  kDetectTechnologyIds = 0xd0000061,
  kDetectStatusDisinfected = 0xd0000066,
};

struct ThreatObject {
  std::uint32_t objectType = 0;
  std::wstring objectName;
  std::uint32_t processingMode = 0;
  std::optional<std::uint64_t> recordId;
  std::optional<std::uint64_t> databaseTimestamp;  // FILETIME
  std::optional<std::string> md5;
  std::optional<std::string> sha256;
  std::optional<std::uint64_t> uniquePid;
  std::optional<std::uint32_t> nativePid;
  std::optional<std::uint64_t> uniquePidTelemetry;
  std::optional<std::uint32_t> nativePidTelemetry;
  std::optional<std::wstring> commandLine;
  std::optional<std::wstring> downloaderUniqueFileId;
  std::optional<std::string> downloaderMd5;
  std::optional<std::wstring> downloaderPath;
  std::optional<std::wstring> downloadUrl;
  std::optional<system_audit::image_info> fileImageInfo;
  std::shared_ptr<system_audit::runtime_process_info> process;
  std::shared_ptr<system_audit::runtime_process_info> parentProcess;
  std::optional<std::vector<std::uint8_t>> fileAttributesData;
};

struct ThreatNetworkInfo {
  std::optional<std::wstring> attackerNetworkAddress;
  std::optional<std::wstring> localNetworkAddress;
  std::optional<std::uint32_t> networkProtocol;
  std::optional<std::uint32_t> idsDetectStatus;
  std::wstring localIPv4;
  std::wstring localIPv6;
  std::uint32_t localPort = 0;
  std::wstring attackerIPv4;
  std::wstring attackerIPv6;
  std::wstring attackerMac;
  std::uint32_t attackerPort = 0;
};

// Both present or both absent in every object the builders make.
struct AmsiInfo {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::wstring> contentType;
};

// The six fields every detection class starts with.
struct ThreatRecord {
  std::wstring verdictName;
  std::optional<std::uint32_t> detectTechnology;
  std::optional<ThreatId> threatId;
  ThreatObject object;
  ThreatNetworkInfo network;
  std::optional<std::uint32_t> urlDetectStatus;
};

// ThreatDetect and SilentDetect.
struct ThreatDetectRecord : ThreatRecord {
  AmsiInfo amsiInfo;
};

struct ThreatDetectResultRecord : ThreatRecord {
  std::uint32_t threatStatus = 0;
  std::uint32_t untreatedReason = 0;
};

struct ThreatProcessingRecord : ThreatRecord {
  std::optional<std::uint64_t> objectAction;
};

template <class Msg, class Record>
class ThreatMessage : public telemetry::events::Event<Msg> {
 public:
  explicit ThreatMessage(Record record) : record_(std::move(record)) {}
  const Record& record() const { return record_; }

 private:
  Record record_;
};

class ThreatDetect : public ThreatMessage<ThreatDetect, ThreatDetectRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class SilentDetect : public ThreatMessage<SilentDetect, ThreatDetectRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class ThreatDetectResult : public ThreatMessage<ThreatDetectResult, ThreatDetectResultRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class ThreatProcessing : public ThreatMessage<ThreatProcessing, ThreatProcessingRecord> {
 public:
  using ThreatMessage::ThreatMessage;
};

class AmsiScan : public telemetry::events::Event<AmsiScan> {
 public:
  AmsiScan(std::shared_ptr<system_audit::runtime_process_info> process, AmsiInfo amsiInfo,
           std::uint64_t uniquePid)
      : process_(std::move(process)), amsiInfo_(std::move(amsiInfo)), uniquePid_(uniquePid) {}

  const std::shared_ptr<system_audit::runtime_process_info>& process() const { return process_; }
  const AmsiInfo& amsiInfo() const { return amsiInfo_; }
  std::uint64_t uniquePid() const { return uniquePid_; }

 private:
  std::shared_ptr<system_audit::runtime_process_info> process_;
  AmsiInfo amsiInfo_;
  std::uint64_t uniquePid_;
};

// The serializers' names of the product's codes ("Unknown", "Default", "None"
// for the values outside each table), ASCII.
const char* ThreatObjectTypeText(std::uint32_t code);
const char* ProcessingModeText(std::uint32_t code);
const char* ThreatStatusText(std::uint32_t code);
const char* UntreatedReasonText(std::uint32_t code);
// The content kind of AMSI content: 1 (text) when the type text holds
// "text.", else 3 (binary, sent as Base64).
std::int32_t ContentTypeCode(std::wstring_view contentType);
// The name of a console input kind: "Console", "Pipe", "Amsi", else "Unknown".
const char* InputTypeText(std::int32_t inputType);

}  // namespace VELTA::Messages
