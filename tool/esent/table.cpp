/*
 * Makes the engine calls behind the typed tables that need no row type, working on raw handles and
 * key bytes. Each seek helper first selects an index and then moves the cursor, which keeps that
 * position for the read or write that follows. Set-up calls raise through Check, while the result
 * of the seek or move is returned, so finding no record is a status for the caller.
 */
#include "tool/esent/table.h"

namespace JetBlue {

JET_GRBIT ToSeekFlags(std::uint32_t condition) {
  switch (condition) {
    case Equal:
      return JET_bitSeekEQ;
    case Less:
      return JET_bitSeekLT;
    case LessOrEqual:
      return JET_bitSeekLE;
    case GreaterOrEqual:
      return JET_bitSeekGE;
    case Greater:
      return JET_bitSeekGT;
    default:
      throw Error::Exception(JET_errInvalidGrbit, kTableSource, 291,
                             "unknown WHERE condition specified");
  }
}

namespace detail {

std::shared_ptr<JetTable> OpenTable(const std::shared_ptr<JetDatabase>& database,
                                    const std::string& name, JET_GRBIT grbit) {
  JET_TABLEID id = JET_tableidNil;
  const JET_SESID session = database->session_id();
  Check(JetOpenTableA(session, database->id(), name.c_str(), nullptr, 0, grbit, &id),
        kDatabaseSource, 28, "JetOpenTable failed");
  // No JetTable owns the cursor until make_shared succeeds, so a throw in between has to close it
  // here.
  try {
    return std::make_shared<JetTable>(database, id);
  } catch (...) {
    JetCloseTable(session, id);
    throw;
  }
}

JET_ERR Update(JET_SESID session, JET_TABLEID table) {
  return Check(JetUpdate(session, table, nullptr, 0, nullptr), kTableSource, 27,
               "JetUpdate failed");
}

void CancelUpdate(JET_SESID session, JET_TABLEID table) {
  // The result is dropped because WriteRow calls this while another exception is on its way and
  // rethrows that one.
  JetPrepareUpdate(session, table, JET_prepCancel);
}

JET_ERR SeekKey(JET_SESID session, JET_TABLEID table, const char* index, std::uint32_t condition,
                const void* key, std::uint32_t size) {
  // Translated first, so an unknown condition throws before the cursor's index changes.
  const JET_GRBIT seek = ToSeekFlags(condition);
  Check(JetSetCurrentIndexA(session, table, index), kTableSource, 177,
        "cannot set the current index of a cursor");
  Check(JetMakeKey(session, table, key, size, JET_bitNewKey), kTableSource, 178,
        "cannot construct a search key");
  return JetSeek(session, table, seek | JET_bitSetIndexRange);
}

JET_ERR SeekRange(JET_SESID session, JET_TABLEID table, const char* index, std::uint64_t from,
                  std::uint64_t to) {
  Check(JetSetCurrentIndexA(session, table, index), kTableSource, 193,
        "cannot set the current index of a cursor");
  Check(JetMakeKey(session, table, &from, sizeof from, JET_bitNewKey), kTableSource, 194,
        "cannot construct a left search key");
  const JET_ERR status = JetSeek(session, table, JET_bitSeekGE);
  // Only errors stop here. For 11 to 19 over keys 10, 20, 30 the seek lands on 20 with a warning,
  // and the limit at 19 then leaves the range empty.
  if (status < 0) return status;
  Check(JetMakeKey(session, table, &to, sizeof to, JET_bitNewKey), kTableSource, 200,
        "cannot construct a right search key");
  return JetSetIndexRange(session, table, JET_bitRangeInclusive | JET_bitRangeUpperLimit);
}

JET_ERR SeekFirst(JET_SESID session, JET_TABLEID table) {
  Check(JetSetCurrentIndexA(session, table, nullptr), kTableSource, 210,
        "cannot set the current index of a cursor");
  return JetMove(session, table, JET_MoveFirst, 0);
}

}  // namespace detail

}  // namespace JetBlue
