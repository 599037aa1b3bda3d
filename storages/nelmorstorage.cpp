/*
 * Keeps two record types in one SQLite file through the cctool mapping layer. The describe
 * functions supply table and column names, and the storage methods open a connection in an inner
 * scope, so it is closed when that scope ends. Create and the writes run through Translate, which
 * turns library exceptions into the product's error types. Reads go through ReadAll, which
 * swallows errors and keeps the rows it already has, while Open logs its failure. Create must have
 * made the tables before a write can succeed.
 */
#include "storages/nelmorstorage.h"

#include <exception>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/query.h"
#include "logging/logger.h"
#include "platform/base/text.h"
#include "platform/base/win_types.h"
#include "platform/fs/attributes.h"
#include "tool/system/velta_error.h"
#include "tool/system/wow64.h"

namespace VELTA::Storages {

namespace {

namespace dblite = cctool::dblite;
namespace opl = cctool::opl;

constexpr const char* kSource = "storages\\nelmorstorage";

// The channel is looked up on the first call and kept in a function static, so no logging work
// happens during static initialisation.
const logging::logger& Logger() {
  static const logging::logger channel =
      logging::log_manager::default_manager().get_logger("storage");
  return channel;
}

void Log(int level, const std::string& text) {
  const logging::logger& channel = Logger();
  if (logging::log_manager::enabled() && channel.enabled(level)) channel.log(level, text);
}

// The patch store's rows are rebuilt by the next update, so its writes skip
// the flush to disk.
opl::database OpenDatabase(const std::wstring& path) {
  // With open_create a missing file is made rather than refused, so even a read or Open can leave
  // an empty database behind. A missing parent directory still fails.
  dblite::connection connection(path, dblite::open_readwrite | dblite::open_create,
                                dblite::sync_off);
  // SQLite applies the page size only while the database is still empty, so this has to come
  // before the tables are created. An existing file keeps the size it has.
  connection.execute("pragma page_size=4096;");
  return opl::database(std::move(connection));
}

void Hide(const std::wstring& path) {
  const DWORD attributes = platform::fs::GetFileAttributes(path);
  if (attributes == platform::fs::INVALID_FILE_ATTRIBUTES ||
      (attributes & platform::fs::FILE_ATTRIBUTE_HIDDEN))
    return;
  // The old bits are written back along with the new one, since setting FILE_ATTRIBUTE_HIDDEN
  // alone would drop the others. The result is ignored, so a failure here does not reach the
  // caller.
  platform::fs::SetFileAttributes(path, attributes | platform::fs::FILE_ATTRIBUTE_HIDDEN);
}

// The text a library error was raised with, without its context line.
std::string Message(const cctool::Error& e) {
  return e.context() ? e.context()->description() : e.what();
}

// Runs a throwing operation: database errors become StorageError, other
// standard exceptions ProductError -1.
template <class Op>
void Translate(int line, Op&& op) {
  // The order of the handlers matters. A dblite_error is also a cctool::Error, so it must be
  // caught first to keep its SQLite code. A BasicError already has its final form and passes
  // through unwrapped.
  try {
    op();
  } catch (const dblite::dblite_error& e) {
    throw StorageError(e.code(), kSource, line, Message(e));
  } catch (const BasicError&) {
    throw;
  } catch (const cctool::Error& e) {
    throw ProductError(static_cast<std::uint32_t>(-1), kSource, line, Message(e));
  } catch (const std::exception& e) {
    throw ProductError(static_cast<std::uint32_t>(-1), kSource, line, e.what());
  }
}

// The record is appended after current() has filled it, so a row that throws is left out and ends
// the read. With three rows and a bad second one, the result holds the first. Callers cannot tell
// a failure from an empty table.
template <class R>
std::vector<R> ReadAll(const std::wstring& path) {
  std::vector<R> records;
  try {
    opl::database db = OpenDatabase(path);
    for (auto c = db.query<R>().snapshot(); !c.eof(); c.next()) {
      R record;
      c.current(record, &record.id);
      records.push_back(std::move(record));
    }
  } catch (const std::exception&) {
  }
  return records;
}

}  // namespace

std::wstring _PatchingInfo::NilRuntimeId() {
  return winapi::guid_to_wstring(GUID{});
}

// The true flag marks the key column, which becomes "primary key" in the table and the condition
// of an update. The order of the field calls is the column order of the created table. The row id
// is not mapped as a column.
NelmorStorageSchema::mapping<_PatchingInfo> NelmorStorageSchema::describe(
    opl::table_of<_PatchingInfo>) {
  mapping<_PatchingInfo> m("patches");
  m.field(&_PatchingInfo::rtid, "rtid", true)
      .field(&_PatchingInfo::stime, "stime")
      .field(&_PatchingInfo::ftime, "ftime")
      .field(&_PatchingInfo::stage, "stage")
      .field(&_PatchingInfo::reboot, "reboot")
      .field(&_PatchingInfo::err_code, "err_code")
      .field(&_PatchingInfo::ierr_code, "ierr_code")
      .field(&_PatchingInfo::patch, "patch")
      .field(&_PatchingInfo::antipatch, "antipatch");
  return m;
}

// The key on uid makes a second insert of the same uid fail with a constraint error instead of
// replacing the row.
NelmorStorageSchema::mapping<_Nelmor> NelmorStorageSchema::describe(opl::table_of<_Nelmor>) {
  mapping<_Nelmor> m("available");
  m.field(&_Nelmor::uid, "uid", true)
      .field(&_Nelmor::type, "type")
      .field(&_Nelmor::file_name, "file_name")
      .field(&_Nelmor::display_name, "display_name")
      .field(&_Nelmor::more_info_url, "more_info_url")
      .field(&_Nelmor::install_date, "install_date");
  return m;
}

void NelmorStorage::Create(bool hide) {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    NelmorStorageSchema::create(db);
  });
  // Runs after the connection is closed, and is skipped when creation raised.
  if (hide) Hide(path_);
}

