#include "tool/esent/database.h"

#include <string>

namespace JetBlue {

JET_SESID JetDatabase::session_id() const {
  const SessionPtr session = session_.lock();
  return session ? session->get() : JET_sesidNil;
}

void JetDatabase::Close() {
  if (closed_) return;
  closed_ = true;
  const SessionPtr session = session_.lock();
  if (!session) return;
  JetCloseDatabase(session->get(), id_, 0);
  JetDetachDatabaseA(session->get(), path_.c_str());
}

DatabaseInfo JetDatabase::GetInfo() const {
  const JET_SESID session = session_id();
  auto pages = [&](std::uint32_t level, std::uint32_t line, const char* message) {
    std::uint32_t value = 0;
    Check(JetGetDatabaseInfoA(session, id_, &value, sizeof value, level), kDatabaseSource, line,
          message);
    return value;
  };
  DatabaseInfo info;
  info.page_size =
      pages(JET_DbInfoPageSize, 74, "JetGetDatabaseInfo failed: Unable to get JET_DbInfoPageSize");
  const std::uint64_t page = info.page_size;
  info.file_size = page * pages(JET_DbInfoFilesize, 76,
                                "JetGetDatabaseInfo failed: Unable to get JET_DbInfoFilesize");
  info.available =
      page * pages(JET_DbInfoSpaceAvailable, 78,
                   "JetGetDatabaseInfo failed: Unable to get JET_DbInfoSpaceAvailable");
  info.owned = page * pages(JET_DbInfoSpaceOwned, 80,
                            "JetGetDatabaseInfo failed: Unable to get JET_DbInfoSpaceOwned");
  const InstancePtr instance = instance_.lock();
  JET_API_PTR cache = 0;
  Check(JetGetSystemParameterA(instance ? instance->get() : JET_instanceNil, JET_sesidNil,
                               JET_paramCacheSize, &cache, nullptr, sizeof(std::uint32_t)),
        kDatabaseSource, 82, "JetGetSystemParameter(JET_paramCacheSize) failed");
  info.cache_size = page * static_cast<std::uint32_t>(cache);
  return info;
}

JET_SESID JetTable::session_id() const {
  const auto database = database_.lock();
  return database ? database->session_id() : JET_sesidNil;
}

JetTable::~JetTable() {
  const JET_SESID session = session_id();
  if (session != JET_sesidNil) JetCloseTable(session, id_);
}

void JetTable::PrepareUpdate(std::uint32_t prep) {
  const JET_ERR err = JetPrepareUpdate(session_id(), id_, prep);
  if (err < 0) {
    throw Error::Exception(err, kTableSource, 248,
                           "JetPrepareUpdate(" + std::to_string(prep) + ") failed");
  }
}

void JetTable::Delete() {
  Check(JetDelete(session_id(), id_), kTableSource, 93, "JetDelete failed");
}

std::uint32_t JetTable::GotoPosition() {
  const JET_SESID session = session_id();
  std::uint32_t sum = 0;
  try {
    for (std::uint32_t i = 1; i <= 64; ++i) {
      JET_RECPOS position{sizeof(JET_RECPOS), i, 0, 65};
      Check(JetGotoPosition(session, id_, &position), kTableSource, 137, "JetGotoPosition failed");
      Check(JetGetRecordPosition(session, id_, &position, sizeof position), kTableSource, 138,
            "JetGetRecordPosition failed");
      sum += position.centriesTotal;
    }
  } catch (const std::exception&) {
    // An empty table fails at the first position: the samples so far count.
  }
  return sum >> 6;
}

}  // namespace JetBlue
