// The providers' trace-control callback on its own: minor functions,
// registration information, and the enable bits a session's level and flags
// give (the WMI queries answer from a session the bridge does not know, so
// level and flags come from a real session below).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/etw/tests/etw_fixture.h"
#include "tavsen/events/providers.h"
#include "tavsen/testing/driver_test.h"

namespace tavsen {
namespace {

using platform::etw::testing::RealTimeConsumer;
using platform::etw::testing::StartSession;
using platform::etw::testing::StopSession;

class ProviderCallbackTest : public testing::DriverTest {};

TEST_F(ProviderCallbackTest, MinorFunctionsOutsideEnableAndRegistrationAreRefused) {
  TavsenProviderRecord* record = TavsenDiagnosticProvider();
  record->guid = &kTavsenDiagnosticProviderId;
  std::vector<std::uint8_t> buffer(64, 0xCC);
  struct Case {
    UCHAR minor;
    NTSTATUS status;
  };
  for (const Case c :
       {Case{0, STATUS_INVALID_DEVICE_REQUEST}, Case{1, STATUS_INVALID_DEVICE_REQUEST},
        Case{2, STATUS_INVALID_DEVICE_REQUEST}, Case{3, STATUS_INVALID_DEVICE_REQUEST},
        Case{6, STATUS_SUCCESS}, Case{7, STATUS_SUCCESS}, Case{9, STATUS_INVALID_DEVICE_REQUEST}}) {
    ULONG returned = 99;
    EXPECT_EQ(TavsenTraceControlCallback(c.minor, nullptr, 64, buffer.data(), record, &returned),
              c.status)
        << int(c.minor);
    EXPECT_EQ(returned, 0u);
  }
  ULONG returned = 0;
  // Enable and disable without a record, or with less than a WNODE header.
  EXPECT_EQ(TavsenTraceControlCallback(4, nullptr, 64, buffer.data(), nullptr, &returned),
            STATUS_WMI_GUID_NOT_FOUND);
  EXPECT_EQ(TavsenTraceControlCallback(5, nullptr, 47, buffer.data(), record, &returned),
            STATUS_INVALID_PARAMETER);
}

TEST_F(ProviderCallbackTest, RegistrationInformationIs56BytesOrItsSize) {
  TavsenProviderRecord* record = TavsenSensorProvider();
  record->guid = &kTavsenDataProviderId;
  std::vector<std::uint8_t> buffer(80, 0xCC);
  ULONG returned = 0;
  ASSERT_EQ(TavsenTraceControlCallback(8, nullptr, 80, buffer.data(), record, &returned),
            STATUS_SUCCESS);
  EXPECT_EQ(returned, 56u);
  // Built from the record layout: size, next, path, resource, count, pad,
  // GUID, flags 0x00081000, instance count, instance names; the rest zeroed.
  std::vector<std::uint8_t> expected(80, 0);
  expected[0] = 56;
  expected[16] = 1;
  std::memcpy(expected.data() + 24, &kTavsenDataProviderId, 16);
  expected[41] = 0x10;
  expected[42] = 0x08;
  EXPECT_EQ(buffer, expected);

  std::vector<std::uint8_t> small(40, 0xCC);
  EXPECT_EQ(TavsenTraceControlCallback(8, nullptr, 40, small.data(), record, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 4u);
  ULONG needed = 0;
  std::memcpy(&needed, small.data(), 4);
  EXPECT_EQ(needed, 56u);
  EXPECT_EQ(TavsenTraceControlCallback(8, nullptr, 3, small.data(), record, &returned),
            STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(returned, 0u);
}

TEST_F(ProviderCallbackTest, RegistrationSetsTheSlotOnceAndUnregistrationOfNothingSucceeds) {
  TavsenProviderRecord* record = TavsenDiagnosticProvider();
  EXPECT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, nullptr,
                                      &record->registrationSlot),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, record, nullptr),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TavsenUnregisterEtwProvider(nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TavsenUnregisterEtwProvider(record), STATUS_SUCCESS);  // never registered

  ASSERT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, record,
                                      &record->registrationSlot),
            STATUS_SUCCESS);
  EXPECT_EQ(record->registrationSlot, record);
  EXPECT_EQ(record->callback, &TavsenTraceControlCallback);
  // Registered already: nothing changes, nothing is registered twice.
  EXPECT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, record,
                                      &record->registrationSlot),
            STATUS_SUCCESS);
  EXPECT_EQ(TavsenUnregisterEtwProvider(record), STATUS_SUCCESS);
  EXPECT_EQ(record->registrationSlot, nullptr);
}

