// The builders of the product's behaviour events 100 to 109 and the
// auxiliary URL request of a detect result.
#include <sstream>
#include <stdexcept>
#include <utility>

#include "component/process/threats_maps.h"
#include "platform/base/text.h"
#include "tool/system_audit/logger.h"
#include "velta/detail/settings_log.h"
#include "velta/handlers/threat_builders.h"
#include "velta/handlers/threat_properties.h"

namespace VELTA::BL {

namespace {

namespace hx = VELTA::Messages;

// "threatId" is required here: its first 16 bytes. A shorter value would be
// read past its end, so it fails the event.
hx::ThreatId HxThreatId(etw::extractor& x) {
  // A value longer than 16 bytes is accepted and cut. One of 8 bytes raises "Property 'threatId'
  // has 8 bytes, 16 expected", and the builder that called this returns no message.
  const auto bytes = ThreatBytes(x, L"threatId");
  if (auto id = ThreatIdOf(bytes)) return *id;
  throw std::runtime_error("Property 'threatId' has " + std::to_string(bytes.size()) +
                           " bytes, 16 expected");
}

// The log streams are narrow, so wide paths, URLs and command lines are converted to UTF-8 before
// they are written.
std::string HxText(const std::wstring& text) {
  return platform::WideToUtf8(text);
}

// Lets a builder skip assembling its text in an ostringstream, with all the UTF-8 and hex
// conversions, when level 500 is off.
bool HxLogEnabled() {
  return logging::log_manager::enabled() && detail::SettingsLogger().enabled(500);
}

// The process part of events 100, 108 and 109, "processId" to "ownerSID".
void ReadHxProcess(etw::extractor& x, hx::HXProcessCreateRecord& r) {
  // Covers only the properties the three events share. The caller fills threatId itself, before or
  // after this call, since nothing here touches it; trustedStatus is read by MakeHxProcessCreate
  // alone and otherwise keeps the record's default.
  r.processId = x.extract<std::uint32_t>(L"processId");
  r.uniqueProcessId = x.extract<std::uint64_t>(L"uniqueProcessId");
  r.parentProcessId = x.extract<std::uint32_t>(L"parentProcessId");
  r.uniqueParentProcessId = x.extract<std::uint64_t>(L"uniqueParentProcessId");
  // startTime, creationTime and modificationTime are extracted here as plain 64-bit integers,
  // whereas the other builders read their times through ThreatFileTime.
  r.startTime = x.extract<std::uint64_t>(L"startTime");
  r.commandLine = x.extract<std::wstring>(L"commandLine");
  r.sessionId = x.extract<std::uint32_t>(L"sessionId");
  r.logonSessionId = x.extract<std::uint64_t>(L"logonSessionId");
  r.integrityLevel = x.extract<std::uint32_t>(L"integrityLevel");
  r.userSID = ThreatBytes(x, L"userSID");
  r.fileName = x.extract<std::wstring>(L"fileName");
  r.md5 = x.extract<std::string>(L"md5");
  r.sha256 = x.extract<std::string>(L"sha256");
  r.fileSize = x.extract<std::uint64_t>(L"fileSize");
  r.creationTime = x.extract<std::uint64_t>(L"creationTime");
  r.modificationTime = x.extract<std::uint64_t>(L"modificationTime");
  r.ownerSID = ThreatBytes(x, L"ownerSID");
}

// Appends to a stream the caller has already begun, so each event can put its own prefix before
// the process text and add fields after it. The threat id is printed too, so r.threatId must be
// set before the call.
void LogHxProcess(std::ostringstream& out, const hx::HXProcessCreateRecord& r) {
  out << "PID = " << r.processId << ", UPID = " << r.uniqueProcessId
      << ", parent PID = " << r.parentProcessId << ", parent UPID = " << r.uniqueParentProcessId
      << ", start time = " << r.startTime << ", command line = " << HxText(r.commandLine)
      << ", session = " << r.sessionId << ", logon session = " << r.logonSessionId
      << ", integrity = " << r.integrityLevel
      << ", user SID = " << system_audit::lower_hex(r.userSID) << ", file = " << HxText(r.fileName)
      << ", md5 = " << r.md5 << ", sha256 = " << r.sha256 << ", size = " << r.fileSize
      << ", owner SID = " << system_audit::lower_hex(r.ownerSID)
      << ", threat id = " << ThreatKey(r.threatId);
}

// `evicted` holds the key of the entry that was dropped to make room, and stays empty when nothing
// was dropped, in which case no line is logged.
void NoteEviction(const std::optional<std::string>& evicted, const char* table) {
  if (!evicted) return;
  VELTA_BL_LOG(300) << "Threats Handler: " << table
                    << " table full, oldest threat dropped, threat id = " << *evicted;
}

}  // namespace

// Besides building the message, this remembers the process's hashes under the threat's key, where
// MakeAuxiliaryUrlRequest later looks for them.
ThreatMessagePtr MakeHxProcessCreate(etw::extractor& x, ThreatsHandlerMaps& maps) {
  hx::HXProcessCreateRecord r;
  ReadHxProcess(x, r);
  r.trustedStatus = x.extract<std::uint32_t>(L"trustedStatus");
  // Read before the log and the table are touched, so an event with a short threat id leaves no
  // trace in either.
  r.threatId = HxThreatId(x);
  if (HxLogEnabled()) {
    std::ostringstream out;
    out << "Threats Handler: [EPP] process create: ";
    LogHxProcess(out, r);
    out << ", trusted status = " << r.trustedStatus;
    VELTA_BL_LOG(500) << out.str();
  }
  // One threat can collect several images: each event appends an entry and repeated process ids
  // are not merged. The hashes are copied here, which has to happen before r is moved into the
  // message below.
  std::optional<std::string> evicted;
  maps.images.Entry(ThreatKey(r.threatId), &evicted)
      .push_back({r.uniqueProcessId, r.md5, r.sha256});
  NoteEviction(evicted, "process images");
  return std::make_shared<hx::HXProcessCreate>(std::move(r));
}

// Reads one file operation with the file it acted on and a second, target file. The target
// properties are extracted for every operation type and go into the record as they come, even when
// they are empty.
ThreatMessagePtr MakeHxFileOperation(etw::extractor& x) {
  hx::HXFileOperationRecord r;
  r.processId = x.extract<std::uint32_t>(L"processId");
  r.uniqueProcessId = x.extract<std::uint64_t>(L"uniqueProcessId");
  r.operationTime = ThreatFileTime(x, L"operationTime");
  r.operationType = x.extract<std::uint32_t>(L"operationType");
  r.fileName = x.extract<std::wstring>(L"fileName");
  r.creationTime = ThreatFileTime(x, L"creationTime");
  r.changeTime = ThreatFileTime(x, L"changeTime");
  r.fileSize = x.extract<std::uint64_t>(L"fileSize");
  r.md5 = x.extract<std::string>(L"md5");
  r.sha256 = x.extract<std::string>(L"sha256");
  r.targetFileName = x.extract<std::wstring>(L"targetFileName");
  r.targetFileSize = x.extract<std::uint64_t>(L"targetFileSize");
  r.targetMd5 = x.extract<std::string>(L"targetMd5");
  r.targetSha256 = x.extract<std::string>(L"targetSha256");
  r.threatId = HxThreatId(x);
  if (HxLogEnabled()) {
    std::ostringstream out;
    out << "Threats Handler: [EPP] file operation = " << r.operationType
        << ": PID = " << r.processId << ", UPID = " << r.uniqueProcessId
        << ", time = " << r.operationTime << ", file = " << HxText(r.fileName)
        << ", size = " << r.fileSize << ", md5 = " << r.md5 << ", sha256 = " << r.sha256;
    // An empty target name means there is no second file worth showing, so the bracketed part is
    // left out of the log; the record still carries the target fields.
    if (!r.targetFileName.empty())
      out << " [new: file = " << HxText(r.targetFileName) << ", size = " << r.targetFileSize
          << ", md5 = " << r.targetMd5 << ", sha256 = " << r.targetSha256 << "]";
    out << ", threat id = " << ThreatKey(r.threatId);
    VELTA_BL_LOG(500) << out.str();
  }
  return std::make_shared<hx::HXFileOperation>(std::move(r));
}

// Describes two processes side by side, the caller and the target, each with its ids, session,
// user SID, image path and creation time. The threat id comes last, and since HxThreatId throws on
// a short value, a rejected event produces neither the log line nor a message.
ThreatMessagePtr MakeHxCodeInject(etw::extractor& x) {
  hx::HXCodeInjectRecord r;
  r.callingProcessId = x.extract<std::uint32_t>(L"callingProcessId");
  r.callingUniqueProcessId = x.extract<std::uint64_t>(L"callingUniqueProcessId");
  r.targetProcessId = x.extract<std::uint32_t>(L"targetProcessId");
  r.targetUniqueProcessId = x.extract<std::uint64_t>(L"targetUniqueProcessId");
  r.operationTime = ThreatFileTime(x, L"operationTime");
  r.injectionType = x.extract<std::uint32_t>(L"injectionType");
  r.callingSessionId = x.extract<std::uint32_t>(L"callingSessionId");
  r.callingProcessUserSID = ThreatBytes(x, L"callingProcessUserSID");
  r.callingProcessImagePath = x.extract<std::wstring>(L"callingProcessImagePath");
  r.callingProcessCreateTime = ThreatFileTime(x, L"callingProcessCreateTime");
  r.targetSessionId = x.extract<std::uint32_t>(L"targetSessionId");
  r.targetProcessUserSID = ThreatBytes(x, L"targetProcessUserSID");
  r.targetProcessImagePath = x.extract<std::wstring>(L"targetProcessImagePath");
  r.targetProcessCreateTime = ThreatFileTime(x, L"targetProcessCreateTime");
  r.threatId = HxThreatId(x);
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] code inject: PID = " << r.callingProcessId
                    << ", UPID = " << r.callingUniqueProcessId
                    << ", SID = " << system_audit::lower_hex(r.callingProcessUserSID)
                    << ", image = " << HxText(r.callingProcessImagePath)
                    << ", type = " << r.injectionType << ", target PID = " << r.targetProcessId
                    << ", target UPID = " << r.targetUniqueProcessId
                    << ", target SID = " << system_audit::lower_hex(r.targetProcessUserSID)
                    << ", target image = " << HxText(r.targetProcessImagePath)
                    << ", threat id = " << ThreatKey(r.threatId);
  // The record is moved into the message, so the log line above has to be written first, while the
  // strings and SIDs are still in r.
  return std::make_shared<hx::HXCodeInject>(std::move(r));
}

