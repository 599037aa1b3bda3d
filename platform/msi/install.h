// The Windows Installer session as a custom action sees it: the install
// handle with its property bag, run modes, component and feature states,
// MsiDoAction, MsiProcessMessage and record formatting, and the running
// package's database with its views and records.
//
// The package's database is a SQLite file: each installer table is a SQLite
// table of the same name and columns (text and integer columns), its primary
// key the installer table's keys. Queries are the installer's SQL subset
// (query.h), compiled into SQLite statements over the table's own columns with
// every value bound, never handed to SQLite as written. A session opens the file
// in one transaction that is rolled back when the last handle on it closes:
// rows added through MsiViewModify (also MSIMODIFY_INSERT_TEMPORARY) live
// only for the session, as for the running installation's database; only
// MsiDatabaseCommit keeps changes.
//
// The custom-action library does not link this engine: like a Windows DLL
// importing msi.dll, it leaves these functions undefined and takes the
// definitions of the program that loaded it (the installer host, which is
// linked with its symbols exported).
//
// Handles are process-wide numbers; every call on a closed or foreign handle
// gives ERROR_INVALID_HANDLE as Windows does.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/win_types.h"

namespace platform::msi {

using MSIHANDLE = DWORD;

inline constexpr DWORD ERROR_INSTALL_USEREXIT = 1602;
inline constexpr DWORD ERROR_INSTALL_FAILURE = 1603;
inline constexpr DWORD ERROR_UNKNOWN_FEATURE = 1606;
inline constexpr DWORD ERROR_UNKNOWN_COMPONENT = 1607;
inline constexpr DWORD ERROR_INVALID_HANDLE_STATE = 1609;
inline constexpr DWORD ERROR_BAD_QUERY_SYNTAX = 1615;
inline constexpr DWORD ERROR_INVALID_FIELD = 1616;
inline constexpr DWORD ERROR_FUNCTION_NOT_CALLED = 1626;
inline constexpr DWORD ERROR_FUNCTION_FAILED = 1627;
inline constexpr DWORD ERROR_INVALID_TABLE = 1628;
inline constexpr DWORD ERROR_INVALID_DATATYPE = 1629;

// MsiGetMode.
inline constexpr int MSIRUNMODE_ADMIN = 0;
inline constexpr int MSIRUNMODE_ADVERTISE = 1;
inline constexpr int MSIRUNMODE_MAINTENANCE = 2;
inline constexpr int MSIRUNMODE_ROLLBACKENABLED = 3;
inline constexpr int MSIRUNMODE_LOGENABLED = 4;
inline constexpr int MSIRUNMODE_REBOOTATEND = 6;
inline constexpr int MSIRUNMODE_REBOOTNOW = 7;
inline constexpr int MSIRUNMODE_SCHEDULED = 16;
inline constexpr int MSIRUNMODE_ROLLBACK = 17;
inline constexpr int MSIRUNMODE_COMMIT = 18;

// MsiProcessMessage.
inline constexpr int INSTALLMESSAGE_FATALEXIT = 0x00000000;
inline constexpr int INSTALLMESSAGE_ERROR = 0x01000000;
inline constexpr int INSTALLMESSAGE_WARNING = 0x02000000;
inline constexpr int INSTALLMESSAGE_USER = 0x03000000;
inline constexpr int INSTALLMESSAGE_INFO = 0x04000000;

// Component and feature states.
inline constexpr int INSTALLSTATE_UNKNOWN = -1;
inline constexpr int INSTALLSTATE_ADVERTISED = 1;
inline constexpr int INSTALLSTATE_REMOVED = 1;
inline constexpr int INSTALLSTATE_ABSENT = 2;
inline constexpr int INSTALLSTATE_LOCAL = 3;
inline constexpr int INSTALLSTATE_SOURCE = 4;
inline constexpr int INSTALLSTATE_DEFAULT = 5;

// MsiViewModify.
inline constexpr int MSIMODIFY_INSERT = 1;
inline constexpr int MSIMODIFY_INSERT_TEMPORARY = 7;

// MsiViewGetColumnInfo.
inline constexpr int MSICOLINFO_NAMES = 0;
inline constexpr int MSICOLINFO_TYPES = 1;

// MsiRecordGetInteger of a null or non-integer field.
inline constexpr int MSI_NULL_INTEGER = static_cast<int>(0x80000000u);

// ---- The install session ------------------------------------------------------------------

// Text out-arguments (MsiGetPropertyW, MsiRecordGetStringW, MsiFormatRecordW):
// *size is the buffer's length in characters and becomes the text's length
// without the terminator. A null buffer asks for the length only
// (ERROR_SUCCESS); a buffer too short for the text and its terminator gives
// ERROR_MORE_DATA with the length. A null size gives ERROR_INVALID_PARAMETER.

// A property not set reads as empty text. A null or empty name gives
// ERROR_INVALID_PARAMETER.
UINT MsiGetPropertyW(MSIHANDLE install, const wchar_t* name, wchar_t* buffer, DWORD* size);
// An empty or null value removes the property. A deferred session
// (MSIRUNMODE_SCHEDULED) refuses with ERROR_FUNCTION_FAILED, as Windows does.
UINT MsiSetPropertyW(MSIHANDLE install, const wchar_t* name, const wchar_t* value);
// FALSE for an unknown handle, as Windows does.
BOOL MsiGetMode(MSIHANDLE install, int mode);
// Runs the action through the host's action runner (see host::SetActionRunner):
// its result, ERROR_FUNCTION_NOT_CALLED when the session has no runner.
UINT MsiDoActionW(MSIHANDLE install, const wchar_t* action);
// The formatted record is one line of the session's log (host::LogLines);
// returns 0 (no answer) for INFO, WARNING and USER messages, -1 for a bad handle.
// The record's text goes to the session's log lines; one without a template
// (field 0 empty) is written as "1: <field 1> 2: <field 2> ...".
int MsiProcessMessage(MSIHANDLE install, int type, MSIHANDLE record);
// Formats the record's template (field 0): [n] is field n, [Name] the
// property, [%Name] the environment variable, [~] a NUL, [\c] the character c;
// brackets nest ([[Name]]). A bracket without its closing one stays as it is,
// and so does a pair nested more than 64 deep. A template or result longer
// than 1 Mi characters gives ERROR_INVALID_PARAMETER.
UINT MsiFormatRecordW(MSIHANDLE install, MSIHANDLE record, wchar_t* buffer, DWORD* size);
// MsiEvaluateConditionW over the installer's condition syntax: property
// names (true when set; compared as numbers when both sides are integers),
// "text" and integer literals, %ENV variables, the comparisons = <> < > <= >=,
// NOT, AND, OR and parentheses; names and keywords of other kinds give
// MSICONDITION_ERROR. An empty condition is MSICONDITION_NONE; one longer
// than 64 Ki characters, or nesting NOT and parentheses more than 64 deep,
// is MSICONDITION_ERROR.
inline constexpr int MSICONDITION_FALSE = 0;
inline constexpr int MSICONDITION_TRUE = 1;
inline constexpr int MSICONDITION_NONE = 2;
inline constexpr int MSICONDITION_ERROR = 3;
int MsiEvaluateConditionW(MSIHANDLE install, const wchar_t* condition);
// The running package's database, 0 in a deferred session (host::Deferred).
MSIHANDLE MsiGetActiveDatabase(MSIHANDLE install);
// ERROR_UNKNOWN_COMPONENT / ERROR_UNKNOWN_FEATURE for a name the session does
// not know; null out-arguments give ERROR_INVALID_PARAMETER.
UINT MsiGetComponentStateW(MSIHANDLE install, const wchar_t* component, int* installed,
                           int* action);
UINT MsiGetFeatureStateW(MSIHANDLE install, const wchar_t* feature, int* installed, int* action);
// The feature's action state becomes `state` (ABSENT, LOCAL, SOURCE, ADVERTISED).
UINT MsiSetFeatureStateW(MSIHANDLE install, const wchar_t* feature, int state);

// ---- Database, views, records -----------------------------------------------------------

// MsiOpenDatabaseW of a package file by its Windows path: MSIDBOPEN_READONLY
// (null) only, which opens it in a transaction never committed; other modes
// give ERROR_INVALID_PARAMETER, a file that cannot be opened as a package
// ERROR_OPEN_FAILED.
inline constexpr const wchar_t* MSIDBOPEN_READONLY = nullptr;
UINT MsiOpenDatabaseW(const wchar_t* path, const wchar_t* persist, MSIHANDLE* database);
// ERROR_BAD_QUERY_SYNTAX for a query outside the installer's SQL subset
// (query.h), a table the package lacks or a column its table lacks.
UINT MsiDatabaseOpenViewW(MSIHANDLE database, const wchar_t* query, MSIHANDLE* view);
// A record with the table's name in field 0 and its key columns in order;
// ERROR_INVALID_TABLE for a table that does not exist.
UINT MsiDatabaseGetPrimaryKeysW(MSIHANDLE database, const wchar_t* table, MSIHANDLE* record);
UINT MsiDatabaseCommit(MSIHANDLE database);

// Runs the view's query; `parameters` (or 0) fills its '?' markers in order.
UINT MsiViewExecute(MSIHANDLE view, MSIHANDLE parameters);
// The next row, ERROR_NO_MORE_ITEMS after the last; ERROR_FUNCTION_FAILED
// when the view was not executed.
UINT MsiViewFetch(MSIHANDLE view, MSIHANDLE* record);
// MSIMODIFY_INSERT and MSIMODIFY_INSERT_TEMPORARY: the record's fields, in
// the view's column order, become a new row of the view's table;
// ERROR_FUNCTION_FAILED when the row's keys exist already or the view does
// not select from one table; other modes ERROR_CALL_NOT_IMPLEMENTED.
UINT MsiViewModify(MSIHANDLE view, int mode, MSIHANDLE record);
// MSICOLINFO_NAMES: the view's column names; also before MsiViewExecute.
UINT MsiViewGetColumnInfo(MSIHANDLE view, int kind, MSIHANDLE* record);
UINT MsiViewClose(MSIHANDLE view);

// A record of fields 0..count, all null. 0 for more than 65535 fields.
MSIHANDLE MsiCreateRecord(UINT count);
// -1 for a bad handle, as Windows returns (unsigned).
UINT MsiRecordGetFieldCount(MSIHANDLE record);
// An integer field reads as its decimal text, a null one as empty text; a
// field beyond the count reads as empty text.
UINT MsiRecordGetStringW(MSIHANDLE record, UINT field, wchar_t* buffer, DWORD* size);
// An empty or null text makes the field null. ERROR_INVALID_PARAMETER beyond the count.
UINT MsiRecordSetStringW(MSIHANDLE record, UINT field, const wchar_t* value);
UINT MsiRecordSetInteger(MSIHANDLE record, UINT field, int value);
int MsiRecordGetInteger(MSIHANDLE record, UINT field);
BOOL MsiRecordIsNull(MSIHANDLE record, UINT field);

UINT MsiCloseHandle(MSIHANDLE handle);

// ---- The installer host's side ---------------------------------------------------------

namespace host {

// A session over the package's database file (opened read-write in one
// transaction); throws std::runtime_error when it cannot be opened.
MSIHANDLE CreateSession(const std::filesystem::path& database);
// A deferred session, as the installer runs a scheduled action: no database,
// MSIRUNMODE_SCHEDULED set, and the property "CustomActionData" holding the
// action's data.
MSIHANDLE CreateDeferredSession(std::wstring_view custom_action_data);
// The run mode as MsiGetMode answers it.
void SetMode(MSIHANDLE install, int mode, bool on);
void SetComponentState(MSIHANDLE install, std::wstring_view component, int installed, int action);
void SetFeatureState(MSIHANDLE install, std::wstring_view feature, int installed, int action);
// What MsiDoActionW runs: the action's name in, its result out.
using ActionRunner = std::function<UINT(std::wstring_view action)>;
void SetActionRunner(MSIHANDLE install, ActionRunner runner);
// The lines MsiProcessMessage wrote, in order.
std::vector<std::wstring> LogLines(MSIHANDLE install);
// The property's value, empty when not set.
std::wstring Property(MSIHANDLE install, std::wstring_view name);
// Sets a property whatever the session's mode (the installer's own side).
void SetProperty(MSIHANDLE install, std::wstring_view name, std::wstring_view value);
// How many handles of any kind are open in the process: what a custom action
// leaves open shows as a difference.
std::size_t OpenHandles();

// Builds a package database file from SQLite statements (tables and rows);
// throws std::runtime_error with the database's message when one fails.
void CreateDatabase(const std::filesystem::path& file, const std::vector<std::string>& statements);

}  // namespace host

namespace testing {

// The user's Cancel, as the installer's progress dialog takes it: the next
// installation of the host root (velta-msiexec) ends the named action with
// 1602 once the action has run (ERROR_INSTALL_USEREXIT), and rolls back.
// Taken once. The request is a file of the root, so that the installer host
// started by a test sees it.
void CancelDuringAction(std::wstring_view action);
// The installer host's side: whether the user cancelled during the action;
// a cancel found is taken.
bool TakeCancelDuringAction(std::wstring_view action);

}  // namespace testing

}  // namespace platform::msi
