// The network connection handler over a real session: capture provider events
// written by the feeder from another process become connection, listen-port
// and HTTP messages at a recording broker proxy. The HTTP case replays real
// exchanges of Python's http.server and http.client recorded on loopback.
#include "velta/handlers/network_connection_handler.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

#include "platform/base/testing/command_output.h"
#include "platform/base/testing/wait.h"
#include "platform/etw/test_control.h"
#include "tool/http/http_log.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/handlers/http_file_type.h"
#include "velta/handlers/tests/logged_sensor_test.h"
#include "velta/messages/network_messages.h"

namespace VELTA::BL::testing {
namespace {

using namespace std::chrono_literals;
namespace msg = VELTA::Messages;

// Runs the network connection handler behind a real event session and checks the messages that
// arrive at a recording broker. Events collects one JSON line per event, Feed hands them to the
// feeder program and waits until the handler's count of handled events has caught up, and the
// tests then read the broker and the log. HTTP messages come from a stream's own worker, so they
// can arrive after Feed has returned and need a further wait. Tests that hold the worker or stop
// the handler run the feeder themselves, because they cannot rely on Feed's count. The last test
// replays recorded HTTP exchanges over made-up connections and compares body digests with those of
// command-line tools.
constexpr const char* kProvider = "{F411FE5C-E638-4980-ABC1-E569A2EA9F6C}";
// The handler learns this id through FakeContext::OwnProcessId and must ignore connections and
// listens that carry it.
constexpr std::uint32_t kOwnPid = 777;
// The unique id of the one process that SetUp puts in the cache, under process id 1234. Events
// that are meant to be published need both ids.
constexpr std::uint64_t kUpid = 0x77;

// Records every event; while closed, an HttpRequest holds its caller (the
// stream's worker) until the gate opens.
class HeldRequestBroker : public telemetry::broker::RecordingEventProcessor {
 public:
  // The wait comes before the recording, so a held request is not yet among the recorded messages.
  // The lock ends with the inner block, which keeps the mutex free while the base class records
  // the event.
  bool Process(const std::shared_ptr<telemetry::broker::Event>& event) override {
    if (dynamic_cast<const msg::HttpRequest*>(event.get())) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [&] { return open_; });
    }
    return RecordingEventProcessor::Process(event);
  }
  // The flag changes under the mutex, so a worker about to wait cannot miss it. The notification
  // follows after the lock is released, so the woken worker can take the mutex at once.
  void SetOpen(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    opened_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
};

// Owns the broker and the process cache that the handler works with. The fixture declares it
// before the handler and the logger, so it is destroyed after them.
class FakeContext : public NetworkConnectionContext {
 public:
  telemetry::broker::EventProcessor& MessageBrokerProxy() override { return broker; }
  system_audit::runtime_process_cache& ProcessCache() override { return cache; }
  std::uint32_t OwnProcessId() override { return kOwnPid; }

  HeldRequestBroker broker;
  system_audit::runtime_process_cache cache{std::make_unique<NoCleanupTimer>()};
};

// Reading the bytes as unsigned char matters: a negative char would be widened and printed with
// leading f digits instead of as two digits.
std::string HexOf(const std::string& bytes) {
  std::ostringstream out;
  for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int{c};
  return out.str();
}

// SOCKADDR_IN bytes as hexadecimal.
std::string Inet4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                  std::uint16_t port) {
  // The family 2 is in byte 0, the port in bytes 2 and 3 with the high byte first, and the address
  // in bytes 4 to 7. Port 50000 is 0xC350 and is written as c3 50.
  std::string bytes(16, '\0');
  bytes[0] = 2;
  bytes[2] = static_cast<char>(port >> 8);
  bytes[3] = static_cast<char>(port & 0xFF);
  bytes[4] = static_cast<char>(a), bytes[5] = static_cast<char>(b);
  bytes[6] = static_cast<char>(c), bytes[7] = static_cast<char>(d);
  return HexOf(bytes);
}

// SOCKADDR_IN6 of ::1 or of 2001:db8::5.
std::string Inet6(bool loopback, std::uint16_t port) {
  // The family is 23, the port sits where it does for IPv4, and the address fills bytes 8 to 23.
  // Its last byte is therefore 23, which is 1 for ::1 and 5 for 2001:db8::5.
  std::string bytes(28, '\0');
  bytes[0] = 23;
  bytes[2] = static_cast<char>(port >> 8);
  bytes[3] = static_cast<char>(port & 0xFF);
  if (loopback) {
    bytes[23] = 1;
  } else {
    bytes[8] = 0x20, bytes[9] = 0x01, bytes[10] = 0x0d, bytes[11] = static_cast<char>(0xb8);
    bytes[23] = 5;
  }
  return HexOf(bytes);
}