ThreatMessagePtr MakeHxRegistryOperation(etw::extractor& x) {
  hx::HXRegistryOperationRecord r;
  r.processId = x.extract<std::uint32_t>(L"processId");
  r.uniqueProcessId = x.extract<std::uint64_t>(L"uniqueProcessId");
  r.operationTime = ThreatFileTime(x, L"operationTime");
  r.regKeyPath = x.extract<std::wstring>(L"regKeyPath");
  r.regValueName = x.extract<std::wstring>(L"regValueName");
  // Extracted as 16 bits, unlike the 32-bit operationType of MakeHxFileOperation, so the two reads
  // are not interchangeable.
  r.operationType = x.extract<std::uint16_t>(L"operationType");
  r.newValueType = x.extract<std::uint16_t>(L"newValueType");
  // Kept as raw bytes, with newValueType beside it to tell a reader how to interpret them. The log
  // shows them in hex for the same reason: nothing here assumes the data is text.
  r.newValue = ThreatBytes(x, L"newValue");
  r.threatId = HxThreatId(x);
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] registry operation = " << r.operationType
                    << ": PID = " << r.processId << ", UPID = " << r.uniqueProcessId
                    << ", key = " << HxText(r.regKeyPath) << ", value = " << HxText(r.regValueName)
                    << ", type = " << r.newValueType
                    << ", data = " << system_audit::lower_hex(r.newValue)
                    << ", threat id = " << ThreatKey(r.threatId);
  return std::make_shared<hx::HXRegistryOperation>(std::move(r));
}

