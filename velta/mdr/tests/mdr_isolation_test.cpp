// isolate_host and reveal_host over the settings manager, and the isolation
// and prevention state reports on the commutator's signals.
#include "settings/settings_ser/network_isolation_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "velta/detail/storage_api.h"
#include "velta/mdr/tests/mdr_agent_fixture.h"

namespace VELTA::BL::testing {
namespace {

using Names = std::vector<std::string>;

// Type code 2 makes an isolate_host task. The parameters go in as JSON text, and the default "{}"
// is an object without fields, which the agent accepts. An empty string is a different input: with
// type 2 it ends as invalid_parameters.
std::string Isolate(const std::string& id, const std::string& parameters = "{}") {
  return TaskJson(id, 2, parameters);
}
// Type code 3 makes a reveal_host task, which is accepted with an empty parameter text, unlike
// isolate_host.
std::string RevealTask(const std::string& id) {
  return TaskJson(id, 3, "");
}

// The description holds the revision as decimal text. The agent reads it back when it logs the
// active profile, so a profile built here shows up as "revision = 17".
std::shared_ptr<Settings::NetworkProfile> Profile(const std::wstring& name) {
  auto profile = std::make_shared<Settings::NetworkProfile>();
  profile->Name = name;
  profile->Description = L"17";
  return profile;
}

// Puts isolation settings in place without running a task, so a test can start from profiles that
// no task in the agent's store accounts for. Reading back goes through Isolation() of the base
// fixture, so the checks see what the settings manager holds.
class MdrIsolationTest : public MdrAgentTest {
 protected:
  // Returns void because ASSERT_TRUE needs it. A failed store ends only this helper, and the
  // calling test runs on with the old settings.
  void StoreIsolation(bool enable,
                      std::vector<std::shared_ptr<Settings::NetworkProfile>> profiles) {
    // Starts from a default section, so a call replaces the stored profiles instead of adding to
    // them. The test that loops over several profile sets depends on this.
    Settings::NetworkIsolationSettings settings;
    settings.Enable.Local = enable;
    for (auto& p : profiles) settings.Exclusions.Local.push_back(p);
    ASSERT_TRUE(host_->GetSettingsManager().SetSettings(settings));
  }
  std::vector<std::wstring> ProfileNames() {
    std::vector<std::wstring> names;
    // Kept in a named variable so that the section lives as long as the loop that walks its
    // exclusions.
    const auto settings = Isolation();
    for (const auto& p : settings.Exclusions.Get()) names.push_back(p->Name);
    return names;
  }
};

TEST_F(MdrIsolationTest, IsolateWithoutParametersIsolatesWithNoExclusionAndNoTimeout) {
  Pass("[" + Isolate("i1") + "]");
  EXPECT_EQ(Published(), (Names{"isolate_host::accepted", "isolate_host::completed"}));
  const auto settings = Isolation();
  EXPECT_TRUE(settings.Enable.Get());
  EXPECT_FALSE(settings.UseIsolationTimeout.Get());
  EXPECT_EQ(settings.IsolationTimeout.Get(), 0u);
  EXPECT_FALSE(settings.NotifyUser.Get());
  // The same number is stored twice: as the revision of the section and, as text, as the
  // description of the profile.
  EXPECT_EQ(settings.Base.Revision.Get(), static_cast<std::uint64_t>(kStart));
  ASSERT_EQ(settings.Exclusions.Get().size(), 1u);
  const auto& profile = *settings.Exclusions.Get()[0];
  // The profile name is the fixed prefix followed by the task id. Reveal, supersede and the state
  // reports get the id back by cutting the prefix off, so a change of the format here breaks all
  // three.
  EXPECT_EQ(profile.Name, L"MDR_Network_Isolation_Profile_i1");
  EXPECT_EQ(profile.Description, std::to_wstring(kStart));
  EXPECT_EQ(profile.Rules.size(), 0u);
  // 604800 seconds are seven days (7 * 86400). A timeout of 0 is logged with enabled = false, so
  // it means no timeout, not an immediate end.
  EXPECT_FALSE(Lines("Run task: id = i1, TTL = 604800 seconds, profiles = 1, timeout [0 seconds, "
                     "enabled = false], notify user = false")
                   .empty());
  // The settings manager announced section 20, which the isolation service applies.
  const auto delivered = agent_->DeliveredSignals();
  ASSERT_FALSE(delivered.empty());
  EXPECT_EQ(delivered.back().section, 20u);
}

// Of the five rules two survive. "Inbound" fails on its capital letter, the image without a path
// and the textual protocol fail too, while the empty object is a valid rule that restricts
// nothing. A bad rule costs only itself: the isolation still goes ahead with the rest.
TEST_F(MdrIsolationTest, RulesAreReadFromTheParametersAndBadOnesLeftOut) {
  Pass("[" + Isolate("i1", R"({"autoTurnoffTimeoutInSec": 120.7, "excludedRules": [
      {"direction": "inbound", "protocol": 6, "remoteIpv4Address": "10.0.0.1",
       "remoteIpv6Address": "::1", "remotePortRange": {"from": 80, "to": 90},
       "localIpv6Address": "fe80::1", "localPortRange": {"to": 8080},
       "process": {"image": {"path": "C:\\Apps\\a.exe"}}},
      {"direction": "Inbound"},
      {"process": {"image": {}}},
      {"protocol": "tcp"},
      {}]})") +
       "]");
  const auto settings = Isolation();
  EXPECT_TRUE(settings.UseIsolationTimeout.Get());
  // The fraction is cut off, not rounded: 120.7 becomes 120, not 121.
  EXPECT_EQ(settings.IsolationTimeout.Get(), 120u);
  const auto& rules = settings.Exclusions.Get()[0]->Rules;
  ASSERT_EQ(rules.size(), 2u);
  const auto& r = *rules[0];
  EXPECT_EQ(r.AppProtocolName.rfind(L"MDR_Network_Isolation_Rule_", 0), 0u);
  // 27 is the length of the prefix. The 36 characters after it differ from rule to rule, which the
  // comparison of the two names further down confirms.
  EXPECT_EQ(r.AppProtocolName.size(), 27u + 36u);
  EXPECT_EQ(r.Direction, Settings::NetworkDirection::Inbound);
  EXPECT_TRUE(r.UseProtocol);
  EXPECT_EQ(r.Protocol, 6u);
  // The input gives both a remote IPv4 and a remote IPv6 address, but a rule has one remote
  // address field, and the IPv4 one wins. The local side has only an IPv6 address, so that one is
  // used.
  EXPECT_TRUE(r.UseRemoteAddress);
  EXPECT_EQ(r.RemoteAddress, L"10.0.0.1");
  EXPECT_TRUE(r.UseRemotePort);
  EXPECT_EQ(r.RemotePort.MinPort, 80u);
  EXPECT_EQ(r.RemotePort.MaxPort, 90u);
  EXPECT_TRUE(r.UseLocalAddress);
  EXPECT_EQ(r.LocalAddress, L"fe80::1");
  // A range without "from" starts at 0, so {"to": 8080} covers ports 0 to 8080.
  EXPECT_EQ(r.LocalPort.MinPort, 0u);
  EXPECT_EQ(r.LocalPort.MaxPort, 8080u);
  EXPECT_TRUE(r.UseApplications);
  EXPECT_EQ(r.Applications, std::vector<std::wstring>{L"C:\\Apps\\a.exe"});
  EXPECT_TRUE(r.Enable);
  // This is the fifth input rule, the empty object. It sits at index 1 because rules that fail to
  // parse leave no gap in the list.
  const auto& plain = *rules[1];
  EXPECT_EQ(plain.Direction, Settings::NetworkDirection::Both);
  EXPECT_FALSE(plain.UseProtocol || plain.UseRemoteAddress || plain.UseLocalAddress ||
               plain.UseRemotePort || plain.UseLocalPort || plain.UseApplications);
  EXPECT_NE(rules[0]->AppProtocolName, rules[1]->AppProtocolName);
  // One line for each dropped rule: 5 read, 2 kept, 3 logged.
  EXPECT_EQ(Lines("Failed to parse network isolation rule: ").size(), 3u);
  EXPECT_TRUE(Logged(300, "Failed to parse network isolation rule: unknown traffic direction"));
}