// Feeder lines of the capture provider's events.
struct Events {
  std::ostringstream lines;
  std::size_t count = 0;

  // Writes one event as one line of JSON. count has to grow with every line, because Feed waits
  // for exactly that many more handled events.
  void Add(int id, std::uint64_t keyword, const std::string& fields) {
    lines << R"({"provider": ")" << kProvider << R"(", "pid": 4, "id": )" << id
          << R"(, "version": 0, "level": 4, "keyword": )" << keyword << R"(, "fields": [)" << fields
          << "]}\n";
    ++count;
  }
  // A binary field is preceded by its length in bytes, which is half the number of hexadecimal
  // digits: the 32 digits of an IPv4 address give 16.
  static std::string Binary(const std::string& hex) {
    return R"({"u32": )" + std::to_string(hex.size() / 2) + R"(}, {"hex": ")" + hex + R"("})";
  }
  // The defaults describe an outbound TCP connection of the cached process to port 80. Like the
  // other builders it returns the object itself, so events can be chained in the order they are to
  // arrive.
  Events& Start(std::uint64_t connection, std::uint64_t pid = 1234, std::uint64_t upid = kUpid,
                const std::string& local = Inet4(10, 0, 0, 2, 50000),
                const std::string& remote = Inet4(93, 184, 216, 34, 80), int protocol = 6,
                bool inbound = false) {
    Add(1000, 1,
        R"({"u64": )" + std::to_string(pid) + R"(}, {"u64": )" + std::to_string(upid) +
            R"(}, {"u64": )" + std::to_string(connection) + "}, " + Binary(local) + ", " +
            Binary(remote) + R"(, {"u8": )" + std::to_string(protocol) + R"(}, {"u8": )" +
            (inbound ? "1" : "0") + "}");
    return *this;
  }
  Events& End(std::uint64_t connection) {
    Add(1001, 1, R"({"u64": )" + std::to_string(connection) + "}");
    return *this;
  }
  // Carries the traffic itself, which the handler can analyse. The event id and the keyword both
  // depend on the direction.
  Events& Data(std::uint64_t connection, bool outbound, const std::string& bytes) {
    Add(outbound ? 1010 : 1011, outbound ? 4 : 8,
        R"({"u64": )" + std::to_string(connection) + "}, " + Binary(HexOf(bytes)));
    return *this;
  }
  // Reports only how many bytes passed, not the bytes, so large transfers can be simulated
  // cheaply.
  Events& Length(std::uint64_t connection, bool outbound, std::uint32_t length) {
    Add(outbound ? 1012 : 1013, outbound ? 0x10 : 0x20,
        R"({"u64": )" + std::to_string(connection) + R"(}, {"u32": )" + std::to_string(length) +
            "}");
    return *this;
  }
  Events& Listen(std::uint64_t pid, const std::string& local) {
    Add(1020, 0x40,
        R"({"u64": )" + std::to_string(pid) + R"(}, {"u64": )" + std::to_string(kUpid) + "}, " +
            Binary(local) + R"(, {"guid": "{0A0B0C0D-0001-0002-0304-050607080910}"})");
    return *this;
  }
  Events& Redirect(std::uint64_t pid, std::uint64_t connection) {
    Add(1030, 2,
        R"({"u64": )" + std::to_string(pid) + R"(}, {"u64": )" + std::to_string(connection) + "}");
    return *this;
  }
};

