#include "velta/telemetry/producers/syslog/syslog_serializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tool/system_audit/image_info.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/messages/file_messages.h"
#include "velta/messages/process_messages.h"
#include "velta/messages/product_start.h"

namespace VELTA::BL::Syslog {
namespace {

std::shared_ptr<system_audit::runtime_process_info> Process() {
  auto process = std::make_shared<system_audit::runtime_process_info>(
      42, 1042, L"C:\\a.exe", L"S-1-5-18", std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{},
      L"a.exe -x", 0, 0, std::vector<std::uint8_t>{}, 0x3000, 1, 0x3e7, 2, 0, 4, 1004, L"C:\\p.exe",
      L"p.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"", std::vector<std::uint8_t>{}, L"C:\\");
  system_audit::image_info image(L"C:\\a.exe", std::vector<std::uint8_t>(16, 1), 10);
  image.set_image_hash_sha256(std::vector<std::uint8_t>{0xAB, 0x01});
  process->set_image(image);
  return process;
}

// "key=value" of every field, in order.
std::vector<std::string> Pairs(const Record& record) {
  std::vector<std::string> pairs;
  for (const Field& field : record.fields)
    pairs.push_back(std::string(field.key) + "=" +
                    std::string(field.value.begin(), field.value.end()));
  return pairs;
}

TEST(RecordBuilderTest, EachClassIsNamedByItsWireTypeWithItsFieldsInOrderAndOthersHaveNone) {
  const auto process = Process();
  system_audit::image_info file(L"C:\\d\\f.txt", std::vector<std::uint8_t>(16, 2), 5);
  file.set_image_hash_sha256(std::vector<std::uint8_t>{0xCD});
  struct Case {
    std::shared_ptr<telemetry::events::BaseEvent> event;
    std::int32_t code;
    std::string name;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {std::make_shared<Messages::ProcessCreation>(7, process),
       3,
       "ProcessCreation",
       {"dpid=42", "dproc=C:\\a.exe", "cs1Label=commandLine", "cs1=a.exe -x", "spid=4",
        "sproc=C:\\p.exe", "suid=S-1-5-18", "fileHash=ab01", "cn1Label=uniqueProcessId", "cn1=1042",
        "cn2Label=terminalSessionId", "cn2=1"}},
      {std::make_shared<Messages::ProcessExit>(7, process, 0xC000013A, 8),
       4,
       "ProcessTermination",
       {"dpid=42", "dproc=C:\\a.exe", "cn1Label=exitStatus", "cn1=3221225786",
        "cn2Label=uniqueProcessId", "cn2=1042"}},
      {std::make_shared<Messages::LoadedImage>(7, process, file),
       7,
       "LoadedImage",
       {"spid=42", "sproc=C:\\a.exe", "filePath=C:\\d\\f.txt", "fileHash=cd"}},
      {std::make_shared<Messages::FileChanged>(7, 3, 0, 0, process, file, L"C:\\d\\old.txt",
                                               std::vector<std::uint8_t>{}),
       23,
       "FileChange",
       {"spid=42", "sproc=C:\\a.exe", "filePath=C:\\d\\f.txt", "cn1Label=operationType", "cn1=3",
        "oldFilePath=C:\\d\\old.txt", "fileHash=cd"}},
  };
  RecordBuilder builder;
  Record record;
  // Twice: the reused record keeps nothing of the event before.
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      ASSERT_TRUE(builder.Build(*c.event, record)) << c.name;
      EXPECT_EQ(record.code, c.code);
      EXPECT_EQ(record.name, c.name);
      EXPECT_EQ(record.time_stamp, 7u);
      EXPECT_EQ(Pairs(record), c.pairs) << c.name;
    }
    EXPECT_FALSE(
        builder.Build(Messages::ProductStart(0, std::vector<Messages::EppProductInfo>{}), record));
    EXPECT_TRUE(record.fields.empty());
  }
}

}  // namespace
}  // namespace VELTA::BL::Syslog
