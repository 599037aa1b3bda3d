// Plain records handed to the cloud-client components, with the descriptor
// tables by which those components serialize and read them. Generated from the
// record list; edit both together.
#pragma once

#include <cstdint>

#include "component/ozu/memory.h"
#include "component/ozu/serialization.h"

namespace qel::sandbox {
// Shares the kName "FileInfo" with updater::FileInfo, so the name alone does not tell the two
// apart; kTypeId does, with 0xE1128C42 here and 0x224BC44F there.
struct FileInfo {
  // Held per type and not per object, so it adds nothing to the size of a record, and code reaches
  // it only through the static type.
  static constexpr std::uint32_t kTypeId = 0xE1128C42;
  static constexpr const char* kName = "FileInfo";
  // Declared without a bound: a source file has to define the table. Where only this declaration
  // is visible the array type is incomplete, so sizeof and a range-based loop over it do not
  // compile.
  static const ozu::SerFieldDescriptor kFields[];
  // Sixteen raw bytes, the length of an MD5 digest, and not its 32-digit hexadecimal text. A
  // digest that was never filled in stays all zero, and no flag in the record tells that state
  // apart.
  std::uint8_t md5[16] = {};
};
}  // namespace qel::sandbox

namespace qel::sandbox {
// Names FileInfo as an element type, so that record has to stay above this one.
struct HealthStat {
  static constexpr std::uint32_t kTypeId = 0x5A54C8D6;
  static constexpr const char* kName = "HealthStat";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::vector_t<qel::sandbox::FileInfo> fileInfos;
  ozu::types::vector_t<ozu::types::wstring_t> errors;
  ozu::types::wstring_t vmId;
  // Stays 0 until someone sets it. The plain integer fixes neither epoch nor unit, so writer and
  // reader have to agree on both.
  std::uint64_t lastBaseUpdateDate = 0;
};
}  // namespace qel::sandbox

namespace qel::stat {
struct RawDataStatistics {
  static constexpr std::uint32_t kTypeId = 0xAC21AE71;
  static constexpr const char* kName = "RawDataStatistics";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint8_t fileMD5[16] = {};
  // A counted byte vector: the data may hold zero bytes, and its length comes from the vector and
  // not from a separate member.
  ozu::types::vector_t<std::uint8_t> rawData;
  ozu::types::wstring_t fileThreat;
  // Kept in 32 bits although the name suggests a yes or no. The silent member of the two heuristic
  // anti-phishing records is a bool, so the two differ in layout.
  std::uint32_t fileThreatIsSilent = 0;
  std::uint64_t baseRecordId = 0;
  std::uint32_t baseRecordRevision = 0;
  std::uint32_t baseRecordType = 0;
  std::uint8_t fileSHA256[32] = {};
};
}  // namespace qel::stat

namespace qel::stat {
// Wraps a whole RawDataStatistics by value, so source keeps its own type id and table and the date
// stands beside it. The FA records further down take the other way: they derive and add no
// members.
struct ProtoRawDataStatistics {
  static constexpr std::uint32_t kTypeId = 0x45807187;
  static constexpr const char* kName = "ProtoRawDataStatistics";
  static const ozu::SerFieldDescriptor kFields[];
  qel::stat::RawDataStatistics source;
  std::uint64_t AVBasesDate = 0;
};
}  // namespace qel::stat

namespace updater {
// Text is string_t in this namespace but wstring_t in the sandbox records, so moving text between
// them needs a conversion.
struct FileInfo {
  static constexpr std::uint32_t kTypeId = 0x224BC44F;
  static constexpr const char* kName = "FileInfo";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::string_t filename;
  ozu::types::string_t path;
  std::uint32_t status = 0;
  ozu::types::string_t apply_reaction;
  std::uint64_t apply_period = 0;
  std::uint32_t file_type = 0;
  ozu::types::string_t fix_name;
};
}  // namespace updater

namespace updater {
// component and release_date stand once for the whole list, while status and the apply members are
// kept per entry in files.
struct UpdateInfo {
  static constexpr std::uint32_t kTypeId = 0x996CD465;
  static constexpr const char* kName = "UpdateInfo";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::vector_t<updater::FileInfo> files;
  ozu::types::string_t component;
  std::uint64_t release_date = 0;
};
}  // namespace updater

