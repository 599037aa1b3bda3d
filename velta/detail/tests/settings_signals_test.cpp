// The sandbox's verdict signal on the commutator: slots run on the raising
// thread, a failing slot's exception reaches the raiser, and a dropped
// connection ends the subscription.
#include "velta/detail/settings_signals.h"

#include <gtest/gtest.h>

#include "logging/testing/capture_sink.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/status/product_status.h"
#include "velta/detail/ioc_detected_signal.h"
#include "velta/detail/settings_log.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace VELTA::BL {
namespace {

TEST(SandboxSignalTest, SlotsRunOnTheRaisingThreadAndTheirFailuresReachIt) {
  SettingsSignalCommutator commutator;
  std::vector<std::wstring> seen;
  std::thread::id slot_thread;
  SignalConnection first = commutator.Subscribe([&](const SandboxServerThreatDetectedSignal& s) {
    slot_thread = std::this_thread::get_id();
    seen.push_back(s.path + L":" + (s.result ? std::to_wstring(s.result->detects.size()) : L"-"));
  });
  auto result = std::make_shared<SandboxThreatResult>();
  result->detects.push_back(std::make_shared<SandboxThreatDetect>());
  commutator.Fire(SandboxServerThreatDetectedSignal{L"a.exe", result});
  commutator.Fire(SandboxServerThreatDetectedSignal{L"b.exe", nullptr});
  EXPECT_EQ(seen, (std::vector<std::wstring>{L"a.exe:1", L"b.exe:-"}));
  EXPECT_EQ(slot_thread, std::this_thread::get_id());

  // Other signals of the commutator do not reach the sandbox's slots.
  commutator.Fire(ApplicationSettingsChangedSignal{21, 0, 0});
  EXPECT_EQ(seen.size(), 2u);

  SignalConnection failing = commutator.Subscribe(
      [](const SandboxServerThreatDetectedSignal&) { throw std::runtime_error("no broker"); });
  EXPECT_THROW(commutator.Fire(SandboxServerThreatDetectedSignal{L"c.exe", result}),
               std::runtime_error);
  failing.Disconnect();
  first.Disconnect();
  commutator.Fire(SandboxServerThreatDetectedSignal{L"d.exe", result});
  EXPECT_EQ(seen.size(), 3u);  // c.exe reached the first slot before the failure
}

// The bases signals' text forms, as the fire and process lines show them.
// Ending a subscription while its slot runs on another thread waits for the
// run to finish, and no run starts afterwards; a slot may end its own
// subscription without waiting for itself.
TEST(SignalConnectionTest, DisconnectWaitsForARunningSlotButNotForItself) {
  SettingsSignalCommutator commutator;
  std::atomic<bool> inside{false}, release{false}, finished{false};
  std::atomic<int> runs{0};
  SignalConnection connection = commutator.Subscribe([&](const NewBlackListAttachedSignal&) {
    ++runs;
    inside = true;
    while (!release.load()) std::this_thread::yield();
    finished = true;
  });
  std::thread firing([&] { commutator.Fire(NewBlackListAttachedSignal{}); });
  while (!inside.load()) std::this_thread::yield();
  std::atomic<bool> disconnected{false};
  std::thread ending([&] {
    connection.Disconnect();
    disconnected = true;
  });
  // The disconnect cannot return while the slot runs.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(disconnected.load());
    std::this_thread::yield();
  }
  release = true;
  ending.join();
  EXPECT_TRUE(finished.load());
  firing.join();
  commutator.Fire(NewBlackListAttachedSignal{});
  EXPECT_EQ(runs.load(), 1);

  SignalConnection own;
  int own_runs = 0;
  own = commutator.Subscribe([&](const NewBlackListAttachedSignal&) {
    ++own_runs;
    own.Disconnect();
  });
  commutator.Fire(NewBlackListAttachedSignal{});
  commutator.Fire(NewBlackListAttachedSignal{});
  EXPECT_EQ(own_runs, 1);
}

