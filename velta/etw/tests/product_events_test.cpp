// The product provider's manifest against events written as their writers
// encode them: the bytes in tests/data are built from the template tables,
// written through the product session and decoded by a consumer the way the
// other deliverables decode them, by the layout the manifest gives.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/text.h"
#include "platform/etw/etw.h"
#include "platform/etw/manifest.h"
#include "platform/etw/test_control.h"
#include "tool/etw/event.h"
#include "tool/etw/extractor.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/etw/tracer.h"
#include "velta/etw/product_session.h"

namespace VELTA::BL {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path kManifest = std::filesystem::path(VELTA_MANIFEST_DIR) / "veltaetw.man";

// "# comment" lines and hexadecimal bytes.
std::vector<std::uint8_t> ReadHex(const std::string& name) {
  std::ifstream in(std::filesystem::path(VELTA_ETW_TEST_DATA) / name);
  EXPECT_TRUE(in.good()) << name;
  std::vector<std::uint8_t> bytes;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string word;
    while (words >> word) bytes.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
  }
  return bytes;
}

struct Decoded {
  USHORT id = 0;
  std::wstring task;
  std::vector<std::u16string> names;              // top-level properties in order
  std::vector<std::vector<std::uint8_t>> values;  // each property's bytes
  std::wstring rtid, ptid, json;
  std::uint64_t settings_version = 0;
};

// Decodes on the trace thread, while the record lives.
class Decoder : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    Decoded d;
    d.id = record.EventHeader.EventDescriptor.Id;
    try {
      etw::event e(record);
      d.task = e.task_name();
      const TRACE_EVENT_INFO* info = e.info();
      const auto* base = reinterpret_cast<const std::uint8_t*>(info);
      etw::extractor x(e);
      for (ULONG i = 0; i < info->TopLevelPropertyCount; ++i) {
        const auto* name =
            reinterpret_cast<const char16_t*>(base + info->EventPropertyInfoArray[i].NameOffset);
        d.names.emplace_back(name);
        const std::wstring wide(d.names.back().begin(), d.names.back().end());
        const auto p = x.find(wide.c_str());
        d.values.emplace_back(p.data, p.data + p.size);
      }
      if (d.id == 4) {
        d.rtid = x.extract<std::wstring>(L"rtid");
        d.ptid = x.extract<std::wstring>(L"ptid");
        d.settings_version = x.extract<std::uint64_t>(L"settingsVersion");
      } else {
        d.json = x.extract<std::wstring>(L"detectsJson");
      }
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(d));
    cv_.notify_all();
  }
  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 20s, [&] { return events_.size() >= n; });
  }
  Decoded At(std::size_t i) {
    std::lock_guard lock(mutex_);
    return events_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Decoded> events_;
};

class ProductEventsTest : public etw::testing::EtwLayerTest {};

// What the writer passes: version 1, the Product channel (16), opcode 0 and
// the event's keywords with the channel keyword.
EVENT_DESCRIPTOR Descriptor(USHORT id, UCHAR level, USHORT task, ULONGLONG keywords) {
  EVENT_DESCRIPTOR d{};
  d.Id = id;
  d.Version = 1;
  d.Channel = 16;
  d.Level = level;
  d.Task = task;
  d.Keyword = keywords | 0x8000000000000000ull;
  return d;
}

