// The ESENT (JET) calls the product makes, over SQLite: instances, sessions,
// databases, transactions, tables with columns and indexes, cursors. The calls
// return the engine's codes (jet_errors.h): 0 on success, a positive warning or
// a negative error. Every text argument is the narrow ("A") form; paths are
// Windows paths on the host (platform/fs).
#pragma once

#include <cstdint>

#include "platform/base/win_types.h"
#include "platform/esent/jet_errors.h"

using JET_API_PTR = std::uintptr_t;
using JET_INSTANCE = JET_API_PTR;
using JET_SESID = JET_API_PTR;
using JET_TABLEID = JET_API_PTR;
using JET_DBID = std::uint32_t;
using JET_COLUMNID = std::uint32_t;
using JET_GRBIT = std::uint32_t;
using JET_COLTYP = std::uint32_t;

// The nil handles have all bits set instead of being zero, so a zero-initialised handle does not
// compare equal to nil. Code that tests for "no handle" must compare with these constants, not
// with 0.
inline constexpr JET_INSTANCE JET_instanceNil = ~JET_INSTANCE{0};
inline constexpr JET_SESID JET_sesidNil = ~JET_SESID{0};
inline constexpr JET_TABLEID JET_tableidNil = ~JET_TABLEID{0};
// A database id is 32 bits wide whatever the pointer size, so its nil is 0xFFFFFFFF even where the
// pointer-sized handles are 64 bits.
inline constexpr JET_DBID JET_dbidNil = 0xFFFFFFFFu;

// Column definition as the product lays it out (cbStruct 28).
struct JET_COLUMNDEF {
  std::uint32_t cbStruct;
  JET_COLUMNID columnid;
  JET_COLTYP coltyp;
  // These four 16-bit fields fill 8 bytes together, which puts cbMax at offset 20 with no padding.
  std::uint16_t wCountry;
  std::uint16_t langid;
  std::uint16_t cp;
  std::uint16_t wCollate;
  std::uint32_t cbMax;
  JET_GRBIT grbit;
};
// Three 4-byte fields, four 2-byte fields and two more 4-byte fields give 12 + 8 + 8 = 28. The
// check catches a change of size, but not two fields of equal width trading places.
static_assert(sizeof(JET_COLUMNDEF) == 28);

// Record position (cbStruct 16).
struct JET_RECPOS {
  std::uint32_t cbStruct;
  // Position is a fraction, centriesLT over centriesTotal: 25 of 100 means about a quarter of the
  // way through the index. ESENT treats these counts as estimates, so they do not suit exact row
  // numbers.
  std::uint32_t centriesLT;
  std::uint32_t centriesInRange;
  std::uint32_t centriesTotal;
};
static_assert(sizeof(JET_RECPOS) == 16);

struct JET_SETINFO {
  std::uint32_t cbStruct;
  // Byte offset into a long value, for writing it in pieces. itagSequence picks one value of a
  // multi-valued column, and ESENT counts those from 1.
  std::uint32_t ibLongValue;
  std::uint32_t itagSequence;
};

struct JET_RETINFO {
  std::uint32_t cbStruct;
  std::uint32_t ibLongValue;
  std::uint32_t itagSequence;
  JET_COLUMNID columnidNextTagged;
};

using JET_PFNSTATUS = JET_ERR (*)(JET_SESID, std::uint32_t snp, std::uint32_t snt, void* data);
// Left incomplete, so code that sees only this declaration can pass a pointer to JetCompactA but
// cannot build an object.
struct JET_CONVERT_A;

