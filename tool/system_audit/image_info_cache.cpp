/*
 * Keeps image records in an ESE database, one table looked up by image hash, and remembers for
 * each image whether it was marked as sent. The public class forwards to cache_impl, which leases
 * a cursor from a shared cursor cache for each operation and runs row access inside a transaction.
 * Records become rows through RowOf and come back through FillRecord. An update keeps the stored
 * mark; only marking and unmarking change it on an existing row. The instance, session and open
 * database must outlive the cursors, which sets the order of start-up and shutdown.
 */
#include "tool/system_audit/image_info_cache.h"

#include <cstring>
#include <optional>
#include <sstream>

#include "platform/base/environment.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/esent/jet.h"
#include "tool/esent/instance.h"
#include "tool/esent/jetblue.h"
#include "tool/esent/parameters.h"
#include "tool/esent/session.h"
#include "tool/system/codepage.h"
#include "tool/system/files.h"
#include "tool/system_audit/logger.h"
#include "tool/system_audit/not_found_error.h"

namespace system_audit::caches {

namespace db {

// Column order of the table; the row record follows it field by field.
const JetBlue::ColumnDef image_info::kColumns[30] = {
    {"image_hash", JET_coltypLongBinary, JET_bitColumnTagged},
    {"image_hash_md5", JET_coltypLongBinary, JET_bitColumnTagged},
    {"image_hash_sha256", JET_coltypLongBinary, JET_bitColumnTagged},
    {"image_hash_vhs", JET_coltypLongBinary, JET_bitColumnTagged},
    {"file_name", JET_coltypLongText, JET_bitColumnTagged},
    {"file_size", JET_coltypCurrency, 0},
    {"pe_type", JET_coltypLong, 0},
    {"file_version", JET_coltypCurrency, 0},
    {"product_version", JET_coltypCurrency, 0},
    {"product_name", JET_coltypLongText, JET_bitColumnTagged},
    {"vendor_name", JET_coltypLongText, JET_bitColumnTagged},
    {"description", JET_coltypLongText, JET_bitColumnTagged},
    {"origin_file_name", JET_coltypLongText, JET_bitColumnTagged},
    {"signature", JET_coltypLongText, JET_bitColumnTagged},
    {"certificate_chains", JET_coltypLongText, JET_bitColumnTagged},
    {"product_version_string", JET_coltypLongText, JET_bitColumnTagged},
    {"file_version_string", JET_coltypLongText, JET_bitColumnTagged},
    {"sigflags", JET_coltypLong, 0},
    {"signature_time", JET_coltypCurrency, 0},
    {"file_attributes", JET_coltypLong, 0},
    {"zone_id", JET_coltypLong, 0},
    {"creation_time", JET_coltypCurrency, 0},
    {"last_write_time", JET_coltypCurrency, 0},
    {"modification_time", JET_coltypCurrency, 0},
    {"first_exec_time", JET_coltypCurrency, 0},
    {"execution_count", JET_coltypLong, 0},
    {"modifier_file_name", JET_coltypLongText, JET_bitColumnTagged},
    {"modifier_image_hash", JET_coltypLongBinary, JET_bitColumnTagged},
    {"sent", JET_coltypUnsignedByte, 0},
    {"sent_time", JET_coltypCurrency, 0},
};

// The flags are 0, so the index is neither unique nor primary: several rows may share a hash. That
// is why the writers below replace the whole range instead of one row.
const JetBlue::IndexDef image_info::kIndexes[1] = {
    {"image_hash_idx", 0, JetBlue::Key("+image_hash")},
};

}  // namespace db

namespace {

// Must match the name in kIndexes, since every seek by hash goes through it.
constexpr const char* kIndex = "image_hash_idx";
constexpr const char* kCacheSource = "tool/system_audit/image_info_cache";
constexpr std::size_t kUnmarkBatch = 128;
// Positions of the mark's columns in db::image_info::kColumns.
constexpr std::size_t kSentColumn = 28;
// Counted from 0. A column inserted before these two shifts both positions, and the mark code
// would then read and write other columns.
constexpr std::size_t kSentTimeColumn = 29;

// Gives the names in table order. Cursors are opened with this list, so its order must stay that
// of kColumns for the mark's positions to hold.
std::vector<const char*> ColumnNames() {
  std::vector<const char*> names;
  for (const auto& c : db::image_info::kColumns) names.push_back(c.name);
  return names;
}

db::image_info ReadRow(JetBlue::Cursor& cursor) {
  return cursor.Read<db::image_info>();
}

// Replaces every row with the cursor's index range (the rows of one hash);
// the number replaced.
std::size_t ReplaceAll(JetBlue::Cursor& cursor, const db::image_info& row) {
  // The cursor must already stand on the first row of the range, as it does after a successful
  // SeekEqual, because the loop writes before it moves. Three rows with one hash all end up with
  // the same content, and the result is 3.
  std::size_t replaced = 0;
  do {
    cursor.Write(row, JET_prepReplace);
    ++replaced;
  } while (JetMove(cursor.session(), cursor.table(), JET_MoveNext, 0) >= 0);
  return replaced;
}

std::string U8(const std::wstring& text) {
  return platform::WideToUtf8(text);
}
std::wstring W(const std::string& text) {
  return platform::Utf8ToWide(text);
}

// Builds the row from the record, with text as UTF-8. The record has no time of marking, so
// sent_time is left at the row's default. Change time, first bytes, downloader and .NET fields
// have no column and are dropped here.
db::image_info RowOf(const system_audit::image_info& r) {
  db::image_info row;
  row.image_hash = r.image_hash();
  row.image_hash_md5 = r.image_hash_md5();
  row.image_hash_sha256 = r.image_hash_sha256();
  row.image_hash_vhs = r.image_hash_vhs();
  row.file_name = U8(r.file_path());
  row.file_size = r.file_size();
  row.pe_type = r.pe_type();
  row.file_version = r.file_version();
  row.product_version = r.product_version();
  row.product_name = U8(r.product_name());
  row.vendor_name = U8(r.vendor_name());
  row.description = U8(r.file_description());
  row.origin_file_name = U8(r.original_file_name());
  row.signature = U8(r.signer_organization());
  row.certificate_chains = U8(r.certificate_chains());
  row.product_version_string = U8(r.product_version_string());
  row.file_version_string = U8(r.file_version_string());
  row.sigflags = r.sigflags();
  // Times are unsigned in the record and signed in the column; FillRecord casts them back, so the
  // bits survive the round trip.
  row.signature_time = static_cast<std::int64_t>(r.signature_time());
  row.file_attributes = static_cast<std::int32_t>(r.file_attributes());
  row.zone_id = r.zone_id();
  row.creation_time = static_cast<std::int64_t>(r.creation_time());
  row.last_write_time = static_cast<std::int64_t>(r.last_write_time());
  // The names differ on the two sides: last_modify_time goes to modification_time. FillRecord has
  // the matching line, and the two must change together.
  row.modification_time = static_cast<std::int64_t>(r.last_modify_time());
  row.first_exec_time = static_cast<std::int64_t>(r.first_exec_time());
  row.execution_count = r.execution_count();
  row.modifier_file_name = U8(r.modifier_file_name());
  row.modifier_image_hash = r.modifier_image_hash();
  row.sent = r.sent();
  return row;
}

void FillRecord(const db::image_info& row, system_audit::image_info& out) {
  // The constructor normalises the path again, which leaves a path already in Win32 form
  // unchanged. The record is built aside and moved into the output at the end, so a conversion
  // that throws leaves the caller's record as it was.
  system_audit::image_info r(W(row.file_name), row.image_hash, row.file_size);
  r.set_image_hash_md5(row.image_hash_md5);
  r.set_image_hash_sha256(row.image_hash_sha256);
  r.set_image_hash_vhs(row.image_hash_vhs);
  r.set_pe_type(row.pe_type);
  r.set_file_version(row.file_version);
  r.set_product_version(row.product_version);
  r.set_product_name(W(row.product_name));
  r.set_vendor_name(W(row.vendor_name));
  r.set_file_description(W(row.description));
  r.set_original_file_name(W(row.origin_file_name));
  r.set_signer_organization(W(row.signature));
  r.set_certificate_chains(W(row.certificate_chains));
  r.set_product_version_string(W(row.product_version_string));
  r.set_file_version_string(W(row.file_version_string));
  r.set_sigflags(row.sigflags);
  r.set_signature_time(static_cast<std::uint64_t>(row.signature_time));
  r.set_file_attributes(static_cast<std::uint32_t>(row.file_attributes));
  r.set_zone_id(row.zone_id);
  r.set_creation_time(static_cast<std::uint64_t>(row.creation_time));
  r.set_last_write_time(static_cast<std::uint64_t>(row.last_write_time));
  r.set_last_modify_time(static_cast<std::uint64_t>(row.modification_time));
  r.set_first_exec_time(static_cast<std::uint64_t>(row.first_exec_time));
  r.set_execution_count(row.execution_count);
  r.set_modifier_file_name(W(row.modifier_file_name));
  r.set_modifier_image_hash(row.modifier_image_hash);
  r.set_sent(row.sent);
  out = std::move(r);
}

}  // namespace

namespace detail {

// Owns the engine objects and does the work behind the public class. The counters are atomic, so
// they can be read while other threads write. Failures are logged here; Get, Modify and Mark pass
// them on (Modify except for a write conflict), while IsMarked, UnmarkAll and QueryStatInfo
// swallow them.
class cache_impl {
 public:
  explicit cache_impl(const std::wstring& folder_text) {
    std::wstring folder = platform::ExpandEnvironmentStrings(folder_text);
    if (folder.empty() || (folder.back() != L'\\' && folder.back() != L'/')) folder += L'\\';
    // The engine takes ANSI paths: a folder the code page cannot hold would
    // name another folder, so it is refused here.
    folder_ = conv_to_char(folder);
    // Converts back and compares, since a character missing from the code page may be replaced
    // without an error.
    if (conv_to_wchar(folder_) != folder)
      throw std::runtime_error("the cache folder cannot be written in the ANSI code page");
    path_ = folder_ + "images.db";
    try {
      Open();
    } catch (const std::exception& e) {
      logger().stream(200) << "ESE: is not ready, reason = " << e.what();
      throw;
    }
    // The factory captures this and uses instance_ and path_, so it can be set up only after Open,
    // and the cursor cache must not outlive this object.
    cursors_ = std::make_shared<JetBlue::CursorCache>([this] {
      return std::make_unique<JetBlue::Cursor>(instance_, path_,
                                               JetBlue::TableName<db::image_info>(), ColumnNames());
    });
    try {
      JetBlue::CursorLease cursor(*cursors_);
      // Only a starting value: Modify adds one for each inserted row, so the count stays as
      // approximate as the estimate it began with.
      records_ = static_cast<std::uint32_t>(cursor->EstimateRecords());
    } catch (const std::exception&) {
      // An estimate that fails leaves the count at 0.
    }
    LogStatistics();
  }