// Fills the whole request from a single event. MakeAuxiliaryUrlRequest produces the same message
// type but has only the time, process id, URL, hashes and threat id to offer. Referrer, user
// agent, file size and file times go into the message but not into the log line.
ThreatMessagePtr MakeHxUrlRequest(etw::extractor& x) {
  hx::HXURLRequestRecord r;
  r.processId = x.extract<std::uint32_t>(L"processId");
  r.uniqueProcessId = x.extract<std::uint64_t>(L"uniqueProcessId");
  r.requestTime = ThreatFileTime(x, L"requestTime");
  r.url = x.extract<std::wstring>(L"url");
  r.referrer = x.extract<std::wstring>(L"referrer");
  r.userAgent = x.extract<std::wstring>(L"userAgent");
  r.method = x.extract<std::wstring>(L"method");
  r.fileName = x.extract<std::wstring>(L"fileName");
  r.creationTime = ThreatFileTime(x, L"creationTime");
  r.changeTime = ThreatFileTime(x, L"changeTime");
  r.fileSize = x.extract<std::uint64_t>(L"fileSize");
  r.md5 = x.extract<std::string>(L"md5");
  r.sha256 = x.extract<std::string>(L"sha256");
  r.threatId = HxThreatId(x);
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] URL request/response: PID = " << r.processId
                    << ", UPID = " << r.uniqueProcessId << ", URL = " << HxText(r.url)
                    << ", method = " << HxText(r.method) << ", file = " << HxText(r.fileName)
                    << ", md5 = " << r.md5 << ", sha256 = " << r.sha256
                    << ", threat id = " << ThreatKey(r.threatId);
  return std::make_shared<hx::HXURLRequest>(std::move(r));
}

