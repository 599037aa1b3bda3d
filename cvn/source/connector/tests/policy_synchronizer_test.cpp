/*
 * Drives the policy synchroniser that the connector hands out against a scripted control server
 * and checks both directions of the policy exchange. A read goes out as procedure 26 and comes
 * back as a params container, a write goes out as procedure 27 with a serialized blob, and a
 * delete goes out as procedure 28. The fixture turns the calls the server recorded into section
 * ids and blobs, which the tests compare with a table of names and ids. Log lines begin with their
 * level number and are counted by their text, so rewording a message breaks tests here. Scripted
 * answers have to be set before the call that uses them.
 */
#include "connector/policy_synchronizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "connector/connector.h"
#include "connector/policy_object_converter.h"
#include "connector/policy_section_names.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "cvn/source/connector/tests/settings_sync_testing.h"
#include "ipcclient/testing/scripted_control_server.h"
#include "platform/base/testing/host_root_test.h"
#include "settings/store/section_table.h"

namespace VELTA::CVN {
namespace {

namespace cr = VELTA::ControlRpc;
namespace S = Settings;
using namespace VELTA::CVN::testing;
using VELTA::testing::Field;
using VELTA::testing::ScriptedControlServer;

// The server's names and the product sections they stand for, as the
// management server knows them.
const std::vector<std::pair<std::wstring, std::int64_t>> kServerSections = {
    {L".QVCONN_QEL_SECTION", 15},
    {L"AccountLogonPolicy", 17},
    {L"ApplicationPolicy", 1},
    {L"AutoStartEntriesNotifyPolicy", 27},
    {L"ConnectionPolicy", 14},
    {L"CreateProcessPolicy", 2},
    {L"FileChangeNotificationPolicyEdr", 19},
    {L"LoadImagePolicyEdr", 6},
    {L"MaintenancePolicy", 12},
    {L"MdrServicePolicy", 28},
    {L"MessageBrokerPolicy", 4},
    {L"NetworkConnectionPolicyEdr", 7},
    {L"NetworkIsolationPolicy", 20},
    {L"NetworkIsolationProfilesPolicy", 26},
    {L"PasswordPolicy", 11},
    {L"PreventionPolicy", 22},
    {L"ProductPermissionPolicy", 10},
    {L"QelServicePolicy", 3},
    {L"QuarantinePolicy", 16},
    {L"SandBoxServerPolicy", 13},
    {L"SelfDefencePolicy", 23},
    {L"UserModeApiMonitorServicePolicy", 24},
    {L"WMIActivityPolicy", 18},
    {L"WindowsEventLogPolicyEdr", 8},
    {L"WindowsRegistryPolicy", 5},
};

// The version record of a policy container: a policy field of its own.
std::vector<long> PolicyVersionOf(const QVPAR::Params* value) {
  // The array lies inside the field's own "QVPRSS_Val", while VersionOf gets a container that has
  // it directly under "__VersionInfo", so it is moved into a fresh holder first. A missing field
  // or array gives an empty vector, which fails the callers' comparisons instead of crashing them.
  ParamsPtr field = ChildOf(value, L"__VersionInfo");
  if (!field) return {};
  ParamsPtr holder = NewSyncParams();
  ValuePtr array = ValueOf(field.get(), L"QVPRSS_Val", QVPAR::ARRAY_T);
  if (!array) return {};
  holder->SetValue(L"__VersionInfo", array.get());
  return VersionOf(holder.get());
}

// The template argument names the connector's getter, and sync_ is the synchroniser under test.
// The helpers here work on the base class's server_ and sync_ and keep no state of their own.
class PolicySynchronizerTest : public SectionSynchronizerTest<&Connector::GetPolicySynchronizer> {
 protected:
  // The section ids the calls of the procedure named, in order.
  std::vector<std::int64_t> Sections(std::uint16_t procedure) const {
    // Relies on the section id being field 0 of the calls asked about. A call without fields makes
    // at(0) throw, and a field of another type makes std::get throw, so a changed call layout
    // fails the test loudly.
    std::vector<std::int64_t> sections;
    for (const auto& call : server_->calls()) {
      if (call.procedure == procedure)
        sections.push_back(std::get<std::int64_t>(call.fields.at(0)));
    }
    return sections;
  }
  // The policies written with procedure 27, by section.
  std::vector<std::pair<std::int64_t, Facade::Blob>> Written() const {
    // A write carries the section id in field 0 and the policy blob in field 1. The order of the
    // calls is kept, so written[0] is the first policy that reached the server.
    std::vector<std::pair<std::int64_t, Facade::Blob>> written;
    for (const auto& call : server_->calls()) {
      if (call.procedure != 27) continue;
      written.emplace_back(std::get<std::int64_t>(call.fields.at(0)),
                           std::get<std::vector<std::uint8_t>>(call.fields.at(1)));
    }
    return written;
  }