class NetworkConnectionHandlerTest : public LoggedSensorTest {
 protected:
  void SetUp() override {
    LoggedSensorTest::SetUp();
    ASSERT_EQ(
        platform::etw::InstallManifest(std::string(ETW_MANIFEST_DIR) + "/network-capture.man"), 0u);
    folder_ = host_root() / "program";
    std::filesystem::create_directories(folder_);
    // The copy gets a new name in a folder that also receives the second manifest. The logger is
    // given this folder, so both copies must be in place before it is created.
    std::filesystem::copy_file(SENSOR_MANIFEST, folder_ / "tavsendataevents.xml");
    std::filesystem::copy_file(std::filesystem::path(VELTA_MANIFEST_DIR) / "veltaetw.man",
                               folder_ / "veltaetw.man");
    // Only process 1234 with unique id kUpid is known. A start from another process finds nothing
    // in the cache.
    context_.cache.add(std::make_shared<system_audit::runtime_process_info>(
        1234, kUpid, L"C:\\Tools\\browser.exe", L"S-1-5-18", std::vector<std::uint8_t>{},
        std::vector<std::uint8_t>{}, L"browser", 133400000000000000ull, 0,
        std::vector<std::uint8_t>{}, 0, 1, 0, 2, 0, 4, 0, L"", L"", std::vector<std::uint8_t>{}, 0,
        0, L"", L"", std::vector<std::uint8_t>{}, L""));
    (void)http::http_log();
    handler_ = std::make_shared<NetworkConnectionHandler>(context_);
    logger_ =
        std::make_unique<EtwKernelLogger>(EtwKernelLogger::kSessionName, folder_.wstring() + L"/");
    etw::subscription subscription(*platform::ParseGuid(std::string_view(kProvider)));
    subscription.tag = "NetworkConnectionNotification";
    // The keywords used by Events run from 1 to 0x40, so 0xFF lets each of them through; level 5
    // likewise admits events written at level 4.
    subscription.MatchAnyKeyword = 0xFF;
    subscription.level = 5;
    subscription.consumers.push_back(handler_);
    logger_->subscribe(subscription);
    logger_->Start();
    // Events must not be written before the session has a consumer, so SetUp ends only when one is
    // attached.
    ASSERT_TRUE(platform::etw::test::WaitForConsumers(EtwKernelLogger::kSessionName));
  }
  void TearDown() override {
    // Prints the captured log when a test failed, before the capture is taken down, with each line
    // cut to 300 characters.
    if (HasFailure()) {
      for (const auto& line : Log().lines()) std::cout << line.substr(0, 300) << "\n";
      std::cout << std::flush;
    }
    // A test that stopped early may leave a request held: the handler's end
    // waits for its worker.
    context_.broker.SetOpen(true);
    // The subscription holds a shared pointer to the handler as well, so the logger goes first and
    // the handler's own reference after it. Both must be gone before the base class ends the log
    // capture they write to.
    logger_.reset();
    handler_.reset();
    LoggedSensorTest::TearDown();
  }
  // Written from another process; returns once the handler handled them all.
  void Feed(const Events& events) {
    // Each call writes a file of its own, so a test can feed several batches.
    const auto path = host_root() / ("feed" + std::to_string(++feeds_) + ".jsonl");
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // feeder opens it.
    std::ofstream(path) << events.lines.str();
    ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
    ASSERT_TRUE(platform::etw::test::Drain());
    // The handler's count runs from its creation, so the fixture adds up all batches and compares
    // totals. After batches of 2 and 1 events it waits for 3.
    fed_ += events.count;
    ASSERT_TRUE(platform::testing::WaitUntil(
        [&] { return handler_->Statistics().Handled() >= fed_; }, 30s));
  }
  // Keeps the order in which the broker recorded the messages, which tests rely on when they index
  // the result.
  std::vector<std::shared_ptr<const msg::NetworkConnection>> Connections(std::int32_t action) {
    std::vector<std::shared_ptr<const msg::NetworkConnection>> out;
    for (const auto& m : context_.broker.Of<msg::NetworkConnection>())
      if (m->connection().action == action) out.push_back(m);
    return out;
  }

  FakeContext context_;
  std::shared_ptr<NetworkConnectionHandler> handler_;
  std::unique_ptr<EtwKernelLogger> logger_;
  std::filesystem::path folder_;
  int feeds_ = 0;
  std::size_t fed_ = 0;
};

