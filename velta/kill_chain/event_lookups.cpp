#include "velta/kill_chain/event_lookups.h"

#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/esent/jet.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/table.h"
#include "tool/esent/transaction.h"
#include "tool/system_audit/convertor.h"
#include "velta/kill_chain/event_database.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/event_text.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

namespace {

bool Is(const char* index, const char* name) {
  return std::strcmp(index, name) == 0;
}

template <class T>
std::string WithTable(std::string context) {
  return context + ", table = " + JetBlue::TableName<T>();
}

}  // namespace

std::uint32_t TrustStatusOf(std::uint32_t signature_flags) {
  if (signature_flags & kTrustedFlag) return kTrusted;
  if (signature_flags & kUntrustedFlag) return kUntrusted;
  return kTrustUnknown;
}

// Per-key look-ups.

template <class T>
std::vector<T> EventDatabase::FetchKey(const char* index, const void* key, std::uint32_t size,
                                       const std::function<std::string()>& context) {
  std::vector<T> rows;
  try {
    if (InSnapshot()) {
      auto table = Database().OpenTable<T>(JET_bitTableReadOnly);
      table.Select(index, JetBlue::Equal, key, size).AppendAll(rows);
      return rows;
    }
    std::lock_guard lock(mutex_);
    auto table = Database().OpenTable<T>(JET_bitTableReadOnly);
    // One read-only transaction for the key's rows: they come from one
    // snapshot, read where the engine holds them instead of copied out in
    // batches first.
    JetBlue::Transaction snapshot(session_->handle(), true);
    table.Select(index, JetBlue::Equal, key, size).AppendAll(rows);
    snapshot.Commit();
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to fetch data: " << e.what() << context();
  }
  return rows;
}

template <class T>
std::vector<T> EventDatabase::Fetch(const char* index, std::uint64_t key) {
  return FetchKey<T>(index, &key, sizeof key, [index, &key] {
    if (Is(index, "parent_upid_idx")) return WithTable<T>(", parent upid = " + std::to_string(key));
    if (Is(index, "subject_upid_idx")) return ", upid = " + std::to_string(key);
    return WithTable<T>(", upid = " + std::to_string(key));
  });
}

template <class T>
std::vector<T> EventDatabase::Fetch(const char* index, const std::string& key) {
  return FetchKey<T>(index, key.data(), static_cast<std::uint32_t>(key.size()), [index, &key] {
    return Is(index, "threat_id_idx") ? ", id = " + key : WithTable<T>(", name = " + key);
  });
}

template <class T>
std::vector<T> EventDatabase::Fetch(const char* index, const std::vector<std::uint8_t>& key) {
  return FetchKey<T>(index, key.data(), static_cast<std::uint32_t>(key.size()),
                     [&key] { return ", md5 = " + HexText(key); });
}

process_start_table EventDatabase::FetchProcess(std::uint64_t upid) {
  try {
    std::unique_lock<std::mutex> lock;
    if (!InSnapshot()) lock = std::unique_lock(mutex_);
    auto table = Database().OpenTable<process_start_table>(JET_bitTableReadOnly);
    auto set = table.Select("upid_idx", JetBlue::Equal, upid);
    if (set.status() != 0) throw event_not_found("process not found");
    return set.Get();
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to fetch data from the storage: " << e.what()
                              << ", upid = " << upid;
    throw;
  }
}

EventSnapshot::EventSnapshot(EventDatabase& database)
    : database_(database), lock_(database.mutex_) {
  try {
    transaction_.emplace(database_.session_->handle(), true);
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: cannot begin a read snapshot: " << e.what();
    lock_.unlock();
    return;
  }
  database_.snapshot_thread_ = std::this_thread::get_id();
}

EventSnapshot::~EventSnapshot() {
  if (!transaction_) return;
  database_.snapshot_thread_ = std::thread::id();
  // Nothing was written: committing a read-only transaction only ends it.
  try {
    transaction_->Commit();
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: cannot end a read snapshot: " << e.what();
  }
}

#define VELTA_KILL_CHAIN_INSTANTIATE(T)                                             \
  template std::vector<T> EventDatabase::Fetch<T>(const char*, std::uint64_t);      \
  template std::vector<T> EventDatabase::Fetch<T>(const char*, const std::string&); \
  template std::vector<T> EventDatabase::Fetch<T>(const char*, const std::vector<std::uint8_t>&);
