/*
 * Implements the Windows Installer C functions, plus host and testing helpers, over a package kept
 * as a SQLite file. A caller holds only numeric handles; one process-wide table maps each to a
 * shared Session, Database, View or Record, and a function first looks its handle up by type, then
 * generally takes the table's lock to touch the object. Rows travel from a query compiled and
 * prepared as a View, through MsiViewExecute, which binds values, to MsiViewFetch, which turns
 * each row into a Record. Changes stay in an open transaction until MsiDatabaseCommit. Formatting
 * and conditions read session properties and the environment.
 */
#include "platform/msi/install.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/base/environment.h"
#include "platform/base/host_root.h"
#include "platform/base/host_state.h"
#include "platform/base/text.h"
#include "platform/fs/path.h"
#include "platform/msi/query.h"

namespace platform::msi {
namespace {

namespace fs = platform::fs;

struct Database;

// One field of a record: null, integer or text.
using Field = detail::Value;

// Field 0 exists in each record made here, even one with a count of zero, so the formatting
// functions read fields[0] without a size check. The vector gets its final size before the record
// receives a handle.
struct Record {
  std::vector<Field> fields;  // 0 .. count
};

// What one installation shows to its custom actions. modes holds the modes that are switched on;
// the pairs in components and features are the installed state, then the requested action.
struct Session {
  std::map<std::wstring, std::wstring> properties;
  std::set<int> modes;
  // Shared with the handles that MsiGetActiveDatabase gives out and with the views opened on them,
  // so closing the session's handle leaves those usable. A deferred session has none.
  std::shared_ptr<Database> database;
  host::ActionRunner runner;
  std::vector<std::wstring> log;
  std::map<std::wstring, std::pair<int, int>> components;
  std::map<std::wstring, std::pair<int, int>> features;
};

// One SQLite connection that has a transaction open from OpenDatabase on. Dropping the last
// reference discards whatever was not committed.
struct Database {
  sqlite3* db = nullptr;
  ~Database() {
    if (db) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  }
};

// A prepared query and how far its rows have been read. MsiViewExecute sets executed and clears
// done; MsiViewClose clears both but keeps the statement for another run.
struct View {
  // Keeps the connection open for as long as the statement exists, even after the caller has
  // closed the database handle.
  std::shared_ptr<Database> database;
  detail::CompiledQuery query;
  sqlite3_stmt* statement = nullptr;
  bool executed = false;
  // Needed because sqlite3_step on a finished statement starts it over: without this flag a fetch
  // after the last row would return the first row again.
  bool done = false;
  // The body runs before the members are released, so the statement is finalized while its
  // database is still open. sqlite3_close refuses a connection that has unfinalized statements.
  ~View() {
    if (statement) sqlite3_finalize(statement);
  }
};

using Object = std::variant<std::shared_ptr<Session>, std::shared_ptr<Database>,
                            std::shared_ptr<View>, std::shared_ptr<Record>>;

struct Handles {
  // Guards the map and also the contents of the objects in it. It must be recursive: MsiViewFetch,
  // for one, holds it while calling Add, which locks it again.
  std::recursive_mutex mutex;
  std::map<MSIHANDLE, Object> objects;
  // Starts at 1 because 0 stands for no handle: MsiCreateRecord returns it on failure and
  // MsiFormatRecordW takes it to mean no session.
  MSIHANDLE next = 1;
};

// The table is allocated once and never destroyed, so a call made while static objects are torn
// down at exit still finds it.
Handles& Table() {
  static Handles* handles = new Handles;
  return *handles;
}

// Each call makes a new handle, even for an object that already has one, and each needs its own
// MsiCloseHandle.
MSIHANDLE Add(Object object) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  const MSIHANDLE handle = table.next++;
  table.objects.emplace(handle, std::move(object));
  return handle;
}

// Returns null both for an unknown handle and for one of another type, so a record passed as a
// view is simply an invalid handle. The copied pointer keeps the object alive if another thread
// closes the handle meanwhile; the lock ends with this call, so callers lock again before touching
// the contents.
template <class T>
std::shared_ptr<T> Get(MSIHANDLE handle) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(handle);
  if (it == table.objects.end()) return nullptr;
  if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
  return nullptr;
}

std::string Utf8(std::wstring_view text) {
  return WideToUtf8(text);
}

// Null, which sqlite3_column_text returns for an SQL NULL, becomes empty text.
std::wstring Wide(const unsigned char* text) {
  if (!text) return {};
  return Utf8ToWide(reinterpret_cast<const char*>(text));
}

// Hands text out by the installer's buffer convention. On entry *size is the buffer's capacity in
// characters with the terminator; on return it is the text's length without it. For "Hello" and a
// capacity of 5 the buffer gets "Hell", *size stays 5 and the result is ERROR_MORE_DATA; the
// caller must come back with at least 6.
UINT CopyOut(const std::wstring& text, wchar_t* buffer, DWORD* size) {
  if (!size) return ERROR_INVALID_PARAMETER;
  const DWORD length = static_cast<DWORD>(text.size());
  // A null buffer only asks for the length and succeeds, whatever *size held.
  if (!buffer) {
    *size = length;
    return ERROR_SUCCESS;
  }
  if (*size <= length) {
    // A capacity of zero has no room even for the terminator, and *size - 1 would wrap around to a
    // huge count.
    if (*size > 0) {
      std::wmemcpy(buffer, text.data(), *size - 1);
      buffer[*size - 1] = L'\0';
    }
    *size = length;
    return ERROR_MORE_DATA;
  }
  // Copies by length because formatted text can contain NUL characters from "[~]", where a string
  // copy would stop early.
  std::wmemcpy(buffer, text.data(), text.size());
  buffer[length] = L'\0';
  *size = length;
  return ERROR_SUCCESS;
}