  ~cache_impl() {
    // Released from the innermost user outwards: cursors, the open database, its session, then the
    // instance. Ending the instance earlier would pull the engine from under handles still in use.
    cursors_.reset();
    database_.reset();
    session_.reset();
    instance_.reset();
  }

  // The first row with the hash, read in a read-only transaction.
  std::optional<db::image_info> Read(const std::vector<std::uint8_t>& hash) {
    std::optional<db::image_info> row;
    JetBlue::CursorLease cursor(*cursors_);
    cursor->RunTransaction(
        [&](JetBlue::Transaction&) {
          // Cleared inside the body so that, if the transaction is run again, no row from an
          // earlier attempt is left over.
          row.reset();
          if (cursor->SeekEqual(kIndex, hash)) row = ReadRow(*cursor);
        },
        true, JetBlue::kConflictText);
    return row;
  }

  // False means that no row has the hash, and the record is then untouched. An engine failure is
  // thrown, so callers can tell it from a missing image.
  bool Get(const std::vector<std::uint8_t>& hash, system_audit::image_info& record) {
    std::optional<db::image_info> row;
    try {
      row = Read(hash);
    } catch (const std::exception& e) {
      logger().stream(200) << "find failed: " << e.what();
      throw;
    }
    if (!row) return false;
    FillRecord(*row, record);
    return true;
  }