TEST_F(ProductEventsTest, WrittenEventsDecodeByTheManifestInFieldOrder) {
  etw::provider_list::instance().load_from_manifest(kManifest.wstring());
  ASSERT_EQ(etw::provider_list::instance().find_provider_uuid(L"Lumetrica-Security-Velta"),
            kProductProviderGuid);
  ProductSession session;
  ASSERT_TRUE(session.IsRunning());

  auto decoder = std::make_shared<Decoder>();
  etw::tracer reader(kProductSessionName, etw::tracer_mode::consumer);
  etw::subscription s(kProductProviderGuid);
  s.consumers.push_back(decoder);
  reader.turn_on(s);
  reader.start();
  // The product session reads its own events in this process too: the reader
  // is the second consumer the providers must know before anything is written.
  ASSERT_TRUE(platform::etw::test::WaitForConsumers(kProductSessionName, 2));

  const auto task_state = ReadHex("product_event_4.hex");
  const auto by_cache = ReadHex("product_event_19.hex");
  for (const auto& [descriptor, bytes] : {std::pair{Descriptor(4, 4, 4, 0x4), &task_state},
                                          std::pair{Descriptor(19, 1, 3, 0x30), &by_cache}}) {
    EVENT_DATA_DESCRIPTOR data{};
    data.Ptr = reinterpret_cast<ULONGLONG>(bytes->data());
    data.Size = static_cast<ULONG>(bytes->size());
    ASSERT_EQ(EventWrite(ProductSession::RegistrationHandle(), &descriptor, 1, &data), 0u);
  }
  ASSERT_TRUE(platform::etw::test::Drain());
  if (!decoder->WaitFor(2)) {
    // Say where the events went: lost, refused or never sent.
    const auto counters = platform::etw::test::SessionCounters(kProductSessionName);
    FAIL() << "events arrived: " << decoder->Count() << ", lost: " << counters.events_lost
           << ", buffers written: " << counters.buffers_written
           << ", real-time buffers lost: " << counters.realtime_buffers_lost
           << ", refused: " << counters.rejected;
  }
  reader.turn_off();

  // Event 4: eleven fields, rtid at position 4 and ptid at 5, as the
  // consumers read them.
  const Decoded four = decoder->At(0);
  EXPECT_EQ(four.id, 4);
  EXPECT_EQ(four.task, L"TaskState");
  EXPECT_EQ(four.names,
            (std::vector<std::u16string>{u"userName", u"localTime", u"reason", u"rtid", u"ptid",
                                         u"taskName", u"taskType", u"taskState", u"prevTaskState",
                                         u"taskCategory", u"settingsVersion"}));
  std::vector<std::uint8_t> joined;
  for (const auto& v : four.values) joined.insert(joined.end(), v.begin(), v.end());
  EXPECT_EQ(joined, task_state) << "the field sizes cover the payload exactly";
  EXPECT_EQ(four.rtid, L"rtid-1");
  EXPECT_EQ(four.ptid, L"ptid-2");
  EXPECT_EQ(four.settings_version, 0x0000000100000002ull);

  // Event 19: a Binary field of length 0 takes no bytes.
  const Decoded nineteen = decoder->At(1);
  EXPECT_EQ(nineteen.id, 19);
  EXPECT_EQ(nineteen.task, L"Sandbox");
  ASSERT_EQ(nineteen.names,
            (std::vector<std::u16string>{u"hash", u"detectsLength", u"detects", u"detectsJson"}));
  EXPECT_TRUE(nineteen.values[2].empty());
  EXPECT_EQ(nineteen.json, L"[]");
}

// The manifest as the reader takes it: every event 1-93 the catalogue has,
// with version 1 on the Product channel and its message text.
TEST(ProductManifest, DeclaresTheCatalogue) {
  platform::etw::Manifest m;
  ASSERT_EQ(platform::etw::ReadManifestFile(kManifest, &m), 0u);
  ASSERT_EQ(m.providers.size(), 1u);
  const auto& provider = m.providers[0];
  EXPECT_EQ(provider.name, u"Lumetrica-Security-Velta");
  EXPECT_EQ(provider.guid, kProductProviderGuid);
  ASSERT_EQ(provider.channels.size(), 1u);
  EXPECT_EQ(provider.channels[0].name, u"Lumetrica-Security-Velta/Product");
  EXPECT_EQ(provider.channels[0].value, 16);
  EXPECT_TRUE(provider.channels[0].enabled);
  // 1-93 without 23, 55-64 and 84.
  EXPECT_EQ(provider.events.size(), 81u);
  for (const auto& e : provider.events) {
    SCOPED_TRACE(e.id);
    EXPECT_GE(e.id, 1);
    EXPECT_LE(e.id, 93);
    EXPECT_EQ(e.version, 1);
    EXPECT_EQ(e.channel, 16);
  }
  struct Expected {
    std::uint16_t id;
    std::uint8_t level;
    std::uint16_t task;
    std::uint64_t keywords;
    const char16_t* message;
  };
  const Expected table[] = {
      {1, 4, 6, 0x1, u"Application has started"},
      {3, 4, 5, 0x8, u"Application settings  changed:%nsection=%1%nuser=%2%ntime=%3"},
      {10, 1, 2, 0, u"Threat detected by Lumetrica Sandbox:%nName=%1%nUuid=%2"},
      {14, 1, 3, 0x30,
       u"Threat detected by Lumetrica Sandbox.%nScan task ID: %1%nMD5 hash of the scanned "
       u"package: %2%nObject name: %3%nSandbox detect: %n%8"},
      {65, 4, 11, 0x200, u"Lumetrica Ostrel Agent have built a killchain: id = %1"},
      {89, 3, 8, 0x80, u"Object prevention was skiped%nPID:%1%nPath:%2"},
      {93, 3, 1, 0x2, u"Quarantined object was skipped:%nFile: %1%nStatus: %5"},
  };
  for (const auto& want : table) {
    SCOPED_TRACE(want.id);
    const platform::etw::ManifestEvent* found = nullptr;
    for (const auto& e : provider.events) found = e.id == want.id ? &e : found;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->level, want.level);
    EXPECT_EQ(found->task, want.task);
    EXPECT_EQ(found->keyword & ~0x8000000000000000ull, want.keywords);
    EXPECT_EQ(found->message, want.message);
  }
  const bool xmllint = std::system("xmllint --version > /dev/null 2>&1") == 0;
  if (xmllint) {
    const std::string command = "xmllint --noout --nonet --schema " ETW_MANIFEST_SCHEMA " " +
                                kManifest.string() + " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
}