VELTA_KILL_CHAIN_FOR_EACH_TABLE(VELTA_KILL_CHAIN_INSTANTIATE)
#undef VELTA_KILL_CHAIN_INSTANTIATE

// The builder's records.

namespace {

// The texts of a row read for a record move into it.
FileRecord ToFileRecord(file_change_table&& c) {
  FileRecord r;
  r.timestamp = c.timestamp;
  r.upid = c.upid;
  r.unique_id = HexText(c.unique_id);
  r.name = std::move(c.name);
  r.md5 = HexText(c.md5);
  r.sha256 = HexText(c.sha256);
  r.type = c.type;
  r.creation_time = c.creation_time;
  r.last_write_time = c.last_write_time;
  r.size = c.size;
  r.attributes = c.attributes;
  r.vendor_name = std::move(c.vendor_name);
  r.trust_status = TrustStatusOf(c.signature_flags);
  r.sent = c.sent;
  r.zone_id = c.zone_id;
  return r;
}

std::string OptionalEndpoint(const std::string& address, std::uint16_t port, bool ipv6) {
  return address.empty() ? std::string() : FormatEndpoint(address, port, ipv6);
}

RequestPart ToRequestPart(const http_request_table& q) {
  RequestPart part;
  part.url = q.url;
  part.referrer = q.referrer;
  part.user_agent = q.user_agent;
  part.method = q.method;
  part.local_endpoint = OptionalEndpoint(q.local_address, q.local_port, q.ipv6);
  part.remote_endpoint = OptionalEndpoint(q.remote_address, q.remote_port, q.ipv6);
  return part;
}

ResponseRecord ToResponseRecord(const http_response_table& s,
                                const std::vector<http_request_table>& requests) {
  ResponseRecord r;
  r.timestamp = s.timestamp;
  r.upid = s.upid;
  r.content_type = s.content_type;
  r.content_md5 = HexText(s.content_md5);
  r.content_sha256 = HexText(s.content_sha256);
  for (const auto& q : requests) {
    if (q.id == s.request_id) {
      r.request = ToRequestPart(q);
      return r;
    }
  }
  VELTA_KILL_CHAIN_LOG(300) << "HTTP request not found: ID = " << s.request_id;
  return r;
}

std::vector<RequestRecord> RequestRecords(const std::vector<http_request_table>& rows) {
  std::vector<RequestRecord> records;
  records.reserve(rows.size());
  for (const auto& q : rows) records.push_back(RequestRecord{q.timestamp, q.upid, ToRequestPart(q)});
  return records;
}

// A process's responses, each with its request among the process's requests.
std::vector<ResponseRecord> ResponseRecords(const std::vector<http_response_table>& responses,
                                            const std::vector<http_request_table>& requests) {
  std::vector<ResponseRecord> records;
  records.reserve(responses.size());
  for (const auto& s : responses) {
    records.push_back(ToResponseRecord(s, requests));
    records.back().content_size = s.content_size;
  }
  return records;
}

InjectionRecord ToInjectionRecord(const inject_table& j) {
  return InjectionRecord{j.timestamp, j.upid, j.subject_upid};
}

ProcessRecord ToProcessRecord(EventDatabase& database, process_start_table&& p) {
  ProcessRecord r;
  r.timestamp = p.timestamp;
  r.parent_upid = p.parent_upid;
  r.upid = p.upid;
  r.pid = p.pid;
  r.command_line = std::move(p.command_line);
  r.user = std::move(p.user);
  r.terminal_session_id = p.terminal_session_id;
  r.logon_session_id = p.logon_session_id;
  r.logon_session_type = p.logon_session_type;
  r.integrity_level = p.integrity_level;
  r.start_time = p.start_time;
  r.is_critical = p.is_critical;
  auto images = database.Fetch<process_image_table>("upid_idx", p.upid);
  if (images.empty()) {
    VELTA_KILL_CHAIN_LOG(300) << "Process image not found: UPID = " << p.upid;
    return r;
  }
  process_image_table& i = images.front();
  r.unique_id = HexText(i.unique_id);
  r.image_name = std::move(i.name);
  r.md5 = HexText(i.md5);
  r.sha256 = HexText(i.sha256);
  r.type = i.type;
  r.created = i.created;
  r.modified = i.modified;
  r.size = i.size;
  r.attributes = i.attributes;
  r.vendor_name = std::move(i.vendor_name);
  r.trust_status = TrustStatusOf(i.signature_flags);
  r.owner = std::move(i.owner);
  r.zone_id = i.zone_id;
  r.last_modifier_name = std::move(i.last_modifier_name);
  r.last_modifier_md5 = HexText(i.last_modifier_md5);
  r.last_modifier_sha256 = HexText(i.last_modifier_sha256);
  r.executions_count = i.executions_count;
  r.first_execution = i.first_execution;
  return r;
}

// The owner of a created file: the owner row of the same time stamp, else
// (an empty owner there) the user of the process. The owner rows and the
// user of one upid are read once per query: a process's files share them.
class Owners {
 public:
  explicit Owners(EventDatabase& database) : database_(database) {}

