// What the proxy raised as section updates, for the settings cases: every
// update its settings signal hands out, and the section file text of each
// (the plain form, indented, under the section's name) for the golden files
// of dorran/tests/data/settings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "dorran/orsaserverproxy.h"
#include "dorran/task_actions.h"
#include "extlib/cctool/include/cctool/serialization/xml_container.h"
#include "platform/base/testing/wait.h"
#include "platform/xml/dom.h"
#include "settings/store/holders.h"
#include "settings/store/section_name.h"
#include "tool/http/testing/central_server.h"

namespace VELTA::Agents::testing {

inline std::string SectionFileText(const Settings::SettingsHolderBase& holder) {
  const std::string name = Settings::SectionName(holder.GetSectionId());
  auto document = platform::xml::Document::Create();
  auto root = document->CreateElement(std::wstring(name.begin(), name.end()));
  document->SetDocumentElement(root);
  holder.Write(*cctool::Serialization::Xml::CreateContainer(root));
  const auto bytes = document->SaveBytes(true);
  return std::string(bytes.begin(), bytes.end());
}

inline std::string GoldenSection(const std::string& name) {
  return http::testing::ReadFile(std::string(DORRAN_TEST_DATA) + "/settings/" + name);
}

class SectionRecorder {
 public:
  explicit SectionRecorder(OrsaServerProxy& proxy)
      : proxy_(proxy),
        connection_(proxy.Connect([this](const SettingActions::UpdateSettings& update) {
          std::lock_guard lock(mutex_);
          updates_.push_back(update);
        })) {}
  ~SectionRecorder() { connection_.disconnect(); }

  // The updates raised so far, once every job posted before has run.
  std::vector<SettingActions::UpdateSettings> Drain() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(proxy_.PostAction([done] { *done = true; }));
    EXPECT_TRUE(platform::testing::WaitUntil([&] { return done->load(); }));
    std::lock_guard lock(mutex_);
    return std::exchange(updates_, {});
  }
  std::vector<std::uint32_t> DrainIds() {
    std::vector<std::uint32_t> ids;
    for (const auto& update : Drain()) ids.push_back(update.section);
    return ids;
  }

 private:
  OrsaServerProxy& proxy_;
  std::mutex mutex_;
  std::vector<SettingActions::UpdateSettings> updates_;
  Signals::Connection connection_;
};

}  // namespace VELTA::Agents::testing
