#include "component/statistics/records.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct RecordCase {
  const ozu::SerObjDescriptor* descriptor;
  std::uint32_t type_id;
  const char* name;
  // The record's fields as the table lists them: name:type, separated by ";".
  // u8[N] fixed arrays, vec:T vectors, vecrec:R record vectors, rec:R records,
  // pos the 64-bit value vector, rename:R a record that renames R.
  const char* fields;
};

const RecordCase kRecords[] = {
    {ozu::GetSerObjDescriptor<qel::sandbox::FileInfo>(), 0xE1128C42, "FileInfo", "md5:u8[16]"},
    {ozu::GetSerObjDescriptor<qel::sandbox::HealthStat>(), 0x5A54C8D6, "HealthStat",
     "fileInfos:vecrec:qel::sandbox::FileInfo;errors:vec:ws;vmId:ws;lastBaseUpdateDate:dt"},
    {ozu::GetSerObjDescriptor<qel::stat::RawDataStatistics>(), 0xAC21AE71, "RawDataStatistics",
     "fileMD5:u8[16];rawData:vec:u8;fileThreat:ws;fileThreatIsSilent:u32;baseRecordId:u64;"
     "baseRecordRevision:u32;baseRecordType:u32;fileSHA256:u8[32]"},
    {ozu::GetSerObjDescriptor<qel::stat::ProtoRawDataStatistics>(), 0x45807187,
     "ProtoRawDataStatistics", "source:rec:qel::stat::RawDataStatistics;AVBasesDate:dt"},
    {ozu::GetSerObjDescriptor<updater::FileInfo>(), 0x224BC44F, "FileInfo",
     "filename:ns;path:ns;status:u32;apply_reaction:ns;apply_period:dt;file_type:u32;fix_name:ns"},
    {ozu::GetSerObjDescriptor<updater::UpdateInfo>(), 0x996CD465, "UpdateInfo",
     "files:vecrec:updater::FileInfo;component:ns;release_date:dt"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::verdict_info_t>(), 0x7359C185, "verdict_info_t",
     "base_rec_id:u64;base_rec_revision:u32;base_rec_type:u32;last_base_update_time:dt"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::CommonHeader>(), 0x26B69AC2, "CommonHeader",
     "os_version:ws;os_sp:ws"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelOasDetectInfo>(), 0xA774E39A, "QelOasDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;object_md5:u8[16];object_size:u64;object_name:ns;object_base_"
     "path:ns;object_base_path:ns;object_path_template:u8;object_type:u8;object_is_pe:bool;file_"
     "type_ex:u32;object_sha2:u8[32];detect_flags:u8"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelOasDetectInfoFA>(), 0x548CFD5C,
     "QelOasDetectInfoFA", "rename:qel_threat_stat::QelOasDetectInfo"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelOdsDetectInfo>(), 0x3FD7948A, "QelOdsDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;vulnerability_code:u32;vulnerability_severity:u8;object_md5:u8["
     "16];object_size:u64;object_name:ns;object_base_path:ns;object_path_template:u8;object_type:"
     "u8;object_is_pe:bool;file_type_ex:u32;action_id:u32;object_sha2:u8[32];detect_flags:u8"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelOdsDetectInfoFA>(), 0xD02F9331,
     "QelOdsDetectInfoFA", "rename:qel_threat_stat::QelOdsDetectInfo"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelMavDetectInfo>(), 0xB67FFA93, "QelMavDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;object_md5:u8[16];object_size:u64;object_type:u8;object_is_pe:"
     "bool;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;file_type_ex:u32;object_sha2:u8["
     "32];detect_flags:u8;app_file_sha256:u8[32];mail_source:u32"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelMavDetectInfoFA>(), 0xE125FFDE,
     "QelMavDetectInfoFA", "rename:qel_threat_stat::QelMavDetectInfo"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelWavDetectInfo>(), 0x38273A6F, "QelWavDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;object_md5:u8[16];object_size:u64;object_type:u8;object_is_pe:"
     "bool;url:ns;referer:ns;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;safestream_"
     "hash:u8[8];mime_file_name:ns;host_ip:u32;host_ipv6:u8[16];file_type_ex:u32;object_sha2:u8[32]"
     ";detect_flags:u8;app_file_sha256:u8[32]"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelWavDetectInfoFA>(), 0xC2481D87,
     "QelWavDetectInfoFA", "rename:qel_threat_stat::QelWavDetectInfo"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelScDetectInfo>(), 0xA913D145, "QelScDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;object_md5:u8[16];object_size:u64;url:ns;object_index:u16;"
     "referer:ns;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;file_type_ex:u32;host_ip:"
     "u32;host_ipv6:u8[16];object_sha2:u8[32];detected_url:ns;app_file_sha256:u8[32]"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelPdmDetectInfo>(), 0x502008A8, "QelPdmDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_"
     "threat_stat::verdict_info_t;object_md5:u8[16];object_size:u64;object_type:u8;object_is_pe:"
     "bool;object_sha2:u8[32]"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelPdmDetectInfoFA>(), 0x8E246589,
     "QelPdmDetectInfoFA", "rename:qel_threat_stat::QelPdmDetectInfo"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelIdsEventInfo>(), 0x9062CE1A, "QelIdsEventInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;verdict:ws;verdict_info:rec:qel_threat_stat:"
     ":verdict_info_t;proto:u8;local_port:u16;remote_ip:u32;flags:u8;position:pos;connectionType:"
     "u32;trafficSource:u32"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelRevokedDetectInfo>(), 0x90DBE9B1,
     "QelRevokedDetectInfo",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;verdict:ws;verdict_info:rec:qel_threat_stat:"
     ":verdict_info_t;object_md5:u8[16];object_size:u64;object_name:ns;object_base_path:ns;object_"
     "path_template:u8;object_type:u8;file_type_ex:u32;detection_method:u8;fa_type:u8;object_sha2:"
     "u8[32]"},
    {ozu::GetSerObjDescriptor<qel_threat_stat::QelAmsiDetectInfo>(), 0x6EE8BA67,
     "QelAmsiDetectInfo",
     "version:u8;flags:u8;verdict:ws;verdict_info:rec:qel_threat_stat::verdict_info_t;object_md5:"
     "u8[16];object_size:u64;object_name:ns;object_base_path:ns;object_path_template:u8;object_"
     "type:u8;object_is_pe:bool;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;file_type_"
     "ex:u32;object_sha2:u8[32];detect_flags:u8"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cWtbStatsCommonHdr>(), 0x913E289B,
     "cWtbStatsCommonHdr", "version:u8;packet_type:u8"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cWtbHostIp>(), 0x58FF1B0F, "cWtbHostIp",
     "ipv4:u32;ipv6:u8[16]"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cWtbStat2>(), 0xD060C7CC, "cWtbStat2",
     "hdr:rec:webnetstat::proto::cWtbStatsCommonHdr;url_md5:u8[16];ref_md5:u8[16];blocked_by:u8;"
     "action:u8;url:ns;referer:ns"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cAntiPhishingStatBase>(), 0xF9C8F74E,
     "AntiPhishingStatBase",
     "hdr:rec:qel_threat_stat::CommonHeader;version:u8;url:ns;verdict_info:rec:qel_threat_stat::"
     "verdict_info_t;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;referer:ns;host_ip:rec:"
     "webnetstat::proto::cWtbHostIp;client:u8;flags:u32;redirects:vec:ns;verdict:ws"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cDeterministicAntiPhishingStat>(), 0x47F80D36,
     "QelAphDetectInfo", "rename:webnetstat::proto::cAntiPhishingStatBase"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cMailHeuristicAntiPhishingStat>(), 0xA707DAD4,
     "cMailHeuristicAntiPhishingStat",
     "hdr:rec:webnetstat::proto::cWtbStatsCommonHdr;group_id:u8[16];url:ns;db_stamp:u64;target:ws;"
     "weight:ws;silent:bool;confidence:u8;server_ip:rec:webnetstat::proto::cWtbHostIp;os_version:"
     "ws;os_sp:ws;app_file_md5:u8[16];app_file_size:u64;app_file_name:ns;charset:ws"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cHttpHeuristicAntiPhishingStat>(), 0xC9875459,
     "cHttpHeuristicAntiPhishingStat",
     "hdr:rec:webnetstat::proto::cWtbStatsCommonHdr;url:ns;referer:ns;db_stamp:u64;target:ws;"
     "weight:ws;silent:bool;confidence:u8;os_version:ws;os_sp:ws;app_file_md5:u8[16];app_file_size:"
     "u64;app_file_name:ns;host_ip:rec:webnetstat::proto::cWtbHostIp;charset:ws"},
    {ozu::GetSerObjDescriptor<webnetstat::proto::cCloudAntiPhishingStat>(), 0x676DF55E,
     "CloudAntiPhishingStat", "rename:webnetstat::proto::cAntiPhishingStatBase"},
    {ozu::GetSerObjDescriptor<qel::change_verdict::VerdictChangeRequest>(), 0x238E6F1C,
     "VerdictChangeRequest", "detect_name:ws;rec_type:u32;rec_id:u64;rec_revision:u64"},
    {ozu::GetSerObjDescriptor<qel::change_verdict::VerdictChangeResponse>(), 0x4AD2C081,
     "VerdictChangeResponse", "actions:u32"},
    {ozu::GetSerObjDescriptor<qel::stat::AcceptanceFact>(), 0xB9ED0449, "AcceptanceFact",
     "agreementId:ws;version:ws;accepted:bool;factModificationTime:dt"},
    {ozu::GetSerObjDescriptor<qel::stat::AgreementAcceptanceStatistic>(), 0x1413AB69,
     "AgreementAcceptanceStatistic", "acceptanceFacts:vecrec:qel::stat::AcceptanceFact"},
    {ozu::GetSerObjDescriptor<qel::simple::service::Request>(), 0x2A05E2DD, "Request",
     "type:u32;key:vec:u8;metadata:vec:u8;client:ws"},
    {ozu::GetSerObjDescriptor<qel::simple::service::Response>(), 0xA6B8B92A, "Response",
     "result:u32;key:vec:u8;value:vec:u8"},
};

