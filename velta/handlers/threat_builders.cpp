#include "velta/handlers/threat_builders.h"

#include <exception>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "platform/base/guid.h"
#include "platform/base/hex.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "tool/etw/extractor.h"
#include "tool/system_audit/convertor.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/queued_event_context.h"
#include "velta/handlers/threat_properties.h"

namespace VELTA::BL {

namespace {

namespace tm = VELTA::Messages;

bool IsUnsetPid64(std::uint64_t id) {
  return id == 0 || id == ~0ull;
}
bool IsUnsetPid32(std::uint32_t id) {
  return id == 0 || id == 0xFFFFFFFFu;
}

// The downloader fields of a URL object from the process that fetched it.
void FillDownloader(const system_audit::runtime_process_info& process, tm::ThreatObject& object) {
  object.downloaderUniqueFileId = system_audit::convertor::to_hex_wstring(process.image_hash());
  object.downloaderMd5 =
      platform::WideToUtf8(system_audit::convertor::to_hex_wstring(process.image_hash_md5()));
  object.downloaderPath = process.image_path();
}

template <class T>
std::string ThreatOptionalText(const std::optional<T>& value) {
  if (!value) return "<none>";
  std::ostringstream out;
  if constexpr (std::is_same_v<T, std::wstring>) {
    out << platform::WideToUtf8(*value);
  } else if constexpr (std::is_same_v<T, tm::ThreatId>) {
    out << ThreatKey(*value);
  } else if constexpr (std::is_integral_v<T>) {
    out << "0x" << std::hex << *value;
  } else {
    out << *value;
  }
  return out.str();
}

// The first detail line and one line per main field, at level 500.
void LogThreatRecord(const char* first, const tm::ThreatRecord& r) {
  if (!logging::log_manager::enabled() || !detail::SettingsLogger().enabled(500)) return;
  const tm::ThreatObject& o = r.object;
  std::ostringstream out;
  out << first << "verdictName: " << platform::WideToUtf8(r.verdictName) << "\r\n"
      << "detectTechnology: " << ThreatOptionalText(r.detectTechnology) << "\r\n"
      << "threatId: " << ThreatOptionalText(r.threatId) << "\r\n"
      << "objectType: 0x" << std::hex << o.objectType << std::dec << "\r\n"
      << "objectName: " << platform::WideToUtf8(o.objectName) << "\r\n"
      << "processingMode: 0x" << std::hex << o.processingMode << std::dec << "\r\n"
      << "recordId: " << ThreatOptionalText(o.recordId) << "\r\n"
      << "md5: " << ThreatOptionalText(o.md5) << "\r\n"
      << "sha256: " << ThreatOptionalText(o.sha256) << "\r\n"
      << "uniquePid: " << ThreatOptionalText(o.uniquePid) << "\r\n"
      << "nativePid: " << ThreatOptionalText(o.nativePid) << "\r\n"
      << "commandLine: " << ThreatOptionalText(o.commandLine) << "\r\n"
      << "downloadUrl: " << ThreatOptionalText(o.downloadUrl) << "\r\n"
      << "urlDetectStatus: " << ThreatOptionalText(r.urlDetectStatus);
  VELTA_BL_LOG(500) << out.str();
}

template <class Record>
Record WithCommon(const tm::ThreatRecord& common) {
  Record record;
  static_cast<tm::ThreatRecord&>(record) = common;
  return record;
}

// The two shapes of the network-attack and web detections.
std::vector<ThreatMessagePtr> DetectShapes(bool silent, tm::ThreatRecord common,
                                           std::uint32_t detect_status) {
  if (silent)
    return {std::make_shared<tm::SilentDetect>(WithCommon<tm::ThreatDetectRecord>(common))};
  auto result = WithCommon<tm::ThreatDetectResultRecord>(common);
  result.threatStatus = detect_status == tm::kDetectStatusDisinfected ? tm::kThreatStatusDisinfected
                                                                      : tm::kThreatStatusUntreated;
  return {std::make_shared<tm::ThreatDetect>(WithCommon<tm::ThreatDetectRecord>(common)),
          std::make_shared<tm::ThreatDetectResult>(std::move(result))};
}

}  // namespace

std::string ThreatKey(const tm::ThreatId& id) {
  return platform::FormatGuidA(platform::GuidFromBytes(id.data()),
                               platform::GuidFormat::kPlainLower);
}

ThreatProcessPtr FindThreatProcess(QueuedEventContext& context, std::uint64_t unique_pid,
                                   std::uint32_t pid) {
  auto& cache = context.ProcessCache();
  if (auto found = cache.find_by_unique_pid(unique_pid)) return found;
  VELTA_BL_LOG(300) << "Threats Handler: UPID = " << unique_pid << " not found.";
  if (auto found = cache.find_by_pid(pid, platform::GetSystemTimeAsFileTime())) return found;
  VELTA_BL_LOG(300) << "Threats Handler: PID = " << pid << " not found.";
  return nullptr;
}

std::optional<tm::ThreatId> ReadThreatId(etw::extractor& extractor) {
  std::vector<std::uint8_t> bytes;
  try {
    bytes = ThreatBytes(extractor, L"threatId");
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto id = ThreatIdOf(bytes);
  if (!id) {
    VELTA_BL_LOG(300) << "Threats Handler: 'threatId' of " << bytes.size()
                      << " bytes ignored, 16 expected";
  }
  return id;
}

std::optional<tm::ThreatId> ThreatIdOf(const std::vector<std::uint8_t>& bytes) {
  // The schema gives 16 bytes; a shorter value is no threat id.
  if (bytes.size() < 16) return std::nullopt;
  tm::ThreatId id{};
  std::copy(bytes.begin(), bytes.begin() + 16, id.begin());
  return id;
}

void FillThreatObject(QueuedEventContext& context, etw::extractor& x, tm::ThreatObject& object) {
  object.recordId = x.extract<std::uint64_t>(L"recordId");
  object.databaseTimestamp = x.extract<std::uint64_t>(L"databaseTimestamp");
  object.processingMode = x.extract<std::uint32_t>(L"processingMode");
  object.objectType = x.extract<std::uint32_t>(L"objectType");
  object.objectName = x.extract<std::wstring>(L"objectName");
  if (auto md5 = x.extract<std::string>(L"md5"); !md5.empty()) object.md5 = std::move(md5);
  if (auto sha = x.extract<std::string>(L"sha256"); !sha.empty()) object.sha256 = std::move(sha);
  if (auto command = x.extract<std::wstring>(L"commandLine"); !command.empty())
    object.commandLine = std::move(command);
  const std::uint64_t unique_pid = x.extract<std::uint64_t>(L"uniquePid");
  const std::uint32_t pid = x.extract<std::uint32_t>(L"nativePid");
  if (!IsUnsetPid64(unique_pid)) object.uniquePid = unique_pid;
  if (!IsUnsetPid32(pid)) object.nativePid = pid;

  const bool url = object.objectType == tm::kThreatObjectUrl;
  ThreatProcessPtr process = FindThreatProcess(context, unique_pid, pid);
  if (process) {
    if (IsUnsetPid64(unique_pid) && !IsUnsetPid64(process->unique_pid()))
      object.uniquePid = process->unique_pid();
    object.uniquePidTelemetry = process->unique_pid();
    object.nativePidTelemetry = process->pid();
    if (url) FillDownloader(*process, object);
  }
  if (url) object.downloadUrl = object.objectName;

  if (object.objectType == tm::kThreatObjectFile && object.sha256) {
    if (ImageTrackChangesStore* store = context.ImageTrackChangesDatabase()) {
      const auto key =
          context.Files().UniqueFileId(platform::HexToBytes(*object.sha256), object.objectName);
      system_audit::image_info record;
      if (store->GetImageInfo(key, record)) object.fileImageInfo = std::move(record);
    }
  }
  if (process && (object.objectType == tm::kThreatObjectMemoryProcess ||
                  object.objectType == tm::kThreatObjectAmsiStream)) {
    object.parentProcess =
        FindThreatProcess(context, process->parent_unique_pid(), process->parent_pid());
    object.process = std::move(process);
  }

  if (x.find(L"fileAttributesData").data == nullptr) {
    VELTA_BL_LOG(300) << "FillThreatObject: unable to read 'fileAttributesData'";
    return;
  }
  try {
    auto data = ThreatBytes(x, L"fileAttributesData");
    if (!data.empty()) object.fileAttributesData = std::move(data);
  } catch (const std::exception&) {
    VELTA_BL_LOG(300) << "FillThreatObject: unable to process 'fileAttributesData'";
  }
}

void FillAmsiInfo(etw::extractor& x, tm::AmsiInfo& amsi) {
  try {
    if (!ThreatHas(x, L"scriptOnAmsiScanType") || !ThreatHas(x, L"scriptOnAmsiScanBlobLength") ||
        !ThreatHas(x, L"scriptOnAmsiScanBlob"))
      return;
    auto content = ThreatBytes(x, L"scriptOnAmsiScanBlob");
    std::wstring type = x.extract<std::wstring>(L"scriptOnAmsiScanType");
    if (type.empty() || type == L"unknown") type = L"binary_unknown";
    if (content.empty()) return;
    amsi.content = std::move(content);
    amsi.contentType = std::move(type);
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "FillAmsiInfo: unable to process 'scriptOnAmsiScanType', reason = "
                      << e.what();
  }
}

std::shared_ptr<tm::AmsiScan> MakeAmsiScan(QueuedEventContext& context, etw::extractor& x) {
  tm::AmsiInfo amsi;
  FillAmsiInfo(x, amsi);
  if (!amsi.content || !amsi.contentType) return nullptr;
  const std::uint64_t unique_pid = x.extract<std::uint64_t>(L"uniquePid");
  const std::uint32_t pid = x.extract<std::uint32_t>(L"nativePid");
  ThreatProcessPtr process = FindThreatProcess(context, unique_pid, pid);
  VELTA_BL_LOG(500) << "ThreatsHandler: detect v2 (amsi)\n\r"
                    << "scriptBinType: " << platform::WideToUtf8(*amsi.contentType) << "\r\n"
                    << "scriptContentSize: " << amsi.content->size();
  return std::make_shared<tm::AmsiScan>(std::move(process), std::move(amsi), unique_pid);
}

ThreatMessagePtr MakeDetectV1(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatDetectRecord r;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.detectTechnology = tm::kDetectTechnologyDetect;
  FillThreatObject(context, x, r.object);
  LogThreatRecord("ThreatsHandler: detect v1\r\n", r);
  return std::make_shared<tm::ThreatDetect>(std::move(r));
}

ThreatMessagePtr MakeDetectV2(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatDetectRecord r;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.detectTechnology = x.extract<std::uint32_t>(L"detectTechnology");
  const bool silent = x.extract<bool>(L"isSilentDetect");
  if (silent && r.verdictName == kCleanAmsiVerdict) {
    VELTA_BL_LOG(500) << "Threats Handler: [EPP] detect (version 2)[AMSI]";
    if (auto scan = MakeAmsiScan(context, x)) return scan;
  }
  if (!silent) r.threatId = ReadThreatId(x);
  FillThreatObject(context, x, r.object);
  if (r.object.processingMode == tm::kProcessingModeOnAmsiScan) FillAmsiInfo(x, r.amsiInfo);
  if (silent) {
    LogThreatRecord("Threats Handler: [EPP] detect (version 2)[silent]\r\n", r);
    return std::make_shared<tm::SilentDetect>(std::move(r));
  }
  LogThreatRecord("Threats Handler: [EPP] detect (version 2)\r\n", r);
  return std::make_shared<tm::ThreatDetect>(std::move(r));
}

std::shared_ptr<tm::ThreatDetectResult> MakeDetectResultV1(QueuedEventContext& context,
                                                           etw::extractor& x) {
  tm::ThreatDetectResultRecord r;
  r.detectTechnology = tm::kDetectTechnologyDetect;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  FillThreatObject(context, x, r.object);
  r.threatStatus = x.extract<std::uint32_t>(L"threatStatus");
  r.untreatedReason = x.extract<std::uint32_t>(L"untreatedReason");
  LogThreatRecord("ThreatsHandler: detect result v1\r\n", r);
  return std::make_shared<tm::ThreatDetectResult>(std::move(r));
}

std::shared_ptr<tm::ThreatDetectResult> MakeDetectResultV2(QueuedEventContext& context,
                                                           etw::extractor& x) {
  tm::ThreatDetectResultRecord r;
  r.detectTechnology = tm::kDetectTechnologyDetect;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.threatStatus = x.extract<std::uint32_t>(L"threatStatus");
  r.untreatedReason = x.extract<std::uint32_t>(L"untreatedReason");
  FillThreatObject(context, x, r.object);
  r.threatId = ReadThreatId(x);
  LogThreatRecord("Threats Handler: [EPP] detect result (version 2)\r\n", r);
  return std::make_shared<tm::ThreatDetectResult>(std::move(r));
}

ThreatMessagePtr MakeSilentDetectV1(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatDetectRecord r;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.detectTechnology = tm::kDetectTechnologySilent;
  r.object.downloaderUniqueFileId = x.extract<std::wstring>(L"downloaderUniqueFileId");
  r.object.downloadUrl = x.extract<std::wstring>(L"downloadUrl");
  r.network.attackerNetworkAddress = x.extract<std::wstring>(L"attackerNetworkAddress");
  r.network.localNetworkAddress = x.extract<std::wstring>(L"localNetworkAddress");
  r.network.networkProtocol = x.extract<std::uint32_t>(L"networkProtocol");
  FillThreatObject(context, x, r.object);
  LogThreatRecord("ThreatsHandler: silent detect v1\r\n", r);
  return std::make_shared<tm::SilentDetect>(std::move(r));
}

ThreatMessagePtr MakeSilentDetectV2(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatDetectRecord r;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  if (r.verdictName == kCleanAmsiVerdict) {
    VELTA_BL_LOG(500) << "Threats Handler: [EPP] silent detect (version 2)[AMSI]";
    if (auto scan = MakeAmsiScan(context, x)) return scan;
  }
  r.detectTechnology = tm::kDetectTechnologySilent;
  r.object.downloaderUniqueFileId = x.extract<std::wstring>(L"downloaderUniqueFileId");
  r.object.downloadUrl = x.extract<std::wstring>(L"downloadUrl");
  r.network.attackerNetworkAddress = x.extract<std::wstring>(L"attackerEndpoint");
  r.network.localNetworkAddress = x.extract<std::wstring>(L"localEndpoint");
  r.network.networkProtocol = x.extract<std::uint32_t>(L"networkProtocol");
  FillThreatObject(context, x, r.object);
  if (r.object.processingMode == tm::kProcessingModeOnAmsiScan) FillAmsiInfo(x, r.amsiInfo);
  LogThreatRecord("Threats Handler: [EPP] silent detect (version 2)\r\n", r);
  return std::make_shared<tm::SilentDetect>(std::move(r));
}

ThreatMessagePtr MakeThreatProcessing(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatProcessingRecord r;
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.threatId = ReadThreatId(x);
  r.detectTechnology = tm::kDetectTechnologyDetect;
  r.objectAction = x.extract<std::uint64_t>(L"objectAction");
  FillThreatObject(context, x, r.object);
  LogThreatRecord("ThreatsHandler: threat processing\r\n", r);
  return std::make_shared<tm::ThreatProcessing>(std::move(r));
}

std::vector<ThreatMessagePtr> MakeIdsDetects(etw::extractor& x) {
  tm::ThreatRecord r;
  const bool silent = x.extract<bool>(L"isSilentDetect");
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.object.databaseTimestamp = x.extract<std::uint64_t>(L"databaseTimestamp");
  r.object.objectType = x.extract<std::uint32_t>(L"objectType");
  r.network.networkProtocol = x.extract<std::uint32_t>(L"networkProtocol");
  r.network.attackerNetworkAddress = x.extract<std::wstring>(L"attackerEndpoint");
  r.network.localNetworkAddress = x.extract<std::wstring>(L"localEndpoint");
  const std::uint32_t status = x.extract<std::uint32_t>(L"idsDetectStatus");
  r.network.localIPv4 = x.extract<std::wstring>(L"localIPv4");
  r.network.localIPv6 = x.extract<std::wstring>(L"localIPv6");
  r.network.localPort = x.extract<std::uint32_t>(L"localPort");
  r.network.attackerIPv4 = x.extract<std::wstring>(L"attackerIPv4");
  r.network.attackerIPv6 = x.extract<std::wstring>(L"attackerIPv6");
  r.network.attackerMac = x.extract<std::wstring>(L"attackerMac");
  r.network.attackerPort = x.extract<std::uint32_t>(L"attackerPort");
  const auto threat_id = ReadThreatId(x);
  r.detectTechnology = tm::kDetectTechnologyIds;
  r.object.processingMode = tm::kProcessingModeDefault;
  r.network.idsDetectStatus = status;
  if (!silent) r.threatId = threat_id;
  LogThreatRecord("ThreatsHandler: ids detect processing\r\n", r);
  return DetectShapes(silent, std::move(r), status);
}

std::vector<ThreatMessagePtr> MakeWebDetects(QueuedEventContext& context, etw::extractor& x) {
  tm::ThreatRecord r;
  const bool silent = x.extract<bool>(L"isSilentDetect");
  r.verdictName = x.extract<std::wstring>(L"verdictName");
  r.object.objectType = x.extract<std::uint32_t>(L"objectType");
  r.object.objectName = x.extract<std::wstring>(L"objectName");
  r.object.commandLine = x.extract<std::wstring>(L"commandLine");
  const std::uint32_t pid = x.extract<std::uint32_t>(L"nativePid");
  const std::uint64_t unique_pid = x.extract<std::uint64_t>(L"uniquePid");
  const std::uint32_t status = x.extract<std::uint32_t>(L"urlDetectStatus");
  r.threatId = ReadThreatId(x);
  const bool url = r.object.objectType == tm::kThreatObjectUrl;
  if (ThreatProcessPtr process = FindThreatProcess(context, unique_pid, pid)) {
    r.object.uniquePid = process->unique_pid();
    if (url) FillDownloader(*process, r.object);
  }
  if (url) r.object.downloadUrl = r.object.objectName;
  r.detectTechnology = tm::kDetectTechnologyWeb;
  r.object.nativePid = pid;
  r.object.processingMode = tm::kProcessingModeDefault;
  r.urlDetectStatus = status;
  LogThreatRecord("ThreatsHandler: wmuf detect processing\r\n", r);
  return DetectShapes(silent, std::move(r), status);
}

}  // namespace VELTA::BL
