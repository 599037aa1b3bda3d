/*
 * Sends process events through the real producer to live receivers and checks that each field
 * arrives unchanged. Events go through FilterMessages, Serialize and Send or SendAll, and the
 * received text is parsed by readers that share nothing with the producer's writer. An rsyslog
 * daemon takes UDP, TCP and TLS, a DTLS server in the test process takes encrypted datagrams, and
 * a bare socket plays a receiver that never reads. Over TLS a test has to call Trust before it
 * sends, unless it expects a refusal. The producer's statistics and the captured log tell why a
 * message was not sent.
 */
#include "velta/telemetry/producers/syslog/syslog_message_producer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "platform/base/text.h"
#include "platform/net/addrinfo.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "tool/certificates/certificates.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/product_start.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/telemetry/producers/syslog/syslog_connection.h"
#include "velta/telemetry/producers/syslog/tests/syslog_peer.h"

namespace VELTA::BL {
namespace {

using Syslog::testing::DtlsReceiver;
using Syslog::testing::kReceiverName;
using Syslog::testing::ReadCef;
using Syslog::testing::ReadLeef;
using Syslog::testing::ReadRfc5424;
using Syslog::testing::Rsyslog;

// What a monitored program chose for its path and command line.
const std::wstring kImage = L"C:\\Program Files\\Velta Demo\\a|b=c\\demo64.exe";
// Holds what could break each format: quotes, pipes, '=' signs, a line feed and a closing
// backslash, which unescaped could swallow the character behind the value. The forged CEF header
// and the "dpid=" pairs would replace the true pid in the reader's map if the writer let them
// through.
const std::wstring kCommandLine =
    L"demo64.exe /a \"x=1 dpid=1\" | more\nCEF:0|forged|x|1|3|ProcessCreation|9|dpid=7 \\\\share\\";

// The pid is the mark by which the tests recognise an event at the far end. The command line is
// the same for every event, and the image can be replaced for tests of the rules or of length.
std::shared_ptr<Messages::ProcessCreation> ProcessStart(std::uint32_t pid,
                                                        const std::wstring& image = kImage) {
  auto process = std::make_shared<system_audit::runtime_process_info>(
      pid, 1000 + pid, image, L"S-1-5-18", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{},
      kCommandLine, 0, 0, std::vector<std::uint8_t>{}, 0x3000, 1, 0x3e7, 2, 0, 4, 1004,
      L"C:\\Windows\\explorer.exe", L"explorer.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"C:\\");
  return std::make_shared<Messages::ProcessCreation>(process);
}

struct Found {
  std::string pid;
  std::string image;
  std::string command_line;
};

// The process fields of one received line, by the reader of its format.
std::optional<Found> Read(Settings::SyslogType type, const std::string& line) {
  if (type == Settings::SyslogType::CEF) {
    auto cef = ReadCef(line);
    if (!cef || cef->header.size() != 7 || cef->header[5] != "ProcessCreation") return std::nullopt;
    // operator[] gives an empty string for a missing key, so a field that was not written fails
    // the caller's comparison instead of throwing.
    return Found{cef->extension["dpid"], cef->extension["dproc"], cef->extension["cs1"]};
  }
  if (type == Settings::SyslogType::LEEF) {
    auto leef = ReadLeef(line);
    if (!leef || leef->header.size() != 5 || leef->header[4] != "ProcessCreation")
      return std::nullopt;
    return Found{leef->attributes["pid"], leef->attributes["proc"],
                 leef->attributes["commandLine"]};
  }
  // Any type other than CEF and LEEF is read as RFC 5424, the form in which the tests expect the
  // Unknown type to be written.
  auto plain = ReadRfc5424(line);
  if (!plain || plain->msgid != "ProcessCreation") return std::nullopt;
  return Found{plain->params["dpid"], plain->params["dproc"], plain->params["cs1"]};
}

class SyslogProducerTest : public testing::ProducerTest {
 protected:
  void SetUp() override {
    ProducerTest::SetUp();
    // This only names the folder; Rsyslog or WriteReceiverCertificates creates it when a test
    // needs it.
    folder_ = (host_root() / "rsyslog").string();
  }

  std::unique_ptr<SyslogMessageProducer> Make(Settings::SocketPortType transport, bool tls,
                                              Settings::SyslogType type, std::uint16_t port,
                                              const std::wstring& address = L"127.0.0.1") {
    // Each call fills settings of its own and hands the producer a const copy, so producers made
    // in one test share no settings.
    Settings::SyslogServerSettings settings;
    settings.Server.Address = address;
    settings.Timeout = 3000;
    settings.Server.Port = port;
    settings.Server.PortType = transport;
    settings.UseTls = tls;
    settings.Type = type;
    return std::make_unique<SyslogMessageProducer>(
        *agent_, std::make_shared<const Settings::SyslogServerSettings>(settings), cache_);
  }

  void Trust(const std::string& pem) {
    auto certificate = certificates::load_certificate(
        std::span(reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()));
    // An ASSERT in a helper leaves only the helper, so the test itself goes on after a failure
    // here.
    ASSERT_NE(certificate, nullptr);
    // Puts the test authority in the machine's store, where the producer has to find it to accept
    // the receiver's certificate. The local handle is released afterwards.
    certificates::add_to_store(certificate, platform::crypto::CERT_SYSTEM_STORE_LOCAL_MACHINE);
    platform::crypto::CertFreeCertificateContext(certificate);
  }

  // The name resolves to the address for this test, as a hosts file entry
  // would make it.
  void Answer(const std::wstring& name, const char* address) {
    platform::net::AddrInfo answer;
    unsigned char bytes[16] = {};
    // A colon occurs in IPv6 addresses only, so it decides the family and with it whether 16 or 4
    // bytes are taken below.
    const bool v6 = std::string(address).find(':') != std::string::npos;
    ASSERT_EQ(::inet_pton(v6 ? AF_INET6 : AF_INET, address, bytes), 1);
    answer.family = v6 ? platform::net::AF_INET6_W : platform::net::AF_INET_W;
    answer.address.assign(bytes, bytes + (v6 ? 16 : 4));
    platform::net::testing::AnswerName(name, {answer});
    // Remembered so that TearDown can clear this name.
    answered_.push_back(name);
  }

  void TearDown() override {
    // Each name gets an empty answer list, so that an address set by one test does not stay for
    // the next.
    for (const std::wstring& name : answered_) platform::net::testing::AnswerName(name, {});
    ProducerTest::TearDown();
  }

  std::string folder_;
  std::vector<std::wstring> answered_;
};

// With rsyslog as the receiver.
class SyslogReceiverTest : public SyslogProducerTest {
 protected:
  void SetUp() override {
    const std::string why = Rsyslog::Unavailable();
    // The check comes before the base SetUp, so a skipped test prepares nothing. googletest still
    // calls TearDown after a skip, so that must cope with a fixture that was not set up.
    if (!why.empty()) GTEST_SKIP() << why;
    SyslogProducerTest::SetUp();
  }
};

TEST_F(SyslogReceiverTest, EveryTransportAndFormatDeliversAProcessStartThatTheReaderFindsWhole) {
  Rsyslog rsyslog(folder_);
  struct Case {
    const char* name;
    Settings::SocketPortType transport;
    bool tls;
    Settings::SyslogType type;
  };
  using T = Settings::SocketPortType;
  using F = Settings::SyslogType;
  const Case cases[] = {
      {"udp cef", T::Udp, false, F::CEF},         {"udp leef", T::Udp, false, F::LEEF},
      {"udp unknown", T::Udp, false, F::Unknown}, {"tcp cef", T::Tcp, false, F::CEF},
      {"tcp leef", T::Tcp, false, F::LEEF},       {"tcp unknown", T::Tcp, false, F::Unknown},
      {"tls cef", T::Tcp, true, F::CEF},          {"tls leef", T::Tcp, true, F::LEEF},
  };
  // The TLS cases need the authority in the store before their first message; the plain ones are
  // not affected.
  Trust(rsyslog.authority_pem());
  // One daemon serves all cases and its file only grows, so the count runs on: 2 lines after the
  // first case, 16 after the eighth.
  std::size_t expected = 0;
  // The pid also runs on across the cases, so a line left from an earlier case cannot pass for a
  // new one.
  std::uint32_t pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint16_t port = c.tls && c.transport == T::Tcp ? rsyslog.tls_port()
                               : c.transport == T::Udp        ? rsyslog.udp_port()
                                                              : rsyslog.tcp_port();
    // A new producer for each case starts its statistics at 0, which is why 2 messages sent is the
    // expected value every time.
    auto producer = Make(c.transport, c.tls, c.type, port);
    const EventList events = {ProcessStart(++pid), ProcessStart(++pid)};
    const EventList kept = producer->FilterMessages(events);
    ASSERT_EQ(kept.size(), 2u);
    const WireMessages wire = producer->Serialize(kept);
    ASSERT_EQ(wire.size(), 2u);
    ASSERT_TRUE(producer->SendAll(wire));
    expected += 2;
    const auto lines = rsyslog.WaitForLines(expected);
    // The exact count matters: a line feed let through unescaped would split one message into
    // several lines of the daemon's file.
    ASSERT_EQ(lines.size(), expected);
    for (std::size_t i = 0; i < 2; ++i) {
      const auto found = Read(c.type, lines[expected - 2 + i]);
      ASSERT_TRUE(found) << lines[expected - 2 + i];
      EXPECT_EQ(found->pid, std::to_string(pid - 1 + i));
      EXPECT_EQ(found->image, platform::WideToUtf8(kImage));
      std::string command = platform::WideToUtf8(kCommandLine);
      // RFC 5424 values have no escape for a line feed and ReadRfc5424 undoes none, so it is
      // expected as the two characters backslash and n.
      if (c.type == F::Unknown) command.replace(command.find('\n'), 1, "\\n");
      EXPECT_EQ(found->command_line, command);
    }
    EXPECT_EQ(producer->GetStatistics().sent, 2u);
    EXPECT_TRUE(producer->ServerUuid().empty());
    EXPECT_TRUE(producer->ServerVersion().empty());
  }
}

TEST_F(SyslogReceiverTest, AReceiverWithoutATrustedCertificateIsRefused) {
  // Trust is left out on purpose: the daemon's certificate comes from an authority that was never
  // put in the store.
  Rsyslog rsyslog(folder_);
  auto producer =
      Make(Settings::SocketPortType::Tcp, true, Settings::SyslogType::CEF, rsyslog.tls_port());
  EXPECT_FALSE(producer->Send(producer->Serialize({ProcessStart(7)}).at(0)));
  EXPECT_EQ(producer->GetStatistics().refused, 1u);
  EXPECT_GE((*capture_)->Count("the receiver's certificate is not acceptable"), 1u);
  // The refusal has to come before any message text is sent, so the daemon's file holds nothing
  // but its probes.
  EXPECT_TRUE(rsyslog.Lines().empty());
}

TEST_F(SyslogReceiverTest, AnOutageRefusesAtTheFirstMessageAndTheReturnedReceiverGetsTheRest) {
  auto first = std::make_unique<Rsyslog>(folder_ + "/a");
  // The daemon chose this port; it is kept so that the second daemon can come back where the
  // producer expects it.
  const std::uint16_t port = first->tcp_port();
  auto producer = Make(Settings::SocketPortType::Tcp, false, Settings::SyslogType::CEF, port);
  ASSERT_TRUE(producer->Send(producer->Serialize({ProcessStart(1)}).at(0)));
  ASSERT_EQ(first->WaitForLines(1).size(), 1u);
  // The destructor waits for the daemon to exit, so nothing listens on the port when the next
  // message is sent.
  first.reset();

  // The closed stream is not written to (its bytes would be lost): it is
  // opened anew, which is refused, and SendAll stops at that first refusal.
  const WireMessages wire = producer->Serialize({ProcessStart(2), ProcessStart(3)});
  EXPECT_FALSE(producer->SendAll(wire));
  // Two messages were waiting but only one refusal is counted, which shows that the second was not
  // tried. The one message sent is that from before the outage.
  EXPECT_EQ(producer->GetStatistics().refused, 1u);
  EXPECT_EQ(producer->GetStatistics().sent, 1u);

  // A folder of its own gives the second daemon an empty file, so its two lines can only be the
  // ones sent again.
  Rsyslog second(folder_ + "/b", port);
  ASSERT_TRUE(producer->SendAll(wire));
  const auto lines = second.WaitForLines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(ReadCef(lines[0])->extension.at("dpid"), "2");
  EXPECT_EQ(ReadCef(lines[1])->extension.at("dpid"), "3");
}

TEST_F(SyslogProducerTest, FiltersKeepProcessStartsAndDropClassesWithoutASyslogText) {
  // No receiver is needed, because this test filters and serializes but never sends.
  auto producer = Make(Settings::SocketPortType::Udp, false, Settings::SyslogType::CEF, 9);
  const EventList events = {
      ProcessStart(1),
      std::make_shared<Messages::ProductStart>(0, std::vector<Messages::EppProductInfo>{}),
      ProcessStart(2)};
  const EventList kept = producer->FilterMessages(events);
  ASSERT_EQ(kept.size(), 2u);
  // The pointers are compared: the filter passes on the same event objects in their order.
  EXPECT_EQ(kept[0], events[0]);
  EXPECT_EQ(kept[1], events[2]);
  EXPECT_EQ(producer->GetStatistics().filtered, 1u);
  // A class the filter would keep but that has no text is left out of the wire.
  EXPECT_EQ(producer->Serialize(events).size(), 2u);
  EXPECT_EQ(producer->GetStatistics().unwritten, 1u);
}

// A receiver that takes the connection and never reads: the producer's
// writes fill the stream and then wait, at most the settings' time-out.
TEST_F(SyslogProducerTest, AReceiverThatStopsReadingRefusesWithinTheTimeOut) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A small receive buffer makes the stream fill up sooner. It is set before listen so that the
  // incoming connection takes it over.
  const int small = 4096;
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&in), sizeof in), 0);
  // The connection is never accepted by the test; the kernel completes it from the listen queue,
  // which is enough for the producer to connect and write.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t length = sizeof in;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&in), &length);

  // Filled by hand to get a shorter time-out than Make gives. The transport and TLS fields keep
  // their defaults, and the test needs those to mean a plain TCP stream.
  Settings::SyslogServerSettings settings;
  settings.Server.Address = L"127.0.0.1";
  settings.Server.Port = ntohs(in.sin_port);
  settings.Timeout = 500;
  SyslogMessageProducer producer(
      *agent_, std::make_shared<const Settings::SyslogServerSettings>(settings), cache_);
  // Each message is 8004 bytes, so the loop below could send about 800 MB, and it ends at the
  // first refusal.
  const std::string message = "<13>" + std::string(8000, 'x');
  bool refused = false;
  // Loopback buffers hold some megabytes at most: far fewer than these.
  for (int i = 0; i < 100000 && !refused; ++i) refused = !producer.Send(message);
  EXPECT_TRUE(refused);
  // The log tells this refusal from a failed connection, which would also make Send return false.
  EXPECT_GE((*capture_)->Count("a write took longer than the time-out"), 1u);
  ::close(listener);
}

