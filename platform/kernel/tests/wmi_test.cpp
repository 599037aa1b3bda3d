// A driver's trace provider through the WMI bridge: a real-time session enables
// it, the callback sees the session's level and flags, and what it writes with
// IoWMIWriteEvent reaches the session's consumer.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "platform/etw/tests/etw_fixture.h"
#include "platform/kernel/access.h"
#include "platform/kernel/process.h"
#include "platform/kernel/wmi.h"
#include "platform/security/security_descriptor.h"

namespace {

using platform::etw::testing::RealTimeConsumer;
using platform::etw::testing::StartSession;
using platform::etw::testing::StopSession;

constexpr GUID kProvider{
    0x2b7f0c31, 0x1d2e, 0x4a5b, {0x9c, 0x8d, 0x7e, 0x6f, 0x50, 0x41, 0x32, 0x23}};
const std::wstring kSession = L"Velta Driver Session";

// One enable or disable notification as the callback saw it. The defaults matter: a query that
// fails leaves its field at 0.
struct Seen {
  UCHAR minor = 0;
  GUID guid;
  TRACEHANDLE session = 0;
  ULONG level = 0;
  ULONG flags = 0;
  NTSTATUS level_status = 0;
};
// The callback has no context argument to carry the fixture, so it finds the running test's list
// through this pointer. It is valid only between SetUp and TearDown.
std::vector<Seen>* g_seen = nullptr;

// Answers the registration query with the one GUID this provider has, and records any other
// request in g_seen. The registration query returns early and is never recorded, which is why the
// tests can expect an empty list right after registering.
NTSTATUS DriverCallback(UCHAR minor, PVOID data_path, ULONG size, PVOID buffer, PVOID, ULONG*) {
  if (minor == IRP_MN_REGINFO) {
    // The size is checked before anything is written, because WMIREGINFOW already includes room
    // for the first GUID entry.
    if (size < sizeof(WMIREGINFOW)) return STATUS_BUFFER_TOO_SMALL;
    auto* info = static_cast<WMIREGINFOW*>(buffer);
    info->BufferSize = sizeof(WMIREGINFOW);
    info->GuidCount = 1;
    info->WmiRegGuid[0].Guid = kProvider;
    info->WmiRegGuid[0].Flags = WMIREG_FLAG_TRACE_CONTROL_GUID | WMIREG_FLAG_TRACED_GUID;
    return STATUS_SUCCESS;
  }
  Seen seen;
  seen.minor = minor;
  seen.guid = *static_cast<const GUID*>(data_path);
  ULONG handle_size = 0;
  TRACEHANDLE session = 0;
  // This query has to succeed for disable requests as well as enable requests, since the
  // expectation runs for both.
  EXPECT_EQ(
      WmiQueryTraceInformation(TraceHandleClass, &session, sizeof(session), &handle_size, buffer),
      STATUS_SUCCESS);
  EXPECT_EQ(handle_size, sizeof(TRACEHANDLE));
  seen.session = session;
  // The status is kept rather than expected here, because it differs: success while enabling,
  // STATUS_INVALID_HANDLE while disabling.
  seen.level_status =
      WmiQueryTraceInformation(TraceEnableLevelClass, &seen.level, sizeof(ULONG), nullptr, buffer);
  WmiQueryTraceInformation(TraceEnableFlagsClass, &seen.flags, sizeof(ULONG), nullptr, buffer);
  g_seen->push_back(seen);
  return STATUS_SUCCESS;
}

// What the driver registers: a record whose first field is its callback.
WMIENTRY g_registration = DriverCallback;

// The WNODE view of a trace header: the session at offset 8, flags at 44.
void SetWnode(void* item, TRACEHANDLE session, ULONG flags) {
  // The same bytes have two layouts. In the trace header, offset 8 holds the thread and process
  // ids, so storing the session there overwrites them. Copying bytes avoids accessing the header
  // through an unrelated type.
  auto* bytes = static_cast<std::uint8_t*>(item);
  std::memcpy(bytes + offsetof(WNODE_HEADER, HistoricalContext), &session, sizeof(session));
  std::memcpy(bytes + offsetof(WNODE_HEADER, Flags), &flags, sizeof(flags));
}

class WmiBridgeTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    g_seen = &seen_;
  }
  void TearDown() override {
    // Cleared before the base class tears down, so the pointer does not outlast the list it names.
    g_seen = nullptr;
    HostRootTest::TearDown();
  }
  std::vector<Seen> seen_;
};

