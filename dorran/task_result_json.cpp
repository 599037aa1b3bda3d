#include "dorran/task_result_json.h"

#include <cpprest/json.h>

#include <algorithm>
#include <cstdio>

#include "platform/base/time.h"
#include "platform/crypto/string_encoding.h"
#include "tool/system/strconv.h"

namespace VELTA::Agents::TaskResultJson {

namespace {

using web::json::value;
using Ioc = Settings::IocScannerResult;

value Text(const std::wstring& text) {
  return value::string(strconv::to_utf8(text));
}

// Only a non-empty text becomes a member.
void SetIfNotEmpty(value& object, const char* name, const std::wstring& text) {
  if (!text.empty()) object[name] = Text(text);
}

value Item(std::int32_t type) {
  value item = value::object();
  item["itemType"] = value::number(type);
  return item;
}

template <class Record, class Write>
void AppendAll(std::vector<value>& items, const Settings::RecordList<Record>& records,
               Write write) {
  for (const auto& record : records) {
    if (record) items.push_back(write(*record));
  }
}

value Array(std::vector<value> items) {
  return value::array(std::move(items));
}

value SingleId(const std::wstring& id) {
  return Array({Text(id)});
}

value ArpItem(const Ioc::ArpItem& arp) {
  value item = Item(1);
  item["ipAddress"] = Text(arp.IPv4Address);
  item["physicalAddress"] = Text(arp.PhysicalAddress);
  return item;
}

value DnsItem(const Ioc::DnsItem& dns) {
  value item = Item(2);
  item["recordName"] = Text(dns.RecordName);
  item["recordType"] = Text(dns.RecordType);
  value data = value::object();
  data["ipAddress"] = Text(dns.IPv4Address);
  data["hostName"] = Text(dns.HostName);
  item["recordData"] = std::move(data);
  return item;
}

value EventLogItem(const Ioc::EventLogItem& event) {
  value item = Item(3);
  item["eventId"] = value::number(event.EID);
  item["source"] = Text(event.Source);
  item["logName"] = Text(event.LogName);
  item["userName"] = Text(event.User);
  item["genTime"] = Text(event.GenerateTime);
  return item;
}

value PortItem(const Ioc::PortItem& port) {
  value item = Item(5);
  item["remote"] = Text(Endpoint(port.RemoteIP, port.RemotePort));
  item["local"] = Text(Endpoint(port.LocalIP, port.LocalPort));
  item["protocol"] = Text(port.Protocol);
  return item;
}

value ProcessItem(const Ioc::ProcessItem& process) {
  value item = Item(6);
  item["pid"] = value::number(process.Pid);
  item["parentPid"] = value::number(process.ParentPid);
  item["name"] = Text(process.Name);
  item["arguments"] = Text(process.Arguments);
  item["path"] = Text(process.Path);
  item["userName"] = Text(process.UserName);
  item["startTime"] = Text(process.StartTime);
  return item;
}

value RegistryItem(const Ioc::RegistryItem& registry) {
  value item = Item(7);
  item["path"] = Text(registry.KeyPath);
  item["valueName"] = Text(registry.ValueName);
  item["text"] = Text(registry.Text);
  return item;
}

value ServiceItem(const Ioc::ServiceItem& service) {
  value item = Item(8);
  item["pid"] = value::number(service.Pid);
  item["name"] = Text(service.Name);
  item["descriptiveName"] = Text(service.DescriptiveName);
  SetIfNotEmpty(item, "serviceDLL", service.ServiceDLL);
  item["path"] = Text(service.Path);
  item["type"] = Text(service.Type);
  item["status"] = Text(service.Status);
  item["mode"] = Text(service.Mode);
  return item;
}

value SystemInfoItem(const Ioc::SystemInfoItem& info) {
  value item = Item(9);
  item["osName"] = Text(info.OsName);
  item["osVersion"] = Text(info.OsVersion);
  // "hostname" here, unlike the DNS record's "hostName".
  item["hostname"] = Text(info.HostName);
  item["domain"] = Text(info.Domain);
  return item;
}

value UserItem(const Ioc::UserItem& user) {
  value item = Item(10);
  item["userName"] = Text(user.UserName);
  return item;
}

value VolumeItem(const Ioc::VolumeItem& volume) {
  value item = Item(11);
  item["volumeName"] = Text(volume.VolumeName);
  item["driveLetter"] = Text(volume.DriveLetter);
  item["type"] = Text(volume.Type);
  return item;
}

value TimeText(std::int64_t file_time) {
  return Text(FileTimeText(static_cast<std::uint64_t>(file_time)));
}

}  // namespace

std::wstring Endpoint(const std::wstring& address, std::uint32_t port) {
  return address + L":" + std::to_wstring(port);
}

value FileItem(const std::wstring& full_path, std::uint64_t size, const std::wstring& md5,
               const std::wstring& sha256) {
  value item = Item(4);
  item["fullPath"] = Text(full_path);
  item["sizeInBytes"] = value::number(size);
  item["md5"] = Text(md5);
  item["sha256"] = Text(sha256);
  return item;
}

value MemoryItem(const std::wstring& process_file_name, const std::wstring& quarantine_file_id,
                 std::uint64_t size, std::uint64_t offset) {
  value item = Item(12);
  item["processFileFullName"] = Text(process_file_name);
  item["memoryDumpQuarantineFileId"] = Text(quarantine_file_id);
  item["memoryDumpSizeInBytes"] = value::number(size);
  item["memoryDumpOffset"] = value::number(offset);
  return item;
}

// Kinds in the server's fixed order, whatever order the scan found them in;
// network and browser-history items are not part of the document.
value IocFoundItems(const Ioc::IocInfo& result) {
  std::vector<value> items;
  AppendAll(items, result.ArpItems, ArpItem);
  AppendAll(items, result.DnsItems, DnsItem);
  AppendAll(items, result.EventLogItems, EventLogItem);
  AppendAll(items, result.FileItems, [](const Ioc::FileItem& file) {
    return FileItem(file.Path, file.SizeInBytes, file.Md5, file.Sha256);
  });
  AppendAll(items, result.PortItems, PortItem);
  AppendAll(items, result.ProcessItems, ProcessItem);
  AppendAll(items, result.RegistryItems, RegistryItem);
  AppendAll(items, result.ServiceItems, ServiceItem);
  if (std::find(result.Documents.begin(), result.Documents.end(), Ioc::SystemInfoDocument) !=
      result.Documents.end())
    items.push_back(SystemInfoItem(result.SystemInfoItem));
  AppendAll(items, result.UserItems, UserItem);
  AppendAll(items, result.VolumeItems, VolumeItem);
  return Array(std::move(items));
}

value IocPayload(const Ioc::IocInfo& result) {
  value document = value::object();
  document["iocId"] = Text(result.Uuid);
  document["foundItems"] = IocFoundItems(result);
  std::vector<value> ids;
  for (const auto& id : result.IndicatorIds) ids.push_back(Text(id));
  document["foundItemIds"] = Array(std::move(ids));
  return document;
}

value YaraFileScanPayload(const Settings::YaraScannerResult::Rule& rule, const AuxFiles& files) {
  value document = value::object();
  document["iocId"] = Text(rule.Name);
  std::vector<value> items;
  for (const auto& file : files) {
    if (file)
      items.push_back(
          FileItem(file->ObjectName, file->Size, DigestText(file->MD5), DigestText(file->SHA256)));
  }
  document["foundItems"] = Array(std::move(items));
  document["foundItemIds"] = SingleId(rule.Name);
  return document;
}

value YaraMemoryScanPayload(const Settings::YaraScannerResult::Rule& rule,
                            const AuxProcesses& processes) {
  // Every process of the rule carries the offset of the rule's first match.
  std::uint64_t offset = 0;
  if (!rule.Matches.empty() && rule.Matches[0])
    offset = static_cast<std::uint64_t>(rule.Matches[0]->Offset);
  value document = value::object();
  document["iocId"] = Text(rule.Name);
  std::vector<value> items;
  for (const auto& process : processes) {
    if (process)
      items.push_back(MemoryItem(process->ObjectName, process->UUID, process->Size, offset));
  }
  document["foundItems"] = Array(std::move(items));
  document["foundItemIds"] = SingleId(rule.Name);
  return document;
}

value ForensicAutoruns(const Settings::RecordList<Settings::ForensicAutorunPoint>& autoruns) {
  std::vector<value> points;
  for (const auto& point : autoruns) {
    if (!point) continue;
    const Settings::ForensicAutorunFile& file = point->AutorunFile;
    value entry = value::object();
    entry["autorunType"] = Text(point->Type);
    SetIfNotEmpty(entry, "autorunName", point->Name);
    entry["registryPath"] = Text(point->RegistryKey);
    SetIfNotEmpty(entry, "cmdLine", point->CMD);
    SetIfNotEmpty(entry, "fileFullName", file.Path);
    SetIfNotEmpty(entry, "fileName", file.Name);
    SetIfNotEmpty(entry, "md5", DigestText(file.MD5));
    SetIfNotEmpty(entry, "sha256", DigestText(file.SHA256));
    SetIfNotEmpty(entry, "fileDescription", file.Description);
    SetIfNotEmpty(entry, "fileIssuer", file.Issuer);
    if (file.Created != 0) entry["fileCreationTime"] = TimeText(file.Created);
    if (file.Modified != 0) entry["fileModificationTime"] = TimeText(file.Modified);
    points.push_back(std::move(entry));
  }
  value document = value::object();
  document["autoruns"] = Array(std::move(points));
  return document;
}

value ForensicProcesses(const Settings::RecordList<Settings::ForensicProcess>& processes) {
  std::vector<value> entries;
  for (const auto& process : processes) {
    if (!process) continue;
    value entry = value::object();
    entry["fileFullName"] = Text(process->Path);
    entry["fileName"] = Text(process->FileName);
    SetIfNotEmpty(entry, "startupParameters", process->StartupParameters);
    entry["systemPid"] = value::number(process->SystemPID);
    entry["logonSessionId"] = value::number(process->LogonSessionID);
    entry["terminalSessionId"] = value::number(process->SessionID);
    entry["logonType"] = value::number(process->LogonType);
    entry["startTime"] = TimeText(process->StartTime);
    entry["md5"] = Text(DigestText(process->MD5));
    entry["sha256"] = Text(DigestText(process->SHA256));
    entries.push_back(std::move(entry));
  }
  value document = value::object();
  document["processes"] = Array(std::move(entries));
  return document;
}

value ForensicFiles(const Settings::RecordList<Settings::ForensicFile>& files) {
  std::vector<value> collected;
  std::vector<value> failed;
  for (const auto& file : files) {
    if (!file) continue;
    value entry = value::object();
    entry["fileFullName"] = Text(file->Path);
    if (file->ErrorCode != 0) {
      entry["systemErrorCode"] = value::number(file->ErrorCode);
      failed.push_back(std::move(entry));
      continue;
    }
    entry["fileName"] = Text(file->FileName);
    entry["fileSize"] = value::number(file->Size);
    entry["fileAttributes"] = value::number(file->Attributes);
    entry["fileCreationTime"] = TimeText(file->Created);
    entry["fileModificationTime"] = TimeText(file->Modified);
    collected.push_back(std::move(entry));
  }
  value document = value::object();
  document["files"] = Array(std::move(collected));
  if (!failed.empty()) document["errorFiles"] = Array(std::move(failed));
  return document;
}

std::wstring DigestText(const std::vector<std::uint8_t>& digest) {
  if (digest.empty()) return std::wstring();
  namespace pc = platform::crypto;
  constexpr DWORD kFlags = pc::CRYPT_STRING_HEXRAW | pc::CRYPT_STRING_NOCRLF;
  const auto size = static_cast<DWORD>(digest.size());
  DWORD length = 0;
  if (!pc::CryptBinaryToStringW(digest.data(), size, kFlags, nullptr, &length) || length == 0)
    return std::wstring();
  std::wstring text(length, L'\0');
  if (!pc::CryptBinaryToStringW(digest.data(), size, kFlags, text.data(), &length))
    return std::wstring();
  text.resize(length);
  return text;
}

// A FILETIME that FileTimeToSystemTime refuses is written with zero fields.
std::wstring FileTimeText(std::uint64_t file_time) {
  SYSTEMTIME st{};
  unsigned nanoseconds = 0;
  if (const auto split = platform::FileTimeToSystemTime(file_time)) {
    st = *split;
    nanoseconds = static_cast<unsigned>(file_time % platform::kFileTimeTicksPerSecond) * 100u;
  }
  wchar_t text[48];
  std::swprintf(text, sizeof text / sizeof text[0], L"%04u-%02u-%02uT%02u:%02u:%02u.%09uZ",
                unsigned{st.wYear}, unsigned{st.wMonth}, unsigned{st.wDay}, unsigned{st.wHour},
                unsigned{st.wMinute}, unsigned{st.wSecond}, nanoseconds);
  return text;
}

}  // namespace VELTA::Agents::TaskResultJson