// An integer becomes its decimal digits; a null field becomes empty text, so callers cannot tell
// null from empty here.
std::wstring FieldText(const Field& field) {
  if (const auto* number = std::get_if<int>(&field)) return std::to_wstring(*number);
  if (const auto* text = std::get_if<std::wstring>(&field)) return *text;
  return {};
}

// A property that is not set reads as empty. The setters erase a property given an empty value, so
// the two cases stay the same. Names match by exact case.
std::wstring PropertyOf(const Session& session, const std::wstring& name) {
  auto it = session.properties.find(name);
  return it == session.properties.end() ? std::wstring() : it->second;
}

// A template, and what it formats to, hold at most this many characters;
// brackets nest at most kMaxFormatNesting deep (a deeper pair stays as text).
constexpr std::size_t kMaxFormatLength = 1 << 20;
constexpr int kMaxFormatNesting = 64;

// The content of one bracket pair, itself already formatted.
std::wstring Resolve(const Session* session, const Record& record, const std::wstring& inner) {
  // "[~]" stands for a single NUL character, the separator inside lists of strings.
  if (inner == L"~") return std::wstring(1, L'\0');
  // "[\x]" gives just the character after the backslash; anything further in the brackets is
  // dropped, and "[\]" alone gives nothing.
  if (!inner.empty() && inner[0] == L'\\') return inner.substr(1, 1);
  if (!inner.empty() && inner.find_first_not_of(L"0123456789") == std::wstring::npos) {
    // Five digits cover 65535, the largest count MsiCreateRecord accepts. Longer digit strings
    // resolve to nothing without being converted.
    if (inner.size() > 5) return {};
    const unsigned long index = std::wcstoul(inner.c_str(), nullptr, 10);
    // "[0]" names the template field itself. An index past the last field gives empty text rather
    // than an error.
    return index < record.fields.size() ? FieldText(record.fields[index]) : std::wstring();
  }
  if (!inner.empty() && inner[0] == L'%') {
    return GetEnvironmentVariable(inner.substr(1)).value_or(std::wstring());
  }
  // File, component and short-file references name nothing this host resolves.
  if (!inner.empty() && (inner[0] == L'#' || inner[0] == L'$' || inner[0] == L'!')) return {};
  // What remains is a property name. Without a session, as when MsiFormatRecordW gets install 0,
  // it resolves to empty text.
  return session ? PropertyOf(*session, inner) : std::wstring();
}

// Formats text with the record's fields and the session's properties into
// `out`; false when the result grew beyond kMaxFormatLength.
bool FormatInto(const Session* session, const Record& record, std::wstring_view text, int depth,
                std::wstring& out) {
  // Copies plain text through and replaces each bracket pair, formatting its inside first. With
  // field 1 holding "Name", "[[1]]" has the inside "[1]", which becomes "Name", and Resolve then
  // returns the property Name. A resolved value is appended as it is: brackets within it are not
  // expanded at this level.
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != L'[') {
      const std::size_t next = std::min(text.find(L'[', i), text.size());
      out.append(text.substr(i, next - i));
      i = next;
      if (out.size() > kMaxFormatLength) return false;
      continue;
    }
    // The matching closing bracket, counting nested pairs.
    std::size_t open = 0;
    std::size_t j = i;
    // For "[\]]" the scan meets the backslash right after the opening bracket, skips the first "]"
    // and closes on the second, so the inside is "\]" and resolves to "]". Without the skip the
    // pair would end one character early.
    for (; j < text.size(); ++j) {
      if (text[j] == L'[') ++open;
      if (text[j] == L']' && --open == 0) break;
      // An escaped character is taken as it is.
      if (text[j] == L'\\' && j + 1 < text.size() && j > 0 && text[j - 1] == L'[') ++j;
    }
    // No closing bracket was found, so the rest, including this "[", is plain text: "a [b" stays
    // "a [b".
    if (j >= text.size()) {
      out.append(text.substr(i));
      return out.size() <= kMaxFormatLength;
    }
    const std::wstring_view inner = text.substr(i + 1, j - i - 1);
    // Each level scans its inside again and uses another stack frame, so the limit bounds both.
    // The pair kept as text then becomes part of the name that the level above resolves.
    if (depth >= kMaxFormatNesting) {
      out.append(text.substr(i, j - i + 1));
    } else if (!inner.empty() && inner[0] == L'\\') {
      // An escape goes to Resolve unformatted; formatting it first would treat an escaped "[" as
      // the start of a new pair.
      out += Resolve(session, record, std::wstring(inner));
    } else {
      std::wstring name;
      if (!FormatInto(session, record, inner, depth + 1, name)) return false;
      out += Resolve(session, record, name);
    }
    // Checked after every replacement, since a short template can repeat a long property many
    // times.
    if (out.size() > kMaxFormatLength) return false;
    i = j + 1;
  }
  return true;
}

// The formatted text; nothing when the template or its result is too long.
std::optional<std::wstring> FormatText(const Session* session, const Record& record,
                                       std::wstring_view text) {
  if (text.size() > kMaxFormatLength) return std::nullopt;
  std::wstring out;
  if (!FormatInto(session, record, text, 0, out)) return std::nullopt;
  return out;
}

// Keeps only success or failure. A caller that wants the reason reads sqlite3_errmsg before using
// the connection again, as OpenDatabase does.
UINT Run(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? ERROR_SUCCESS
                                                                       : ERROR_FUNCTION_FAILED;
}

