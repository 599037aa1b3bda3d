/*
 * Covers the pipe record format and the sink that sends it. The format tests work on strings: they
 * write a record, escape its fields and read it back. The sink tests play the listener with a
 * NamedPipeServer, which has to exist before the sink can connect. They then accept the connection
 * and parse what arrives, including after the listener or the connection has gone away.
 */
#include "logging/pipe_sink.h"

#include <gtest/gtest.h>

#include "logging/configurator.h"
#include "logging/logger.h"
#include "logging/pipe_record.h"
#include "logging_test_util.h"
#include "platform/base/process_info.h"
#include "platform/ipc/named_pipe.h"
#include "tool/system/error.h"

namespace logging {
namespace {

using platform::ipc::NamedPipeServer;
using platform::ipc::PipeAccess;
using platform::ipc::PipeConnection;
using testing::example_event;
using testing::LoggingTest;

constexpr wchar_t kPipe[] = L"\\\\.\\pipe\\velta_log";

TEST(PipeRecord, MatchesTheWireFormat) {
  EXPECT_EQ(format_pipe_record(example_event("bl", "x", 200)), testing::golden("pipe_record.bin"));
}

// The bytes follow memory order, low byte first: 0x3E8 becomes E803 and -60, which is 0xFFC4,
// becomes C4FF. The parser also takes lower case digits but refuses a character that is not a hex
// digit.
TEST(PipeRecord, TimeBufferBytesAreUpperCaseHexInMemoryOrder) {
  log_time_buffer t{0x9F, 0x3E8, -60, 1};
  EXPECT_EQ(detail::time_buffer_hex(t), "9F00000000000000E803C4FF01000000");
  log_time_buffer back;
  ASSERT_TRUE(detail::parse_time_buffer_hex("9f00000000000000e803c4FF01000000", &back));
  EXPECT_EQ(back.time, 0x9F);
  EXPECT_EQ(back.millitm, 0x3E8);
  EXPECT_EQ(back.timezone, -60);
  EXPECT_EQ(back.dstflag, 1);
  EXPECT_FALSE(detail::parse_time_buffer_hex("9G00000000000000E8033C0001000000", &back));
}

// Tabs separate the fields, so a tab or line break inside a field travels as a backslash and a
// letter. A backslash is doubled only where the reader would otherwise take it for the start of an
// escape: \Windows stays as it is, while \temp and \new are doubled. With two backslashes before
// x, the first is doubled and the second is not, which gives three.
TEST(PipeRecord, TabsAndLineBreaksCannotForgeFields) {
  struct Case {
    std::string raw;
    std::string wire;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"a\tb", "a\\tb"},
      {"l1\r\nl2", "l1\\r\\nl2"},
      {"C:\\Windows\\System32", "C:\\Windows\\System32"},
      {"C:\\temp\\new", "C:\\\\temp\\\\new"},
      {"end\\", "end\\"},
      {"a\\\tb", "a\\\\\\tb"},
      {"\\\\x", "\\\\\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::escape_pipe_field(c.raw), c.wire) << c.raw;
    EXPECT_EQ(detail::unescape_pipe_field(c.wire), c.raw) << c.wire;
  }
  const std::string text = "x\t999\tFFFF\nevt:\tforged";
  const std::string message = format_pipe_record(example_event("b\tl", text, 200));
  // "evt:" and seven fields need seven tabs. Unescaped, the subsystem would add one more and the
  // text three.
  EXPECT_EQ(std::count(message.begin(), message.end(), '\t'), 7);
  EXPECT_EQ(message.find('\n'), std::string::npos);
  pipe_record r;
  ASSERT_TRUE(read_pipe_record(message, &r));
  EXPECT_EQ(r.subsystem, "b\tl");
  EXPECT_EQ(r.text, text);
}

TEST(PipeRecord, ReaderChecksEveryField) {
  const std::string good = testing::golden("pipe_record.bin");
  pipe_record r;
  ASSERT_TRUE(read_pipe_record(good, &r));
  EXPECT_EQ(r.subsystem, "bl");
  EXPECT_EQ(r.text, "x");
  EXPECT_EQ(r.level, 200);
  EXPECT_EQ(r.timestamp.time, testing::kExampleSeconds);
  EXPECT_EQ(r.timestamp.millitm, 7);
  EXPECT_EQ(r.timestamp.timezone, -180);
  EXPECT_EQ(r.clock, 1234u);
  EXPECT_EQ(r.thread_id, 756u);
  EXPECT_EQ(r.process_id, 6700u);
  // In turn: too few fields, a wrong prefix, one field too many, and a last field that is not a
  // number.
  for (const std::string& bad : {std::string("evt:\tbl\tx"), "evx:" + good.substr(4), good + "\t1",
                                 good.substr(0, good.rfind('\t')) + "\tx1"}) {
    EXPECT_FALSE(read_pipe_record(bad, &r)) << bad;
  }
  pipe_record s;
  // The short reader accepts a record with only a subsystem and a text, a form the full reader has
  // just refused.
  EXPECT_TRUE(read_pipe_record_short("evt:\tbl\tshort", &s));
  EXPECT_EQ(s.text, "short");
}

class PipeSinkTest : public LoggingTest {
 protected:
  // Clients can connect as soon as this returns, even before Accept() is called.
  NamedPipeServer listen() {
    DWORD error = 0;
    auto server = NamedPipeServer::Create(kPipe, PipeAccess::kOwnerOnly, &error);
    EXPECT_EQ(error, ERROR_SUCCESS);
    return server;
  }
  // Uses EXPECT because ASSERT macros cannot be used in a function that returns a value; after a
  // failed read the caller gets whatever is in the string.
  static std::string next_message(PipeConnection& c) {
    std::string m;
    EXPECT_EQ(c.ReadMessage(&m, 2000), ERROR_SUCCESS);
    return m;
  }
};

// Constructing a sink without a listener does not fail, it only leaves it unconnected. Each write
// then tries to open the pipe, so the first record is lost and the second gets through.
TEST_F(PipeSinkTest, MissingPipeIsOpenedByALaterRecord) {
  pipe_sink sink(std::wstring{kPipe});
  EXPECT_FALSE(sink.connected());
  sink.write(example_event("bl", "lost", 200));  // nobody listens: dropped
  auto server = listen();
  sink.write(example_event("bl", "arrives", 200));
  DWORD error = 0;
  auto client = server.Accept(2000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  pipe_record r;
  ASSERT_TRUE(read_pipe_record(next_message(client), &r));
  EXPECT_EQ(r.text, "arrives");
}

TEST_F(PipeSinkTest, ConfiguredPipeDeliversEvtRecordsAndSurvivesAListenerRestart) {
  auto server = listen();
  ASSERT_TRUE(configurator::default_configurator().configure(
      std::wstring(L"logging=on;sink=pipe(\\\\.\\pipe\\velta_log);level=info;sub-system=bl")));
  DWORD error = 0;
  // Succeeds before anything is logged, so configuring the sink already opens the connection.
  auto client = server.Accept(2000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  logger lg = log_manager::default_manager().get_logger("bl");
  LOGGING_STREAM(lg, priority::error) << "x";
  LOGGING_STREAM(lg, priority::debug) << "filtered by level";
  LOGGING_STREAM(lg, priority::warning) << "y";
  pipe_record r;
  ASSERT_TRUE(read_pipe_record(next_message(client), &r));
  EXPECT_EQ(r.subsystem, "bl");
  EXPECT_EQ(r.text, "x");
  EXPECT_EQ(r.level, 200);
  EXPECT_EQ(r.process_id, platform::GetCurrentProcessId());
  EXPECT_EQ(r.thread_id, platform::GetCurrentThreadId());
  // The next message is "y", which shows that the debug record in between was never sent.
  ASSERT_TRUE(read_pipe_record(next_message(client), &r));
  EXPECT_EQ(r.text, "y");

  // The listener goes away: records are lost, nothing is raised.
  client.Close();
  // Both ends are closed, so the sink can neither use its old connection nor open a new one.
  server.Close();
  EXPECT_NO_THROW(LOGGING_STREAM(lg, priority::error) << "lost");
  // It comes back: the next record reconnects and arrives.
  server = listen();
  LOGGING_STREAM(lg, priority::error) << "after restart";
  // The old client belonged to the closed server; the reconnected sink has to be accepted anew.
  client = server.Accept(2000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  ASSERT_TRUE(read_pipe_record(next_message(client), &r));
  EXPECT_EQ(r.text, "after restart");
}

// The sink connects on construction and learns of the break only when it writes. It then opens a
// second connection and sends the same record there, so the record is not lost.
TEST_F(PipeSinkTest, BrokenConnectionIsReplacedForTheSameRecord) {
  auto server = listen();
  pipe_sink sink(std::wstring{kPipe});
  DWORD error = 0;
  auto first = server.Accept(2000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  first.Close();  // the listener drops this client but keeps listening
  sink.write(example_event("bl", "resent", 200));
  auto second = server.Accept(2000, &error);
  ASSERT_EQ(error, ERROR_SUCCESS);
  pipe_record r;
  ASSERT_TRUE(read_pipe_record(next_message(second), &r));
  EXPECT_EQ(r.text, "resent");
}

// Unlike a pipe that does not exist yet, a bad network path makes configure() throw. The channel
// keeps the level info from the earlier configuration instead of falling back to notset.
TEST_F(PipeSinkTest, UnopenablePipeFailsTheConfiguration) {
  ASSERT_TRUE(configurator::default_configurator().configure(
      std::wstring(L"logging=on;sink=dbg;level=info;sub-system=bl")));
  try {
    configurator::default_configurator().configure(
        std::wstring(L"logging=on;sink=pipe(\\\\server\\pipe\\x);level=info;sub-system=bl"));
    ADD_FAILURE();
  } catch (const error::win32exception& e) {
    EXPECT_EQ(e.code(), ERROR_BAD_NETPATH);
  }
  EXPECT_EQ(log_manager::default_manager().get_logger("bl").level(), priority::info);
}

TEST_F(PipeSinkTest, FilterCanDropRecords) {
  struct drop_all : log_filter {
    // A result of 1 makes the sink drop the record.
    int decide(const log_event&) override { return 1; }
  };
  auto server = listen();
  pipe_sink sink(std::wstring{kPipe});
  DWORD error = 0;
  auto client = server.Accept(2000, &error);
  sink.set_filter(std::make_shared<drop_all>());
  sink.write(example_event("bl", "dropped", 200));
  std::string m;
  // The connection is open, so a timeout rather than a broken pipe shows that nothing was sent.
  EXPECT_EQ(client.ReadMessage(&m, 100), ERROR_SEM_TIMEOUT);
}

}  // namespace
}  // namespace logging
