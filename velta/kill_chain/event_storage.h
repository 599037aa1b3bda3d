// The kill-chain event storage: the agent's feature object over events.db.
// It owns the event writer, which owns the database state; every operation
// forwards to them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "velta/kill_chain/event_database.h"

namespace system_audit::caches {
class image_info_cache;
}  // namespace system_audit::caches

namespace VELTA::kill_chain {

// The writer of events into the tables. It holds the database state and the
// image information cache the agent hands over.
class EventWriter {
 public:
  EventWriter(const std::string& folder, std::uint32_t timeout_hours,
              std::shared_ptr<system_audit::caches::image_info_cache> image_cache);

  EventDatabase& database() { return database_; }

 private:
  EventDatabase database_;
  std::shared_ptr<system_audit::caches::image_info_cache> image_cache_;
};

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
