// The kill-chain event storage: the agent's feature object over events.db.
// It owns the event writer, which owns the database state; every operation
// forwards to them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/kill_chain/event_database.h"
#include "velta/kill_chain/event_lookups.h"
#include "velta/kill_chain/event_writer.h"
#include "velta/kill_chain/historical_queries.h"

namespace VELTA::kill_chain {

class EventStorage {
 public:
  // folder: the kill-chain folder in the ANSI code page, ending in a
  // backslash (NarrowFolder). Throws when events.db cannot be made ready.
  EventStorage(const std::string& folder, std::uint32_t timeout_hours,
               std::shared_ptr<system_audit::caches::image_info_cache> image_cache = nullptr);
  // The shutdown of the database state (record counts, release in order).
  ~EventStorage();

  // The folder as the engine takes it: ANSI, with a trailing backslash. A
  // folder the code page cannot hold would name another folder and throws.
  static std::string NarrowFolder(const std::wstring& folder);

  // Stores one telemetry event through the writer (the engine's worker).
  void Write(const std::shared_ptr<telemetry::events::BaseEvent>& event) { writer_->Write(event); }

  // The kill-chain builder's questions. Only GetProcess throws (an unknown
  // process); the lists are shortened by storage failures, which are logged.
  std::vector<ConnectionRecord> GetNetworkConnections(std::uint64_t upid);
  // Created files (change code 1) of that name.
  std::vector<FileRecord> GetFileChangesByName(const std::string& name);
  // Created files (change code 1) of the process.
  std::vector<FileRecord> GetFileChanges(std::uint64_t upid);
  std::vector<RenameRecord> GetFileRenamesByName(const std::string& name);
  std::vector<RequestRecord> GetHttpRequests(std::uint64_t upid);
  // Responses whose content MD5 is the hex text; none for a text that is not
  // one.
  std::vector<ResponseRecord> GetHttpDownloadsByMd5(const std::string& md5);
  std::vector<ResponseRecord> GetHttpResponses(std::uint64_t upid);
  // GetHttpRequests and GetHttpResponses of the upid with one read of its
  // requests.
  HttpExchanges GetHttpExchanges(std::uint64_t upid);
  std::vector<InjectionRecord> GetInjections(std::uint64_t upid);
  std::vector<InjectionRecord> GetInjectionsBySubject(std::uint64_t upid);
  ProcessRecord GetProcess(std::uint64_t upid);
  std::vector<ProcessRecord> GetChildProcesses(std::uint64_t parent_upid);
  RegistryChanges GetRegistryChanges(std::uint64_t upid);
  // The IOC scanner's historical items of [from, to], in time-stamp order.
  // Storage failures are logged and shorten the lists; nothing throws.
  std::vector<std::shared_ptr<system_audit::runtime_process_info>> GetHistoricalProcesses(
      std::uint64_t from, std::uint64_t to);
  std::vector<system_audit::port_entry> GetHistoricalConnections(std::uint64_t from,
                                                                 std::uint64_t to);
  std::vector<system_audit::network_activity> GetHistoricalHttpRequests(std::uint64_t from,
                                                                        std::uint64_t to);
  // A stored text that does not give its bytes back is delivered with empty
  // data and logged.
  std::vector<system_audit::registry_key_info> GetHistoricalRegistry(std::uint64_t from,
                                                                     std::uint64_t to);
  std::vector<system_audit::file_event_record> GetHistoricalFiles(std::uint64_t from,
                                                                  std::uint64_t to);

  // Writes the builder's record back as a created file; a trust status other
  // than 0, 1 and 2 throws "unknown trusted status" and stores nothing.
  void StoreFileChange(const FileRecord& record);

  template <class T>
  void Insert(const T& row) {
    writer_->database().Insert(row);
  }
  template <class T>
  std::uint32_t Cleanup(std::uint32_t maximum) {
    return writer_->database().Cleanup<T>(maximum);
  }
  template <class T>
  void LogRecordCounts() {
    writer_->database().LogRecordCounts<T>();
  }
  void Compact() { writer_->database().Compact(); }
  // Sets the shutdown flag and stops the expiry timer, waiting for a run.
  void Stop() noexcept { writer_->database().Stop(); }
  static void OnCleanupTimer(void* context) noexcept { EventDatabase::OnCleanupTimer(context); }

  EventWriter& writer() { return *writer_; }
  EventDatabase& database() { return writer_->database(); }

 private:
  std::unique_ptr<EventWriter> writer_;
};

}  // namespace VELTA::kill_chain

namespace VELTA::BL {
// The name the IOC scanner knows the storage by.
using KillChainEventStorage = kill_chain::EventStorage;
}  // namespace VELTA::BL