TEST_F(ProviderCallbackTest, AFailedRegistrationStillSetsTheSlot) {
  TavsenProviderRecord* record = TavsenDiagnosticProvider();
  platform::etw::test::FailNextCall("RegisterTraceGuidsW", ERROR_ACCESS_DENIED);
  EXPECT_EQ(TavsenRegisterEtwProvider(&kTavsenDiagnosticProviderId, nullptr, record,
                                      &record->registrationSlot),
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(record->registrationSlot, record);
  EXPECT_EQ(TavsenUnregisterEtwProvider(record), STATUS_SUCCESS);
  EXPECT_EQ(record->registrationSlot, nullptr);
}

struct EnableCase {
  const char* name;
  bool sensor;
  UCHAR level;
  ULONG64 flags;
  ULONG mask;  // the expected first word of the enable bits
};

class EnableBitsTest : public ProviderCallbackTest,
                       public ::testing::WithParamInterface<EnableCase> {};

ULONG DiagnosticBitsAtOrBelow(UCHAR level) {
  constexpr UCHAR kLevels[30] = {4, 3, 2, 1, 4, 2, 3, 2, 3, 4, 2, 3, 3, 2, 4,
                                 2, 1, 4, 4, 2, 3, 3, 3, 4, 4, 2, 4, 3, 2, 1};
  ULONG mask = 0;
  for (ULONG i = 0; i < 30; ++i) {
    if (kLevels[i] <= level) mask |= 1u << i;
  }
  return mask;
}

// A real session enables the provider through the kernel's WMI bridge.
TEST_P(EnableBitsTest, TheSessionsLevelAndFlagsGiveTheBits) {
  const EnableCase& c = GetParam();
  TavsenProviderRecord* record = c.sensor ? TavsenSensorProvider() : TavsenDiagnosticProvider();
  const GUID* guid = c.sensor ? &kTavsenDataProviderId : &kTavsenDiagnosticProviderId;
  const std::wstring session = L"Tavsen Enable Session";
  TRACEHANDLE handle = 0;
  ASSERT_EQ(StartSession(session, &handle), ERROR_SUCCESS);
  ASSERT_EQ(TavsenRegisterEtwProvider(guid, nullptr, record, &record->registrationSlot),
            STATUS_SUCCESS);
  ASSERT_EQ(EnableTraceEx2(handle, guid, 1, c.level, c.flags, 0, 5000, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(record->enabled, 1u);
  EXPECT_EQ(record->enableLevel, c.level);
  EXPECT_EQ(record->loggerHandle & 0xFFFF, handle);  // with the enable context above
  EXPECT_EQ(record->enableMask[0].load(), c.mask);
  ASSERT_EQ(EnableTraceEx2(handle, guid, 0, 0, 0, 0, 5000, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(record->enabled, 0u);
  EXPECT_EQ(record->loggerHandle, 0u);
  EXPECT_EQ(record->enableMask[0].load(), 0u);
  EXPECT_EQ(TavsenUnregisterEtwProvider(record), STATUS_SUCCESS);
  StopSession(session);
}

INSTANTIATE_TEST_SUITE_P(Sessions, EnableBitsTest,
                         ::testing::Values(EnableCase{"DiagnosticLevel4Flags1", false, 4, 0x1, 0xF},
                                           EnableCase{"DiagnosticLevel0", false, 0, 0xFFFFFFFF, 0},
                                           EnableCase{"DiagnosticLevel2AllFlags", false, 2,
                                                      0xFFFFFFFF, DiagnosticBitsAtOrBelow(2)},
                                           EnableCase{"DiagnosticLevel2Flags1", false, 2, 0x1, 0xC},
                                           EnableCase{"DiagnosticFlags2Only", false, 5, 0x2, 0x70},
                                           EnableCase{"SensorLevel4Flags1", true, 4, 0x1, 0x1},
                                           EnableCase{"SensorLevel4Flags9", true, 4, 0x9, 0x9},
                                           EnableCase{"SensorLevel3", true, 3, 0xFFFFFFFF, 0},
                                           EnableCase{"SensorLevel5All", true, 5, 0x3FFFF, 0x3FFFF},
                                           EnableCase{"SensorHighFlagsIgnored", true, 4,
                                                      0xFFFFFFFF00000002ull, 0x2}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavsen
