// The store's exception: a QB error code (300-320) in an error context named
// "VELTA::QB::Error" with code 8 and the QB code as subcode.
#pragma once

#include <cstdint>
#include <string>

#include "tool/system/velta_error.h"

namespace VELTA::QB {

enum ErrorCode : std::uint16_t {
  kDatabaseError = 300,
  kSqlError = 301,
  kInternal = 302,
  kBusy = 303,
  kLocked = 304,
  kNoMemory = 305,
  kReadOnly = 306,
  kIoError = 307,
  kCorrupt = 308,
  kFull = 309,
  kCannotOpen = 310,
  kProtocol = 311,
  kSchemaChanged = 312,
  kTooBig = 313,
  kConstraint = 314,
  kMismatch = 315,
  kNoLargeFiles = 316,
  kNotFound = 317,
  kDestinationExists = 320,
};

class Error : public BasicError {
 public:
  Error(std::uint16_t qb_code, const std::string& message, const char* file, int line);

  std::uint16_t qb_code() const noexcept { return qb_code_; }

 private:
  std::uint16_t qb_code_;
};

// The QB code of an SQLite result code, taken as it is: extended codes give 300.
std::uint16_t MapSqliteError(int sqlite_code);

}  // namespace VELTA::QB