  template <class T>
  void Store(std::int64_t section, const T& policy) {
    // The answer is tied to the section field of the request, with result 0, so a read has to name
    // the right section to receive this policy.
    cr::Out<26> answer;
    answer.bytes = Facade::PolicyToBlob(policy);
    server_->AnswerWhen<26>(Field(section), 0, answer);
  }

  // What GetSection hands out; null when nothing.
  ParamsPtr Get(const wchar_t* section) {
    // If GetSection raises an error, no holder is made, which is why tests of failing reads call
    // it directly and look at the raw pointer.
    QVPAR::Params* out = nullptr;
    sync_->GetSection(section, 0, &out);
    return ParamsPtr(out);
  }
};

TEST_F(PolicySynchronizerTest, IsTheConnectorsMemberAnsweringPolicySync) {
  // A reference to the synchroniser counts on the connector that owns it. The count is 2 here and
  // becomes 3 below while one more queried interface is held.
  EXPECT_EQ(connector_->reference_count(), 2);
  void* object = nullptr;
  ASSERT_TRUE(connector_->QueryInterface("PolicySync", &object));
  // The object comes back as void*, so the cast has to name the interface type the query was made
  // for. The reference gained by the query is given back through the base interface.
  EXPECT_EQ(static_cast<QVCONN::SettingsSynchronizer*>(object), sync_);
  static_cast<QVSTD::QVBaseQI*>(object)->Release();
  // A query on the synchroniser answers the connector's names.
  ASSERT_TRUE(sync_->QueryInterface("SettingsSync", &object));
  // "SettingsSync" names another synchroniser of the same connector: the pointer differs from
  // sync_, yet the reference is counted on the same connector.
  EXPECT_NE(static_cast<QVCONN::SettingsSynchronizer*>(object), sync_);
  EXPECT_EQ(connector_->reference_count(), 3);
  static_cast<QVSTD::QVBaseQI*>(object)->Release();
  EXPECT_EQ(sync_->GetFlags(), 3);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer created"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer requested"), 1u);
}

