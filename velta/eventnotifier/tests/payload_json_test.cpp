// The IOC scan result and sandbox verdict payloads: JSON texts against
// documents written from the member tables (compared as parsed JSON, since
// member order carries no meaning), and the binary forms read back.
#include "velta/eventnotifier/payload_json.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <memory>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "settings/tasks/ioc_result.h"

namespace VELTA::BL {
namespace {

using Result = Settings::IocScannerResult;

// The serializers return wide text while the expected documents are narrow literals. Both
// overloads end in the same parsed value, so layout and white space do not affect a comparison;
// malformed text throws and fails the test.
web::json::value Parse(const std::wstring& text) {
  return web::json::value::parse(platform::WideToUtf8(text));
}
web::json::value Parse(const char* text) {
  return web::json::value::parse(std::string(text));
}

TEST(IndicatorItemTypeName, NamesEveryCodeAndRefusesOthers) {
  const char* expected[] = {"UnknownItem", "ArpEntryItem",   "DnsEntryItem", "EventLogItem",
                            "FileItem",    "PortItem",       "ProcessItem",  "RegistryItem",
                            "ServiceItem", "SystemInfoItem", "UserItem",     "VoluemItem",
                            "NetworkItem", "UrlHistoryItem"};
  // The code is the index into the list, so 0 to 13 are valid and the names are compared letter
  // for letter. The two calls below probe just past each end, 14 and -1, which share one fallback
  // text.
  for (int code = 0; code < 14; ++code) EXPECT_STREQ(IndicatorItemTypeName(code), expected[code]);
  EXPECT_STREQ(IndicatorItemTypeName(14), "Invalid Indicator Item");
  EXPECT_STREQ(IndicatorItemTypeName(-1), "Invalid Indicator Item");
}

TEST(IocScanResultJson, NoResultsGiveAnEmptyArray) {
  EXPECT_EQ(Parse(IocScanResultToJson(Result{})), Parse(R"({"results":[]})"));
  // Comparing the raw text catches added white space, which the parsed comparison above cannot
  // see.
  EXPECT_EQ(IocScanResultToJson(Result{}), L"{\"results\":[]}") << "compact";
}

TEST(IocScanResultJson, TermsCarryTheirItemsByCode) {
  auto info = std::make_shared<Result::IocInfo>();
  info->Uuid = L"u-1";
  info->Name = L"Doc";
  info->Matched = true;
  info->IndicatorIds = {L"i1", L"i2"};
  auto file = std::make_shared<Result::FileItem>();
  file->Name = L"a.exe";
  file->Path = L"C:\\a.exe";
  file->Md5 = L"m";
  file->Sha256 = L"s";
  // Larger than 32 bits can hold, so a size narrowed on the way to JSON would change the number.
  file->SizeInBytes = 5000000000ull;
  info->FileItems.push_back(file);
  auto volume = std::make_shared<Result::VolumeItem>();
  volume->VolumeName = L"Sys";
  volume->Type = L"Fixed";
  volume->DriveLetter = L"C:";
  info->VolumeItems.push_back(volume);
  auto log = std::make_shared<Result::EventLogItem>();
  // The largest unsigned value is expected as -1 in the JSON: the event id is written as a signed
  // 32-bit number.
  log->EID = 0xFFFFFFFF;
  log->Source = L"src";
  info->EventLogItems.push_back(log);
  // Unlike the other kinds this is a single member, not a list, and it gives a term with exactly
  // one item.
  info->SystemInfoItem.HostName = L"host";
  info->SystemInfoItem.OsName = L"Windows";
  // Each code yields one term, in this order and not in numeric order: 4 gives FileItem, 11
  // VoluemItem, 3 EventLogItem. Codes 12 and 13 have no items filled in and 20 is no known code,
  // yet all three still produce a term with an empty item array.
  info->Documents = {4, 11, 12, 13, 20, 3, 9};
  Result result;
  result.Results.push_back(info);
  // Terms form a JSON array, so their order does count here. The event log fields left unset must
  // appear as empty strings, not be dropped.
  EXPECT_EQ(Parse(IocScanResultToJson(result)), Parse(R"({"results":[{
      "uuid":"u-1","name":"Doc","matched":true,"indicators":["i1","i2"],
      "terms":[
        {"document":"FileItem","items":[{"name":"a.exe","path":"C:\\a.exe","md5":"m",
                                         "sha256":"s","size":5000000000}]},
        {"document":"VoluemItem","items":[{"name":"Sys","type":"Fixed","driveLetter":"C:"}]},
        {"document":"NetworkItem","items":[]},
        {"document":"UrlHistoryItem","items":[]},
        {"document":"Invalid Indicator Item","items":[]},
        {"document":"EventLogItem","items":[{"eventId":-1,"source":"src","log":"","user":"",
                                             "generateTime":""}]},
        {"document":"SystemInfoItem","items":[{"hostName":"host","OS":"Windows"}]}]}]})"));
}

