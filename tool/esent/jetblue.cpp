#include "tool/esent/jetblue.h"

#include <chrono>
#include <thread>

namespace JetBlue {

Error::Error(JET_ERR code, const std::string& text)
    : std::runtime_error(text + " (" + std::to_string(code) + ")"), code_(code) {}

JET_ERR Check(JET_ERR code, const char* call) {
  if (code < 0) throw Error(code, std::string(call) + " failed");
  return code;
}

Instance::~Instance() {
  JetTerm(id_);
}

Cursor::Cursor(std::shared_ptr<Instance> instance, const std::string& database,
               const std::string& table, const std::vector<const char*>& columns)
    : instance_(std::move(instance)) {
  try {
    Check(JetBeginSessionA(instance_->id(), &session_, nullptr, nullptr), "JetBeginSession");
    Check(JetOpenDatabaseA(session_, database.c_str(), nullptr, &database_, 0), "JetOpenDatabase");
    Check(JetOpenTableA(session_, database_, table.c_str(), nullptr, 0, JET_bitTableUpdatable,
                        &table_),
          "JetOpenTable");
    for (const char* name : columns) {
      JET_COLUMNDEF definition{};
      definition.cbStruct = sizeof(definition);
      Check(JetGetColumnInfoA(session_, database_, table.c_str(), name, &definition,
                              sizeof(definition), JET_ColInfo),
            "JetGetColumnInfo");
      columns_.push_back(definition.columnid);
    }
  } catch (...) {
    if (session_ != JET_sesidNil) JetEndSession(session_, 0);
    throw;
  }
}

Cursor::~Cursor() {
  if (table_ != JET_tableidNil) JetCloseTable(session_, table_);
  if (database_ != JET_dbidNil) JetCloseDatabase(session_, database_, 0);
  JetEndSession(session_, 0);
}

bool Cursor::SeekEqual(const char* index, const std::vector<std::uint8_t>& key) {
  Check(JetSetCurrentIndexA(session_, table_, index), "JetSetCurrentIndex");
  Check(JetMakeKey(session_, table_, key.data(), static_cast<std::uint32_t>(key.size()),
                   JET_bitNewKey | (key.empty() ? JET_bitKeyDataZeroLength : 0)),
        "JetMakeKey");
  const JET_ERR found = JetSeek(session_, table_, JET_bitSeekEQ | JET_bitSetIndexRange);
  if (found == JET_errRecordNotFound) return false;
  Check(found, "JetSeek");
  return true;
}

void Cursor::RunTransaction(const std::function<void()>& work, bool read_only,
                            const char* conflict_text) {
  for (int attempt = 1;; ++attempt) {
    try {
      Check(read_only ? JetBeginTransaction2(session_, JET_bitTransactionReadOnly)
                      : JetBeginTransaction(session_),
            "JetBeginTransaction");
      try {
        work();
        Check(JetCommitTransaction(session_, 0), "JetCommitTransaction");
      } catch (...) {
        JetRollback(session_, 0);
        throw;
      }
      return;
    } catch (const Error& e) {
      if (e.code() != JET_errWriteConflict) throw;
      if (attempt >= kTransactionTries) throw Error(JET_errWriteConflict, conflict_text);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

std::uint64_t Cursor::EstimateRecords() {
  JET_RECPOS position{sizeof(JET_RECPOS), 0, 0, 0};
  Check(JetSetCurrentIndexA(session_, table_, nullptr), "JetSetCurrentIndex");
  const JET_ERR moved = JetMove(session_, table_, JET_MoveFirst, 0);
  if (moved == JET_errNoCurrentRecord) return 0;
  Check(moved, "JetMove");
  Check(JetGetRecordPosition(session_, table_, &position, sizeof(position)),
        "JetGetRecordPosition");
  return position.centriesTotal;
}

CursorCache::CursorCache(Factory factory, std::size_t capacity)
    : factory_(std::move(factory)), slots_(capacity) {}

std::unique_ptr<Cursor> CursorCache::Take() {
  const std::size_t start = static_cast<std::size_t>(usage_.fetch_add(1)) % slots_.size();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto& slot = slots_[(start + i) % slots_.size()];
    if (slot) return std::move(slot);
  }
  try {
    return factory_();
  } catch (...) {
    --usage_;
    throw;
  }
}

void CursorCache::GiveBack(std::unique_ptr<Cursor> cursor) {
  const std::int64_t now = --usage_;
  if (!cursor) return;
  const std::size_t start = static_cast<std::size_t>(now < 0 ? 0 : now) % slots_.size();
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    auto& slot = slots_[(start + i) % slots_.size()];
    if (!slot) {
      slot = std::move(cursor);
      return;
    }
  }
  // Every slot is taken: the cursor closes.
}

std::size_t CursorCache::idle() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& slot : slots_) n += slot != nullptr;
  return n;
}

}  // namespace JetBlue
