#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "tavsen/tests/ports_fixture.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using testing::CommandBuffer;
using testing::HresultOf;
using testing::Pack;
using testing::PortsTest;
using testing::Registration;
using testing::ServiceThread;

constexpr GUID kGuid1{0x11111111, 0x1111, 0x1111, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr GUID kGuid2{0x22222222, 0x2222, 0x2222, {2, 2, 2, 2, 2, 2, 2, 2}};

using testing::U32;

// Only the service account and LocalSystem reach either port: the commands
// read memory, end processes and add trust anchors.
TEST_F(PortsTest, OnlyTheServiceAndLocalSystemMayConnect) {
  struct Case {
    std::uint32_t uid;
    HRESULT expected;
  } cases[] = {{0, S_OK}, {testing::kServiceUid, S_OK}, {1000, E_ACCESSDENIED}};
  for (const Case& c : cases) {
    ServiceThread& t = Thread(StartService(c.uid));
    EXPECT_EQ(t.ConnectCommand(), c.expected) << c.uid;
    EXPECT_EQ(t.ConnectMessage(), c.expected) << c.uid;
  }
  EXPECT_EQ(TavsenCommandClientCount(), 2u);
  EXPECT_EQ(TavsenMessageClientCount(), 2u);
}

TEST_F(PortsTest, MessageConnectionsAreCheckedAndKeyedByThread) {
  const ULONG pid = StartService();
  ServiceThread& a = Thread(pid);
  EXPECT_EQ(a.ConnectMessage(511, 16), HresultOf(Status(0xC0000058u)));
  EXPECT_EQ(a.ConnectMessage(512, 12), HresultOf(STATUS_INVALID_USER_BUFFER));
  EXPECT_EQ(TavsenMessageClientCount(), 0u);
  EXPECT_EQ(a.ConnectMessage(512, 24), S_OK) << "a longer context is accepted";
  EXPECT_EQ(a.ConnectMessage(), HresultOf(STATUS_DUPLICATE_NAME));
  ServiceThread& b = Thread(pid);
  EXPECT_EQ(b.ConnectMessage(), S_OK);
  EXPECT_EQ(TavsenMessageClientCount(), 2u);
  b.Close();
  EXPECT_EQ(TavsenMessageClientCount(), 1u);
}

TEST_F(PortsTest, RegistrationNeedsTheThreadsMessageConnection) {
  const ULONG pid = StartService();
  ServiceThread& a = Thread(pid);
  ASSERT_EQ(a.ConnectCommand(), S_OK);
  const auto reg = Registration(u"velta", 1, 4, 1000);
  EXPECT_EQ(a.Send(7, reg).hr, HresultOf(RPC_NT_NO_ENDPOINT_FOUND));
  const auto partial = a.Send(7, reg, 4);
  EXPECT_EQ(partial.hr, HresultOf(STATUS_PARTIAL_COPY));
  EXPECT_EQ(U32(partial.output), 0xC0020009u);
  EXPECT_EQ(partial.returned, 4u);
  // Another thread's connection is not this thread's.
  ServiceThread& b = Thread(pid);
  ASSERT_EQ(b.ConnectMessage(), S_OK);
  EXPECT_EQ(a.Send(7, reg).hr, HresultOf(RPC_NT_NO_ENDPOINT_FOUND));
  EXPECT_EQ(TavsenEndpointCount(), 0u);
  EXPECT_EQ(TavsenMessageClientCount(), 1u);
  // Command 8 without an endpoint reports the same way.
  EXPECT_EQ(U32(a.Send(8, {}, 4).output), 0xC0020009u);
}

TEST_F(PortsTest, RegistrationRecordChecksInOrder) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  ASSERT_EQ(t.ConnectMessage(), S_OK);
  auto with = [](std::vector<uint8_t> p, size_t offset, ULONG value) {
    std::memcpy(p.data() + offset, &value, 4);
    return p;
  };
  const auto good = Registration(u"velta", 0, 4, 1000);
  std::vector<uint8_t> longName = Registration(std::u16string(257, u'v'), 0, 4, 1000);
  std::vector<uint8_t> nulFirst = good;
  nulFirst[36] = nulFirst[37] = 0;
  struct Case {
    const char* what;
    std::vector<uint8_t> payload;
    NTSTATUS expected;
  } cases[] = {
      {"shorter than 40", std::vector<uint8_t>(good.begin(), good.begin() + 39),
       STATUS_INFO_LENGTH_MISMATCH},
      {"name beyond the payload", with(good, 32, 12), Status(0xC0000206u)},
      {"name of 514 bytes", longName, STATUS_OBJECT_NAME_INVALID},
      {"name length 0", with(good, 32, 0), STATUS_OBJECT_NAME_INVALID},
      {"first character 0", nulFirst, STATUS_OBJECT_NAME_INVALID},
      {"flags bit 1", with(good, 0, 2), STATUS_INVALID_PARAMETER},
      {"registration flags bit 1", with(good, 4, 2), STATUS_INVALID_PARAMETER_4},
      {"no kind", with(good, 8, 0), STATUS_INVALID_PARAMETER_5},
      {"kind bit 3", with(good, 8, 8), STATUS_INVALID_PARAMETER_5},
  };
  for (const Case& c : cases) EXPECT_EQ(t.Send(7, c.payload).hr, HresultOf(c.expected)) << c.what;
  EXPECT_EQ(TavsenEndpointCount(), 0u);
  EXPECT_EQ(TavsenMessageClientCount(), 1u) << "refused early, the connection stays listed";
  EXPECT_EQ(t.Send(7, good).hr, S_OK);
  EXPECT_EQ(TavsenEndpointCount(), 1u);
  EXPECT_EQ(TavsenMessageClientCount(), 0u) << "claimed";
}