// Opens an existing package and starts the transaction that later work runs in. Throws
// std::runtime_error on failure, which MsiOpenDatabaseW turns into an error code and
// host::CreateSession lets through.
std::shared_ptr<Database> OpenDatabase(const std::filesystem::path& file) {
  auto database = std::make_shared<Database>();
  // Without SQLITE_OPEN_CREATE a missing file is an error instead of a new empty database.
  if (sqlite3_open_v2(file.c_str(), &database->db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    const std::string message = database->db ? sqlite3_errmsg(database->db) : "out of memory";
    // SQLite usually returns a connection even when opening fails, which is where the message
    // comes from, and it still has to be closed. Setting the pointer to null afterwards keeps the
    // destructor from closing it a second time.
    sqlite3_close(database->db);
    database->db = nullptr;
    throw std::runtime_error("cannot open installer database " + file.string() + ": " + message);
  }
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy. A
  // plain BEGIN takes no lock yet; the first read or write does.
  sqlite3_busy_timeout(database->db, 5000);
  if (Run(database->db, "BEGIN") != ERROR_SUCCESS) {
    throw std::runtime_error("cannot open installer database " + file.string() + ": " +
                             sqlite3_errmsg(database->db));
  }
  return database;
}

// Looks for a real table, not a view, by exact case: "file" does not find "File". The name is
// bound as a value, so it needs no quoting. A failed prepare also counts as not found.
bool TableExists(sqlite3* db, const std::string& table) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?", -1,
                         &statement, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  const bool found = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return found;
}

// The table's columns in their order; nothing for a table the package lacks.
std::optional<std::vector<std::string>> TableColumns(sqlite3* db, const std::string& table) {
  if (!TableExists(db, table)) return std::nullopt;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", -1, &statement,
                         nullptr) != SQLITE_OK)
    return std::nullopt;
  sqlite3_bind_text(statement, 1, table.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> columns;
  while (sqlite3_step(statement) == SQLITE_ROW)
    columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  return columns;
}

// Binds one record field to a parameter; index counts from 1, as SQLite does. A null field is
// bound as SQL NULL.
UINT BindField(sqlite3_stmt* statement, int index, const Field& field) {
  int rc = SQLITE_OK;
  if (const auto* number = std::get_if<int>(&field)) {
    rc = sqlite3_bind_int(statement, index, *number);
  } else if (const auto* text = std::get_if<std::wstring>(&field)) {
    // The UTF-8 string is a temporary that dies at the end of this statement, so SQLITE_TRANSIENT
    // is needed to make SQLite take its own copy.
    rc = sqlite3_bind_text(statement, index, Utf8(*text).c_str(), -1, SQLITE_TRANSIENT);
  } else {
    rc = sqlite3_bind_null(statement, index);
  }
  return rc == SQLITE_OK ? ERROR_SUCCESS : ERROR_INVALID_DATATYPE;
}

// Quotes a table or column name for a statement of our own.
std::string Quoted(const std::string& name) {
  return detail::QuoteName(name);
}

}  // namespace

// A property that is not set is no error: the call succeeds with empty text and length 0.
UINT MsiGetPropertyW(MSIHANDLE install, const wchar_t* name, wchar_t* buffer, DWORD* size) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  return CopyOut(PropertyOf(*session, name), buffer, size);
}

UINT MsiSetPropertyW(MSIHANDLE install, const wchar_t* name, const wchar_t* value) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  if (!name || !*name) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  // A scheduled action sees only its CustomActionData; the installer refuses
  // to set anything in its session.
  if (session->modes.count(MSIRUNMODE_SCHEDULED)) return ERROR_FUNCTION_FAILED;
  // An empty or null value removes the property, so the map holds no empty entries.
  if (!value || !*value) {
    session->properties.erase(name);
  } else {
    session->properties[name] = value;
  }
  return ERROR_SUCCESS;
}

BOOL MsiGetMode(MSIHANDLE install, int mode) {
  auto session = Get<Session>(install);
  if (!session) return 0;
  std::lock_guard lock(Table().mutex);
  return session->modes.count(mode) ? 1 : 0;
}

// Lets a custom action run another action by name. Without a runner from SetActionRunner the
// answer is ERROR_FUNCTION_NOT_CALLED; otherwise it is whatever the runner returns.
UINT MsiDoActionW(MSIHANDLE install, const wchar_t* action) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  if (!action || !*action) return ERROR_INVALID_PARAMETER;
  host::ActionRunner runner;
  {
    // The runner is copied under the lock but called after its release. An action can take long
    // and may use handles from other threads, which would block for its whole duration if the lock
    // were held.
    std::lock_guard lock(Table().mutex);
    runner = session->runner;
  }
  if (!runner) return ERROR_FUNCTION_NOT_CALLED;
  return runner(action);
}

// Formats the record by its field 0 and adds the line to the session's log. Returns -1 when either
// handle is wrong and 0 otherwise; the message type changes nothing.
int MsiProcessMessage(MSIHANDLE install, int type, MSIHANDLE record) {
  auto session = Get<Session>(install);
  auto fields = Get<Record>(record);
  if (!session || !fields) return -1;
  std::lock_guard lock(Table().mutex);
  std::wstring templ = FieldText(fields->fields[0]);
  // A record without a template shows its fields as "1: [1] 2: [2] ...", as
  // the installer writes an error it has no Error-table text for.
  if (templ.empty()) {
    for (std::size_t i = 1; i < fields->fields.size(); ++i)
      templ += (i > 1 ? L" " : L"") + std::to_wstring(i) + L": [" + std::to_wstring(i) + L"]";
  }
  // A message too long to format is logged as its template, cut to the bound.
  std::wstring line = FormatText(session.get(), *fields, templ)
                          .value_or(templ.substr(0, std::min(templ.size(), kMaxFormatLength)));
  session->log.push_back(std::move(line));
  (void)type;
  return 0;
}

// Formats field 0 with the record's other fields. Install 0 is allowed and means no session; any
// other value must be a live session handle. Unlike MsiProcessMessage, an empty field 0 gives
// empty text, and text beyond the length limit is an error instead of being cut.
UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, wchar_t* buffer, DWORD* size) {
  auto fields = Get<Record>(record);
  if (!fields) return ERROR_INVALID_HANDLE;
  auto session = install == 0 ? nullptr : Get<Session>(install);
  if (install != 0 && !session) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  const auto text = FormatText(session.get(), *fields, FieldText(fields->fields[0]));
  if (!text) return ERROR_INVALID_PARAMETER;
  return CopyOut(*text, buffer, size);
}

