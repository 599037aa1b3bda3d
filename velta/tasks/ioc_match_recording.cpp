/*
 * Turns the hunt matcher's completed matches into entries of the scan result. MatchItem feeds one
 * host term to the matcher, splits the answer into completed and open records and hands the
 * completed ones to RecordMatch, which builds an entry by reading each matched term through
 * AddRecord and FieldReader. The entry is then added to the result or folded by Merge into the one
 * with the same uuid. The pending list is the shared state: RecordMatch shrinks it as documents
 * match, so AppendUnmatchedHunts belongs after the last match, when what is left in the list has
 * not matched.
 */
#include "velta/tasks/ioc_match_recording.h"

#include <algorithm>
#include <memory>
#include <set>
#include <variant>

#include "settings/tasks/ioc_result.h"
#include "tool/system_audit/convertor.h"
#include "tool/system_audit/ioc/term.h"
#include "velta/tasks/task_files.h"
#include "velta/tasks/task_log.h"

namespace VELTA::BL {

namespace {

using Settings::IocScannerResult;
using system_audit::ioc::term;
using system_audit::ioc::term_value;
using Entry = IocScannerResult::IocInfo;

// Reads one document path of a term as the field's type, logging the value.
class FieldReader {
 public:
  explicit FieldReader(const term& t) : term_(t) {}

  // std::get accepts only the exact type the attribute holds, so a path answered with a number
  // raises here instead of being turned into text.
  std::wstring Text(const wchar_t* path) const {
    std::wstring value = std::get<std::wstring>(term_.attribute(path));
    Log(path, LogText(value));
    return value;
  }
  std::uint16_t U16(const wchar_t* path) const { return Number<std::uint16_t>(path); }
  std::uint32_t U32(const wchar_t* path) const { return Number<std::uint32_t>(path); }
  std::uint64_t U64(const wchar_t* path) const { return Number<std::uint64_t>(path); }
  // Seconds since 1970 stored as date-time text.
  std::wstring Time(const wchar_t* path) const {
    // The term must hold the time as a signed 64-bit number; an unsigned one, as U64 reads, raises
    // std::bad_variant_access. The log shows the converted text, not the seconds.
    std::wstring value = system_audit::convertor::unix_time_to_wstring(
        std::get<std::int64_t>(term_.attribute(path)));
    Log(path, LogText(value));
    return value;
  }

