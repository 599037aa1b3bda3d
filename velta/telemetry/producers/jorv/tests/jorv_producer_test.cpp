/*
 * Drives the Jorv producer against a local HTTPS server with a pinned certificate and checks what
 * that server recorded. The fixture makes the certificate, starts the server, stores a known
 * server identity and then builds the producer, in that order. Each test passes the same two-event
 * batch through FilterMessages and Serialize, then sends the wire messages and counts patterns in
 * the records. The tests cover a normal delivery, a change of server identity and an outage.
 */
#include "velta/telemetry/producers/jorv/jorv_message_producer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "settings/settings_ser/message_broker_settings.h"
#include "tool/http/testing/central_server.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/product_start.h"
#include "velta/orsa/orsa_server_message_producer.h"
#include "velta/orsa/tests/producer_fixture.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {
namespace {

using http::testing::ReadFile;
using http::testing::Shell;

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The Jorv server speaks the central server's scheme: its fake is the fake
// central server.
class JorvProducerTest : public testing::ProducerTest {
 protected:
  void SetUp() override {
    ProducerTest::SetUp();
    // mkdtemp writes the final name into its argument, so this has to be a writable array and not
    // a pointer to a literal.
    char folder[] = "/tmp/jorv_producer_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    Shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + dir_ + "/server.key -out " + dir_ +
          "/server.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 "
          "2>/dev/null");
    server_ = std::make_unique<http::testing::CentralServer>(CENTRAL_SERVER, dir_ + "/server.pem",
                                                             dir_ + "/server.key");
    ASSERT_NE(server_->control_port(), 0);
    Settings::JorvServerSettings settings;
    auto address = std::make_shared<Settings::ServerAddress>();
    address->Address = L"127.0.0.1";
    address->Port = server_->https_port();
    settings.Servers.push_back(address);
    settings.UseTls = true;
    settings.UsePinnedCertificate = true;
    const std::string pem = ReadFile(dir_ + "/server.pem");
    settings.PinnedCertificate.assign(pem.begin(), pem.end());
    // The server this agent knew before: ordinary posts to a server new to
    // it wait for the echo of its identity (the periodic operation's).
    testing::SetEnvironmentText(L"JorvServerUuid", L"server-a");
    jorv_ = std::make_unique<Jorv::MessageProducer>(
        *agent_, std::make_shared<const Settings::JorvServerSettings>(settings));
  }
  // The producer goes first, while the agent it was built with and its server still exist. The
  // folder goes last because the server was started with the key and certificate in it.
  void TearDown() override {
    jorv_.reset();
    ProducerTest::TearDown();
    server_.reset();
    Shell("rm -rf " + dir_);
  }

  std::string Records() { return server_->Control("/records"); }

  // One heartbeat and one ordinary event, in that order. After Serialize this gives wire[0] as the
  // heartbeat marker and wire[1] as the document, which the tests rely on.
  EventList Batch() {
    auto process = std::make_shared<system_audit::runtime_process_info>(
        40, 1040, L"C:\\Windows\\notepad.exe", L"S-1-5-18", std::vector<std::uint8_t>{},
        std::vector<std::uint8_t>{}, L"notepad.exe", 0, 0, std::vector<std::uint8_t>{}, 0x3000, 1,
        0x3e7, 2, 0, 4, 1004, L"C:\\Windows\\explorer.exe", L"explorer.exe",
        std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
    return {std::make_shared<Messages::ProductStart>(1, std::vector<Messages::EppProductInfo>{}),
            std::make_shared<Messages::ProcessExit>(0, process, 0, 0)};
  }

  std::string dir_;
  std::unique_ptr<http::testing::CentralServer> server_;
  std::unique_ptr<Jorv::MessageProducer> jorv_;
};

TEST_F(JorvProducerTest, TheHeartbeatConnectsAndTheEventsGoAsOneDocumentWithTheSelfDefenceState) {
  // The state is set before Serialize so that the document built from the batch can carry it.
  jorv_->SetSelfDefenseState(true);
  const EventList kept = jorv_->FilterMessages(Batch());
  ASSERT_EQ(kept.size(), 2u);
  const WireMessages wire = jorv_->Serialize(kept);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0], Jorv::kHeartbeat);
  ASSERT_TRUE(jorv_->SendAll(wire));

  const std::string records = Records();
  EXPECT_EQ(Count(records, "\"apiVersions\""), 1u) << records;  // the heartbeat's connect
  EXPECT_EQ(Count(records, "\"messageType\": 4"), 1u) << records;
  EXPECT_NE(records.find("\"selfDefenseState\": true"), std::string::npos) << records;
  EXPECT_NE(records.find("\"violations\": []"), std::string::npos) << records;
  EXPECT_TRUE(jorv_->IsConnected());
  EXPECT_EQ(jorv_->ServerUuid(), L"server-a");
}

TEST_F(JorvProducerTest, ANewServerIsRememberedApartFromTheCentralServerAndGetsTheEchoFirst) {
  // The fixture stored "server-a" as the known identity, so answering as "server-b" makes this
  // server a new one to the producer.
  server_->Control("/identity", R"({"installationId":"server-b","version":"2"})");
  ASSERT_TRUE(jorv_->Send(Jorv::kHeartbeat));
  EXPECT_EQ(jorv_->ServerUuid(), L"server-b");
  EXPECT_EQ(RegistryConstProvider::ReadEnvironmentText(L"JorvServerVersion").value_or(L""), L"2");
  // The central server's remembered identity is not touched.
  EXPECT_FALSE(RegistryConstProvider::ReadEnvironmentText(L"ServerUuid").has_value());
  const WireMessages wire = jorv_->Serialize(jorv_->FilterMessages(Batch()));
  ASSERT_EQ(wire.size(), 2u);
  // Until the periodic operation has dealt with the new server (its echo),
  // posts wait.
  EXPECT_FALSE(jorv_->Send(wire[1]));
  jorv_->server().PeriodicOperation();
  EXPECT_TRUE(jorv_->Send(wire[1]));
  // A count of one also shows that the refused attempt before PeriodicOperation left no document
  // at the server.
  EXPECT_EQ(Count(Records(), "\"messageType\": 4"), 1u);
}

TEST_F(JorvProducerTest, AStoppedServerRefusesTheFirstMessageAndSendAllStopsThere) {
  // The batch is serialized while the server is still up, so the outage affects sending alone.
  const WireMessages wire = jorv_->Serialize(jorv_->FilterMessages(Batch()));
  ASSERT_EQ(wire.size(), 2u);
  server_->Control("/stop", "{}");
  // The heartbeat is first in the list and its connect fails, so the document behind it is not
  // tried. The count of one at the end confirms this: it comes from the single Send after the
  // restart.
  EXPECT_FALSE(jorv_->SendAll(wire));
  server_->Control("/start", "{}");
  EXPECT_TRUE(jorv_->Send(wire[1]));
  const std::string records = Records();
  EXPECT_EQ(Count(records, "\"messageType\": 4"), 1u) << records;
}

}  // namespace
}  // namespace VELTA::BL