namespace {

// A condition holds at most this many characters and nests NOT and
// parentheses at most this deep; beyond either it is an error.
constexpr std::size_t kMaxConditionLength = 64 * 1024;
constexpr int kMaxConditionNesting = 64;

// The installer's condition language, as far as packages use it.
class ConditionParser {
 public:
  ConditionParser(const Session& session, std::wstring_view text)
      : session_(session), text_(text) {}

  // Runs the recursive descent from Or, the loosest binding, through And and Not to Comparison.
  // Text that is empty or only blanks gives MSICONDITION_NONE. Anything left over is an error, so
  // "A = B = C" fails: the first comparison ends after B and nothing takes the second "=".
  int Evaluate() {
    if (text_.size() > kMaxConditionLength) return MSICONDITION_ERROR;
    Skip();
    if (at_ == text_.size()) return MSICONDITION_NONE;
    const bool value = Or();
    Skip();
    if (failed_ || at_ != text_.size()) return MSICONDITION_ERROR;
    return value ? MSICONDITION_TRUE : MSICONDITION_FALSE;
  }

 private:
  // An operand as text and, where the text is a whole number, also as that number. A property
  // holding 0 is false, while the quoted literal "0" has no number and is true as non-empty text.
  struct Value {
    std::wstring text;
    std::optional<long long> number;
    bool Truth() const { return number ? *number != 0 : !text.empty(); }
  };

  void Skip() {
    while (at_ < text_.size() && (text_[at_] == L' ' || text_[at_] == L'\t')) ++at_;
  }
  // Consumes the word only if it stands alone, in any letter case; word itself must be given in
  // capitals. "or" matches OR, but in "ORDER" the letter after it shows a longer name and at_ does
  // not pass the word. Leading blanks are skipped either way.
  bool Keyword(std::wstring_view word) {
    Skip();
    if (text_.size() - at_ < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
      if (static_cast<wchar_t>(std::towupper(text_[at_ + i])) != word[i]) return false;
    const std::size_t end = at_ + word.size();
    if (end < text_.size() && (std::iswalnum(text_[end]) || text_[end] == L'_')) return false;
    at_ = end;
    return true;
  }
  // The right side is parsed before value is consulted. Written the other way round, a true left
  // side would skip the parse and leave the rest of the text unread. And does the same for a false
  // left side.
  bool Or() {
    bool value = And();
    while (!failed_ && Keyword(L"OR")) value = And() || value;
    return value;
  }
  bool And() {
    bool value = Not();
    while (!failed_ && Keyword(L"AND")) value = Not() && value;
    return value;
  }
  // Each NOT and each parenthesis goes one level deeper.
  bool Deeper() {
    // Callers decrease depth_ again only after success. A refusal sets failed_, which ends the
    // whole evaluation, so the count no longer matters then.
    if (++depth_ <= kMaxConditionNesting) return true;
    failed_ = true;
    return false;
  }
  // NOT applies to the whole comparison after it: "NOT A = 1" is the opposite of "A = 1".
  // Recursion allows "NOT NOT A".
  bool Not() {
    if (failed_) return false;
    if (Keyword(L"NOT")) {
      if (!Deeper()) return false;
      const bool value = !Not();
      --depth_;
      return value;
    }
    return Comparison();
  }
  bool Comparison() {
    Skip();
    if (at_ < text_.size() && text_[at_] == L'(') {
      ++at_;
      if (!Deeper()) return false;
      const bool value = Or();
      --depth_;
      Skip();
      if (at_ >= text_.size() || text_[at_] != L')') failed_ = true;
      // Moves on even when the parenthesis is missing, so at_ can end up one past the end. That is
      // why Or and And test failed_ before calling Keyword, whose subtraction from the text's size
      // would wrap around.
      ++at_;
      return value;
    }
    const Value left = Operand();
    Skip();
    // Two-character operators come first. Otherwise "<=" would match "<" and leave "=" for
    // Operand, which finds no name there and fails.
    static const std::wstring_view kOperators[] = {L"<>", L"<=", L">=", L"=", L"<", L">"};
    for (std::wstring_view op : kOperators) {
      if (text_.substr(at_, op.size()) != op) continue;
      at_ += op.size();
      const Value right = Operand();
      int order = 0;
      // Compares as numbers only if both sides are numbers. With Count set to 10, Count > 9 is
      // true, but Count > "9" compares text, where "10" sorts before "9", and is false.
      if (left.number && right.number) {
        order = *left.number < *right.number ? -1 : *left.number > *right.number ? 1 : 0;
      } else {
        order = left.text.compare(right.text);
        order = order < 0 ? -1 : order > 0 ? 1 : 0;
      }
      if (op == L"=") return order == 0;
      if (op == L"<>") return order != 0;
      if (op == L"<") return order < 0;
      if (op == L">") return order > 0;
      if (op == L"<=") return order <= 0;
      return order >= 0;
    }
    return left.Truth();
  }
  // Accepts an optional minus sign followed by digits only; "-", "12a" and empty text give
  // nothing. A value too large for long long is held at its limit by wcstoll.
  static std::optional<long long> Number(const std::wstring& text) {
    if (text.empty()) return std::nullopt;
    std::size_t i = text[0] == L'-' ? 1 : 0;
    if (i == text.size()) return std::nullopt;
    for (std::size_t j = i; j < text.size(); ++j)
      if (!std::iswdigit(text[j])) return std::nullopt;
    return std::wcstoll(text.c_str(), nullptr, 10);
  }
  Value Operand() {
    Skip();
    if (at_ >= text_.size()) {
      failed_ = true;
      return {};
    }
    // A quoted literal runs to the next quote, has no escapes and never counts as a number. A
    // missing closing quote makes the whole condition an error.
    if (text_[at_] == L'"') {
      const std::size_t close = text_.find(L'"', at_ + 1);
      if (close == std::wstring_view::npos) {
        failed_ = true;
        return {};
      }
      Value value{std::wstring(text_.substr(at_ + 1, close - at_ - 1)), std::nullopt};
      at_ = close + 1;
      return value;
    }
    const bool environment = text_[at_] == L'%';
    if (environment) ++at_;
    const std::size_t start = at_;
    // A minus sign is taken only as the first character, for negative numbers.
    while (at_ < text_.size() && (std::iswalnum(text_[at_]) || text_[at_] == L'_' ||
                                  text_[at_] == L'.' || (at_ == start && text_[at_] == L'-')))
      ++at_;
    const std::wstring name(text_.substr(start, at_ - start));
    if (name.empty()) {
      failed_ = true;
      return {};
    }
    // A word that starts with a digit or a minus sign is a literal, not a property name; "12a" is
    // therefore the text "12a".
    if (!environment && std::iswdigit(name[0])) return {name, Number(name)};
    if (!environment && name[0] == L'-') return {name, Number(name)};
    const std::wstring value = environment ? GetEnvironmentVariable(name).value_or(std::wstring())
                                           : PropertyOf(session_, name);
    // A property or environment value of digits takes part as a number. One that is not set is
    // empty text, hence false by itself.
    return {value, Number(value)};
  }

  const Session& session_;
  std::wstring_view text_;
  std::size_t at_ = 0;
  int depth_ = 0;
  bool failed_ = false;
};

}  // namespace

// A null condition counts as empty and gives MSICONDITION_NONE; a bad handle gives
// MSICONDITION_ERROR.
int MsiEvaluateConditionW(MSIHANDLE install, const wchar_t* condition) {
  auto session = Get<Session>(install);
  if (!session) return MSICONDITION_ERROR;
  std::lock_guard lock(Table().mutex);
  return ConditionParser(*session, condition ? condition : L"").Evaluate();
}

// Gives a further handle to the session's own connection, so work through it shares the session's
// transaction. The caller closes it. No lock is needed to read the pointer: it is set before the
// session gets its handle and not changed afterwards.
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install) {
  auto session = Get<Session>(install);
  if (!session || !session->database) return 0;
  return Add(session->database);
}

