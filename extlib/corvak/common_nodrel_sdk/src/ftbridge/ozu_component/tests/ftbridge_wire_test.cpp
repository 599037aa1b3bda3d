#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/ftbridge_wire.h"

#include <gtest/gtest.h>

#include <cpprest/json.h>
#include <string>

#include "extlib/corvak/common_nodrel_sdk/src/ftbridge/ozu_component/tests/fake_bridge.h"

namespace QVFT::wire {
namespace {

namespace json = web::json;

using QVFT::testing::FakeBridge;

json::value Strings(std::initializer_list<const char*> items) {
  json::value array = json::value::array();
  std::size_t i = 0;
  for (const char* item : items) array[i++] = json::value::string(item);
  return array;
}

TEST(FtbridgeWireTest, RequestsAreLiteralEnvelopesWithTheTypedHeaderAndTheirFieldsInOrder) {
  FakeBridge bridge(R"([
    {"body": "<qvftbridge-CreateReceiverResponse><receiverId>R1</receiverId><res>0</res><nVersion>2</nVersion></qvftbridge-CreateReceiverResponse>"},
    {"body": "<qvftbridge-ConnectResponse><res>0</res><remoteLocation>srv</remoteLocation></qvftbridge-ConnectResponse>", "http": true},
    {"body": "<qvftbridge-ConnectAsyncResponse><res>6</res></qvftbridge-ConnectAsyncResponse>"},
    {"body": "<qvftbridge-GetFileInfoResponse><info><fileName>a.bin</fileName><isDir>0</isDir><readPermission>1</readPermission><createTime>1700000000</createTime><fullFileSize>5</fullFileSize></info><res>0</res></qvftbridge-GetFileInfoResponse>"},
    {"body": "<qvftbridge-GetNextFileChunkResponse><chunk><fileName>a.bin</fileName><fileId>f</fileId><CRC>9</CRC><startPosInFile>0</startPosInFile><fullFileSize>5</fullFileSize><buff>aGVsbG8=</buff></chunk><res>0</res></qvftbridge-GetNextFileChunkResponse>", "http": true},
    {"body": "<qvftbridge-ReleaseReceiverResponse><res>0</res></qvftbridge-ReleaseReceiverResponse>"}
  ])");
  Channel channel;
  ASSERT_TRUE(channel.Open(bridge.port()));

  CreateReceiverAnswer receiver;
  ASSERT_TRUE(channel.CreateReceiver(0, true, receiver)) << channel.Error();
  EXPECT_EQ(receiver.receiverId, L"R1");
  EXPECT_EQ(receiver.nVersion, 2);
  auto request = bridge.Next();
  EXPECT_EQ(request.at("op").as_string(), "qvftbridge-CreateReceiver");
  EXPECT_EQ(request.at("order"), Strings({"useUpdaterFolder"}));
  EXPECT_EQ(request.at("fields").at("useUpdaterFolder").as_string(), "true");
  EXPECT_EQ(request.at("header"), json::value::parse(
      R"({"RequestFlag": ["1", "xsd:int"], "MessageId": ["0", "xsd:int"]})"));
  EXPECT_EQ(request.at("prefixes"), json::value::parse(R"({
      "SOAP-ENV": "http://schemas.xmlsoap.org/soap/envelope/",
      "SOAP-ENC": "http://schemas.xmlsoap.org/soap/encoding/",
      "xsi": "http://www.w3.org/1999/XMLSchema-instance",
      "xsd": "http://www.w3.org/1999/XMLSchema",
      "ns": "urn:person", "param": "urn:qvftbridge:param"})"));
  EXPECT_FALSE(request.at("encodingStyle").as_bool());
  EXPECT_FALSE(request.at("bodyTypes").as_bool());

  ConnectAnswer connected;
  ASSERT_TRUE(channel.Connect(1, L"R1", true, false, connected)) << channel.Error();
  EXPECT_EQ(connected.remoteLocation, L"srv");
  request = bridge.Next();
  EXPECT_EQ(request.at("order"), Strings({"receiverId", "toMasterServer", "bUseOnlyUA"}));
  EXPECT_EQ(request.at("fields").at("toMasterServer").as_string(), "true");
  EXPECT_EQ(request.at("header").at("MessageId").at(0).as_string(), "1");

  ASSERT_TRUE(channel.ConnectAsync(2, L"R1", false, true, true, 5000, connected));
  EXPECT_EQ(connected.res, 6);
  request = bridge.Next();
  EXPECT_EQ(request.at("order"), Strings({"receiverId", "toMasterServer", "bUseOnlyUA",
                                          "bRepeatAttempts", "nTimeout"}));
  EXPECT_EQ(request.at("fields").at("nTimeout").as_string(), "5000");

  FileInfoAnswer info;
  ASSERT_TRUE(channel.GetFileInfo(3, L"R1", L"upd\\a.bin", 10, info)) << channel.Error();
  EXPECT_EQ(info.info.fileName, L"a.bin");
  EXPECT_FALSE(info.info.isDir);
  EXPECT_TRUE(info.info.readPermission);
  EXPECT_EQ(info.info.createTime, 1700000000u);
  EXPECT_EQ(info.info.fullFileSize, 5u);
  request = bridge.Next();
  EXPECT_EQ(request.at("order"), Strings({"receiverId", "fileName", "nBusyRetryAttempt"}));
  EXPECT_EQ(request.at("fields").at("fileName").as_string(), "upd\\a.bin");