const std::map<std::string, std::uint32_t> kScalarCodes = {
    {"u8", 0x0F}, {"u16", 0x11},  {"u32", 0x12}, {"u64", 0x13},
    {"ws", 0x21}, {"bool", 0x26}, {"dt", 0x27},  {"ns", 0x40}};

std::uint32_t RecordId(const std::string& qualified) {
  // Looked up by the descriptor's own name through its table entry.
  for (const auto& r : kRecords) {
    if (qualified.size() >= std::string(r.descriptor->name).size() &&
        qualified.compare(qualified.size() - std::string(r.descriptor->name).size(),
                          std::string::npos, r.descriptor->name) == 0) {
      return r.type_id;
    }
  }
  return 0;
}

TEST(StatisticsDescriptors, MatchTheRecordTable) {
  for (const auto& r : kRecords) {
    SCOPED_TRACE(r.name);
    ASSERT_NE(r.descriptor, nullptr);
    EXPECT_EQ(r.descriptor->type_id, r.type_id);
    EXPECT_STREQ(r.descriptor->name, r.name);
    EXPECT_EQ(r.descriptor->self, r.descriptor);
    const ozu::SerFieldDescriptor* field = r.descriptor->fields;
    std::stringstream list(r.fields);
    std::string item;
    while (std::getline(list, item, ';')) {
      const auto colon = item.find(':');
      const std::string name = item.substr(0, colon);
      const std::string type = item.substr(colon + 1);
      SCOPED_TRACE(item);
      if (name == "rename") {
        EXPECT_EQ(field->flags, 0x20040080u);
        EXPECT_EQ(field->name, nullptr);
        ASSERT_NE(field->descriptor, nullptr);
        EXPECT_EQ(field->type, field->descriptor()->type_id);
        EXPECT_EQ(field->descriptor()->size, r.descriptor->size);
        ++field;
        EXPECT_EQ(field->type, 0u);
        EXPECT_EQ(field->flags, 0u);
        EXPECT_EQ(field->name, nullptr);
        continue;
      }
      ASSERT_NE(field->name, nullptr);
      EXPECT_EQ(field->name, name);
      EXPECT_EQ(field->reserved20 | field->reserved24 | field->reserved32, 0u);
      EXPECT_LE(field->offset + field->size, r.descriptor->size);
      if (type.rfind("u8[", 0) == 0) {
        EXPECT_EQ(field->type, 0x0Fu);
        EXPECT_EQ(field->flags, 0x4000u);
        EXPECT_EQ(field->size, std::stoul(type.substr(3)));
      } else if (kScalarCodes.count(type)) {
        EXPECT_EQ(field->type, kScalarCodes.at(type));
        EXPECT_EQ(field->flags, 0u);
      } else if (type.rfind("vecrec:", 0) == 0) {
        EXPECT_EQ(field->flags, 0x12000u);
        ASSERT_NE(field->descriptor, nullptr);
        EXPECT_EQ(field->type, field->descriptor()->type_id);
        EXPECT_NE(field->vector_helper, nullptr);
      } else if (type.rfind("vec:", 0) == 0) {
        EXPECT_EQ(field->flags, 0x2000u);
        EXPECT_EQ(field->type, kScalarCodes.at(type.substr(4)));
        EXPECT_NE(field->vector_helper, nullptr);
      } else if (type.rfind("rec:", 0) == 0) {
        EXPECT_EQ(field->flags, 0x20010000u);
        ASSERT_NE(field->descriptor, nullptr);
        EXPECT_EQ(field->type, field->descriptor()->type_id);
        EXPECT_EQ(field->type, RecordId(type.substr(4)));
      } else if (type == "pos") {
        EXPECT_EQ(field->flags, 0x25u);
        EXPECT_EQ(field->type, 0x13u);
        ASSERT_NE(field->descriptor, nullptr);
        EXPECT_EQ(field->descriptor()->type_id, 0x13u);
      } else {
        ADD_FAILURE() << "unknown type " << type;
      }
      ++field;
    }
    if (std::string(r.fields).rfind("rename:", 0) != 0) {
      EXPECT_EQ(field->type, 0u);
      EXPECT_EQ(field->name, nullptr);
      EXPECT_EQ(field->flags, 0xFFFFFFFFu);
    }
  }
}