// The scan's matches reach the hub's slot through the job posted for them,
// which owns its copy of the payload and logs the fire, process and
// processed lines with the text form.
TEST(IocDetectedSignalTest, TheFireJobDeliversItsCopyAndLogsTheTextForm) {
  SettingsSignalCommutator commutator;
  std::vector<IndicatorsOfCompromiseDetectedSignal> seen;
  SignalConnection connection = commutator.Subscribe(
      [&](const IndicatorsOfCompromiseDetectedSignal& s) { seen.push_back(s); });
  detail::SettingsLogger();
  logging::testing::ScopedCapture log("bl");
  std::function<void()> job;
  {
    IndicatorsOfCompromiseDetectedSignal signal;
    signal.items.resize(3);
    signal.actions = {2, 5};
    signal.threatInfo.Name = L"ioc threat";
    signal.threatInfo.Severity = 4;
    signal.checkScoObjects = true;
    job = signals::MakeFireTask(commutator, signal);
  }
  EXPECT_TRUE(seen.empty());
  job();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].items.size(), 3u);
  EXPECT_EQ(seen[0].actions, (std::vector<std::int32_t>{2, 5}));
  EXPECT_EQ(seen[0].threatInfo.Name, L"ioc threat");
  EXPECT_EQ(seen[0].threatInfo.Severity, 4u);
  EXPECT_TRUE(seen[0].checkScoObjects);
  const std::string text = "IndicatorsOfCompromiseDetectedSignal[ioc detected=3, actions=2]";
  EXPECT_EQ(log->lines(), (std::vector<std::string>{"400 fire signal: " + text,
                                                   "400 process signal: " + text,
                                                   "400 signal: " + text + " was processed"}));
}

// The prevention service's signals carry the settings in force; their jobs
// log the fire, process and processed lines.
TEST(PreventionSignalTest, TheFireJobsDeliverTheSettingsAndLogTheirTexts) {
  SettingsSignalCommutator commutator;
  std::vector<std::string> seen;
  SignalConnection on = commutator.Subscribe([&](const signals::PreventionServiceEnabled& s) {
    seen.push_back(s.settings && s.settings->Enable.Get() ? "enabled on" : "enabled ?");
  });
  SignalConnection off = commutator.Subscribe([&](const signals::PreventionServiceDisabled& s) {
    seen.push_back(s.settings && !s.settings->Enable.Get() ? "disabled off" : "disabled ?");
  });
  detail::SettingsLogger();
  logging::testing::ScopedCapture log("bl");
  auto enabled = std::make_shared<Settings::PreventionSettings>();
  enabled->Enable.Local = true;
  signals::MakeFireTask(commutator, signals::PreventionServiceEnabled{enabled})();
  signals::MakeFireTask(commutator, signals::PreventionServiceDisabled{
                                        std::make_shared<const Settings::PreventionSettings>()})();
  EXPECT_EQ(seen, (std::vector<std::string>{"enabled on", "disabled off"}));
  const std::string on_text = "Signal: 'Prevention Service Enabled' []";
  const std::string off_text = "Signal: 'Prevention Service Disabled' []";
  EXPECT_EQ(log->lines(),
            (std::vector<std::string>{
                "400 fire signal: " + on_text, "400 process signal: " + on_text,
                "400 signal: " + on_text + " was processed", "400 fire signal: " + off_text,
                "400 process signal: " + off_text, "400 signal: " + off_text + " was processed"}));
}

TEST(BasesSignalTest, TextFormsNameTheFoldersAndPatches) {
  EXPECT_EQ(ApplicationBasesChangedSignal{L"C:\\bases\\2"}.ToString(),
            "ApplicationBasesChangedSignal[bases=C:\\bases\\2]");
  auto patches = std::make_shared<Settings::RecordList<Settings::Nelmor>>();
  for (const wchar_t* name : {L"p1.msp", L"p2.msp"}) {
    auto patch = std::make_shared<Settings::Nelmor>();
    patch->Name = name;
    patches->push_back(patch);
  }
  EXPECT_EQ(
      (ApplicationBasesUpdatedSignal{L"rt", L"C:\\task", L"C:\\bases", patches, false}).ToString(),
      "ApplicationBasesUpdatedSignal[bases=C:\\task, rtid=rt, nothingToUpdate=0, "
      "patches=p1.msp;p2.msp;]");
  EXPECT_EQ(
      (ApplicationBasesUpdatedSignal{L"rt", L"C:\\task", L"C:\\bases", nullptr, true}).ToString(),
      "ApplicationBasesUpdatedSignal[bases=C:\\task, rtid=rt, nothingToUpdate=1, patches=]");
}

}  // namespace
}  // namespace VELTA::BL
