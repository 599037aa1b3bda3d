#include "tool/esent/transaction.h"

namespace JetBlue {

Transaction::Transaction(SessionPtr session, bool read_only) : session_(std::move(session)) {
  Begin(read_only);
}

Transaction::~Transaction() {
  if (!active_) return;
  try {
    Rollback();
  } catch (const std::exception&) {
    // A rollback that fails on the way out leaves the session to end it.
  }
}

void Transaction::Begin(bool read_only) {
  const JET_SESID session = session_->get();
  Check(read_only ? JetBeginTransaction2(session, JET_bitTransactionReadOnly)
                  : JetBeginTransaction(session),
        kTransactionSource, 49, "JetBeginTransaction failed");
  active_ = true;
}

void Transaction::Commit(bool lazy) {
  // A commit that fails leaves the transaction open in the engine: it stays
  // active here so that leaving the scope rolls it back.
  Check(JetCommitTransaction(session_->get(), lazy ? JET_bitCommitLazyFlush : 0),
        kTransactionSource, 59, "JetCommitTransaction failed");
  active_ = false;
}

void Transaction::Rollback() {
  active_ = false;
  Check(JetRollback(session_->get(), 0), kTransactionSource, 65, "JetRollback failed");
}

}  // namespace JetBlue