// A wrong type at the top level refuses the whole task, unlike a bad entry inside excludedRules.
// The three inputs are an object where an array belongs, a number written as a string, and no
// parameters at all.
TEST_F(MdrIsolationTest, MistypedIsolationParametersAreInvalid) {
  Pass("[" + Isolate("a", R"({"excludedRules": {}})") + "," +
       Isolate("b", R"({"autoTurnoffTimeoutInSec": "1"})") + "," + TaskJson("c", 2, "") + "]");
  EXPECT_EQ(broker_.Of<task::isolate_host::invalid_parameters>().size(), 3u);
  // The refusal comes before anything is stored, so the host stays connected.
  EXPECT_FALSE(Isolation().Enable.Get());
}

TEST_F(MdrIsolationTest, ASecondIsolationSupersedesTheFirst) {
  Pass("[" + Isolate("first") + "]");
  // Drops the events of the first task, so the list compared below holds only what the second one
  // caused.
  broker_.Clear();
  Pass("[" + Isolate("second") + "]");
  // The superseded event comes last, after the new isolation has completed, and it is about the
  // first task although the second one triggers it.
  EXPECT_EQ(Published(), (Names{"isolate_host::accepted", "isolate_host::completed",
                                "isolate_host::superseded"}));
  auto superseded = Last<task::isolate_host::superseded>();
  EXPECT_EQ(superseded->task_id, "first");
  EXPECT_EQ(superseded->related_task_id, "second");
  // The new profile takes the place of the old one. Were it added instead, a later reveal would
  // find the profile of "first" in front and name the wrong task.
  EXPECT_EQ(ProfileNames(), std::vector<std::wstring>{L"MDR_Network_Isolation_Profile_second"});
  EXPECT_TRUE(Logged(400, "Task superseded: id = first"));
}