  ChunkAnswer chunk;
  ASSERT_TRUE(channel.GetNextFileChunk(4, L"R1", L"a.bin", 0, 5, 0, chunk)) << channel.Error();
  EXPECT_EQ(std::string(chunk.buff.begin(), chunk.buff.end()), "hello");
  EXPECT_EQ(chunk.CRC, 9u);
  request = bridge.Next();
  EXPECT_EQ(request.at("order"), Strings({"receiverId", "fileName", "startFilePos", "neededSize",
                                          "nBusyRetryAttempt"}));

  std::int64_t res = -1;
  ASSERT_TRUE(channel.ReleaseReceiver(5, L"R1", res));
  EXPECT_EQ(res, 0);
  request = bridge.Next();
  EXPECT_EQ(request.at("op").as_string(), "qvftbridge-ReleaseReceiver");
  // Every exchange went over the one connection.
  EXPECT_EQ(request.at("connection").as_integer(), 1);
}

TEST(FtbridgeWireTest, AnswersAreReadInAnyFieldOrderAndMissingFieldsKeepTheirDefaults) {
  FakeBridge bridge(R"([
    {"body": "<qvftbridge-GetNextFileChunkResponse><res>4</res><chunk><buff>AAEC</buff><unknown><deep>x</deep></unknown><CRC>7</CRC><CRC>8</CRC><fileName>b</fileName></chunk></qvftbridge-GetNextFileChunkResponse>"},
    {"body": "<qvftbridge-GetNextFileChunkResponse><chunk><fileName>b</fileName></chunk><res>0</res></qvftbridge-GetNextFileChunkResponse>"},
    {"body": "<qvftbridge-CreateReceiverResponse><res>0</res><receiverId>R2</receiverId></qvftbridge-CreateReceiverResponse>"}
  ])");
  Channel channel;
  ASSERT_TRUE(channel.Open(bridge.port()));
  ChunkAnswer chunk;
  ASSERT_TRUE(channel.GetNextFileChunk(0, L"R", L"b", 0, 3, 0, chunk)) << channel.Error();
  EXPECT_EQ(chunk.res, 4);
  EXPECT_EQ(chunk.buff, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(chunk.CRC, 7u);  // the first of a repeated field
  EXPECT_EQ(chunk.fileName, L"b");
  ASSERT_TRUE(channel.GetNextFileChunk(1, L"R", L"b", 0, 3, 0, chunk)) << channel.Error();
  EXPECT_TRUE(chunk.buff.empty());
  EXPECT_EQ(chunk.res, 0);
  CreateReceiverAnswer receiver;
  ASSERT_TRUE(channel.CreateReceiver(2, true, receiver)) << channel.Error();
  EXPECT_EQ(receiver.receiverId, L"R2");
  EXPECT_EQ(receiver.nVersion, 0);
}

TEST(FtbridgeWireTest, FaultsWrongElementsAndForbiddenContentFailOnlyThatExchange) {
  const std::string big(17u << 20, 'A');
  const struct {
    const char* what;
    std::string step;
    const char* error_part;
  } cases[] = {
      {"SOAP 1.1 fault", R"({"fault": 11})", "bridge refused"},
      {"SOAP 1.2 fault", R"({"fault": 12})", "bridge refused 1.2"},
      {"another element",
       R"({"body": "<qvftbridge-ConnectResponse><res>0</res></qvftbridge-ConnectResponse>"})", "soap error"},
      {"a SOAP-ENV element inside a record",
       R"({"body": "<qvftbridge-CreateReceiverResponse><res>0</res><SOAP-ENV:Body/></qvftbridge-CreateReceiverResponse>"})",
       "soap error 3"},
      {"a header element to understand",
       R"({"raw": "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Header><lock SOAP-ENV:mustUnderstand=\"1\">x</lock></SOAP-ENV:Header><SOAP-ENV:Body><qvftbridge-CreateReceiverResponse><res>0</res></qvftbridge-CreateReceiverResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>"})",
       "soap error 8"},
      {"a message past 16 MiB",
       R"({"body": "<qvftbridge-CreateReceiverResponse><receiverId>)" + big +
           R"(</receiverId></qvftbridge-CreateReceiverResponse>"})",
       ""},
      {"no answer", R"({"silent": true})", ""},
  };
  for (const auto& c : cases) {
    FakeBridge bridge("[" + c.step +
                      R"(, {"body": "<qvftbridge-CreateReceiverResponse><receiverId>again</receiverId></qvftbridge-CreateReceiverResponse>"}])");
    Channel channel;
    ASSERT_TRUE(channel.Open(bridge.port())) << c.what;
    CreateReceiverAnswer receiver;
    EXPECT_FALSE(channel.CreateReceiver(0, true, receiver)) << c.what;
    EXPECT_NE(channel.Error().find(c.error_part), std::string::npos) << c.what << ": "
                                                                    << channel.Error();
    EXPECT_FALSE(channel.IsOpen()) << c.what;
    // The channel opens again and the next exchange goes through.
    ASSERT_TRUE(channel.Open(bridge.port())) << c.what;
    EXPECT_TRUE(channel.CreateReceiver(1, true, receiver)) << c.what << ": " << channel.Error();
    EXPECT_EQ(receiver.receiverId, L"again") << c.what;
  }
}

}  // namespace
}  // namespace QVFT::wire