namespace {

// Shared by components and features; the caller supplies the error for a name not in the map. On
// failure both outputs stay untouched.
UINT GetState(const std::map<std::wstring, std::pair<int, int>>& states, const wchar_t* name,
              int* installed, int* action, UINT unknown) {
  if (!name || !installed || !action) return ERROR_INVALID_PARAMETER;
  auto it = states.find(name);
  if (it == states.end()) return unknown;
  *installed = it->second.first;
  *action = it->second.second;
  return ERROR_SUCCESS;
}

}  // namespace

UINT MsiGetComponentStateW(MSIHANDLE install, const wchar_t* component, int* installed,
                           int* action) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  return GetState(session->components, component, installed, action, ERROR_UNKNOWN_COMPONENT);
}

UINT MsiGetFeatureStateW(MSIHANDLE install, const wchar_t* feature, int* installed, int* action) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  return GetState(session->features, feature, installed, action, ERROR_UNKNOWN_FEATURE);
}

// Changes only the requested action, never the installed state, and only for a feature the host
// has registered through SetFeatureState.
UINT MsiSetFeatureStateW(MSIHANDLE install, const wchar_t* feature, int state) {
  auto session = Get<Session>(install);
  if (!session) return ERROR_INVALID_HANDLE;
  if (!feature) return ERROR_INVALID_PARAMETER;
  if (state != INSTALLSTATE_ABSENT && state != INSTALLSTATE_LOCAL && state != INSTALLSTATE_SOURCE &&
      state != INSTALLSTATE_ADVERTISED)
    return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  auto it = session->features.find(feature);
  if (it == session->features.end()) return ERROR_UNKNOWN_FEATURE;
  it->second.second = state;
  return ERROR_SUCCESS;
}

// persist is compared as a pointer constant, not as a string, and only the read-only constant is
// accepted. A path that has no host equivalent, or a file that cannot be opened, gives
// ERROR_OPEN_FAILED.
UINT MsiOpenDatabaseW(const wchar_t* path, const wchar_t* persist, MSIHANDLE* database) {
  if (!path || !database || persist != MSIDBOPEN_READONLY) return ERROR_INVALID_PARAMETER;
  const auto file = fs::TryToHostPath(path);
  if (!file) return ERROR_OPEN_FAILED;
  try {
    *database = Add(OpenDatabase(*file));
    return ERROR_SUCCESS;
  } catch (const std::runtime_error&) {
    return ERROR_OPEN_FAILED;
  }
}

// Compiles the query against the package's real columns and prepares it, but runs nothing: values
// are bound and statements executed in MsiViewExecute. A query that does not compile or prepare
// gives ERROR_BAD_QUERY_SYNTAX and leaves *view unset.
UINT MsiDatabaseOpenViewW(MSIHANDLE database, const wchar_t* query, MSIHANDLE* view) {
  auto db = Get<Database>(database);
  if (!db) return ERROR_INVALID_HANDLE;
  if (!query || !view) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  auto compiled = detail::CompileQuery(
      query, [&](const std::string& table) { return TableColumns(db->db, table); });
  if (!compiled) return ERROR_BAD_QUERY_SYNTAX;
  // Owned by the shared pointer before the statement is prepared, so an early return cleans up by
  // itself.
  auto result = std::make_shared<View>();
  result->database = db;
  result->query = std::move(*compiled);
  if (sqlite3_prepare_v2(db->db, result->query.sql.c_str(), -1, &result->statement, nullptr) !=
          SQLITE_OK ||
      !result->statement)
    return ERROR_BAD_QUERY_SYNTAX;
  *view = Add(result);
  return ERROR_SUCCESS;
}