TEST_F(MdrIsolationTest, RevealEndsTheIsolationOfTheFirstMdrProfileOnly) {
  StoreIsolation(true, {Profile(L"DNS Server"), Profile(L"MDR_Network_Isolation_Profile_a"),
                        Profile(L"MDR_Network_Isolation_Profile_b")});
  Pass("[" + RevealTask("r") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::completed"}));
  // The related id is what follows the prefix in the first matching name:
  // "MDR_Network_Isolation_Profile_a" gives "a".
  EXPECT_EQ(Last<task::reveal_host::completed>()->related_task_id, std::optional<std::string>("a"));
  EXPECT_FALSE(Isolation().Enable.Get());
  // Isolation is switched off as a whole, yet only the profile of the revealed task is removed.
  // The administrator's profile and the second MDR profile stay stored.
  EXPECT_EQ(ProfileNames(),
            (std::vector<std::wstring>{L"DNS Server", L"MDR_Network_Isolation_Profile_b"}));
  EXPECT_TRUE(Logged(500,
                     "Network Isolation: active MDR profile = "
                     "MDR_Network_Isolation_Profile_a, revision = 17"));
}

// A profile is the MDR's only when its name begins with the prefix: an
// administrator's profile that holds the prefix further on is left alone
// (read as the MDR's, its name would even give a wrong task id).
TEST_F(MdrIsolationTest, OnlyProfilesThatBeginWithThePrefixAreMdrProfiles) {
  // Each case gives the stored names, the expected related id and the names left afterwards. The
  // third case shows that the prefix is compared with regard to case. In the fourth the name is
  // the bare prefix: the related id is then an empty string, not an absent one, and the profile is
  // removed like any other MDR profile.
  const struct {
    std::vector<std::wstring> stored;
    std::optional<std::string> related;
    std::vector<std::wstring> left;
  } cases[] = {
      {{L"Old MDR_Network_Isolation_Profile_x", L"MDR_Network_Isolation_Profile_a"},
       "a",
       {L"Old MDR_Network_Isolation_Profile_x"}},
      {{L"Old MDR_Network_Isolation_Profile_x"},
       std::nullopt,
       {L"Old MDR_Network_Isolation_Profile_x"}},
      {{L"mdr_network_isolation_profile_a"}, std::nullopt, {L"mdr_network_isolation_profile_a"}},
      {{L"MDR_Network_Isolation_Profile_"}, "", {}},
  };
  // Gives the cases the task ids r1 to r4, so that none repeats the id of a task that has already
  // run.
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::WideToUtf8(c.stored[0]));
    std::vector<std::shared_ptr<Settings::NetworkProfile>> profiles;
    for (const auto& name : c.stored) profiles.push_back(Profile(name));
    // Isolation has to be switched on again for each case, because the reveal of the case before
    // switched it off and a reveal of a host that is not isolated publishes no completed event.
    StoreIsolation(true, profiles);
    broker_.Clear();
    Pass("[" + RevealTask("r" + std::to_string(++run)) + "]");
    // Fatal, because the next line dereferences the event. After the Clear above it cannot be one
    // left from an earlier case.
    ASSERT_TRUE(Last<task::reveal_host::completed>());
    EXPECT_EQ(Last<task::reveal_host::completed>()->related_task_id, c.related);
    EXPECT_EQ(ProfileNames(), c.left);
  }
}

