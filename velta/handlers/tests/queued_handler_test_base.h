// The common test fixture of a queued handler H built over the fake queued
// context: the "bl" capture, the manual clock and the handler made on first
// use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/handlers/tests/logged_sensor_test.h"
#include "velta/handlers/tests/queued_handler_fixture.h"

namespace VELTA::BL::testing {

template <class H>
class QueuedHandlerTest : public LoggedSensorTest {
 protected:
  void SetUp() override {
    LoggedSensorTest::SetUp();
    clock_ = std::make_unique<ManualClockScope>();
  }
  void TearDown() override {
    handler_.reset();
    clock_.reset();
    LoggedSensorTest::TearDown();
  }
  H& Handler() {
    if (!handler_) handler_ = std::make_unique<H>(context_);
    return *handler_;
  }
  bool Drained() { return WaitDrained(Handler()); }
  // A process record the context's cache holds.
  std::shared_ptr<system_audit::runtime_process_info> CachedProcess(
      std::uint32_t pid, std::uint64_t upid, const std::wstring& path, std::uint32_t parent_pid = 0,
      const std::wstring& current_directory = L"") {
    auto process = MakeProcess(pid, upid, path, parent_pid, current_directory);
    context_.cache.add(process);
    return process;
  }
  // The messages of type M the broker was given, in order.
  template <class M>
  std::vector<std::shared_ptr<const M>> SentOf() {
    return context_.broker.Of<M>();
  }

  FakeQueuedContext context_;
  std::unique_ptr<H> handler_;
  std::unique_ptr<ManualClockScope> clock_;
};

}  // namespace VELTA::BL::testing