  // Inserts the row or replaces every row with its hash. True means stored, false means dropped
  // because of a write conflict; other errors are thrown.
  bool Modify(const db::image_info& input) {
    logger().stream(400) << "try modify image in cache: name='" << input.file_name << "'";
    // A copy, because the stored mark is merged into it below and the log line then shows what was
    // really written.
    db::image_info row = input;
    bool added = false;
    try {
      {
        // The inner block gives the cursor back before the statistics are logged, which lease a
        // cursor themselves.
        JetBlue::CursorLease cursor(*cursors_);
        cursor->RunTransaction(
            [&](JetBlue::Transaction&) {
              // Set again on each run of the body, so the flag describes the attempt that
              // succeeded.
              added = false;
              if (cursor->SeekEqual(kIndex, row.image_hash)) {
                // The stored mark stays: only its columns are read.
                row.sent = false;
                row.sent_time = 0;
                cursor->ReadColumns({kSentColumn, kSentTimeColumn}, row.sent, row.sent_time);
                if (ReplaceAll(*cursor, row) == 0)
                  throw std::runtime_error("image info was not updated");
              } else {
                cursor->Write(row, JET_prepInsert);
                added = true;
              }
            },
            false, JetBlue::kConflictText);
      }
      // Counted after the transaction has returned, so an insert that failed doesn't raise the
      // count.
      if (added) ++records_;
      // The increment yields a distinct number to each thread, so just one of them sees a given
      // multiple of 1000 and logs the statistics.
      const std::uint32_t done = ++modifications_;
      logger().stream(400) << "image " << (added ? "added" : "updated") << " in cache: name='"
                           << row.file_name << "', id=" << lower_hex(row.image_hash)
                           << ", md5=" << lower_hex(row.image_hash_md5)
                           << ", mmd5=" << lower_hex(row.modifier_image_hash)
                           << ", mname=" << row.modifier_file_name
                           << ", sent=" << (row.sent ? 1 : 0);
      if (done % 1000 == 0) LogStatistics();
      return true;
    } catch (const JetBlue::Error::Exception& e) {
      logger().stream(200) << "update failed: " << e.what();
      if (e.code() != JET_errWriteConflict) throw;
      // Handlers must not stall on a busy cache: the change is dropped.
      logger().stream(200) << "update failed (write conflict) in cache: name='" << input.file_name
                           << "'";
      return false;
    } catch (const std::exception& e) {
      logger().stream(200) << "update failed: " << e.what();
      throw;
    }
  }

