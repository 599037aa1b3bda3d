/*
 * Writes a batch of events as one JSON document: an agent object followed by an events array that
 * also describes the images the events name. SerializeBatch lets each event call back through
 * Accept, and the callbacks write into a scratch buffer between MakeEventHeader and AppendEvent,
 * so an event that throws leaves no partial text in the document. An image is described only after
 * it has been claimed in the shared ImageReports. Claims gather in reported_ until
 * TakeReportedImages hands them over or the serializer releases them. The batch state has no lock,
 * so a serializer belongs to one thread at a time.
 */
#include "velta/orsa/serializer.h"

#include <cstring>
#include <exception>
#include <utility>

#include "platform/base/time.h"
#include "tool/system/system_version.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/orsa/certificate_chains.h"
#include "velta/orsa/serializer_internal.h"
#include "velta/registry_const_provider.h"

namespace VELTA::Messages::OrsaServer {

namespace convertor = system_audit::convertor;

namespace detail {

// The service's "bl" channel, taken once while the program loads, before any
// sink is added to it at run time: a later get_logger applies the logging
// configuration again and drops such sinks (the console's, a test's capture).
const logging::logger kBlChannel = logging::log_manager::default_manager().get_logger("bl");

const logging::logger& Log() {
  return kBlChannel;
}

// Event times count 100 ns units from 1970, while the file, signature and host times given to
// FileTimeText are FILETIME values counted from 1601. Mixing up the two helpers shifts a date by
// 369 years.
std::string EventTimeText(std::uint64_t time_stamp) {
  return convertor::unix_time_100ns_to_precise_string(static_cast<std::int64_t>(time_stamp));
}

std::string FileTimeText(std::uint64_t filetime) {
  return convertor::filetime_to_precise_string(filetime);
}

std::string IdentityText(const std::vector<std::uint8_t>& bytes) {
  return convertor::to_hex_string(bytes);
}

// The bytes are laid out as TOKEN_PRIVILEGES: a 4-byte count, then 12 bytes per entry with the low
// LUID half, the high half and the attributes. Null or fewer than 4 bytes still gives an empty
// array, so the key written by the caller gets its value.
void WritePrivileges(JsonWriter& writer, const std::uint8_t* data, std::size_t size,
                     bool signed_attributes) {
  writer.BeginArray();
  if (data && size >= 4) {
    const auto word = [data](std::size_t at) {
      std::uint32_t value;
      // Copied byte by byte because nothing here promises that the buffer is aligned for 32-bit
      // reads.
      std::memcpy(&value, data + at, sizeof value);
      return value;
    };
    // The count never reaches past the bytes there are.
    const std::size_t count = std::min<std::size_t>(word(0), (size - 4) / 12);
    // For example, 30 bytes that claim 5 entries give (30 - 4) / 12 = 2, so two are written and
    // the last 2 bytes are ignored.
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t at = 4 + i * 12;
      // A low half of 5 and a high half of 1 give 0x100000005.
      const std::uint64_t luid = (std::uint64_t{word(at + 4)} << 32) | word(at);
      const std::uint32_t attributes = word(at + 8);
      writer.BeginObject();
      writer.MemberInt("luid", static_cast<std::int64_t>(luid));
      // The sign shows only with the top bit set: 0x80000000 is written as -2147483648 here and as
      // 2147483648 in the other branch.
      if (signed_attributes) {
        writer.MemberInt("attributes", static_cast<std::int32_t>(attributes));
      } else {
        writer.MemberUInt("attributes", attributes);
      }
      writer.EndObject();
    }
  }
  writer.EndArray();
}

// Adds members to an object that is already open; the caller has begun it and must end it. The
// 64-bit ids are written as signed numbers, so one with its top bit set appears negative.
void WriteProcessIdentity(JsonWriter& writer, const system_audit::runtime_process_info& process) {
  writer.MemberInt("uniqueProcessId", static_cast<std::int64_t>(process.unique_pid()));
  writer.MemberInt("uniqueParentProcessId", static_cast<std::int64_t>(process.parent_unique_pid()));
  writer.MemberInt("systemProcessId", static_cast<std::int32_t>(process.pid()));
  writer.Member("commandLine", process.command_line());
  writer.MemberInt("logonSessionId", process.logon_id());
  writer.MemberInt("terminalSessionId", process.session_id());
  writer.MemberAscii("uniqueFileId", IdentityText(process.image_hash()));
  writer.MemberUInt("integrityLevel", static_cast<std::uint32_t>(process.integrity_level()));
  writer.Key("tokenPrivileges");
  WritePrivileges(writer, process.token_privileges(), process.token_privileges_size(), true);
}

}  // namespace detail

