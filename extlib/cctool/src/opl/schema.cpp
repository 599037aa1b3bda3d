#include "extlib/cctool/include/cctool/opl/schema.h"

#include <strings.h>

#include "extlib/cctool/include/cctool/text/strconv.h"

namespace cctool::opl {

namespace {
const char* const kSchemaSource = "opl/schema";

std::string Join(const field_list& fields, const char* separator,
                 std::string (*item)(const field_base&)) {
  std::string text;
  for (const auto& f : fields) {
    if (!text.empty()) text += separator;
    text += item(*f);
  }
  return text;
}

std::string Definition(const field_base& f) {
  return f.name() + " " + f.sql_type() + (f.is_key() ? " primary key" : "");
}
std::string Name(const field_base& f) {
  return f.name();
}
std::string Parameter(const field_base& f) {
  return ":" + f.name();
}
std::string Assignment(const field_base& f) {
  return f.name() + "=:" + f.name();
}
}  // namespace

table_base::table_base(const char* table_name) : table_name_(table_name) {
  if (!table_name || !*table_name)
    throw opl_error<opl_invalid_argument_error_type>("wrong mapping name", kSchemaSource, __LINE__);
}

table_base::~table_base() = default;

const char* table_base::table_name() const {
  return table_name_;
}

const field_list& table_base::fields() const {
  return fields_;
}

std::string table_base::column_definitions() const {
  return " (" + Join(fields_, ",", Definition) + ");";
}

std::string table_base::insert_body() const {
  return " (" + Join(fields_, ",", Name) + ") values(" + Join(fields_, ",", Parameter) + ");";
}

std::string table_base::create_sql_in(const std::string& database) const {
  return "create table " + database + "." + table_name_ + column_definitions();
}

const std::string& table_base::create_sql() const {
  return create_sql_;
}

std::string table_base::insert_sql_in(const std::string& database) const {
  return "insert into " + database + "." + table_name_ + insert_body();
}

const std::string& table_base::insert_sql() const {
  return insert_sql_;
}

const std::string& table_base::update_sql() const {
  return update_sql_;
}

const std::string& table_base::delete_sql() const {
  return delete_sql_;
}

const field_base& table_base::field_by_name(const char* name) const {
  if (!name)
    throw opl_error<opl_invalid_argument_error_type>("wrong field name", kSchemaSource, __LINE__);
  if (strcasecmp(name, "rowid") == 0) return rowid_;
  const auto found = by_name_.find(name);
  if (found == by_name_.end())
    throw opl_error<opl_runtime_error_type>("not found", kSchemaSource, __LINE__);
  return *found->second;
}

void table_base::add_field(std::shared_ptr<field_base> field) {
  by_name_[field->name()] = field;
  fields_.push_back(std::move(field));
}

void table_base::build_statements() {
  if (!create_sql_.empty()) return;
  std::string keys;
  for (const auto& f : fields_) {
    if (!f->is_key()) continue;
    if (!keys.empty()) keys += " and ";
    keys += Assignment(*f);
  }
  const std::string condition = (keys.empty() ? std::string("rowid=:rowid") : keys) + ";";
  const std::string table = table_name_;
  create_sql_ = "create table " + table + column_definitions();
  insert_sql_ = "insert into " + table + insert_body();
  update_sql_ =
      "update " + table + " set " + Join(fields_, ",", Assignment) + " where " + condition;
  delete_sql_ = "delete from " + table + " where " + condition;
}

// ---- transaction -----------------------------------------------------------------------------

transaction::~transaction() {
  if (!active_) return;
  try {
    connection_.rollback_transaction();
  } catch (const std::exception&) {
    // The error that left the block is the one the caller must see.
  }
}

void transaction::begin() {
  connection_.begin_transaction();
  active_ = true;
}

void transaction::commit() {
  connection_.commit_transaction();
  active_ = false;
}

// ---- database --------------------------------------------------------------------------------

int database::remove_rows(const table_base& m, const expr* condition) {
  const std::string sql = std::string("delete from ") + m.table_name() + " " +
                          (condition ? "where " + condition->render() : "where 1") + ";";
  dblite::command<char> cmd(connection_, sql);
  if (condition) {
    detail::value_extractor link(cmd);
    condition->bind(link);
  }
  return cmd.execute();
}

namespace detail {

bool tables_exist(const dblite::connection& connection,
                  const std::vector<const table_base*>& tables) {
  // Only takes effect on a database without pages, so a new file gets the
  // page size before its first table.
  connection.execute("pragma page_size=4096;");
  std::string names;
  for (const table_base* t : tables) {
    if (!names.empty()) names += ",";
    names += std::string("'") + t->table_name() + "'";
  }
  const std::string sql = "select count(*)==" + strconv::ntos(tables.size()) +
                          " as cnt from sqlite_master where type='table' and tbl_name in " + "(" +
                          names + ");";
  const dblite::recordset rs = connection.query(sql);
  return !rs.eof() && rs.get_field(0).get_int64() == 1;
}

void create_tables(const dblite::connection& connection,
                   const std::vector<const table_base*>& tables) {
  std::string sql;
  for (const table_base* t : tables) sql += t->create_sql();
  // All tables or none: a crash between two creates would leave a database
  // that the existence check refuses for ever.
  transaction guard(connection);
  guard.begin();
  connection.execute(sql);
  guard.commit();
}

}  // namespace detail
}  // namespace cctool::opl
