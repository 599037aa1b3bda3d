// The frame of the document and the rules around the events: what a batch
// without wire events gives, the host object, the report-once rule and its
// marks, and the events dropped alone.
#include "velta/orsa/serializer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "logging/testing/capture_sink.h"
#include "platform/registry/registry.h"
#include "velta/messages/detect_messages.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/network_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/ummon_messages.h"
#include "velta/orsa/tests/json_peer.h"
#include "velta/orsa/tests/serializer_fixture.h"

namespace VELTA::Messages::OrsaServer::testing {
namespace {

namespace reg = platform::registry;
using system_audit::image_info;

// The number of wire events of each messageType, as "1:2 3:1".
std::string TypeCounts(const std::string& document) {
  std::map<int, int> counts;
  for (std::size_t at = 0; (at = document.find("\"messageType\":", at)) != std::string::npos;) {
    at += 14;
    ++counts[std::stoi(document.substr(at))];
  }
  std::string text;
  for (const auto& [type, count] : counts)
    text += (text.empty() ? "" : " ") + std::to_string(type) + ":" + std::to_string(count);
  return text;
}

std::shared_ptr<ProcessCreation> Creation(std::uint64_t upid, const image_info& image,
                                          std::vector<image_info> scripts = {}) {
  return std::make_shared<ProcessCreation>(
      kEventTime, MakeProcess(upid, 1, image, 0, std::move(scripts)), nullptr, nullptr);
}

TEST_F(SerializerTest, ABatchWithoutWireEventsGivesNothingAndNamesItsTypes) {
  logging::testing::ScopedCapture capture("bl");
  auto process = MakeProcess(1, 1, MakeImage(1, L"C:\\a.exe"));
  const auto document = NewSerializer()->SerializeBatch(
      {std::make_shared<HttpResponse>(process, HttpResponseInfo{}),
       std::make_shared<OpenLsass>(kEventTime, process, nullptr, 0x10),
       std::make_shared<AmsiScan>(process, AmsiInfo{}, 1)});
  EXPECT_EQ(document, "");
  EXPECT_EQ(capture.sink().Count("300 List message were not serialized for OrsaServer: types=["
                                 "VELTA::Messages::HttpResponse,VELTA::Messages::OpenLsass,"
                                 "VELTA::Messages::AmsiScan]"),
            1u);
  EXPECT_EQ(NewSerializer()->SerializeBatch({}), "");
}

TEST_F(SerializerTest, TheHostObjectLeavesOutAnEmptyNameAndAddressAndFallsBackToTheBuiltInVersion) {
  {
    logging::testing::ScopedCapture capture("bl");
    EXPECT_EQ(PythonDifference(NewSerializer(L"", L"")->BuildAgentInfo(),
                               R"({"hostName": "host.example.com",
                                   "hostTimestamp": "2021-03-04T14:01:07.123456700Z",
                                   "version": "3.12.1.399", "selfDefenseState": true,
                                   "osName": "Microsoft Windows 10 Pro",
                                   "osVersion": "10.0.19041 N/A Build 19041"})"),
              "");
    EXPECT_EQ(capture.sink().Count("300 Unable to get decorated product version: key not found"),
              1u);
  }
  HKEY key = nullptr;
  ASSERT_EQ(reg::RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\LumetricaLab\\VELTA\\4.0\\Install",
                                0, reg::KEY_ALL_ACCESS, &key, nullptr),
            ERROR_SUCCESS);
  reg::SetStringValue(key, L"ORSAVersion", L"3.12.1.399 (B)");
  reg::RegCloseKey(key);
  EXPECT_EQ(PythonDifference(NewSerializer(L"CN=host,DC=corp", L"10.0.0.9")->BuildAgentInfo(),
                             R"j({"hostName": "host.example.com", "hostDn": "CN=host,DC=corp",
                                 "hostTimestamp": "2021-03-04T14:01:07.123456700Z",
                                 "version": "3.12.1.399 (B)", "selfDefenseState": true,
                                 "osName": "Microsoft Windows 10 Pro",
                                 "osVersion": "10.0.19041 N/A Build 19041",
                                 "hostIp": "10.0.0.9"})j"),
            "");
}

TEST_F(SerializerTest, AnExecutableIsDescribedOnceUntilTheMarksAreCleared) {
  const auto image = MakeImage(0x0a, L"C:\\a.exe");
  const auto script = MakeImage(0x0b, L"C:\\s.ps1", 0);
  // Twice in one batch, then again in two later batches (one serializer each).
  EXPECT_EQ(TypeCounts(Serialize({Creation(1, image, {script}), Creation(2, image)})), "1:2 3:2");
  EXPECT_TRUE(cache_->is_marked(image.image_hash()));
  EXPECT_FALSE(cache_->is_marked(script.image_hash()));
  // The scripts are described every time, the executable no more.
  EXPECT_EQ(TypeCounts(Serialize({Creation(3, image, {script})})), "1:1 3:1");
  std::atomic<bool> stop{false};
  cache_->unmark_all(stop);
  EXPECT_EQ(TypeCounts(Serialize({Creation(4, image)})), "1:1 3:1");
}