// Returns a record with the table name in field 0 and the key columns from field 1 on. pk is a
// column's position in the key, counted from 1, and 0 outside it, so a table with a two-column key
// gives a count of 2 in key order.
UINT MsiDatabaseGetPrimaryKeysW(MSIHANDLE database, const wchar_t* table, MSIHANDLE* record) {
  auto db = Get<Database>(database);
  if (!db) return ERROR_INVALID_HANDLE;
  if (!table || !record) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  const std::string name = Utf8(table);
  if (!TableExists(db->db, name)) return ERROR_INVALID_TABLE;
  sqlite3_stmt* statement = nullptr;
  const std::string sql = "SELECT name, pk FROM pragma_table_info(?) WHERE pk > 0 ORDER BY pk";
  if (sqlite3_prepare_v2(db->db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    return ERROR_FUNCTION_FAILED;
  sqlite3_bind_text(statement, 1, name.c_str(), -1, SQLITE_TRANSIENT);
  auto keys = std::make_shared<Record>();
  keys->fields.emplace_back(std::wstring(table));
  while (sqlite3_step(statement) == SQLITE_ROW)
    keys->fields.emplace_back(Wide(sqlite3_column_text(statement, 0)));
  sqlite3_finalize(statement);
  *record = Add(keys);
  return ERROR_SUCCESS;
}

// Makes the changes permanent and opens the next transaction at once, since later work and the
// rollback in ~Database expect one. If COMMIT fails, BEGIN is not tried: the old transaction may
// still be open, and SQLite does not nest them.
UINT MsiDatabaseCommit(MSIHANDLE database) {
  auto db = Get<Database>(database);
  if (!db) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  if (Run(db->db, "COMMIT") != ERROR_SUCCESS) return ERROR_FUNCTION_FAILED;
  return Run(db->db, "BEGIN");
}

UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters) {
  auto v = Get<View>(view);
  if (!v) return ERROR_INVALID_HANDLE;
  std::shared_ptr<Record> params;
  if (parameters != 0) {
    params = Get<Record>(parameters);
    if (!params) return ERROR_INVALID_HANDLE;
  }
  std::lock_guard lock(Table().mutex);
  // SQLite rejects new bindings on a statement that is partly stepped, so the reset comes first.
  // Clearing then drops the values of an earlier run.
  sqlite3_reset(v->statement);
  sqlite3_clear_bindings(v->statement);
  const int markers = v->query.markers;
  // The record must have at least as many fields as the query has markers, field 0 not counted.
  // With two markers and a record of count 1, fields.size() is 2, and 2 - 1 < 2 refuses it. Extra
  // fields are ignored.
  if (markers > 0 && (!params || static_cast<int>(params->fields.size()) - 1 < markers))
    return ERROR_INVALID_FIELD;
  // Slot i feeds SQL parameter i + 1. A positive marker selects that field of the caller's record;
  // otherwise the slot holds a literal taken from the query text.
  for (std::size_t i = 0; i < v->query.slots.size(); ++i) {
    const auto& slot = v->query.slots[i];
    const Field& value = slot.marker > 0 ? params->fields[slot.marker] : slot.literal;
    if (const UINT status = BindField(v->statement, static_cast<int>(i + 1), value);
        status != ERROR_SUCCESS)
      return status;
  }
  v->executed = true;
  v->done = false;
  // Only a statement that returns rows waits for MsiViewFetch. Others would never run otherwise,
  // and with done set a later fetch reports ERROR_NO_MORE_ITEMS.
  if (sqlite3_column_count(v->statement) == 0) {
    // A statement without rows runs at once.
    const int rc = sqlite3_step(v->statement);
    v->done = true;
    return rc == SQLITE_DONE ? ERROR_SUCCESS : ERROR_FUNCTION_FAILED;
  }
  return ERROR_SUCCESS;
}

// Steps the statement once and returns the row as a new record, which the caller closes. Column i
// goes to field i + 1 and field 0 stays null, so a fetched row prints with the default template in
// MsiProcessMessage.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record) {
  auto v = Get<View>(view);
  if (!v) return ERROR_INVALID_HANDLE;
  if (!record) return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  if (!v->executed) return ERROR_FUNCTION_FAILED;
  if (v->done) return ERROR_NO_MORE_ITEMS;
  const int rc = sqlite3_step(v->statement);
  if (rc == SQLITE_DONE) {
    v->done = true;
    return ERROR_NO_MORE_ITEMS;
  }
  if (rc != SQLITE_ROW) return ERROR_FUNCTION_FAILED;
  auto row = std::make_shared<Record>();
  const int columns = sqlite3_column_count(v->statement);
  row->fields.resize(columns + 1);
  for (int i = 0; i < columns; ++i) {
    switch (sqlite3_column_type(v->statement, i)) {
      case SQLITE_INTEGER:
        row->fields[i + 1] = sqlite3_column_int(v->statement, i);
        break;
      case SQLITE_NULL:
        break;
      default: {
        std::wstring text = Wide(sqlite3_column_text(v->statement, i));
        // Empty text is left as null, in the same way as MsiRecordSetStringW stores it, so
        // MsiRecordIsNull gives one answer for both.
        if (!text.empty()) row->fields[i + 1] = std::move(text);
      }
    }
  }
  *record = Add(row);
  return ERROR_SUCCESS;
}

