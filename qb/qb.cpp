/*
 * Keeps copies of files in a storage folder, each named by its uuid, with one row in objects and
 * one in objattrs in an SQLite database beside them. An add writes and flushes the copy first,
 * then commits both rows in one transaction, and deletes the copy if a later step throws. Each
 * operation opens its own database connection, while the folder paths sit in a StorageImpl behind
 * a mutex. Restore reads both rows, works out and checks a destination, then writes the copy back.
 * Guard logs failures and turns database errors into the store's Error.
 */
#include "qb/qb.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <utility>

#include "extlib/cctool/include/cctool/dblite/dblite.h"
#include "extlib/cctool/include/cctool/opl/builder.h"
#include "extlib/cctool/include/cctool/opl/query.h"
#include "logging/logger.h"
#include "platform/base/error.h"
#include "platform/base/handle.h"
#include "platform/base/text.h"
#include "platform/base/time.h"
#include "platform/fs/attributes.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/fs/handle_info.h"
#include "platform/fs/operations.h"
#include "qb/qb_database.h"
#include "qb/qb_error.h"
#include "qb/qb_schema.h"
#include "qb/qbapi.h"
#include "tool/system/error.h"
#include "tool/system/file_io.h"
#include "tool/system/path_pattern.h"
#include "tool/system/winapi.h"

namespace qb {

// Ties the members to their columns. The names are also used as plain text elsewhere:
// GetStatistics spells out objects, status and size in its SQL, and GetRowByUuid looks up "uuid",
// so a rename has to be made in those places too.
schema::mapping<object> schema::describe(cctool::opl::table_of<object>) {
  mapping<object> m("objects");
  m.field(&object::uuid, "uuid", true)
      .field(&object::path, "path")
      .field(&object::name, "name")
      .field(&object::virname, "virname")
      .field(&object::virtype, "virtype")
      .field(&object::level, "level")
      .field(&object::time, "time")
      .field(&object::size, "size")
      .field(&object::status, "status")
      .field(&object::sent, "sent")
      .field(&object::user, "user");
  return m;
}

// Shares the uuid value with the objects row; that is the link by which Restore and RemoveRow find
// the attributes of an object.
schema::mapping<attributes> schema::describe(cctool::opl::table_of<attributes>) {
  mapping<attributes> m("objattrs");
  m.field(&attributes::uuid, "uuid", true)
      .field(&attributes::attrs, "attrs")
      .field(&attributes::rights, "rights")
      .field(&attributes::creation_time, "creation_time")
      .field(&attributes::access_time, "access_time")
      .field(&attributes::write_time, "write_time");
  return m;
}

}  // namespace qb

namespace cctool::opl {
// Emits the filter code for the one row type that FilteredQuery passes to it.
template void apply_filter<qb::object, SQLiteDBTypes>(query<qb::object, SQLiteDBTypes>&,
                                                      const std::wstring&);
}  // namespace cctool::opl