// A reveal ends an isolation whoever set it up. Without an MDR profile there is just no task to
// relate it to.
TEST_F(MdrIsolationTest, RevealOfAnAdministratorsIsolationHasNoRelatedTask) {
  StoreIsolation(true, {Profile(L"DNS Server")});
  Pass("[" + RevealTask("r") + "]");
  EXPECT_FALSE(Last<task::reveal_host::completed>()->related_task_id);
  EXPECT_FALSE(Isolation().Enable.Get());
}

TEST_F(MdrIsolationTest, RevealWithoutIsolationChangesNothing) {
  StoreIsolation(false, {Profile(L"MDR_Network_Isolation_Profile_old")});
  // Counted after StoreIsolation, since that call may itself announce a section. An equal count at
  // the end then shows that the reveal stored nothing.
  const auto before = agent_->DeliveredSignals().size();
  Pass("[" + RevealTask("r") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::not_isolated"}));
  EXPECT_TRUE(Logged(400, "Task dismissed: id = r"));
  EXPECT_EQ(agent_->DeliveredSignals().size(), before);
  EXPECT_EQ(ProfileNames(), std::vector<std::wstring>{L"MDR_Network_Isolation_Profile_old"});
}

// Only a stored section isolates the host or releases it: a section the
// settings manager could not save fails the task.
TEST_F(MdrIsolationTest, ASectionThatIsNotStoredFailsTheTask) {
  StoreIsolation(true, {Profile(L"MDR_Network_Isolation_Profile_a")});
  Isolation();  // now read from the manager's cache
  // The settings folder turns into a file: nothing can be saved there.
  const auto folder = platform::fs::ToHostPath(GetSettingsFolder());
  // The folder has to go first, because a stream cannot create a file where a directory stands.
  // The ofstream is a temporary that closes at the end of its statement, so the file is in place
  // before the task runs.
  std::filesystem::remove_all(folder);
  std::ofstream(folder) << "x";

  Pass("[" + RevealTask("r") + "]");
  EXPECT_EQ(Published(), (Names{"reveal_host::accepted", "reveal_host::failed"}));
  EXPECT_TRUE(Logged(400,
                     "Task failed: id = r, error = cannot store the network isolation "
                     "settings"));
  broker_.Clear();
  Pass("[" + Isolate("i") + "]");
  EXPECT_EQ(Published(), (Names{"isolate_host::accepted", "isolate_host::failed"}));
  EXPECT_TRUE(Logged(400,
                     "Task failed: id = i, error = cannot store the network isolation "
                     "settings"));
  // The prefix stops before the id, so this covers both the reveal and the isolation.
  EXPECT_TRUE(Lines("Task completed: id = ").empty());
}

// ---- state reports -------------------------------------------------------------------------

TEST_F(MdrIsolationTest, AnIsolationEndedByItsTimeoutRevealsItsTaskTwice) {
  // The task t1 never runs in this test. Its id can come only from the name of the stored profile.
  StoreIsolation(true, {Profile(L"MDR_Network_Isolation_Profile_t1")});
  broker_.Clear();
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationDisabled{true});
  EXPECT_EQ(Published(), (Names{"isolate_host::revealed", "isolate_host::revealed",
                                "isolate_host_edr::turned_off"}));
  const auto revealed = broker_.Of<task::isolate_host::revealed>();
  EXPECT_EQ(revealed[0]->task_id, "t1");
  EXPECT_EQ(revealed[0]->status, 7);
  EXPECT_EQ(revealed[1]->status, 8);
  auto off = Last<task::isolate_host_edr::turned_off>();
  EXPECT_TRUE(off->by_timeout);
  const auto json = web::json::value::parse(off->settings);
  // The stored section is still enabled when the signal arrives, and the report carries it as
  // stored. The end of the isolation shows in the event type and by_timeout, not in this field.
  EXPECT_TRUE(json.at("Enable").as_bool());
  EXPECT_TRUE(Logged(400, "Task discarded: id t1"));
  EXPECT_TRUE(mdr_->store().Find("t1") == nullptr);  // the store is not touched
}