// Inserts a record as a new row of the table the view selects from; any mode but the two inserts
// is not implemented. The INSERT is a separate statement, so the view's position is not disturbed
// and the view need not have been executed.
UINT MsiViewModify(MSIHANDLE view, int mode, MSIHANDLE record) {
  auto v = Get<View>(view);
  auto row = Get<Record>(record);
  if (!v || !row) return ERROR_INVALID_HANDLE;
  if (mode != MSIMODIFY_INSERT && mode != MSIMODIFY_INSERT_TEMPORARY)
    return ERROR_CALL_NOT_IMPLEMENTED;
  std::lock_guard lock(Table().mutex);
  const int columns = sqlite3_column_count(v->statement);
  if (columns == 0) return ERROR_FUNCTION_FAILED;
  std::string table;
  std::string names;
  std::string markers;
  for (int i = 0; i < columns; ++i) {
    // Table and origin names are the real ones behind any alias. They are null for a computed
    // column, which cannot be inserted into, and columns from two different tables are refused as
    // well.
    const char* column_table = sqlite3_column_table_name(v->statement, i);
    const char* column = sqlite3_column_origin_name(v->statement, i);
    if (!column_table || !column) return ERROR_FUNCTION_FAILED;
    if (i == 0) table = column_table;
    if (table != column_table) return ERROR_FUNCTION_FAILED;
    names += (i ? ", " : "") + Quoted(column);
    markers += i ? ", ?" : "?";
  }
  if (static_cast<int>(row->fields.size()) - 1 < columns) return ERROR_INVALID_FIELD;
  // For a view of two columns this gives INSERT INTO table (a, b) VALUES (?, ?), with the names
  // quoted and the values bound from fields 1 and 2.
  const std::string sql =
      "INSERT INTO " + Quoted(table) + " (" + names + ") VALUES (" + markers + ")";
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(v->database->db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK)
    return ERROR_FUNCTION_FAILED;
  UINT status = ERROR_SUCCESS;
  for (int i = 1; i <= columns && status == ERROR_SUCCESS; ++i)
    status = BindField(insert, i, row->fields[i]);
  if (status == ERROR_SUCCESS && sqlite3_step(insert) != SQLITE_DONE)
    status = ERROR_FUNCTION_FAILED;
  sqlite3_finalize(insert);
  return status;
}

// Describes the columns without running the view: fields 1 onwards hold names or type codes in
// column order. A column without a declared type, such as an expression, counts as text.
UINT MsiViewGetColumnInfo(MSIHANDLE view, int kind, MSIHANDLE* record) {
  auto v = Get<View>(view);
  if (!v) return ERROR_INVALID_HANDLE;
  if (!record || (kind != MSICOLINFO_NAMES && kind != MSICOLINFO_TYPES))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard lock(Table().mutex);
  auto info = std::make_shared<Record>();
  const int columns = sqlite3_column_count(v->statement);
  info->fields.resize(columns + 1);
  for (int i = 0; i < columns; ++i) {
    if (kind == MSICOLINFO_NAMES) {
      const char* name = sqlite3_column_name(v->statement, i);
      info->fields[i + 1] = Wide(reinterpret_cast<const unsigned char*>(name));
    } else {
      // Integer columns are "i4", everything else text of any length ("s0").
      const char* type = sqlite3_column_decltype(v->statement, i);
      const std::string declared = type ? type : "";
      info->fields[i + 1] =
          declared.find("INT") != std::string::npos ? std::wstring(L"i4") : std::wstring(L"s0");
    }
  }
  *record = Add(info);
  return ERROR_SUCCESS;
}

// Ends the current run but keeps the handle and the prepared statement, so MsiViewExecute can
// start again. Fetching before that fails. Only MsiCloseHandle gives up the view itself.
UINT MsiViewClose(MSIHANDLE view) {
  auto v = Get<View>(view);
  if (!v) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  sqlite3_reset(v->statement);
  v->executed = false;
  v->done = false;
  return ERROR_SUCCESS;
}

MSIHANDLE MsiCreateRecord(UINT count) {
  if (count > 65535) return 0;
  auto record = std::make_shared<Record>();
  // One more than count, because field 0 holds the template: a count of 3 gives fields 0 to 3, all
  // null.
  record->fields.resize(count + 1);
  return Add(record);
}

// Leaves out field 0. A bad handle gives the largest UINT, as 0 is a valid count.
UINT MsiRecordGetFieldCount(MSIHANDLE record) {
  auto r = Get<Record>(record);
  if (!r) return static_cast<UINT>(-1);
  return static_cast<UINT>(r->fields.size() - 1);
}

// A field beyond the record reads as empty text and succeeds, whereas the setters refuse it with
// ERROR_INVALID_PARAMETER.
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* size) {
  auto r = Get<Record>(record);
  if (!r) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  return CopyOut(field < r->fields.size() ? FieldText(r->fields[field]) : std::wstring(), buffer,
                 size);
}

UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, const wchar_t* value) {
  auto r = Get<Record>(record);
  if (!r) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
  if (!value || !*value) {
    r->fields[field] = std::monostate{};
  } else {
    r->fields[field] = std::wstring(value);
  }
  return ERROR_SUCCESS;
}

UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value) {
  auto r = Get<Record>(record);
  if (!r) return ERROR_INVALID_HANDLE;
  std::lock_guard lock(Table().mutex);
  if (field >= r->fields.size()) return ERROR_INVALID_PARAMETER;
  // This value stands for null in both directions, so it cannot be stored as a number.
  if (value == MSI_NULL_INTEGER) {
    r->fields[field] = std::monostate{};
  } else {
    r->fields[field] = value;
  }
  return ERROR_SUCCESS;
}

int MsiRecordGetInteger(MSIHANDLE record, UINT field) {
  auto r = Get<Record>(record);
  if (!r) return MSI_NULL_INTEGER;
  std::lock_guard lock(Table().mutex);
  if (field >= r->fields.size()) return MSI_NULL_INTEGER;
  if (const auto* number = std::get_if<int>(&r->fields[field])) return *number;
  if (const auto* text = std::get_if<std::wstring>(&r->fields[field])) {
    // A text of digits reads as its number, as the installer converts it.
    wchar_t* end = nullptr;
    const long value = std::wcstol(text->c_str(), &end, 10);
    // The whole text must be used up: "42" gives 42, while "42a" stops at the letter and gives
    // MSI_NULL_INTEGER.
    if (end && *end == L'\0' && !text->empty()) return static_cast<int>(value);
  }
  return MSI_NULL_INTEGER;
}

