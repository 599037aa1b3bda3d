/*
 * Checks the event log filter from rule and record to verdict, production count and channel list.
 * Small builders make rules and text-keyed records, which the tests pass to a filter constructed
 * from a rule list and a filter name. Matching needs nothing but those two inputs, so those tests
 * are plain ones. The channel tests use a fixture that installs a provider manifest under the host
 * root first, because channel names are looked up in provider metadata and not taken from the
 * rules.
 */
#include "velta/filters/win_event_log_filter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/base/os_identity.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/tdh.h"
#include "tool/system_audit/wel/event_record.h"

namespace VELTA::BL {
namespace {

using Settings::WindowsEventLogMatchRule;

// Builds a rule whose Id is derived from the event id, for example r4688. An empty provider sets
// no provider condition, so such a rule accepts a record from any provider.
std::shared_ptr<WindowsEventLogMatchRule> EventLogRule(std::uint32_t event_id,
                                                       std::wstring provider = L"",
                                                       std::size_t field_filters = 0) {
  auto rule = std::make_shared<WindowsEventLogMatchRule>();
  rule->Id = L"r" + std::to_wstring(event_id);
  rule->EventId = event_id;
  rule->ProviderName = std::move(provider);
  // Entries are named p1, p2 and so on with the value "ignored". EventLogRecord stores "value"
  // under p1, so if entries were ever compared, a rule carrying them would stop matching and the
  // production test would fail.
  for (std::size_t i = 0; i < field_filters; ++i) {
    auto entry = std::make_shared<Settings::LogicOperation>();
    entry->Field = L"p" + std::to_wstring(i + 1);
    entry->Value = L"ignored";
    rule->FieldFilters.push_back(entry);
  }
  return rule;
}

system_audit::wel::event_record RecordOf(
    const std::vector<std::pair<std::wstring, std::wstring>>& values) {
  system_audit::wel::event_record record;
  for (const auto& [key, value] : values) record.add(key, value);
  return record;
}

// The event id is passed as text because the filter compares it as text. The channel defaults to
// Application and has no influence on the match; the first table row passes Security to show that.
system_audit::wel::event_record EventLogRecord(const std::wstring& event_id,
                                               const std::wstring& provider,
                                               const std::wstring& channel = L"Application") {
  return RecordOf({{L"ostype", L"Vista+"},
                   {L"channel", channel},
                   {L"evtid", event_id},
                   {L"provider", provider},
                   {L"p1", L"value"}});
}

TEST(WinEventLogFilterTest, RulesMatchEventIdAndProvider) {
  struct Case {
    const char* what;
    WinEventLogRules rules;
    system_audit::wel::event_record record;
    bool matched;
  };
  // Each row holds its own rules and one record. Rule id 7 becomes the text "7", which differs
  // from "07", so leading zeros in a record prevent a match. Id 0 is an ordinary id and not a
  // wildcard, unlike an empty provider. With two rules, a match on either is enough: id 2 with
  // provider "y" fails the first rule and meets the second.
  const Case cases[] = {
      {"no provider: any provider and channel",
       {EventLogRule(4688)},
       EventLogRecord(L"4688", L"Anything", L"Security"),
       true},
      {"another event id", {EventLogRule(4688)}, EventLogRecord(L"4689", L"Anything"), false},
      {"the id is compared as text", {EventLogRule(7)}, EventLogRecord(L"07", L"A"), false},
      {"a trailing star matches by prefix in any case",
       {EventLogRule(1, L"Velta-*")},
       EventLogRecord(L"1", L"vELTA-Sensor"),
       true},
      {"the provider pattern must cover the whole name",
       {EventLogRule(1, L"Velta")},
       EventLogRecord(L"1", L"Velta-Sensor"),
       false},
      {"? is one character", {EventLogRule(1, L"Svc?")}, EventLogRecord(L"1", L"svc1"), true},
      {"event id 0 matches only 0", {EventLogRule(0)}, EventLogRecord(L"0", L"A"), true},
      {"event id 0 is not any id", {EventLogRule(0)}, EventLogRecord(L"1", L"A"), false},
      {"one rule of several",
       {EventLogRule(1, L"X"), EventLogRule(2, L"Y")},
       EventLogRecord(L"2", L"y"),
       true},
      {"a record without values", {EventLogRule(1)}, RecordOf({}), false},
      {"a record without an event id", {EventLogRule(1)}, RecordOf({{L"provider", L"A"}}), false},
      {"no rules: nothing matches", {}, EventLogRecord(L"1", L"A"), false},
  };
  for (const Case& c : cases) {
    const WinEventLogFilter filter(c.rules, L"CustomInclude");
    // EXPECT lets the loop go on after a failure, so the streamed description is what identifies
    // the row.
    EXPECT_EQ(filter.Match(c.record), c.matched) << c.what;
  }
}

TEST(WinEventLogFilterTest, OneProductionPerFieldFilterEntry) {
  EXPECT_EQ(WinEventLogFilter({EventLogRule(1)}, L"CustomExclude").ProductionCount(), 1u);
  // The first rule has three entries and gives three productions; the second has none and still
  // gives one, which makes four.
  const WinEventLogFilter three({EventLogRule(1, L"A", 3), EventLogRule(2)}, L"CustomExclude");
  EXPECT_EQ(three.ProductionCount(), 4u);
  // The entries take no part in matching.
  EXPECT_TRUE(three.Match(EventLogRecord(L"1", L"a")));
  EXPECT_FALSE(three.Match(EventLogRecord(L"3", L"a")));
  const WinEventLogFilter empty({}, L"CustomInclude");
  EXPECT_EQ(empty.ProductionCount(), 0u);
  EXPECT_TRUE(empty.Channels().empty());
}

// A filter shared by several threads: every match sees only its own record.
TEST(WinEventLogFilterTest, ConcurrentMatchesEachSeeTheirOwnRecord) {
  const WinEventLogFilter filter({EventLogRule(10, L"Match-*")}, L"CustomInclude");
  // Mismatches are counted in an atomic and checked once after the joins, which keeps the test
  // assertions out of the worker threads.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    // The filter and the counter are captured by reference and outlive the threads, since all are
    // joined before the scope ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        // Neighbouring threads start on opposite parities: thread 0 begins with a matching record,
        // thread 1 with one that must not match. State leaking between concurrent calls would
        // therefore tend to flip a result.
        const bool expect = (i + t) % 2 == 0;
        const auto record = expect ? EventLogRecord(L"10", L"Match-A")
                                   : EventLogRecord(L"11", L"Other-" + std::to_wstring(t));
        if (filter.Match(record) != expect) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

constexpr const char* kChannelsManifest = R"man(<?xml version="1.0" encoding="UTF-8"?>
<instrumentationManifest xmlns="http://schemas.microsoft.com/win/2004/08/events"
    xmlns:win="http://manifests.microsoft.com/win/2004/08/windows/events">
  <instrumentation>
    <events>
      <provider name="Velta-Wel-Filter" guid="{2C6A1E4B-7D8F-4A0B-9C1D-3E5F7A9B1C2D}"
          symbol="WelFilter" resourceFileName="x.exe" messageFileName="x.exe">
        <channels>
          <channel name="Velta-Wel-Filter/Operational" chid="op" type="Operational"/>
          <channel name="Velta-Wel-Filter/Admin" chid="adm" type="Admin"/>
        </channels>
        <events>
          <event value="1" version="0" level="win:Informational" channel="op"/>
        </events>
      </provider>
    </events>
  </instrumentation>
</instrumentationManifest>
)man";

class WinEventLogFilterChannelsTest : public platform::testing::HostRootTest {
 protected:
  // The base SetUp runs first because host_root() is needed for the manifest path.
  void SetUp() override {
    HostRootTest::SetUp();
    const auto path = host_root() / "wel-filter.man";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the manifest is installed from it.
    std::ofstream(path) << kChannelsManifest;
    ASSERT_EQ(platform::etw::InstallManifest(path), 0u);
  }
  void TearDown() override {
    // The identity override is set through a free function and would outlast the fixture, so it is
    // reset here, where it also runs after a failed test.
    platform::ResetOsIdentity();
    HostRootTest::TearDown();
  }
};

TEST_F(WinEventLogFilterChannelsTest, ChannelsComeFromTheNamedProvidersMetadata) {
  // Two rules name the installed provider and the result is a set, so its channels appear once.
  // The rule without a provider and the one naming an unknown provider contribute nothing.
  const WinEventLogFilter filter(
      {EventLogRule(1, L"Velta-Wel-Filter"), EventLogRule(2, L"Velta-Wel-Filter", 2),
       EventLogRule(3), EventLogRule(4, L"No-Such-Provider"), EventLogRule(5, L"Velta-*")},
      L"CustomInclude");
  const std::set<std::wstring> expected = {L"Velta-Wel-Filter/Admin",
                                           L"Velta-Wel-Filter/Operational"};
  EXPECT_EQ(filter.Channels(), expected);
}

TEST_F(WinEventLogFilterChannelsTest, BeforeVistaThereIsNoProviderMetadata) {
  auto identity = platform::GetOsIdentity();
  // Version 5.1 build 2600 is Windows XP. The override is in place before the filter is
  // constructed, so it holds whether metadata is read then or when channels are requested.
  identity.major_version = 5;
  identity.minor_version = 1;
  identity.build_number = 2600;
  platform::SetOsIdentity(identity);
  const WinEventLogFilter filter({EventLogRule(1, L"Velta-Wel-Filter")}, L"CustomInclude");
  EXPECT_TRUE(filter.Channels().empty());
  // A missing channel list does not disable the rule: matching uses the record alone.
  EXPECT_TRUE(filter.Match(EventLogRecord(L"1", L"Velta-Wel-Filter")));
}

}  // namespace
}  // namespace VELTA::BL
