/*
 * Runs the Lua script of a hunt and lets its global `main` accept or reject a full match.
 * create_lua_engine builds the state, add_chunk compiles and runs script text in it so that `main`
 * gets defined, and precise_match hands the matched terms to `main` as an Events object. The
 * allocator, the count hook and the wrappers around pattern functions and table.move all draw on
 * one budget in the engine, which StartRun refills before each run. An error while creating the
 * state or adding a script closes the state; an error in `main` only rejects the match at hand.
 */
#include "tool/system_audit/ioc/hunt_script.h"

// Lua is linked as its C++ build: its errors unwind as C++ exceptions, so the
// destructors of the bindings' locals run when a script raises.
#include <lua.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <sstream>
#include <stdexcept>
#include <variant>
#include <vector>

#include "platform/base/text.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/logger.h"

namespace system_audit::ioc {

namespace {

// Instructions between two calls of CountHook. The budget is compared only there, so Lua code can
// run up to 999 instructions past the point where it is used up.
constexpr int kHookInterval = 1000;
constexpr std::size_t kPrintLimit = 4096;
// A pattern search may cost this many steps per instruction left in the budget.
constexpr double kPatternStepsPerInstruction = 10.0;
// Every this many bytes allocated cost one instruction: C functions that build
// large strings in a loop run out of budget like Lua code does.
constexpr std::size_t kBytesPerInstruction = 64;

// Each name serves twice: as the registry key of the metatable that luaL_checkudata compares, and
// as the global under which scripts see the method table.
constexpr char kEventClass[] = "Event";
constexpr char kEventsClass[] = "Events";

// Payload of an Event userdata. Its shared pointer keeps the term alive while the script holds the
// Event, even after the Events it came from is collected.
struct event_box {
  std::shared_ptr<term> item;
};

struct events_box {
  std::vector<std::shared_ptr<term>> items;
};

}  // namespace

// Its address is the allocator's user data, so it must stay in place until lua_close has returned.
// `used` never exceeds `memory_limit`, which keeps their difference in Allocate from wrapping.
// `budget` is signed because a single charge may take it below zero.
struct hunt_script::engine {
  lua_State* state = nullptr;
  std::size_t used = 0;
  std::size_t memory_limit = 0;
  std::uint64_t instruction_limit = 0;
  std::int64_t budget = 0;
};

namespace {

// The state's allocator: refuses to grow beyond the memory limit.
void* Allocate(void* ud, void* ptr, std::size_t osize, std::size_t nsize) {
  auto* e = static_cast<hunt_script::engine*>(ud);
  // For a new block Lua passes an object type in `osize`, not a size, so it must not be counted.
  const std::size_t old = ptr != nullptr ? osize : 0;
  if (nsize == 0) {
    std::free(ptr);
    e->used -= old;
    return nullptr;
  }
  if (nsize > old) {
    // Comparing the growth with what is left avoids the overflow that adding it to `used` could
    // cause. Returning null makes Lua collect garbage and retry, then raise a memory error.
    if (nsize - old > e->memory_limit - e->used) return nullptr;
    // Only growth is charged, rounded down: going from 100 to 400 bytes costs 300 / 64 = 4
    // instructions, and growth below 64 bytes costs none.
    e->budget -= static_cast<std::int64_t>((nsize - old) / kBytesPerInstruction);
  }
  void* grown = std::realloc(ptr, nsize);
  if (grown == nullptr) return nullptr;
  // Updated only after realloc succeeded; on failure the old block still exists and stays counted.
  e->used = e->used - old + nsize;
  return grown;
}

// Coroutines share the allocator of their state, so this finds the same engine from any of its
// threads.
hunt_script::engine* EngineOf(lua_State* L) {
  void* ud = nullptr;
  lua_getallocf(L, &ud);
  return static_cast<hunt_script::engine*>(ud);
}

// Counts instructions against the run's budget. Once it is spent every later
// instruction raises, so a script cannot go on by catching the error.
void CountHook(lua_State* L, lua_Debug*) {
  auto* e = EngineOf(L);
  e->budget -= lua_gethookcount(L);
  if (e->budget <= 0) {
    lua_sethook(L, CountHook, LUA_MASKCOUNT, 1);
    luaL_error(L, "instruction limit exceeded");
  }
}

// Gives the next run a full budget. The hook has to be set again as well, because a run that spent
// its budget leaves it firing on each instruction.
void StartRun(hunt_script::engine& e) {
  e.budget = static_cast<std::int64_t>(e.instruction_limit);
  lua_sethook(e.state, CountHook, LUA_MASKCOUNT, kHookInterval);
}

// Lua calls this for an error outside a protected call and aborts the process if it returns.
// Throwing instead brings the error to the catch blocks of the hunt_script methods.
[[noreturn]] int Panic(lua_State* L) {
  const char* text = lua_tostring(L, -1);
  throw std::runtime_error(text != nullptr ? text : "unprotected error in the script state");
}

// The text of the error on top of the stack.
std::string ErrorText(lua_State* L) {
  if (lua_gettop(L) == 0) return "missing error";
  // Strings and numbers have a text; an error raised with a table, for example, falls through to
  // "(error object is a table value)".
  if (const char* text = lua_tostring(L, -1)) return text;
  return std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
}

std::string Narrow(const std::wstring& text) {
  return platform::WideToAnsi(text);
}

// Raises a Lua error unless argument 1 is an Event that still holds its term. The reference stays
// good while the userdata is on the stack and has not been collected.
term& CheckEvent(lua_State* L) {
  auto* box = static_cast<event_box*>(luaL_checkudata(L, 1, kEventClass));
  if (!box->item) luaL_error(L, "Event is no longer valid");
  return *box->item;
}

events_box& CheckEvents(lua_State* L) {
  return *static_cast<events_box*>(luaL_checkudata(L, 1, kEventsClass));
}

void PushEvent(lua_State* L, std::shared_ptr<term> item) {
  void* memory = lua_newuserdatauv(L, sizeof(event_box), 0);
  // The box is constructed before it gets its metatable, so __gc can never meet raw memory.
  new (memory) event_box{std::move(item)};
  luaL_setmetatable(L, kEventClass);
}

// A bound function: C++ errors become Lua errors with their text.
template <int (*F)(lua_State*)>
int Bound(lua_State* L) {
  // The text is copied so that the Lua error is raised after the handler has ended. Lua's own
  // errors are not std::exception and pass through the catch untouched. The "%s" keeps percent
  // signs in the text from being read as formats.
  std::string error;
  try {
    return F(L);
  } catch (const std::exception& e) {
    error = e.what();
  }
  return luaL_error(L, "%s", error.c_str());
}

int EventName(lua_State* L) {
  const std::string name = Narrow(CheckEvent(L).name());
  lua_pushlstring(L, name.data(), name.size());
  return 1;
}

int EventExists(lua_State* L) {
  term& item = CheckEvent(L);
  const std::wstring path = platform::AnsiToWide(luaL_checkstring(L, 2));
  lua_pushboolean(L, item.exists(path) ? 1 : 0);
  return 1;
}

// Returns nil for a path the item lacks and a string otherwise, numbers included, so a script has
// to use tonumber before it compares magnitudes.
int EventAttribute(lua_State* L) {
  term& item = CheckEvent(L);
  const std::wstring path = platform::AnsiToWide(luaL_checkstring(L, 2));
  if (!item.exists(path)) {
    lua_pushnil(L);
    return 1;
  }
  const term_value value = item.attribute(path);
  std::string text;
  switch (value.index()) {
    case uint16_value:
      text = std::to_string(std::get<uint16_value>(value));
      break;
    case uint32_value:
      text = std::to_string(std::get<uint32_value>(value));
      break;
    case int64_value:
      text = std::to_string(std::get<int64_value>(value));
      break;
    case uint64_value:
      // Written as signed, like Lua's own integers: 18446744073709551615 reads as "-1".
      text = std::to_string(static_cast<std::int64_t>(std::get<uint64_value>(value)));
      break;
    case text_value:
      text = Narrow(std::get<text_value>(value));
      break;
    default:
      break;  // a list of texts reads as the empty text
  }
  lua_pushlstring(L, text.data(), text.size());
  return 1;
}

int EventCollect(lua_State* L) {
  auto* box = static_cast<event_box*>(luaL_checkudata(L, 1, kEventClass));
  // Emptied rather than destroyed: Lua frees the memory itself, and an Event used after its
  // finalizer is then caught by the null check in CheckEvent.
  box->item.reset();
  return 0;
}

int EventsSize(lua_State* L) {
  lua_pushinteger(L, static_cast<lua_Integer>(CheckEvents(L).items.size()));
  return 1;
}

int EventsEvent(lua_State* L) {
  events_box& events = CheckEvents(L);
  const lua_Integer i = luaL_checkinteger(L, 2);
  // Indexes start at 0, unlike Lua's tables: with three items 0, 1 and 2 are valid, and with none
  // every index raises. The negative test must come first, as the cast would make such an index
  // huge.
  if (i < 0 || static_cast<std::size_t>(i) >= events.items.size()) {
    return luaL_error(L, "event index %I is outside 0..%I", i,
                      static_cast<lua_Integer>(events.items.size()) - 1);
  }
  PushEvent(L, events.items[static_cast<std::size_t>(i)]);
  return 1;
}

int EventsCollect(lua_State* L) {
  auto* box = static_cast<events_box*>(luaL_checkudata(L, 1, kEventsClass));
  // Swapping with an empty vector releases the buffer too, which clear() would not, and no
  // destructor runs on this box later.
  std::vector<std::shared_ptr<term>>().swap(box->items);
  return 0;
}

// print: the arguments' texts joined, logged at debug level, cut at 4 KiB.
int Print(lua_State* L) {
  std::string text;
  const int n = lua_gettop(L);
  // Stops at the first argument that finds the text full; a single long argument can still
  // overshoot, hence the cut after the loop. Nothing separates the parts: print("a", 1) logs "a1".
  for (int i = 1; i <= n && text.size() < kPrintLimit; ++i) {
    switch (lua_type(L, i)) {
      case LUA_TSTRING:
      case LUA_TNUMBER: {
        lua_pushvalue(L, i);  // converting a number changes the copy only
        std::size_t size = 0;
        const char* part = lua_tolstring(L, -1, &size);
        text.append(part, size);
        lua_pop(L, 1);
        break;
      }
      case LUA_TBOOLEAN:
        text += lua_toboolean(L, i) ? "true" : "false";
        break;
      case LUA_TNIL:
        text += "nil";
        break;
      default:
        break;
    }
  }
  if (text.size() > kPrintLimit) text.resize(kPrintLimit);
  logger().stream(500) << text;
  return 0;
}

// The cost of a Lua pattern search: the subject's length to the power of the
// pattern's quantifiers plus one, times the pattern's length. The matcher
// backtracks in C, where the instruction count does not reach, so a search the
// budget cannot pay for is refused before it starts.
double PatternCost(std::string_view pattern, std::size_t subject) {
  int quantifiers = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // An escaped character is skipped, so "%*" counts as a literal star. %b and %f scan the
    // subject on their own and count like a quantifier.
    if (c == '%') {
      if (i + 1 < pattern.size() && (pattern[i + 1] == 'b' || pattern[i + 1] == 'f')) ++quantifiers;
      ++i;
    } else if (c == '[') {
      // Skips the whole set, since the quantifier signs inside it are plain members.
      ++i;
      if (i < pattern.size() && pattern[i] == '^') ++i;
      if (i < pattern.size()) ++i;  // a leading ']' is a member
      while (i < pattern.size() && pattern[i] != ']') i += pattern[i] == '%' ? 2 : 1;
    } else if (c == '*' || c == '+' || c == '-' || c == '?') {
      ++quantifiers;
    }
  }
  // For a 99-byte subject and the pattern "a.-b" the base is 100 and there is one quantifier: 100
  // * 100 * (4 + 1) = 50000 steps, or 5000 instructions.
  double cost = static_cast<double>(subject) + 1;
  const double base = cost;
  for (int q = 0; q < quantifiers && cost < 1e18; ++q) cost *= base;
  return cost * (static_cast<double>(pattern.size()) + 1);
}

int PatternFunction(lua_State* L) {
  std::size_t subject = 0;
  luaL_checklstring(L, 1, &subject);
  std::size_t size = 0;
  const char* pattern = luaL_checklstring(L, 2, &size);
  auto* e = EngineOf(L);
  const double cost = PatternCost(std::string_view(pattern, size), subject);
  // Compared as doubles before the cast below, because the cost may be far beyond an int64; past
  // this check it is bounded by the budget. A spent budget refuses any search.
  if (cost > static_cast<double>(e->budget) * kPatternStepsPerInstruction) {
    return luaL_error(L, "pattern search too costly for the instruction limit");
  }
  e->budget -= static_cast<std::int64_t>(cost / kPatternStepsPerInstruction);
  // Upvalue 1 is the library's own function. It goes below the arguments, so the call passes them
  // all on and returns all its results.
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// table.move walks its whole range in C: each element costs an instruction.
int TableMove(lua_State* L) {
  const lua_Integer first = luaL_checkinteger(L, 2);
  const lua_Integer last = luaL_checkinteger(L, 3);
  auto* e = EngineOf(L);
  if (last >= first) {
    // Unsigned, because the signed difference of two script-chosen integers can overflow. A move
    // of 3..7 counts 5 elements.
    const auto count = static_cast<std::uint64_t>(last) - static_cast<std::uint64_t>(first) + 1;
    // A negative budget is raised to 0 first; cast directly it would become a huge allowance.
    if (count > static_cast<std::uint64_t>(std::max<std::int64_t>(e->budget, 0))) {
      return luaL_error(L, "instruction limit exceeded");
    }
    e->budget -= static_cast<std::int64_t>(count);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
  return lua_gettop(L);
}

// Wraps string[name] with the pattern cost check.
void GuardPatternFunction(lua_State* L, const char* name) {
  lua_getfield(L, -1, name);
  lua_pushcclosure(L, PatternFunction, 1);
  lua_setfield(L, -2, name);
}

void NewClass(lua_State* L, const char* name, const luaL_Reg* methods, lua_CFunction collect) {
  // Builds the metatable that luaL_setmetatable later finds by name. The method table is both the
  // global and __index, while __gc sits in the metatable alone, out of reach of the class table.
  luaL_newmetatable(L, name);
  lua_newtable(L);
  luaL_setfuncs(L, methods, 0);
  lua_pushvalue(L, -1);
  lua_setglobal(L, name);  // the class table scripts see
  lua_setfield(L, -2, "__index");
  lua_pushcfunction(L, collect);
  lua_setfield(L, -2, "__gc");
  // Scripts can neither read nor replace the metatable, so never reach __gc.
  lua_pushboolean(L, 0);
  lua_setfield(L, -2, "__metatable");
  lua_pop(L, 1);
}

// Runs under lua_pcall, so that running out of memory here comes back as a status.
int OpenSandbox(lua_State* L) {
  const struct {
    const char* name;
    lua_CFunction open;
  } libraries[] = {{LUA_GNAME, luaopen_base},       {LUA_STRLIBNAME, luaopen_string},
                   {LUA_TABLIBNAME, luaopen_table}, {LUA_MATHLIBNAME, luaopen_math},
                   {LUA_UTF8LIBNAME, luaopen_utf8}, {LUA_COLIBNAME, luaopen_coroutine}};
  for (const auto& library : libraries) {
    luaL_requiref(L, library.name, library.open, 1);
    lua_pop(L, 1);
  }
  // The base library has just defined most of these, so they can only be removed after the loop
  // above.
  for (const char* name : {"dofile", "loadfile", "load", "require", "collectgarbage"}) {
    lua_pushnil(L);
    lua_setglobal(L, name);
  }
  lua_getglobal(L, LUA_STRLIBNAME);
  lua_pushnil(L);
  lua_setfield(L, -2, "dump");
  for (const char* name : {"find", "match", "gmatch", "gsub"}) GuardPatternFunction(L, name);
  lua_pop(L, 1);
  lua_getglobal(L, LUA_TABLIBNAME);
  lua_getfield(L, -1, "move");
  lua_pushcclosure(L, TableMove, 1);
  lua_setfield(L, -2, "move");
  lua_pop(L, 1);

  lua_pushcfunction(L, Print);
  lua_setglobal(L, "print");
  static const luaL_Reg event_methods[] = {{"name", Bound<EventName>},
                                           {"attribute", Bound<EventAttribute>},
                                           {"exists", Bound<EventExists>},
                                           {nullptr, nullptr}};
  static const luaL_Reg events_methods[] = {
      {"size", EventsSize}, {"event", EventsEvent}, {nullptr, nullptr}};
  NewClass(L, kEventClass, event_methods, EventCollect);
  NewClass(L, kEventsClass, events_methods, EventsCollect);
  return 0;
}

// Calls main(events, nil) with the matched terms; leaves its result.
int CallMain(lua_State* L) {
  // Points at the terms of precise_match's result, which outlive the protected call.
  const auto* terms = static_cast<const std::vector<std::shared_ptr<term>>*>(lua_touserdata(L, 1));
  lua_settop(L, 0);
  // If no script defined `main` this pushes nil, and the call below raises, which rejects the
  // match.
  lua_getglobal(L, "main");
  void* memory = lua_newuserdatauv(L, sizeof(events_box), 0);
  // The script gets its own copy of the list, sharing the terms.
  new (memory) events_box{*terms};
  luaL_setmetatable(L, kEventsClass);
  lua_pushnil(L);
  lua_call(L, 2, 1);
  return 1;
}

// "\r\n===== Stack =====\r\n" and "@i = value\r\n" per slot. Values are read
// without metamethods, so writing the dump runs no script code.
std::string StackDump(lua_State* L) {
  std::ostringstream out;
  out << "\r\n===== Stack =====\r\n";
  const int top = lua_gettop(L);
  for (int i = 1; i <= top; ++i) {
    out << "@" << i << " = ";
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", lua_topointer(L, i));
    switch (lua_type(L, i)) {
      case LUA_TNIL:
        out << "nil";
        break;
      case LUA_TBOOLEAN:
        out << (lua_toboolean(L, i) ? "true" : "false");
        break;
      case LUA_TNUMBER:
        out << lua_tonumber(L, i);
        break;
      case LUA_TSTRING: {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, i, &size);
        out << '"' << std::string_view(text, size) << '"';
        break;
      }
      case LUA_TTABLE:
        out << "table: table: " << pointer;
        break;
      case LUA_TFUNCTION:
        out << "function: function: " << pointer;
        break;
      case LUA_TUSERDATA:
        out << "userdata: userdata: " << pointer;
        break;
      case LUA_TTHREAD:
        out << "thread: thread: " << pointer;
        break;
      case LUA_TLIGHTUSERDATA:
        out << "lightuserdata: userdata: " << pointer;
        break;
      default:
        out << "unknown";
        break;
    }
    out << "\r\n";
  }
  return out.str();
}

}  // namespace

hunt_script::hunt_script(std::recursive_mutex& lock, script_limits limits)
    : lock_(lock), limits_(limits) {}

hunt_script::~hunt_script() {
  std::lock_guard guard(lock_);
  close_state();
}

bool hunt_script::has_state() const {
  std::lock_guard guard(lock_);
  return engine_ != nullptr;
}

// Expects the caller to hold the lock. lua_close frees through Allocate, so the engine must go
// after it. The state is null when lua_newstate failed.
void hunt_script::close_state() {
  if (!engine_) return;
  if (engine_->state != nullptr) lua_close(engine_->state);
  engine_.reset();
}

void hunt_script::fail(const char* what, const std::exception& e) {
  logger().stream(200) << what << e.what();
  // The dump has to precede close_state, while the error is still on the stack. Closing also drops
  // what earlier scripts defined, since all share one state.
  if (engine_ && engine_->state != nullptr) logger().stream(200) << StackDump(engine_->state);
  close_state();
}

void hunt_script::create_lua_engine() {
  std::lock_guard guard(lock_);
  if (engine_) return;
  try {
    engine_ = std::make_unique<engine>();
    // The limits must be in place before lua_newstate, which already allocates through them.
    engine_->memory_limit = limits_.memory;
    engine_->instruction_limit = limits_.instructions;
    engine_->budget = static_cast<std::int64_t>(limits_.instructions);
    engine_->state = lua_newstate(Allocate, engine_.get());
    if (engine_->state == nullptr) throw std::bad_alloc();
    lua_atpanic(engine_->state, Panic);
    lua_pushcfunction(engine_->state, OpenSandbox);
    if (lua_pcall(engine_->state, 0, 0, 0) != LUA_OK) {
      throw std::runtime_error(ErrorText(engine_->state));
    }
  } catch (const std::exception& e) {
    fail("create lua enggine failed: ", e);
  }
}

int hunt_script::add_script(const std::string& text) {
  return add_chunk(text, false);
}

int hunt_script::add_script_file(const std::string& path) {
  return add_chunk(path, true);
}

int hunt_script::add_chunk(const std::string& chunk, bool from_file) {
  create_lua_engine();
  std::lock_guard guard(lock_);
  // Creation may have failed, and its lock was released in between, so the engine is checked
  // again.
  if (!engine_) return 0;
  lua_State* L = engine_->state;
  try {
    // Text only: a precompiled chunk would bypass the parser's checks.
    const int loaded = from_file
                           ? luaL_loadfilex(L, chunk.c_str(), "t")
                           : luaL_loadbufferx(L, chunk.data(), chunk.size(), chunk.c_str(), "t");
    if (loaded != LUA_OK) throw std::runtime_error(ErrorText(L));
    // Refilled after compiling, so the memory that compiling took does not count against the run.
    StartRun(*engine_);
    if (lua_pcall(L, 0, 0, 0) != LUA_OK) throw std::runtime_error(ErrorText(L));
    lua_settop(L, 0);
  } catch (const std::exception& e) {
    fail("add script failed: ", e);
  }
  return 0;
}

search_result hunt_script::precise_match(search_result result) {
  std::lock_guard guard(lock_);
  // Without a state there is no script to ask, and a full match stands as it is.
  if (!engine_ || result.verdict != matched) return result;
  lua_State* L = engine_->state;
  bool accepted = false;
  try {
    lua_settop(L, 0);
    lua_pushcfunction(L, CallMain);
    lua_pushlightuserdata(L, &result.terms);
    StartRun(*engine_);
    if (lua_pcall(L, 1, 1, 0) != LUA_OK) throw std::runtime_error(ErrorText(L));
    // Lua truth applies: only false and nil reject, so a `main` returning 0 or "" accepts.
    accepted = lua_toboolean(L, -1) != 0;
    lua_settop(L, 0);
    if (accepted) logger().stream(400) << "hunt matched: LUA";
  } catch (const std::exception& e) {
    // The state is kept, so the next match can call `main` again.
    lua_settop(L, 0);
    logger().stream(200) << "precise match failed: " << e.what();
  }
  if (!accepted) {
    result.verdict = not_matched;
    result.terms.clear();
  }
  return result;
}

}  // namespace system_audit::ioc
