// The tables of events.db, in creation order. Each descriptor is the row of
// its table: one member per column in column order, which is the one order
// that creating, opening, writing and reading the table all follow.
//
// Each table is named by its descriptor without the namespace, which the
// printed type name would carry: readers of events.db know the tables by
// their bare names ("threat_processing" has no "_table").
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "tool/esent/schema.h"

// Calls X(descriptor) for every table, in creation order.
#define VELTA_KILL_CHAIN_FOR_EACH_TABLE(X)                                                     \
  X(process_start_table)                                                                       \
  X(process_image_table) X(file_change_table) X(file_rename_table) X(file_attributes_table)    \
      X(inject_table) X(network_connection_table) X(http_request_table) X(http_response_table) \
          X(registry_table) X(threat_processing)

namespace VELTA::kill_chain {

using bytes = std::vector<std::uint8_t>;

// A tagged column takes no room in a record that has no value for it. The descriptors below put it
// on their JET_coltypLongText and JET_coltypLongBinary columns; the fixed-size numbers and bits
// pass 0 instead.
inline constexpr JET_GRBIT kTagged = JET_bitColumnTagged;

// One row per started process. upid is the primary key, so the engine holds at most one row for a
// upid and refuses a second with a duplicate-key error. The members, kColumns and Fields()
// describe the same 24 columns and have to change together.
struct process_start_table {
  std::uint64_t timestamp = 0;
  // The system may reuse a pid once its process has ended, so two rows can carry the same one. It
  // has no index here; rows are told apart and linked by upid.
  std::uint32_t pid = 0;
  std::uint64_t upid = 0;
  std::uint32_t flags = 0;
  std::uint32_t dynamic_flags = 0;
  std::string user;
  std::string command_line;
  std::string current_directory;
  std::uint64_t start_time = 0;
  std::uint64_t usn = 0;
  std::uint32_t integrity_level = 0;
  std::uint32_t terminal_session_id = 0;
  std::uint64_t logon_session_id = 0;
  std::uint32_t logon_session_type = 0;
  std::uint32_t parent_pid = 0;
  std::uint64_t parent_upid = 0;
  // The names, command lines and hashes of parent and grandparent are stored in the child's own
  // row, so they can be read even when those processes have no row in this table.
  std::string parent_image_name;
  std::string parent_command_line;
  bytes parent_image_sha256;
  std::uint64_t grandparent_upid = 0;
  std::string grandparent_image_name;
  std::string grandparent_command_line;
  bytes grandparent_image_sha256;
  bool is_critical = false;