bool NelmorStorage::Open(bool hide) {
  bool complete = false;
  try {
    const opl::database db = OpenDatabase(path_);
    complete = NelmorStorageSchema::exists(db.connection());
  } catch (const cctool::Error& e) {
    Log(300, "NelmorStorage::Open: failed to open data storage " + platform::WideToUtf8(path_) +
                 ", error: " + Message(e));
  } catch (const std::exception& e) {
    Log(300, "NelmorStorage::Open: failed to open data storage " + platform::WideToUtf8(path_) +
                 ", error: " + e.what());
  }
  // Applied whatever the outcome, because opening may just have created the file.
  if (hide) Hide(path_);
  return complete;
}

std::vector<_Nelmor> NelmorStorage::ReadAvailable() const {
  return ReadAll<_Nelmor>(path_);
}

std::vector<_PatchingInfo> NelmorStorage::ReadPatching() const {
  return ReadAll<_PatchingInfo>(path_);
}

void NelmorStorage::AddAvailable(const _Nelmor& record) {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    _Nelmor row = record;
    // A record read earlier carries its old row id. The copy is reset to the unstored value before
    // the insert, and the caller's record stays as it was.
    row.id = -1;
    db.insert(row);
  });
}

void NelmorStorage::ClearAvailable() {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    // A null condition selects every row; the table itself stays.
    db.remove_where<_Nelmor>(nullptr);
  });
}

void NelmorStorage::RemovePatching(const std::wstring& rtid) {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    const auto& table = opl::mapping_of<_PatchingInfo>();
    _PatchingInfo row;
    // The lookup turns the runtime id into a row id, which the removal needs. When nothing
    // matches, top() throws and Translate makes it a ProductError, so remove() is not reached with
    // the default row.
    db.query<_PatchingInfo>()
        .where(opl::equal<std::wstring>(table.field_by_name("rtid"), rtid))
        .top(row, &row.id);
    db.remove(row, row.id);
  });
}

void NelmorStorage::UpdatePatching(const _PatchingInfo& record) {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    _PatchingInfo row = record;
    // The update finds its row by the rtid key, not by row id, so a stale id in the caller's
    // record has no influence.
    row.id = -1;
    db.update(row, row.id);
  });
}

void NelmorStorage::Clear() {
  Translate(__LINE__, [&] {
    opl::database db = OpenDatabase(path_);
    // Declared after the database, so it is destroyed before the connection it uses. If either
    // removal throws, commit is not reached and SQLite discards the uncommitted work when the
    // connection closes.
    opl::transaction t(db.connection());
    t.begin();
    db.remove_where<_PatchingInfo>(nullptr);
    db.remove_where<_Nelmor>(nullptr);
    t.commit();
  });
}

}  // namespace VELTA::Storages
