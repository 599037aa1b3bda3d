#include "velta/filters/tests/filters_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "platform/fs/file.h"
#include "tool/system_audit/not_found_error.h"

namespace VELTA::BL::testing {

std::int32_t CountingReputation::GetFileReputation(const std::wstring&,
                                                   const std::vector<std::uint8_t>&) {
  // Counts before the throw, so a question that fails is counted too.
  ++calls_;
  if (throw_) throw std::runtime_error("Qel service not initialized");
  return answer_;
}

system_audit::image_info FakeImageFinder::find(const std::vector<std::uint8_t>& image_hash) {
  ++calls_;
  auto it = images_.find(image_hash);
  if (it == images_.end()) throw system_audit::not_found_error("image not found");
  return it->second;
}

std::shared_ptr<system_audit::runtime_process_info> MakeProcess(
    const std::wstring& path, const std::wstring& command_line, const std::wstring& user_sid,
    const std::vector<std::uint8_t>& md5, std::int32_t logon_type) {
  // The arguments are positional: path, SID, MD5, command line and logon type come from the
  // caller, while the rest are fixed fillers that tests shouldn't read meaning into.
  return std::make_shared<system_audit::runtime_process_info>(
      4242, 0x1000, path, user_sid, md5, std::vector<std::uint8_t>{}, command_line, 0, 0,
      std::vector<std::uint8_t>{}, 0, 1, 0x3e7, logon_type, 0, 4, 0x10,
      L"C:\\Windows\\explorer.exe", L"explorer.exe", std::vector<std::uint8_t>{}, 0, 0, L"", L"",
      std::vector<std::uint8_t>{}, L"C:\\");
}

std::shared_ptr<Settings::ExecImageMatchRule> MakeRule(const Settings::ExecImageInfo& inclusion) {
  auto rule = std::make_shared<Settings::ExecImageMatchRule>();
  rule->Inclusion = inclusion;
  return rule;
}

std::shared_ptr<Settings::LoadImageMatchRule> LoadImagePathRule(std::wstring id,
                                                                std::wstring path) {
  auto rule = std::make_shared<Settings::LoadImageMatchRule>();
  rule->Id = std::move(id);
  rule->Inclusion.Module.Path = std::move(path);
  return rule;
}

Settings::ExecImageInfo Info(std::wstring id, std::wstring path, std::wstring cmdline) {
  Settings::ExecImageInfo info;
  info.Id = std::move(id);
  info.Path = std::move(path);
  info.CmdLine = std::move(cmdline);
  return info;
}

void WriteText(const std::wstring& path, const std::string& text) {
  // A failed ASSERT returns from this helper alone; the calling test runs on, with the failure
  // recorded.
  ASSERT_EQ(platform::fs::WriteFileBytes(path, text.data(), text.size()), 0u);
}

std::string ReadSourceFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void RuleDocumentTest::SetUp() {
  HostRootTest::SetUp();
  // The folder must exist before the schema is written into it.
  ASSERT_EQ(platform::fs::CreateDirectories(L"C:\\data"), 0u);
  WriteText(L"C:\\data\\filters.xsd", ReadSourceFile(FILTERS_SCHEMA));
}

void RuleDocumentTest::WriteDocument(const wchar_t* name, const std::string& rules) {
  // The root element is closed here, so the rules must be complete elements; an empty string gives
  // a document without rules.
  WriteText(std::wstring(L"C:\\data\\") + name,
            "<?xml version='1.0'?>\n<Filters>\n" + rules + "</Filters>\n");
}

}  // namespace VELTA::BL::testing
