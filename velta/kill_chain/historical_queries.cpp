/*
 * Reads stored events of a time range back and turns them into the record types of the historical
 * hunt. FetchRange copies one table's rows out through a session of its own, and the GetHistorical
 * methods then walk that copy, looking up the owning process by UPID for each row. Failures are
 * softened instead of passed on: a failed range read is logged and returns the rows gathered so
 * far, so a caller cannot tell it from an empty range. A missing process leaves fields unset,
 * except in the process query, which drops the row.
 */
#include "velta/kill_chain/historical_queries.h"

#include <exception>
#include <memory>
#include <optional>

#include "platform/esent/jet.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/session.h"
#include "tool/esent/table.h"
#include "tool/esent/transaction.h"
#include "tool/system/ip_protocol.h"
#include "tool/system/strconv.h"
#include "tool/system/winreg.h"
#include "velta/kill_chain/event_database.h"
#include "velta/kill_chain/event_storage.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

// For "C:\dir\app.exe" the last separator is at index 6, so seven characters go and "app.exe"
// stays; it is then split at the dot and joined again.
std::wstring ImageFileName(const std::wstring& path) {
  std::wstring rest = path;
  const std::size_t separator = rest.find_last_of(L"\\/");
  if (separator != std::wstring::npos) {
    rest.erase(0, separator + 1);
  } else if (const std::size_t colon = rest.find(L':'); colon != std::wstring::npos) {
    // Reached only without a slash or backslash: "C:app.exe" gives "app.exe". A colon behind the
    // last separator stays, so "C:\a:b.txt" gives "a:b.txt".
    rest.erase(0, colon + 1);
  }
  const std::size_t dot = rest.rfind(L'.');
  if (dot == std::wstring::npos) return rest;
  const std::wstring extension = rest.substr(dot + 1);
  rest.erase(dot);
  // Only one trailing dot is lost: "a.." splits into "a." and an empty extension and gives "a.". A
  // name such as ".txt" has an empty stem and comes back whole.
  return extension.empty() ? rest : rest + L"." + extension;
}

// Each call opens its own session on the shared instance, so a long walk does not run in the
// writer's session. Only std::exception is caught here.
template <class T>
std::vector<T> EventDatabase::FetchRange(std::uint64_t from, std::uint64_t to) {
  std::vector<T> rows;
  try {
    // Declared in release order's reverse: the recordset goes first, then the
    // table, the database (closed and detached) and the session.
    JetBlue::Session session(instance_);
    // The writer's session has events.db attached: the attach answers so,
    // which the wrapper takes as success.
    const std::shared_ptr<JetBlue::JetDatabase> database =
        session.OpenDatabase(path_, JET_bitDbReadOnly);
    auto table = database->OpenTable<T>(JET_bitTableReadOnly);
    // One read-only transaction for the walk: the rows come from one
    // snapshot, read where the engine holds them; the writer's inserts go on.
    JetBlue::Transaction snapshot(session.handle(), true);
    // The rows are copied into the vector, which outlives the transaction, the table and the
    // session, so callers can do further look-ups while they iterate.
    table.SelectRange(from, to, "timestamp_idx").AppendAll(rows);
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: failed to fetch data from the storage: " << e.what()
                              << ", timestamp = [" << from << ", " << to
                              << "], table = " << JetBlue::TableName<T>();
  }
  // Also reached after a logged failure, with whatever rows had been appended by then.
  return rows;
}

#define VELTA_KILL_CHAIN_INSTANTIATE(T) \
  template std::vector<T> EventDatabase::FetchRange<T>(std::uint64_t, std::uint64_t);
// Just the tables behind the five GetHistorical methods are instantiated; a range read of another
// table from another source file needs its own line here.
VELTA_KILL_CHAIN_INSTANTIATE(file_change_table)
VELTA_KILL_CHAIN_INSTANTIATE(http_request_table)
VELTA_KILL_CHAIN_INSTANTIATE(network_connection_table)
VELTA_KILL_CHAIN_INSTANTIATE(process_start_table)
VELTA_KILL_CHAIN_INSTANTIATE(registry_table)
#undef VELTA_KILL_CHAIN_INSTANTIATE