  // Entry i describes the member that Fields() ties at position i: entry 0 is timestamp, entry 2
  // upid, entry 23 is_critical. The type has to match the member's width, since the engine rejects
  // a value of the wrong size for a fixed column: JET_coltypCurrency takes 8 bytes, JET_coltypLong
  // 4 and JET_coltypBit 1.
  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"pid", JET_coltypLong, 0},
      {"upid", JET_coltypCurrency, 0},
      {"flags", JET_coltypLong, 0},
      {"dynamic_flags", JET_coltypLong, 0},
      {"user", JET_coltypLongText, kTagged},
      {"command_line", JET_coltypLongText, kTagged},
      {"current_directory", JET_coltypLongText, kTagged},
      {"start_time", JET_coltypCurrency, 0},
      {"usn", JET_coltypCurrency, 0},
      {"integrity_level", JET_coltypLong, 0},
      {"terminal_session_id", JET_coltypLong, 0},
      {"logon_session_id", JET_coltypCurrency, 0},
      {"logon_session_type", JET_coltypLong, 0},
      {"parent_pid", JET_coltypLong, 0},
      {"parent_upid", JET_coltypCurrency, 0},
      {"parent_image_name", JET_coltypLongText, kTagged},
      {"parent_command_line", JET_coltypLongText, kTagged},
      {"parent_image_sha256", JET_coltypLongBinary, kTagged},
      {"grandparent_upid", JET_coltypCurrency, 0},
      {"grandparent_image_name", JET_coltypLongText, kTagged},
      {"grandparent_command_line", JET_coltypLongText, kTagged},
      {"grandparent_image_sha256", JET_coltypLongBinary, kTagged},
      {"is_critical", JET_coltypBit, 0},
  };
  // The plus sign means ascending order, and the name after it must be a column of kColumns. Only
  // upid_idx is unique. parent_upid_idx has flags 0, so all children of one parent share a key,
  // and a reader has to walk the entries until the key changes.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"upid_idx", JET_bitIndexPrimary, JetBlue::Key("+upid")},
      {"parent_upid_idx", 0, JetBlue::Key("+parent_upid")},
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
  };
  // The tuple holds references, not copies: assigning through it fills this row, and it must not
  // outlive the row. It is not const, so a const row cannot call it directly. Two swapped members
  // of the same type, such as user and command_line, still compile but land in each other's
  // columns.
  auto Fields() {
    return std::tie(timestamp, pid, upid, flags, dynamic_flags, user, command_line,
                    current_directory, start_time, usn, integrity_level, terminal_session_id,
                    logon_session_id, logon_session_type, parent_pid, parent_upid,
                    parent_image_name, parent_command_line, parent_image_sha256, grandparent_upid,
                    grandparent_image_name, grandparent_command_line, grandparent_image_sha256,
                    is_critical);
  }
  // Covers each declared member, the time stamp included, so two rows of one process with
  // different time stamps are unequal. A new member takes part without an edit here, unlike in
  // kColumns and Fields().
  bool operator==(const process_start_table&) const = default;
};

// The image a process was started from, linked to process_start_table by the same upid. That is
// the primary key in both tables, so a process has at most one row in each. Nothing in the schema
// demands that both exist, so a reader must cope with a start row that has no image row.
struct process_image_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  bytes unique_id;
  std::string name;
  // Hashes and ids are raw bytes in the rows but hexadecimal text in the records built from them:
  // the 16 bytes of an MD5 become 32 digits.
  bytes md5;
  bytes sha256;
  std::uint32_t type = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::uint64_t size = 0;
  std::uint32_t attributes = 0;
  std::string vendor_name;
  // Kept as raw flags; the trust status is derived on reading. The trusted bit takes precedence,
  // so 0x44, which has both 0x4 and 0x40 set, counts as trusted (1), and a value with neither bit
  // is unknown (0).
  std::uint32_t signature_flags = 0;
  std::string owner;
  std::uint32_t zone_id = 0;
  std::string last_modifier_name;
  bytes last_modifier_md5;
  bytes last_modifier_sha256;
  std::uint32_t executions_count = 0;
  std::uint64_t first_execution = 0;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"unique_id", JET_coltypLongBinary, kTagged},
      {"name", JET_coltypLongText, kTagged},
      {"md5", JET_coltypLongBinary, kTagged},
      {"sha256", JET_coltypLongBinary, kTagged},
      {"type", JET_coltypLong, 0},
      {"created", JET_coltypCurrency, 0},
      {"modified", JET_coltypCurrency, 0},
      {"size", JET_coltypCurrency, 0},
      {"attributes", JET_coltypLong, 0},
      {"vendor_name", JET_coltypLongText, kTagged},
      {"signature_flags", JET_coltypLong, 0},
      {"owner", JET_coltypLongText, kTagged},
      {"zone_id", JET_coltypLong, 0},
      {"last_modifier_name", JET_coltypLongText, kTagged},
      {"last_modifier_md5", JET_coltypLongBinary, kTagged},
      {"last_modifier_sha256", JET_coltypLongBinary, kTagged},
      {"executions_count", JET_coltypLong, 0},
      {"first_execution", JET_coltypCurrency, 0},
  };
  // The primary index is also the physical order of the records, here by upid. timestamp_idx is
  // the second way in, for reading a span of time without scanning the whole table.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"upid_idx", JET_bitIndexPrimary, JetBlue::Key("+upid")},
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
  };
  auto Fields() {
    return std::tie(timestamp, upid, unique_id, name, md5, sha256, type, created, modified, size,
                    attributes, vendor_name, signature_flags, owner, zone_id, last_modifier_name,
                    last_modifier_md5, last_modifier_sha256, executions_count, first_execution);
  }
  bool operator==(const process_image_table&) const = default;
};

