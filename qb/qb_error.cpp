/*
 * Translates SQLite result codes into the store's own codes and builds the exception that carries
 * one.
 */
#include "qb/qb_error.h"

namespace VELTA::QB {

Error::Error(std::uint16_t qb_code, const std::string& message, const char* file, int line)
    : BasicError("VELTA::QB::Error", 8, qb_code, message, file, line), qb_code_(qb_code) {}

std::uint16_t MapSqliteError(int sqlite_code) {
  switch (sqlite_code) {
    case 1:
      return kSqlError;
    case 2:
      return kInternal;
    case 5:
      return kBusy;
    case 6:
      return kLocked;
    case 7:
      return kNoMemory;
    case 8:
      return kReadOnly;
    case 10:
      return kIoError;
    // A damaged database and a file that is no database at all (26) look the same to callers.
    case 11:
    case 26:
      return kCorrupt;
    case 13:
      return kFull;
    case 14:
      return kCannotOpen;
    case 15:
      return kProtocol;
    case 17:
      return kSchemaChanged;
    case 18:
      return kTooBig;
    case 19:
      return kConstraint;
    case 20:
      return kMismatch;
    case 22:
      return kNoLargeFiles;
    // Success (0) also lands here, as does extended code 2067 (19 + 8 * 256), which gives 300
    // rather than 314.
    default:
      return kDatabaseError;
  }
}

}  // namespace VELTA::QB