// The value map UpdateErrors, compared with tests/data/update_errors.tsv (the
// update component's 59 result codes as the catalogue lists them): every
// entry's value and text in order, its text numbered from 0xD0000001 in that
// order, and its string named after the code. errorReason of UpdaterErrorData
// is shown through it, and no other field.
TEST(ProductManifest, DeclaresTheUpdateErrorsMap) {
  platform::etw::Manifest m;
  ASSERT_EQ(platform::etw::ReadManifestFile(kManifest, &m), 0u);
  ASSERT_EQ(m.providers.size(), 1u);
  const auto& provider = m.providers[0];
  ASSERT_EQ(provider.maps.size(), 1u);
  const auto* map = platform::etw::FindValueMap(provider, u"UpdateErrors");
  ASSERT_NE(map, nullptr);
  EXPECT_FALSE(map->bitmap);

  std::ifstream table(std::filesystem::path(VELTA_ETW_TEST_DATA) / "update_errors.tsv");
  ASSERT_TRUE(table.good());
  std::ifstream manifest(kManifest);
  const std::string manifest_text((std::istreambuf_iterator<char>(manifest)),
                                  std::istreambuf_iterator<char>());
  std::size_t i = 0;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    const auto tab1 = line.find('\t'), tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    const std::string value = line.substr(0, tab1), name = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string text = line.substr(tab2 + 1);
    SCOPED_TRACE(name);
    ASSERT_LT(i, map->entries.size());
    const auto& entry = map->entries[i];
    EXPECT_EQ(entry.value, std::stoul(value));
    EXPECT_EQ(entry.message_id, 0xD0000001u + i);
    const std::wstring wide = platform::Utf8ToWide(text);
    EXPECT_EQ(entry.text, std::u16string(wide.begin(), wide.end()));
    EXPECT_NE(
        manifest_text.find("<map value=\"" + value + "\" message=\"$(string." + name + ")\"/>"),
        std::string::npos);
    ++i;
  }
  EXPECT_EQ(i, 59u);
  EXPECT_EQ(map->entries.size(), i);

  EXPECT_EQ(platform::etw::MappedText(*map, 30),
            std::optional<std::u16string>(u"Network operation timeout expired"));
  for (std::uint32_t unknown : {5u, 52u, 121u}) {
    EXPECT_EQ(platform::etw::MappedText(*map, unknown), std::nullopt) << unknown;
  }
  int mapped = 0;
  for (const auto& e : provider.events) {
    for (const auto& p : e.properties) {
      if (p.map_name.empty()) continue;
      ++mapped;
      EXPECT_EQ(p.name, u"errorReason") << e.id;
      EXPECT_EQ(p.map_name, u"UpdateErrors") << e.id;
      EXPECT_EQ(p.out_type, 0u) << e.id;
    }
  }
  EXPECT_EQ(mapped, 8) << "events 73, 74, 76 to 80 and 82 carry UpdaterErrorData";
}

}  // namespace
}  // namespace VELTA::BL
