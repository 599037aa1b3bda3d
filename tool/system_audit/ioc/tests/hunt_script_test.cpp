/*
 * Runs Lua scripts through hunt_script and checks both the verdict that comes back and the records
 * written to the "saudit" channel. A test builds a hunt_script over the fixture's mutex, loads
 * text or a file into it, then passes a result such as Matched() to precise_match. Script errors
 * show up as log records, a changed verdict or a closed state. An error while loading closes the
 * state, after which a match stays matched. An error inside main keeps the state open but turns
 * the match into not_matched.
 */
#include "tool/system_audit/ioc/hunt_script.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include <unistd.h>

#include "logging/testing/capture_sink.h"
#include "tool/system_audit/ioc/term.h"
#include "tool/system_audit/ioc/terms/ip_info_item.h"
#include "tool/system_audit/logger.h"

namespace {

using namespace system_audit::ioc;

// A term with fixed answers that the scripts read as event 0. The paths in attribute() and
// exists() have to be kept in step, since each method carries its own list.
class TestTerm : public term {
 public:
  std::wstring name() const override { return L"TestItem"; }
  term_value attribute(const std::wstring& path) const override {
    if (same_path(path, L"TestItem/Pid")) return make_uint32_value(42);
    // This is 9223372036854775813, above the largest signed 64-bit value, so a signed conversion
    // would make it negative.
    if (same_path(path, L"TestItem/Upid")) return make_uint64_value((1ull << 63) + 5);
    if (same_path(path, L"TestItem/Path")) return make_text_value(L"C:\\Windows\\notepad.exe");
    if (same_path(path, L"TestItem/Groups")) return make_text_list_value({L"a", L"b"});
    throw_unknown_attribute();
  }
  bool exists(const std::wstring& path) const override {
    for (const wchar_t* known :
         {L"TestItem/Pid", L"TestItem/Upid", L"TestItem/Path", L"TestItem/Groups"}) {
      if (same_path(path, known)) return true;
    }
    return false;
  }
};

// TestTerm comes first because the scripts read their attributes from event 0. Two terms give the
// valid indexes 0 and 1, which is the "0..1" in the range errors expected below.
search_result Matched() {
  search_result r;
  r.verdict = matched;
  r.terms = {std::make_shared<TestTerm>(),
             std::make_shared<terms::ip_info_item>(L"10.0.0.2", L"255.255.255.0")};
  r.indicator_ids = {L"id-1"};
  return r;
}

std::string DataDir() {
  return std::string(TEST_DATA_DIR) + "/scripts";
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HuntScriptTest : public testing::Test {
 protected:
  // As a fixture member it outlives the hunt_script objects, which are locals of the test bodies.
  std::recursive_mutex lock_;
  // The channel is taken before the capture, which taking it would undo.
  bool channel_taken_ = (system_audit::logger(), true);
  // Members are initialized in declaration order, so this has to stay below channel_taken_.
  logging::testing::ScopedCapture capture_{"saudit"};
  std::size_t Logged(const std::string& text) { return capture_->Count(text); }
  // Records that begin with `prefix` and hold `text` somewhere after it.
  std::size_t Logged(const std::string& prefix, const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : capture_->lines()) {
      // rfind with position 0 can match only at the start of the line. The second search begins
      // after the prefix, and an empty text is found there at once, so it counts every record that
      // has the prefix.
      n += line.rfind(prefix, 0) == 0 && line.find(text, prefix.size()) != std::string::npos;
    }
    return n;
  }
};

TEST_F(HuntScriptTest, WithoutAScriptAMatchStaysMatched) {
  hunt_script script(lock_);
  EXPECT_FALSE(script.has_state());
  const auto result = script.precise_match(Matched());
  EXPECT_EQ(result.verdict, matched);
  EXPECT_EQ(result.terms.size(), 2u);
}

// Lua treats only false and nil as untrue, so 0 and '' accept the match while a main that returns
// nothing rejects it. A script without main loads well and fails only when a match is put to it.
TEST_F(HuntScriptTest, MainDecidesEveryMatch) {
  const struct {
    const char* script;
    match_verdict verdict;
    // Text that one more record must hold after the match; nullptr leaves the log unchecked for
    // that row.
    const char* log;
  } cases[] = {
      {"function main(events) return true end", matched, "400 hunt matched: LUA"},
      {"function main(events) return 0 end", matched, "400 hunt matched: LUA"},
      {"function main(events) return '' end", matched, "400 hunt matched: LUA"},
      {"function main(events) return false end", not_matched, nullptr},
      {"function main(events) end", not_matched, nullptr},
      {"x = 1", not_matched, "200 precise match failed: "},
      {"function main(events) error('boom') end", not_matched, "200 precise match failed: "},
      {"function main(events) return events:event(2) end", not_matched, "is outside 0..1"},
      {"function main(events) return events:event(-1) end", not_matched, "is outside 0..1"},
      {"function main(events) return events.event(5, 0) end", not_matched,
       "Events expected, got number"},
      {"function main(events) return events:event(0):attribute({}) end", not_matched,
       "string expected, got table"},
      {"function main(events) return events:nothing() end", not_matched, "precise match failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    hunt_script script(lock_);
    script.add_script(c.script);
    ASSERT_TRUE(script.has_state());
    // One capture serves all rows, so counts from earlier rows are still in it and only the
    // difference tells about this one.
    const std::size_t before = c.log ? Logged(c.log) : 0;
    const auto result = script.precise_match(Matched());
    EXPECT_EQ(result.verdict, c.verdict);
    EXPECT_EQ(result.terms.size(), c.verdict == matched ? 2u : 0u);
    EXPECT_EQ(result.indicator_ids.size(), 1u);  // the ids stay
    if (c.log) {
      EXPECT_EQ(Logged(c.log), before + 1) << c.log;
    }
    // A partial match is not the script's to decide.
    search_result partial = Matched();
    partial.verdict = partial_matched;
    // This holds even for the rows whose main fails or answers false.
    EXPECT_EQ(script.precise_match(partial).verdict, partial_matched);
  }
}

// The first script is there so that a working state exists when the broken one arrives. The
// failure discards that whole state, not just the new text.
TEST_F(HuntScriptTest, SyntaxErrorClosesTheStateWithAStackDump) {
  hunt_script script(lock_);
  script.add_script("x = 1");
  EXPECT_EQ(script.add_script("function main( return true end"), 0);
  EXPECT_FALSE(script.has_state());
  EXPECT_EQ(Logged("200 add script failed: "), 1u);
  EXPECT_EQ(Logged("===== Stack =====\r\n@1 = \""), 1u);
  // With the state closed the hunt behaves as if it had no script, so the match is kept.
  EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
  // A later script starts a fresh state: x of the first one is gone.
  script.add_script("function main() return x == nil end");
  EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
}

// Tries memory limits of 64 and 4 << 10 = 4096, both too small for a state. The script would
// answer false, so a verdict of matched proves that it never ran.
TEST_F(HuntScriptTest, AStateThatCannotBeBuiltLeavesTheHuntWithoutOne) {
  for (const std::size_t memory : {std::size_t{64}, std::size_t{4} << 10}) {
    SCOPED_TRACE(memory);
    hunt_script script(lock_, script_limits{1000, memory});
    const std::size_t before = Logged("200 create lua enggine failed: ");
    script.add_script("function main() return false end");
    EXPECT_EQ(Logged("200 create lua enggine failed: "), before + 1);
    EXPECT_FALSE(script.has_state());
    EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
  }
}

// The first script leaves a global that main in the second one reads. The pid is 42 and the limit
// 41, so 42 > 41 accepts the match.
TEST_F(HuntScriptTest, LaterScriptsShareTheState) {
  hunt_script script(lock_);
  script.add_script("limit = 41");
  script.add_script(
      "function main(events) return tonumber(events:event(0):attribute('TestItem/Pid')) > limit "
      "end");
  EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
}

// The arguments are joined without separators and the table adds nothing, which gives
// "1truenilx2.5". The second script prints 10000 characters to show that the text is cut at 4096.
TEST_F(HuntScriptTest, PrintJoinsItsArgumentsAtDebugLevel) {
  hunt_script script(lock_);
  script.add_script("print(1, true, nil, 'x', {}, 2.5)");
  EXPECT_EQ(Logged("500 1truenilx2.5"), 1u);
  script.add_script("print(string.rep('y', 10000))");
  std::size_t longest = 0;
  for (const auto& line : capture_->lines()) {
    // The subtracted 4 is the length of "500 ", so only the printed text is measured. If no such
    // record exists, longest stays 0 and the check fails.
    if (line.rfind("500 yyy", 0) == 0) longest = line.size() - 4;
  }
  EXPECT_EQ(longest, 4096u);
}

// Each text has to fail while it loads, because add_script runs the chunk at once. One refused
// call is enough to close the state.
TEST_F(HuntScriptTest, SandboxRefusesSystemAccessAndBytecode) {
  const char* scripts[] = {
      "os.execute('touch /tmp/x')",
      "io.open('/etc/passwd')",
      "require('os')",
      "load('return 1')()",
      "dofile('/etc/passwd')",
      "loadfile('/etc/passwd')",
      "string.dump(print)",
      "collectgarbage()",
      "debug.getinfo(1)",
      "package.loadlib('x', 'y')",
      "\x1bLuaT\x00\x19\x93\r\n\x1a\n",
      "getmetatable(Event).__gc = nil",
  };
  for (const char* text : scripts) {
    SCOPED_TRACE(text);
    hunt_script script(lock_);
    const std::size_t before = Logged("200 add script failed: ");
    // The binary chunk has a zero byte after its first five characters, where strlen would stop,
    // so its full length of 12 is given by hand.
    script.add_script(std::string(text, text[0] == '\x1b' ? 12 : std::strlen(text)));
    EXPECT_EQ(Logged("200 add script failed: "), before + 1);
    EXPECT_FALSE(script.has_state());
  }
  // A precompiled chunk in a file fails the same way.
  const auto path = std::filesystem::temp_directory_path() /
                    ("hunt_script_" + std::to_string(::getpid()) + ".luac");
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // written and closed before add_script_file reads it.
  std::ofstream(path, std::ios::binary) << std::string("\x1bLuaT\x00\x19\x93\r\n\x1a\n", 12);
  hunt_script script(lock_);
  script.add_script_file(path.string());
  std::filesystem::remove(path);
  // Both records are in the same capture: one from the binary row in the loop and one from the
  // file.
  EXPECT_EQ(Logged("200 add script failed: attempt to load a binary chunk (mode is 't')"), 2u);
  EXPECT_FALSE(script.has_state());
}

// getmetatable answers false for the event and for the event list, so a script never gets hold of
// the tables that carry their finalizers.
TEST_F(HuntScriptTest, EventObjectsCannotBeFreedByTheScript) {
  hunt_script script(lock_);
  script.add_script(
      "function main(events) local mt = getmetatable(events:event(0))\n"
      "  return mt == false and getmetatable(events) == false end");
  EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
}

// The rows cover loops, loops hidden in pcall or a coroutine, growing memory, and single library
// calls that run long without executing Lua instructions. Catching the error with pcall must not
// let the outer loop go on.
TEST_F(HuntScriptTest, LimitsEndRunawayScripts) {
  const struct {
    const char* script;
    // Tells whether the script fails in main during a match or already while it loads, which
    // decides the log prefix and whether the state survives.
    bool in_main;
    // An empty text accepts whatever error ends the script, as long as one record with the right
    // prefix is added.
    const char* error;
  } cases[] = {
      {"while true do end", false, "instruction limit exceeded"},
      {"function main() while true do end end", true, "instruction limit exceeded"},
      {"function main() while true do pcall(function() while true do end end) end end", true,
       "instruction limit exceeded"},
      {"function main() local co = coroutine.wrap(function() while true do end end) co() end", true,
       "instruction limit exceeded"},
      {"local s = string.rep('x', 1 << 30)", false, "not enough memory"},
      {"function main() local t = {} for i = 1, 1e9 do t[i] = i end end", true, ""},
      {"function main() local s = 'x' while true do s = s .. s end end", true, ""},
      {"function main() while true do local s = string.rep('x', 30000000) end end", true, ""},
      {"function main() return string.find(string.rep('a', 100000), '.-.-.-b') end", true,
       "pattern search too costly"},
      {"function main() return string.find(string.rep('a', 1 << 22), string.rep('a', 1 << 20) .. "
       "'b', 1, true) end",
       true, "pattern search too costly"},
      {"function main() return table.move({}, 1, 1 << 50, 2) end", true,
       "instruction limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    hunt_script script(lock_);
    const char* prefix = c.in_main ? "200 precise match failed: " : "200 add script failed: ";
    const std::size_t before = Logged(prefix, c.error);
    script.add_script(c.script);
    if (c.in_main) {
      ASSERT_TRUE(script.has_state());
      const auto result = script.precise_match(Matched());
      EXPECT_EQ(result.verdict, not_matched);
      EXPECT_TRUE(result.terms.empty());
      EXPECT_TRUE(script.has_state());
      EXPECT_EQ(Logged(prefix, c.error), before + 1);
      // The state stays usable for the next match.
      script.add_script("function main() return true end");
      // The new main replaces the runaway one in the same state. It can succeed only if what the
      // failed run used up is not charged to this run.
      EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
    } else {
      EXPECT_FALSE(script.has_state());
      EXPECT_EQ(Logged(prefix, c.error), before + 1);
    }
  }
}

// The first call stores the event list and one event in globals, and the second call answers from
// those. After C++ and Lua have each undone their escapes, the compared path has single
// backslashes.
TEST_F(HuntScriptTest, EventsKeptInAGlobalStayValid) {
  hunt_script script(lock_);
  script.add_script(
      "function main(events) if saved == nil then saved = events; kept = events:event(0) end\n"
      "  return saved:event(0):attribute('TestItem/Path') == 'C:\\\\Windows\\\\notepad.exe'\n"
      "     and kept:name() == 'TestItem' end");
  EXPECT_EQ(script.precise_match(Matched()).verdict, matched);
  // Every term of the first match is gone on the C++ side now.
  search_result other;
  other.verdict = matched;
  // This result has no TestItem, so the script can answer true only from the objects it saved
  // earlier.
  other.terms = {std::make_shared<terms::ip_info_item>(L"1.1.1.1", L"255.0.0.0")};
  EXPECT_EQ(script.precise_match(other).verdict, matched);
}

// Each harmless fixture gives the same answer here as in Debian's lua5.4.
TEST_F(HuntScriptTest, FixturesAnswerAsTheStandaloneInterpreter) {
  for (const char* fixture : {"accepts_notepad.lua", "checks_numbers.lua", "rejects_by_address.lua",
                              "uses_libraries.lua"}) {
    SCOPED_TRACE(fixture);
    const std::string path = DataDir() + "/" + fixture;
    const std::string command = "lua5.4 '" + DataDir() + "/driver.lua' '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[64] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe);
    // pclose waits for the command and returns its status, so a missing interpreter, for which the
    // shell exits with 127, stops the test here.
    ASSERT_EQ(::pclose(pipe), 0) << "lua5.4 failed";
    const std::string expected(buffer, n);
    // The driver must print exactly one of these words with no newline after it, or the comparison
    // below would have no clear verdict.
    ASSERT_TRUE(expected == "true" || expected == "false") << expected;

    hunt_script script(lock_);
    script.add_script(ReadFile(path));
    // The same script is loaded once as text and once by path, so both ways in must agree with the
    // interpreter.
    hunt_script from_file(lock_);
    from_file.add_script_file(path);
    const match_verdict verdict = expected == "true" ? matched : not_matched;
    EXPECT_EQ(script.precise_match(Matched()).verdict, verdict);
    EXPECT_EQ(from_file.precise_match(Matched()).verdict, verdict);
  }
}

}  // namespace