TEST_F(NetworkConnectionHandlerTest, StartsAndListensOfTheServiceAndTheSystemGiveNothing) {
  Events events;
  // The service's own process and the system ids 4 and 0 each send a start, a listen and a
  // redirect, and none of the nine events may leave a trace.
  for (std::uint64_t pid : {std::uint64_t{kOwnPid}, std::uint64_t{4}, std::uint64_t{0}}) {
    events.Start(100 + pid, pid);
    events.Listen(pid, Inet4(0, 0, 0, 0, 445));
    events.Redirect(pid, 100 + pid);
  }
  // The contrast to the loop: a redirect of an ordinary process is logged, with the connection id
  // in hexadecimal, but sends no message.
  events.Redirect(1234, 0xabc);
  Feed(events);
  EXPECT_EQ(context_.broker.Count(), 0u);
  EXPECT_EQ(handler_->Connections(), 0u);
  EXPECT_EQ(Log().Count("RedirectedConnectionNotify: CONNID = abc is redirected"), 1u);
  EXPECT_EQ(Log().Count("RedirectedConnectionNotify"), 1u);

  Events other;
  // Four of these five starts give a message. Number 5 belongs to a process that is not in the
  // cache, so it only leaves the log line checked below.
  other.Start(1, 1234, kUpid, Inet4(10, 0, 0, 2, 50000), Inet4(93, 184, 216, 34, 80), 6, false)
      .Start(2, 1234, kUpid, Inet6(true, 8080), Inet6(true, 443), 17, true)
      .Start(3, 1234, kUpid, Inet6(false, 5000), Inet6(false, 80))
      .Start(4, 1234, kUpid, Inet4(10, 0, 0, 2, 1).substr(0, 16), Inet4(1, 2, 3, 4, 80))
      .Start(5, 9999, 0x999)
      .Listen(1234, Inet6(false, 3389));
  Feed(other);
  const auto starts = Connections(msg::kConnectionEstablished);
  ASSERT_EQ(starts.size(), 4u);
  struct Expected {
    std::uint64_t id;
    const wchar_t* local;
    std::uint16_t local_port;
    const wchar_t* remote;
    std::uint16_t remote_port;
    bool ipv6, loopback;
    // An outbound start is reported as direction 2 and an inbound one as 1. Row 3 has the same
    // address at both ends and still is not loopback; only ::1 counts.
    std::int32_t protocol, direction;
  } expected[] = {
      {1, L"10.0.0.2", 50000, L"93.184.216.34", 80, false, false, 6, 2},
      {2, L"::1", 8080, L"::1", 443, true, true, 17, 1},
      {3, L"2001:db8::5", 5000, L"2001:db8::5", 80, true, false, 6, 2},
      // Eight bytes of a 16-byte family-2 address.
      {4, L"invalid ip address", 0, L"1.2.3.4", 80, false, false, 6, 2},
  };
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& c = starts[i]->connection();
    const Expected& e = expected[i];
    EXPECT_EQ(c.connectionId, e.id);
    EXPECT_EQ(c.localAddress, e.local);
    EXPECT_EQ(c.localPort, e.local_port);
    EXPECT_EQ(c.remoteAddress, e.remote);
    EXPECT_EQ(c.remotePort, e.remote_port);
    EXPECT_EQ(c.ipv6, e.ipv6);
    EXPECT_EQ(c.loopback, e.loopback);
    EXPECT_EQ(c.protocol, e.protocol);
    EXPECT_EQ(c.direction, e.direction);
    EXPECT_EQ(starts[i]->process()->unique_pid(), kUpid);
    // The time of the last send is already set when the connection starts, before any traffic.
    EXPECT_NE(c.lastSend.load(), 0);
  }
  // TCP connections get a stream processor, the UDP one none.
  EXPECT_EQ(handler_->ProtocolProcessors(), 3u);
  EXPECT_EQ(Log().Count("200 NetworkConnectionHandler: connection start notification was skipped "
                        "pid=9999, upid=0x999"),
            1u);
  const auto listens = context_.broker.Of<msg::ListenPort>();
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_TRUE(listens[0]->info().isIPv6);
  EXPECT_EQ(listens[0]->info().localAddress, L"2001:db8::5");
  EXPECT_EQ(listens[0]->info().localPort, 3389);
  EXPECT_EQ(listens[0]->info().interfaceGuid, L"{0A0B0C0D-0001-0002-0304-050607080910}");
}