TEST_F(PolicySynchronizerTest, ListsTheSectionNamesInCodeUnitOrder) {
  wchar_t** names = nullptr;
  std::size_t count = 0;
  sync_->GetSectionsList(&names, &count);
  // The strings are copied here because the next call frees the array and needs the same count to
  // do so.
  std::vector<std::wstring> listed(names, names + count);
  QVSTD_FreeArrayWSTR(names, count);
  std::vector<std::wstring> expected;
  // The table's rows stand in the expected order, and comparing the vectors checks order as well
  // as content. Code units decide: "." sorts before the letters, and "WMIActivityPolicy" comes
  // before "WindowsEventLogPolicyEdr" because "M" is 0x4D and "i" is 0x69.
  for (const auto& [name, id] : kServerSections) expected.push_back(name);
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(capture_.sink().count("500 Try to get section list."), 1u);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer get sections list end"), 1u);
  // The list is built inside the connector, so it can be had without a single call to the service.
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(PolicySynchronizerTest, TheNameLookupKnowsTheSameSections) {
  for (const auto& [name, id] : kServerSections) {
    EXPECT_EQ(PolicySectionIdByName(name), id) << platform::WideToUtf8(name);
  }
  // The lookup takes whole names in their exact case: the last name here lacks just the leading
  // dot of section 15. The result 0 means unknown, and no row of the table uses it as an id.
  for (const wchar_t* other :
       {L"", L"quarantinepolicy", L"QuarantineSettings", L"QVCONN_QEL_SECTION"}) {
    EXPECT_EQ(PolicySectionIdByName(other), 0) << platform::WideToUtf8(other);
  }
}

TEST_F(PolicySynchronizerTest, ArgumentsAreCheckedInOrderBeforeAnythingHappens) {
  QVPAR::Params* out = nullptr;
  auto data = NewSyncParams();
  // Where a call has further arguments after the bad one, they are null as well, so the reported
  // name proves the order of the checks. GetSection(nullptr, 0, nullptr) must name pszwSection,
  // not pparSettings.
  const struct {
    std::function<void()> call;
    const char* argument;
  } cases[] = {
      {[&] { sync_->GetSection(nullptr, 0, nullptr); }, "pszwSection"},
      {[&] { sync_->GetSection(L"QuarantinePolicy", 0, nullptr); }, "pparSettings"},
      {[&] { sync_->PutSection(nullptr, nullptr, nullptr); }, "pszwSection"},
      {[&] { sync_->PutSection(L"QuarantinePolicy", nullptr, nullptr); }, "parData"},
      {[&] { sync_->PutSection(L"QuarantinePolicy", data.get(), nullptr); }, "pparUnsuported"},
      {[&] { sync_->DeleteSection(nullptr); }, "pszwSection"},
      {[&] { sync_->DeleteSection(L""); }, "pszwSection"},
  };
  // An empty name is a bad argument for DeleteSection alone. GetSection and PutSection accept it
  // as an argument and then treat it as an unknown section.
  for (const auto& c : cases) ExpectSdkError(c.call, 1187, c.argument);
  EXPECT_EQ(out, nullptr);
  // The checks come before the first trace line, so a rejected call leaves no sign of a read,
  // write or delete in the log.
  EXPECT_EQ(capture_.sink().count("Policy synchronizer get sections:"), 0u);
  EXPECT_EQ(capture_.sink().count("Policy synchronizer put sections:"), 0u);
  EXPECT_EQ(capture_.sink().count("Policy synchronizer delete sections:"), 0u);
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(PolicySynchronizerTest, UnknownNamesFailOnReadingOnlyAndTouchNothing) {
  for (const wchar_t* name : {L"quarantinepolicy", L""}) {
    QVPAR::Params* out = nullptr;
    ExpectSdkError([&] { sync_->GetSection(name, 0, &out); }, 1186, "");
    EXPECT_EQ(out, nullptr);
  }
  auto data = NewSyncParams();
  SetInt(data.get(), L"Anything", 7);
  for (const wchar_t* name : {L"quarantinepolicy", L""}) {
    QVPAR::Params* unsupported = nullptr;
    // An unknown name raises no error on writing, unlike reading: the caller learns of it from the
    // unsupported container.
    sync_->PutSection(name, data.get(), &unsupported);
    // The whole input comes back as unsupported.
    ParamsPtr left(unsupported);
    ASSERT_TRUE(left);
    // The returned container is a separate object with the same values, so the caller can change
    // or release it without touching its own input.
    EXPECT_NE(left.get(), data.get());
    EXPECT_EQ(IntOf(left.get(), L"Anything"), 7);
  }
  EXPECT_FALSE(sync_->DeleteSection(L"quarantinepolicy"));
  // Three lines come from one read, one write and one delete of this name.
  EXPECT_EQ(capture_.sink().count("200 Policy section quarantinepolicy is unknown."), 3u);
  // The two spaces are the gap left by the empty name. The count is two because the delete above
  // was not tried with an empty name.
  EXPECT_EQ(capture_.sink().count("200 Policy section  is unknown."), 2u);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer get sections:quarantinepolicy"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer put sections:quarantinepolicy"), 1u);
  EXPECT_EQ(capture_.sink().count("500 Policy synchronizer delete sections:quarantinepolicy"), 1u);
  EXPECT_TRUE(server_->procedures().empty());
}