// One row per change of a file, so a process, a name or a unique id may occur in many rows. There
// is no owner column here, although FileRecord has an owner.
struct file_change_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  // Code 1 is a created file, the kind the builder asks for. The code is in no index, so a search
  // by name or by upid also meets the rows of other changes and has to test it.
  std::uint8_t change = 0;
  bool ntfs_stream = false;
  std::string name;
  bytes unique_id;
  bytes md5;
  bytes sha256;
  bytes vhs;
  std::uint64_t size = 0;
  std::uint32_t type = 0;
  std::uint64_t product_version = 0;
  std::uint64_t file_version = 0;
  std::string product_name;
  std::string vendor_name;
  std::string description;
  std::string origin_file_name;
  std::string signature;
  std::string product_version_string;
  std::string file_version_string;
  std::uint64_t signature_time = 0;
  std::uint32_t signature_flags = 0;
  std::uint64_t creation_time = 0;
  std::uint64_t modification_time = 0;
  std::uint64_t change_time = 0;
  std::uint64_t last_write_time = 0;
  std::uint64_t first_execution_time = 0;
  std::uint32_t attributes = 0;
  std::uint32_t execution_count = 0;
  bytes modifier_unique_id;
  std::string modifier_name;
  std::uint32_t zone_id = 0;
  bool sent = false;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"change", JET_coltypUnsignedByte, 0},
      {"ntfs_stream", JET_coltypBit, 0},
      {"name", JET_coltypLongText, kTagged},
      {"unique_id", JET_coltypLongBinary, kTagged},
      {"md5", JET_coltypLongBinary, kTagged},
      {"sha256", JET_coltypLongBinary, kTagged},
      {"vhs", JET_coltypLongBinary, kTagged},
      {"size", JET_coltypCurrency, 0},
      {"type", JET_coltypLong, 0},
      {"product_version", JET_coltypCurrency, 0},
      {"file_version", JET_coltypCurrency, 0},
      {"product_name", JET_coltypLongText, kTagged},
      {"vendor_name", JET_coltypLongText, kTagged},
      {"description", JET_coltypLongText, kTagged},
      {"origin_file_name", JET_coltypLongText, kTagged},
      {"signature", JET_coltypLongText, kTagged},
      {"product_version_string", JET_coltypLongText, kTagged},
      {"file_version_string", JET_coltypLongText, kTagged},
      {"signature_time", JET_coltypCurrency, 0},
      {"signature_flags", JET_coltypLong, 0},
      {"creation_time", JET_coltypCurrency, 0},
      {"modification_time", JET_coltypCurrency, 0},
      {"change_time", JET_coltypCurrency, 0},
      {"last_write_time", JET_coltypCurrency, 0},
      {"first_execution_time", JET_coltypCurrency, 0},
      {"attributes", JET_coltypLong, 0},
      {"execution_count", JET_coltypLong, 0},
      {"modifier_unique_id", JET_coltypLongBinary, kTagged},
      {"modifier_name", JET_coltypLongText, kTagged},
      {"zone_id", JET_coltypLong, 0},
      {"sent", JET_coltypBit, 0},
  };
  // No index is primary, so the engine numbers the records itself, and even rows equal in every
  // column can coexist. Index keys have a length limit, 255 bytes by default, and longer ones are
  // cut: long names with the same beginning can share a key, so a match in name_idx is sure only
  // once the full name is compared.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
      {"name_idx", 0, JetBlue::Key("+name")},
  };
  // md5, sha256 and vhs are neighbours of the same type, as are several of the times. A mix-up
  // between this list and kColumns would pass the compiler and show only as values in the wrong
  // columns.
  auto Fields() {
    return std::tie(timestamp, upid, change, ntfs_stream, name, unique_id, md5, sha256, vhs, size,
                    type, product_version, file_version, product_name, vendor_name, description,
                    origin_file_name, signature, product_version_string, file_version_string,
                    signature_time, signature_flags, creation_time, modification_time, change_time,
                    last_write_time, first_execution_time, attributes, execution_count,
                    modifier_unique_id, modifier_name, zone_id, sent);
  }
  bool operator==(const file_change_table&) const = default;
};