TEST_F(WmiBridgeTest, EnabledProviderSeesLevelAndFlagsAndItsEventsReachTheConsumer) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  // The address of the record identifies the registration. The same address must be passed to
  // remove it, and registering it twice is a name collision.
  auto* callback = &g_registration;
  ASSERT_EQ(IoWMIRegistrationControl(callback, 0x80010001), STATUS_SUCCESS);
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80010001), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_TRUE(seen_.empty());

  RealTimeConsumer consumer(kSession);
  ASSERT_TRUE(consumer.Start());
  // The non-zero timeout makes the call wait for the provider's callback, so seen_ can be read
  // straight after it.
  ASSERT_EQ(EnableTraceEx2(session, &kProvider, 1, 4, 0x7'00000030ull, 0, 5000, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].minor, IRP_MN_ENABLE_EVENTS);
  EXPECT_EQ(seen_[0].guid, kProvider);
  // The handle carries the enable context: logger id, level, flags.
  EXPECT_EQ(seen_[0].session & 0xFFFF, session);
  // The upper half of the handle holds the flags. Of the 64-bit keyword 0x7'00000030 only the low
  // 32 bits, 0x30, reach the driver; the 0x7 above them is dropped.
  EXPECT_EQ(seen_[0].session >> 32, 0x30u);
  EXPECT_EQ(seen_[0].level_status, STATUS_SUCCESS);
  EXPECT_EQ(seen_[0].level, 4u);
  EXPECT_EQ(seen_[0].flags, 0x30u);

  // The driver's event: the trace header with the session in its WNODE view.
  struct {
    EVENT_TRACE_HEADER header;
    std::uint8_t data[3] = {5, 6, 7};
  } event;
  // Added up from the parts because sizeof(event) would include tail padding: 48 + 3 gives 51,
  // while the whole structure takes 56 bytes and would carry five stray bytes as data.
  event.header.Size = sizeof(EVENT_TRACE_HEADER) + sizeof(event.data);
  event.header.ClassType = 9;
  event.header.ClassLevel = 3;
  event.header.ClassVersion = 1;
  event.header.Guid = kProvider;
  event.header.Flags = WNODE_FLAG_TRACED_GUID;
  // The session handle from the enable callback is used unchanged; it tells the write which
  // session the event is for.
  SetWnode(&event, seen_[0].session, WNODE_FLAG_TRACED_GUID);
  ASSERT_EQ(IoWMIWriteEvent(&event), STATUS_SUCCESS);

  // A session that does not enable the provider, and a WMI data-block event.
  SetWnode(&event, session + 1, WNODE_FLAG_TRACED_GUID);
  EXPECT_EQ(IoWMIWriteEvent(&event), STATUS_INVALID_HANDLE);
  // The session is the running one this time. What makes the write fail is the missing
  // WNODE_FLAG_TRACED_GUID.
  SetWnode(&event, session, 0);
  EXPECT_EQ(IoWMIWriteEvent(&event), STATUS_NOT_SUPPORTED);

  // Delivery to the consumer is separate from the write, so pending events are drained before they
  // are counted.
  ASSERT_TRUE(platform::etw::test::Drain());
  const auto events = consumer.Events();
  // Exactly one event: the two refused writes must not have left anything in the session.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].provider, kProvider);
  // The level comes from ClassLevel and the opcode from ClassType, not from the level 4 with which
  // the session enabled the provider.
  EXPECT_EQ(events[0].level, 3);
  EXPECT_EQ(events[0].opcode, 9);
  EXPECT_EQ(events[0].data, std::vector<std::uint8_t>({5, 6, 7}));

  ASSERT_EQ(EnableTraceEx2(session, &kProvider, 0, 0, 0, 0, 5000, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].minor, IRP_MN_DISABLE_EVENTS);
  // While disabling there is no level to report, so the query fails even though the session handle
  // itself could still be read.
  EXPECT_EQ(seen_[1].level_status, STATUS_INVALID_HANDLE);

  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80000002), STATUS_SUCCESS);
  // The first removal ended the registration, so a second one finds nothing to remove.
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80000002), STATUS_INVALID_PARAMETER);
  StopSession(kSession);
}

TEST_F(WmiBridgeTest, SessionEnablingBeforeRegistrationIsAnnouncedAtRegistration) {
  TRACEHANDLE session = 0;
  ASSERT_EQ(StartSession(kSession, &session), ERROR_SUCCESS);
  // No provider is registered yet, so there is no callback to wait for and the timeout can be 0.
  // The session's level and flags must be remembered until the driver appears.
  ASSERT_EQ(EnableTraceEx2(session, &kProvider, 1, 2, 0x1, 0, 0, nullptr), ERROR_SUCCESS);
  auto* callback = &g_registration;
  ASSERT_EQ(IoWMIRegistrationControl(callback, 0x80010001), STATUS_SUCCESS);
  // The notification arrives inside the registration call itself; no further enable is made.
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].minor, IRP_MN_ENABLE_EVENTS);
  EXPECT_EQ(seen_[0].session & 0xFFFF, session);
  EXPECT_EQ(seen_[0].level, 2u);
  EXPECT_EQ(seen_[0].flags, 1u);
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80000002), STATUS_SUCCESS);
  StopSession(kSession);
}