TEST_F(NetworkConnectionHandlerTest, ASecondStartReplacesTheEntryWithoutASecondMessage) {
  // The second start reuses id 7 with another local address. The chained temporary lives until
  // Feed returns, so passing it by reference is sound.
  Feed(Events().Start(7).Start(7, 1234, kUpid, Inet4(10, 0, 0, 3, 1000)));
  EXPECT_EQ(Connections(msg::kConnectionEstablished).size(), 1u);
  EXPECT_EQ(Log().Count("NetworkConnectionNotify: replaced=0x7"), 1u);
  EXPECT_EQ(handler_->Connections(), 1u);
  handler_->SetConnectionSummaries(true);
  Feed(Events().End(7));
  const auto closes = Connections(msg::kConnectionClosed);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]->connection().localAddress, L"10.0.0.3");
  EXPECT_EQ(handler_->Connections(), 0u);
  EXPECT_EQ(handler_->ProtocolProcessors(), 0u);
}

TEST_F(NetworkConnectionHandlerTest, TheFlagsDecideWhatTrafficReports) {
  // The columns are the two switches and the number of messages expected for each kind. Collecting
  // alone gives 31 data messages, one for each of the 30 outbound pieces and one for the inbound
  // piece, and it brings the periodic and closing messages too.
  struct Case {
    bool summaries, collecting;
    std::size_t data, periodic, closed;
  } cases[] = {
      {false, false, 0, 0, 0},
      {true, false, 0, 3, 1},
      {false, true, 31, 3, 1},
  };
  std::uint64_t id = 20;
  for (const Case& c : cases) {
    context_.broker.Clear();
    handler_->SetConnectionSummaries(c.summaries);
    handler_->SetCollectingData(c.collecting);
    // Each row gets a connection id of its own, so totals and milestones start from zero.
    ++id;
    Events events;
    // Protocol 17 keeps stream analysis out of this test; only the counting is under examination.
    events.Start(id, 1234, kUpid, Inet4(10, 0, 0, 2, 50000), Inet4(1, 1, 1, 1, 9000), 17);
    // 30 MiB out in 1 MiB pieces crosses 1, 5 and 25 MiB; inbound never counts.
    for (int i = 0; i < 30; ++i) events.Length(id, true, 1048576);
    events.Length(id, false, 2 * 1048576);
    events.End(id);
    Feed(events);
    SCOPED_TRACE(::testing::Message() << c.summaries << c.collecting);
    // The start went on the road as a copy: later traffic and milestones leave it alone.
    const auto starts = Connections(msg::kConnectionEstablished);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]->connection().outBytes.load(), 0u);
    EXPECT_EQ(Connections(msg::kConnectionData).size(), c.data);
    const auto periodic = Connections(msg::kConnectionPeriodic);
    ASSERT_EQ(periodic.size(), c.periodic);
    if (c.periodic == 3) {
      EXPECT_EQ(periodic[0]->connection().outBytes.load(), 1048576u);
      EXPECT_EQ(periodic[1]->connection().outBytes.load(), 5u * 1048576);
      EXPECT_EQ(periodic[2]->connection().outBytes.load(), 25u * 1048576);
      // Each milestone is five times the one before, so after 25 MiB the next is 125 MiB, which 30
      // MiB does not reach.
      EXPECT_EQ(periodic[2]->connection().reportThreshold.load(), 125u * 1048576);
    }
    const auto closed = Connections(msg::kConnectionClosed);
    ASSERT_EQ(closed.size(), c.closed);
    if (c.closed) {
      // The closing message has the full totals: passing a milestone does not reset the counters,
      // and the inbound bytes are kept apart from the outbound ones.
      EXPECT_EQ(closed[0]->connection().outBytes.load(), 30u * 1048576);
      EXPECT_EQ(closed[0]->connection().outCount.load(), 30u);
      EXPECT_EQ(closed[0]->connection().inBytes.load(), 2u * 1048576);
      EXPECT_EQ(closed[0]->connection().inCount.load(), 1u);
    }
    if (c.data) {
      const auto data = Connections(msg::kConnectionData);
      EXPECT_EQ(data[0]->connection().outBytes.load(), 1048576u);
      EXPECT_EQ(data[0]->connection().outCount.load(), 1u);
      EXPECT_EQ(data.back()->connection().inBytes.load(), 2u * 1048576);
    }
  }
}