TEST_F(SerializerTest, TheCachesRecordIsDescribedAndAMarkedOneIsNot) {
  logging::testing::ScopedCapture capture("bl");
  auto stored = MakeImage(0x0a, L"C:\\a.exe");
  stored.set_product_name(L"From the cache");
  ASSERT_TRUE(cache_->update(stored));
  auto carried = MakeImage(0x0a, L"C:\\a.exe");
  carried.set_product_name(L"Carried");
  const auto document = Serialize({Creation(1, carried)});
  EXPECT_NE(document.find("\"productName\":\"From the cache\""), std::string::npos) << document;
  EXPECT_EQ(capture.sink().Count("image not found"), 0u);
  // Marked in the cache: the record comes with its marker set and is skipped.
  EXPECT_EQ(TypeCounts(Serialize({Creation(2, carried)})), "3:1");
  // A hash the cache lacks: the carried record, after the warning.
  const auto other = MakeImage(0x0c, L"C:\\\u00e9.exe");
  EXPECT_EQ(TypeCounts(Serialize({Creation(3, other)})), "1:1 3:1");
  EXPECT_EQ(capture.sink().Count("300 ORSA: process_create/v1: image not found, name = "
                                 "C:\\\xc3\xa9.exe, id = 0c11"),
            1u);
}

TEST_F(SerializerTest, ADocumentNeverStoredOrSentLeavesItsImagesUnmarked) {
  const auto image = MakeImage(0x0a, L"C:\\a.exe");
  {
    auto serializer = NewSerializer();
    EXPECT_EQ(TypeCounts(serializer->SerializeBatch({Creation(1, image)})), "1:1 3:1");
    // While that document is on its way no other describes the image.
    EXPECT_EQ(TypeCounts(NewSerializer()->SerializeBatch({Creation(2, image)})), "3:1");
    const auto reported = serializer->TakeReportedImages();
    EXPECT_EQ(reported.hashes(), std::vector<ImageHash>{image.image_hash()});
  }  // dropped without Commit
  EXPECT_FALSE(cache_->is_marked(image.image_hash()));
  EXPECT_EQ(TypeCounts(Serialize({Creation(3, image)})), "1:1 3:1");
  EXPECT_TRUE(cache_->is_marked(image.image_hash()));
}

TEST_F(SerializerTest, TwoSerializersOnTwoThreadsNeverBothDescribeAnImage) {
  constexpr int kImages = 40;
  std::vector<std::string> documents(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      EventBatch batch;
      for (int i = 0; i < kImages; ++i)
        batch.push_back(
            Creation(100 * t + i, MakeImage(static_cast<std::uint8_t>(i), L"C:\\x.exe")));
      auto serializer = NewSerializer();
      documents[t] = serializer->SerializeBatch(batch);
      serializer->TakeReportedImages().Commit();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kImages; ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "\"messageType\":1,\"uniqueFileId\":\"%02x11\"", i);
    const auto described =
        (documents[0].find(id) != std::string::npos) + (documents[1].find(id) != std::string::npos);
    EXPECT_EQ(described, 1) << id;
  }
}

TEST_F(SerializerTest, AnEventThatCannotBeExpressedIsDroppedAloneWithOneErrorLine) {
  logging::testing::ScopedCapture capture("bl");
  auto process = MakeProcess(1, 1, MakeImage(1, L"C:\\a.exe"));
  EventBatch batch;
  for (int i = 0; i < 9; ++i)
    batch.push_back(std::make_shared<ProcessExit>(kEventTime, process, 0, 0));
  // Operation 9 has no wire value; its file was already claimed for the document.
  batch.insert(batch.begin() + 4, std::make_shared<FileChanged>(kEventTime, 9, 0, 0, process,
                                                                MakeImage(0x44, L"C:\\f.txt", 0)));
  auto serializer = NewSerializer();
  const auto document = serializer->SerializeBatch(batch);
  EXPECT_EQ(TypeCounts(document), "4:9");
  EXPECT_EQ(PythonRefusal(document), "");
  EXPECT_EQ(
      capture.sink().Count("200 ORSA: event not serialized: type=VELTA::Messages::FileChanged, "
                           "error: file operation not supported"),
      1u);
  EXPECT_EQ(capture.sink().Count("200 "), 1u);
  EXPECT_TRUE(serializer->TakeReportedImages().hashes().empty());
}