TEST(IocScanResultBinary, ReadsBackIntoTheResult) {
  auto info = std::make_shared<Result::IocInfo>();
  info->Uuid = L"u-2";
  info->Documents = {6};
  auto process = std::make_shared<Result::ProcessItem>();
  process->Name = L"cmd.exe";
  process->Pid = 42;
  info->ProcessItems.push_back(process);
  Result result;
  result.Results.push_back(info);
  const auto image = IocScanResultToBinary(result);
  Result back;
  // Reading goes into a fresh result, so the values checked below can only come from the image.
  Settings::Deserialize(back, *cctool::Serialization::StlDTree::CreateContainer(image));
  // The size is asserted before indexing, since an empty list would make the next lines read out
  // of bounds.
  ASSERT_EQ(back.Results.size(), 1u);
  EXPECT_EQ(back.Results[0]->Uuid, L"u-2");
  // Code 6 is ProcessItem, the kind of the one item stored above.
  EXPECT_EQ(back.Results[0]->Documents, std::vector<std::int32_t>{6});
  ASSERT_EQ(back.Results[0]->ProcessItems.size(), 1u);
  EXPECT_EQ(back.Results[0]->ProcessItems[0]->Name, L"cmd.exe");
  EXPECT_EQ(back.Results[0]->ProcessItems[0]->Pid, 42u);
}

// Sample verdict shared by the JSON and binary tests. The numeric fields of a detection get
// different offsets, so swapped fields show up: for i = 2, Type is 12, Danger 22, Confidence 32
// and Severity 62. Changing a value here means changing the golden document too.
SandboxDetects ThreeDetections() {
  SandboxDetects v;
  v.ScannerVersion = L"1.2";
  v.SandboxBaseVersion = L"base";
  v.SandboxRecordCount = 0x100000007ull;  // beyond 32 bits
  v.VDBBaseVersion = L"vdb";
  v.VDBRecordCount = 9;
  for (std::uint32_t i = 1; i <= 3; ++i) {
    SandboxDetection d;
    d.Object = L"obj" + std::to_wstring(i);
    d.Name = L"Trojan." + std::to_wstring(i);
    // Also beyond 32 bits: the first detection gets 4294967297, which would shrink to 1 if
    // narrowed.
    d.RecordID = 0x100000000ull + i;
    d.RecordVersion = L"v" + std::to_wstring(i);
    d.Md5 = L"md5";
    d.Sha256 = L"sha";
    d.RecordType = i;
    d.Type = 10 + i;
    d.Danger = 20 + i;
    d.Confidence = 30 + i;
    d.Curability = 40 + i;
    d.Behavior = 50 + i;
    d.Severity = 60 + i;
    // Alternates 1, 0, 1, so both values are covered.
    d.QelOnly = i % 2;
    v.Decision.push_back(d);
  }
  return v;
}

TEST(SandboxDetectsJson, DetectionsKeepTheirOrder) {
  // An empty verdict still writes every member, with zeros, empty strings and an empty array.
  EXPECT_EQ(Parse(SandboxDetectsToJson(SandboxDetects{})),
            Parse(R"({"VDBRecordCount":0,"VDBBaseVersion":"","SandboxRecordCount":0,
                      "SandboxBaseVersion":"","ScannerVersion":"","Decision":[]})"));
  // 4294967303 is the record count 0x100000007 in decimal. Decision is an array, so detections in
  // another order would fail.
  const char* golden =
      R"({"VDBRecordCount":9,"VDBBaseVersion":"vdb","SandboxRecordCount":4294967303,
      "SandboxBaseVersion":"base","ScannerVersion":"1.2","Decision":[
      {"Behavior":51,"Confidence":31,"Curability":41,"Danger":21,"QelOnly":1,"Name":"Trojan.1",
       "Object":"obj1","Md5":"md5","Sha256":"sha","RecordID":4294967297,"RecordType":1,
       "RecordVersion":"v1","Severity":61,"Type":11},
      {"Behavior":52,"Confidence":32,"Curability":42,"Danger":22,"QelOnly":0,"Name":"Trojan.2",
       "Object":"obj2","Md5":"md5","Sha256":"sha","RecordID":4294967298,"RecordType":2,
       "RecordVersion":"v2","Severity":62,"Type":12},
      {"Behavior":53,"Confidence":33,"Curability":43,"Danger":23,"QelOnly":1,"Name":"Trojan.3",
       "Object":"obj3","Md5":"md5","Sha256":"sha","RecordID":4294967299,"RecordType":3,
       "RecordVersion":"v3","Severity":63,"Type":13}]})";
  EXPECT_EQ(Parse(SandboxDetectsToJson(ThreeDetections())), Parse(golden));
}

TEST(SandboxDetectsBinary, ReadsBackIntoTheVerdict) {
  const SandboxDetects verdict = ThreeDetections();
  const auto image = SandboxDetectsToBinary(verdict);
  // The round trip shows only that writer and reader agree with each other, so the image is also
  // read directly below.
  EXPECT_EQ(SandboxDetectsFromBinary(image), verdict);
  // The record count keeps all 64 bits in the image itself, read by a
  // container of its own.
  auto read = cctool::Serialization::StlDTree::CreateContainer(image.data(), image.size());
  // Starts at zero, so a read that leaves it untouched cannot pass the check.
  std::uint64_t count = 0;
  // The record count is stored under tag 3 with the name "3". Renumbering it in writer and reader
  // together would pass the round trip but fail here.
  read->Get(cctool::Serialization::Tag{3, L"3"}, count);
  EXPECT_EQ(count, 0x100000007ull);
}

}  // namespace
}  // namespace VELTA::BL