// System parameters.
inline constexpr std::uint32_t JET_paramSystemPath = 0;
// Parameters holding text, such as the paths, travel in the text argument of
// JetSetSystemParameterA; numeric ones, such as the session limit, travel in value.
inline constexpr std::uint32_t JET_paramTempPath = 1;
inline constexpr std::uint32_t JET_paramLogFilePath = 2;
inline constexpr std::uint32_t JET_paramMaxSessions = 5;
inline constexpr std::uint32_t JET_paramCircularLog = 17;
// ESENT counts cache sizes in database pages, not bytes: 1000 pages of 4096 bytes are 4,096,000
// bytes.
inline constexpr std::uint32_t JET_paramCacheSizeMax = 23;
inline constexpr std::uint32_t JET_paramCheckpointDepthMax = 24;
inline constexpr std::uint32_t JET_paramRecovery = 34;
inline constexpr std::uint32_t JET_paramEnableOnlineDefrag = 35;
inline constexpr std::uint32_t JET_paramCacheSize = 41;
inline constexpr std::uint32_t JET_paramDisablePerfmon = 107;
inline constexpr std::uint32_t JET_paramEventLoggingLevel = 51;
// Read through JetGetSystemParameterA, with the error code passed in through value and its
// description returned in text. This makes value an input as well as an output.
inline constexpr std::uint32_t JET_paramErrorToString = 70;
inline constexpr std::uint32_t JET_paramCreatePathIfNotExist = 100;
inline constexpr std::uint32_t JET_paramMaxInstances = 104;
inline constexpr std::uint32_t JET_paramEnableFileCache = 126;
inline constexpr std::uint32_t JET_paramEnableViewCache = 127;

// Database grbits and information levels.
inline constexpr JET_GRBIT JET_bitDbReadOnly = 0x1;
// Information levels are plain numbers, not bits, and must not be combined. The level decides what
// JetGetDatabaseInfoA writes to its untyped result, so the buffer's type and size have to match
// it.
inline constexpr std::uint32_t JET_DbInfoFilesize = 10;
inline constexpr std::uint32_t JET_DbInfoSpaceOwned = 11;
inline constexpr std::uint32_t JET_DbInfoSpaceAvailable = 12;
inline constexpr std::uint32_t JET_DbInfoPageSize = 17;
inline constexpr JET_GRBIT JET_bitCompactStats = 0x20;
inline constexpr JET_GRBIT JET_bitCompactRepair = 0x40;

// Transactions.
inline constexpr JET_GRBIT JET_bitTransactionReadOnly = 0x1;
// The value 0x1 also means read-only at begin and roll back all levels at rollback. Every grbit is
// the same integer type, so the compiler will not notice a flag given to the wrong call.
inline constexpr JET_GRBIT JET_bitCommitLazyFlush = 0x1;
// ESENT transactions nest, and a rollback without this flag undoes one level: with three open, two
// remain.
inline constexpr JET_GRBIT JET_bitRollbackAll = 0x1;

// Tables, columns and indexes.
inline constexpr JET_GRBIT JET_bitTableDenyWrite = 0x1;
inline constexpr JET_GRBIT JET_bitTableDenyRead = 0x2;
inline constexpr JET_GRBIT JET_bitTableReadOnly = 0x4;
inline constexpr JET_GRBIT JET_bitTableUpdatable = 0x8;
// Column types are codes, not bits, and the sequence jumps from 5 to 9.
inline constexpr JET_COLTYP JET_coltypBit = 1;
inline constexpr JET_COLTYP JET_coltypUnsignedByte = 2;
inline constexpr JET_COLTYP JET_coltypShort = 3;
inline constexpr JET_COLTYP JET_coltypLong = 4;
inline constexpr JET_COLTYP JET_coltypCurrency = 5;
inline constexpr JET_COLTYP JET_coltypBinary = 9;
inline constexpr JET_COLTYP JET_coltypText = 10;
// In ESENT the plain binary and text types hold at most 255 bytes; larger values need the long
// variants.
inline constexpr JET_COLTYP JET_coltypLongBinary = 11;
inline constexpr JET_COLTYP JET_coltypLongText = 12;
// Column flags combine by OR: fixed, not null and autoincrement together give 0x1 | 0x4 | 0x10 =
// 0x15.
inline constexpr JET_GRBIT JET_bitColumnFixed = 0x1;
inline constexpr JET_GRBIT JET_bitColumnTagged = 0x2;
inline constexpr JET_GRBIT JET_bitColumnNotNULL = 0x4;
inline constexpr JET_GRBIT JET_bitColumnAutoincrement = 0x10;
inline constexpr JET_GRBIT JET_bitIndexUnique = 0x1;
inline constexpr JET_GRBIT JET_bitIndexPrimary = 0x2;
inline constexpr std::uint32_t JET_ColInfo = 0;