TEST_F(PortsTest, SameNameRulesAndOneEndpointPerClient) {
  const ULONG pid = StartService();
  struct Case {
    const char16_t* name;
    const GUID* guid;
    HRESULT expected;
  } cases[] = {
      {u"Velta", nullptr, S_OK},
      {u"VELTA", nullptr, HresultOf(RPC_NT_DUPLICATE_ENDPOINT)},
      {u"velta", &kGuid1, S_OK},  // the listed one has no GUID
      {u"vElTa", &kGuid1, HresultOf(RPC_NT_DUPLICATE_ENDPOINT)},
      {u"velta", &kGuid2, S_OK},
      {u"velta2", nullptr, S_OK},
  };
  for (const Case& c : cases) {
    ServiceThread& t = Thread(pid);
    EXPECT_EQ(t.Register(c.name, 0, 4, 1000, c.guid), c.expected);
  }
  EXPECT_EQ(TavsenEndpointCount(), 4u);
  // The first client registers a second time from its thread: refused.
  ServiceThread& first = *threads_.front();
  ASSERT_EQ(first.ConnectMessage(), S_OK);
  EXPECT_EQ(first.Send(7, Registration(u"other", 0, 4, 1000)).hr,
            HresultOf(RPC_NT_DUPLICATE_ENDPOINT));
  EXPECT_EQ(TavsenEndpointCount(), 4u);
}

TEST_F(PortsTest, TheThirtyThirdEndpointIsRefused) {
  const ULONG pid = StartService();
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(Thread(pid).Register(u"e" + std::u16string(1, char16_t(u'A' + i)), i & 1, 7, 100),
              S_OK)
        << i;
  }
  ServiceThread& last = Thread(pid);
  EXPECT_EQ(last.Register(u"e33", 0, 7, 100), HresultOf(STATUS_TOO_MANY_ENDPOINTS));
  EXPECT_EQ(TavsenEndpointCount(), 32u);
  threads_.front()->Close();
  EXPECT_EQ(TavsenEndpointCount(), 31u) << "a disconnect removes the client's endpoint";
  ServiceThread& again = Thread(pid);
  EXPECT_EQ(again.Register(u"e33", 0, 7, 100), S_OK);
}