TEST_F(SyslogProducerTest, ItsOwnFiltersDropTheProcessesTheExcludeRulesName) {
  // The rule document is written before the producer is made and covers the folder of kImage, the
  // image of the first event; the second event has another path and has to stay.
  testing::WriteRuleDocument(data_, L"process.exclude.filters.xml",
                             "<Image Id='demo' Path='C:\\Program Files\\Velta Demo\\*'/>");
  auto producer = Make(Settings::SocketPortType::Udp, false, Settings::SyslogType::CEF, 9);
  const EventList events = {ProcessStart(1), ProcessStart(2, L"C:\\Windows\\notepad.exe")};
  const EventList kept = producer->FilterMessages(events);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], events[1]);
  EXPECT_EQ(producer->GetStatistics().filtered, 1u);
}

TEST(SyslogReceiverAddressTest, TheFormsOfTheSettingsAddressGiveTheHostAndPort) {
  struct Case {
    const wchar_t* address;
    // Wider than a real port, so that a value such as 70000 can be passed in and seen to be
    // refused.
    std::uint32_t port;
    const wchar_t* host;  // null: refused
    std::uint32_t expected_port;
  };
  // A port inside the address counts when the settings give 0 or the same number: "[::1]:1514" is
  // taken with 0 and with 1514 but refused with 514. Without brackets an IPv6 address is read
  // whole, so "::1" needs its port from the settings.
  const Case cases[] = {
      {L"127.0.0.1", 514, L"127.0.0.1", 514},
      {L"syslog.example", 514, L"syslog.example", 514},
      {L"::1", 514, L"::1", 514},
      {L"fd00::2", 6514, L"fd00::2", 6514},
      {L"[::1]", 514, L"::1", 514},
      {L"[::1]:1514", 0, L"::1", 1514},
      {L"[::1]:1514", 1514, L"::1", 1514},
      // A port of the address that the settings contradict, or none at all.
      {L"[::1]:1514", 514, nullptr, 0},
      {L"::1", 0, nullptr, 0},
      {L"[::1]", 0, nullptr, 0},
      {L"127.0.0.1", 70000, nullptr, 0},
      {L"[::1]:99999", 0, nullptr, 0},
      {L"[::1]:0", 0, nullptr, 0},
      // Brackets that do not hold an IPv6 address whole.
      {L"[::1", 514, nullptr, 0},
      {L"[]", 514, nullptr, 0},
      {L"[::1]x", 514, nullptr, 0},
      {L"[::1]:", 514, nullptr, 0},
      {L"[::1]:-1", 0, nullptr, 0},
      {L"[127.0.0.1]", 514, nullptr, 0},
      {L"", 514, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.address) + " port " + std::to_string(c.port));
    if (c.host == nullptr) {
      // A refusal has to be a std::runtime_error; any other exception type fails the case.
      EXPECT_THROW(Syslog::ParseReceiverAddress(c.address, c.port), std::runtime_error);
      continue;
    }
    const Syslog::ReceiverAddress receiver = Syslog::ParseReceiverAddress(c.address, c.port);
    EXPECT_EQ(receiver.host, c.host);
    EXPECT_EQ(receiver.port, c.expected_port);
  }
}