  void Fill(FileRecord& record) {
    Process& process = Of(record.upid);
    for (const auto& row : process.owners) {
      if (row.timestamp != record.timestamp) continue;
      if (!row.owner.empty()) {
        record.owner = row.owner;
        return;
      }
      if (!process.user_read) {
        process.user_read = true;
        try {
          process.user = database_.FetchProcess(record.upid).user;
        } catch (const std::exception&) {
          process.user.reset();
        }
      }
      if (process.user) {
        record.owner = *process.user;
      } else {
        VELTA_KILL_CHAIN_LOG(300) << "Process not found: UPID = " << record.upid;
      }
      return;
    }
  }

 private:
  struct Process {
    std::uint64_t upid = 0;
    std::vector<file_attributes_table> owners;
    bool user_read = false;
    std::optional<std::string> user;
  };
  Process& Of(std::uint64_t upid) {
    for (auto& process : processes_) {
      if (process.upid == upid) return process;
    }
    processes_.push_back(
        Process{upid, database_.Fetch<file_attributes_table>("upid_idx", upid), false, {}});
    return processes_.back();
  }

  EventDatabase& database_;
  std::deque<Process> processes_;
};

std::vector<FileRecord> CreatedFiles(EventDatabase& database,
                                     std::vector<file_change_table> rows) {
  std::vector<FileRecord> records;
  records.reserve(rows.size());
  Owners owners(database);
  for (auto& row : rows) {
    if (row.change != 1) continue;
    records.push_back(ToFileRecord(std::move(row)));
    owners.Fill(records.back());
  }
  return records;
}

// A text key longer than the engine's key limit also matches other names
// sharing its first bytes: keep the rows of the asked name alone.
template <class T>
std::vector<T> RowsNamed(std::vector<T> rows, const std::string& name) {
  std::erase_if(rows, [&](const T& row) { return !SameIndexedName(row.name, name); });
  return rows;
}

std::vector<std::uint8_t> HexBytes(const std::string& text) {
  return system_audit::convertor::from_hex_string(text);
}

}  // namespace

std::vector<ConnectionRecord> EventStorage::GetNetworkConnections(std::uint64_t upid) {
  std::vector<ConnectionRecord> records;
  for (const auto& n : database().Fetch<network_connection_table>("upid_idx", upid)) {
    records.push_back(
        ConnectionRecord{n.timestamp, n.upid, FormatEndpoint(n.local_address, n.local_port, n.ipv6),
                         FormatEndpoint(n.remote_address, n.remote_port, n.ipv6), n.direction});
  }
  return records;
}

std::vector<FileRecord> EventStorage::GetFileChangesByName(const std::string& name) {
  return CreatedFiles(database(),
                      RowsNamed(database().Fetch<file_change_table>("name_idx", name), name));
}

std::vector<FileRecord> EventStorage::GetFileChanges(std::uint64_t upid) {
  return CreatedFiles(database(), database().Fetch<file_change_table>("upid_idx", upid));
}

std::vector<RenameRecord> EventStorage::GetFileRenamesByName(const std::string& name) {
  std::vector<RenameRecord> records;
  for (const auto& r : RowsNamed(database().Fetch<file_rename_table>("name_idx", name), name)) {
    records.push_back(RenameRecord{r.timestamp, r.upid, r.name, r.ex_name});
  }
  return records;
}

std::vector<RequestRecord> EventStorage::GetHttpRequests(std::uint64_t upid) {
  return RequestRecords(database().Fetch<http_request_table>("upid_idx", upid));
}