// One row per rename, holding both names of the file. unique_id is stored as well, but
// RenameRecord does not carry it.
struct file_rename_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string name;
  bytes unique_id;
  std::string ex_name;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},     {"upid", JET_coltypCurrency, 0},
      {"name", JET_coltypLongText, kTagged},    {"unique_id", JET_coltypLongBinary, kTagged},
      {"ex_name", JET_coltypLongText, kTagged},
  };
  // Only name can be looked up by key. ex_name has no index, so a search by it would have to read
  // through the rows.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
      {"name_idx", 0, JetBlue::Key("+name")},
  };
  auto Fields() { return std::tie(timestamp, upid, name, unique_id, ex_name); }
  bool operator==(const file_rename_table&) const = default;
};

// The row names no file: besides the owner it holds only the time stamp and the upid. Those two
// are all a reader has for relating it to a row of another table.
struct file_attributes_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::string owner;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"owner", JET_coltypLongText, kTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"upid_idx", 0, JetBlue::Key("+upid")},
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
  };
  auto Fields() { return std::tie(timestamp, upid, owner); }
  bool operator==(const file_attributes_table&) const = default;
};

// Links two processes, one by the plain fields (pid, upid, start_time) and one by the subject
// fields. Each side carries its pid together with its upid, because the pid alone may later belong
// to another process.
struct inject_table {
  std::uint64_t timestamp = 0;
  std::uint32_t terminal_session_id = 0;
  std::uint8_t injection_type = 0;
  std::uint32_t thread_id = 0;
  std::uint32_t pid = 0;
  std::uint64_t upid = 0;
  std::uint64_t start_time = 0;
  std::uint32_t subject_pid = 0;
  std::uint64_t subject_upid = 0;
  std::uint64_t subject_start_time = 0;
  std::uint64_t subject_section_address = 0;
  std::uint64_t subject_section_size = 0;
  std::uint32_t subject_section_protection = 0;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"terminal_session_id", JET_coltypLong, 0},
      {"injection_type", JET_coltypUnsignedByte, 0},
      {"thread_id", JET_coltypLong, 0},
      {"pid", JET_coltypLong, 0},
      {"upid", JET_coltypCurrency, 0},
      {"start_time", JET_coltypCurrency, 0},
      {"subject_pid", JET_coltypLong, 0},
      {"subject_upid", JET_coltypCurrency, 0},
      {"subject_start_time", JET_coltypCurrency, 0},
      {"subject_section_address", JET_coltypCurrency, 0},
      {"subject_section_size", JET_coltypCurrency, 0},
      {"subject_section_protection", JET_coltypLong, 0},
  };
  // Both upids are indexed, so injections can be found from either side, as GetInjections and
  // GetInjectionsBySubject ask. Neither index is unique: one process may appear in many rows on
  // both sides.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
      {"subject_upid_idx", 0, JetBlue::Key("+subject_upid")},
  };
  auto Fields() {
    return std::tie(timestamp, terminal_session_id, injection_type, thread_id, pid, upid,
                    start_time, subject_pid, subject_upid, subject_start_time,
                    subject_section_address, subject_section_size, subject_section_protection);
  }
  bool operator==(const inject_table&) const = default;
};

