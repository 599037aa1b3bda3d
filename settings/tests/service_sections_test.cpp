// Every service section in every form through every back end.
#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/errors.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "settings/testing/serialization_harness.h"
#include "settings/tests/service_section_samples.h"

namespace VELTA::Settings {
namespace {

using namespace VELTA::Settings::testing;

// ---- every section, every form, every back end ----------------------------------------------

template <class Case>
class SectionRoundTrip : public ::testing::Test {};

using Cases = ::testing::Types<MessageBrokerCase, ConnectionCase, QelServiceCase, QelProxyCase,
                               MdrCase, SandBoxCase, QuarantineCase, NetworkIsolationCase,
                               NetworkIsolationProfilesCase, PreventionCase>;
// Each test below is built once for each of the ten case types. A case supplies Settings, Policy,
// MakeSettings, MakePolicy and kXmlCross, so a new section joins these checks by adding its case
// to the list.
TYPED_TEST_SUITE(SectionRoundTrip, Cases);

TYPED_TEST(SectionRoundTrip, SampleSurvivesEveryFormAndBackEnd) {
  const auto settings = TypeParam::MakeSettings();
  const auto policy = TypeParam::MakePolicy();
  for (Backend back_end : CarryBackends(TypeParam::kXmlCross)) {
    CheckSectionForms(settings, back_end);
    CheckPolicyForm(policy, back_end);
  }
}

TYPED_TEST(SectionRoundTrip, DefaultsSurviveEveryFormAndBackEnd) {
  for (Backend back_end : CarryBackends(TypeParam::kXmlCross)) {
    // Objects built from scratch take the same path as the samples, so a value a sample happens to
    // overwrite is also checked in its untouched state.
    CheckSectionForms(typename TypeParam::Settings(), back_end);
    CheckPolicyForm(typename TypeParam::Policy(), back_end);
  }
}

TYPED_TEST(SectionRoundTrip, PlainFormDropsLocks) {
  auto settings = TypeParam::MakeSettings();
  auto c = ser::StlDTree::CreateContainer();
  Serialize(settings, *c);
  // The destination starts as a full sample, locks included. A reader that merely left absent lock
  // data alone would keep those locks and differ from the section filled from defaults below.
  typename TypeParam::Settings read = TypeParam::MakeSettings();
  Deserialize(read, *c);
  // The full image of what was read equals the one of a section holding the
  // sample's local values with no locks at all.
  typename TypeParam::Settings unlocked;
  Deserialize(unlocked, *c);
  EXPECT_EQ(FullImage(read), FullImage(unlocked));
  // Comparing full images alone would also pass if the reader lost the same local value in both
  // destinations. Matching the plain image with the source shows that the values themselves
  // arrived.
  EXPECT_EQ(PlainImage(read), PlainImage(settings));
}

TYPED_TEST(SectionRoundTrip, MajorsOtherThanOneAreRefused) {
  for (std::uint16_t major : {0, 2}) {
    auto c = ser::StlDTree::CreateContainer();
    Serialize(TypeParam::MakeSettings(), *c);
    // The stamp is overwritten after a normal write, so the content is well formed and the major
    // number is the only thing left to object to. Policies carry their own stamp, hence the
    // separate container and WritePolicyVersionInfo below.
    WriteVersionInfo(*c, {major, 0});
    typename TypeParam::Settings s;
    EXPECT_THROW(Deserialize(s, *c), ser::IncompatibleVersionError) << major;
    auto p = ser::StlDTree::CreateContainer();
    SerializePolicy(TypeParam::MakePolicy(), *p);
    WritePolicyVersionInfo(*p, {major, 0});
    typename TypeParam::Policy policy;
    EXPECT_THROW(DeserializePolicy(policy, *p), ser::IncompatibleVersionError) << major;
  }
}

TEST(ProxyProviderSection, RoundTripsAndReadsAnyMinor) {
  ProxyProviderSettings s;
  s.Base.Revision.Local = 4;
  s.ActiveProxy.Local.Info = {L"proxy", 8080, true, true, L"http://wpad/wpad.dat"};
  s.ActiveProxy.Local.Auth = {L"typed", Bytes({1, 2})};
  Lock(s.ActiveProxy, ActiveProxy{});
  for (Backend back_end : CarryBackends(false)) CheckSectionForms(s, back_end);

  auto c = ser::StlDTree::CreateContainer();
  Serialize(s, *c);
  WriteVersionInfo(*c, {1, 5});
  ProxyProviderSettings read;
  Deserialize(read, *c);
  EXPECT_EQ(read.ActiveProxy.Local.Info.ProxyHost, L"proxy");
  auto again = ser::StlDTree::CreateContainer();
  Serialize(read, *again);
  // The section was read from data stamped 1.5, yet writing it again gives minor 0. The writer
  // stamps its own version and does not carry over the one it read.
  EXPECT_EQ(StoredVersion(*again).minor, 0);
}

}  // namespace
}  // namespace VELTA::Settings
