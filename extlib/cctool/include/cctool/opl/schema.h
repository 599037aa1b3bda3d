// Mapped tables: a schema is a fixed, ordered list of mappings, each tying a
// record type to one table and generating the statement texts the layer runs
// on it. `database` pairs an open connection with the layer's writes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/dsfields.h"
#include "extlib/cctool/include/cctool/opl/dstypes.h"

namespace cctool::opl {

// One table: the parts of a mapping that do not depend on the record type.
class table_base {
 public:
  // A null or empty name raises "wrong mapping name".
  explicit table_base(const char* table_name);
  virtual ~table_base();

  virtual const char* table_name() const;
  virtual const field_list& fields() const;
  virtual std::string create_sql_in(const std::string& database) const;
  virtual const std::string& create_sql() const;
  virtual std::string insert_sql_in(const std::string& database) const;
  virtual const std::string& insert_sql() const;
  virtual const std::string& update_sql() const;
  virtual const std::string& delete_sql() const;

  // "rowid" in any case gives the row id; other names must match exactly.
  const field_base& field_by_name(const char* name) const;

 protected:
  void add_field(std::shared_ptr<field_base> field);
  // Builds the four statement texts, once.
  void build_statements();

 private:
  std::string column_definitions() const;
  std::string insert_body() const;

  detail::rawid_field rowid_;
  std::map<std::string, std::shared_ptr<field_base>> by_name_;
  field_list fields_;
  std::string create_sql_;
  std::string insert_sql_;
  std::string update_sql_;
  std::string delete_sql_;
  const char* table_name_;
};

// Tag type that selects the mapping a schema describes.
template <class R>
struct table_of {};

struct SQLiteSchemaHelper {};

class database;

// A schema S lists its record types in declaration order
// (`using table_types = std::tuple<R1, R2>;`) and describes each one with
//   static mapping<R> describe(cctool::opl::table_of<R>);
// which names the table and declares its fields in column order.
template <class S, class Helper = SQLiteSchemaHelper>
class schema {
 public:
  template <class R>
  class mapping : public table_base {
   public:
    explicit mapping(const char* table_name) : table_base(table_name) {}

    template <class V>
    mapping& field(V R::*member, const char* name, bool key = false) {
      add_field(std::make_shared<typed_field<R, V>>(member, name, key));
      return *this;
    }

    // The process-wide mapping, built on first use.
    static const mapping& instance() {
      static const mapping m = [] {
        mapping built = S::describe(table_of<R>{});
        built.build_statements();
        return built;
      }();
      return m;
    }
  };

  // The mappings in declaration order.
  static const std::vector<const table_base*>& tables() {
    static const std::vector<const table_base*> list = all(typename S::table_types{});
    return list;
  }

  // Whether every table of the schema exists (only names are compared).
  static bool exists(const dblite::connection& connection);
  // Creates the tables, all in one transaction, when they do not all exist.
  static void create(database& db);

 private:
  template <class... R>
  static std::vector<const table_base*> all(std::tuple<R...>) {
    return {&mapping<R>::instance()...};
  }
};

namespace detail {
bool tables_exist(const dblite::connection& connection,
                  const std::vector<const table_base*>& tables);
void create_tables(const dblite::connection& connection,
                   const std::vector<const table_base*>& tables);
}  // namespace detail

// The schema a record belongs to: `R::opl_schema`, or a specialisation.
template <class R>
struct schema_of {
  using type = typename R::opl_schema;
};

template <class R>
const table_base& mapping_of() {
  return schema_of<R>::type::template mapping<R>::instance();
}

struct SQLiteDBTypes {
  using connection_type = dblite::connection;
  using command_type = dblite::command<char>;
  using recordset_type = dblite::recordset;
};

template <class R, class DBTypes>
class query;

// Holds "begin transaction;" ... "commit transaction;" and rolls back when
// left while active (an exception passed through).
class transaction {
 public:
  explicit transaction(const dblite::connection& connection) : connection_(connection) {}
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  void begin();
  void commit();
  bool active() const { return active_; }

 private:
  dblite::connection connection_;
  bool active_ = false;
};

class database {
 public:
  explicit database(dblite::connection connection) : connection_(std::move(connection)) {}

  const dblite::connection& connection() const { return connection_; }

  // The new row id, also stored in *rowid.
  template <class R>
  std::int64_t insert(const R& record, std::int64_t* rowid = nullptr) {
    run(mapping_of<R>(), &table_base::insert_sql, record, nullptr);
    const std::int64_t id = connection_.last_insert_rowid();
    if (rowid) *rowid = id;
    return id;
  }

  // Rewrites the row the key fields (or, without keys, the row id) select.
  template <class R>
  bool update(const R& record, std::int64_t rowid) {
    return run(mapping_of<R>(), &table_base::update_sql, record, &rowid) > 0;
  }

  // Deletes the row the key fields (or, without keys, the row id) select.
  template <class R>
  bool remove(const R& record, std::int64_t rowid) {
    return run(mapping_of<R>(), &table_base::delete_sql, record, &rowid) > 0;
  }

  // Deletes the rows the condition selects, every row without one.
  template <class R>
  int remove_where(const expr* condition) {
    return remove_rows(mapping_of<R>(), condition);
  }
  template <class R>
  int remove_where(const expr& condition) {
    return remove_rows(mapping_of<R>(), &condition);
  }

  template <class R, class DBTypes = SQLiteDBTypes>
  opl::query<R, DBTypes> query() const {
    return opl::query<R, DBTypes>(connection_.path(), mapping_of<R>());
  }

 private:
  // Runs one of the mapping's statements with the record's values (and the
  // row id, which only statements without key fields use); the changed rows.
  template <class R>
  int run(const table_base& m, const std::string& (table_base::*statement)() const, const R& record,
          std::int64_t* rowid) {
    dblite::command<char> cmd(connection_, (m.*statement)());
    detail::makeup_query<R> link(record, cmd);
    for (const auto& f : m.fields()) f->transfer(link);
    if (rowid) link.value("rowid", *rowid);
    return cmd.execute();
  }
  int remove_rows(const table_base& m, const expr* condition);

  dblite::connection connection_;
};

template <class S, class Helper>
bool schema<S, Helper>::exists(const dblite::connection& connection) {
  return detail::tables_exist(connection, tables());
}

template <class S, class Helper>
void schema<S, Helper>::create(database& db) {
  if (!exists(db.connection())) detail::create_tables(db.connection(), tables());
}

}  // namespace cctool::opl