// One row per stored connection. A process may have many, and connection_id is neither indexed nor
// kept unique by the schema.
struct network_connection_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::uint16_t protocol = 0;
  std::uint8_t direction = 0;
  std::uint64_t connection_id = 0;
  bool ipv6 = false;
  // Address and port are separate columns, whereas ConnectionRecord has one endpoint text for each
  // side, so the text has to be put together from both on reading.
  std::string local_address;
  std::string remote_address;
  // The member is unsigned, while JET_coltypShort is a signed 16-bit type. The width is equal and
  // the bits survive: port 49152 is 0xC000, which the engine itself would take as -16384. This
  // would matter for the order of an index, but the ports have none.
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t inbound_count = 0;
  std::uint32_t outbound_count = 0;
  std::uint32_t inbound_size = 0;
  std::uint32_t outbound_size = 0;
  // The two times are signed, unlike timestamp, yet use the same JET_coltypCurrency column type,
  // as both are 8 bytes wide.
  std::int64_t last_update_time = 0;
  std::int64_t last_send_time = 0;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"protocol", JET_coltypShort, 0},
      {"direction", JET_coltypUnsignedByte, 0},
      {"connection_id", JET_coltypCurrency, 0},
      {"ipv6", JET_coltypBit, 0},
      {"local_address", JET_coltypLongText, kTagged},
      {"remote_address", JET_coltypLongText, kTagged},
      {"local_port", JET_coltypShort, 0},
      {"remote_port", JET_coltypShort, 0},
      {"inbound_count", JET_coltypLong, 0},
      {"outbound_count", JET_coltypLong, 0},
      {"inbound_size", JET_coltypLong, 0},
      {"outbound_size", JET_coltypLong, 0},
      {"last_update_time", JET_coltypCurrency, 0},
      {"last_send_time", JET_coltypCurrency, 0},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
  };
  auto Fields() {
    return std::tie(timestamp, upid, protocol, direction, connection_id, ipv6, local_address,
                    remote_address, local_port, remote_port, inbound_count, outbound_count,
                    inbound_size, outbound_size, last_update_time, last_send_time);
  }
  bool operator==(const network_connection_table&) const = default;
};

// One row per HTTP request, with the connection's addresses in the row itself, so that no row of
// network_connection_table is needed to read them.
struct http_request_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  // The schema does not make this id unique and gives it no index. A reader looking for one
  // request has to come through upid or timestamp and compare the ids itself.
  std::uint64_t id = 0;
  std::uint16_t protocol = 0;
  bool ipv6 = false;
  // An empty address is a possible value: the endpoint texts of a RequestPart are then left empty
  // too, and the port is not shown on its own.
  std::string local_address;
  std::string remote_address;
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  std::string host;
  std::string url;
  std::string method;
  std::string referrer;
  std::string user_agent;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"id", JET_coltypCurrency, 0},
      {"protocol", JET_coltypShort, 0},
      {"ipv6", JET_coltypBit, 0},
      {"local_address", JET_coltypLongText, kTagged},
      {"remote_address", JET_coltypLongText, kTagged},
      {"local_port", JET_coltypShort, 0},
      {"remote_port", JET_coltypShort, 0},
      {"host", JET_coltypLongText, kTagged},
      {"url", JET_coltypLongText, kTagged},
      {"method", JET_coltypLongText, kTagged},
      {"referrer", JET_coltypLongText, kTagged},
      {"user_agent", JET_coltypLongText, kTagged},
  };
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
  };
  auto Fields() {
    return std::tie(timestamp, upid, id, protocol, ipv6, local_address, remote_address, local_port,
                    remote_port, host, url, method, referrer, user_agent);
  }
  bool operator==(const http_request_table&) const = default;
};

// The row holds no URL, method or address, only request_id. The request part of a ResponseRecord
// therefore has to be taken from http_request_table, and a response whose request has no row there
// has nothing to fill it from.
struct http_response_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::uint64_t request_id = 0;
  std::string content_type;
  std::uint64_t content_size = 0;
  bytes content_md5;
  bytes content_sha256;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"request_id", JET_coltypCurrency, 0},
      {"content_type", JET_coltypLongText, kTagged},
      {"content_size", JET_coltypCurrency, 0},
      {"content_md5", JET_coltypLongBinary, kTagged},
      {"content_sha256", JET_coltypLongBinary, kTagged},
  };
  // content_md5_idx is keyed on the raw bytes. A search that starts from hexadecimal text must
  // decode it first: 32 digits give the 16-byte key, while the text itself would match nothing.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
      {"content_md5_idx", 0, JetBlue::Key("+content_md5")},
  };
  auto Fields() {
    return std::tie(timestamp, upid, request_id, content_type, content_size, content_md5,
                    content_sha256);
  }
  bool operator==(const http_response_table&) const = default;
};

