// Fakes of the agent's services and builders of processes and rule records for
// the filter tests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/base/testing/host_root_test.h"
#include "settings/settings_ser/process_notification_settings.h"
#include "tool/system_audit/runtime_process_info.h"
#include "velta/filters/filter_services.h"
#include "velta/qel_service.h"
#include "velta/tests/reputation_only_service.h"

namespace VELTA::BL::testing {

// Gives a notification's settings its rule lists: each filter is in use when
// it has rules.
template <class NotificationSettings, class Rule>
void SetFilterRules(NotificationSettings& settings,
                    const std::vector<std::shared_ptr<Rule>>& include_rules,
                    const std::vector<std::shared_ptr<Rule>>& exclude_rules) {
  settings.UseIncludeFilter = !include_rules.empty();
  settings.UseExcludeFilter = !exclude_rules.empty();
  for (const auto& rule : include_rules) settings.IncludeFilterRules.Local.push_back(rule);
  for (const auto& rule : exclude_rules) settings.ExcludeFilterRules.Local.push_back(rule);
}

// Answers every reputation question alike and counts the questions.
class CountingReputation : public ::VELTA::BL::testing::ReputationOnlyService<> {
 public:
  explicit CountingReputation(std::int32_t answer) : answer_(answer) {}
  std::int32_t GetFileReputation(const std::wstring& path,
                                 const std::vector<std::uint8_t>& md5) override;
  int calls() const { return calls_.load(); }
  void set_throw(bool on) { throw_ = on; }

 private:
  std::int32_t answer_;
  std::atomic<int> calls_{0};
  bool throw_ = false;
};

class FakeAdministrators : public AdministratorsMembership {
 public:
  explicit FakeAdministrators(std::set<std::wstring> sids) : sids_(std::move(sids)) {}
  bool IsBuiltinAdministratorsMember(const std::wstring& sid) const override {
    return sids_.count(sid) != 0;
  }

 private:
  std::set<std::wstring> sids_;
};

// Image records by hash; an unknown hash throws system_audit::not_found_error.
class FakeImageFinder : public ImageInfoFinder {
 public:
  void Add(const std::vector<std::uint8_t>& hash, system_audit::image_info image) {
    images_[hash] = std::move(image);
  }
  system_audit::image_info find(const std::vector<std::uint8_t>& image_hash) override;
  int calls() const { return calls_.load(); }

 private:
  std::map<std::vector<std::uint8_t>, system_audit::image_info> images_;
  std::atomic<int> calls_{0};
};

std::shared_ptr<system_audit::runtime_process_info> MakeProcess(
    const std::wstring& path, const std::wstring& command_line = L"",
    const std::wstring& user_sid = L"S-1-5-21-1-2-3-1001",
    const std::vector<std::uint8_t>& md5 = {}, std::int32_t logon_type = 2);

// A rule with the given Inclusion fields.
std::shared_ptr<Settings::ExecImageMatchRule> MakeRule(const Settings::ExecImageInfo& inclusion);
// A load-image rule on the module path.
std::shared_ptr<Settings::LoadImageMatchRule> LoadImagePathRule(std::wstring id, std::wstring path);
Settings::ExecImageInfo Info(std::wstring id, std::wstring path, std::wstring cmdline = L"");

// Writes text to a Windows path of the host root.
void WriteText(const std::wstring& path, const std::string& text);
std::string ReadSourceFile(const std::string& path);

// A host root whose C:\data holds the schema; rule documents are written
// there as "<Filters>" around the given rule elements.
class RuleDocumentTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override;
  static void WriteDocument(const wchar_t* name, const std::string& rules);
};

}  // namespace VELTA::BL::testing