  // Answers from the first row with the hash. A failed read is logged and then treated like a
  // missing image: the caller gets the mark of a default row, not an exception.
  bool IsMarked(const std::vector<std::uint8_t>& hash) {
    db::image_info row;
    row.image_hash = hash;
    bool found = false;
    try {
      if (auto stored = Read(hash)) {
        row = std::move(*stored);
        found = true;
      }
    } catch (const std::exception& e) {
      logger().stream(200) << "is marked failed: " << e.what();
    }
    if (!found)
      logger().stream(300) << "image not exists in cache: name='" << row.file_name
                           << "', id=" << lower_hex(hash)
                           << ", md5=" << lower_hex(row.image_hash_md5)
                           << ", sent=" << (row.sent ? 1 : 0);
    return row.sent;
  }

  bool Mark(const std::vector<std::uint8_t>& hash) {
    db::image_info row;
    // Filled in before the search so the row has its hash even when nothing is found.
    row.image_hash = hash;
    bool found = false;
    try {
      JetBlue::CursorLease cursor(*cursors_);
      cursor->RunTransaction(
          [&](JetBlue::Transaction&) {
            found = cursor->SeekEqual(kIndex, hash);
            if (!found) return;
            // ReplaceAll writes all columns, so the stored row must be read in full first;
            // otherwise marking would wipe the rest of the record. Duplicates of the hash take
            // over the first row's content along with the mark.
            row = ReadRow(*cursor);
            // Marks are kept in whole Unix seconds, unlike the other times of the row, which are
            // FILETIME ticks. 15,000,000 ticks of 100 ns after the epoch give 1. UnmarkAll
            // computes its own time in the same way, and the two must agree.
            row.sent_time = static_cast<std::int64_t>(
                (platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch) /
                platform::kFileTimeTicksPerSecond);
            row.sent = true;
            if (ReplaceAll(*cursor, row) == 0)
              throw std::runtime_error("image info was not marked");
          },
          false, JetBlue::kConflictText);
    } catch (const std::exception& e) {
      logger().stream(200) << "mark failed: " << e.what();
      throw;
    }
    logger().stream(found ? 400 : 300)
        << "image " << (found ? "marked" : "not marked") << " in cache: name='" << row.file_name
        << "', id=" << lower_hex(hash) << ", md5=" << lower_hex(row.image_hash_md5)
        << ", sent=" << (row.sent ? 1 : 0);
    return found;
  }

