// A transaction of one session: begun at construction, rolled back when it
// leaves scope still active, so an exception between begin and commit undoes
// the work.
#pragma once

#include "tool/esent/types.h"

namespace JetBlue {

class Transaction {
 public:
  // JetBeginTransaction ("JetBeginTransaction failed", Transaction 49); a
  // read-only transaction begins with JET_bitTransactionReadOnly.
  explicit Transaction(SessionPtr session, bool read_only = false);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // JetCommitTransaction, lazy flush when asked (Transaction 59).
  void Commit(bool lazy = false);
  // JetRollback (Transaction 65).
  void Rollback();
  // Begins again after a commit, for walks that commit in batches.
  void Begin(bool read_only = false);
  bool active() const { return active_; }

 private:
  SessionPtr session_;
  bool active_ = false;
};

}  // namespace JetBlue