TEST_F(PolicySynchronizerTest, EverySectionReadsThroughItsOwnProductSection) {
  // Result 502 says that no policy is stored, and the read then answers with a default policy.
  // This lets the loop visit the sections without preparing a blob for each.
  server_->Answer<26>(502);
  for (const auto& [name, id] : kServerSections) {
    SCOPED_TRACE(platform::WideToUtf8(name));
    ParamsPtr params = Get(name.c_str());
    ASSERT_TRUE(params);
    // Section 15 has its own converter and gives a bare proxy list. The other sections wrap their
    // policy in an envelope with a lock flag, "QVPRSS_Mnd", and the policy itself, "QVPRSS_Val".
    if (id == 15) {
      EXPECT_TRUE(params->HasValue(L"qel_proxy_list"));
    } else {
      EXPECT_FALSE(BoolOf(params.get(), L"QVPRSS_Mnd"));
      ParamsPtr value = ChildOf(params.get(), L"QVPRSS_Val");
      ASSERT_TRUE(value);
      EXPECT_EQ(PolicyVersionOf(value.get()).size(), 2u);
    }
  }
  std::vector<std::int64_t> expected;
  for (const auto& [name, id] : kServerSections) expected.push_back(id);
  // Equal vectors mean one read per section, in the order asked and with the right id. Nothing may
  // be written, so a default made for a read is not stored in the product.
  EXPECT_EQ(Sections(26), expected);
  EXPECT_TRUE(Written().empty());
  // The count matches the 25 rows of the table, so a section added there has to raise both numbers
  // here.
  EXPECT_EQ(capture_.sink().count("400 Try to get policy from bl to cvn. Section: "), 25u);
  EXPECT_EQ(capture_.sink().count("500 OUT PolicySettings -"), 25u);
}

TEST_F(PolicySynchronizerTest, ReadsAndWritesBackAPolicyWithItsFlags) {
  // The two fields carry different flags, one Mandatory and the other KeepLocal, so flags that
  // were swapped or merged on the way would show.
  S::QuarantinePolicy stored;
  stored.SizeLimit.Value = 700;
  stored.SizeLimit.Mandatory = true;
  stored.RestorePath.Value = L"D:\\restored\\";
  stored.RestorePath.KeepLocal = true;
  Store(16, stored);
  sync_->LockList(0);
  sync_->LockItem(L"QuarantinePolicy", 0);
  ParamsPtr params = Get(L"QuarantinePolicy");
  ASSERT_TRUE(params);
  // Placed beside the policy's envelope values, where the converter does not know it, so the write
  // has something to hand back.
  SetInt(params.get(), L"Extra", 3);

  QVPAR::Params* unsupported = nullptr;
  sync_->PutSection(L"QuarantinePolicy", params.get(), &unsupported);
  sync_->UnlockItem(L"QuarantinePolicy");
  sync_->UnlockList();
  ParamsPtr left(unsupported);
  ASSERT_TRUE(left);
  // The write takes out of the returned container what it has stored. The policy value is gone,
  // while the lock flag and the unknown value remain.
  EXPECT_FALSE(left->HasValue(L"QVPRSS_Val"));
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Mnd"));
  EXPECT_EQ(IntOf(left.get(), L"Extra"), 3);

  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 16);
  // The check reads the blob that went over the wire, not the container, so serializing and
  // parsing both take part in the round trip.
  const auto back = Facade::PolicyFromBlob<S::QuarantinePolicy>(written[0].second).value();
  EXPECT_EQ(back.SizeLimit.Value, 700u);
  EXPECT_TRUE(back.SizeLimit.Mandatory);
  EXPECT_EQ(back.RestorePath.Value, L"D:\\restored\\");
  EXPECT_TRUE(back.RestorePath.KeepLocal);
  EXPECT_FALSE(back.RestorePath.Mandatory);
  EXPECT_EQ(
      capture_.sink().count("400 Try to get policy from bl to cvn. Section: QuarantinePolicy"), 1u);
  // The received container's text is a call trace (500) only: no line of
  // another level carries a policy's text.
  EXPECT_EQ(capture_.sink().count("400 Try to put policy from cvn to bl. Section: QuarantinePolicy"),
            1u);
  // The expected text includes the printed tree down to its line breaks and indents, so a change
  // to the way containers are printed shows up here.
  EXPECT_EQ(capture_.sink().count("500 IN PolicySettings -\n+--- (Params)\n    +---QVPRSS_Val "
                                  "(Params)"),
            1u);
  // One line comes from the container that the read returned and one from the unsupported
  // container that the write returned.
  EXPECT_EQ(capture_.sink().count("500 OUT PolicySettings -"), 2u);
  for (const auto& line : capture_.sink().lines()) {
    // Searching backwards from position 0 can match just at the start of the line, so this tests
    // the level prefix.
    if (line.rfind("500 ", 0) != 0) {
      EXPECT_EQ(line.find("QVPRSS_Val"), std::string::npos) << line;
    }
  }
}