// Keys, seeks, ranges and moves.
inline constexpr JET_GRBIT JET_bitNewKey = 0x1;
inline constexpr JET_GRBIT JET_bitNormalizedKey = 0x8;
// Distinguishes an empty value from NULL, since a size of 0 alone makes a NULL key segment.
inline constexpr JET_GRBIT JET_bitKeyDataZeroLength = 0x10;
inline constexpr JET_GRBIT JET_bitSeekEQ = 0x1;
inline constexpr JET_GRBIT JET_bitSeekLT = 0x2;
inline constexpr JET_GRBIT JET_bitSeekLE = 0x4;
// With keys 10, 20 and 30, seeking 15 with GE lands on 20 and reports JET_wrnSeekNotEqual, a
// positive code, while EQ reports JET_errRecordNotFound. Callers that treat any nonzero code as
// failure would reject the first case.
inline constexpr JET_GRBIT JET_bitSeekGE = 0x8;
inline constexpr JET_GRBIT JET_bitSeekGT = 0x10;
inline constexpr JET_GRBIT JET_bitSetIndexRange = 0x20;
inline constexpr JET_GRBIT JET_bitRangeInclusive = 0x1;
// Sets the end of the range for forward moves; without it the limit applies to backward moves.
inline constexpr JET_GRBIT JET_bitRangeUpperLimit = 0x2;
inline constexpr JET_GRBIT JET_bitRangeInstantDuration = 0x4;
inline constexpr JET_GRBIT JET_bitRangeRemove = 0x8;
// Becomes -2147483648. This and JET_MoveLast are the two extremes of the rows argument and act as
// markers, while other values are relative distances, so -1 and 1 are simply one row back or
// forward.
inline constexpr std::int32_t JET_MoveFirst = static_cast<std::int32_t>(0x80000000u);
inline constexpr std::int32_t JET_MovePrevious = -1;
inline constexpr std::int32_t JET_MoveNext = 1;
inline constexpr std::int32_t JET_MoveLast = 0x7FFFFFFF;

// Updates and retrieval.
inline constexpr std::uint32_t JET_prepInsert = 0;
inline constexpr std::uint32_t JET_prepReplace = 2;
inline constexpr std::uint32_t JET_prepCancel = 3;
// A size of 0 would otherwise set the column to NULL; this flag stores an empty value.
inline constexpr JET_GRBIT JET_bitSetZeroLength = 0x20;
// Reads from the update being prepared instead of the stored record, for example to learn an
// autoincrement value before JetUpdate.
inline constexpr JET_GRBIT JET_bitRetrieveCopy = 0x1;

// System.
JET_ERR JetSetSystemParameterA(JET_INSTANCE* instance, JET_SESID sesid, std::uint32_t paramid,
                               JET_API_PTR value, const char* text);
JET_ERR JetGetSystemParameterA(JET_INSTANCE instance, JET_SESID sesid, std::uint32_t paramid,
                               JET_API_PTR* value, char* text, std::uint32_t text_size);
// Startup runs in order: create the instance, set its parameters, call JetInit, then begin
// sessions.
JET_ERR JetCreateInstanceA(JET_INSTANCE* instance, const char* name);
JET_ERR JetInit(JET_INSTANCE* instance);
JET_ERR JetTerm(JET_INSTANCE instance);

// Sessions and databases.
JET_ERR JetBeginSessionA(JET_INSTANCE instance, JET_SESID* sesid, const char* user,
                         const char* password);
JET_ERR JetEndSession(JET_SESID sesid, JET_GRBIT grbit);
JET_ERR JetCreateDatabaseA(JET_SESID sesid, const char* path, const char* connect, JET_DBID* dbid,
                           JET_GRBIT grbit);
// A database is attached before it is opened, and closed before it is detached. Attaching again
// can give JET_wrnDatabaseAttached, which is a warning.
JET_ERR JetAttachDatabaseA(JET_SESID sesid, const char* path, JET_GRBIT grbit);
JET_ERR JetOpenDatabaseA(JET_SESID sesid, const char* path, const char* connect, JET_DBID* dbid,
                         JET_GRBIT grbit);
JET_ERR JetCloseDatabase(JET_SESID sesid, JET_DBID dbid, JET_GRBIT grbit);
JET_ERR JetDetachDatabaseA(JET_SESID sesid, const char* path);
JET_ERR JetCompactA(JET_SESID sesid, const char* source, const char* destination,
                    JET_PFNSTATUS status, JET_CONVERT_A* convert, JET_GRBIT grbit);