// A wrong handle and a field beyond the record also answer as null.
BOOL MsiRecordIsNull(MSIHANDLE record, UINT field) {
  auto r = Get<Record>(record);
  if (!r) return 1;
  std::lock_guard lock(Table().mutex);
  if (field >= r->fields.size()) return 1;
  return std::holds_alternative<std::monostate>(r->fields[field]) ? 1 : 0;
}

UINT MsiCloseHandle(MSIHANDLE handle) {
  if (handle == 0) return ERROR_SUCCESS;
  // Declared outside the locked block so that the object is destroyed after the lock is released.
  // Dropping the last reference to a database rolls back and closes a file, which would otherwise
  // hold up every other handle.
  Object released;
  {
    auto& table = Table();
    std::lock_guard lock(table.mutex);
    auto it = table.objects.find(handle);
    if (it == table.objects.end()) return ERROR_INVALID_HANDLE;
    released = std::move(it->second);
    table.objects.erase(it);
  }
  return ERROR_SUCCESS;
}

namespace host {

namespace {

// The host functions report a wrong handle by throwing std::invalid_argument, unlike the Msi
// functions with their error codes.
std::shared_ptr<Session> RequireSession(MSIHANDLE install) {
  auto session = Get<Session>(install);
  if (!session) throw std::invalid_argument("not an install session handle");
  return session;
}

}  // namespace

MSIHANDLE CreateSession(const std::filesystem::path& database) {
  auto session = std::make_shared<Session>();
  session->database = OpenDatabase(database);
  return Add(session);
}

// Makes a session with no database, the scheduled mode on and at most the CustomActionData
// property. The mode is what makes MsiSetPropertyW refuse.
MSIHANDLE CreateDeferredSession(std::wstring_view custom_action_data) {
  auto session = std::make_shared<Session>();
  session->modes.insert(MSIRUNMODE_SCHEDULED);
  if (!custom_action_data.empty())
    session->properties[L"CustomActionData"] = std::wstring(custom_action_data);
  return Add(session);
}

void SetMode(MSIHANDLE install, int mode, bool on) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  if (on) {
    session->modes.insert(mode);
  } else {
    session->modes.erase(mode);
  }
}

// Adds the component or replaces its states. Names not registered this way are unknown to
// MsiGetComponentStateW.
void SetComponentState(MSIHANDLE install, std::wstring_view component, int installed, int action) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  session->components[std::wstring(component)] = {installed, action};
}

void SetFeatureState(MSIHANDLE install, std::wstring_view feature, int installed, int action) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  session->features[std::wstring(feature)] = {installed, action};
}

// Replaces any earlier runner; an empty one makes MsiDoActionW answer ERROR_FUNCTION_NOT_CALLED. A
// call already in progress keeps its own copy.
void SetActionRunner(MSIHANDLE install, ActionRunner runner) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  session->runner = std::move(runner);
}

std::vector<std::wstring> LogLines(MSIHANDLE install) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  return session->log;
}

std::wstring Property(MSIHANDLE install, std::wstring_view name) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  return PropertyOf(*session, std::wstring(name));
}

// Works on a scheduled session too, since the refusal is in MsiSetPropertyW only. An empty value
// erases, as it does there.
void SetProperty(MSIHANDLE install, std::wstring_view name, std::wstring_view value) {
  auto session = RequireSession(install);
  std::lock_guard lock(Table().mutex);
  if (value.empty()) {
    session->properties.erase(std::wstring(name));
  } else {
    session->properties[std::wstring(name)] = std::wstring(value);
  }
}

// Counts handles, not objects: a database reached through two handles counts twice.
std::size_t OpenHandles() {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  return table.objects.size();
}

// Creates the file, or opens an existing one, and runs the statements in order. There is no
// surrounding transaction, so when one fails, the effects of those before it stay in the file.
void CreateDatabase(const std::filesystem::path& file, const std::vector<std::string>& statements) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot create installer database " + file.string());
  }
  for (const std::string& statement : statements) {
    char* message = nullptr;
    if (sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      // The message is copied first, because sqlite3_free releases the buffer that SQLite
      // allocated for it.
      const std::string text = message ? message : "failed";
      sqlite3_free(message);
      sqlite3_close(db);
      throw std::runtime_error("installer database statement failed: " + text + ": " + statement);
    }
  }
  sqlite3_close(db);
}

}  // namespace host

namespace testing {
namespace {

std::filesystem::path CancelRequestFile() {
  return platform::HostRoot() / "run" / "msiexec" / "cancel-during";
}

}  // namespace

// Leaves a request in a file under the host root, where TakeCancelDuringAction finds it, so the
// two sides may be different processes. A new request replaces the earlier one.
void CancelDuringAction(std::wstring_view action) {
  const auto file = CancelRequestFile();
  if (!CreateStateFolder(file.parent_path(), kOwnerOnlyFolderMode))
    throw std::runtime_error("cannot make " + file.parent_path().string());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << WideToUtf8(std::wstring(action));
  // Flushing before the test brings out write errors that would otherwise stay hidden in the
  // stream's buffer.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

// Answers whether a cancel was requested for this action, and removes the request when it matches.
// The file's whole content must equal the name, so a trailing newline would prevent a match.
bool TakeCancelDuringAction(std::wstring_view action) {
  const auto file = CancelRequestFile();
  // Only a plain file of the installer's own account is a request.
  struct stat status {};
  // lstat looks at the entry itself, so a symbolic link is not followed and fails the regular-file
  // test.
  if (::lstat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid())
    return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::string named((std::istreambuf_iterator<char>(in)), {});
  // A request for another action stays in place until that action asks.
  if (Utf8ToWide(named) != action) return false;
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return true;
}

}  // namespace testing

}  // namespace platform::msi