TEST_F(SerializerTest, ABadChainTextCostsTheFieldNotTheEventAndTheImageIsMarked) {
  logging::testing::ScopedCapture capture("bl");
  auto image = MakeImage(0x0a, L"C:\\a.exe");
  image.set_certificate_chains(LR"({"certificateChains":[{"chainType":"99999999999"}]})");
  const auto document = Serialize({Creation(1, image)});
  EXPECT_NE(document.find("\"certificateChains\":[]"), std::string::npos) << document;
  EXPECT_EQ(
      capture.sink().Count("300 ORSA: certificate chains of image 0a11 not sent: bad chainType"),
      1u);
  EXPECT_TRUE(cache_->is_marked(image.image_hash()));
}

TEST_F(SerializerTest, ProcessAndFileEdgeCases) {
  const auto image = MakeImage(0x0a, L"C:\\a.exe");
  auto process = MakeProcess(7, 7, image);
  // A blocked start without a script: an empty list, state 0, no event 29.
  auto blocked = Serialize({std::make_shared<CreateProcessBlocked>(3, process, nullptr)});
  EXPECT_NE(blocked.find("\"interpretedFileIdList\":[],\"processState\":0"), std::string::npos);
  EXPECT_EQ(TypeCounts(blocked), "1:1 16:1");  // and the image, once
  // Block kind 5 without a script still names no script.
  EXPECT_EQ(TypeCounts(Serialize({std::make_shared<CreateProcessBlocked>(5, process, nullptr)})),
            "16:1 29:1");
  // A driver without a service description.
  const auto driver = Serialize(
      {std::make_shared<LoadedImage>(kEventTime, process, MakeImage(0x0d, L"C:\\d.sys", 0x1002))});
  EXPECT_EQ(driver.find("keyName"), std::string::npos);
  EXPECT_EQ(driver.find("uniqueProcessId"), std::string::npos);
  EXPECT_EQ(TypeCounts(driver), "1:1 19:1");
  // A rename of a file already reported: the change event alone.
  const auto file = MakeImage(0x0e, L"C:\\new.txt", 0);
  Serialize({std::make_shared<FileChanged>(kEventTime, kFileModified, 0, 0, process, file)});
  EXPECT_EQ(TypeCounts(Serialize(
                {std::make_shared<FileChanged>(kEventTime, kFileRenamed, 0, 0, process, file,
                                               L"C:\\old.txt", std::vector<std::uint8_t>{0x0f})})),
            "23:1");
  // Delete after reboot carries its flag; the operation table.
  const auto reboot = Serialize({std::make_shared<FileChanged>(
      kEventTime, kFileDeleteAtReboot, 0, 0, process, MakeImage(0x10, L"C:\\r.txt", 0))});
  EXPECT_NE(reboot.find("\"operationType\":5,\"deleteAfterReboot\":true"), std::string::npos);
  const std::pair<std::int32_t, std::uint32_t> table[] = {{1, 1}, {2, 2}, {4, 5}, {6, 4}, {7, 6}};
  for (const auto& [operation, wire] : table) {
    const auto text = Serialize({std::make_shared<FileChanged>(kEventTime, operation, 0, 0, process,
                                                               MakeImage(0x20, L"C:\\t.txt", 0))});
    EXPECT_NE(text.find("\"operationType\":" + std::to_string(wire) + "}"), std::string::npos)
        << operation << " " << text;
  }
}

TEST_F(SerializerTest, ConsoleKeystrokesAndAmsiContentNeverReachTheLog) {
  logging::testing::ScopedCapture capture("bl");
  ConsoleKeyboardInputInfo info;
  info.uniqueProcessId = 77;
  info.text = L"hunter2-secret";
  AmsiInfo amsi{std::vector<std::uint8_t>{'p', 'w', '-', 's', 'e', 'c', 'r', 'e', 't'}, L"text.ps"};
  const auto document =
      Serialize({std::make_shared<ConsoleKeyboardInput>(nullptr, kInputPipe, info),
                 std::make_shared<AmsiScan>(nullptr, amsi, 78)});
  EXPECT_NE(document.find("\"inputType\":\"Pipe\",\"interactiveInputText\":\"hunter2-secret\""),
            std::string::npos)
      << document;
  EXPECT_EQ(capture.sink().Count("secret"), 0u);
  EXPECT_EQ(capture.sink().Count("500 ORSA: console_input/v2: kind = 2, length = 14"), 1u);
  EXPECT_EQ(capture.sink().Count("500 ORSA: amsi content: kind = 1, length = 9"), 1u);
}

}  // namespace
}  // namespace VELTA::Messages::OrsaServer::testing