TEST_F(NetworkConnectionHandlerTest, AnOverflowingDetectionStillCountsEveryByte) {
  handler_->SetConnectionSummaries(true);
  // A request line that never ends: more than detection keeps undecided.
  const std::string first = "GET /" + std::string(16000, 'a');
  // The three blocks have 16005, 1000 and 500 bytes, so the closing message must report 17505
  // bytes in 3 sends. Detection gives up on the way, which must be logged only once and must not
  // cost any block its place in the totals.
  const std::string second(1000, 'a');
  const std::string third(500, 'a');
  Feed(Events()
           .Start(30)
           .Data(30, true, first)
           .Data(30, true, second)
           .Data(30, true, third)
           .End(30));
  const auto closed = Connections(msg::kConnectionClosed);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0]->connection().outBytes.load(), first.size() + second.size() + third.size());
  EXPECT_EQ(closed[0]->connection().outCount.load(), 3u);
  EXPECT_EQ(Log().Count("protocol detection gave up"), 1u);
  EXPECT_EQ(Log().Count("NetworkConnectionHandler failed"), 0u);
}

// These tools print the digest, a space and the file name, so the text before the first space is
// the digest. A command that fails gives an empty string.
std::string Digest(const char* tool, const std::filesystem::path& file) {
  const auto output =
      platform::testing::CommandOutput((std::string(tool) + " " + file.string()).c_str());
  return output ? output->substr(0, output->find(' ')) : std::string();
}

std::string LowerHex(const std::vector<std::uint8_t>& bytes) {
  std::ostringstream out;
  // The width applies to one output only, so it is set again for each byte; without it 0x0a would
  // shrink to a single digit.
  for (auto b : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int{b};
  return out.str();
}

TEST_F(NetworkConnectionHandlerTest, A304GivesNoResponseAndAChunkedAnswerIsHashedDechunked) {
  const std::string body = "MZ" + std::string(3000, 'q');
  std::string chunked;
  // The 3002 bytes are cut into pieces of 1000, 1000, 1000 and 2, whose sizes are written in
  // hexadecimal as 3e8, 3e8, 3e8 and 2. A chunk of size 0 then ends the body.
  for (std::size_t at = 0; at < body.size(); at += 1000) {
    const std::string piece = body.substr(at, 1000);
    std::ostringstream size;
    size << std::hex << piece.size();
    chunked += size.str() + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  Feed(Events()
           .Start(70)
           .Data(70, true, "GET /cached.png HTTP/1.1\r\nHost: a\r\n\r\n")
           .Data(70, false, "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n")
           .Data(70, true, "GET /lib/app.js HTTP/1.1\r\nHost: a\r\n\r\n")
           .Data(70, false,
                 "HTTP/1.1 200 OK\r\nContent-Type: application/javascript\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n" +
                     chunked)
           // The next block lets the framer hand on what the last one completed.
           .Data(70, true, "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"));
  // Feed waits only until the handler has taken the events. The stream's worker publishes the
  // response on its own time, so the test waits for the message as well.
  ASSERT_TRUE(platform::testing::WaitUntil(
      [&] { return context_.broker.Of<msg::HttpResponse>().size() >= 1; }));
  const auto responses = context_.broker.Of<msg::HttpResponse>();
  ASSERT_EQ(responses.size(), 1u);
  const msg::HttpResponseInfo& info = responses[0]->response();
  EXPECT_EQ(info.url, L"/lib/app.js");
  EXPECT_EQ(info.type, kFileExecutable);  // "MZ" first, whatever the name says
  EXPECT_EQ(info.contentType, L"application/javascript");
  // Size and digests must be those of the 3002 bytes before chunking; counting the size lines and
  // line ends would give a larger number and other digests.
  EXPECT_EQ(info.contentSize, body.size());
  const auto file = host_root() / "body.bin";
  // The stream is a temporary that closes here, so the tools read a complete file.
  std::ofstream(file, std::ios::binary) << body;
  EXPECT_EQ(LowerHex(info.bodySha256), Digest("sha256sum", file));
  EXPECT_EQ(LowerHex(info.bodyMd5), Digest("md5sum", file));
}

TEST_F(NetworkConnectionHandlerTest, ACloseWaitsABoundedTimeForABusyStream) {
  handler_->SetConnectionSummaries(true);
  // The request's publication holds the stream's worker: the stream stays busy.
  context_.broker.SetOpen(false);
  Events events;
  // Id 60 appears as 0x3c in the log lines below. Feed is not used because the test has to watch
  // the close being put off while the request is still held.
  events.Start(60).Data(60, true, "GET /slow HTTP/1.1\r\nHost: a\r\n\r\n").End(60);
  const auto path = host_root() / "busy.jsonl";
  std::ofstream(path) << events.lines.str();
  ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
  ASSERT_TRUE(platform::etw::test::Drain());
  // The close is queued again a bounded number of times, then the stream is
  // removed anyway; its end waits for the worker still in the request.
  ASSERT_TRUE(
      Log().WaitFor("RemoveProtocolProcessorFromCache: postpone processor removal "
                    "connId=0x3c",
                    NetworkConnectionHandler::kMaxCloseRetries, 60s));
  // The closing message goes out once, however many times the removal is postponed, and the
  // processor is still there because its worker has not returned.
  EXPECT_EQ(Connections(msg::kConnectionClosed).size(), 1u);
  EXPECT_EQ(Log().Count("protocol processor removed=0x3c"), 0u);
  // Opening the gate lets the worker finish, and only then can the removal be logged.
  context_.broker.SetOpen(true);
  ASSERT_TRUE(
      Log().WaitFor("RemoveProtocolProcessorFromCache: protocol processor removed=0x3c", 1, 30s));
  // Counted again at the end, so a retry beyond the limit would show up even if it came after the
  // wait above.
  EXPECT_EQ(Log().Count("postpone processor removal"),
            static_cast<std::size_t>(NetworkConnectionHandler::kMaxCloseRetries));
  EXPECT_EQ(handler_->ProtocolProcessors(), 0u);
  EXPECT_EQ(context_.broker.Of<msg::HttpRequest>().size(), 1u);
}

TEST_F(NetworkConnectionHandlerTest, EventsAfterStopAreNotQueued) {
  (void)detail::QueueStatisticsLog();
  logging::testing::ScopedCapture statistics("evtstt");
  // Only the handler is stopped. The session keeps running, so the event still reaches the handler
  // and has to be turned away there.
  handler_->Stop();
  Events events;
  events.Start(40);
  const auto path = host_root() / "late.jsonl";
  std::ofstream(path) << events.lines.str();
  ASSERT_EQ(std::system((std::string(FEEDER_PATH) + " " + path.string()).c_str()), 0);
  ASSERT_TRUE(platform::etw::test::Drain());
  // The log line shows that the event did arrive. Without this wait the zero counts below would
  // also hold for an event that was still on its way.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return statistics->Count("400 NetworkConnectionHandler statistics: shutdown in progress") > 0;
  }));
  EXPECT_EQ(handler_->Statistics().Received(), 0u);
  EXPECT_EQ(context_.broker.Count(), 0u);
}