  // Clears marks that are at least ttl_seconds old, or all of them when it is 0. The stop flag is
  // checked before each row and ends the walk without an error; batches already committed stay
  // cleared.
  void UnmarkAll(const std::atomic<bool>& stop, std::uint32_t ttl_seconds) {
    const std::int64_t now = static_cast<std::int64_t>(
        (platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch) /
        platform::kFileTimeTicksPerSecond);
    try {
      JetBlue::CursorLease cursor(*cursors_);
      // One external transaction that the walk commits and begins again
      // every 128 rows, so other writers are not held off for the whole walk.
      cursor->RunTransaction(
          [&](JetBlue::Transaction& transaction) {
            // A null name selects the primary order, so the walk covers the whole table. A leased
            // cursor may still be on the hash index from an earlier seek.
            JetBlue::Check(JetSetCurrentIndexA(cursor->session(), cursor->table(), nullptr),
                           kCacheSource, 1, "JetSetCurrentIndex failed");
            JET_ERR err = JetMove(cursor->session(), cursor->table(), JET_MoveFirst, 0);
            std::size_t done = 0;
            // A negative result ends the walk; on an empty table JetMove fails at once and the
            // body never runs.
            while (err >= 0 && !stop.load()) {
              // Only the mark is read and written; a row with no mark to
              // clear stays as it is.
              bool sent = false;
              // With a TTL of 3600 and a mark set at 1000, the mark stays at 4599 (age 3599) and
              // goes at 4600. With a TTL of 0, a row that has only a leftover time is cleared too.
              std::int64_t sent_time = 0;
              cursor->ReadColumns({kSentColumn, kSentTimeColumn}, sent, sent_time);
              // A mark younger than the TTL stays; a clock set back makes
              // every mark old enough.
              const bool clear =
                  ttl_seconds == 0
                      ? (sent || sent_time != 0)
                      : (sent && (sent_time > now ||
                                  now - sent_time >= static_cast<std::int64_t>(ttl_seconds)));
              if (clear) cursor->ReplaceColumns({kSentColumn, kSentTimeColumn}, false,
                                                std::int64_t{0});
              // Counts rows visited, not rows cleared. With 300 rows it commits after the 128th
              // and the 256th; the last 44 are left to RunTransaction, so unmark_commits_ grows by
              // 2.
              if (done % kUnmarkBatch == kUnmarkBatch - 1) {
                transaction.Commit(true);
                ++unmark_commits_;
                transaction.Begin();
              }
              ++done;
              err = JetMove(cursor->session(), cursor->table(), JET_MoveNext, 0);
            }
          },
          false, JetBlue::kExternalConflictText);
    } catch (const std::exception& e) {
      logger().stream(200) << "unmark all failed: " << e.what();
    }
  }

