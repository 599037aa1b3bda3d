// The expiry run: every table's expired rows in batches, then compaction.
#include <exception>

#include "platform/threading/sync.h"
#include "velta/kill_chain/event_database.h"
#include "velta/kill_chain/event_tables.h"
#include "velta/kill_chain/log.h"

namespace VELTA::kill_chain {

// Cleanup removes at most one batch per call, and a result below kCleanupBatch means that the
// table has no more expired rows. Rows for two and a half batches take three calls with two
// pauses; exactly two batches take a third call that removes nothing. The total covers finished
// batches only, so it can be partial when a stop cuts the loop short.
template <class T>
std::uint32_t EventDatabase::CleanupTable() {
  std::uint32_t total = 0;
  // The flag is read before every batch, the first included, so a stop in
  // progress skips what is left.
  for (bool full = true; full && !shutdown_.load();) {
    const std::uint32_t removed = Cleanup<T>(kCleanupBatch);
    full = removed == kCleanupBatch;
    total += removed;
    // Inserts and look-ups waiting for the mutex get their turn.
    if (full) platform::threading::Sleep(kCleanupPauseMs);
  }
  return total;
}

namespace {

template <class T>
void CleanupAndLog(EventDatabase& database, const char* text) {
  // During a stop the count is 0 or partial and is logged all the same.
  const std::uint32_t removed = database.CleanupTable<T>();
  VELTA_KILL_CHAIN_LOG(400) << text << removed;
}

}  // namespace

// One try block spans the whole run: an exception from one table skips the tables after it and the
// compaction. Nothing may leave a noexcept function, hence the catch-all.
void EventDatabase::OnCleanupTimer() noexcept {
  try {
    VELTA_KILL_CHAIN_LOG(400) << "ESE: cleanup started.";
    CleanupAndLog<process_start_table>(*this, "ESE: cleanup: process start entries removed = ");
    CleanupAndLog<process_image_table>(*this, "ESE: cleanup: process image entries removed = ");
    CleanupAndLog<file_change_table>(*this, "ESE: cleanup: file change entries removed = ");
    CleanupAndLog<file_rename_table>(*this, "ESE: cleanup: file rename entries removed = ");
    CleanupAndLog<file_attributes_table>(*this, "ESE: cleanup: file attribute entries removed = ");
    CleanupAndLog<inject_table>(*this, "ESE: cleanup: inject entries removed = ");
    CleanupAndLog<registry_table>(*this, "ESE: cleanup: registry entries removed = ");
    CleanupAndLog<network_connection_table>(*this,
                                            "ESE: cleanup: network connection entries removed = ");
    CleanupAndLog<http_request_table>(*this, "ESE: cleanup: HTTP request entries removed = ");
    CleanupAndLog<http_response_table>(*this, "ESE: cleanup: HTTP response entries removed = ");
    CleanupAndLog<threat_processing>(*this, "ESE: cleanup: threat processing entries removed = ");
    // The table loops end silently on a stop, so the flag is read again here to keep a canceled
    // run from being logged as finished and then compacted.
    if (shutdown_.load()) {
      VELTA_KILL_CHAIN_LOG(400) << "ESE: cleanup canceled: shutdown in progress.";
      return;
    }
    VELTA_KILL_CHAIN_LOG(400) << "ESE: cleanup finished.";
    Compact();
  } catch (const std::exception& e) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: cleanup failed: " << e.what();
  } catch (...) {
    VELTA_KILL_CHAIN_LOG(300) << "ESE: cleanup failed: unknown error";
  }
}

// The template's body is in this source file, so other files can link only against the
// instantiations made here.
#define VELTA_KILL_CHAIN_INSTANTIATE(T) template std::uint32_t EventDatabase::CleanupTable<T>();
VELTA_KILL_CHAIN_FOR_EACH_TABLE(VELTA_KILL_CHAIN_INSTANTIATE)
#undef VELTA_KILL_CHAIN_INSTANTIATE

}  // namespace VELTA::kill_chain