TEST_F(PortsTest, ClientStateAnswersThePreviousValue) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  EXPECT_EQ(t.Send(34, Pack(ULONG{1}, ULONG{0}, ULONG64{1}), 8).hr, HresultOf(STATUS_NOT_FOUND));
  ASSERT_EQ(t.ConnectMessage(), S_OK);
  ASSERT_EQ(t.Send(7, Registration(u"velta", 1, 5, 3000)).hr, S_OK);
  struct Step {
    ULONG selector;
    ULONG64 value;
    ULONG previous;
  } steps[] = {{1, 1, 0},      {1, 0x100, 1} /* only the low byte counts */,
               {1, 1, 0},      {2, 4, 5},
               {3, 250, 3000}, {3, 9, 250}};
  for (const Step& s : steps) {
    const auto r = t.Send(34, Pack(s.selector, ULONG{0}, s.value), 8);
    ASSERT_EQ(r.hr, S_OK);
    EXPECT_EQ(U32(r.output), s.previous) << s.selector;
    EXPECT_EQ(U32(r.output, 4), 0u);
    EXPECT_EQ(r.returned, 8u);
  }
  EXPECT_EQ(t.Send(34, Pack(ULONG{4}, ULONG{0}, ULONG64{1})).hr,
            HresultOf(STATUS_INVALID_PARAMETER_2));
  EXPECT_EQ(t.Send(34, Pack(ULONG{1}, ULONG{0}, ULONG64{1}), 4).hr,
            HresultOf(STATUS_BUFFER_TOO_SMALL));
}

TEST_F(PortsTest, RevisionsMoveWithCommand19AndTheLastCacheableEndpoint) {
  const ULONG pid = StartService();
  ServiceThread& t = Thread(pid);
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  const ULONG before[3] = {TavsenKindRevision(0), TavsenKindRevision(1), TavsenKindRevision(2)};
  EXPECT_EQ(before[0], 1u);
  EXPECT_EQ(t.Send(19, Pack(ULONG{5}, ULONG{0})).hr, S_OK);
  EXPECT_EQ(TavsenKindRevision(0), 2u);
  EXPECT_EQ(TavsenKindRevision(1), 1u);
  EXPECT_EQ(TavsenKindRevision(2), 2u);
  for (ULONG mask : {0u, 8u}) {
    EXPECT_EQ(t.Send(19, Pack(mask, ULONG{0})).hr, HresultOf(STATUS_INVALID_PARAMETER_1));
  }

  ServiceThread& cacheable = Thread(pid);
  ServiceThread& plain = Thread(pid);
  ASSERT_EQ(cacheable.Register(u"c", 1, 2, 100), S_OK);
  ASSERT_EQ(plain.Register(u"p", 0, 2, 100), S_OK);
  TavsenKindCounts counts;
  ASSERT_TRUE(TavsenGetKindEndpointCounts(1, &counts));
  EXPECT_EQ(counts.cacheable, 1u);
  EXPECT_EQ(counts.nonCacheable, 1u);
  EXPECT_EQ(plain.Send(8, {}).hr, S_OK);
  EXPECT_EQ(TavsenKindRevision(1), 1u) << "a non-cacheable removal leaves the revision";
  cacheable.CloseCommand();
  EXPECT_EQ(TavsenKindRevision(1), 2u);
  EXPECT_FALSE(TavsenGetKindEndpointCounts(1, &counts));
}

// Changing an endpoint's kinds moves its counts with it, so removal never
// uncounts a kind it did not count (which wrapped the count before).
TEST_F(PortsTest, ChangingTheKindsRecountsThem) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.Register(u"velta", 1, 1, 100), S_OK);
  ASSERT_EQ(t.Send(34, Pack(ULONG{2}, ULONG{0}, ULONG64{4})).hr, S_OK);
  TavsenKindCounts counts;
  EXPECT_FALSE(TavsenGetKindEndpointCounts(0, &counts));
  EXPECT_EQ(TavsenKindRevision(0), 2u) << "kind 0 lost its last cacheable endpoint";
  ASSERT_TRUE(TavsenGetKindEndpointCounts(2, &counts));
  EXPECT_EQ(counts.cacheable, 1u);
  ASSERT_EQ(t.Send(8, {}).hr, S_OK);
  for (ULONG kind = 0; kind < 3; ++kind) {
    EXPECT_FALSE(TavsenGetKindEndpointCounts(kind, &counts)) << kind;
    EXPECT_EQ(counts.cacheable, 0u);
  }
  EXPECT_EQ(TavsenKindRevision(2), 2u);
}

