/*
 * Turns an engine result code into readable text by searching a constant table that pairs each
 * known code with its symbolic name and a description. The table is private to this source and
 * reached only through the lookup, which joins the two strings into a new one. A code outside the
 * table gives an empty optional, leaving the caller to choose a fallback. Nothing is modified
 * after compilation, so lookups need no setup call and no locking.
 */
#include "platform/esent/jet_errors.h"

#include <array>

namespace platform::esent {

namespace {

// One row of the table. Rows are filled by position, and name and text have the same type, so
// swapping them in a row would still compile and simply reverse the two halves of the message.
struct ErrorEntry {
  // The search key. Codes should stay unique, because the lookup stops at the first match and a
  // later row with the same code would never be reached.
  JET_ERR code;
  // Both pointers refer to string literals, which live for the whole program, so a row owns
  // nothing and can be built at compile time.
  const char* name;
  const char* text;
};

// Names and descriptions as the engine publishes them.
constexpr std::array kErrors{
    ErrorEntry{JET_errSuccess, "JET_errSuccess", "Successful Operation"},
    ErrorEntry{JET_wrnColumnNull, "JET_wrnColumnNull", "Column is NULL-valued"},
    ErrorEntry{JET_wrnBufferTruncated, "JET_wrnBufferTruncated", "Buffer too small for data"},
    ErrorEntry{JET_wrnDatabaseAttached, "JET_wrnDatabaseAttached", "Database is already attached"},
    ErrorEntry{JET_wrnSeekNotEqual, "JET_wrnSeekNotEqual", "Exact match not found during seek"},
    ErrorEntry{JET_errInvalidGrbit, "JET_errInvalidGrbit", "Invalid flags parameter"},
    ErrorEntry{JET_errInvalidName, "JET_errInvalidName", "Invalid name"},
    ErrorEntry{JET_errInvalidParameter, "JET_errInvalidParameter", "Invalid API parameter"},
    ErrorEntry{JET_errInvalidDatabaseId, "JET_errInvalidDatabaseId", "Invalid database id"},
    ErrorEntry{JET_errOutOfMemory, "JET_errOutOfMemory", "Out of Memory"},
    ErrorEntry{JET_errRecordDeleted, "JET_errRecordDeleted", "Record has been deleted"},
    ErrorEntry{JET_errOutOfFileHandles, "JET_errOutOfFileHandles", "Out of file handles"},
    ErrorEntry{JET_errDiskIO, "JET_errDiskIO", "Disk IO error"},
    ErrorEntry{JET_errInvalidPath, "JET_errInvalidPath", "Invalid file path"},
    ErrorEntry{JET_errNotInitialized, "JET_errNotInitialized", "JetInit not yet called"},
    ErrorEntry{JET_errAlreadyInitialized, "JET_errAlreadyInitialized", "JetInit already called"},
    ErrorEntry{JET_errFileAccessDenied, "JET_errFileAccessDenied",
               "Cannot access file, the file is locked or in use"},
    ErrorEntry{JET_errInvalidBufferSize, "JET_errInvalidBufferSize",
               "Data buffer doesn't match column size"},
    ErrorEntry{JET_errNotInTransaction, "JET_errNotInTransaction",
               "Operation must be within a transaction"},
    ErrorEntry{JET_errInstanceNameInUse, "JET_errInstanceNameInUse",
               "Instance Name already in use"},
    ErrorEntry{JET_errOutOfSessions, "JET_errOutOfSessions", "Out of sessions"},
    ErrorEntry{JET_errWriteConflict, "JET_errWriteConflict",
               "Write lock failed due to outstanding write lock"},
    ErrorEntry{JET_errInvalidSesid, "JET_errInvalidSesid", "Invalid session handle"},
    ErrorEntry{JET_errTransReadOnly, "JET_errTransReadOnly",
               "Read-only transaction tried to modify the database"},
    ErrorEntry{JET_errDatabaseDuplicate, "JET_errDatabaseDuplicate", "Database already exists"},
    ErrorEntry{JET_errDatabaseInUse, "JET_errDatabaseInUse", "Database in use"},
    ErrorEntry{JET_errDatabaseNotFound, "JET_errDatabaseNotFound", "No such database"},
    ErrorEntry{JET_errDatabaseCorrupted, "JET_errDatabaseCorrupted",
               "Non database file or corrupted db"},
    ErrorEntry{JET_errAttachedDatabaseMismatch, "JET_errAttachedDatabaseMismatch",
               "An outstanding database attachment has been detected at the start or end of "
               "recovery, but database is missing or does not match attachment info"},
    ErrorEntry{JET_errTableDuplicate, "JET_errTableDuplicate", "Table already exists"},
    ErrorEntry{JET_errObjectNotFound, "JET_errObjectNotFound", "No such table or object"},
    ErrorEntry{JET_errIndexHasPrimary, "JET_errIndexHasPrimary", "Primary index already defined"},
    ErrorEntry{JET_errIndexDuplicate, "JET_errIndexDuplicate", "Index is already defined"},
    ErrorEntry{JET_errIndexNotFound, "JET_errIndexNotFound", "No such index"},
    ErrorEntry{JET_errIndexInvalidDef, "JET_errIndexInvalidDef", "Illegal index definition"},
    ErrorEntry{JET_errNullInvalid, "JET_errNullInvalid", "Null not valid"},
    ErrorEntry{JET_errColumnNotFound, "JET_errColumnNotFound", "No such column"},
    ErrorEntry{JET_errColumnDuplicate, "JET_errColumnDuplicate", "Field is already defined"},
    ErrorEntry{JET_errInvalidColumnType, "JET_errInvalidColumnType", "Invalid column data type"},
    ErrorEntry{JET_errRecordNotFound, "JET_errRecordNotFound", "The key was not found"},
    ErrorEntry{JET_errNoCurrentRecord, "JET_errNoCurrentRecord", "Currency not on a record"},
    ErrorEntry{JET_errRecordPrimaryChanged, "JET_errRecordPrimaryChanged",
               "Primary key may not change"},
    ErrorEntry{JET_errKeyDuplicate, "JET_errKeyDuplicate", "Illegal duplicate key"},
    ErrorEntry{JET_errAlreadyPrepared, "JET_errAlreadyPrepared",
               "Attempted to update record when record update was already in progress"},
    ErrorEntry{JET_errKeyNotMade, "JET_errKeyNotMade", "No call to JetMakeKey"},
    ErrorEntry{JET_errUpdateNotPrepared, "JET_errUpdateNotPrepared", "No call to JetPrepareUpdate"},
    ErrorEntry{JET_errDiskFull, "JET_errDiskFull", "No space left on disk"},
    ErrorEntry{JET_errPermissionDenied, "JET_errPermissionDenied", "Permission denied"},
    ErrorEntry{JET_errFileNotFound, "JET_errFileNotFound", "File not found"},
};

}  // namespace

// Covers warnings and success as well as errors, so a returned value means that the code is known,
// not that the call failed: JET_errSuccess gives "JET_errSuccess, Successful Operation". The
// string is a fresh copy owned by the caller.
std::optional<std::string> ErrorText(JET_ERR code) {
  // A linear scan, so rows may stand in any order and a new one can be added anywhere. The array
  // deduces its length from the rows, leaving no count to keep in step.
  for (const auto& entry : kErrors) {
    // The first operand has to be a std::string, because two character pointers cannot be added.
    // JET_errKeyNotMade, for instance, comes out as "JET_errKeyNotMade, No call to JetMakeKey".
    if (entry.code == code) return std::string(entry.name) + ", " + entry.text;
  }
  // Reached only after each row has been compared without a match. Callers must check the optional
  // before reading it; an unknown code is neither an exception nor an empty string.
  return std::nullopt;
}

}  // namespace platform::esent