TEST_F(PolicySynchronizerTest, MaintenancePolicyWithoutAStoredPolicyReadsAsItsDefaults) {
  server_->Answer<26>(502);
  ParamsPtr params = Get(L"MaintenancePolicy");
  ASSERT_TRUE(params);
  ParamsPtr value = ChildOf(params.get(), L"QVPRSS_Val");
  ASSERT_TRUE(value);
  S::MaintenancePolicy seen;
  // Set to a value that differs from the default, so that 51200 below can have come from the
  // container alone and not from the struct's own initial value.
  seen.TraceFileMaxSize.Value = 1;
  ASSERT_TRUE(Facade::DeserializeFromParams(seen, value.get()));
  EXPECT_EQ(seen.TraceFileMaxSize.Value, 51200u);
  EXPECT_EQ(PolicyVersionOf(value.get()), (std::vector<long>{1, 2}));
  const auto lines = capture_.sink().lines();
  const auto info =
      std::find(lines.begin(), lines.end(),
                "400 Policy dosent exist. Make default policy for section: Maintenance");
  // This check must come before info + 1 is formed, since moving past the end iterator is
  // undefined. The next one then makes sure there is a following line to read.
  ASSERT_NE(info, lines.end());
  ASSERT_NE(info + 1, lines.end());
  // The creation failure is logged directly after the announcement, yet the read succeeds: the
  // caller still gets the policy's default values.
  EXPECT_EQ(*(info + 1),
            "200 Unexpected error occured: unable to create policy: unknown policy section");

  // The server's policy of the section reaches the product's section 12.
  seen.EnableTrace.Value = true;
  // The policy that was just read is changed and sent back, so the write carries the defaults
  // along with the new values.
  seen.EnableTrace.Mandatory = true;
  seen.TraceFolder.Value = L"C:\\Trace";
  ParamsPtr value_out;
  ASSERT_TRUE(Facade::SerializeToParams(seen, &value_out));
  auto input = MakePolicyValue(value_out.get());
  QVPAR::Params* unsupported = nullptr;
  sync_->PutSection(L"MaintenancePolicy", input.get(), &unsupported);
  ParamsPtr left(unsupported);
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].first, 12);
  const auto back = Facade::PolicyFromBlob<S::MaintenancePolicy>(written[0].second).value();
  EXPECT_TRUE(back.EnableTrace.Value);
  EXPECT_TRUE(back.EnableTrace.Mandatory);
  EXPECT_EQ(back.TraceFolder.Value, L"C:\\Trace");
}