using namespace detail;

// The host time is taken once, so all documents of one serializer carry the same hostTimestamp.
Serializer::Serializer(std::shared_ptr<ImageReports> reports, HostFacts host)
    : reports_(std::move(reports)),
      host_(std::move(host)),
      host_timestamp_(platform::GetSystemTimeAsFileTime()) {
  const SystemVersionInfo version;
  os_name_ = winapi::os_version::to_string(version);
  os_version_ = winapi::os_version_string(version);
}

// Claims that nobody took are given back, since nothing shows that their descriptions went out.
Serializer::~Serializer() {
  if (!reported_.empty()) reports_->Release(reported_);
}

// An empty DN or address is left out instead of being written as an empty string. A localIpv4
// function in the host facts takes the place of the system lookup, and the address is asked for
// again on each call.
std::string Serializer::BuildAgentInfo() const {
  std::string text;
  JsonWriter writer(text);
  writer.BeginObject();
  writer.Member("hostName", host_.hostName);
  if (!host_.hostDn.empty()) writer.Member("hostDn", host_.hostDn);
  writer.MemberAscii("hostTimestamp", FileTimeText(host_timestamp_));
  writer.Member("version", RegistryConstProvider::GetDecoratedProductVersion());
  writer.MemberBool("selfDefenseState", host_.selfDefenseState);
  writer.Member("osName", os_name_);
  writer.Member("osVersion", os_version_);
  const std::wstring ip = host_.localIpv4 ? host_.localIpv4() : util::GetLocalIpv4Address();
  if (!ip.empty()) writer.Member("hostIp", ip);
  writer.EndObject();
  return text;
}

std::string Serializer::SerializeBatch(const EventBatch& batch) {
  // Claims left from an earlier call are released here, so a caller that wants to commit them must
  // call TakeReportedImages before it serializes the next batch.
  if (!reported_.empty()) reports_->Release(reported_);
  reported_.clear();
  std::string document = "{\"agent\":";
  document += BuildAgentInfo();
  document += ",\"events\":[";
  std::size_t count = 0;
  scratch_ = std::make_unique<Scratch>();
  for (const auto& event : batch) {
    if (!event) continue;
    // Clears what the previous event left, including the partial text of one that threw.
    scratch_->Reset();
    try {
      event->Accept(*this);
    } catch (const std::exception& e) {
      LOGGING_STREAM(Log(), 200) << "ORSA: event not serialized: type=" << event->TypeName()
                                 << ", error: " << e.what();
      // The descriptions behind these claims are lost with the scratch text, so the claims go back
      // at once and a later event can describe the images. The other events of the batch still go
      // out.
      reports_->Release(scratch_->claims);
      continue;
    }
    if (scratch_->events > 0) {
      if (count > 0) document.push_back(',');
      // One event may add several objects. The copy leaves out the first character of the scratch
      // text, and the comma between two events is decided above: events that add 2 and then 1
      // objects move count from 0 to 2 to 3 and get a single comma between them.
      document.append(scratch_->text, 1, std::string::npos);
      count += scratch_->events;
      reported_.insert(reported_.end(), scratch_->claims.begin(), scratch_->claims.end());
    }
  }
  scratch_.reset();
  // An agent object without events is not worth a document, so the empty string tells the caller
  // that there is nothing to send. The second pass over the batch only collects type names for the
  // log.
  if (count == 0) {
    std::string types;
    for (const auto& event : batch) {
      if (!event) continue;
      if (!types.empty()) types.push_back(',');
      types += event->TypeName();
    }
    LOGGING_STREAM(Log(), 300) << "List message were not serialized for OrsaServer: types=["
                               << types << "]";
    return std::string();
  }
  document += "]}";
  return document;
}

