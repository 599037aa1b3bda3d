// The shared state of the ETW substitute: <root>/run/etw/etw.db (SQLite, WAL,
// 2 s busy time-out) with the sessions, their enables and consumers, the
// providers' registrations and the access lists in effect. Safe for
// concurrent processes; rows of dead processes are purged by their readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/guid.h"
#include "platform/base/win_types.h"

struct sqlite3;

namespace platform::etw {

struct SessionRow {
  std::uint16_t logger_id = 0;
  std::wstring name;
  GUID guid;
  std::uint32_t mode = 0;
  std::uint32_t buffer_kb = 0;
  std::uint32_t min_buffers = 0;
  std::uint32_t max_buffers = 0;
  std::uint32_t flush_timer = 0;
  std::uint64_t incarnation = 0;
};

struct EnableRow {
  std::uint16_t logger_id = 0;
  GUID provider;
  std::uint8_t level = 0;
  std::uint64_t any = 0;
  std::uint64_t all = 0;
  std::uint32_t properties = 0;
};

struct ConsumerRow {
  std::uint64_t incarnation = 0;
  std::string socket;  // file name below run/etw
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
};

struct RegistrationRow {
  std::int64_t id = 0;
  GUID provider;
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string socket;  // file name below run/etw
  bool classic = false;
};

// <root>/run/etw, created on demand.
std::filesystem::path EtwRunDir();
// The same path, never created: for removing and looking up what is there.
// A process that cleans up after its host root was removed must not make the
// root again.
std::filesystem::path EtwRunPath();

// The /proc start time (clock ticks since boot) of a process; 0 when it is gone.
std::uint64_t ProcessStartTime(std::uint32_t pid);
bool ProcessAlive(std::uint32_t pid, std::uint64_t start_time);

class Stmt;

class SessionStore {
 public:
  // The store of the current host root (one connection per process and root).
  static std::shared_ptr<SessionStore> Current();

  explicit SessionStore(std::filesystem::path file);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  bool ok() const { return db_ != nullptr; }
  const std::filesystem::path& file() const { return file_; }

  // Runs fn inside an IMMEDIATE transaction under the store's lock; a false
  // return or an exception rolls back. False when the transaction failed.
  bool Transaction(const std::function<bool()>& fn);

  // Sessions. Names compare case-insensitively.
  std::optional<SessionRow> FindSession(std::wstring_view name);
  std::optional<SessionRow> FindSession(std::uint16_t logger_id);
  std::optional<SessionRow> FindIncarnation(std::uint64_t incarnation);
  std::vector<SessionRow> Sessions();
  bool InsertSession(const SessionRow& row);
  bool UpdateSession(const SessionRow& row);
  bool DeleteSession(std::uint16_t logger_id);  // with its enables and consumers

  // Enables: one row per (session, provider); the last write wins.
  std::vector<EnableRow> EnablesOfProvider(const GUID& provider);
  std::vector<EnableRow> EnablesOfSession(std::uint16_t logger_id);
  std::vector<EnableRow> Enables();
  bool PutEnable(const EnableRow& row);
  bool DeleteEnable(std::uint16_t logger_id, const GUID& provider);

  // Consumers of live processes (dead ones are purged on the way).
  std::vector<ConsumerRow> Consumers(std::uint64_t incarnation);
  std::vector<ConsumerRow> AllConsumers();
  bool InsertConsumer(const ConsumerRow& row);
  bool DeleteConsumer(const std::string& socket);

  // Registrations of live processes (dead ones are purged on the way).
  std::vector<RegistrationRow> Registrations(const GUID& provider);
  std::vector<RegistrationRow> AllRegistrations();
  std::optional<std::int64_t> InsertRegistration(const RegistrationRow& row);
  bool DeleteRegistration(std::int64_t id);
  bool DeleteRegistrationsOf(std::uint32_t pid);

  // Access lists in effect: self-relative security descriptors by GUID.
  std::optional<std::vector<std::uint8_t>> Acl(const GUID& guid);
  bool PutAcl(const GUID& guid, const std::vector<std::uint8_t>& descriptor);
  bool DeleteAcl(const GUID& guid);
  std::vector<GUID> AclGuids();
  // Grows with every access-list change, so readers can keep decisions until it moves.
  std::uint64_t AclVersion();
  // A word of the shared page <root>/run/etw/acl.changes (owner-only) that
  // grows after every access-list change this store's processes commit: a
  // consumer looks at it at every receive and asks AclVersion only once it
  // moved. Null when the page cannot be had (the caller then asks every time).
  // Valid while the store lives.
  const std::atomic<std::uint64_t>* AclChanges();

  // Removes every session, enable, consumer and registration (hostctl init).
  bool Reset();

 private:
  bool Exec(const char* sql);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mutex_;
  // Prepared once: a consumer asks for the version whenever AclChanges moved.
  std::unique_ptr<Stmt> acl_version_;  // mutex_
  // The mapped acl.changes page; mapped on first use.
  std::atomic<std::uint64_t>* acl_changes_ = nullptr;  // mutex_ (the pointer)
  int transactions_ = 0;                               // mutex_: Transaction depth
  bool acl_change_pending_ = false;                    // mutex_: counted at the commit
  std::atomic<std::uint64_t>* MapAclChanges();         // mutex_ held
  void CountAclChange();                               // mutex_ held
  // mutex_ held: the version readers compare, moved after an access-list change.
  bool BumpAclVersion();
};

}  // namespace platform::etw