// The IPv6 and IPv4 forms of both addresses are read whatever the version fields say, so a
// consumer has to look at sourceIpVersion and destinationIpVersion to choose the form that
// applies. The values are passed on as extracted, with no byte order conversion here. The log line
// names the ports but not the addresses.
ThreatMessagePtr MakeHxConnectionOperation(etw::extractor& x) {
  hx::HXConnectionOperationRecord r;
  r.processId = x.extract<std::uint32_t>(L"processId");
  r.uniqueProcessId = x.extract<std::uint64_t>(L"uniqueProcessId");
  r.requestTime = ThreatFileTime(x, L"requestTime");
  r.protocol = x.extract<std::uint32_t>(L"protocol");
  r.sourceIpVersion = x.extract<std::uint8_t>(L"sourceIpVersion");
  r.sourceIPv6 = ThreatBytes(x, L"sourceIPv6");
  r.sourceIPv4 = x.extract<std::uint32_t>(L"sourceIPv4");
  r.sourcePort = x.extract<std::uint32_t>(L"sourcePort");
  r.destinationIpVersion = x.extract<std::uint8_t>(L"destinationIpVersion");
  r.destinationIPv6 = ThreatBytes(x, L"destinationIPv6");
  r.destinationIPv4 = x.extract<std::uint32_t>(L"destinationIPv4");
  r.destinationPort = x.extract<std::uint32_t>(L"destinationPort");
  r.threatId = HxThreatId(x);
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] connection: PID = " << r.processId
                    << ", UPID = " << r.uniqueProcessId << ", protocol = " << r.protocol
                    << ", source port = " << r.sourcePort
                    << ", destination port = " << r.destinationPort
                    << ", threat id = " << ThreatKey(r.threatId);
  return std::make_shared<hx::HXConnectionOperation>(std::move(r));
}

ThreatMessagePtr MakeHxEmailTransmission(etw::extractor& x) {
  const std::uint32_t pid = x.extract<std::uint32_t>(L"processId");
  const std::uint64_t upid = x.extract<std::uint64_t>(L"uniqueProcessId");
  const std::wstring from = x.extract<std::wstring>(L"mailFrom");
  const std::wstring to = x.extract<std::wstring>(L"mailTo");
  const std::uint64_t time = ThreatFileTime(x, L"transmissionTime");
  const std::wstring file = x.extract<std::wstring>(L"fileName");
  ThreatFileTime(x, L"creationTime");
  ThreatFileTime(x, L"changeTime");
  const std::uint64_t size = x.extract<std::uint64_t>(L"fileSize");
  const std::string md5 = x.extract<std::string>(L"md5");
  const std::string sha256 = x.extract<std::string>(L"sha256");
  const hx::ThreatId id = HxThreatId(x);
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] email transmission: PID = " << pid
                    << ", UPID = " << upid << ", from = " << HxText(from) << ", to = " << HxText(to)
                    << ", time = " << time << ", file = " << HxText(file) << ", size = " << size
                    << ", md5 = " << md5 << ", sha256 = " << sha256
                    << ", threat id = " << ThreatKey(id);
  throw std::runtime_error("not implemented");
}

// The resulting message is a process creation record of the downloader, not of the investigated
// process. The investigated id, URL, referrer, user agent, method and operation time appear only
// in the log line.
ThreatMessagePtr MakeHxWebDownload(etw::extractor& x) {
  const std::uint64_t investigated = x.extract<std::uint64_t>(L"investigatedUniqueProcessId");
  const std::wstring url = x.extract<std::wstring>(L"url");
  const std::wstring referrer = x.extract<std::wstring>(L"referrer");
  const std::wstring agent = x.extract<std::wstring>(L"userAgent");
  const std::wstring method = x.extract<std::wstring>(L"method");
  const std::uint64_t time = ThreatFileTime(x, L"operationTime");
  hx::HXProcessCreateRecord r;
  r.threatId = HxThreatId(x);
  ReadHxProcess(x, r);
  if (HxLogEnabled()) {
    std::ostringstream out;
    out << "Threats Handler: [EPP] image WEB download: UPID = " << investigated
        << ", URL = " << HxText(url) << ", referrer = " << HxText(referrer)
        << ", user agent = " << HxText(agent) << ", method = " << HxText(method)
        << ", time = " << time << ", downloader: ";
    LogHxProcess(out, r);
    VELTA_BL_LOG(500) << out.str();
  }
  return std::make_shared<hx::HXProcessCreate>(std::move(r));
}

