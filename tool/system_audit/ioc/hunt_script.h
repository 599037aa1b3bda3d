// The Lua script of a hunt document: it has the last word on every full match
// of its hunt. Scripts come from indicator documents, that is from the central
// server, so they run in a sandbox: only the base (without loading or the
// collector), string (without dump), table, math, utf8 and coroutine libraries,
// text chunks only, and limits on the instructions of one run and on the
// state's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "tool/system_audit/ioc/search_result.h"

namespace system_audit::ioc {

struct script_limits {
  // Lua instructions of one chunk run or one call of "main".
  std::uint64_t instructions = 10'000'000;
  // Bytes the state may hold.
  std::size_t memory = 32u << 20;
};

class hunt_script {
 public:
  // `lock` is the hunt's recursive lock, held by every script operation.
  explicit hunt_script(std::recursive_mutex& lock, script_limits limits = {});
  ~hunt_script();
  hunt_script(const hunt_script&) = delete;
  hunt_script& operator=(const hunt_script&) = delete;

  // Makes sure there is a script state; a failure is logged and leaves none.
  void create_lua_engine();
  // Loads and runs a script (text; a file holding text) in the state. A
  // failure is logged ("add script failed: ") and closes the state. Returns 0.
  int add_script(const std::string& text);
  int add_script_file(const std::string& path);
  // Asks the script's "main" about a matched result: false, nil or a failure
  // turn it into not_matched without terms. Other results pass unchanged.
  search_result precise_match(search_result result);

  bool has_state() const;

  // The state and its accounting (opaque).
  struct engine;

 private:
  void close_state();
  void fail(const char* what, const std::exception& e);
  int add_chunk(const std::string& chunk, bool from_file);

  std::recursive_mutex& lock_;
  script_limits limits_;
  std::unique_ptr<engine> engine_;
};

}  // namespace system_audit::ioc
