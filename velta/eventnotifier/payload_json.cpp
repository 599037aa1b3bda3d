/*
 * Builds the event payloads in two forms from the same records. The JSON path assembles a cpprest
 * value tree with UTF-8 text and widens the finished document once, at the end; the binary path
 * fills a fresh tree container through a serializer and copies out its image. The sandbox verdict
 * can also be read back from that image, so its writer and reader share one set of tags and one
 * slot order for the detail values and have to change together. Nothing is kept between calls.
 */
#include "velta/eventnotifier/payload_json.h"

#include <cpprest/json.h>

#include <stdexcept>

#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "platform/base/text.h"
#include "settings/tasks/ioc_result.h"
#include "velta/records/verdict_records.h"

namespace VELTA::BL {

namespace {

using web::json::value;
using Result = Settings::IocScannerResult;

// The JSON tree holds narrow UTF-8 strings while the records hold wide ones, so record text enters
// the tree through this helper; Serialize makes the opposite conversion for the whole document.
value Str(const std::wstring& text) {
  return value::string(platform::WideToUtf8(text));
}

// Turns a list of pointers into a JSON array, leaving the fields of one object to the build
// callback. The callback gets a dereferenced item, so it needs no null check of its own.
template <class Item, class Build>
value Items(const Settings::RecordList<Item>& list, Build build) {
  // Starting from an array value matters for an empty list: a default value is JSON null, whereas
  // this gives [].
  value items = value::array();
  std::size_t i = 0;
  for (const auto& item : list) {
    // Null entries are dropped without advancing i. A list of A, null, B fills indexes 0 and 1;
    // counting the skipped entry would make the array grow past it and leave a JSON null at index
    // 1.
    if (!item) continue;
    value object = value::object();
    build(*item, object);
    items[i++] = std::move(object);
  }
  return items;
}

// The code picks one list of the whole IocInfo, using the numbering of IndicatorItemTypeName: 4 is
// "FileItem" there and FileItems here. Because the lists belong to the IocInfo and not to a single
// term, two terms with the same code show the same items.
value TermItems(const Result::IocInfo& r, std::int32_t code) {
  switch (code) {
    case 1:
      return Items(r.ArpItems, [](const Result::ArpItem& i, value& o) {
        o["ipv4Address"] = Str(i.IPv4Address);
        o["physicalAddress"] = Str(i.PhysicalAddress);
      });
    case 2:
      return Items(r.DnsItems, [](const Result::DnsItem& i, value& o) {
        o["recordName"] = Str(i.RecordName);
        o["recordType"] = Str(i.RecordType);
        o["ipv4Address"] = Str(i.IPv4Address);
      });
    case 3:
      return Items(r.EventLogItems, [](const Result::EventLogItem& i, value& o) {
        o["eventId"] = value::number(static_cast<std::int32_t>(i.EID));
        o["source"] = Str(i.Source);
        o["log"] = Str(i.LogName);
        o["user"] = Str(i.User);
        o["generateTime"] = Str(i.GenerateTime);
      });
    case 4:
      return Items(r.FileItems, [](const Result::FileItem& i, value& o) {
        o["name"] = Str(i.Name);
        o["path"] = Str(i.Path);
        o["md5"] = Str(i.Md5);
        o["sha256"] = Str(i.Sha256);
        // The cast selects the 64-bit integer overload of value::number, so a size above 4 GiB is
        // written as a whole integer.
        o["size"] = value::number(static_cast<std::int64_t>(i.SizeInBytes));
      });
    case 5:
      return Items(r.PortItems, [](const Result::PortItem& i, value& o) {
        o["localIp"] = Str(i.LocalIP);
        o["localPort"] = value::number(i.LocalPort);
        o["remoteIp"] = Str(i.RemoteIP);
        o["remotePort"] = value::number(i.RemotePort);
        o["protocol"] = Str(i.Protocol);
      });
    case 6:
      return Items(r.ProcessItems, [](const Result::ProcessItem& i, value& o) {
        o["name"] = Str(i.Name);
        o["path"] = Str(i.Path);
        o["arguments"] = Str(i.Arguments);
        o["pid"] = value::number(i.Pid);
        o["parentPid"] = value::number(i.ParentPid);
        o["userName"] = Str(i.UserName);
        o["startTime"] = Str(i.StartTime);
      });
    case 7:
      return Items(r.RegistryItems, [](const Result::RegistryItem& i, value& o) {
        o["hive"] = Str(i.Hive);
        o["keyPath"] = Str(i.KeyPath);
        o["valueName"] = Str(i.ValueName);
      });
    case 8:
      return Items(r.ServiceItems, [](const Result::ServiceItem& i, value& o) {
        o["name"] = Str(i.Name);
        o["status"] = Str(i.Status);
        o["type"] = Str(i.Type);
        o["mode"] = Str(i.Mode);
        o["descriptiveName"] = Str(i.DescriptiveName);
        o["path"] = Str(i.Path);
        o["pid"] = value::number(i.Pid);
        o["serviceDll"] = Str(i.ServiceDLL);
      });
    // This record is a plain member, not a list, so there is no null test and one object is
    // written even when its texts are empty. It is wrapped in an array to give "items" the same
    // shape as for the other codes.
    case 9: {
      // The result's single system-information record.
      value items = value::array();
      value o = value::object();
      o["hostName"] = Str(r.SystemInfoItem.HostName);
      o["OS"] = Str(r.SystemInfoItem.OsName);
      items[0] = std::move(o);
      return items;
    }
    case 10:
      return Items(r.UserItems,
                   [](const Result::UserItem& i, value& o) { o["userName"] = Str(i.UserName); });
    case 11:
      return Items(r.VolumeItems, [](const Result::VolumeItem& i, value& o) {
        o["name"] = Str(i.VolumeName);
        o["type"] = Str(i.Type);
        o["driveLetter"] = Str(i.DriveLetter);
      });
    // Reached by codes 0, 12 and 13, which have a name but no list here, and by codes outside the
    // table. The empty array keeps "items" an array for readers.
    default:
      return value::array();
  }
}

std::wstring Serialize(const value& document) {
  return platform::Utf8ToWide(document.serialize());
}

// Stands in for the sandbox's own verdict serializer until the sandbox
// exists: the verdict keys of the control interface with the detail records
// as they are, but the sandbox record count at its full 64 bits.
constexpr cctool::Serialization::Tag kScannerVersion{1, L"1"}, kSandboxBaseVersion{2, L"2"},
    kSandboxRecordCount{3, L"3"}, kVdbBaseVersion{4, L"4"}, kVdbRecordCount{5, L"5"},
    kDecision{6, L"6"};

// Maps a detection to the general detail record by position. The eight numbers land in values[0]
// to values[7] in the order written here, and FromDetail picks them by those indexes, so a
// reordering on one side alone would silently swap, say, Danger and Confidence.
SandboxVerdictDetail ToDetail(const SandboxDetection& d) {
  return {d.Object,
          d.Name,
          static_cast<std::int64_t>(d.RecordID),
          d.RecordVersion,
          {d.RecordType, d.Type, d.Danger, d.Confidence, d.Curability, d.Behavior, d.Severity,
           d.QelOnly},
          d.Md5,
          d.Sha256};
}

SandboxDetection FromDetail(const SandboxVerdictDetail& detail) {
  SandboxDetection d;
  d.Object = detail.text1;
  d.Name = detail.text2;
  // Undoes the cast in ToDetail, where the unsigned id travels as a signed number. An id of
  // 0xFFFFFFFFFFFFFFFF is stored as -1 and becomes the same unsigned value again here.
  d.RecordID = static_cast<std::uint64_t>(detail.number);
  d.RecordVersion = detail.text4;
  d.RecordType = detail.values[0];
  d.Type = detail.values[1];
  d.Danger = detail.values[2];
  d.Confidence = detail.values[3];
  d.Curability = detail.values[4];
  d.Behavior = detail.values[5];
  d.Severity = detail.values[6];
  d.QelOnly = detail.values[7];
  d.Md5 = detail.text13;
  d.Sha256 = detail.text14;
  return d;
}

// Writes the record version first, then the statistics under their tags, then one child container
// for each detection at that detection's index, which preserves their order.
void SerializeSandboxVerdict(const SandboxDetects& v, cctool::Serialization::IContainer& c) {
  PutRecordVersion(c);
  c.Put(kScannerVersion, v.ScannerVersion);
  c.Put(kSandboxBaseVersion, v.SandboxBaseVersion);
  c.Put(kSandboxRecordCount, v.SandboxRecordCount);
  c.Put(kVdbBaseVersion, v.VDBBaseVersion);
  c.Put(kVdbRecordCount, v.VDBRecordCount);
  // The array gets its length at creation, before any child is filled. A verdict without
  // detections still gets an array, of length 0.
  auto decision = c.CreateArray(kDecision, static_cast<std::uint32_t>(v.Decision.size()));
  for (std::uint32_t i = 0; i < v.Decision.size(); ++i) {
    SerializeSandboxVerdictDetail(ToDetail(v.Decision[i]), *decision->CreateContainer(i));
  }
}

SandboxDetects ReadSandboxVerdict(const cctool::Serialization::IContainer& c) {
  SandboxDetects v;
  c.Get(kScannerVersion, v.ScannerVersion);
  c.Get(kSandboxBaseVersion, v.SandboxBaseVersion);
  c.Get(kSandboxRecordCount, v.SandboxRecordCount);
  c.Get(kVdbBaseVersion, v.VDBBaseVersion);
  c.Get(kVdbRecordCount, v.VDBRecordCount);
  auto decision = c.GetArray(kDecision);
  // The pointer is tested on each pass, so a container without the decision array yields a verdict
  // with an empty Decision instead of a null dereference.
  for (std::uint32_t i = 0; decision && i < decision->Size(); ++i) {
    v.Decision.push_back(FromDetail(DeserializeSandboxVerdictDetail(*decision->GetContainer(i))));
  }
  return v;
}

// Copies the image into a plain vector that does not depend on the container, which the callers
// destroy on return. A container that gives no image ends in an exception, so an empty vector is
// not passed off as a payload.
std::vector<std::uint8_t> ImageOf(const cctool::Serialization::IContainer& container) {
  cctool::Serialization::ByteVector image;
  if (!cctool::Serialization::GetBinary(container, image, false)) {
    throw std::runtime_error("the container has no binary image");
  }
  return std::vector<std::uint8_t>(image.begin(), image.end());
}

}  // namespace

const char* IndicatorItemTypeName(std::int32_t code) {
  static const char* const kNames[] = {
      "UnknownItem", "ArpEntryItem", "DnsEntryItem", "EventLogItem",  "FileItem",
      "PortItem",    "ProcessItem",  "RegistryItem", "ServiceItem",   "SystemInfoItem",
      "UserItem",    "VoluemItem",   "NetworkItem",  "UrlHistoryItem"};
  // The code is signed, so both ends are checked before it is used as an index. The upper limit
  // follows the table's size: 13 gives "UrlHistoryItem", while 14 and -1 give the invalid text.
  if (code < 0 || code >= static_cast<std::int32_t>(std::size(kNames))) {
    return "Invalid Indicator Item";
  }
  return kNames[code];
}

// Builds {"results": [...]}, where each result carries its identity, its match flag, the indicator
// ids and one term for each entry of Documents.
std::wstring IocScanResultToJson(const Settings::IocScannerResult& result) {
  value results = value::array();
  std::size_t n = 0;
  for (const auto& info : result.Results) {
    // Null results are left out, and n counts just the ones written, so the array has no holes.
    if (!info) continue;
    value object = value::object();
    object["uuid"] = Str(info->Uuid);
    object["name"] = Str(info->Name);
    object["matched"] = value::boolean(info->Matched);
    value indicators = value::array();
    for (std::size_t i = 0; i < info->IndicatorIds.size(); ++i) {
      indicators[i] = Str(info->IndicatorIds[i]);
    }
    object["indicators"] = std::move(indicators);
    value terms = value::array();
    for (std::size_t i = 0; i < info->Documents.size(); ++i) {
      value term = value::object();
      // One code supplies both the name and the items. Code 4 gives "FileItem" with the file list,
      // and code 12 gives "NetworkItem" with an empty array.
      term["document"] = value::string(IndicatorItemTypeName(info->Documents[i]));
      term["items"] = TermItems(*info, info->Documents[i]);
      terms[i] = std::move(term);
    }
    object["terms"] = std::move(terms);
    results[n++] = std::move(object);
  }
  value document = value::object();
  document["results"] = std::move(results);
  return Serialize(document);
}

// The objects keep their keys sorted, as value::object does by default, so the order of the
// assignments below does not show in the text: "Behavior" comes out before "Name" in any case.
std::wstring SandboxDetectsToJson(const SandboxDetects& verdict) {
  value document = value::object();
  document["VDBRecordCount"] = value::number(verdict.VDBRecordCount);
  document["VDBBaseVersion"] = Str(verdict.VDBBaseVersion);
  document["SandboxRecordCount"] = value::number(verdict.SandboxRecordCount);
  document["SandboxBaseVersion"] = Str(verdict.SandboxBaseVersion);
  document["ScannerVersion"] = Str(verdict.ScannerVersion);
  // Set before the loop so that a verdict without detections still has "Decision": []. The loop
  // then grows this array in place, one index at a time.
  document["Decision"] = value::array();
  for (std::size_t i = 0; i < verdict.Decision.size(); ++i) {
    const auto& d = verdict.Decision[i];
    value o = value::object();
    o["Behavior"] = value::number(d.Behavior);
    o["Confidence"] = value::number(d.Confidence);
    o["Curability"] = value::number(d.Curability);
    o["Danger"] = value::number(d.Danger);
    o["QelOnly"] = value::number(d.QelOnly);
    o["Name"] = Str(d.Name);
    o["Object"] = Str(d.Object);
    o["Md5"] = Str(d.Md5);
    o["Sha256"] = Str(d.Sha256);
    // Goes out as an unsigned 64-bit number, without the signed detour of the binary form, so the
    // largest id reads 18446744073709551615 and not -1.
    o["RecordID"] = value::number(d.RecordID);
    o["RecordType"] = value::number(d.RecordType);
    o["RecordVersion"] = Str(d.RecordVersion);
    o["Severity"] = value::number(d.Severity);
    o["Type"] = value::number(d.Type);
    document["Decision"][i] = std::move(o);
  }
  return Serialize(document);
}

std::vector<std::uint8_t> IocScanResultToBinary(const Settings::IocScannerResult& result) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  Settings::Serialize(result, *container);
  return ImageOf(*container);
}

// Takes the same route as the IOC form, but through the serializer in this file, whose layout
// SandboxDetectsFromBinary depends on.
std::vector<std::uint8_t> SandboxDetectsToBinary(const SandboxDetects& verdict) {
  auto container = cctool::Serialization::StlDTree::CreateContainer();
  SerializeSandboxVerdict(verdict, *container);
  return ImageOf(*container);
}

// Rebuilds a container from the bytes and reads it by tag. It expects an image laid out as
// SandboxDetectsToBinary writes it.
SandboxDetects SandboxDetectsFromBinary(const std::vector<std::uint8_t>& image) {
  auto container = cctool::Serialization::StlDTree::CreateContainer(image.data(), image.size());
  return ReadSandboxVerdict(*container);
}

}  // namespace VELTA::BL