TEST(StatisticsDescriptors, DuplicateFieldDescribesTheSameMember) {
  const auto* d = ozu::GetSerObjDescriptor<qel_threat_stat::QelOasDetectInfo>();
  std::vector<const ozu::SerFieldDescriptor*> hits;
  for (auto* f = d->fields; f->flags != 0xFFFFFFFFu; ++f) {
    if (f->name && std::string(f->name) == "object_base_path") hits.push_back(f);
  }
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0]->offset, hits[1]->offset);
  EXPECT_STREQ(ozu::GetSerObjDescriptor<qel_threat_stat::QelAmsiDetectInfo>()->fields[0].name,
               "version");
}

TEST(StatisticsDescriptors, VectorHelperReachesElements) {
  qel::sandbox::HealthStat stat;
  const auto* d = ozu::GetSerObjDescriptor<qel::sandbox::HealthStat>();
  const ozu::SerFieldDescriptor& errors = d->fields[1];
  void* vector = reinterpret_cast<char*>(&stat) + errors.offset;
  errors.vector_helper->Resize(vector, 2);
  static_cast<ozu::types::wstring_t*>(errors.vector_helper->At(vector, 1))->append(u"disk", 4);
  EXPECT_EQ(stat.errors.size(), 2u);
  EXPECT_EQ(stat.errors[1].view(), u"disk");
  EXPECT_EQ(ozu::GetSerObjDescriptor<qel::sandbox::HealthStat>(), d);  // one descriptor per type
}

}  // namespace