std::vector<ResponseRecord> EventStorage::GetHttpDownloadsByMd5(const std::string& md5) {
  // A text that is not hexadecimal decodes to no bytes, a key every response
  // without an MD5 would match.
  const std::vector<std::uint8_t> key = HexBytes(md5);
  std::vector<ResponseRecord> records;
  if (key.empty()) return records;
  // The requests of each upid are read once, however many of its responses
  // carry the content.
  std::map<std::uint64_t, std::vector<http_request_table>> requests;
  for (const auto& s : database().Fetch<http_response_table>("content_md5_idx", key)) {
    auto of = requests.find(s.upid);
    if (of == requests.end())
      of = requests.emplace(s.upid, database().Fetch<http_request_table>("upid_idx", s.upid)).first;
    records.push_back(ToResponseRecord(s, of->second));
  }
  return records;
}

std::vector<ResponseRecord> EventStorage::GetHttpResponses(std::uint64_t upid) {
  const auto responses = database().Fetch<http_response_table>("upid_idx", upid);
  if (responses.empty()) return {};
  return ResponseRecords(responses, database().Fetch<http_request_table>("upid_idx", upid));
}

HttpExchanges EventStorage::GetHttpExchanges(std::uint64_t upid) {
  const auto requests = database().Fetch<http_request_table>("upid_idx", upid);
  HttpExchanges exchanges;
  exchanges.requests = RequestRecords(requests);
  exchanges.responses =
      ResponseRecords(database().Fetch<http_response_table>("upid_idx", upid), requests);
  return exchanges;
}

std::vector<InjectionRecord> EventStorage::GetInjections(std::uint64_t upid) {
  std::vector<InjectionRecord> records;
  for (const auto& j : database().Fetch<inject_table>("upid_idx", upid))
    records.push_back(ToInjectionRecord(j));
  return records;
}

std::vector<InjectionRecord> EventStorage::GetInjectionsBySubject(std::uint64_t upid) {
  std::vector<InjectionRecord> records;
  for (const auto& j : database().Fetch<inject_table>("subject_upid_idx", upid))
    records.push_back(ToInjectionRecord(j));
  return records;
}

ProcessRecord EventStorage::GetProcess(std::uint64_t upid) {
  return ToProcessRecord(database(), database().FetchProcess(upid));
}

std::vector<ProcessRecord> EventStorage::GetChildProcesses(std::uint64_t parent_upid) {
  std::vector<process_start_table> rows =
      database().Fetch<process_start_table>("parent_upid_idx", parent_upid);
  std::vector<ProcessRecord> records;
  records.reserve(rows.size());
  for (auto& p : rows) records.push_back(ToProcessRecord(database(), std::move(p)));
  return records;
}

RegistryChanges EventStorage::GetRegistryChanges(std::uint64_t upid) {
  RegistryChanges changes;
  for (const auto& g : database().Fetch<registry_table>("upid_idx", upid)) {
    RegistryRecord record{g.timestamp, g.upid, g.key, g.value, g.data, g.data_type};
    if (g.operation == 0) {
      changes.created.push_back(std::move(record));
    } else if (g.operation == 2) {
      changes.modified.push_back(std::move(record));
    }
  }
  return changes;
}

void EventStorage::StoreFileChange(const FileRecord& record) {
  file_change_table row;
  switch (record.trust_status) {
    case kTrustUnknown:
      row.signature_flags = 0;
      break;
    case kTrusted:
      row.signature_flags = kTrustedFlag;
      break;
    case kUntrusted:
      row.signature_flags = kUntrustedFlag;
      break;
    default:
      throw std::runtime_error("unknown trusted status");
  }
  row.timestamp = record.timestamp;
  row.upid = record.upid;
  row.change = 1;
  row.unique_id = HexBytes(record.unique_id);
  row.md5 = HexBytes(record.md5);
  row.sha256 = HexBytes(record.sha256);
  row.name = record.name;
  row.type = record.type;
  row.size = record.size;
  row.attributes = record.attributes;
  row.creation_time = record.creation_time;
  row.last_write_time = record.last_write_time;
  row.vendor_name = record.vendor_name;
  row.zone_id = record.zone_id;
  database().Insert(row);
}

std::vector<std::uint32_t> EventWriter::GetThreatActions(const std::string& threat_id) {
  std::vector<std::uint32_t> actions;
  for (const auto& t : database_.Fetch<threat_processing>("threat_id_idx", threat_id))
    actions.push_back(t.action);
  return actions;
}

}  // namespace VELTA::kill_chain
