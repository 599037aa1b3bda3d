// The product session: a session left by a killed process is replaced, and a
// product event reaches a consumer in another process.
#include "velta/etw/product_session.h"

#include <gtest/gtest.h>

#include "platform/etw/test_control.h"
#include "platform/etw/tests/child_process.h"
#include "tool/etw/tests/layer_fixture.h"
#include "tool/system/bl_log.h"

namespace VELTA::BL {
namespace {

using platform::etw::testing::ChildProcess;

class ProductSessionTest : public etw::testing::EtwLayerTest {
 protected:
  void SetUp() override {
    EtwLayerTest::SetUp();
    // The sink captures this fixture, and its lock lets lines arrive from another thread while
    // Logged() walks the list.
    SetLogSink([this](int level, const std::string& text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(level, text);
    });
  }
  void TearDown() override {
    // Cleared first, because the sink refers to members that die with the fixture.
    SetLogSink(nullptr);
    EtwLayerTest::TearDown();
  }
  // Level and whole text must match exactly; part of a line does not count.
  bool Logged(int level, const std::string& text) {
    std::lock_guard lock(mutex_);
    for (const auto& [l, t] : lines_)
      if (l == level && t == text) return true;
    return false;
  }

  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

TEST_F(ProductSessionTest, StaleSessionIsReplacedAndEventsReachAnotherProcess) {
  {
    // The helper says "started" after its tracer's start returned, so the session exists under the
    // product name before the kill. Dying by signal, it never stops the session.
    ChildProcess stale({PRODUCT_SESSION_HELPER, "stale"});
    ASSERT_EQ(stale.ReadUntil("started"), "started");
    EXPECT_EQ(stale.Wait(), -1) << "the helper dies by SIGKILL";
  }
  const std::string name = "VELTA-7586D046-929F-47AD-8404-704F7BAF8D0E";
  // Construction does the whole replacement, so the sink already has its three lines: found,
  // closed, registered.
  ProductSession session;
  EXPECT_TRUE(Logged(300, "Security logger id was found: name=" + name));
  EXPECT_TRUE(Logged(400, "Security logger id was closed: name=" + name));
  EXPECT_TRUE(Logged(400, "Security provider was registered: status=0x0"));
  ASSERT_TRUE(session.IsRunning());
  ASSERT_NE(ProductSession::RegistrationHandle(), 0u);

  ChildProcess reader({PRODUCT_SESSION_HELPER, "consume"});
  // The helper prints "ready" once the providers know its consumer; an event written earlier could
  // miss it.
  ASSERT_EQ(reader.ReadUntil("ready"), "ready");

  EVENT_DESCRIPTOR descriptor{};
  // The helper prints the descriptor's id and nothing else, so the event needs no payload.
  descriptor.Id = 42;
  descriptor.Level = 4;
  ASSERT_EQ(EventWrite(ProductSession::RegistrationHandle(), &descriptor, 0, nullptr), 0u);
  ASSERT_TRUE(platform::etw::test::Drain());
  EXPECT_EQ(reader.ReadUntil("event"), "event 42");
  // Exit code 0 means the helper left its loop at the end of stdin and turned its tracer off; a
  // failed start or wait gives 1.
  EXPECT_EQ(reader.Wait(), 0);
}

TEST_F(ProductSessionTest, RegistrationEntryChecksItsArguments) {
  // 87 is ERROR_INVALID_PARAMETER: there is nowhere to put the handle.
  EXPECT_EQ(VeltaEventRegister(&kProductProviderGuid, nullptr, nullptr, nullptr), 87u);
  REGHANDLE already = 5;
  // A handle that is not zero passes for registered: the call succeeds and leaves the 5 alone.
  EXPECT_EQ(VeltaEventRegister(&kProductProviderGuid, nullptr, nullptr, &already), 0u);
  EXPECT_EQ(already, 5u);

  // The event API, with a default enable callback standing in for a missing one.
  REGHANDLE handle = 0;
  ASSERT_EQ(VeltaEventRegister(&kProductProviderGuid, nullptr, nullptr, &handle), 0u);
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(EventUnregister(handle), 0u);

  // Before Windows 6 the classic registration needs its context.
  UseLegacyPlatform();
  ASSERT_TRUE(UsesClassicRegistration());
  // Still holds the handle unregistered above. Left nonzero, it would make the next call return 0
  // early instead of reaching the context check.
  handle = 0;
  EXPECT_EQ(VeltaEventRegister(&kProductProviderGuid, nullptr, nullptr, &handle), 87u);
  ProviderRegistrationContext context;
  ASSERT_EQ(VeltaEventRegister(&kProductProviderGuid, nullptr, &context, &handle), 0u);
  // The classic handle is the context's address, so the context must outlive its use.
  // Unregistering takes the trace handle stored inside it.
  EXPECT_EQ(handle, reinterpret_cast<REGHANDLE>(&context));
  EXPECT_EQ(context.provider, kProductProviderGuid);
  EXPECT_NE(context.classic_handle, 0u);
  EXPECT_EQ(UnregisterTraceGuids(context.classic_handle), 0u);
}

}  // namespace
}  // namespace VELTA::BL