TEST_F(PolicySynchronizerTest, ProductRefusalsReachTheAgentAs1186) {
  ParamsPtr value;
  ASSERT_TRUE(Facade::SerializeToParams(S::SelfDefencePolicy(), &value));
  ParamsPtr params(MakePolicyValue(value.get()));
  // Code 5 is a refusal, in contrast to 502, which means no stored policy. No default is made for
  // it, and the error reaches the caller.
  server_->Answer<26>(5);
  server_->Answer<27>(5);
  QVPAR::Params* out = nullptr;
  ExpectSdkError([&] { sync_->GetSection(L"SelfDefencePolicy", 0, &out); }, 1186, "");
  EXPECT_EQ(out, nullptr);
  QVPAR::Params* unsupported = nullptr;
  ExpectSdkError([&] { sync_->PutSection(L"SelfDefencePolicy", params.get(), &unsupported); },
                 1186, "");
  ParamsPtr left(unsupported);
  // The unsupported container is handed out even though the write raised an error, so the caller
  // has to release it. The policy value is still inside because the product did not accept it.
  EXPECT_TRUE(left->HasValue(L"QVPRSS_Val"));
  EXPECT_EQ(capture_.sink().count("200 Cant get BLOB of policy from BL: Error code: 5"), 1u);
  EXPECT_EQ(capture_.sink().count("200 Cant set BLOB of policy to BL:  Error code: 5"), 1u);
  // The write did go out once under the right id, so the error came from the product's answer and
  // not from the conversion.
  EXPECT_EQ(Sections(27), (std::vector<std::int64_t>{23}));
}

TEST_F(PolicySynchronizerTest, FailuresInsideAWriteBecomeTheSdkErrors) {
  // No "QVPRSS_Val": the SDK's own error passes unchanged.
  auto data = NewSyncParams();
  QVPAR::Params* unsupported = nullptr;
  ExpectSdkError([&] { sync_->PutSection(L"PasswordPolicy", data.get(), &unsupported); }, 1192, "");
  ParamsPtr first_left(unsupported);
  // first_left now holds the earlier container. Without this reset, a second call that left the
  // pointer untouched would make second_left wrap the same object again.
  unsupported = nullptr;

  // A proxy without its address: the reader's standard error becomes 1186.
  auto element = NewSyncParams();
  // The element has a port but no address, which is required. The reader then throws an ordinary
  // C++ exception, and the synchroniser has to log and translate it.
  SetInt(element.get(), L"tcp_port", 1);
  auto list = NewSyncParams();
  list->SetValue(L"qel_proxy_list", Facade::MakeParamValue(std::vector<ParamsPtr>{element}).get());
  ExpectSdkError([&] { sync_->PutSection(L".QVCONN_QEL_SECTION", list.get(), &unsupported); }, 1186,
                 "");
  ParamsPtr second_left(unsupported);
  EXPECT_EQ(capture_.sink().count(
                "200 Common error occured: Container params does not contain requested value."),
            1u);
  // Both failures happen while the input is being converted, before procedure 27 is called.
  EXPECT_TRUE(Written().empty());
}

TEST_F(PolicySynchronizerTest, DeleteRemovesTheProductPolicyAndAlwaysReturnsFalse) {
  EXPECT_FALSE(sync_->DeleteSection(L"MessageBrokerPolicy"));
  // With answer 5 the call still returns false and still logs the "removed" line, so neither tells
  // the caller whether the product accepted the deletion.
  server_->Answer<28>(5);
  EXPECT_FALSE(sync_->DeleteSection(L".QVCONN_QEL_SECTION"));
  EXPECT_EQ(Sections(28), (std::vector<std::int64_t>{4, 15}));
  for (const char* name : {"MessageBrokerPolicy", ".QVCONN_QEL_SECTION"}) {
    EXPECT_EQ(capture_.sink().count(std::string("400 Try to remove policy section: ") + name), 1u);
    EXPECT_EQ(capture_.sink().count(std::string("400 Policy section: ") + name + " removed"), 1u);
  }

  // The service gone: the call's failure is logged, not raised.
  server_->Fault(28, 1722);
  EXPECT_FALSE(sync_->DeleteSection(L"PasswordPolicy"));
  EXPECT_EQ(capture_.sink().count("200 Common error occured: "), 1u);
  EXPECT_EQ(capture_.sink().count("400 Policy section: PasswordPolicy removed"), 0u);
}