ReportedImages Serializer::TakeReportedImages() {
  // The exchange empties reported_, so neither the destructor nor the next SerializeBatch releases
  // claims that now belong to the caller.
  return ReportedImages(reports_, std::exchange(reported_, {}));
}

// Leaves the object open: the caller adds its members and must finish with AppendEvent. The
// returned writer lives in scratch_ and is valid only while SerializeBatch runs.
JsonWriter& Serializer::MakeEventHeader(std::uint32_t version, std::uint64_t time_stamp,
                                        std::int32_t type) {
  JsonWriter& writer = scratch_->writer;
  writer.BeginObject();
  writer.MemberAscii("messageTimestamp", EventTimeText(time_stamp));
  writer.MemberUInt("version", version);
  writer.MemberInt("messageType", type);
  return writer;
}

void Serializer::AppendEvent() {
  scratch_->writer.EndObject();
  // Counted only once the object is closed; SerializeBatch drops the text of an event whose count
  // stays 0.
  ++scratch_->events;
}

void Serializer::MakeFileEvent(std::uint64_t time_stamp, const system_audit::image_info& record) {
  JsonWriter& writer = MakeEventHeader(1, time_stamp, 1);
  writer.MemberAscii("uniqueFileId", IdentityText(record.image_hash()));
  const std::uint32_t flags = record.pe_type();
  std::int32_t file_type = 4;
  // The order of the tests decides: 0x3000 gives 5 because 0x2000 is checked first, while 0x1000
  // or 0x10000 without it gives 2. Zero gives 1, and other flags, such as 0x2 alone, keep 4.
  if (flags == 0) {
    file_type = 1;
  } else if (flags & 0x2000) {
    file_type = 5;
  } else if (flags & (0x1000 | 0x10000)) {
    file_type = 2;
  }
  writer.MemberInt("fileType", file_type);
  writer.Member("imagePath", record.file_path());
  writer.MemberUInt("fileSize", record.file_size());
  writer.MemberInt("fileAttributes", static_cast<std::int32_t>(record.file_attributes()));
  writer.MemberAscii("creationTime", FileTimeText(record.creation_time()));
  writer.MemberAscii("lastWriteTime", FileTimeText(record.last_write_time()));
  writer.Member("productName", record.product_name());
  // The version text of the file is preferred, and the numeric version is formatted only when that
  // text is empty. The file version below follows the same rule.
  const std::wstring product_version = record.product_version_string();
  if (!product_version.empty()) {
    writer.Member("productVersion", product_version);
  } else {
    writer.MemberAscii("productVersion", convertor::version_to_string(record.product_version()));
  }
  writer.Member("productVendor", record.vendor_name());
  writer.Member("fileDescription", record.file_description());
  const std::wstring file_version = record.file_version_string();
  if (!file_version.empty()) {
    writer.Member("fileVersion", file_version);
  } else {
    writer.MemberAscii("fileVersion", convertor::version_to_string(record.file_version()));
  }
  const auto& md5 = record.image_hash_md5();
  // A missing hash is written as zeros of the usual length, 32 digits for MD5 and 64 for SHA-256,
  // so the field keeps its width.
  writer.MemberAscii("md5", md5.empty() ? std::string(32, '0') : IdentityText(md5));
  const auto& sha256 = record.image_hash_sha256();
  writer.MemberAscii("sha256", sha256.empty() ? std::string(64, '0') : IdentityText(sha256));
  writer.MemberBool("signatureCheckResult", (record.sigflags() & 0x4) != 0);
  writer.MemberAscii("signatureTimestamp", FileTimeText(record.signature_time()));
  writer.Key("certificateChains");
  // Remembers the last usable chain only: texts A, A, B, A are converted, reused, converted and
  // converted again. The chain_valid_ test matters at the start, when the empty chain_text_ would
  // match an image without chains although nothing has been converted yet.
  if (!chain_valid_ || chain_text_ != record.certificate_chains()) {
    chain_json_.clear();
    JsonWriter chain_writer(chain_json_);
    const ChainOutcome chains = WriteCertificateChains(chain_writer, record.certificate_chains());
    if (chains == ChainOutcome::kBadChainType || chains == ChainOutcome::kTooLarge) {
      LOGGING_STREAM(Log(), 300) << "ORSA: certificate chains of image "
                                 << IdentityText(record.image_hash()) << " not sent: "
                                 << (chains == ChainOutcome::kTooLarge
                                         ? "text too large or too deep"
                                         : "bad chainType");
    }
    // Only usable chains are kept: a bad text is logged for every image.
    chain_valid_ = chains == ChainOutcome::kWritten || chains == ChainOutcome::kNoChains;
    if (chain_valid_) chain_text_ = record.certificate_chains();
  }
  // Inserted without escaping, so chain_json_ has to hold one complete JSON value whatever the
  // outcome was.
  writer.Raw(chain_json_);
  writer.MemberUInt("transferZoneId", static_cast<std::uint32_t>(record.zone_id()));
  if (!record.original_file_name().empty())
    writer.Member("originalFileName", record.original_file_name());
  AppendEvent();
}

