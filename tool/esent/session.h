// A session of an instance: attaching, opening, creating and compacting
// database files. Copies share the session handle; the instance is kept only
// weakly, so the owner releases sessions before the instance.
#pragma once

#include <memory>
#include <string>

#include "tool/esent/database.h"
#include "tool/esent/transaction.h"
#include "tool/esent/types.h"

namespace JetBlue {

class Session {
 public:
  // JetBeginSessionA ("JetBeginSession failed", Types 132).
  explicit Session(const InstancePtr& instance)
      : session_(BeginSession(instance)), instance_(instance) {}
  static Session Begin(const InstancePtr& instance) { return Session(instance); }

  JET_SESID id() const { return session_->get(); }
  const SessionPtr& handle() const { return session_; }

  // JetAttachDatabaseA (Session 48) and JetOpenDatabaseA (Session 51) with
  // the flags (1 read-only). After the attach, any failure detaches, closes
  // a database id it got and rethrows.
  std::shared_ptr<JetDatabase> OpenDatabase(const std::string& path, JET_GRBIT grbit = 0);

  // Creates the file with every table of `Schema` (a JetBlue::Tables<...>)
  // in one transaction committed without lazy flush, then closes and
  // detaches it. False, with the file left alone, when it exists.
  // A schema step that fails leaves no file behind: a database without its
  // tables would otherwise count as existing at every later start.
  template <class Schema>
  bool CreateDatabase(const std::string& path) {
    std::shared_ptr<JetDatabase> database = CreateDatabaseFile(path);
    if (!database) return false;
    try {
      Transaction transaction(session_);
      Schema::Create(id(), database->id());
      transaction.Commit(false);
    } catch (...) {
      database.reset();
      DeleteCreatedFile(path);
      throw;
    }
    return true;
  }

  // Compacts into path + "." + the performance counter, then puts the copy in
  // place. Leftovers of the database (path + ".*", never the file itself)
  // are dropped before and after, and on any failure, which rethrows with the
  // database file in place. The caller closes its own handle first.
  void CompactDatabase(const std::string& path, JET_PFNSTATUS status = nullptr,
                       bool repair = false);

  // MoveFileExA, else four ReplaceFileA tries (25 ms pauses after the second
  // and third); then error::win32exception "Unable to replace file: '<temporary>'
  // to '<path>'" (Session 140). Leftovers are dropped either way.
  static void ReplaceFile(const std::string& path, const std::string& temporary);
  // Deletes every file matching path + mask in the path's folder except the
  // path itself (compared lowered); swallows every failure.
  static void DropFiles(const std::string& path, const std::string& mask);

 private:
  // JetCreateDatabaseA ("JetCreateDatabase failed", Session 37); null for -1201.
  std::shared_ptr<JetDatabase> CreateDatabaseFile(const std::string& path);
  static void DeleteCreatedFile(const std::string& path);

  SessionPtr session_;
  std::weak_ptr<InstanceHandle> instance_;
};

}  // namespace JetBlue