  stat_info QueryStatInfo() {
    stat_info info;
    // Set before the engine is asked, so the record count is reported even if the size query
    // fails.
    info.records = records_.load();
    try {
      JetBlue::CursorLease cursor(*cursors_);
      const JetBlue::DatabaseInfo database = cursor->database_object()->GetInfo();
      info.page_size = database.page_size;
      info.file_size = database.file_size;
      info.space_available = database.available;
      info.space_owned = database.owned;
      info.cache_size = database.cache_size;
    } catch (const std::exception& e) {
      logger().stream(200) << "query_stat_info failed: " << e.what();
    }
    return info;
  }

  // Counts inserts and updates that went through; marking and unmarking are not included.
  std::uint32_t modifications() const { return modifications_.load(); }
  std::uint32_t unmark_commits() const { return unmark_commits_.load(); }

 private:
  // Deletes the files of one mask below the folder.
  void Cleanup(const std::string& sub, const char* mask) {
    logger().stream(300) << "ESE: cleanup path=" << folder_ << sub << mask;
    files::delete_files_by_mask(folder_ + sub, mask);
  }

  // Only prepares the instance. Paths, recovery and circular logging must be set before Init,
  // because the engine does not accept them once it is running. The folder must end in a
  // separator.
  static JetBlue::InstancePtr CreateInstance(const std::string& folder) {
    JetBlue::InstancePtr instance = JetBlue::Instance::Create();
    JetBlue::Parameters parameters(instance);
    parameters.SetLogFilePath(folder + "log\\");
    parameters.SetSystemPath(folder + "system\\");
    parameters.SetTempPath(folder + "temp\\");
    parameters.SetRecovery(true);
    parameters.SetCircularLog(true);
    parameters.SetCreatePathIfNotExist(true);
    parameters.SetCacheSizeMax(512);
    return instance;
  }

  // Brings up the instance, then the session, then the database, each needing the one before. A
  // database mismatch deletes the cache files and tries once more, so the cache then starts empty,
  // marks included. Other errors go straight to the constructor.
  void Open() {
    bool recovered = false;
    for (;;) {
      logger().stream(500) << "ESE: initializing...";
      // A new instance for each attempt; it becomes a member only after Init has succeeded.
      JetBlue::InstancePtr instance = CreateInstance(folder_);
      try {
        JetBlue::Instance::Init(instance);
        instance_ = std::move(instance);
        break;
      } catch (const JetBlue::Error::Exception& e) {
        // A second mismatch after the clean-up would repeat for ever: fail instead.
        if (e.code() != JET_errAttachedDatabaseMismatch || recovered) throw;
      }
      // Let go of the failed instance before its files are deleted, as it could still hold them
      // open.
      instance.reset();
      logger().stream(300) << "ESE: database mismatch, starting recovery... path=" << folder_;
      Cleanup("log\\", "edb*.*");
      Cleanup("system\\", "edb*.*");
      Cleanup("temp\\", "tmp*.*");
      Cleanup("", "images.*");
      logger().stream(400) << "ESE: database dropped, re-initializing...";
      recovered = true;
    }

    logger().stream(500) << "ESE: begining session...";
    session_.emplace(instance_);
    if (session_->CreateDatabase<JetBlue::Tables<db::image_info>>(path_)) {
      logger().stream(400) << "ESE: created, path = " << path_;
    } else {
      logger().stream(400) << "ESE: already exists, path = " << path_;
    }
    logger().stream(500) << "ESE: opening database...";
    // This session keeps the database open while the cache lives, so a
    // cursor that closes never detaches it from under the others.
    database_ = session_->OpenDatabase(path_);
    logger().stream(500) << "ESE: ready.";
  }