// One recorded connection of the Python exchange.
struct Recorded {
  std::string path;
  std::vector<std::pair<bool, std::string>> chunks;  // outbound, bytes
};

// Runs the script, which leaves the served files in the folder and prints pairs of words. A
// connection pair opens a new record; each other pair holds a block in hexadecimal, outbound if
// tagged out and inbound otherwise. If the command fails the result is empty, which the caller's
// check of the size reports.
std::vector<Recorded> RecordExchanges(const std::filesystem::path& folder) {
  const std::string command =
      "python3 " + std::string(HTTP_EXCHANGES_SCRIPT) + " " + folder.string();
  const auto output = platform::testing::CommandOutput(command.c_str());
  if (!output) return {};
  std::vector<Recorded> out;
  std::istringstream lines(*output);
  std::string tag, value;
  while (lines >> tag >> value) {
    if (tag == "connection") {
      out.push_back({value, {}});
      continue;
    }
    std::string bytes;
    // Two digits make one byte, so 4d5a becomes the two characters MZ.
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
    // Adds to the most recent record, so the output has to start with a connection pair.
    out.back().chunks.emplace_back(tag == "out", bytes);
  }
  return out;
}

TEST_F(NetworkConnectionHandlerTest, RecordedExchangesGiveRequestsAndResponsesWithTheBodysDigests) {
  const auto served = host_root() / "served";
  std::filesystem::create_directories(served);
  const std::vector<Recorded> exchanges = RecordExchanges(served);
  ASSERT_EQ(exchanges.size(), 9u);
  Events events;
  std::uint64_t id = 500;
  for (const Recorded& r : exchanges) {
    // Ids run from 501 to 509, one for each recording. After the loop id still names the last
    // connection, which has to be the CONNECT for the extra request below to test anything.
    events.Start(++id);
    for (const auto& [outbound, bytes] : r.chunks) events.Data(id, outbound, bytes);
  }
  // After the CONNECT nothing on its connection is analysed.
  events.Data(id, true, "GET /after-connect HTTP/1.1\r\nHost: example.com\r\n\r\n");
  Feed(events);
  // Both counts are awaited together, since the nine streams publish independently of each other
  // and in no fixed order.
  ASSERT_TRUE(platform::testing::WaitUntil([&] {
    return context_.broker.Of<msg::HttpRequest>().size() >= 9 &&
           context_.broker.Of<msg::HttpResponse>().size() >= 7;
  }));
  const auto requests = context_.broker.Of<msg::HttpRequest>();
  ASSERT_EQ(requests.size(), 9u);
  std::map<std::wstring, std::shared_ptr<const msg::HttpRequest>> by_path;
  // For the same reason the messages are looked up by path and not by position.
  for (const auto& r : requests) by_path[r->request().path] = r;
  // A CONNECT has no path of its own, so its target, host and port, stands in that field.
  ASSERT_TRUE(by_path.count(L"example.com:443"));
  EXPECT_EQ(by_path[L"example.com:443"]->request().method, L"CONNECT");
  EXPECT_EQ(by_path.count(L"/after-connect"), 0u);
  const auto& small = by_path[L"/small.exe"]->request();
  EXPECT_EQ(small.method, L"GET");
  EXPECT_EQ(small.userAgent, L"Velta-Test/1.0 \u00e9");
  EXPECT_EQ(small.referer, L"http://example.org/start");
  // Only the beginning is compared, because the port of the recorded server follows it.
  EXPECT_EQ(small.host.rfind(L"127.0.0.1:", 0), 0u);
  // The addresses come from the made-up start event, not from the loopback connection on which the
  // exchange was recorded.
  EXPECT_EQ(small.localAddress, L"10.0.0.2");
  EXPECT_EQ(small.remotePort, 80);
  EXPECT_EQ(small.protocol, 6);
  // The headers keep the order and the spelling in which they were sent, and none is added.
  ASSERT_EQ(small.headers.size(), 3u);
  EXPECT_EQ(small.headers[0].first, L"Host");
  EXPECT_EQ(small.headers[1],
            std::make_pair(std::wstring(L"User-Agent"), std::wstring(L"Velta-Test/1.0 \u00e9")));
  EXPECT_EQ(small.headers[2].first, L"Referer");

  struct Expected {
    const wchar_t* url;
    const char* file;
    std::uint32_t type;
  } expected[] = {
      {L"/small.exe", "small.exe", kFileExecutable},
      {L"/lib.jar", "lib.jar", kFileZip},
      {L"/tool.bin", "tool.bin", kFileMachO},
      {L"/disk.img", "disk.img", kFileAppleDiskImage},
      {L"/wpad.dat", "wpad.dat", kFileProxyAutoConfig},
      {L"/script.ps1", "script.ps1", kFilePowerShell},
      {L"/setup.msi", "setup.msi", kFileScriptOrInstaller},
  };
  const auto responses = context_.broker.Of<msg::HttpResponse>();
  ASSERT_EQ(responses.size(), std::size(expected));  // not the 404, not the CONNECT's answer
  std::map<std::wstring, std::shared_ptr<const msg::HttpResponse>> by_url;
  for (const auto& r : responses) by_url[r->response().url] = r;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    // This has to stop the test when a response is absent: the index operator would insert a null
    // pointer, and the next line would read through it.
    ASSERT_TRUE(by_url.count(e.url));
    const msg::HttpResponseInfo& info = by_url[e.url]->response();
    EXPECT_EQ(info.type, e.type);
    // The size and digests are taken from the file the script left in the folder, independently of
    // the handler's own calculation.
    EXPECT_EQ(info.contentSize, std::filesystem::file_size(served / e.file));
    EXPECT_EQ(LowerHex(info.bodySha256), Digest("sha256sum", served / e.file));
    EXPECT_EQ(LowerHex(info.bodyMd5), Digest("md5sum", served / e.file));
    EXPECT_EQ(info.userAgent, L"Velta-Test/1.0 \u00e9");
    // The response carries the id of the request it answers, which is how a receiver can pair the
    // two messages.
    EXPECT_EQ(info.requestId, by_path[e.url]->request().requestId);
    EXPECT_FALSE(info.contentType.empty());
    EXPECT_EQ(by_url[e.url]->process()->unique_pid(), kUpid);
  }
}

}  // namespace
}  // namespace VELTA::BL::testing