TEST_F(WmiBridgeTest, RegistrationFormsOutsideTheTraceCallbackAreRefused) {
  auto* callback = &g_registration;
  EXPECT_EQ(IoWMIRegistrationControl(nullptr, 0x80010001), STATUS_NOT_SUPPORTED);
  // This value and the next each lack one of the two high bits of 0x80010001, first 0x80000000 and
  // then 0x00010000. Registration needs both together.
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x00010001), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80000001), STATUS_NOT_SUPPORTED);
  // Both high bits are present here, so the form is accepted and only the low part is rejected,
  // with a different status.
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80010007), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(IoWMIRegistrationControl(callback, 0x80000002), STATUS_INVALID_PARAMETER);
  ULONG level = 0;
  EXPECT_EQ(
      WmiQueryTraceInformation(TraceEnableLevelClass, &level, sizeof(level), nullptr, nullptr),
      STATUS_INVALID_PARAMETER);
}

// The driver sets who may use its provider through the GUID's data block.
TEST_F(WmiBridgeTest, ADataBlocksDaclBecomesTheGuidsAccessList) {
  namespace k = platform::kernel;
  namespace sec = platform::security;
  // This fixture makes no Kernel of its own, and the block object and its reference count need
  // one.
  k::Kernel kernel;
  // S-1-5-18 may do everything, S-1-5-19 only enable; S-1-5-20 is refused.
  std::uint8_t sids[3][12] = {{1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0},
                              {1, 1, 0, 0, 0, 0, 0, 5, 19, 0, 0, 0},
                              {1, 1, 0, 0, 0, 0, 0, 5, 20, 0, 0, 0}};
  // Three entries of 8 + 12 bytes and the 8-byte ACL header take 68 of the 128 bytes.
  alignas(8) std::uint8_t aclBuffer[128] = {};
  auto* acl = reinterpret_cast<k::PACL>(aclBuffer);
  ASSERT_EQ(k::RtlCreateAcl(acl, sizeof aclBuffer, k::ACL_REVISION), STATUS_SUCCESS);
  // The deny entry is added first, and the order is part of what is tested: it has to come back as
  // entry 0.
  ASSERT_EQ(k::RtlAddAccessDeniedAce(acl, k::ACL_REVISION, WMIGUID_ALL_ACCESS, sids[2]),
            STATUS_SUCCESS);
  ASSERT_EQ(k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, WMIGUID_ALL_ACCESS, sids[0]),
            STATUS_SUCCESS);
  ASSERT_EQ(k::RtlAddAccessAllowedAce(acl, k::ACL_REVISION, TRACELOG_GUID_ENABLE, sids[1]),
            STATUS_SUCCESS);
  k::SECURITY_DESCRIPTOR descriptor{};
  ASSERT_EQ(k::RtlCreateSecurityDescriptor(&descriptor, 1), STATUS_SUCCESS);
  ASSERT_EQ(k::RtlSetDaclSecurityDescriptor(&descriptor, 1, acl, 0), STATUS_SUCCESS);

  PVOID block = nullptr;
  ASSERT_EQ(IoWMIOpenBlock(&kProvider, 0x40000, &block), STATUS_SUCCESS);
  EXPECT_EQ(k::KsimObjectReferences(block), 1);
  ASSERT_EQ(ObSetSecurityObjectByPointer(block, 0x4, &descriptor), STATUS_SUCCESS);
  k::ObDereferenceObject(block);
  // The block is gone at this point, yet the list can still be read below, so the access list
  // belongs to the GUID and not to the opened block.
  EXPECT_EQ(k::KsimObjectReferences(block), 0);

  ULONG size = 0;
  // The first call passes no buffer and only learns the size; the second fills a buffer of that
  // size.
  ASSERT_EQ(EventAccessQuery(&kProvider, nullptr, &size), ERROR_INSUFFICIENT_BUFFER);
  std::vector<std::uint8_t> bytes(size);
  ASSERT_EQ(EventAccessQuery(&kProvider, bytes.data(), &size), ERROR_SUCCESS);
  sec::SecurityDescriptor list;
  ASSERT_EQ(sec::FromSelfRelative(bytes.data(), bytes.size(), &list), ERROR_SUCCESS);
  ASSERT_TRUE(list.dacl.has_value());
  ASSERT_EQ(list.dacl->size(), 3u);
  EXPECT_EQ((*list.dacl)[0].type, sec::ACCESS_DENIED_ACE_TYPE);
  EXPECT_EQ((*list.dacl)[0].sid, sec::NetworkServiceSid());
  EXPECT_EQ((*list.dacl)[1].sid, sec::LocalSystemSid());
  EXPECT_EQ((*list.dacl)[1].mask, WMIGUID_ALL_ACCESS);
  EXPECT_EQ((*list.dacl)[2].sid, sec::LocalServiceSid());
  EXPECT_EQ((*list.dacl)[2].mask, TRACELOG_GUID_ENABLE);

  // Other objects keep no security here.
  EXPECT_EQ(ObSetSecurityObjectByPointer(k::PsInitialSystemProcess, 0x4, &descriptor),
            STATUS_OBJECT_TYPE_MISMATCH);
}

}  // namespace
