// Settings files written by hand from the key tables: the writers must
// produce them byte for byte and both XML back ends must read them.
#include <gtest/gtest.h>

#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/xml/dom.h"
#include "settings/serialization/legacy_xml.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/autostart_settings.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/testing/serialization_harness.h"

namespace VELTA::Settings {
namespace {

using namespace testing;  // NOLINT

constexpr Backend kXmlBackends[] = {Backend::XmlDom, Backend::Libxml};

// The settings file form: the DOM back end, indented.
template <class S>
std::string FileText(const S& s, Form form, const wchar_t* root_name) {
  auto doc = platform::xml::Document::Create();
  auto root = doc->CreateElement(root_name);
  doc->SetDocumentElement(root);
  Write(s, form, *cctool::Serialization::Xml::CreateContainer(root));
  auto bytes = doc->SaveBytes(true);
  return std::string(bytes.begin(), bytes.end());
}

struct GoldenCase {
  const char* file;
  Form form;
};

PasswordSettings GoldenPassword() {
  PasswordSettings s;
  s.UsePassword.Local = true;
  s.PasswordHash.Local = L"9f86d081884c7d65";
  s.PasswordSalt.Local = L"5d8e21f7";
  s.Base.Revision.Local = 7;
  return s;
}

SelfDefenceSettings GoldenSelfDefence() {
  SelfDefenceSettings s;
  s.ProtectProcess.Enforced = false;
  s.ProtectProcess.Locked = true;
  s.Base.Revision.Local = 7;
  return s;
}

AutoStartEntriesNotificationPolicy GoldenAutostartPolicy() {
  AutoStartEntriesNotificationPolicy p;
  p.Enable.Value = false;
  p.Enable.Mandatory = true;
  p.Base.Revision.Value = 3;
  return p;
}

TEST(GoldenFiles, WritersProduceTheHandWrittenFiles) {
  EXPECT_EQ(FileText(GoldenPassword(), Form::Plain, L"Password"),
            ReadTestData("password_plain.xml"));
  EXPECT_EQ(FileText(GoldenSelfDefence(), Form::Full, L"SelfDefence"),
            ReadTestData("selfdefence_full.xml"));
  EXPECT_EQ(FileText(GoldenSelfDefence(), Form::Effective, L"SelfDefence"),
            ReadTestData("selfdefence_effective.xml"));
  EXPECT_EQ(FileText(GoldenAutostartPolicy(), Form::Policy, L"AutoStartEntriesNotification"),
            ReadTestData("autostart_policy.xml"));
}

TEST(GoldenFiles, BothXmlBackEndsReadTheHandWrittenFiles) {
  for (Backend backend : kXmlBackends) {
    SCOPED_TRACE(BackendName(backend));
    PasswordSettings password;
    Read(password, Form::Plain, *LoadXml(ReadTestData("password_plain.xml"), backend));
    EXPECT_EQ(TextOf(password, Form::Plain), TextOf(GoldenPassword(), Form::Plain));

    SelfDefenceSettings full;
    Read(full, Form::Full, *LoadXml(ReadTestData("selfdefence_full.xml"), backend));
    EXPECT_EQ(TextOf(full, Form::Full), TextOf(GoldenSelfDefence(), Form::Full));
    EXPECT_FALSE(full.ProtectProcess.Get());

    AutoStartEntriesNotificationPolicy policy;
    Read(policy, Form::Policy, *LoadXml(ReadTestData("autostart_policy.xml"), backend));
    EXPECT_EQ(TextOf(policy, Form::Policy), TextOf(GoldenAutostartPolicy(), Form::Policy));
    EXPECT_TRUE(policy.Enable.Mandatory);
  }
}

TEST(GoldenFiles, OldApplicationFileReadsWithTheLaterDefaults) {
  for (Backend backend : kXmlBackends) {
    SCOPED_TRACE(BackendName(backend));
    ApplicationSettings s;
    Deserialize(s, *LoadXml(ReadTestData("application_v1_0.xml"), backend));
    ApplicationSettings expected;
    expected.ImageCachePath.Local = L"D:\\Cache\\";
    expected.UserDescription.Local = L"Lab host";
    EXPECT_EQ(TextOf(s, Form::Full), TextOf(expected, Form::Full));
    EXPECT_EQ(s.MessageQueuePath.Local, L"%VELTAAPPDATA%\\Data\\Cache\\Queue\\");
    EXPECT_EQ(s.Mode.Local, 7);
    EXPECT_EQ(s.MaxTraceFilesToRotate.Local, 5u);
    // Written back, it carries the current version and every key but 6.
    EXPECT_EQ(ChildNames(TextOf(s, Form::Plain), {}),
              (std::vector<std::wstring>{L"__VersionInfo", L"ImageCachePath", L"UserDescription",
                                         L"MessageQueuePath", L"Mode", L"BaseSettings",
                                         L"UseTraceRotation", L"MaxTraceFilesToRotate"}));
  }
}

TEST(GoldenFiles, OldTextSizeBoundsAreUpgradedBeforeReading) {
  const std::string old_text = ReadTestData("interactive_input_legacy.xml");
  std::vector<std::uint8_t> bytes(old_text.begin(), old_text.end());
  ASSERT_TRUE(UpgradeLegacySettingsXml(bytes));
  const std::string upgraded(bytes.begin(), bytes.end());
  for (Backend backend : kXmlBackends) {
    SCOPED_TRACE(BackendName(backend));
    InteractiveInputNotificationSettings s;
    Deserialize(s, *LoadXml(upgraded, backend));
    ASSERT_EQ(s.IncludeFilterRules.Local.size(), 1u);
    const auto& rule = *s.IncludeFilterRules.Local[0];
    EXPECT_EQ(rule.TextSizeAbove, 10u);
    EXPECT_EQ(rule.TextSizeBelow, 200u);
    EXPECT_EQ(rule.Process.Path, L"%SystemRoot%\\system32\\cmd.exe");
    EXPECT_EQ(s.Base.Revision.Local, 2u);
    // A file written now keeps both bounds under their own names and needs no upgrade.
    std::string now = FileText(s, Form::Plain, L"InteractiveInputNotification");
    std::vector<std::uint8_t> now_bytes(now.begin(), now.end());
    EXPECT_FALSE(UpgradeLegacySettingsXml(now_bytes));
    InteractiveInputNotificationSettings again;
    Deserialize(again, *LoadXml(now, backend));
    EXPECT_EQ(again.IncludeFilterRules.Local[0]->TextSizeBelow, 200u);
  }
}

TEST(GoldenFiles, UpgradeLeavesOtherDocumentsAlone) {
  for (std::string text : {std::string("<R><TextSizeAbove>1</TextSizeAbove></R>"),
                           std::string("<R><TextSizeAbove>1</TextSizeAbove><TextSizeAbove>"),
                           std::string("<R><TextSizeAbove>1</TextSizeAbove><TextSizeBelow>2"
                                       "</TextSizeBelow><TextSizeAbove>3</TextSizeAbove></R>")}) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    EXPECT_FALSE(UpgradeLegacySettingsXml(bytes)) << text;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
  }
}

}  // namespace
}  // namespace VELTA::Settings
