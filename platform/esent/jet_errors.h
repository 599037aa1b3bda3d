// The engine's return codes the product relies on, with the engine's own
// names and description texts (what JET_paramErrorToString answers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

using JET_ERR = std::int32_t;

inline constexpr JET_ERR JET_errSuccess = 0;
inline constexpr JET_ERR JET_wrnColumnNull = 1004;
inline constexpr JET_ERR JET_wrnBufferTruncated = 1006;
inline constexpr JET_ERR JET_wrnDatabaseAttached = 1007;
inline constexpr JET_ERR JET_wrnSeekNotEqual = 1039;
inline constexpr JET_ERR JET_errInvalidGrbit = -900;
inline constexpr JET_ERR JET_errInvalidName = -1002;
inline constexpr JET_ERR JET_errInvalidParameter = -1003;
inline constexpr JET_ERR JET_errInvalidDatabaseId = -1010;
inline constexpr JET_ERR JET_errOutOfMemory = -1011;
inline constexpr JET_ERR JET_errRecordDeleted = -1017;
inline constexpr JET_ERR JET_errOutOfFileHandles = -1020;
inline constexpr JET_ERR JET_errDiskIO = -1022;
inline constexpr JET_ERR JET_errInvalidPath = -1023;
inline constexpr JET_ERR JET_errNotInitialized = -1029;
inline constexpr JET_ERR JET_errAlreadyInitialized = -1030;
inline constexpr JET_ERR JET_errFileAccessDenied = -1032;
inline constexpr JET_ERR JET_errInvalidBufferSize = -1047;
inline constexpr JET_ERR JET_errNotInTransaction = -1054;
inline constexpr JET_ERR JET_errInstanceNameInUse = -1086;
inline constexpr JET_ERR JET_errOutOfSessions = -1101;
inline constexpr JET_ERR JET_errWriteConflict = -1102;
inline constexpr JET_ERR JET_errInvalidSesid = -1104;
inline constexpr JET_ERR JET_errTransReadOnly = -1110;
inline constexpr JET_ERR JET_errDatabaseDuplicate = -1201;
inline constexpr JET_ERR JET_errDatabaseInUse = -1202;
inline constexpr JET_ERR JET_errDatabaseNotFound = -1203;
inline constexpr JET_ERR JET_errDatabaseCorrupted = -1206;
inline constexpr JET_ERR JET_errAttachedDatabaseMismatch = -1216;
inline constexpr JET_ERR JET_errTableDuplicate = -1303;
inline constexpr JET_ERR JET_errObjectNotFound = -1305;
inline constexpr JET_ERR JET_errIndexHasPrimary = -1402;
inline constexpr JET_ERR JET_errIndexDuplicate = -1403;
inline constexpr JET_ERR JET_errIndexNotFound = -1404;
inline constexpr JET_ERR JET_errIndexInvalidDef = -1406;
inline constexpr JET_ERR JET_errNullInvalid = -1504;
inline constexpr JET_ERR JET_errColumnNotFound = -1507;
inline constexpr JET_ERR JET_errColumnDuplicate = -1508;
inline constexpr JET_ERR JET_errInvalidColumnType = -1511;
inline constexpr JET_ERR JET_errRecordNotFound = -1601;
inline constexpr JET_ERR JET_errNoCurrentRecord = -1603;
inline constexpr JET_ERR JET_errRecordPrimaryChanged = -1604;
inline constexpr JET_ERR JET_errKeyDuplicate = -1605;
inline constexpr JET_ERR JET_errAlreadyPrepared = -1607;
inline constexpr JET_ERR JET_errKeyNotMade = -1608;
inline constexpr JET_ERR JET_errUpdateNotPrepared = -1609;
inline constexpr JET_ERR JET_errDiskFull = -1808;
inline constexpr JET_ERR JET_errPermissionDenied = -1809;
inline constexpr JET_ERR JET_errFileNotFound = -1811;

namespace platform::esent {

// "JET_errKeyDuplicate, Illegal duplicate key"; nullopt for a code the engine
// does not describe.
std::optional<std::string> ErrorText(JET_ERR code);

}  // namespace platform::esent