// One row per registry operation, with the data after it and the previous data side by side.
// RegistryRecord carries only the former, so the previous values are reachable only through the
// row.
struct registry_table {
  std::uint64_t timestamp = 0;
  std::uint64_t upid = 0;
  std::uint8_t operation = 0;
  std::string key;
  std::string value;
  // One unsigned byte, so a type code above 255 cannot be held. The data is stored as text
  // whatever its type, which makes this code necessary for interpreting it.
  std::uint8_t data_type = 0;
  std::string data;
  std::uint8_t previous_data_type = 0;
  std::string previous_data;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"upid", JET_coltypCurrency, 0},
      {"operation", JET_coltypUnsignedByte, 0},
      {"key", JET_coltypLongText, kTagged},
      {"value", JET_coltypLongText, kTagged},
      {"data_type", JET_coltypUnsignedByte, 0},
      {"data", JET_coltypLongText, kTagged},
      {"previous_data_type", JET_coltypUnsignedByte, 0},
      {"previous_data", JET_coltypLongText, kTagged},
  };
  // Key and value names are not indexed, so questions about the registry start from a process or a
  // span of time.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"upid_idx", 0, JetBlue::Key("+upid")},
  };
  auto Fields() {
    return std::tie(timestamp, upid, operation, key, value, data_type, data, previous_data_type,
                    previous_data);
  }
  bool operator==(const registry_table&) const = default;
};

// The one table without a upid: its rows are tied to a threat by a text id, not to a process.
struct threat_processing {
  std::uint64_t timestamp = 0;
  std::string threat_id;
  std::uint32_t action = 0;

  static constexpr JetBlue::ColumnDef kColumns[] = {
      {"timestamp", JET_coltypCurrency, 0},
      {"threat_id", JET_coltypLongText, kTagged},
      {"action", JET_coltypLong, 0},
  };
  // The index is not unique, so one threat may have several rows, for instance one for each
  // action; the time stamp then tells their order.
  static constexpr JetBlue::IndexDef kIndexes[] = {
      {"timestamp_idx", 0, JetBlue::Key("+timestamp")},
      {"threat_id_idx", 0, JetBlue::Key("+threat_id")},
  };
  auto Fields() { return std::tie(timestamp, threat_id, action); }
  bool operator==(const threat_processing&) const = default;
};

// The schema of events.db: every table above, in creation order.
using EventSchema =
    JetBlue::Tables<process_start_table, process_image_table, file_change_table, file_rename_table,
                    file_attributes_table, inject_table, network_connection_table,
                    http_request_table, http_response_table, registry_table, threat_processing>;

}  // namespace VELTA::kill_chain

// Specialises JetBlue::TableName for one descriptor. The # operator turns the bare argument into
// text, so inject_table gives "inject_table" although the template argument is fully qualified.
// The local static is built once, on first use, and the returned reference stays valid until
// program exit. inline lets several source files include this header without duplicate
// definitions.
#define VELTA_KILL_CHAIN_TABLE_NAME(type)                                   \
  template <>                                                               \
  inline const std::string& JetBlue::TableName<VELTA::kill_chain::type>() { \
    static const std::string table_name = #type;                            \
    return table_name;                                                      \
  }
// Expanded at global scope, because a specialisation of a JetBlue template cannot be declared
// inside VELTA::kill_chain. It must also precede any use that instantiates TableName for these
// types; the EventSchema alias above does not. A new table belongs in both the macro list and
// EventSchema: left out of the list, it would fall back to the general template's name.
VELTA_KILL_CHAIN_FOR_EACH_TABLE(VELTA_KILL_CHAIN_TABLE_NAME)
#undef VELTA_KILL_CHAIN_TABLE_NAME