namespace VELTA::QB {

namespace {

namespace dblite = cctool::dblite;
namespace opl = cctool::opl;
namespace fs = platform::fs;

constexpr const char* kStoreSource = "qb/qb";
constexpr DWORD kEncrypted = 0x4000;
// Bounds the search in MakeRestoredName, which would otherwise go on for as long as each new name
// is taken.
constexpr int kMaxRestoredNames = 1000;

// The static local is set up once, even with several threads calling, and the same channel is
// reused from then on.
const logging::logger& Logger() {
  static const logging::logger channel = logging::log_manager::default_manager().get_logger("qb");
  return channel;
}

bool LogEnabled(int level) {
  const logging::logger& channel = Logger();
  return logging::log_manager::enabled() && channel.enabled(level);
}

void Log(int level, const std::string& text) {
  if (LogEnabled(level)) Logger().log(level, text);
}

std::string N(std::wstring_view text) {
  return platform::WideToUtf8(text);
}

// Gives lowercase digits without a prefix, so callers write the "0x" themselves: 32 becomes "20".
// A 32-bit value needs at most eight digits, which the buffer holds with room to spare.
std::string HexOf(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

// Prefers the description in the exception's context, when it has one, to the plain what() text.
std::string Message(const std::exception& e) {
  if (const auto* c = dynamic_cast<const cctool::Error*>(&e); c && c->context())
    return c->context()->description();
  return e.what();
}

// Runs a database operation: a database error is logged and raised as the
// store's error with the mapped code; other errors are logged and passed on.
// `describe(text, win32)` gives the log line.
template <class Op, class Describe>
auto Guard(Op&& op, Describe&& describe) -> decltype(op()) {
  // The order of the handlers matters: the two specific types must come before std::exception,
  // which would otherwise take them. Only the database error is replaced by a new exception; the
  // others are rethrown unchanged, so callers still see their own type and code.
  try {
    return op();
  } catch (const dblite::dblite_error& e) {
    const std::string text = Message(e);
    Log(200, describe(text, false));
    throw Error(MapSqliteError(e.code()), text, kStoreSource, __LINE__);
  } catch (const error::win32exception& e) {
    Log(200, describe(std::string(e.what()), true));
    throw;
  } catch (const std::exception& e) {
    Log(200, describe(Message(e), false));
    throw;
  }
}

[[noreturn]] void NotFound(const char* message, int line) {
  throw Error(kNotFound, message, kStoreSource, line);
}

// Splits a full path at its last separator into the row's folder and name.
void SplitOriginalPath(qb::object& object, const std::wstring& full_path) {
  // Keeps the separator with the folder, so path + name gives the original back: "C:\docs\a.txt"
  // splits into "C:\docs\" and "a.txt". Without a separator the folder stays empty and the whole
  // text is the name.
  const std::size_t cut = full_path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) {
    object.path.clear();
    object.name = full_path;
  } else {
    object.path = full_path.substr(0, cut + 1);
    object.name = full_path.substr(cut + 1);
  }
}

// A size that cannot be read is recorded as 0 and does not stop the add.
std::uint32_t StoredSize(HANDLE file) {
  std::int64_t size = 0;
  return fs::GetFileSizeEx(file, &size) ? StoredFileSize(size) : 0;
}

// Closes whatever it holds, without a check, and a copy would close the handle a second time. Make
// one closer per handle, and only once the handle is known to be good.
struct HandleCloser {
  HANDLE handle;
  ~HandleCloser() { platform::CloseHandle(handle); }
};

// The win32 flag comes from Guard and changes just the wording: system errors read "', e:" and the
// text, others "' exception occured: " and the text.
std::string AddFailure(const std::wstring& path, const std::string& text, bool win32) {
  return "could not backup or quarantine file: " + std::string(" '") + N(path) +
         (win32 ? "', e:" + text : "'" + std::string(" exception occured: ") + text);
}

// How a rolled-back add reports itself.
enum class RollbackLog { kAdd, kAddWithInfo, kNetwork };

// Reports a failed delete in the log and does not throw for it, so the rethrow that follows in the
// callers still carries the error that caused the rollback.
void DeleteObjectFile(const std::wstring& object_path, const std::wstring& uuid, RollbackLog kind) {
  if (kind != RollbackLog::kAddWithInfo) Log(500, "rollback: " + N(uuid));
  const DWORD err = fs::DeleteFile(object_path);
  if (err == ERROR_SUCCESS) return;
  // The kinds differ in wording and number base: error 32 is logged as err=0x20 for the two add
  // kinds and as error = 32 for the network kind.
  switch (kind) {
    case RollbackLog::kAdd:
      Log(200, "could not delete file : '" + N(object_path) + "', err=0x" + HexOf(err));
      break;
    case RollbackLog::kAddWithInfo:
      Log(200, "could not delete file2 : '" + N(object_path) + "', err=0x" + HexOf(err));
      break;
    case RollbackLog::kNetwork:
      Log(200, "failed to (rollback) delete file: " + N(object_path) +
                   ", error = " + std::to_string(err));
      break;
  }
}

// The object file's data reaches the disk before its rows commit, so a
// listed object always has its copy.
void FlushObjectFile(const std::wstring& object_path) {
  DWORD error = ERROR_SUCCESS;
  fs::File file = fs::File::Open(object_path, fs::GENERIC_READ, fs::FILE_SHARE_ALL,
                                 fs::OPEN_EXISTING, 0, &error, fs::kHostNoLinks);
  // The local variable error does not get in the way of the namespace here, because name lookup
  // before :: passes over variables.
  if (!file) throw error::win32exception(error, kStoreSource, __LINE__, "cannot flush object file");
  if (const DWORD err = file.Flush(); err != ERROR_SUCCESS)
    throw error::win32exception(err, kStoreSource, __LINE__, "cannot flush object file");
}

template <class T>
class EnumeratorImpl : public Enumerator<T> {
 public:
  // Takes over the cursor, so the enumerator can be handed out after the function that ran the
  // query has returned.
  explicit EnumeratorImpl(opl::cursor<qb::object> cursor) : cursor_(std::move(cursor)) {}

  bool IsEnd() const override { return cursor_.eof(); }
  void Current(T& value) const override {
    // One class serves both enumerators: for int64 it yields just the row id, and for a full
    // object it fills the row and stores the id in it as well.
    if constexpr (std::is_same_v<T, std::int64_t>)
      value = cursor_.current_id();
    else
      cursor_.current(value, &value.id);
  }
  // Tells whether a row is current after the step. The cursor already stands on the first row when
  // the enumerator is made, so loops test IsEnd and read Current before calling Next.
  bool Next() override {
    cursor_.next();
    return !cursor_.eof();
  }
  std::int32_t Count() const override { return cursor_.size(); }