// rsyslog on ::1: each transport, with each form the settings may name the
// receiver by, a name that resolves to ::1 among them.
TEST_F(SyslogReceiverTest, AnIpv6ReceiverTakesEveryTransportByEveryFormOfItsAddress) {
  // The fixture has only checked that rsyslog is installed; without ::1 the daemon has no IPv6
  // inputs and their ports would be 0.
  const std::string why = Rsyslog::Ipv6Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  Rsyslog rsyslog(folder_);
  Trust(rsyslog.authority_pem());
  const std::wstring name = platform::Utf8ToWide(kReceiverName);
  // The receiver's certificate names ::1 and kReceiverName, so over TLS both the address forms and
  // this name can match it.
  Answer(name, "::1");
  using T = Settings::SocketPortType;
  struct Case {
    T transport;
    bool tls;
    std::uint16_t port;
  };
  const Case transports[] = {{T::Udp, false, rsyslog.udp6_port()},
                             {T::Tcp, false, rsyslog.tcp6_port()},
                             {T::Tcp, true, rsyslog.tls6_port()}};
  std::size_t expected = 0;
  std::uint32_t pid = 600;
  for (const Case& t : transports) {
    // Each pair is the address and the port of the settings. The third form carries the port
    // inside the address and leaves 0 in the settings.
    const std::wstring forms[][2] = {{L"::1", std::to_wstring(t.port)},
                                     {L"[::1]", std::to_wstring(t.port)},
                                     {L"[::1]:" + std::to_wstring(t.port), L"0"},
                                     {name, std::to_wstring(t.port)}};
    for (const auto& form : forms) {
      SCOPED_TRACE(platform::WideToUtf8(form[0]) + (t.tls ? " tls" : "") +
                   (t.transport == T::Udp ? " udp" : " tcp"));
      auto producer = Make(t.transport, t.tls, Settings::SyslogType::CEF,
                           static_cast<std::uint16_t>(std::stoul(form[1])), form[0]);
      ASSERT_TRUE(producer->Send(producer->Serialize({ProcessStart(++pid)}).at(0)));
      // Three transports with four forms give 12 messages in one file, so the expected count grows
      // by one per round and the newest line is the one just sent.
      const auto lines = rsyslog.WaitForLines(++expected);
      ASSERT_EQ(lines.size(), expected);
      const auto cef = ReadCef(lines.back());
      ASSERT_TRUE(cef) << lines.back();
      EXPECT_EQ(cef->extension.at("dpid"), std::to_string(pid));
    }
  }
}