TEST_F(PortsTest, HeaderChecksComeFirst) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> payload;
    int lengthDelta;  // added to the header's payload length
    NTSTATUS expected;
  } cases[] = {
      {"header only for a command with input", 9, {}, 0, STATUS_INVALID_USER_BUFFER},
      {"length field one beyond", 19, Pack(ULONG{1}, ULONG{0}), 1, Status(0xC0000173u)},
      {"length field short: the handler sees all", 19, Pack(ULONG{1}, ULONG{0}), -8,
       STATUS_SUCCESS},
      {"code 0", 0, {}, 0, STATUS_INVALID_INFO_CLASS},
      {"code 44", 44, {}, 0, STATUS_INVALID_INFO_CLASS},
      {"code 20", 20, {}, 0, STATUS_NOT_SUPPORTED},
      {"code 33", 33, {}, 0, STATUS_SUCCESS},
  };
  for (const Case& c : cases) {
    CommandBuffer buffer(c.code, c.payload);
    ULONG length = static_cast<ULONG>(c.payload.size() + c.lengthDelta);
    std::memcpy(buffer.bytes() + 8, &length, 4);
    EXPECT_EQ(t.SendBuffer(buffer, 0).hr, HresultOf(c.expected)) << c.what;
  }
  CommandBuffer shortOne(19, {});
  shortOne.set_size(11);
  EXPECT_EQ(t.SendBuffer(shortOne, 0).hr, HresultOf(STATUS_INFO_LENGTH_MISMATCH));

  // The same checks without the port, where the statuses are seen as they are.
  alignas(4) uint8_t bytes[24] = {19};
  TavsenCommandHeader header;
  const void* payload;
  ULONG payloadLength;
  EXPECT_EQ(TavsenParseCommandHeader(nullptr, 12, &header, &payload, &payloadLength),
            STATUS_INVALID_USER_BUFFER);
  EXPECT_EQ(TavsenParseCommandHeader(bytes + 1, 20, &header, &payload, &payloadLength),
            STATUS_DATATYPE_MISALIGNMENT);
  EXPECT_EQ(TavsenParseCommandHeader(bytes, 11, &header, &payload, &payloadLength),
            STATUS_INFO_LENGTH_MISMATCH);
  bytes[8] = 13;
  EXPECT_EQ(TavsenParseCommandHeader(bytes, 24, &header, &payload, &payloadLength),
            Status(0xC0000173u));
  bytes[8] = 4;
  EXPECT_EQ(TavsenParseCommandHeader(bytes, 24, &header, &payload, &payloadLength), STATUS_SUCCESS);
  EXPECT_EQ(payload, bytes + 12);
  EXPECT_EQ(payloadLength, 12u);
  bytes[8] = 0;
  EXPECT_EQ(TavsenParseCommandHeader(bytes, 12, &header, &payload, &payloadLength), STATUS_SUCCESS);
  EXPECT_EQ(payload, nullptr);
}

TEST_F(PortsTest, CommandsReachTheProcessAndKeyHandlers) {
  ASSERT_EQ(Start(TavsenInitializeProcessTable, TavsenTeardownProcessTable), STATUS_SUCCESS);
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  // Command 11: the self-defence switches, 4 bytes.
  const auto status = t.Send(11, {}, 4);
  EXPECT_EQ(status.hr, S_OK);
  EXPECT_EQ(status.returned, 4u);
  EXPECT_EQ(t.Send(10, Pack(ULONG{0}, ULONG{0})).hr, HresultOf(STATUS_INVALID_PARAMETER));
  EXPECT_EQ(t.Send(40, std::vector<uint8_t>(16, 0)).hr, HresultOf(STATUS_INFO_LENGTH_MISMATCH));
  EXPECT_EQ(t.Send(1, {}, 24).returned, 24u);
  const auto shortInfo = t.Send(1, {}, 20);
  EXPECT_EQ(shortInfo.hr, HresultOf(STATUS_BUFFER_TOO_SMALL));
  EXPECT_EQ(shortInfo.returned, 24u) << "the length needed";
}