 private:
  // T has to be the very type the term stores, since nothing is widened or narrowed: a pid stored
  // as 32 bits raises when it is read with U64.
  template <class T>
  T Number(const wchar_t* path) const {
    const T value = std::get<T>(term_.attribute(path));
    Log(path, std::to_string(value));
    return value;
  }
  static void Log(const wchar_t* path, const std::string& value) {
    // The level test spares joining the line for each field of each match; the value's own text
    // has been built by the caller already.
    if (TaskLogEnabled(500))
      TaskLog(500, "IoC: attribute = " + LogText(path) + ", value = " + value);
  }
  // A reference, not a copy: the reader must not outlive the term. Here it lives for one Make call
  // or one branch of AddRecord.
  const term& term_;
};

// The record is filled before the caller appends it, so a field that raises leaves no half-read
// record in the list. The fill functions take the record as auto&, which lets one template serve
// the different record types.
template <class Record, class Fill>
std::shared_ptr<Record> Make(const term& t, Fill fill) {
  auto record = std::make_shared<Record>();
  fill(FieldReader(t), *record);
  return record;
}

// Appends the term's record to the entry; false for a name of no kind.
bool AddRecord(const term& t, const std::wstring& name, Entry& entry,
               std::set<std::int32_t>& kinds) {
  using R = IocScannerResult;
  // The term's name picks the branch, and the same name prefixes the paths read in it. The kind is
  // inserted after the record is filled, so it stands for a record that was read completely. A
  // further kind with a list of its own needs a branch here and an Append line in Merge.
  if (name == L"ProcessItem") {
    entry.ProcessItems.push_back(Make<R::ProcessItem>(t, [](const FieldReader& f, auto& r) {
      r.Name = f.Text(L"ProcessItem/name");
      r.Path = f.Text(L"ProcessItem/path");
      r.Arguments = f.Text(L"ProcessItem/arguments");
      r.UserName = f.Text(L"ProcessItem/Username");
      r.Pid = f.U32(L"ProcessItem/pid");
      r.UPid = f.U64(L"ProcessItem/upid");
      r.ParentPid = f.U32(L"ProcessItem/parentpid");
      r.StartTime = f.Time(L"ProcessItem/startTime");
    }));
    kinds.insert(R::ProcessDocument);
  } else if (name == L"RegistryItem") {
    entry.RegistryItems.push_back(Make<R::RegistryItem>(t, [](const FieldReader& f, auto& r) {
      r.Hive = f.Text(L"RegistryItem/Hive");
      r.KeyPath = f.Text(L"RegistryItem/KeyPath");
      r.ValueName = f.Text(L"RegistryItem/ValueName");
      r.Text = f.Text(L"RegistryItem/Text");
      r.Pid = f.U32(L"RegistryItem/pid");
      r.UPid = f.U64(L"RegistryItem/upid");
    }));
    kinds.insert(R::RegistryDocument);
  } else if (name == L"DnsEntryItem") {
    entry.DnsItems.push_back(Make<R::DnsItem>(t, [](const FieldReader& f, auto& r) {
      r.RecordName = f.Text(L"DnsEntryItem/RecordName");
      r.IPv4Address = f.Text(L"DnsEntryItem/RecordData/IPv4Address");
      r.HostName = f.Text(L"DnsEntryItem/RecordData/Host");
      r.RecordType = f.Text(L"DnsEntryItem/RecordType");
    }));
    kinds.insert(R::DnsEntryDocument);
  } else if (name == L"ArpEntryItem") {
    entry.ArpItems.push_back(Make<R::ArpItem>(t, [](const FieldReader& f, auto& r) {
      r.IPv4Address = f.Text(L"ArpEntryItem/IPv4Address");
      r.PhysicalAddress = f.Text(L"ArpEntryItem/PhysicalAddress");
    }));
    kinds.insert(R::ArpEntryDocument);
  } else if (name == L"PortItem") {
    entry.PortItems.push_back(Make<R::PortItem>(t, [](const FieldReader& f, auto& r) {
      r.Protocol = f.Text(L"PortItem/protocol");
      r.LocalIP = f.Text(L"PortItem/localIP");
      // Ports are read as 16 bits and the pid as 32; the widths have to agree with what the term
      // stores.
      r.LocalPort = f.U16(L"PortItem/localPort");
      r.RemoteIP = f.Text(L"PortItem/remoteIP");
      r.RemotePort = f.U16(L"PortItem/remotePort");
      r.Pid = f.U32(L"PortItem/pid");
    }));
    kinds.insert(R::PortDocument);
  } else if (name == L"ServiceItem") {
    entry.ServiceItems.push_back(Make<R::ServiceItem>(t, [](const FieldReader& f, auto& r) {
      r.Name = f.Text(L"ServiceItem/name");
      r.Path = f.Text(L"ServiceItem/path");
      r.DescriptiveName = f.Text(L"ServiceItem/descriptiveName");
      r.ServiceDLL = f.Text(L"ServiceItem/serviceDLL");
      r.Pid = f.U32(L"ServiceItem/pid");
      r.Type = f.Text(L"ServiceItem/type");
      r.Status = f.Text(L"ServiceItem/status");
      r.Mode = f.Text(L"ServiceItem/mode");
    }));
    kinds.insert(R::ServiceDocument);
  } else if (name == L"SystemInfoItem") {
    // The entry holds one system info record instead of a list, so it is filled in place and a
    // second such term in the same match overwrites the first.
    const FieldReader f(t);
    auto& r = entry.SystemInfoItem;
    r.HostName = f.Text(L"SystemInfoItem/hostname");
    r.Domain = f.Text(L"SystemInfoItem/domain");
    r.OsName = f.Text(L"SystemInfoItem/OS");
    r.OsVersion = f.Text(L"SystemInfoItem/buildNumber");
    r.MacAddress = f.Text(L"SystemInfoItem/MAC");
    kinds.insert(R::SystemInfoDocument);
  } else if (name == L"UserItem") {
    entry.UserItems.push_back(Make<R::UserItem>(
        t, [](const FieldReader& f, auto& r) { r.UserName = f.Text(L"UserItem/Username"); }));
    kinds.insert(R::UserDocument);
  } else if (name == L"VolumeItem") {
    entry.VolumeItems.push_back(Make<R::VolumeItem>(t, [](const FieldReader& f, auto& r) {
      r.VolumeName = f.Text(L"VolumeItem/VolumeName");
      r.DriveLetter = f.Text(L"VolumeItem/DriveLetter");
      r.Type = f.Text(L"VolumeItem/Type");
    }));
    kinds.insert(R::VolumeDocument);
  } else if (name == L"EventLogItem") {
    entry.EventLogItems.push_back(Make<R::EventLogItem>(t, [](const FieldReader& f, auto& r) {
      r.EID = f.U32(L"EventLogItem/EID");
      r.Source = f.Text(L"EventLogItem/source");
      r.LogName = f.Text(L"EventLogItem/log");
      r.User = f.Text(L"EventLogItem/user");
      r.GenerateTime = f.Time(L"EventLogItem/genTime");
    }));
    kinds.insert(R::EventLogDocument);
  } else if (name == L"FileItem") {
    entry.FileItems.push_back(Make<R::FileItem>(t, [](const FieldReader& f, auto& r) {
      r.Name = f.Text(L"FileItem/FileName");
      r.Path = f.Text(L"FileItem/FullPath");
      r.Md5 = f.Text(L"FileItem/Md5sum");
      r.Sha256 = f.Text(L"FileItem/Sha256sum");
      r.SizeInBytes = f.U64(L"FileItem/SizeInBytes");
      r.Created = f.Time(L"FileItem/Created");
      r.Pid = f.U32(L"FileItem/pid");
      r.UPid = f.U64(L"FileItem/upid");
    }));
    kinds.insert(R::FileDocument);
  } else if (name == L"Network") {
    entry.NetworkItems.push_back(Make<R::NetworkItem>(t, [](const FieldReader& f, auto& r) {
      r.Host = f.Text(L"Network/DNS");
      // The path text is the lookup key, so its spelling has to stay as the term answers it.
      r.Referer = f.Text(L"Network/HTTP_Referr");
      r.Uri = f.Text(L"Network/URI");
      r.UserAgent = f.Text(L"Network/UserAgent");
      r.Pid = f.U32(L"Network/pid");
      r.UPid = f.U64(L"Network/upid");
    }));
    kinds.insert(R::NetworkDocument);
  } else if (name == L"UrlHistoryItem") {
    entry.BrowserHistoryItems.push_back(
        Make<R::UrlHistoryItem>(t, [](const FieldReader& f, auto& r) {
          r.BrowserName = f.Text(L"UrlHistoryItem/BrowserName");
          r.BrowserVersion = f.Text(L"UrlHistoryItem/BrowserVersion");
          r.LastVisitDate = f.Time(L"UrlHistoryItem/LastVisitDate");
          r.URL = f.Text(L"UrlHistoryItem/URL");
          r.UserName = f.Text(L"UrlHistoryItem/Username");
        }));
    kinds.insert(R::UrlHistoryDocument);
  } else {
    // Nothing has been touched at this point: the caller logs the term as skipped and goes on with
    // the match's other terms.
    return false;
  }
  return true;
}

// The ascending union of two ascending lists, each value once.
template <class T>
std::vector<T> AscendingUnion(const std::vector<T>& a, const std::vector<T>& b) {
  // The set does both the sorting and the removal of duplicates: {1, 3} and {2, 3} give {1, 2, 3}.
  std::set<T> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  return std::vector<T>(all.begin(), all.end());
}

// Records are not compared, so a host item that took part in two matches of one document is listed
// twice.
template <class R>
void Append(Settings::RecordList<R>& to, const Settings::RecordList<R>& from) {
  for (const auto& record : from) to.push_back(record);
}

// The uuid, name and Matched flag of the existing entry stay as they are. Ids and kinds are
// united, while record lists grow at their end. A list left out here would lose the records of a
// document's second and later matches.
void Merge(Entry& existing, const Entry& added) {
  existing.IndicatorIds = AscendingUnion(existing.IndicatorIds, added.IndicatorIds);
  existing.Documents = AscendingUnion(existing.Documents, added.Documents);
  Append(existing.FileItems, added.FileItems);
  Append(existing.ArpItems, added.ArpItems);
  Append(existing.DnsItems, added.DnsItems);
  Append(existing.EventLogItems, added.EventLogItems);
  Append(existing.PortItems, added.PortItems);
  Append(existing.ProcessItems, added.ProcessItems);
  Append(existing.ServiceItems, added.ServiceItems);
  Append(existing.UserItems, added.UserItems);
  Append(existing.VolumeItems, added.VolumeItems);
  Append(existing.RegistryItems, added.RegistryItems);
  Append(existing.NetworkItems, added.NetworkItems);
  Append(existing.BrowserHistoryItems, added.BrowserHistoryItems);
  // The added entry's kinds tell whether its system info was read at all. Without this test, a
  // later match on a process alone would overwrite the host name found earlier with an unfilled
  // record.
  if (std::find(added.Documents.begin(), added.Documents.end(),
                IocScannerResult::SystemInfoDocument) != added.Documents.end())
    existing.SystemInfoItem = added.SystemInfoItem;
}

}  // namespace

// Example: progress holds A and B, and the matcher answers with A completed and B open. A is
// recorded, progress becomes B, and then A's earlier record is put back, giving B, A. A can
// therefore complete again on a later item, which RecordMatch merges into A's entry.
bool MatchItem(HuntMatcher& matcher, const std::shared_ptr<term>& item,
               std::vector<HuntProgress>& progress, std::vector<HuntProgress>& matched,
               IocScannerResult& result, PendingHunts& pending) {
  // Copied first, because the next line overwrites the list and the earlier records are needed for
  // putting back.
  const std::vector<HuntProgress> before = progress;
  progress = matcher.match(item, progress);
  std::vector<HuntProgress> completed;
  std::vector<HuntProgress> open;
  for (auto& record : progress)
    (record.match.state == system_audit::ioc::matched ? completed : open)
        .push_back(std::move(record));
  // The loop above moved the records out, so the old list holds only emptied ones until it is
  // replaced here.
  progress = std::move(open);
  RecordMatches(completed, result, pending);
  matched.insert(matched.end(), completed.begin(), completed.end());
  // Without a completed record the matcher's answer stands as it is, and no earlier record is put
  // back.
  if (completed.empty()) return false;
  for (const HuntProgress& record : before) {
    // The search covers the records put back so far, so a uuid that occurs twice in the earlier
    // list returns once.
    const bool present = std::any_of(progress.begin(), progress.end(),
                                     [&](const HuntProgress& p) { return p.uuid == record.uuid; });
    if (!present) progress.push_back(record);
  }
  return true;
}

void RecordMatches(const std::vector<HuntProgress>& completed, IocScannerResult& result,
                   PendingHunts& pending) {
  for (const HuntProgress& record : completed) RecordMatch(record, result, pending);
}

// The entry is built completely before the result or the pending list is touched. A term that
// raises while being read therefore leaves both unchanged.
void RecordMatch(const HuntProgress& completed, IocScannerResult& result, PendingHunts& pending) {
  auto entry = std::make_shared<Entry>();
  entry->Matched = true;
  entry->Uuid = completed.uuid;
  entry->Name = completed.name;
  // The matcher's id set is ordered already.
  entry->IndicatorIds.assign(completed.match.set.begin(), completed.match.set.end());
  std::string ids;
  for (const auto& id : entry->IndicatorIds) ids += (ids.empty() ? "" : ", ") + LogText(id);
  TaskLog(500, "IoC: name = " + LogText(entry->Name));
  TaskLog(500, "IoC: uuid = " + LogText(entry->Uuid));
  TaskLog(500, "IoC: indicators = " + ids);

  std::set<std::int32_t> kinds;
  for (const auto& object : completed.match.list) {
    // An object that is null or no term gives a null pointer and an empty name, and is skipped
    // with a log line. The match itself still counts: if all its objects are skipped, the entry is
    // recorded as matched with no documents.
    const auto* t = dynamic_cast<const term*>(object.get());
    const std::wstring name = t ? t->name() : std::wstring();
    TaskLog(500, "IoC: document = " + LogText(name));
    if (!t || !AddRecord(*t, name, *entry, kinds))
      TaskLog(300, "IoC: skipped: unknown/unsupported document.");
  }
  // Three process terms in one match give three records but a single ProcessDocument here.
  entry->Documents.assign(kinds.begin(), kinds.end());

  // Null entries in the result are passed over instead of being dereferenced.
  auto existing = std::find_if(result.Results.begin(), result.Results.end(),
                               [&](const auto& e) { return e && e->Uuid == entry->Uuid; });
  if (existing == result.Results.end())
    result.Results.push_back(entry);
  else
    Merge(**existing, *entry);
  // On a repeated match the uuid is gone already and this does nothing.
  std::erase(pending, completed.uuid);
}

// The entries carry a uuid alone, as the pending list knows no names, and Matched keeps its
// default. Existing entries are not searched, so a second call with the same list would add them
// again.
void AppendUnmatchedHunts(const PendingHunts& pending, IocScannerResult& result,
                          const std::string& ids) {
  for (const std::wstring& uuid : pending) {
    auto entry = std::make_shared<Entry>();
    entry->Uuid = uuid;
    TaskLog(500, "IoC: uuid = " + LogText(uuid) + ", " + ids);
    result.Results.push_back(entry);
  }
}

}  // namespace VELTA::BL