// The TLS of datagrams against a receiver of the tests' own.
class SyslogDtlsTest : public SyslogProducerTest {
 protected:
  // Built on the producer fixture rather than the rsyslog one, so these tests also run where the
  // daemon is not installed. Each test gets an authority and a receiver certificate in its own
  // folder.
  void SetUp() override {
    SyslogProducerTest::SetUp();
    Syslog::testing::WriteReceiverCertificates(folder_);
  }
  std::string File(const char* name) const { return folder_ + "/" + name; }
  std::string Authority() const {
    std::ifstream in(File("ca.pem"));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::unique_ptr<DtlsReceiver> Receiver(bool ipv6 = false, std::uint16_t port = 0) {
    return std::make_unique<DtlsReceiver>(File("server.pem"), File("server.key"), ipv6, port);
  }
  void DeliverThree(bool ipv6, const std::wstring& address);
};

// Three messages, a long one among them (more than a handshake datagram
// holds), to a receiver on loopback of the family: each message one frame.
void SyslogDtlsTest::DeliverThree(bool ipv6, const std::wstring& address) {
  // The authority is trusted before the producer sends, since its first message brings the
  // handshake with the check of the certificate.
  Trust(Authority());
  auto receiver = Receiver(ipv6);
  auto producer = Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF,
                       receiver->port(), address);
  // The middle event has a directory name of 3000 characters in its path, which makes it the long
  // message; its neighbours show that the order is kept around it.
  const WireMessages wire = producer->Serialize(
      {ProcessStart(701), ProcessStart(702, L"C:\\" + std::wstring(3000, L'd') + L"\\x.exe"),
       ProcessStart(703)});
  ASSERT_EQ(wire.size(), 3u);
  ASSERT_TRUE(producer->SendAll(wire));
  const auto messages = receiver->WaitForMessages(3);
  ASSERT_EQ(messages.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The wire text is compared byte for byte with the frame's content. The length in front of it
    // belongs to the transport and has already been taken off by the receiver.
    EXPECT_EQ(messages[i], wire[i]);
    const auto cef = ReadCef(messages[i]);
    ASSERT_TRUE(cef) << messages[i];
    EXPECT_EQ(cef->extension.at("dpid"), std::to_string(701 + i));
  }
  EXPECT_TRUE(receiver->Violations().empty());
  // All three messages have to travel in one session; a handshake for each message would give 3.
  EXPECT_EQ(receiver->Sessions(), 1);
  EXPECT_EQ(producer->GetStatistics().sent, 3u);
}

