// The event-log store: <root>/eventlog/eventlog.db (SQLite, WAL, busy time-out
// 2 s), shared by every process of the host root. Channels hold records with
// ids increasing per channel; a channel keeps at most its maximum and drops
// the oldest on insert. A batch that cannot be written because the database
// stays busy is dropped whole and counted, so a writer never waits longer.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog/record.h"

struct sqlite3;

namespace platform::eventlog {

inline constexpr std::uint64_t kDefaultMaxRecords = 100000;

// EVT_CHANNEL_TYPE values.
inline constexpr DWORD EvtChannelTypeAdmin = 0;
inline constexpr DWORD EvtChannelTypeOperational = 1;
inline constexpr DWORD EvtChannelTypeAnalytic = 2;
inline constexpr DWORD EvtChannelTypeDebug = 3;

struct ChannelInfo {
  std::u16string name;
  DWORD type = EvtChannelTypeAdmin;
  bool enabled = true;
  bool classic = false;  // Application, System, Security and classic logs
  std::uint64_t max_records = kDefaultMaxRecords;
  std::uint64_t dropped_oldest = 0;  // records removed to keep the maximum
  std::uint64_t dropped_busy = 0;    // records lost to a busy database
};

class Store {
 public:
  // The store of the current host root (opened on first use, created when missing).
  static std::shared_ptr<Store> Current();

  explicit Store(const std::filesystem::path& file);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  bool ok() const { return db_ != nullptr; }

  // Creates the channel when missing; an existing channel keeps its records and settings.
  DWORD EnsureChannel(const ChannelInfo& channel);
  DWORD SetEnabled(std::u16string_view channel, bool enabled);
  DWORD SetMaxRecords(std::u16string_view channel, std::uint64_t max_records);
  // Channel names compare without regard to case.
  std::optional<ChannelInfo> FindChannel(std::u16string_view name);
  std::vector<ChannelInfo> Channels();

  // Appends the records in one transaction, giving each its record id.
  // ERROR_EVT_CHANNEL_NOT_FOUND for an unknown channel (nothing written);
  // ERROR_BUSY when the database stayed locked: the batch is dropped and counted.
  DWORD Append(std::vector<EventRecord>* records);
  // Up to `limit` records of the channel after (forward) or before (reverse)
  // `cursor` (0: from the start or the end), created at or after min_time.
  std::vector<EventRecord> Read(std::u16string_view channel, std::uint64_t cursor, bool reverse,
                                std::size_t limit, std::uint64_t min_time = 0);
  std::uint64_t Count(std::u16string_view channel);
  // The lowest record id present, 0 when empty.
  std::uint64_t Oldest(std::u16string_view channel);
  // The id the next record will get.
  std::uint64_t NextId(std::u16string_view channel);
  DWORD Clear(std::u16string_view channel);

  // Test control: the next Append fails as if the database stayed busy.
  void FailNextAppendBusy() { fail_busy_ = true; }

 private:
  static std::string Folded(std::u16string_view name);

  std::mutex mutex_;
  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  std::atomic<bool> fail_busy_{false};
  // Busy drops not yet written to their channel row (written with the next batch).
  std::map<std::string, std::uint64_t> unsaved_busy_;
};

std::filesystem::path EventLogDbPath();

}  // namespace platform::eventlog