namespace qel_threat_stat {
// Embedded by value in the Qel detect records, in QelIdsEventInfo and in cAntiPhishingStatBase. A
// member added here therefore changes the layout of all of them, and of the records derived from
// them.
struct verdict_info_t {
  static constexpr std::uint32_t kTypeId = 0x7359C185;
  static constexpr const char* kName = "verdict_info_t";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint64_t base_rec_id = 0;
  std::uint32_t base_rec_revision = 0;
  std::uint32_t base_rec_type = 0;
  std::uint64_t last_base_update_time = 0;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The two heuristic anti-phishing records do not use this header: their hdr is a
// cWtbStatsCommonHdr, so they carry os_version and os_sp as members of their own.
struct CommonHeader {
  static constexpr std::uint32_t kTypeId = 0x26B69AC2;
  static constexpr const char* kName = "CommonHeader";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::wstring_t os_version;
  ozu::types::wstring_t os_sp;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// A member added here reaches QelOasDetectInfoFA through inheritance, but that record has a
// kFields table of its own, so both tables need the new entry.
struct QelOasDetectInfo {
  static constexpr std::uint32_t kTypeId = 0xA774E39A;
  static constexpr const char* kName = "QelOasDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  ozu::types::string_t object_name;
  ozu::types::string_t object_base_path;
  std::uint8_t object_path_template = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  std::uint32_t file_type_ex = 0;
  // Room for the 32 bytes of a SHA-256 digest; the 48 bytes of SHA-384 or the 64 of SHA-512 would
  // not fit.
  std::uint8_t object_sha2[32] = {};
  std::uint8_t detect_flags = 0;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The same structure as QelOasDetectInfo, under another type id.
struct QelOasDetectInfoFA : qel_threat_stat::QelOasDetectInfo {
  // Hides the id of the base instead of overriding it. Through a QelOasDetectInfo reference
  // kTypeId reads 0xA774E39A and not 0x548CFD5C, so code that needs the FA id must keep the
  // derived static type.
  static constexpr std::uint32_t kTypeId = 0x548CFD5C;
  static constexpr const char* kName = "QelOasDetectInfoFA";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Has the members of QelOasDetectInfo plus vulnerability_code, vulnerability_severity and
// action_id. It does not derive from that record, so a change meant for both has to be made twice.
struct QelOdsDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x3FD7948A;
  static constexpr const char* kName = "QelOdsDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint32_t vulnerability_code = 0;
  std::uint8_t vulnerability_severity = 0;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  ozu::types::string_t object_name;
  ozu::types::string_t object_base_path;
  std::uint8_t object_path_template = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  std::uint32_t file_type_ex = 0;
  std::uint32_t action_id = 0;
  std::uint8_t object_sha2[32] = {};
  std::uint8_t detect_flags = 0;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The same structure as QelOdsDetectInfo, under another type id.
struct QelOdsDetectInfoFA : qel_threat_stat::QelOdsDetectInfo {
  static constexpr std::uint32_t kTypeId = 0xD02F9331;
  static constexpr const char* kName = "QelOdsDetectInfoFA";
  // Needs its own definition although the members are inherited. Without one the code still
  // compiles, and linking fails as soon as the table is used.
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Describes two files, one in the object_ members and one in the app_file_ members. Only the
// second has a name here; the object is known by digests, size and type.
struct QelMavDetectInfo {
  static constexpr std::uint32_t kTypeId = 0xB67FFA93;
  static constexpr const char* kName = "QelMavDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  std::uint32_t file_type_ex = 0;
  std::uint8_t object_sha2[32] = {};
  std::uint8_t detect_flags = 0;
  // Stands apart from app_file_md5 although both belong to the same file, so code that fills the
  // app_file_ members has to look past the object digest for this one.
  std::uint8_t app_file_sha256[32] = {};
  std::uint32_t mail_source = 0;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The same structure as QelMavDetectInfo, under another type id.
struct QelMavDetectInfoFA : qel_threat_stat::QelMavDetectInfo {
  // Assigning this record to a QelMavDetectInfo compiles and loses no member, but the result then
  // goes by the id of the base, 0xB67FFA93.
  static constexpr std::uint32_t kTypeId = 0xE125FFDE;
  static constexpr const char* kName = "QelMavDetectInfoFA";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
struct QelWavDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x38273A6F;
  static constexpr const char* kName = "QelWavDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  ozu::types::string_t url;
  ozu::types::string_t referer;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  // Eight bytes, half the size of the MD5 fields, so no digest from the other members can be
  // copied here whole.
  std::uint8_t safestream_hash[8] = {};
  ozu::types::string_t mime_file_name;
  // The 32-bit and the 16-byte address stand side by side and both start as zero. No member says
  // which one is filled in, so a reader has to look at the values.
  std::uint32_t host_ip = 0;
  std::uint8_t host_ipv6[16] = {};
  std::uint32_t file_type_ex = 0;
  std::uint8_t object_sha2[32] = {};
  std::uint8_t detect_flags = 0;
  std::uint8_t app_file_sha256[32] = {};
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The same structure as QelWavDetectInfo, under another type id.
struct QelWavDetectInfoFA : qel_threat_stat::QelWavDetectInfo {
  static constexpr std::uint32_t kTypeId = 0xC2481D87;
  static constexpr const char* kName = "QelWavDetectInfoFA";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Close to QelWavDetectInfo, but without object_type, object_is_pe, safestream_hash,
// mime_file_name and detect_flags, and with object_index and detected_url added. Code shared by
// the two can rely only on the members they have in common.
struct QelScDetectInfo {
  static constexpr std::uint32_t kTypeId = 0xA913D145;
  static constexpr const char* kName = "QelScDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  ozu::types::string_t url;
  std::uint16_t object_index = 0;
  ozu::types::string_t referer;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  std::uint32_t file_type_ex = 0;
  std::uint32_t host_ip = 0;
  std::uint8_t host_ipv6[16] = {};
  std::uint8_t object_sha2[32] = {};
  ozu::types::string_t detected_url;
  std::uint8_t app_file_sha256[32] = {};
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Carries no name, path or file_type_ex, so the object is identified by its digests and size
// alone.
struct QelPdmDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x502008A8;
  static constexpr const char* kName = "QelPdmDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  std::uint8_t object_sha2[32] = {};
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// The same structure as QelPdmDetectInfo, under another type id.
struct QelPdmDetectInfoFA : qel_threat_stat::QelPdmDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x8E246589;
  static constexpr const char* kName = "QelPdmDetectInfoFA";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Describes a connection and not a file, so it has no digests or sizes. The flags member follows
// remote_ip here and not version, and there is no 16-byte field for an IPv6 address.
struct QelIdsEventInfo {
  static constexpr std::uint32_t kTypeId = 0x9062CE1A;
  static constexpr const char* kName = "QelIdsEventInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t proto = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_ip = 0;
  std::uint8_t flags = 0;
  ozu::types::vector_t<std::uint64_t> position;
  std::uint32_t connectionType = 0;
  std::uint32_t trafficSource = 0;
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Lacks the flags, object_is_pe and detect_flags members of QelOasDetectInfo and has
// detection_method and fa_type instead, so a template written over those flags does not compile
// for it.
struct QelRevokedDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x90DBE9B1;
  static constexpr const char* kName = "QelRevokedDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  ozu::types::string_t object_name;
  ozu::types::string_t object_base_path;
  std::uint8_t object_path_template = 0;
  std::uint8_t object_type = 0;
  std::uint32_t file_type_ex = 0;
  std::uint8_t detection_method = 0;
  std::uint8_t fa_type = 0;
  std::uint8_t object_sha2[32] = {};
};
}  // namespace qel_threat_stat

namespace qel_threat_stat {
// Unlike the other Qel detect records it has no CommonHeader, so generic code that fills hdr
// cannot take it.
struct QelAmsiDetectInfo {
  static constexpr std::uint32_t kTypeId = 0x6EE8BA67;
  static constexpr const char* kName = "QelAmsiDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint8_t version = 0;
  std::uint8_t flags = 0;
  ozu::types::wstring_t verdict;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t object_md5[16] = {};
  std::uint64_t object_size = 0;
  ozu::types::string_t object_name;
  ozu::types::string_t object_base_path;
  std::uint8_t object_path_template = 0;
  std::uint8_t object_type = 0;
  bool object_is_pe = false;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  std::uint32_t file_type_ex = 0;
  std::uint8_t object_sha2[32] = {};
  std::uint8_t detect_flags = 0;
};
}  // namespace qel_threat_stat

namespace webnetstat::proto {
// Leads cWtbStat2 and the two heuristic records. cAntiPhishingStatBase is built differently, with
// a CommonHeader and a version member of its own.
struct cWtbStatsCommonHdr {
  static constexpr std::uint32_t kTypeId = 0x913E289B;
  static constexpr const char* kName = "cWtbStatsCommonHdr";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint8_t version = 0;
  std::uint8_t packet_type = 0;
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
// Nests as a record with its own type id, where QelWavDetectInfo and QelScDetectInfo keep the two
// address fields flat. As there, nothing marks which form is in use.
struct cWtbHostIp {
  static constexpr std::uint32_t kTypeId = 0x58FF1B0F;
  static constexpr const char* kName = "cWtbHostIp";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint32_t ipv4 = 0;
  std::uint8_t ipv6[16] = {};
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
// Holds the URL and the referer both as digests and as text. Nothing in the record derives one
// from the other, so whoever fills it has to keep each pair in step.
struct cWtbStat2 {
  static constexpr std::uint32_t kTypeId = 0xD060C7CC;
  static constexpr const char* kName = "cWtbStat2";
  static const ozu::SerFieldDescriptor kFields[];
  webnetstat::proto::cWtbStatsCommonHdr hdr;
  std::uint8_t url_md5[16] = {};
  std::uint8_t ref_md5[16] = {};
  std::uint8_t blocked_by = 0;
  std::uint8_t action = 0;
  ozu::types::string_t url;
  ozu::types::string_t referer;
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
struct cAntiPhishingStatBase {
  static constexpr std::uint32_t kTypeId = 0xF9C8F74E;
  // Drops the leading c of the struct name, so a lookup by the struct name does not find this
  // string.
  static constexpr const char* kName = "AntiPhishingStatBase";
  static const ozu::SerFieldDescriptor kFields[];
  qel_threat_stat::CommonHeader hdr;
  std::uint8_t version = 0;
  ozu::types::string_t url;
  qel_threat_stat::verdict_info_t verdict_info;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  ozu::types::string_t referer;
  webnetstat::proto::cWtbHostIp host_ip;
  std::uint8_t client = 0;
  std::uint32_t flags = 0;
  ozu::types::vector_t<ozu::types::string_t> redirects;
  ozu::types::wstring_t verdict;
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
// The same structure as cAntiPhishingStatBase, under another type id.
struct cDeterministicAntiPhishingStat : webnetstat::proto::cAntiPhishingStatBase {
  static constexpr std::uint32_t kTypeId = 0x47F80D36;
  // Bears no likeness to the struct name; a search for QelAphDetectInfo has to end at this type.
  static constexpr const char* kName = "QelAphDetectInfo";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
struct cMailHeuristicAntiPhishingStat {
  static constexpr std::uint32_t kTypeId = 0xA707DAD4;
  static constexpr const char* kName = "cMailHeuristicAntiPhishingStat";
  static const ozu::SerFieldDescriptor kFields[];
  webnetstat::proto::cWtbStatsCommonHdr hdr;
  std::uint8_t group_id[16] = {};
  ozu::types::string_t url;
  std::uint64_t db_stamp = 0;
  ozu::types::wstring_t target;
  // Text and not a number, so weights must be parsed before they are compared: as text, "10" sorts
  // before "9".
  ozu::types::wstring_t weight;
  bool silent = false;
  std::uint8_t confidence = 0;
  webnetstat::proto::cWtbHostIp server_ip;
  ozu::types::wstring_t os_version;
  ozu::types::wstring_t os_sp;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  ozu::types::wstring_t charset;
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
// Differs from the mail record in having referer but no group_id, and host_ip in place of
// server_ip. The remaining members are the same but stand in another order.
struct cHttpHeuristicAntiPhishingStat {
  static constexpr std::uint32_t kTypeId = 0xC9875459;
  static constexpr const char* kName = "cHttpHeuristicAntiPhishingStat";
  static const ozu::SerFieldDescriptor kFields[];
  webnetstat::proto::cWtbStatsCommonHdr hdr;
  ozu::types::string_t url;
  ozu::types::string_t referer;
  std::uint64_t db_stamp = 0;
  ozu::types::wstring_t target;
  ozu::types::wstring_t weight;
  bool silent = false;
  std::uint8_t confidence = 0;
  ozu::types::wstring_t os_version;
  ozu::types::wstring_t os_sp;
  std::uint8_t app_file_md5[16] = {};
  std::uint64_t app_file_size = 0;
  ozu::types::string_t app_file_name;
  webnetstat::proto::cWtbHostIp host_ip;
  ozu::types::wstring_t charset;
};
}  // namespace webnetstat::proto

namespace webnetstat::proto {
// The same structure as cAntiPhishingStatBase, under another type id.
struct cCloudAntiPhishingStat : webnetstat::proto::cAntiPhishingStatBase {
  // Shares a base with cDeterministicAntiPhishingStat, but neither converts to the other. With the
  // same members in both, the id, the name and the table are what set them apart.
  static constexpr std::uint32_t kTypeId = 0x676DF55E;
  static constexpr const char* kName = "CloudAntiPhishingStat";
  static const ozu::SerFieldDescriptor kFields[];
};
}  // namespace webnetstat::proto

namespace qel::change_verdict {
struct VerdictChangeRequest {
  static constexpr std::uint32_t kTypeId = 0x238E6F1C;
  static constexpr const char* kName = "VerdictChangeRequest";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::wstring_t detect_name;
  std::uint32_t rec_type = 0;
  std::uint64_t rec_id = 0;
  // Has 64 bits, while base_rec_revision in verdict_info_t has 32. Copying from there is lossless;
  // the way back would cut 0x100000001 down to 1.
  std::uint64_t rec_revision = 0;
};
}  // namespace qel::change_verdict

namespace qel::change_verdict {
struct VerdictChangeResponse {
  static constexpr std::uint32_t kTypeId = 0x4AD2C081;
  static constexpr const char* kName = "VerdictChangeResponse";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint32_t actions = 0;
};
}  // namespace qel::change_verdict

namespace qel::stat {
struct AcceptanceFact {
  static constexpr std::uint32_t kTypeId = 0xB9ED0449;
  static constexpr const char* kName = "AcceptanceFact";
  static const ozu::SerFieldDescriptor kFields[];
  ozu::types::wstring_t agreementId;
  ozu::types::wstring_t version;
  // Starts as false, so a fact whose answer was never filled in reads as not accepted.
  bool accepted = false;
  std::uint64_t factModificationTime = 0;
};
}  // namespace qel::stat

namespace qel::stat {
struct AgreementAcceptanceStatistic {
  static constexpr std::uint32_t kTypeId = 0x1413AB69;
  static constexpr const char* kName = "AgreementAcceptanceStatistic";
  static const ozu::SerFieldDescriptor kFields[];
  // Starts empty, and nothing in the type keeps the same agreementId from appearing in it twice.
  ozu::types::vector_t<qel::stat::AcceptanceFact> acceptanceFacts;
};
}  // namespace qel::stat

namespace qel::simple::service {
struct Request {
  static constexpr std::uint32_t kTypeId = 0x2A05E2DD;
  static constexpr const char* kName = "Request";
  static const ozu::SerFieldDescriptor kFields[];
  std::uint32_t type = 0;
  // Raw bytes with a length, so a key may contain zero bytes and must not be handled as a C
  // string.
  ozu::types::vector_t<std::uint8_t> key;
  ozu::types::vector_t<std::uint8_t> metadata;
  ozu::types::wstring_t client;
};
}  // namespace qel::simple::service

namespace qel::simple::service {
struct Response {
  static constexpr std::uint32_t kTypeId = 0xA6B8B92A;
  static constexpr const char* kName = "Response";
  static const ozu::SerFieldDescriptor kFields[];
  // Already 0 in a new object, so a Response that nobody filled in cannot be told by this member
  // from one answered with 0.
  std::uint32_t result = 0;
  ozu::types::vector_t<std::uint8_t> key;
  ozu::types::vector_t<std::uint8_t> value;
};
}  // namespace qel::simple::service
