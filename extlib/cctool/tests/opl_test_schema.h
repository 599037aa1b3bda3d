// Records and schemas the object-layer tests store: `stored_object` has the
// columns of the quarantine store's objects table, `object_attributes` those
// of its attributes table, `journal_entry` has no key and `counter` an
// integer key.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "extlib/cctool/include/cctool/opl/schema.h"

namespace opl_test {

// Declared ahead because records and schemas refer to each other: a record names its schema, while
// the schema needs the complete record to take pointers to its members.
struct store_schema;
struct log_schema;

// The opl_schema alias ties the record to its schema, so a caller can pass just the record. The
// non-zero defaults of level and status reach the database when a test leaves them unset.
struct stored_object {
  using opl_schema = store_schema;
  std::wstring uuid;
  std::wstring path;
  std::wstring name;
  std::wstring virname;
  std::int32_t virtype = 0;
  std::int32_t level = 3;
  std::int64_t time = 0;
  std::uint32_t size = 0;
  std::int32_t status = 4;
  std::int32_t sent = 0;
  std::wstring user;
};

struct object_attributes {
  using opl_schema = store_schema;
  std::wstring uuid;
  std::int32_t attrs = 0;
  std::vector<unsigned char> rights;
  std::int64_t creation_time = 0;
  std::int64_t access_time = 0;
  std::int64_t write_time = 0;
};

// No member is marked as a key in the mapping, so updates and removals need the row id from the
// insert.
struct journal_entry {
  using opl_schema = log_schema;
  std::string source;
  bool flagged = false;
  std::uint64_t stamp = 0;
  std::vector<char> payload;
};

// The members cover three integer widths, with id as the key.
struct counter {
  using opl_schema = log_schema;
  std::int32_t id = 0;
  std::int16_t small = 0;
  std::int64_t total = 0;
};

// Needs one describe overload for each type in table_types. The empty table_of argument only
// selects the overload, and the order of the tuple is the order of the tables.
struct store_schema : cctool::opl::schema<store_schema> {
  using table_types = std::tuple<stored_object, object_attributes>;

  static mapping<stored_object> describe(cctool::opl::table_of<stored_object>) {
    mapping<stored_object> m("objects");
    // The third argument marks the key column. The order of these calls is the column order in the
    // generated statements, which the tests compare as whole texts.
    m.field(&stored_object::uuid, "uuid", true)
        .field(&stored_object::path, "path")
        .field(&stored_object::name, "name")
        .field(&stored_object::virname, "virname")
        .field(&stored_object::virtype, "virtype")
        .field(&stored_object::level, "level")
        .field(&stored_object::time, "time")
        .field(&stored_object::size, "size")
        .field(&stored_object::status, "status")
        .field(&stored_object::sent, "sent")
        .field(&stored_object::user, "user");
    return m;
  }
  static mapping<object_attributes> describe(cctool::opl::table_of<object_attributes>) {
    mapping<object_attributes> m("objattrs");
    m.field(&object_attributes::uuid, "uuid", true)
        .field(&object_attributes::attrs, "attrs")
        .field(&object_attributes::rights, "rights")
        .field(&object_attributes::creation_time, "creation_time")
        .field(&object_attributes::access_time, "access_time")
        .field(&object_attributes::write_time, "write_time");
    return m;
  }
};

struct log_schema : cctool::opl::schema<log_schema> {
  using table_types = std::tuple<journal_entry, counter>;

  static mapping<journal_entry> describe(cctool::opl::table_of<journal_entry>) {
    mapping<journal_entry> m("journal");
    m.field(&journal_entry::source, "source")
        .field(&journal_entry::flagged, "flagged")
        .field(&journal_entry::stamp, "stamp")
        .field(&journal_entry::payload, "payload");
    return m;
  }
  static mapping<counter> describe(cctool::opl::table_of<counter>) {
    mapping<counter> m("counters");
    // The column becomes "int primary key". SQLite makes only "integer primary key" an alias of
    // the row id, so id is unique but separate from it.
    m.field(&counter::id, "id", true)
        .field(&counter::small, "small")
        .field(&counter::total, "total");
    return m;
  }
};

// The ":name" parameters of an SQL text, in order.
inline std::vector<std::string> parameters(const std::string& sql) {
  // From each colon, the name runs over letters, digits and underscores: "a=:x_1f and b=:y" gives
  // "x_1f" and "y". Repeated names are kept, and a colon with no name after it gives an empty
  // string.
  std::vector<std::string> names;
  for (std::size_t i = sql.find(':'); i != std::string::npos; i = sql.find(':', i + 1)) {
    std::size_t end = i + 1;
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
      ++end;
    names.push_back(sql.substr(i + 1, end - i - 1));
  }
  return names;
}

// The text with each parameter's "_" and hexadecimal suffix written "_#".
inline std::string mask_suffixes(std::string sql) {
  // Works on its own copy of the text. The replacement lies after the colon at i, so the search
  // can go on from i + 1 although the length has changed.
  for (std::size_t i = sql.find(':'); i != std::string::npos; i = sql.find(':', i + 1)) {
    std::size_t end = i + 1;
    while (end < sql.size() &&
           (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_'))
      ++end;
    // Takes the last underscore up to the end of the name, so ":write_time_1f" becomes
    // ":write_time_#".
    const std::size_t underscore = sql.rfind('_', end);
    // Skips a name without an underscore, one whose nearest underscore lies before the colon, and
    // one that ends in its underscore.
    if (underscore == std::string::npos || underscore <= i || underscore + 1 == end) continue;
    bool hex = true;
    // Only lower-case hexadecimal digits count as a suffix: ":write_time" stays whole because "t"
    // is not one, and ":x_1F" because of its capital.
    for (std::size_t k = underscore + 1; k < end; ++k)
      hex = hex && std::isxdigit(static_cast<unsigned char>(sql[k])) && !std::isupper(sql[k]);
    if (hex) sql.replace(underscore + 1, end - underscore - 1, "#");
  }
  return sql;
}

inline const cctool::opl::table_base& objects() {
  return store_schema::mapping<stored_object>::instance();
}

}  // namespace opl_test
