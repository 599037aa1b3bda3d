// Thin owners of the installer's database, view and record handles; every
// failing call becomes a setup::Exception with the HRESULT of the result.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "installer/ca/common/setup.h"

namespace setup {

// One installer record; the handle is closed with the wrapper.
class Record {
 public:
  explicit Record(MSIHANDLE handle) : handle_(handle) {}
  ~Record();
  Record(Record&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;
  Record& operator=(Record&&) = delete;

  static Record Create(unsigned field_count);

  MSIHANDLE handle() const { return handle_; }
  unsigned FieldCount() const;
  // Passes for 0 .. FieldCount(); throws 0x80070057 beyond.
  void CheckField(unsigned index) const;
  std::wstring GetString(unsigned index) const;
  void SetString(unsigned index, const std::wstring& text);
  void SetInteger(unsigned index, int value);
  void SetTemplate(const std::wstring& text) { SetString(0, text); }
  // Never throws: false for an empty handle or a failed call.
  bool TrySetString(unsigned index, const std::wstring& text) noexcept;

 private:
  MSIHANDLE handle_;
};

class View {
 public:
  explicit View(MSIHANDLE handle) : handle_(handle) {}
  ~View();
  View(const View&) = delete;
  View& operator=(const View&) = delete;

  MSIHANDLE handle() const { return handle_; }
  // `values` (or none) fills the query's '?' markers in order.
  void Execute(const Record* values = nullptr);
  // Empty at the end of the rows.
  std::shared_ptr<Record> Fetch();
  void Modify(Record& record, int mode);

 private:
  MSIHANDLE handle_;
};

class Database {
 public:
  // commit: MsiDatabaseCommit before the handle is closed.
  Database(MSIHANDLE handle, bool commit) : handle_(handle), commit_(commit) {}
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  MSIHANDLE handle() const { return handle_; }
  bool TableExists(const std::wstring& name) const;
  std::shared_ptr<View> OpenView(const std::wstring& query) const;

 private:
  MSIHANDLE handle_;
  bool commit_;
};

// The columns, primary keys and select-everything query of one table.
class TableInfo {
 public:
  TableInfo(const std::shared_ptr<Database>& database, const std::wstring& table);

  const std::wstring& name() const { return name_; }
  const std::vector<std::wstring>& primary_keys() const { return primary_keys_; }
  const std::vector<std::wstring>& columns() const { return columns_; }
  const std::wstring& select_query() const { return select_query_; }
  // 1-based position; throws 0x80070057 for an unknown column.
  unsigned ColumnIndex(const std::wstring& column) const;

 private:
  std::wstring name_;
  std::vector<std::wstring> primary_keys_;
  std::vector<std::wstring> columns_;
  std::wstring select_query_;
};

}  // namespace setup