TEST_F(PolicySynchronizerTest, SecretValuesStayOutOfTheLog) {
  S::PasswordPolicy stored;
  stored.UsePassword.Value = true;
  stored.PasswordHash.Value = L"hash-value-1234";
  stored.PasswordSalt.Value = L"salt-value-5678";
  Store(11, stored);
  ParamsPtr params = Get(L"PasswordPolicy");
  ASSERT_TRUE(params);
  QVPAR::Params* unsupported = nullptr;
  sync_->PutSection(L"PasswordPolicy", params.get(), &unsupported);
  ParamsPtr left(unsupported);

  // The values are searched for at every level, call traces included, while the field's name may
  // appear.
  EXPECT_EQ(capture_.sink().count("hash-value-1234"), 0u);
  EXPECT_EQ(capture_.sink().count("salt-value-5678"), 0u);
  // Named in the read's text, the write's text and the write's closing text.
  EXPECT_EQ(capture_.sink().count("PasswordHash"), 3u);
  // Proves that the write's container was really printed. Without this, the zero counts above
  // could just mean that tracing was off.
  EXPECT_EQ(capture_.sink().count("500 IN PolicySettings -"), 1u);
  const auto written = Written();
  ASSERT_EQ(written.size(), 1u);
  // Hiding the value affects the log text alone: the product still receives the real hash.
  EXPECT_EQ(Facade::PolicyFromBlob<S::PasswordPolicy>(written[0].second).value().PasswordHash.Value,
            L"hash-value-1234");
}

TEST_F(PolicySynchronizerTest, WithoutALoggerEverythingWorksTheSameAndNothingIsWritten) {
  Store(16, S::QuarantinePolicy{});
  const TracerProvider silent{std::shared_ptr<logging::logger>()};
  const auto& connection = connector_->core().connection();
  // Built directly on the connector's live connection, so the same scripted server serves it and
  // just the logger differs.
  PolicySynchronizer quiet(*connector_, silent, connection, connection);
  Facade::Blob scratch;
  connection->GetPolicy(16, scratch);  // the channel is made now, with its log line
  // Taken after the channel exists, since creating it logs through the connection's own logger and
  // would otherwise spoil the comparison at the end.
  const std::size_t before = capture_.sink().lines().size();

  QVPAR::Params* out = nullptr;
  quiet.GetSection(L"QuarantinePolicy", 0, &out);
  ParamsPtr params(out);
  ASSERT_TRUE(params);
  QVPAR::Params* unsupported = nullptr;
  quiet.PutSection(L"QuarantinePolicy", params.get(), &unsupported);
  ParamsPtr left(unsupported);
  EXPECT_FALSE(quiet.DeleteSection(L"QuarantinePolicy"));
  // The unknown names matter here, because with a logger these paths write error lines.
  EXPECT_FALSE(quiet.DeleteSection(L"Unknown"));
  ExpectSdkError([&] { quiet.GetSection(L"Unknown", 0, &out); }, 1186, "");

  EXPECT_EQ(capture_.sink().lines().size(), before);
  EXPECT_EQ(Written().size(), 1u);
  // Just one delete reached the server: the unknown name was turned away before any call.
  EXPECT_EQ(Sections(28), (std::vector<std::int64_t>{16}));
}

}  // namespace
}  // namespace VELTA::CVN
