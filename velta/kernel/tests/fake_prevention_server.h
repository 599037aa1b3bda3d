// A prevention RPC server for tests: records what it is asked and answers
// the verdict the test set; procedures can be held until the test lets them
// go.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/rpc/server.h"
#include "velta/kernel/prevention_interface.h"

namespace VELTA::BL::Kernel::testing {

class FakePreventionServer {
 public:
  explicit FakePreventionServer(const std::wstring& endpoint) : server_(endpoint) {
    server_.RegisterInterface(
        Prevention::kPreventionInterface,
        [this](const platform::rpc::CallContext& call, const std::vector<std::uint8_t>& in,
               std::vector<std::uint8_t>* out) {
          std::unique_lock lock(mutex_);
          calls_.push_back({call.procedure,
                            Prevention::DecodeRequest(in).value_or(std::vector<std::uint8_t>{})});
          changed_.notify_all();
          changed_.wait(lock, [this] { return !hold_; });
          *out = Prevention::EncodeVerdict(verdict_);
          return platform::rpc::RPC_S_OK;
        });
  }
  ~FakePreventionServer() {
    Release();
    server_.Stop();
  }
  void Listen() { ASSERT_EQ(server_.Listen(), platform::rpc::RPC_S_OK); }
  void Answer(std::uint32_t verdict) {
    std::lock_guard lock(mutex_);
    verdict_ = verdict;
  }
  void Hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  bool WaitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return calls_.size() >= count; });
  }
  struct Call {
    std::uint16_t procedure;
    std::vector<std::uint8_t> payload;
  };
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

 private:
  platform::rpc::Server server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  std::uint32_t verdict_ = Prevention::kVerdictAllow;
  bool hold_ = false;
};

}  // namespace VELTA::BL::Kernel::testing
