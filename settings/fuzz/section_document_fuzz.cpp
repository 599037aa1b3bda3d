// Section and policy files sit on disk where a damaged disk, an older version
// or a local attacker can change them: any bytes must be refused with an
// exception or read, after the legacy upgrade, into settings. The same bytes
// go to each section and policy reader the harness knows, under both XML back
// ends, including one with secret fields (opened through data protection in
// the fuzzer's own host root).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "settings/section_file.h"
#include "settings/serialization/legacy_xml.h"
#include "settings/settings_ser/file_change_settings.h"
#include "settings/settings_ser/prevention_settings.h"
#include "settings/settings_ser/product_settings.h"

namespace {

using namespace VELTA::Settings;

// Reads bytes as a section (plain form) or, when P is set, as a policy.
template <class S, bool P = false>
void Read(const ByteVector& bytes, const wchar_t* root, XmlBackEnd back_end) {
  S value;
  try {
    if constexpr (P) {
      ReadPolicyDocument(value, bytes, root, back_end);
    } else {
      ReadSectionDocument(value, bytes, root, back_end);
    }
  } catch (const std::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::testing::ScopedHostRoot root;
  std::vector<std::uint8_t> document(data, data + size);
  UpgradeLegacySettingsXml(document);
  const ByteVector bytes(document.begin(), document.end());
  for (XmlBackEnd back_end : {XmlBackEnd::Dom, XmlBackEnd::Libxml}) {
    Read<PreventionSettings>(bytes, L"Prevention", back_end);
    Read<PreventionPolicy, true>(bytes, L"Prevention", back_end);
    Read<SelfDefenceSettings>(bytes, L"SelfDefence", back_end);
    Read<SelfDefencePolicy, true>(bytes, L"SelfDefence", back_end);
    Read<PasswordSettings>(bytes, L"Password", back_end);
    Read<InteractiveInputNotificationSettings>(bytes, L"InteractiveInputNotification", back_end);
  }
  return 0;
}