 private:
  opl::cursor<qb::object> cursor_;
};

// The common start of Clear, GetIdsByFilter, GetRows and GetCount, so that they select the same
// rows for the same filter text.
opl::query<qb::object> FilteredQuery(const opl::database& db, const std::wstring& filter) {
  auto q = db.query<qb::object>();
  opl::apply_filter(q, filter);
  return q;
}

template <class R, class V>
bool FirstWhere(const opl::database& db, const char* column, const V& value, R& row) {
  // Gives false when nothing matches. On a match the row id is stored in row.id too, which
  // RemoveRow later needs.
  const auto& field = opl::mapping_of<R>().field_by_name(column);
  return db.query<R>().where(opl::equal<V>(field, value)).first(row, &row.id);
}

// The row whose column equals the value; none raises 317 with `missing`.
template <class R, class V>
R FindRow(const std::wstring& database_path, const char* column, const V& value,
          const char* missing, const std::string& key_text) {
  return Guard(
      [&] {
        // Opens its own connection for one lookup. NotFound is raised inside the guarded part, so
        // a missing row is treated like the other failures, with the key text added to the log
        // line.
        const opl::database db = OpenStoreDatabase(database_path);
        R row;
        if (!FirstWhere(db, column, value, row)) NotFound(missing, __LINE__);
        return row;
      },
      [&](const std::string& text, bool) { return "could not found record: " + text + key_text; });
}

bool IsSeparator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

// Leaves an empty folder empty. Turning it into "\" would make an unset folder look like the root
// and defeat the empty() tests on it.
std::wstring WithSeparator(std::wstring folder) {
  if (!folder.empty() && !IsSeparator(folder.back())) folder += L'\\';
  return folder;
}

[[noreturn]] void InvalidDestination() {
  throw error::win32exception(ERROR_INVALID_NAME, kStoreSource, __LINE__,
                              "cannot create file to restore: invalid destination");
}

// Accepts plain ASCII letters only, independent of the locale.
bool IsDriveLetter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace

cctool::opl::database OpenStoreConnection(const std::wstring& database_path) {
  dblite::connection connection(database_path, dblite::open_readwrite | dblite::open_create,
                                dblite::sync_full);
  connection.execute("pragma page_size=4096;");
  return opl::database(std::move(connection));
}

// Runs the schema creation on every open, so an operation also works when the database file has
// been removed since the store was set up.
cctool::opl::database OpenStoreDatabase(const std::wstring& database_path) {
  opl::database db = OpenStoreConnection(database_path);
  qb::schema::create(db);
  return db;
}

// Saturates where a cast would wrap: a file of 5 GiB is stored as 0xFFFFFFFF and not as 1 GiB.
// Negative sizes become 0.
std::uint32_t StoredFileSize(std::int64_t size) {
  if (size < 0) return 0;
  return size >= 0x100000000LL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
}

// Any kind other than kQuarantine gets the backup name.
const wchar_t* GetDatabaseFileName(std::int32_t kind) {
  return kind == kQuarantine ? L"quarantine.db" : L"backup.db";
}

StorageImpl::StorageImpl(std::int32_t kind, const std::wstring& storage_folder,
                         const std::wstring& restore_folder)
    : kind_(kind) {
  // Reads kind_ to pick the database name, which is why the initializer list sets it first.
  SetStorageFolder(storage_folder);
  SetRestoreFolder(restore_folder);
}

void StorageImpl::SetStorageFolder(const std::wstring& folder) {
  std::lock_guard lock(mutex_);
  storage_folder_ = WithSeparator(winapi::expand_environment_text(folder));
  if (!storage_folder_.empty()) winapi::create_directories(storage_folder_);
  // Changed under the same lock as the folder, so the two are replaced together. With an empty
  // folder this is a bare file name, and callers test StorageFolder() before they create anything.
  database_path_ = storage_folder_ + GetDatabaseFileName(kind_);
}

void StorageImpl::SetRestoreFolder(const std::wstring& folder) {
  std::lock_guard lock(mutex_);
  restore_folder_ = WithSeparator(winapi::expand_environment_text(folder));
  if (!restore_folder_.empty()) winapi::create_directories(restore_folder_);
}

// Returns a copy, so the caller can use the text after the lock is released while another thread
// sets a new folder.
std::wstring StorageImpl::StorageFolder() const {
  std::lock_guard lock(mutex_);
  return storage_folder_;
}

std::wstring StorageImpl::RestoreFolder() const {
  std::lock_guard lock(mutex_);
  return restore_folder_;
}

std::wstring StorageImpl::DatabasePath() const {
  std::lock_guard lock(mutex_);
  return database_path_;
}

Storage::Storage(std::int32_t kind, const std::wstring& storage_folder,
                 const std::wstring& restore_folder)
    : impl_(std::make_shared<StorageImpl>(kind, storage_folder, restore_folder)) {
  // The channel takes its configuration when first taken: here, not in the
  // middle of an operation.
  Logger();
  // An empty folder puts this off; SetStoragePath then creates the store once a folder is known.
  if (!impl_->StorageFolder().empty()) CreateStorage();
}

// Switches to the new folder and prepares a database there. Copies and rows in the former folder
// are not moved.
void Storage::SetStoragePath(const std::wstring& folder) {
  impl_->SetStorageFolder(folder);
  if (!impl_->StorageFolder().empty()) CreateStorage();
}

void Storage::SetRestorePath(const std::wstring& folder) {
  impl_->SetRestoreFolder(folder);
}

// Failures end in the log, so constructing a Storage or changing its folder does not fail here; a
// later operation meets the problem again when it opens the database itself.
void Storage::CreateStorage() {
  try {
    const std::wstring path = impl_->DatabasePath();
    OpenStoreDatabase(path);
    // The hidden bit is added to the present attributes, so the others are kept, and the file is
    // left alone when the bit is already set or the attributes cannot be read.
    const DWORD attributes = fs::GetFileAttributes(path);
    if (attributes != fs::INVALID_FILE_ATTRIBUTES && !(attributes & fs::FILE_ATTRIBUTE_HIDDEN))
      fs::SetFileAttributes(path, attributes | fs::FILE_ATTRIBUTE_HIDDEN);
  } catch (const std::exception& e) {
    Log(100, "could not create Q&B storage: " + Message(e));
  }
}

// Puts both rows in one transaction, so an object is never listed without its attributes row. The
// new row ids are written back into the arguments, which is how an add can return an object with a
// valid id.
void Storage::Insert(qb::object& object, qb::attributes& attributes) {
  try {
    opl::database db = OpenStoreDatabase(impl_->DatabasePath());
    opl::transaction t(db.connection());
    t.begin();
    object.id = db.insert(object);
    attributes.id = db.insert(attributes);
    t.commit();
  } catch (const dblite::dblite_error& e) {
    // Logged by the add that runs it.
    throw Error(MapSqliteError(e.code()), Message(e), kStoreSource, __LINE__);
  }
}

template <class Rollback>
qb::object Storage::AddCopied(qb::object object, const std::wstring& source,
                              bool use_given_attributes, std::uint32_t given_attributes,
                              const std::uint64_t* given_times, bool unimpersonated_insert,
                              Rollback&& rollback_kind) {
  // The source stays open until the function returns: size, times and contents are all taken
  // through this one handle.
  HANDLE file = OpenForBackup(source);
  HandleCloser closer{file};
  object.size = StoredSize(file);
  Log(500, "accessing file: " + N(source));
  Log(500, "file size: " + std::to_string(object.size) + " bytes");

  qb::attributes attributes;
  attributes.uuid = object.uuid;
  // Given attributes replace those of the file, because for a network object the source is a
  // temporary copy whose own attributes say nothing about the original.
  DWORD attrs = use_given_attributes ? given_attributes : fs::GetFileAttributes(source);
  const bool attributes_read = attrs != fs::INVALID_FILE_ATTRIBUTES;
  // INVALID_FILE_ATTRIBUTES has all its bits set, so storing it would mark the object with every
  // attribute; 0 is kept instead, and the add goes on.
  if (!attributes_read) attrs = 0;
  if (attributes_read) Log(500, "file attributes: 0x" + HexOf(attrs));
  // Drops the encrypted bit from the row, so 0x4020 is stored as 0x20, while BackupToStorage below
  // still receives the full value.
  attributes.attrs = static_cast<std::int32_t>(attrs & ~kEncrypted);
  // Takes the three times in the order creation, access, write. Without given times they are read
  // from the file, and if that fails they keep their initial values.
  if (given_times) {
    attributes.creation_time = static_cast<std::int64_t>(given_times[0]);
    attributes.access_time = static_cast<std::int64_t>(given_times[1]);
    attributes.write_time = static_cast<std::int64_t>(given_times[2]);
  } else if (attributes_read) {
    FILETIME creation{}, access{}, write{};
    if (fs::GetFileTime(file, &creation, &access, &write)) {
      attributes.creation_time = static_cast<std::int64_t>(platform::ToUint64(creation));
      attributes.access_time = static_cast<std::int64_t>(platform::ToUint64(access));
      attributes.write_time = static_cast<std::int64_t>(platform::ToUint64(write));
    }
  }

  // Plain joining works because the folder was stored with its trailing separator.
  const std::wstring object_path = impl_->StorageFolder() + object.uuid;
  Log(500, "copying to storage: " + N(object.uuid));
  try {
    // Takes attributes.rights as well, so it has to run before Insert writes the attributes row.
    BackupToStorage(file, object_path, attributes.rights, attrs);
    FlushObjectFile(object_path);
  } catch (...) {
    // A failed copy or flush may leave part of a file behind. Deleting it before the rethrow keeps
    // the folder free of copies that no row mentions.
    DeleteObjectFile(object_path, object.uuid, rollback_kind);
    throw;
  }
  Log(500, "updating database: " + N(object.uuid));
  try {
    if (unimpersonated_insert) {
      // Lives for the insert alone: the copy above was made before it exists, and it is gone again
      // before the catch block below deletes the file.
      Unimpersonated as_service;
      Insert(object, attributes);
    } else {
      Insert(object, attributes);
    }
  } catch (...) {
    // No row lists the copy: it goes as a failed copy does.
    DeleteObjectFile(object_path, object.uuid, rollback_kind);
    throw;
  }
  return object;
}

// Reads attributes and times from the file itself and inserts under the caller's current identity.
qb::object Storage::Add(const std::wstring& path, const std::wstring& user) {
  Log(500, "add new object: path = " + N(path) + ", user = " + N(user));
  return Guard(
      [&] {
        qb::object object;
        object.user = user;
        SplitOriginalPath(object, path);
        return AddCopied(std::move(object), path, false, 0, nullptr, false, RollbackLog::kAdd);
      },
      [&](const std::string& text, bool win32) { return AddFailure(path, text, win32); });
}

// Differs from Add in two ways: the detection details go into the row, and the insert runs within
// an Unimpersonated scope.
qb::object Storage::AddWithInfo(const ObjectInfo& info) {
  Log(500, "add new object: object info: name = " + N(info.virname) +
               ", danger level = " + std::to_string(info.level));
  return Guard(
      [&] {
        qb::object object;
        object.user = info.user;
        object.virname = info.virname;
        object.virtype = info.virtype;
        object.level = info.level;
        object.status = info.status;
        SplitOriginalPath(object, info.path);
        return AddCopied(std::move(object), info.path, false, 0, nullptr, true,
                         RollbackLog::kAddWithInfo);
      },
      [&](const std::string& text, bool win32) { return AddFailure(info.path, text, win32); });
}

qb::object Storage::AddNetworkObject(const std::wstring& user, const std::wstring& original_path,
                                     const std::wstring& local_copy, std::uint32_t attributes,
                                     std::uint64_t creation_time, std::uint64_t access_time,
                                     std::uint64_t write_time) {
  Log(500, "add network object: path = " + N(original_path) + ", user = " + N(user));
  Log(500, "add network object copy: temp = " + N(local_copy));
  // The order must match what AddCopied expects: creation, access, write.
  const std::uint64_t times[3] = {creation_time, access_time, write_time};
  return Guard(
      [&] {
        qb::object object;
        object.user = user;
        // The row shows where the object came from, while the bytes are read from local_copy; a
        // later restore therefore aims at the original path.
        SplitOriginalPath(object, original_path);
        return AddCopied(std::move(object), local_copy, true, attributes, times, false,
                         RollbackLog::kNetwork);
      },
      [&](const std::string& text, bool win32) { return AddFailure(original_path, text, win32); });
}

// Takes security data, attributes and times from the caller and stores them as given; the source
// supplies the contents and the size. It copies with CopyFile, not through BackupToStorage as the
// other adds do.
qb::object Storage::AddEx(const std::wstring& user, const std::wstring& source,
                          const std::wstring& original_path,
                          const std::vector<std::uint8_t>& security, std::uint32_t attributes,
                          std::uint64_t creation_time, std::uint64_t access_time,
                          std::uint64_t write_time) {
  Log(500, "add new object: extended info: path = " + N(source) + ", attributes = 0x" +
               HexOf(attributes));
  return Guard(
      [&] {
        qb::object object;
        object.user = user;
        SplitOriginalPath(object, original_path);
        {
          // Opened just for the size. The inner block closes the handle again before CopyFile
          // opens the source by name.
          HANDLE file = OpenForBackup(source);
          HandleCloser closer{file};
          object.size = StoredSize(file);
        }
        qb::attributes row;
        row.uuid = object.uuid;
        row.attrs = static_cast<std::int32_t>(attributes);
        row.rights = security;
        row.creation_time = static_cast<std::int64_t>(creation_time);
        row.access_time = static_cast<std::int64_t>(access_time);
        row.write_time = static_cast<std::int64_t>(write_time);
        const std::wstring object_path = impl_->StorageFolder() + object.uuid;
        // Stands outside the try below, so a refused copy does not run the rollback and no file at
        // object_path is deleted for it.
        if (const DWORD err = fs::CopyFile(source, object_path, true); err != ERROR_SUCCESS) {
          Log(200, "could not backup file: 0x" + HexOf(err) + " '" + N(source) + "' to " + "'" +
                       N(object_path) + "'");
          throw error::win32exception(err, kStoreSource, __LINE__, "cannot backup file");
        }
        try {
          FlushObjectFile(object_path);
          // Shares the try with the flush, so the copy is deleted whether the flush or the insert
          // fails.
          Insert(object, row);
        } catch (...) {
          DeleteObjectFile(object_path, object.uuid, RollbackLog::kAdd);
          throw;
        }
        return object;
      },
      [&](const std::string& text, bool win32) { return AddFailure(original_path, text, win32); });
}

// Deletes both rows and the file as one step as far as possible: the file goes after the row
// deletions have succeeded but before the commit, so a file that cannot be deleted throws before
// the rows are given up.
void Storage::RemoveRow(const qb::object& row) {
  opl::database db = OpenStoreDatabase(impl_->DatabasePath());
  opl::transaction t(db.connection());
  t.begin();
  db.remove(row, row.id);
  qb::attributes attributes;
  attributes.uuid = row.uuid;
  // The row id of the attributes is not known here, so -1 is passed and the uuid set above is what
  // identifies the row.
  db.remove(attributes, -1);
  const std::wstring object_path = impl_->StorageFolder() + row.uuid;
  if (const DWORD err = fs::DeleteFile(object_path); err != ERROR_SUCCESS) {
    Log(200, "could not delete file: win32 error 0x" + HexOf(err) + " '" + N(object_path) + "'");
    throw error::win32exception(err, kStoreSource, __LINE__, "cannot delete file");
  }
  t.commit();
}

void Storage::Remove(std::int64_t id) {
  Guard(
      [&] {
        const opl::database db = OpenStoreDatabase(impl_->DatabasePath());
        qb::object row;
        // Looks the row up first, since RemoveRow needs the uuid for the attributes row and for
        // the file name.
        if (!FirstWhere(db, "rowid", id, row)) NotFound("object not found", __LINE__);
        RemoveRow(row);
      },
      [&](const std::string& text, bool) {
        return "could not remove of row by id: " + text + " for id '" + std::to_string(id) + "'";
      });
}

void Storage::Clear(const std::wstring& filter) {
  Guard(
      [&] {
        const opl::database db = OpenStoreDatabase(impl_->DatabasePath());
        // Walks a snapshot because RemoveRow deletes from the same table over a connection of its
        // own. Each row has its own transaction, so a failure halfway leaves the earlier objects
        // removed and the rest in place.
        for (auto c = FilteredQuery(db, filter).snapshot(); !c.eof(); c.next()) {
          qb::object row;
          c.current(row, &row.id);
          RemoveRow(row);
        }
      },
      [&](const std::string& text, bool) {
        return "could not clear Q&B for filter: '" + N(filter) + "'" + text;
      });
}

std::shared_ptr<Enumerator<std::int64_t>> Storage::GetIdsByFilter(const std::wstring& filter) {
  return Guard(
      [&]() -> std::shared_ptr<Enumerator<std::int64_t>> {
        const opl::database db = OpenStoreDatabase(impl_->DatabasePath());
        // The enumerator outlives db, which ends with this lambda, so it must be given a cursor
        // that can stand without it.
        return std::make_shared<EnumeratorImpl<std::int64_t>>(
            FilteredQuery(db, filter).snapshot_ids());
      },
      [&](const std::string& text, bool) {
        return "could not retrieve all ids: " + text + " for filter '" + N(filter) + "'";
      });
}

std::shared_ptr<Enumerator<qb::object>> Storage::GetRows(std::int32_t position, std::int32_t limit,
                                                         const std::wstring& filter) {
  return Guard(
      [&]() -> std::shared_ptr<Enumerator<qb::object>> {
        const opl::database db = OpenStoreDatabase(impl_->DatabasePath());
        // Reads one page of the filtered rows, with position as the start and limit as the size.
        return std::make_shared<EnumeratorImpl<qb::object>>(
            FilteredQuery(db, filter).range(position, limit));
      },
      [&](const std::string& text, bool) {
        return "could not retrieve rows: " + text + " for filter '" + N(filter) +
               "' from position " + std::to_string(position) + " of limit " + std::to_string(limit);
      });
}

qb::object Storage::GetRowById(std::int64_t id) {
  return FindRow<qb::object>(impl_->DatabasePath(), "rowid", id, "object not found",
                             " for id '" + std::to_string(id) + "'");
}

qb::object Storage::GetRowByUuid(const std::wstring& uuid) {
  return FindRow<qb::object>(impl_->DatabasePath(), "uuid", uuid, "object not found",
                             " for uuid='" + N(uuid) + "'");
}

qb::attributes Storage::GetAttributes(const std::wstring& uuid) {
  return FindRow<qb::attributes>(impl_->DatabasePath(), "uuid", uuid, "object attributes not found",
                                 " for uuid='" + N(uuid) + "'");
}

std::int32_t Storage::GetCount(const std::wstring& filter) {
  return Guard(
      [&] {
        const opl::database db = OpenStoreDatabase(impl_->DatabasePath());
        return static_cast<std::int32_t>(FilteredQuery(db, filter).count());
      },
      [&](const std::string& text, bool) {
        return "could not get count of rows by filter: " + text + " for filter '" + N(filter) + "'";
      });
}

// Also repairs a store without tables: it probes with a connection that creates none, and lets
// CreateStorage build them when they are missing. If that fails, the query below throws on the
// missing tables.
bool Storage::GetStatistics(Statistics& statistics) {
  return Guard(
      [&] {
        const std::wstring path = impl_->DatabasePath();
        bool complete = false;
        {
          // The inner block closes the probe before CreateStorage opens the same database.
          const opl::database probe = OpenStoreConnection(path);
          complete = qb::schema::exists(probe.connection());
        }
        if (!complete) CreateStorage();
        const opl::database db = OpenStoreConnection(path);
        // The mask undoes the signed storage: a size of 3,000,000,000 kept as -1,294,967,296
        // counts as 3,000,000,000 again. The ifnull is there because a sum over no rows is null.
        const dblite::recordset rs = db.connection().query(
            "select\t(select count(*) from objects) as obj_total,(select count(*) from objects "
            "where status = 106 or status = 105) as obj_suspic,(select ifnull(sum(size & "
            "4294967295), 0) from objects) as stg_space;");
        statistics.obj_total = static_cast<std::int32_t>(rs.get_field("obj_total").get_int64());
        statistics.obj_suspic = static_cast<std::int32_t>(rs.get_field("obj_suspic").get_int64());
        // The sizes are 32-bit values (kept signed by the layer), summed in 64
        // bits and saturated, so a large store never shows a negative space.
        const std::int64_t space = rs.get_field("stg_space").get_int64();
        statistics.used_space = static_cast<std::uint64_t>(std::max<std::int64_t>(space, 0));
        // The narrow field stops at its maximum while used_space keeps the full sum: a total of
        // 3,000,000,000 gives 2,147,483,647 here.
        statistics.stg_space = static_cast<std::int32_t>(
            std::clamp<std::int64_t>(space, 0, std::numeric_limits<std::int32_t>::max()));
        return true;
      },
      [&](const std::string& text, bool) { return "could not get statistics: " + text; });
}

// Accepts an absolute path to a file on a drive or a share and returns it in one plain form;
// anything else throws ERROR_INVALID_NAME. For example, "c:/a//b.txt" comes back as "c:\a\b.txt",
// while "a.txt", "C:\" and "C:\a\..\b" are refused.
std::wstring CheckRestoreDestination(const std::wstring& path) {
  std::wstring p = path;
  // Done first, so that the prefix tests below also see device paths written with forward slashes.
  std::replace(p.begin(), p.end(), L'/', L'\\');
  if (p.starts_with(L"\\\\.\\")) InvalidDestination();
  if (p.starts_with(L"\\\\?\\")) {
    const std::wstring rest = p.substr(4);
    if (rest.starts_with(L"UNC\\"))
      p = L"\\\\" + rest.substr(4);
    else if (rest.size() >= 2 && IsDriveLetter(rest[0]) && rest[1] == L':')
      p = rest;
    else
      InvalidDestination();  // \\?\GLOBALROOT and other device namespaces
  }
  // The root: "X:\" or "\\server\share\".
  std::size_t start = 0;
  std::wstring normalised;
  if (p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == L':' && p[2] == L'\\') {
    normalised = p.substr(0, 3);
    start = 3;
  } else if (p.starts_with(L"\\\\")) {
    normalised = L"\\\\";
    start = 2;
  } else {
    InvalidDestination();
  }
  std::vector<std::wstring> parts;
  // Runs up to and including p.size(), so the last part is taken without a closing separator.
  // Empty parts between doubled separators are dropped.
  for (std::size_t i = start; i <= p.size();) {
    const std::size_t end = std::min(p.find(L'\\', i), p.size());
    if (end > i) parts.push_back(p.substr(i, end - i));
    i = end + 1;
  }
  const bool unc = start == 2;
  // A share path needs server, share and a file name, hence three parts; a drive path needs one
  // after the root.
  if (parts.size() < (unc ? 3u : 1u)) InvalidDestination();
  if (IsSeparator(p.back())) InvalidDestination();  // a folder, not a file
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::wstring& part = parts[i];
    // Dot parts could lead out of the folder the path seems to name, and a colon after the root
    // would address an alternate data stream of a file.
    if (part == L"." || part == L".." || part.find(L':') != std::wstring::npos)
      InvalidDestination();
    if (i > 0) normalised += L'\\';
    normalised += part;
  }
  return normalised;
}

// Works out where a restored object goes. The path argument changes its meaning with location and
// action: a folder for kCallerFolder, the full destination for kCallerPath, and otherwise a suffix
// that is used for kRename. The result always passes CheckRestoreDestination, since stored names
// and caller text both feed into it.
std::wstring Storage::GetRestorePath(const qb::object& row, const std::wstring& path,
                                     std::int32_t action, std::int32_t location) const {
  if (location == kOriginalOrRestoreFolder) {
    // Trailing separators are cut for the existence check, but never below three characters, so
    // that "C:\" keeps its root form. An object stored without a folder goes to the restore
    // folder.
    std::wstring folder = row.path;
    while (folder.size() > 3 && IsSeparator(folder.back())) folder.pop_back();
    location = !folder.empty() && fs::CheckFileExists(folder) == ERROR_SUCCESS ? kOriginalFolder
                                                                               : kRestoreFolder;
  }
  std::wstring destination;
  switch (location) {
    case kOriginalFolder:
      destination = row.path + row.name;
      break;
    case kCallerFolder:
      destination = WithSeparator(path) + row.name;
      break;
    case kCallerPath:
      return CheckRestoreDestination(path);
    default:
      destination = impl_->RestoreFolder() + row.name;
      break;
  }
  // With path ".bak", "C:\docs\a.txt" becomes "C:\docs\a.txt.bak". For kCallerFolder the path has
  // already been used as the folder.
  if (action == kRename && location != kCallerFolder) destination += path;
  return CheckRestoreDestination(destination);
}

std::wstring MakeRestoredName(const std::wstring& path) {
  std::wstring name = path;
  // The suffix piles up before the extension: a.txt, then a_restored.txt, then
  // a_restored_restored.txt, until a name is free. A free name is returned as it is, and after
  // 1000 renames that are all taken the function throws.
  for (int tries = 0; fs::CheckFileExists(name) == ERROR_SUCCESS; ++tries) {
    if (tries == kMaxRestoredNames)
      throw error::win32exception(ERROR_ALREADY_EXISTS, kStoreSource, __LINE__,
                                  "cannot make a name to restore to");
    std::wstring drive, directory, stem, extension;
    tool::split_path(name, &drive, &directory, &stem, &extension);
    name = winapi::make_path(drive, directory, stem + L"_restored", extension);
  }
  return name;
}

std::wstring Storage::Restore(std::int64_t id, const std::wstring& path, std::int32_t action,
                              std::int32_t location, bool encrypted) {
  Log(500, "restore object: ouid = " + std::to_string(id) + ", path = " + N(path) +
               ", action = " + std::to_string(action) + ", location = " + std::to_string(location) +
               ", encrypted = " + std::to_string(encrypted));
  // Declared outside Guard for readability; it tells system errors from others by a small
  // difference in wording.
  const auto describe = [&](const std::string& text, bool win32) {
    return std::string(win32 ? "could not restore object on the server by id: "
                             : "could not restore object to the server by id: ") +
           text + " for id '" + std::to_string(id) + "'";
  };
  return Guard(
      [&] {
        // Both rows are needed: this one gives the name, folder and uuid, the next the security
        // data, attributes and times to put back. A missing row ends the restore before any file
        // is touched.
        const qb::object row = GetRowById(id);
        const qb::attributes attributes = GetAttributes(row.uuid);
        Log(500, "object being restored: uuid = " + N(row.uuid) + ", path = " + N(row.path) +
                     ", name = " + N(row.name) + ", size = " + std::to_string(row.size) +
                     ", user = " + N(row.user));
        std::wstring destination = GetRestorePath(row, path, action, location);
        // Only kKeep refuses an existing file. The check is made on the final path, after location
        // and suffix have been applied.
        if (action == kKeep && fs::CheckFileExists(destination) == ERROR_SUCCESS)
          throw Error(kDestinationExists, "destination exists", kStoreSource, __LINE__);
        // Runs after GetRestorePath, so the search for a free name starts from the name with the
        // caller's suffix already added.
        if (action == kRename && location != kCallerFolder)
          destination = MakeRestoredName(destination);

        const std::wstring object_path = impl_->StorageFolder() + row.uuid;
        // Opened before the destination is changed in any way, so a missing or unreadable copy
        // leaves an existing file there as it was.
        HANDLE object = fs::CreateFileW(object_path, fs::GENERIC_READ, fs::FILE_SHARE_READ, nullptr,
                                        fs::OPEN_EXISTING, fs::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (object == INVALID_HANDLE_VALUE)
          throw error::win32exception(platform::GetLastError(), kStoreSource, __LINE__,
                                      "cannot open backup");
        HandleCloser closer{object};
        constexpr DWORD kReset =
            fs::FILE_ATTRIBUTE_READONLY | fs::FILE_ATTRIBUTE_HIDDEN | fs::FILE_ATTRIBUTE_SYSTEM;
        // Read-only, hidden and system bits on an existing file can block overwriting it, so they
        // are cleared and the rest kept: 0x21 becomes 0x20. A failure is logged and the restore
        // still goes ahead, leaving the outcome to the write itself.
        const DWORD existing = fs::GetFileAttributes(destination);
        if (existing != fs::INVALID_FILE_ATTRIBUTES && (existing & kReset) &&
            fs::SetFileAttributes(destination, existing & ~kReset) != ERROR_SUCCESS)
          Log(300, "could reset RO attribute for: '" + N(destination) + "'");
        Log(500, "restoring to: " + N(destination));
        // Passes on the stored attributes, so bits cleared above are decided by the object's own
        // row and not by the file that was replaced.
        RestoreFromStorage(object, destination, attributes.rights,
                           static_cast<DWORD>(attributes.attrs), encrypted,
                           static_cast<std::uint64_t>(attributes.creation_time),
                           static_cast<std::uint64_t>(attributes.access_time),
                           static_cast<std::uint64_t>(attributes.write_time));
        // Returns the path really used, which can differ from the request through the fallback
        // folder, the suffix or the search for a free name.
        return destination;
      },
      describe);
}

}  // namespace VELTA::QB