JET_ERR JetGetDatabaseInfoA(JET_SESID sesid, JET_DBID dbid, void* result, std::uint32_t size,
                            std::uint32_t info_level);

// Transactions.
JET_ERR JetBeginTransaction(JET_SESID sesid);
JET_ERR JetBeginTransaction2(JET_SESID sesid, JET_GRBIT grbit);
JET_ERR JetCommitTransaction(JET_SESID sesid, JET_GRBIT grbit);
JET_ERR JetRollback(JET_SESID sesid, JET_GRBIT grbit);

// Schema.
JET_ERR JetCreateTableA(JET_SESID sesid, JET_DBID dbid, const char* name, std::uint32_t pages,
                        std::uint32_t density, JET_TABLEID* tableid);
JET_ERR JetAddColumnA(JET_SESID sesid, JET_TABLEID tableid, const char* name,
                      const JET_COLUMNDEF* definition, const void* default_value,
                      std::uint32_t default_size, JET_COLUMNID* columnid);
// The key is a list of column names, each led by + or - for direction and ended by a null, with
// one more null closing the list. key_size counts them all: "+id" takes 3 + 1 + 1 = 5 bytes.
JET_ERR JetCreateIndexA(JET_SESID sesid, JET_TABLEID tableid, const char* name, JET_GRBIT grbit,
                        const char* key, std::uint32_t key_size, std::uint32_t density);
JET_ERR JetOpenTableA(JET_SESID sesid, JET_DBID dbid, const char* name, const void* parameters,
                      std::uint32_t parameters_size, JET_GRBIT grbit, JET_TABLEID* tableid);
JET_ERR JetCloseTable(JET_SESID sesid, JET_TABLEID tableid);
JET_ERR JetGetColumnInfoA(JET_SESID sesid, JET_DBID dbid, const char* table, const char* column,
                          void* result, std::uint32_t size, std::uint32_t info_level);

// Cursors.
JET_ERR JetSetCurrentIndexA(JET_SESID sesid, JET_TABLEID tableid, const char* index);
// Call once per key column in index order, with JET_bitNewKey on the first, before JetSeek or
// JetSetIndexRange uses the key.
JET_ERR JetMakeKey(JET_SESID sesid, JET_TABLEID tableid, const void* data, std::uint32_t size,
                   JET_GRBIT grbit);
JET_ERR JetSeek(JET_SESID sesid, JET_TABLEID tableid, JET_GRBIT grbit);
JET_ERR JetSetIndexRange(JET_SESID sesid, JET_TABLEID tableid, JET_GRBIT grbit);
JET_ERR JetMove(JET_SESID sesid, JET_TABLEID tableid, std::int32_t rows, JET_GRBIT grbit);
JET_ERR JetGotoPosition(JET_SESID sesid, JET_TABLEID tableid, JET_RECPOS* position);
JET_ERR JetGetRecordPosition(JET_SESID sesid, JET_TABLEID tableid, JET_RECPOS* position,
                             std::uint32_t size);
// Starts an insert or replace; JetSetColumn fills it, and JetUpdate stores it or JET_prepCancel
// drops it.
JET_ERR JetPrepareUpdate(JET_SESID sesid, JET_TABLEID tableid, std::uint32_t prep);
JET_ERR JetSetColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, const void* data,
                     std::uint32_t size, JET_GRBIT grbit, JET_SETINFO* setinfo);
// actual_size reports the full length even when the data is cut: a 100-byte value read into 40
// bytes gives 100 and JET_wrnBufferTruncated. A NULL column gives JET_wrnColumnNull, so a check
// for negative codes alone misses both.
JET_ERR JetRetrieveColumn(JET_SESID sesid, JET_TABLEID tableid, JET_COLUMNID columnid, void* data,
                          std::uint32_t size, std::uint32_t* actual_size, JET_GRBIT grbit,
                          JET_RETINFO* retinfo);
JET_ERR JetUpdate(JET_SESID sesid, JET_TABLEID tableid, void* bookmark, std::uint32_t size,
                  std::uint32_t* actual_size);
JET_ERR JetDelete(JET_SESID sesid, JET_TABLEID tableid);