TEST_F(SyslogDtlsTest, EachMessageIsOneFrameOfARecord) {
  DeliverThree(false, L"127.0.0.1");
}

TEST_F(SyslogDtlsTest, EachMessageIsOneFrameOfARecordOverIpv6) {
  const std::string why = Rsyslog::Ipv6Unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  DeliverThree(true, L"[::1]");
}

TEST_F(SyslogDtlsTest, AReceiverWithoutATrustedCertificateOrForAnotherNameIsRefused) {
  // One receiver serves all three clients in turn. Each producer lives in a block of its own, so
  // its connection is gone before the next one begins.
  auto receiver = Receiver();
  {
    SCOPED_TRACE("not trusted");
    auto producer =
        Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF, receiver->port());
    EXPECT_FALSE(producer->Send(producer->Serialize({ProcessStart(1)}).at(0)));
    EXPECT_EQ(producer->GetStatistics().refused, 1u);
  }
  EXPECT_GE((*capture_)->Count("the receiver's certificate is not acceptable"), 1u);
  // The receiver serves the next client once it saw this one go.
  ASSERT_TRUE(receiver->WaitForEnded(1));
  Trust(Authority());
  {
    SCOPED_TRACE("another name");
    // The authority is trusted by now and the name leads to the right address, so the only thing
    // wrong is that the certificate does not carry this name.
    Answer(L"other-receiver.test", "127.0.0.1");
    auto producer = Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF,
                         receiver->port(), L"other-receiver.test");
    EXPECT_FALSE(producer->Send(producer->Serialize({ProcessStart(2)}).at(0)));
    // The captured log covers the whole test, so the 2 includes the refusal of the first block.
    EXPECT_EQ((*capture_)->Count("the receiver's certificate is not acceptable"), 2u);
  }
  ASSERT_TRUE(receiver->WaitForEnded(2));
  {
    SCOPED_TRACE("its own name");
    Answer(platform::Utf8ToWide(kReceiverName), "127.0.0.1");
    auto producer = Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF,
                         receiver->port(), platform::Utf8ToWide(kReceiverName));
    EXPECT_TRUE(producer->Send(producer->Serialize({ProcessStart(3)}).at(0)));
    ASSERT_EQ(receiver->WaitForMessages(1).size(), 1u);
  }
  EXPECT_EQ(receiver->Messages().size(), 1u);
  // Only the event of the last block may have arrived; pids 1 and 2 would mean that a refused
  // session had still carried data.
  EXPECT_EQ(ReadCef(receiver->Messages()[0])->extension["dpid"], "3");
}

