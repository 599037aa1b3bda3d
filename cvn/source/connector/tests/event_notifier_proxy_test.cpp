/*
 * Drives the proxy's notification methods directly and compares the text lines that a recording
 * callback kept of them. A test hands the callback over with SetCallback first, because a
 * notification that finds none is lost and not queued. The forwarding test keeps a log capture
 * alive around the proxy and looks for the log lines in it. The last test reads the callback's
 * reference count to see what the proxy holds.
 */
#include "connector/event_notifier_proxy.h"

#include <gtest/gtest.h>

#include "cvn/source/connector/tests/connector_testing.h"

namespace VELTA::CVN {
namespace {

TEST(EventNotifierProxy, MapsTheRealTimeProtectionState) {
  // State 7 lies outside the mapped ones: it arrives as 0, while its error 5 passes through
  // unchanged.
  const struct {
    int state, error;
    const wchar_t* call;
  } cases[] = {{1, 0, L"rtp 4 0"}, {2, 0, L"rtp 1 0"}, {3, 0, L"rtp 9 0"}, {7, 5, L"rtp 0 5"}};
  auto callback = testing::NewCallback();
  EventNotifierProxy proxy{TracerProvider(nullptr)};
  proxy.SetCallback(callback.get());
  for (const auto& c : cases) proxy.RtpStateChanges(c.state, c.error);
  EXPECT_EQ(callback->calls(), (std::vector<std::wstring>{cases[0].call, cases[1].call,
                                                          cases[2].call, cases[3].call}));
}

TEST(EventNotifierProxy, PassesTheRunningFlagOnlyForState1) {
  auto callback = testing::NewCallback();
  EventNotifierProxy proxy{TracerProvider(nullptr)};
  proxy.SetCallback(callback.get());
  proxy.ApplicationStateChanged(0);
  proxy.ApplicationStateChanged(1);
  // A value other than 1 counts as stopped, so 5 is reported like 0.
  proxy.ApplicationStateChanged(5);
  EXPECT_EQ(callback->calls(),
            (std::vector<std::wstring>{L"application stopped", L"application running",
                                       L"application stopped"}));
}

TEST(EventNotifierProxy, ForwardsEventsAndLogsThem) {
  testing::ScopedCapture capture;
  auto callback = testing::NewCallback();
  EventNotifierProxy proxy{TracerProvider()};
  proxy.SetCallback(callback.get());
  proxy.SendEvent(L"GNRL_EV_VIRUS_FOUND", {});
  proxy.SettingsChange(L"Application");
  proxy.TaskStateChange(L"t1", 3, nullptr, QVSTD_GetPreciseTime());
  proxy.TaskCompletionChange(L"t1", 40, QVSTD_GetPreciseTime());
  EXPECT_EQ(callback->calls(), (std::vector<std::wstring>{
                                   L"event GNRL_EV_VIRUS_FOUND no params", L"settings Application",
                                   L"task state t1 3 no data", L"completion t1 40"}));
  EXPECT_EQ(capture.sink().count("500 Send: event name = GNRL_EV_VIRUS_FOUND, data: (NULL)"), 1u);
  EXPECT_EQ(capture.sink().count("500 SettingsChange: section = Application"), 1u);
  EXPECT_EQ(capture.sink().count("500 TaskStateChange: id = t1, state = 3, data: (NULL)"), 1u);
  EXPECT_EQ(capture.sink().count("500 TaskCompletionChange: id = t1, completion = 40"), 1u);
}

TEST(EventNotifierProxy, HoldsOneReferenceAndDropsNotificationsWithoutCallback) {
  auto callback = testing::NewCallback();
  {
    EventNotifierProxy proxy{TracerProvider(nullptr)};
    proxy.SettingsChange(L"dropped");
    proxy.SetCallback(callback.get());
    // Setting the same callback again must not add a reference: one for the test and one for the
    // proxy make 2.
    proxy.SetCallback(callback.get());
    EXPECT_EQ(callback->reference_count(), 2);
    proxy.ReleaseCallback();
    EXPECT_EQ(callback->reference_count(), 1);
    proxy.NotifyApplicationPropertiesChanged();
    // The callback is still set when the scope ends, so the count of 1 below holds only if the
    // destructor releases it.
    proxy.SetCallback(callback.get());
  }
  EXPECT_EQ(callback->reference_count(), 1);  // the proxy's destruction let go of it
  EXPECT_TRUE(callback->calls().empty());
}

}  // namespace
}  // namespace VELTA::CVN
