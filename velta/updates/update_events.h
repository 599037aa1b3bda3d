// The post-update validation: while the engine installs components it asks,
// component by component, whether each installed one is usable. The bases
// subscriber checks the updater configuration, the cloud-network key file and
// offline database, the rule filters, the system-critical-objects library and
// the revocation list; the self-update subscriber the new updater library.
// Each subscribes itself to the engine for one run and unsubscribes when
// destroyed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/base/win_types.h"
#include "velta/updates/update_engine.h"

namespace VELTA::BL {

class UpdateEventsSubscription : public updater::IUpdateEvents {
 public:
  // ozu::SystemException "Cannot subscribe IUpdateEventsSubscription for bases".
  explicit UpdateEventsSubscription(std::shared_ptr<updater::IUpdateEngine> engine);
  ~UpdateEventsSubscription() override;
  UpdateEventsSubscription(const UpdateEventsSubscription&) = delete;
  UpdateEventsSubscription& operator=(const UpdateEventsSubscription&) = delete;

  // Never throws: 0, 0x8000004B or the code of the failed operation.
  updater::result_t CheckInstalledComponent(const updater::InstalledComponent& component) override;

 private:
  std::shared_ptr<updater::IUpdateEngine> engine_;
};

class SupdEventsSubscription : public updater::IUpdateEvents {
 public:
  // ozu::SystemException "Cannot subscribe IUpdateEventsSubscription for SUPD".
  explicit SupdEventsSubscription(std::shared_ptr<updater::IUpdateEngine> engine);
  ~SupdEventsSubscription() override;
  SupdEventsSubscription(const SupdEventsSubscription&) = delete;
  SupdEventsSubscription& operator=(const SupdEventsSubscription&) = delete;

  updater::result_t CheckInstalledComponent(const updater::InstalledComponent& component) override;

 private:
  std::shared_ptr<updater::IUpdateEngine> engine_;
};

// The file parses as XML from its start up to the end of `closing_tag`,
// which is found without regard to case. Logs its failures; never throws.
bool ValidateXmlUpTo(const std::wstring& path, const std::wstring& closing_tag);
// The largest XML file the validations read.
inline constexpr std::uint64_t kMaxValidatedXml = 16u * 1024 * 1024;
// The reader's result over a whole document with document type declarations
// prohibited: negative for a document that is not well-formed or declares a
// document type.
HRESULT ReadXmlWithoutDtd(std::vector<std::uint8_t> content);
// The rule-filter file declares no document type and loads and validates
// against the schema file.
bool ValidateFerrow(const std::wstring& path, const std::wstring& schema);
// The library's file version (major.minor.build) is at least 2.4.1.
bool ValidateScoVersion(const std::wstring& path);
bool IsScoVersionSupported(std::uint32_t major, std::uint32_t minor, std::uint32_t build);
// The signature component's check of a revocation list the engine installed.
bool ValidateVxsCrl(const std::wstring& name, const std::wstring& folder);

}  // namespace VELTA::BL