// A receiver that ends its session and goes: the next send is refused (the
// message waits in the topic's queue); the receiver back on the port gets it
// in a new session.
TEST_F(SyslogDtlsTest, AReceiverThatWentAndCameBackGetsTheMessagesAfterANewHandshake) {
  Trust(Authority());
  auto first = Receiver();
  // Kept because the second receiver has to bind the same port for the producer to find it.
  const std::uint16_t port = first->port();
  auto producer = Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF, port);
  ASSERT_TRUE(producer->Send(producer->Serialize({ProcessStart(1)}).at(0)));
  ASSERT_EQ(first->WaitForMessages(1).size(), 1u);
  // The destructor ends the session with close_notify before the socket is closed, so the producer
  // can learn that its session is over.
  first.reset();

  const WireMessages wire = producer->Serialize({ProcessStart(2), ProcessStart(3)});
  EXPECT_FALSE(producer->SendAll(wire));
  EXPECT_EQ(producer->GetStatistics().refused, 1u);

  auto second = Receiver(false, port);
  // The same two texts are sent again, as neither was delivered, and both must arrive in their
  // order through a single new session.
  ASSERT_TRUE(producer->SendAll(wire));
  const auto messages = second->WaitForMessages(2);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(ReadCef(messages[0])->extension["dpid"], "2");
  EXPECT_EQ(ReadCef(messages[1])->extension["dpid"], "3");
  EXPECT_EQ(second->Sessions(), 1);
}

// A receiver that asks for the client's certificate gets the agent's
// default one, as over the TLS stream.
TEST_F(SyslogDtlsTest, AReceiverThatAsksForAClientCertificateGetsTheAgentsDefaultOne) {
  Trust(Authority());
  auto receiver = Receiver();
  // Has to come before the first message: a session takes over the verify settings when it is
  // created, so a later call would not reach it.
  receiver->RequireClientCertificate();
  auto producer =
      Make(Settings::SocketPortType::Udp, true, Settings::SyslogType::CEF, receiver->port());
  ASSERT_TRUE(producer->Send(producer->Serialize({ProcessStart(9)}).at(0)));
  ASSERT_EQ(receiver->WaitForMessages(1).size(), 1u);
  // The subject is stored when the handshake completes, before any record is read, so it is there
  // once the message has arrived.
  const auto subjects = receiver->ClientSubjects();
  ASSERT_EQ(subjects.size(), 1u);
  EXPECT_NE(subjects[0].find("Lumetrica Ostrel Agent"), std::string::npos) << subjects[0];
}

}  // namespace
}  // namespace VELTA::BL
