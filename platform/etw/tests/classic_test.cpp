// Classic registration as the kernel's WMI bridge uses it.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "platform/etw/tests/etw_fixture.h"

namespace platform::etw::testing {
namespace {

constexpr GUID kControl{
    0x5c1f0a9e, 0x4444, 0x4555, {0x86, 0x66, 0x77, 0x77, 0x88, 0x88, 0x99, 0x99}};
const std::wstring kSession = L"Velta Classic Session";

struct Requests {
  std::vector<std::pair<int, TRACEHANDLE>> seen;
};

ULONG OnRequest(WMIDPREQUESTCODE code, PVOID context, ULONG*, PVOID buffer) {
  static_cast<Requests*>(context)->seen.emplace_back(code, GetTraceLoggerHandle(buffer));
  return ERROR_SUCCESS;
}

class ClassicTest : public platform::testing::HostRootTest {};

TEST_F(ClassicTest, EnableRequestsCarryTheSessionAndEventsFollowTheClassRules) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  Requests requests;
  TRACE_GUID_REGISTRATION trace_guid{&kControl, nullptr};
  TRACEHANDLE registration = 0;
  ASSERT_EQ(RegisterTraceGuidsW(OnRequest, &requests, &kControl, 1, &trace_guid, nullptr, nullptr,
                                &registration),
            ERROR_SUCCESS);
  EXPECT_EQ(GetTraceEnableLevel(session), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  ASSERT_EQ(EnableTraceEx2(session, &kControl, 1, 3, 0x1'00000005ull, 0, 5000, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(requests.seen.size(), 1u);
  EXPECT_EQ(requests.seen[0].first, WMI_ENABLE_EVENTS);
  // The request's handle is the enable context: logger id, level and flags.
  const TRACEHANDLE context = requests.seen[0].second;
  EXPECT_EQ(context & 0xFFFF, session);
  EXPECT_EQ(GetTraceEnableLevel(context), 3);
  EXPECT_EQ(GetTraceEnableFlags(context), 5u);
  EXPECT_EQ(GetTraceEnableLevel(session), 3);
  EXPECT_EQ(GetTraceEnableFlags(session), 5u);  // the low 32 bits of MatchAny

  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());

  // A plain classic event: inline data, class type/level/version in the descriptor.
  struct {
    EVENT_TRACE_HEADER header;
    std::uint8_t data[4] = {9, 8, 7, 6};
  } plain;
  plain.header.Size = sizeof(EVENT_TRACE_HEADER) + sizeof(plain.data);
  plain.header.ClassType = 12;
  plain.header.ClassLevel = 4;
  plain.header.ClassVersion = 2;
  plain.header.Guid = kControl;
  ASSERT_EQ(TraceEvent(session, &plain.header), ERROR_SUCCESS);

  // A class event: descriptor, activity id, then the payload as MOF items.
  EVENT_DESCRIPTOR descriptor;
  descriptor.Id = 7;
  descriptor.Level = 2;
  descriptor.Keyword = 0x40;
  GUID activity = NewGuid();
  const std::uint8_t payload[] = {1, 2};
  struct {
    EVENT_TRACE_HEADER header;
    MOF_FIELD fields[3];
  } manifest;
  manifest.header.Size = sizeof(manifest);
  manifest.header.ClassType = 0xFF;
  manifest.header.ClassLevel = 0xFF;
  manifest.header.ClassVersion = 0xFFFF;
  manifest.header.Guid = kControl;
  manifest.header.Flags = WNODE_FLAG_USE_MOF_PTR;
  manifest.fields[0] = {reinterpret_cast<std::uintptr_t>(&descriptor), sizeof(descriptor), 0};
  manifest.fields[1] = {reinterpret_cast<std::uintptr_t>(&activity), sizeof(activity), 0};
  manifest.fields[2] = {reinterpret_cast<std::uintptr_t>(payload), sizeof(payload), 0};
  ASSERT_EQ(TraceEvent(session, &manifest.header), ERROR_SUCCESS);
  // A class event without its descriptor item is refused.
  manifest.header.Size = sizeof(EVENT_TRACE_HEADER);
  EXPECT_EQ(TraceEvent(session, &manifest.header), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(TraceEvent(session + 1, &plain.header), ERROR_INVALID_HANDLE);

  ASSERT_TRUE(test::Drain());
  const auto events = consumer.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].flags & EVENT_HEADER_FLAG_CLASSIC_HEADER);
  EXPECT_EQ(events[0].id, 0);
  EXPECT_EQ(events[0].version, 2);
  EXPECT_EQ(events[0].level, 4);
  EXPECT_EQ(events[0].opcode, 12);
  EXPECT_EQ(events[0].data, std::vector<std::uint8_t>({9, 8, 7, 6}));
  EXPECT_FALSE(events[1].flags & EVENT_HEADER_FLAG_CLASSIC_HEADER);
  EXPECT_EQ(events[1].id, 7);
  EXPECT_EQ(events[1].level, 2);
  EXPECT_EQ(events[1].keyword, 0x40u);
  EXPECT_EQ(events[1].activity, activity);
  EXPECT_EQ(events[1].data, std::vector<std::uint8_t>({1, 2}));

  ASSERT_EQ(EnableTraceEx2(session, &kControl, 0, 0, 0, 0, 5000, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(requests.seen.size(), 2u);
  EXPECT_EQ(requests.seen[1].first, WMI_DISABLE_EVENTS);
  EXPECT_EQ(UnregisterTraceGuids(registration), ERROR_SUCCESS);
  StopSession(kSession);
}

}  // namespace
}  // namespace platform::etw::testing