// A disconnect while a command holds the client waits for it; the cookie is
// dead afterwards, even once its entry serves a new client.
TEST_F(PortsTest, DisconnectWaitsForARunningCommandAndTheCookieDiesWithIt) {
  ServiceThread& t = Thread(StartService());
  ULONG cookie = 0;
  t.Run([&] {
    PVOID value = nullptr;
    ASSERT_EQ(TavsenCommandPortConnect(nullptr, TavsenServerPortCookie(kPortKindCommand), nullptr,
                                       0, &value),
              STATUS_SUCCESS);
    cookie = static_cast<ULONG>(reinterpret_cast<uintptr_t>(value));
  });
  ASSERT_NE(cookie, 0u);
  PVOID asCookie = reinterpret_cast<PVOID>(uintptr_t{cookie});
  TavsenClientReference running{};
  ASSERT_EQ(TavsenReferenceClient(asCookie, &running), STATUS_SUCCESS);

  std::atomic<bool> done{false};
  std::thread disconnect([&] {
    TavsenCommandPortDisconnect(asCookie);
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!(running.client->rundown.Count.load() & 1) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(running.client->rundown.Count.load() & 1) << "the teardown waits";
  EXPECT_FALSE(done);
  EXPECT_EQ(TavsenCommandClientCount(), 0u) << "unlinked before the wait";
  TavsenClientReference late{};
  EXPECT_EQ(TavsenReferenceClient(asCookie, &late), STATUS_FLT_DELETING_OBJECT);
  TavsenReleaseClient(&running);
  disconnect.join();
  EXPECT_TRUE(done);

  EXPECT_EQ(TavsenReferenceClient(asCookie, &late), STATUS_NOT_FOUND);
  EXPECT_EQ(TavsenReferenceClient(nullptr, &late), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(t.ConnectCommand(), S_OK);  // likely takes the freed entry
  alignas(4) uint8_t command[12] = {11};
  ULONG returned = 0;
  EXPECT_EQ(TavsenCommandDispatch(asCookie, command, 12, nullptr, 0, &returned), STATUS_NOT_FOUND);
  EXPECT_EQ(TavsenCommandDispatch(nullptr, command, 12, nullptr, 0, &returned),
            STATUS_INVALID_PARAMETER);
  // A second disconnect of the dead cookie does nothing.
  TavsenCommandPortDisconnect(asCookie);
  EXPECT_EQ(TavsenCommandClientCount(), 1u);
}

TEST_F(PortsTest, FileCacheInvalidationChecksHandleAndMaskInTheCallersLayout) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  auto send = [&](ULONG mask, ULONG64 handle) {
    return t.Send(22, Pack(mask, ULONG{0}, handle, ULONG64{0})).hr;
  };
  struct Case {
    ULONG mask;
    ULONG64 handle;
    NTSTATUS expected;
  } cases[] = {
      {4, 0, STATUS_INVALID_PARAMETER_1},
      {4, ~0ull, STATUS_INVALID_PARAMETER_1},
      {4, 0xFFFFFFFF80000010ull, STATUS_INVALID_PARAMETER_1},  // a kernel handle
      {0, 0x100, STATUS_INVALID_PARAMETER_2},
      {8, 0x100, STATUS_INVALID_PARAMETER_2},
      {2, 0x7FF0, STATUS_INVALID_HANDLE},  // no such handle in the caller
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.mask, c.handle), HresultOf(c.expected)) << c.mask << " " << c.handle;
  }
  EXPECT_EQ(t.Send(22, Pack(ULONG{4}, ULONG{0x100}, ULONG{0})).hr,
            HresultOf(STATUS_INFO_LENGTH_MISMATCH))
      << "a 64-bit caller sends 24 bytes";
  // A 32-bit caller's 12 bytes: mask, handle, padding.
  ServiceThread& wow = Thread(StartService(0, true));
  ASSERT_EQ(wow.ConnectCommand(), S_OK);
  EXPECT_EQ(wow.Send(22, Pack(ULONG{0}, ULONG{0x100}, ULONG{0})).hr,
            HresultOf(STATUS_INVALID_PARAMETER_2));
  EXPECT_EQ(wow.Send(22, Pack(ULONG{4}, ULONG{0}, ULONG{0})).hr,
            HresultOf(STATUS_INVALID_PARAMETER_1));
}