  void LogStatistics() {
    // Checked first, because collecting the figures leases a cursor and queries the engine.
    if (!log_enabled(400)) return;
    const stat_info info = QueryStatInfo();
    std::uint32_t depth = 0;
    bool file_cache = false, view_cache = false;
    try {
      const JetBlue::Parameters parameters(instance_);
      depth = parameters.GetCheckpointDepthMax();
      file_cache = parameters.GetEnableFileCache();
      view_cache = parameters.GetEnableViewCache();
    } catch (const std::exception&) {
      // Statistics go out with what could be read.
    }
    std::ostringstream out;
    out << "persistent image info cache statinfo:\r\n"
        << "records       : " << info.records << "\r\n"
        << "chkpointDepth : " << depth << "\r\n"
        << "fileCache     : " << file_cache << "\r\n"
        << "viewCache     : " << view_cache << "\r\n"
        << "pageSize      : " << info.page_size << "\r\n"
        << "fileSize      : " << info.file_size << "\r\n"
        << "spaceAvailable: " << info.space_available << "\r\n"
        << "spaceOwned    : " << info.space_owned << "\r\n"
        << "cacheSize     : " << info.cache_size << "\r\n"
        << "cursorUsage   : " << cursors_->usage() << "\r\n"
        << "cursorCacheSz : " << cursors_->idle() << "\r\n"
        << "cursorMaxCache: " << cursors_->capacity();
    logger().stream(400) << out.str();
  }

  // Holds the ANSI form, ending in a separator.
  std::string folder_;
  std::string path_;
  // The declaration order matters: if the constructor throws, the destructor body does not run and
  // members are destroyed in reverse, which still releases cursors before database, session and
  // instance.
  JetBlue::InstancePtr instance_;
  // Optional because a session needs a started instance; Open fills it in.
  std::optional<JetBlue::Session> session_;
  std::shared_ptr<JetBlue::JetDatabase> database_;
  std::shared_ptr<JetBlue::CursorCache> cursors_;
  std::atomic<std::uint32_t> records_{0};
  std::atomic<std::uint32_t> modifications_{0};
  std::atomic<std::uint32_t> unmark_commits_{0};
};

}  // namespace detail

image_info_cache::image_info_cache(const std::wstring& folder)
    : impl_(std::make_shared<detail::cache_impl>(folder)) {}

bool image_info_cache::get_image_info(const std::vector<std::uint8_t>& image_hash,
                                      system_audit::image_info& record) {
  return impl_->Get(image_hash, record);
}

// Same lookup as get_image_info, but a missing image is thrown as not_found_error, for callers
// that treat absence as an error.
system_audit::image_info image_info_cache::find(const std::vector<std::uint8_t>& image_hash) {
  system_audit::image_info record;
  if (!impl_->Get(image_hash, record)) throw not_found_error("image not found");
  return record;
}

// False means the change was dropped on a write conflict and the stored row is as before; the
// caller decides whether to try again.
bool image_info_cache::update(const system_audit::image_info& record) {
  return impl_->Modify(RowOf(record));
}

bool image_info_cache::is_marked(const std::vector<std::uint8_t>& image_hash) {
  return impl_->IsMarked(image_hash);
}

// Returns false when the hash is not in the cache; no row is created for it.
bool image_info_cache::mark(const std::vector<std::uint8_t>& image_hash) {
  return impl_->Mark(image_hash);
}

// Returns nothing and throws no engine error, so a caller can't tell a walk that failed or was
// stopped from a complete one except through the log.
void image_info_cache::unmark_all(const std::atomic<bool>& stop, std::uint32_t ttl_seconds) {
  impl_->UnmarkAll(stop, ttl_seconds);
}

stat_info image_info_cache::query_stat_info() {
  return impl_->QueryStatInfo();
}

std::uint32_t image_info_cache::modifications() const {
  return impl_->modifications();
}

std::uint32_t image_info_cache::unmark_commits() const {
  return impl_->unmark_commits();
}

}  // namespace system_audit::caches
