// The common test fixture of a queued handler H built over the fake queued
// context: the "bl" capture (taken after the channel), the manual clock and
// the handler made on first use.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "velta/detail/settings_log.h"
#include "velta/handlers/tests/queued_handler_fixture.h"

namespace VELTA::BL::testing {

template <class H>
class QueuedHandlerTest : public SensorManifestTest {
 protected:
  void SetUp() override {
    SensorManifestTest::SetUp();
    // The channel is taken before the capture (taking it configures it again).
    detail::SettingsLogger();
    capture_ = std::make_unique<logging::testing::ScopedCapture>("bl");
    clock_ = std::make_unique<ManualClockScope>();
  }
  void TearDown() override {
    handler_.reset();
    clock_.reset();
    capture_.reset();
    SensorManifestTest::TearDown();
  }
  H& Handler() {
    if (!handler_) handler_ = std::make_unique<H>(context_);
    return *handler_;
  }
  bool Drained() { return WaitDrained(Handler()); }
  logging::testing::CaptureSink& Log() { return capture_->sink(); }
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
  std::unique_ptr<logging::testing::ScopedCapture> capture_;
};

}  // namespace VELTA::BL::testing