void Serializer::MakeProcessEvent(std::uint64_t time_stamp,
                                  const system_audit::runtime_process_info& process) {
  JsonWriter& writer = MakeEventHeader(1, time_stamp, 3);
  WriteProcessIdentity(writer, process);
  // Only bit 22 of the flags counts: 0x00400000 gives 1, and the mask removes everything above it.
  writer.MemberInt("processState", static_cast<std::int32_t>((process.process_flags() >> 22) & 1));
  writer.Key("interpretedFileIdList");
  writer.BeginArray();
  for (const auto& file : process.interpreted_files())
    writer.Utf8String(IdentityText(file.image_hash()));
  writer.EndArray();
  AppendEvent();
}

// Returns true only if a description was written. An image already marked as sent, or whose claim
// is refused, adds nothing to the event's text.
bool Serializer::ReportImageOnce(std::uint64_t time_stamp, const system_audit::image_info& record) {
  if (record.sent()) return false;
  if (!reports_->Claim(record)) return false;
  // Noted before the description is written: if MakeFileEvent throws, SerializeBatch finds the
  // claim in the scratch list and releases it.
  scratch_->claims.push_back(record.image_hash());
  MakeFileEvent(time_stamp, record);
  return true;
}

// Prefers the stored record to the one the event carries. The early test spares the store lookup
// for images that are already reported.
void Serializer::ReportStoredImage(std::uint64_t time_stamp,
                                   const system_audit::image_info& carried,
                                   const std::wstring& path, const char* missing) {
  if (reports_->IsReported(carried.image_hash())) return;
  system_audit::image_info stored;
  if (reports_->store().Find(carried.image_hash(), stored)) {
    ReportImageOnce(time_stamp, stored);
    return;
  }
  std::string name;
  AppendUtf8(name, path);
  LOGGING_STREAM(Log(), 300) << missing << name << ", id = " << IdentityText(carried.image_hash());
  // With no stored record the event's own copy is described, so the server still learns of the
  // image, though perhaps with fewer details.
  ReportImageOnce(time_stamp, carried);
}

// Events that give no text are left out, so the result can be shorter than the batch. Each
// document keeps the plain pointer of its event and must not be used after the batch has let that
// event go.
std::vector<EventDocument> SerializeEach(std::shared_ptr<ImageReports> reports, HostFacts host,
                                         const EventBatch& batch) {
  Serializer serializer(std::move(reports), std::move(host));
  std::vector<EventDocument> documents;
  documents.reserve(batch.size());
  for (const auto& event : batch) {
    if (!event) continue;
    // The claims are not taken here, so the next call or the end of the serializer releases them:
    // these documents do not make an image count as told, and two of them can describe the same
    // one.
    std::string text = serializer.SerializeBatch({event});
    if (!text.empty()) documents.push_back({std::move(text), event.get()});
  }
  return documents;
}

}  // namespace VELTA::Messages::OrsaServer