// The filter's unregistration disconnects what is still connected: client
// records, their endpoints and unclaimed message connections all go.
TEST_F(PortsTest, UnloadDisconnectsEveryClient) {
  const ULONG pid = StartService();
  ASSERT_EQ(Thread(pid).Register(u"a", 1, 4, 100), S_OK);
  ServiceThread& b = Thread(pid);
  ASSERT_EQ(b.ConnectCommand(), S_OK);
  ASSERT_EQ(b.ConnectMessage(), S_OK);
  TavsenCloseCommunicationPorts(0);
  k::FltUnregisterFilter(filter_);
  EXPECT_EQ(TavsenCommandClientCount(), 0u);
  EXPECT_EQ(TavsenMessageClientCount(), 0u);
  EXPECT_EQ(TavsenEndpointCount(), 0u);
  EXPECT_EQ(TavsenKindRevision(2), 2u);
  k::FLT_REGISTRATION r{};
  r.Size = sizeof r;
  r.Version = k::FLT_REGISTRATION_VERSION;
  ASSERT_EQ(k::FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
}

TEST_F(PortsTest, TheHundredAndTwentyNinthConnectionIsRefused) {
  ServiceThread& t = Thread(StartService());
  std::vector<HANDLE> handles;
  HRESULT last = S_OK;
  t.Run([&] {
    for (int i = 0; i < 129; ++i) {
      HANDLE port = nullptr;
      last = platform::fltuser::FilterConnectCommunicationPort(L"\\TavsenCommandPort", 0, nullptr,
                                                               0, nullptr, &port);
      if (SUCCEEDED(last)) handles.push_back(port);
    }
  });
  EXPECT_EQ(handles.size(), 128u);
  EXPECT_EQ(last, HRESULT_FROM_WIN32(1238));
  EXPECT_EQ(TavsenCommandClientCount(), 128u);
  for (HANDLE h : handles) platform::CloseHandle(h);
  EXPECT_EQ(TavsenCommandClientCount(), 0u);
}

// Where Filter Manager does not probe the caller's buffers the driver does,
// before anything else is looked at.
TEST_F(PortsTest, EarlySystemsProbeTheBuffersFirst) {
  k::KernelVersion version;
  version.build = 2600;
  kernel().set_version(version);
  ServiceThread& t = Thread(StartService());
  NTSTATUS status = STATUS_SUCCESS;
  t.Run([&] {
    ULONG returned = 0;
    status = TavsenCommandDispatch(nullptr, nullptr, 12, nullptr, 0, &returned);
  });
  EXPECT_EQ(status, STATUS_ACCESS_VIOLATION);
  kernel().set_version(k::KernelVersion{});
  t.Run([&] {
    ULONG returned = 0;
    status = TavsenCommandDispatch(nullptr, nullptr, 12, nullptr, 0, &returned);
  });
  EXPECT_EQ(status, STATUS_INVALID_PARAMETER) << "3790: the null cookie is the first finding";
}

TEST_F(PortsTest, CallbacksRefuseAnotherPortsCookie) {
  PVOID cookie = nullptr;
  int other = 0;
  EXPECT_EQ(TavsenCommandPortConnect(nullptr, TavsenServerPortCookie(kPortKindMessage), nullptr, 0,
                                     &cookie),
            STATUS_INVALID_PORT_ATTRIBUTES);
  EXPECT_EQ(TavsenMessagePortConnect(nullptr, &other, nullptr, 16, &cookie),
            STATUS_INVALID_PORT_ATTRIBUTES);
  EXPECT_EQ(TavsenCommandClientCount(), 0u);
}

}  // namespace
}  // namespace tavsen