// Returns the downloader as a process creation record and keeps the mail details as a download
// context under the threat's key. The context is what later allows MakeAuxiliaryUrlRequest to
// build a request for the same threat.
ThreatMessagePtr MakeHxEmailDownload(etw::extractor& x, ThreatsHandlerMaps& maps) {
  ThreatDownloadContext context;
  context.investigatedUniqueProcessId = x.extract<std::uint64_t>(L"investigatedUniqueProcessId");
  context.source = x.extract<std::wstring>(L"mailFrom");
  context.recipient = x.extract<std::wstring>(L"mailTo");
  context.operationTime = ThreatFileTime(x, L"operationTime");
  hx::HXProcessCreateRecord r;
  r.threatId = HxThreatId(x);
  ReadHxProcess(x, r);
  // Two process ids are kept apart: the downloader becomes the process of the auxiliary request,
  // while the investigated one only selects which stored image supplies the hashes.
  context.downloaderUniqueProcessId = r.uniqueProcessId;
  if (HxLogEnabled()) {
    std::ostringstream out;
    out << "Threats Handler: [EPP] image email download: UPID = "
        << context.investigatedUniqueProcessId << ", from = " << HxText(context.source)
        << ", to = " << HxText(context.recipient) << ", time = " << context.operationTime
        << ", downloader: ";
    LogHxProcess(out, r);
    VELTA_BL_LOG(500) << out.str();
  }
  std::optional<std::string> evicted;
  // Assignment replaces any earlier context of the same threat, so the last event wins, whereas
  // the images table accumulates. The context is moved away here, so the log above has to read it
  // first.
  maps.downloads.Entry(ThreatKey(r.threatId), &evicted) = std::move(context);
  NoteEviction(evicted, "download contexts");
  return std::make_shared<hx::HXProcessCreate>(std::move(r));
}

// Joins what earlier events stored with a detect result. Suppose a process creation stored id 7
// with md5 A, and an email download stored investigated id 7 and downloader id 3 under the same
// threat. The request then has process id 3, the sender as its URL and md5 A. Without a threat id
// or a stored context the result is null, so callers must check it.
std::shared_ptr<hx::HXURLRequest> MakeAuxiliaryUrlRequest(const hx::ThreatDetectResult& result,
                                                          ThreatsHandlerMaps& maps) {
  const auto& detect = result.record();
  if (!detect.threatId) return nullptr;
  const std::string key = ThreatKey(*detect.threatId);
  const ThreatDownloadContext* context = maps.downloads.find(key);
  if (!context) return nullptr;
  hx::HXURLRequestRecord r;
  r.threatId = *detect.threatId;
  r.requestTime = context->operationTime;
  r.uniqueProcessId = context->downloaderUniqueProcessId;
  // The context's source is the mailFrom value stored by MakeHxEmailDownload, so the URL field
  // carries a sender here.
  r.url = context->source;
  bool matched = false;
  if (const auto* images = maps.images.find(key)) {
    for (const ThreatProcessImage& image : *images) {
      // Other processes of the same threat may be in the list; the first entry with the
      // investigated id is used and later duplicates are ignored.
      if (image.uniqueProcessId != context->investigatedUniqueProcessId) continue;
      r.md5 = image.md5;
      r.sha256 = image.sha256;
      matched = true;
      break;
    }
    // The images are dropped once a result has used the list, whether or not one matched. The
    // hashes were copied into r before this, and `images` must not be used after it. The context
    // lives in the other table and stays valid for the rest of the function.
    maps.images.erase(key);
  }
  // With no stored image for the investigated process, the detected object's own hashes stand in.
  // Each is optional separately, and a missing one becomes an empty string.
  if (!matched) {
    r.md5 = detect.object.md5.value_or(std::string());
    r.sha256 = detect.object.sha256.value_or(std::string());
  }
  VELTA_BL_LOG(500) << "Threats Handler: [EPP] URL request/response [auxiliary]: UPID = "
                    << r.uniqueProcessId << ", URL = " << HxText(r.url)
                    << ", timestamp = " << r.requestTime << ", [payload: md5 = " << r.md5
                    << ", sha256 = " << r.sha256 << "]"
                    << ", threat id = " << key;
  return std::make_shared<hx::HXURLRequest>(std::move(r));
}

}  // namespace VELTA::BL
