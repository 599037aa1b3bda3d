// The scripted main service for the task commands: a prepared task whose
// run the service forgets at once (so the waits end), a scripted result, and
// the settings the command sent read back.
#pragma once

#include <filesystem>
#include <fstream>

#include "agent/temporary_task.h"
#include "agent/tests/agent_fixture.h"
#include "platform/fs/operations.h"
#include "platform/fs/path.h"
#include "tool/etw/provider_list.h"
#include "tool/etw/tdhxp.h"

namespace agent::testing {

constexpr wchar_t kScriptedTaskId[] = L"2c5a3d4e-1111-4222-8333-944455556666";

class TaskCommandTest : public AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
  }
  void TearDown() override {
    AgentTest::TearDown();
    TdhXP::loader::reset_instance();
    etw::provider_list::reset_instance();
  }
  // The next task the command prepares ends with this result.
  template <class R>
  void ScriptTask(const R& result, std::int16_t fetch = 0, std::int16_t remove = 0) {
    cr::TextArg id;
    id.text = kScriptedTaskId;
    server_->Answer<cr::PrepareTemporaryTaskStart>(0, id);
    server_->Answer<cr::PrepareTemporaryTaskImpersonateStart>(0, id);
    server_->Answer<cr::GetTaskRuntimeInfo>(102);
    cr::TwoBytesOut out;
    // The run's historical information, then the result, as the service answers.
    out.second = VELTA::Shell::Tasks::TaskRecordBlob(result);
    server_->Answer<cr::GetTaskResultByPersistentId>(fetch, out);
    server_->Answer<cr::RemoveResultByPersistentId>(remove);
  }
  // The last prepare request (procedure 10 or 11).
  const RecordedCall* Prepared() const {
    calls_ = server_->calls();
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
      if (it->procedure == cr::PrepareTemporaryTaskStart ||
          it->procedure == cr::PrepareTemporaryTaskImpersonateStart)
        return &*it;
    return nullptr;
  }
  template <class T>
  T PreparedSettings() const {
    const RecordedCall* call = Prepared();
    EXPECT_NE(call, nullptr);
    if (call == nullptr) return T{};
    return VELTA::Shell::Tasks::ReadTaskRecord<T>(
        std::get<std::vector<std::uint8_t>>(call->fields[4]));
  }
  std::wstring PreparedText(std::size_t field) const {
    const RecordedCall* call = Prepared();
    return call == nullptr ? std::wstring() : std::get<std::wstring>(call->fields[field]);
  }
  std::int64_t PreparedNumber(std::size_t field) const {
    const RecordedCall* call = Prepared();
    return call == nullptr ? -1 : std::get<std::int64_t>(call->fields[field]);
  }
  std::size_t Count(std::uint16_t procedure) const {
    std::size_t n = 0;
    for (const std::uint16_t p : server_->procedures()) n += p == procedure;
    return n;
  }
  // A file below the host root with the text.
  std::wstring WriteFile(const std::wstring& path, const std::string& text) {
    const auto host = platform::fs::ToHostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::ofstream(host, std::ios::binary) << text;
    return path;
  }

  mutable std::vector<RecordedCall> calls_;
};

}  // namespace agent::testing