// Without a timeout each MDR profile gives one revealed event with status 9, in stored order,
// instead of the pair 7 and 8.
TEST_F(MdrIsolationTest, AnIsolationSwitchedOffOtherwiseRevealsEveryMdrProfileOnce) {
  // Only a name that begins with the prefix is an MDR profile.
  StoreIsolation(false, {Profile(L"MDR_Network_Isolation_Profile_a"), Profile(L"Other"),
                         Profile(L"Copy of MDR_Network_Isolation_Profile_c"),
                         Profile(L"MDR_Network_Isolation_Profile_b")});
  broker_.Clear();
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationDisabled{false});
  const auto revealed = broker_.Of<task::isolate_host::revealed>();
  ASSERT_EQ(revealed.size(), 2u);
  EXPECT_EQ(revealed[0]->task_id, "a");
  EXPECT_EQ(revealed[0]->status, 9);
  EXPECT_EQ(revealed[1]->task_id, "b");
  EXPECT_FALSE(Last<task::isolate_host_edr::turned_off>()->by_timeout);
}

// The reveal has already removed the profile of "i" from the settings, so the signal finds no MDR
// name to report and only the state change is left.
TEST_F(MdrIsolationTest, AnIsolationEndedByARevealTaskGivesOnlyTurnedOff) {
  Pass("[" + Isolate("i") + "," + RevealTask("r") + "]");
  broker_.Clear();
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationDisabled{false});
  EXPECT_EQ(Published(), Names{"isolate_host_edr::turned_off"});
}

TEST_F(MdrIsolationTest, SwitchesReportTheSettingsInForceAsJson) {
  // Nothing is stored in the settings manager here, so the 77 can come only from the section that
  // the signal carries.
  auto isolation = std::make_shared<Settings::NetworkIsolationSettings>();
  isolation->Enable.Local = true;
  isolation->IsolationTimeout.Local = 77;
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationEnabled{isolation});
  auto applied = Last<task::isolate_host_edr::applied>();
  ASSERT_TRUE(applied);
  const auto json = web::json::value::parse(applied->settings);
  EXPECT_TRUE(json.at("Enable").as_bool());
  EXPECT_EQ(json.at("IsolationTimeout").as_integer(), 77);

  auto prevention = std::make_shared<Settings::PreventionSettings>();
  prevention->Enable.Local = true;
  agent_->GetSignalCommutator().Fire(signals::PreventionServiceEnabled{prevention});
  agent_->GetSignalCommutator().Fire(signals::PreventionServiceDisabled{prevention});
  EXPECT_TRUE(
      web::json::value::parse(Last<task::prevent_edr::applied>()->settings).at("Enable").as_bool());
  auto off = Last<task::prevent_edr::turned_off>();
  // The prevention signal has no timeout flag, and the report gives false for it.
  EXPECT_FALSE(off->by_timeout);
  EXPECT_TRUE(web::json::value::parse(off->settings).has_field("Rules"));
}

TEST_F(MdrIsolationTest, NoSignalReachesTheAgentAfterItStopped) {
  // Destroying the agent has to end its subscriptions. The commutator outlives it, and a handler
  // left behind would be called on a dead object.
  mdr_.reset();
  agent_->GetSignalCommutator().Fire(signals::NetworkIsolationDisabled{true});
  agent_->GetSignalCommutator().Fire(
      signals::PreventionServiceEnabled{std::make_shared<Settings::PreventionSettings>()});
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(Logged(500, "MDR agent stopped."));
}

}  // namespace
}  // namespace VELTA::BL::testing
