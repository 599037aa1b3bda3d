// An open database of a session and an open table cursor on it.
//
// A database keeps its instance and session only weakly and a table its
// database only weakly, so owners release tables, then databases, then
// sessions, then the instance; an object whose session is already gone makes
// no call on release (no dead handle is used, nothing is released twice).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tool/esent/types.h"

namespace JetBlue {

template <class D>
class Table;

struct DatabaseInfo {
  std::uint32_t page_size = 0;  // bytes
  std::uint64_t file_size = 0;  // every size in bytes: pages times the page size
  std::uint64_t available = 0;
  std::uint64_t owned = 0;
  std::uint64_t cache_size = 0;
};

class JetDatabase : public std::enable_shared_from_this<JetDatabase> {
 public:
  JetDatabase(std::weak_ptr<InstanceHandle> instance, std::weak_ptr<SessionHandle> session,
              JET_DBID id, std::string path)
      : instance_(std::move(instance)),
        session_(std::move(session)),
        id_(id),
        path_(std::move(path)) {}
  // Close: JetCloseDatabase, then JetDetachDatabaseA, results ignored.
  ~JetDatabase() { Close(); }
  JetDatabase(const JetDatabase&) = delete;
  JetDatabase& operator=(const JetDatabase&) = delete;

  void Close();
  // Page size, file size, available and owned space and the instance's cache
  // size (Database 74-82).
  DatabaseInfo GetInfo() const;
  // JetOpenTableA ("JetOpenTable failed", Database 28) and the descriptor's
  // column definitions; defined in table.h.
  template <class D>
  Table<D> OpenTable(JET_GRBIT grbit);

  JET_DBID id() const { return id_; }
  const std::string& path() const { return path_; }
  // The session's handle, JET_sesidNil once the session is gone.
  JET_SESID session_id() const;
  SessionPtr session() const { return session_.lock(); }

 private:
  std::weak_ptr<InstanceHandle> instance_;
  std::weak_ptr<SessionHandle> session_;
  JET_DBID id_;
  std::string path_;
  bool closed_ = false;
};

class JetTable {
 public:
  JetTable(std::weak_ptr<JetDatabase> database, JET_TABLEID id)
      : database_(std::move(database)), id_(id) {}
  // JetCloseTable, result ignored, while the database and its session live.
  ~JetTable();
  JetTable(const JetTable&) = delete;
  JetTable& operator=(const JetTable&) = delete;

  JET_TABLEID id() const { return id_; }
  JET_SESID session_id() const;
  std::shared_ptr<JetDatabase> database() const { return database_.lock(); }

  // JetPrepareUpdate (insert 0, replace 2, cancel 3); failure
  // "JetPrepareUpdate(<prep>) failed", Table 248.
  void PrepareUpdate(std::uint32_t prep);
  // JetDelete of the current record ("JetDelete failed", Table 93).
  void Delete();
  // The estimated number of records: the mean of the totals reported at 64
  // positions (0 for an empty table, whose first position fails).
  std::uint32_t GotoPosition();

 private:
  std::weak_ptr<JetDatabase> database_;
  JET_TABLEID id_;
};

}  // namespace JetBlue