namespace {

// Text columns hold UTF-8, while the hunt's records take wide strings.
std::wstring Wide(const std::string& text) {
  return strconv::from_utf8(text);
}

// The process and its first image row; nullopt for either missing (the
// look-ups log their own failures).
struct ProcessSide {
  process_start_table process;
  process_image_table image;
};

// Gives both halves or nothing, so callers never see a process without its image. A throwing
// look-up and an empty image list look the same to them.
std::optional<ProcessSide> FindProcessSide(EventDatabase& database, std::uint64_t upid) {
  try {
    ProcessSide side;
    side.process = database.FetchProcess(upid);
    std::vector<process_image_table> images = database.Fetch<process_image_table>("upid_idx", upid);
    if (images.empty()) return std::nullopt;
    side.image = std::move(images.front());
    return side;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Used where the image is not needed, which spares the second look-up. A failed look-up gives 0,
// so the row is still reported.
std::uint32_t ProcessId(EventDatabase& database, std::uint64_t upid) {
  try {
    return database.FetchProcess(upid).pid;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// Every process row costs one image look-up by UPID. The try block sits inside the loop, so a bad
// row loses only itself.
std::vector<std::shared_ptr<system_audit::runtime_process_info>>
EventStorage::GetHistoricalProcesses(std::uint64_t from, std::uint64_t to) {
  EventDatabase& db = database();
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> items;
  for (const process_start_table& p : db.FetchRange<process_start_table>(from, to)) {
    try {
      std::vector<process_image_table> images = db.Fetch<process_image_table>("upid_idx", p.upid);
      // Name, hashes and path come from the image row, so a process without one is left out,
      // unlike a connection or request without its process.
      if (images.empty()) continue;
      const process_image_table& i = images.front();
      // The arguments are positional and neighbours often share a type, such as the two hashes or
      // the name and user texts, so the compiler will not notice a swapped pair.
      auto item = std::make_shared<system_audit::runtime_process_info>(
          p.pid, p.upid, Wide(i.name), Wide(p.user), i.md5, i.sha256, Wide(p.command_line),
          p.start_time, static_cast<std::int64_t>(p.usn), std::vector<std::uint8_t>(),
          static_cast<std::int32_t>(p.integrity_level),
          static_cast<std::int32_t>(p.terminal_session_id),
          static_cast<std::int64_t>(p.logon_session_id),
          static_cast<std::int32_t>(p.logon_session_type), p.flags, p.parent_pid, p.parent_upid,
          Wide(p.parent_image_name), Wide(p.parent_command_line), p.parent_image_sha256,
          p.grandparent_upid, 0, Wide(p.grandparent_image_name), Wide(p.grandparent_command_line),
          p.grandparent_image_sha256, Wide(p.current_directory));
      item->set_dynamic_flags(p.dynamic_flags);
      items.push_back(std::move(item));
    } catch (const std::exception&) {
      // An item that cannot be built is left out.
    }
  }
  return items;
}

// Rows whose process cannot be found are kept: the process name, path and PID then stay at the
// record's defaults, while the UPID still comes from the row.
std::vector<system_audit::port_entry> EventStorage::GetHistoricalConnections(std::uint64_t from,
                                                                             std::uint64_t to) {
  EventDatabase& db = database();
  std::vector<system_audit::port_entry> items;
  for (const network_connection_table& n : db.FetchRange<network_connection_table>(from, to)) {
    system_audit::port_entry item;
    if (const auto side = FindProcessSide(db, n.upid)) {
      item.process = ImageFileName(Wide(side->image.name));
      item.path = Wide(side->image.name);
      item.pid = side->process.pid;
    }
    // The same constant for every row; nothing in the stored row is consulted for it.
    item.state = kHistoricalConnectionState;
    item.local_ip = Wide(n.local_address);
    item.local_port = n.local_port;
    item.remote_ip = Wide(n.remote_address);
    item.remote_port = n.remote_port;
    item.protocol = winapi::ip_protocol_name(n.protocol);
    item.creation_time = n.timestamp;
    item.direction = n.direction;
    item.upid = n.upid;
    items.push_back(std::move(item));
  }
  return items;
}

// Built from the request table alone; the response rows with the payload's size and hashes are not
// read. A missing process is handled as for connections.
std::vector<system_audit::network_activity> EventStorage::GetHistoricalHttpRequests(
    std::uint64_t from, std::uint64_t to) {
  EventDatabase& db = database();
  std::vector<system_audit::network_activity> items;
  for (const http_request_table& q : db.FetchRange<http_request_table>(from, to)) {
    system_audit::network_activity item;
    if (const auto side = FindProcessSide(db, q.upid)) {
      item.process_name = ImageFileName(Wide(side->image.name));
      item.process_path = Wide(side->image.name);
      item.pid = side->process.pid;
    }
    item.http_referrer = Wide(q.referrer);
    item.uri = Wide(q.url);
    item.user_agent = Wide(q.user_agent);
    item.dns_name = Wide(q.host);
    item.upid = q.upid;
    item.creation_time = q.timestamp;
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<system_audit::registry_key_info> EventStorage::GetHistoricalRegistry(std::uint64_t from,
                                                                                 std::uint64_t to) {
  EventDatabase& db = database();
  std::vector<system_audit::registry_key_info> items;
  for (const registry_table& g : db.FetchRange<registry_table>(from, to)) {
    system_audit::registry_key_info item;
    item.path = Wide(g.key);
    item.value_name = Wide(g.value);
    try {
      // Data is stored as text, so the type is needed to rebuild the value: a DWORD 1 is kept as
      // "1" with data type 4.
      item.data = winreg::string_to_value(g.data, g.data_type);
    } catch (const std::exception& e) {
      // One damaged row must not end the hunt: its item goes without data.
      VELTA_KILL_CHAIN_LOG(300) << "ESE: stored registry data cannot be read back: " << e.what()
                                << ", key = " << g.key << ", value = " << g.value;
    }
    item.last_write_time = g.timestamp;
    item.type = g.data_type;
    // One process look-up per row, repeated even when neighbouring rows share a UPID; 0 means that
    // the process was not found.
    item.pid = ProcessId(db, g.upid);
    item.upid = g.upid;
    items.push_back(std::move(item));
  }
  return items;
}

// Everything but the PID comes straight from the change row, so a file event is reported even when
// its process is no longer stored.
std::vector<system_audit::file_event_record> EventStorage::GetHistoricalFiles(std::uint64_t from,
                                                                              std::uint64_t to) {
  EventDatabase& db = database();
  std::vector<system_audit::file_event_record> items;
  for (const file_change_table& c : db.FetchRange<file_change_table>(from, to)) {
    system_audit::file_event_record item;
    item.path = Wide(c.name);
    item.size = c.size;
    item.creation_time = c.creation_time;
    // The scanner's four times are creation, modification, change and
    // access: the modification fills the record's last write, the table's
    // last_write_time its access.
    item.last_write_time = c.modification_time;
    item.last_access_time = c.last_write_time;
    item.change_time = c.change_time;
    item.attributes = c.attributes;
    item.md5 = c.md5;
    item.sha256 = c.sha256;
    item.pid = ProcessId(db, c.upid);
    item.upid = c.upid;
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace VELTA::kill_chain
