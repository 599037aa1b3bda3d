// Test control of the JET substitute: make a call fail, hold a database's
// write lock from another connection, swap a recorded signature, dump a
// database. Linked into tests and host programs only.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/esent/jet.h"

namespace platform::esent::test {

// The next call of the named function ("JetSeek", "JetUpdate", ...) returns
// `code` without doing anything.
void FailNextCall(std::string_view function, JET_ERR code);
// The same for the `nth` call of the function from now on (1: the next); the
// calls before it work as usual.
void FailNthCall(std::string_view function, int nth, JET_ERR code);
// Runs `hook` at the start of the `nth` call of the named function from now
// on, before that call does anything, as work of another cursor between two
// calls would; the hook may call the API itself. It runs once.
void BeforeNthCall(std::string_view function, int nth, std::function<void()> hook);
// Forgets every injected failure and hook.
void ClearInjectedFailures();

// How long a write waits for SQLite's write lock before JET_errWriteConflict
// (2000 ms by default); applies to sessions begun afterwards.
void SetWriteLockTimeout(std::chrono::milliseconds timeout);

// Holds a database's write lock from a connection of its own, as another
// writer would, from the constructor's return until the destructor releases
// it (a hold of its own length would end before a slow caller got to write).
class WriteLockHolder {
 public:
  explicit WriteLockHolder(const std::string& windows_path);
  ~WriteLockHolder();
  WriteLockHolder(const WriteLockHolder&) = delete;
  WriteLockHolder& operator=(const WriteLockHolder&) = delete;
  bool holding() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Replaces the signature recorded for `database` (a Windows path) in the
// instance's edb.chk with a different one, as if the file had been swapped.
bool SwapSignature(JET_INSTANCE instance, const std::string& database);

// The database's tables as JSON: {"<table>":[{"<column>":value,...},...],...},
// rows in clustered order, integers as numbers, text as strings, binary as
// hex strings, NULL as null.
std::string DumpDatabaseJson(const std::string& windows_path);

}  // namespace platform::esent::test
