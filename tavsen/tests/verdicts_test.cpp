#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/fltmgr/file_test_control.h"
#include "platform/fs/path.h"
#include "platform/kernel/token.h"
#include "tavsen/filter/file_helpers.h"
#include "tavsen/tests/context_filter.h"
#include "tavsen/tests/ports_fixture.h"
#include "velta/qvcomm/tests/golden_request.h"

namespace tavsen {
namespace {

namespace k = platform::kernel;
using testing::Pack;
using testing::PortsTest;
using testing::ServiceThread;

using testing::U32;
using testing::U64;

k::UNICODE_STRING Text(const char16_t* text) {
  k::UNICODE_STRING s;
  k::RtlInitUnicodeString(&s, text);
  return s;
}

// A stream context of its own for the cache slots, as the filter makes them.
// (Raw storage: the init and clean-up routines construct and destroy it.)
class StreamContext {
 public:
  StreamContext() { TavsenInitStreamContext(get(), nullptr, 0, 1); }
  ~StreamContext() { TavsenStreamContextCleanup(get(), k::FLT_STREAM_CONTEXT); }
  TavsenStreamContext* get() { return reinterpret_cast<TavsenStreamContext*>(storage_); }
  TavsenVerdictSlot* slot(ULONG kind) { return &get()->verdicts[kind]; }

 private:
  alignas(TavsenStreamContext) unsigned char storage_[sizeof(TavsenStreamContext)];
};

class VerdictTest : public PortsTest {
 protected:
  void SetUp() override {
    PortsTest::SetUp();
    pid_ = StartService();
    image_ = Text(u"\\Device\\HarddiskVolume1\\Windows\\notepad.exe");
    command_line_ = Text(u"notepad.exe a.txt");
    file_ = Text(u"\\Device\\HarddiskVolume1\\a.txt");
    facts_.processId = 0x1234;
    facts_.processUniqueId = 0x55;
    facts_.imageName = &image_;
    facts_.commandLine = &command_line_;
    facts_.md5 = md5_;
    facts_.sha256 = sha_;
    facts_.fileName = &file_;
    facts_.sid = {sid_, sizeof sid_};
    facts_.fileSize = 4096;
  }

  // An enabled endpoint of the service for the kinds, answering as told.
  ServiceThread& Endpoint(const char16_t* name, ULONG cacheable, ULONG kinds,
                          std::function<ULONG(const std::vector<uint8_t>&)> answer,
                          ULONG timeoutMs = 10000, ULONG pid = 0) {
    ServiceThread& t = Thread(pid ? pid : pid_);
    EXPECT_EQ(t.Register(name, cacheable, kinds, timeoutMs), S_OK);
    t.StartReceiver([this, name = std::u16string(name), answer](const auto& request) {
      {
        std::lock_guard lock(order_mutex_);
        order_ += name;
      }
      return answer(request);
    });
    return t;
  }
  static bool Impersonating(ULONG tid) {
    k::PETHREAD thread = nullptr;
    if (k::PsLookupThreadByThreadId(k::KsimIdToHandle(tid), &thread) != STATUS_SUCCESS)
      return false;
    BOOLEAN copy = 0, effective = 0;
    k::SECURITY_IMPERSONATION_LEVEL level{};
    k::PACCESS_TOKEN token = k::PsReferenceImpersonationToken(thread, &copy, &effective, &level);
    if (token) k::PsDereferenceImpersonationToken(token);
    k::ObDereferenceObject(thread);
    return token != nullptr;
  }
  static std::function<ULONG(const std::vector<uint8_t>&)> Always(ULONG verdict) {
    return [verdict](const auto&) { return verdict; };
  }

  bool Ask(TavsenVerdictState* state, TavsenVerdictSlot* slot = nullptr) {
    std::memset(state, 0, sizeof *state);
    state->slot = slot;
    return TavsenBuildFileOpenRequest(facts_, state);
  }
  std::u16string order() {
    std::lock_guard lock(order_mutex_);
    return order_;
  }
  // The first non-cacheable enabled endpoint (the one the walk asks second).
  TavsenEndpointStatistics StatsOf(bool cacheable) {
    TavsenEndpoint* e = nullptr;
    EXPECT_EQ(TavsenSelectEndpoint(nullptr, 4, !cacheable, &e), STATUS_SUCCESS);
    TavsenEndpointStatistics s{};
    if (!e) return s;
    std::memcpy(static_cast<void*>(&s), const_cast<TavsenEndpointStatistics*>(&e->stats), sizeof s);
    TavsenReleaseEndpoint(e);
    return s;
  }

  ULONG pid_ = 0;
  k::UNICODE_STRING image_, command_line_, file_;
  UCHAR md5_[16] = {1, 2, 3};
  UCHAR sha_[32] = {4, 5, 6};
  UCHAR sid_[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  TavsenFileOpenFacts facts_{};
  std::mutex order_mutex_;
  std::u16string order_;
};

TEST_F(VerdictTest, TheCacheableEndpointIsAskedFirstEachWithItsOwnSequence) {
  ServiceThread& plain = Endpoint(u"p", 0, 4, Always(2));
  ServiceThread& cacheable = Endpoint(u"c", 1, 4, Always(2));
  TavsenVerdictState state;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(Ask(&state));
    EXPECT_EQ(state.verdict, 2u);
    EXPECT_TRUE(state.flags & kVerdictAllowed);
  }
  EXPECT_EQ(order(), u"cpcp");
  const auto c = cacheable.received();
  const auto p = plain.received();
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_NE(U32(c[0], 32), U32(p[0], 32)) << "each carries its endpoint's id";
  EXPECT_NE(U32(c[0], 32), 0u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(U64(c[i], 40), ULONG64(i));
    EXPECT_EQ(U64(p[i], 40), ULONG64(i));
    EXPECT_EQ(U32(c[i], 36), 0u) << "a 64-bit receiver";
    EXPECT_EQ(std::string(c[i].begin(), c[i].begin() + 4), "RpcM");
    EXPECT_EQ(U32(c[i], 8), 2u);
    EXPECT_EQ(U32(c[i], 12), 4u) << "raised by the System process here";
  }
}

TEST_F(VerdictTest, AnswersOfTheWalk) {
  struct Case {
    const char* what;
    ULONG cacheableAnswer, plainAnswer;
    ULONG verdict;
    bool allowed;
    const char16_t* order;
  } cases[] = {
      {"a deny ends the walk", 4, 2, 4, false, u"c"},
      {"a cacheable answer stays cacheable", 0x10000002, 2, 0x10000002, true, u"cp"},
      {"cacheable from a non-cacheable endpoint is a plain deny", 2, 0x10000004, 4, false, u"cp"},
      {"1 and the audit bit are no verdicts", 1, 0x01000004, 1, true, u"cp"},
      {"a cacheable deny ends it cacheable", 0x10000004, 2, 0x10000004, false, u"c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(order_mutex_);
      order_.clear();
    }
    Endpoint(u"c", 1, 4, Always(c.cacheableAnswer));
    Endpoint(u"p", 0, 4, Always(c.plainAnswer));
    TavsenVerdictState state;
    EXPECT_EQ(Ask(&state), c.allowed);
    EXPECT_EQ(state.verdict, c.verdict);
    EXPECT_EQ(order(), c.order);
    EXPECT_EQ(bool(state.flags & kVerdictDenied), !c.allowed);
    if (c.plainAnswer == 0x10000004) {
      const auto s = StatsOf(false);
      EXPECT_EQ(s.deny, 1);
      EXPECT_EQ(s.denyCached, 0);
    }
    if (c.plainAnswer == 0x01000004) {
      EXPECT_EQ(StatsOf(false).badReplies, 1);
    }
    threads_.clear();
    ASSERT_EQ(TavsenEndpointCount(), 0u);
  }
}

TEST_F(VerdictTest, ACachedAllowSendsNothingUntilTheRevisionMoves) {
  StreamContext stream;
  ServiceThread& c = Endpoint(u"c", 1, 4, Always(0x10000002));
  TavsenVerdictState state;
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_EQ(stream.slot(2)->verdict, 2u);
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_EQ(state.flags, kVerdictFromCache | kVerdictAllowed);
  EXPECT_EQ(c.received().size(), 1u);

  ASSERT_EQ(c.Send(19, Pack(ULONG{4}, ULONG{0})).hr, S_OK);
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_TRUE(state.flags & kVerdictSlotStale);
  EXPECT_EQ(c.received().size(), 2u);
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_EQ(c.received().size(), 2u) << "stored again under the new revision";

  // The last cacheable endpoint goes: what it allowed is stale for the next one.
  c.Close();
  ServiceThread& next = Endpoint(u"c2", 1, 4, Always(2));
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_TRUE(state.flags & kVerdictSlotStale);
  EXPECT_EQ(next.received().size(), 1u);

  // Whatever changes the file empties every slot.
  stream.slot(0)->verdict = 4;
  TavsenClearVerdictCache(stream.get());
  for (ULONG kind = 0; kind < 3; ++kind) EXPECT_EQ(stream.slot(kind)->verdict, 0u);
}

TEST_F(VerdictTest, ACachedAllowStillAsksTheNonCacheableEndpoints) {
  StreamContext stream;
  ServiceThread& c = Endpoint(u"c", 1, 4, Always(0x10000002));
  TavsenVerdictState state;
  ASSERT_TRUE(Ask(&state, stream.slot(2)));
  std::atomic<ULONG> plainAnswer{4};
  ServiceThread& p = Endpoint(
      u"p", 0, 4, [&](const auto&) { return plainAnswer.load(); }, 100);
  EXPECT_FALSE(Ask(&state, stream.slot(2)));
  EXPECT_TRUE(state.flags & kVerdictCachedOverride);
  EXPECT_EQ(c.received().size(), 1u);
  EXPECT_EQ(p.received().size(), 1u);
  plainAnswer = 0;  // no answer: the cached allow stands
  EXPECT_TRUE(Ask(&state, stream.slot(2)));
  EXPECT_EQ(StatsOf(false).timeouts, 1);
}

TEST_F(VerdictTest, ACachedDenyBlocksWithoutAMessage) {
  StreamContext stream;
  ServiceThread& c = Endpoint(u"c", 1, 4, Always(0x10000004));
  Endpoint(u"p", 0, 4, Always(2));
  TavsenVerdictState state;
  EXPECT_FALSE(Ask(&state, stream.slot(2)));
  EXPECT_FALSE(Ask(&state, stream.slot(2)));
  EXPECT_EQ(state.flags, kVerdictFromCache | kVerdictDenied);
  EXPECT_EQ(c.received().size(), 1u);
  EXPECT_EQ(order(), u"c");
}

TEST_F(VerdictTest, ATimeOutAsksTheNextEndpointAndADisconnectFailsTheEndpoint) {
  Endpoint(u"slow", 0, 4, Always(0), 50);
  ServiceThread& gone = Endpoint(u"gone", 0, 4, Always(0), 60000);
  Endpoint(u"deny", 0, 4, Always(4));
  auto asked = std::async(std::launch::async, [&] {
    TavsenVerdictState state;
    const bool allowed = Ask(&state);
    return std::make_pair(allowed, state.verdict);
  });
  ASSERT_TRUE(gone.WaitForReceived(1));
  gone.CloseMessage();  // the service drops the connection while the driver waits
  const auto [allowed, verdict] = asked.get();
  EXPECT_FALSE(allowed);
  EXPECT_EQ(verdict, 4u);
  EXPECT_EQ(order(), u"slowgonedeny");
  TavsenVerdictState state;
  EXPECT_FALSE(Ask(&state));
  EXPECT_EQ(order(), u"slowgonedenyslowdeny") << "the failed endpoint is skipped";
}

TEST_F(VerdictTest, AShortReplyIsAFailedReplyAndTheNextEndpointIsAsked) {
  Endpoint(u"short", 0, 4, Always(ServiceThread::kShortReply));
  Endpoint(u"deny", 0, 4, Always(4));
  TavsenVerdictState state;
  EXPECT_FALSE(Ask(&state));
  EXPECT_FALSE(Ask(&state));
  EXPECT_EQ(order(), u"shortdenyshortdeny") << "a short reply does not fail the endpoint";
  const auto s = StatsOf(false);
  EXPECT_EQ(s.failedSends, 2);
  EXPECT_EQ(s.replies, 0);
}

TEST_F(VerdictTest, NoEndpointMeansTheOperationProceeds) {
  TavsenVerdictState state;
  EXPECT_TRUE(Ask(&state));
  Endpoint(u"sections", 0, 2, Always(4));
  EXPECT_TRUE(Ask(&state));
  EXPECT_EQ(order(), u"");
}

TEST_F(VerdictTest, AThirtyTwoBitReceiverIsMarked) {
  ServiceThread& t = Endpoint(u"wow", 0, 4, Always(2), 10000, StartService(0, true));
  TavsenVerdictState state;
  EXPECT_TRUE(Ask(&state));
  ASSERT_EQ(t.received().size(), 1u);
  EXPECT_EQ(U32(t.received()[0], 36), 1u);
  EXPECT_EQ(U32(t.received()[0], 4), t.received()[0].size()) << "the 64-bit layout all the same";
}

// Requests keep flowing while endpoints come and go: every answer is a valid
// outcome and nothing is touched after it is freed.
TEST_F(VerdictTest, EndpointsComeAndGoWhileRequestsAreInFlight) {
  Endpoint(u"steady", 0, 4, Always(2));
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 3; ++i) {
    askers.emplace_back([&] {
      while (!stop) {
        TavsenVerdictState state;
        if (!Ask(&state)) ADD_FAILURE() << "only allows are answered";
        ++asked;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    ServiceThread& churn = Endpoint(u"churn", round & 1, 4, Always(0x10000002), 1000);
    const int seen = asked;
    while (asked < seen + 5) std::this_thread::yield();
    churn.Close();
  }
  stop = true;
  for (auto& t : askers) t.join();
  EXPECT_EQ(TavsenEndpointCount(), 1u);
}

// The service may impersonate the thread waiting for its verdict, and only it.
TEST_F(VerdictTest, ImpersonationOfTheRequesterOfTheCallersOwnRequest) {
  const ULONG userPid = StartService(1000);
  ServiceThread& requester = Thread(userPid);
  ServiceThread& bystander = Thread(userPid);
  ServiceThread* self = nullptr;
  bool impersonatingEarly = true;
  std::vector<std::pair<const char*, HRESULT>> results;
  ServiceThread& e = Endpoint(u"e", 0, 4, [&](const std::vector<uint8_t>& request) {
    const ULONG pid = U32(request, 12);
    const ULONG tid = U32(request, 16);
    const ULONG64 seq = U64(request, 40);
    auto send = [&](ULONG64 p, ULONG64 t, ULONG64 s) {
      return self->Send(37, Pack(ULONG64{0}, p, t, s), 4).hr;
    };
    results.push_back({"another thread", send(pid, bystander.tid(), seq)});
    results.push_back({"unknown sequence", send(pid, tid, seq + 7)});
    impersonatingEarly = Impersonating(self->tid());
    results.push_back({"the requester", send(pid, tid, seq)});
    return 2u;
  });
  self = &e;
  requester.Run([&] {
    TavsenVerdictState state;
    EXPECT_TRUE(Ask(&state));
  });
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(impersonatingEarly);
  EXPECT_EQ(results[0].second, E_ACCESSDENIED) << results[0].first;
  EXPECT_EQ(results[1].second, testing::HresultOf(STATUS_NOT_FOUND)) << results[1].first;
  EXPECT_EQ(results[2].second, S_OK) << results[2].first;

  k::PETHREAD thread = nullptr;
  ASSERT_EQ(k::PsLookupThreadByThreadId(k::KsimIdToHandle(e.tid()), &thread), STATUS_SUCCESS);
  BOOLEAN copy = 0, effective = 0;
  k::SECURITY_IMPERSONATION_LEVEL level{};
  k::PACCESS_TOKEN token = k::PsReferenceImpersonationToken(thread, &copy, &effective, &level);
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(level, k::SecurityImpersonation);
  PVOID info = nullptr;
  ASSERT_EQ(k::SeQueryInformationToken(token, k::TokenUser, &info), STATUS_SUCCESS);
  const auto expected = platform::security::SidToBinary(platform::security::SidFromUid(1000));
  auto* user = static_cast<k::TOKEN_USER*>(info);
  EXPECT_EQ(k::RtlLengthSid(user->User.Sid), expected.size());
  EXPECT_EQ(std::memcmp(user->User.Sid, expected.data(), expected.size()), 0);
  k::ExFreePool(info);
  k::PsDereferenceImpersonationToken(token);
  k::ObDereferenceObject(thread);
}

// A 32-bit service names the requester in its own 24-byte layout.
TEST_F(VerdictTest, ImpersonationInTheThirtyTwoBitLayout) {
  ServiceThread& requester = Thread(StartService(1000));
  ServiceThread* self = nullptr;
  std::vector<HRESULT> results;
  ServiceThread& e = Endpoint(
      u"wow", 0, 4,
      [&](const std::vector<uint8_t>& request) {
        const ULONG pid = U32(request, 12);
        const ULONG tid = U32(request, 16);
        const ULONG64 seq = U64(request, 40);
        results.push_back(self->Send(37, Pack(ULONG64{0}, pid, tid, seq + 1), 4).hr);
        results.push_back(self->Send(37, Pack(ULONG64{0}, pid, tid, seq), 4).hr);
        return 2u;
      },
      10000, StartService(0, true));
  self = &e;
  requester.Run([&] {
    TavsenVerdictState state;
    EXPECT_TRUE(Ask(&state));
  });
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], testing::HresultOf(STATUS_NOT_FOUND));
  EXPECT_EQ(results[1], S_OK);
  EXPECT_TRUE(Impersonating(e.tid()));
}

// The driver's filter with its contexts on the machine's volumes and a
// FAT-like one, for the cache of files the service names by handle.
class FileVerdictCacheTest : public PortsTest {
 protected:
  void RegisterFilter() override {
    platform::fs::ResetVolumesForTesting();
    TavsenInitInstanceList();
    k::test::AddVolume(u"\\Device\\HarddiskVolume3", L'E', platform::fs::FileSystemKind::kFat32);
    std::filesystem::create_directories(platform::fs::ToHostPath(L"E:\\"));
    ASSERT_EQ(testing::StartContextFilter(&driver_, &filter_), STATUS_SUCCESS);
  }
  void AfterUnregister() override { TavsenFreeBootVolumeName(); }

  k::PFILE_OBJECT Open(const std::u16string& path) {
    k::test::FileOpen open;
    open.path = path;
    open.access = k::GENERIC_WRITE;
    open.disposition = k::FILE_OPEN_IF;
    const auto outcome = k::test::OpenFile(open);
    EXPECT_EQ(outcome.status, STATUS_SUCCESS) << std::string(path.begin(), path.end());
    return outcome.file;
  }
  // Command 22 from the service on a handle of its own to the open.
  HRESULT Invalidate(ServiceThread& t, k::PFILE_OBJECT file, ULONG mask) {
    HANDLE handle = nullptr;
    t.Run([&] { handle = k::KsimInsertHandle(file, k::IoFileObjectType, k::GENERIC_READ, false); });
    const HRESULT hr =
        t.Send(22, Pack(mask, ULONG{0}, static_cast<ULONG64>(reinterpret_cast<uintptr_t>(handle)),
                        ULONG64{0}))
            .hr;
    t.Run([&] { k::ZwClose(handle); });  // ends the open
    return hr;
  }
};

TEST_F(FileVerdictCacheTest, Command22ClearsEverySlotOfTheFilesStream) {
  ServiceThread& t = Thread(StartService());
  ASSERT_EQ(t.ConnectCommand(), S_OK);
  k::PFILE_OBJECT file = Open(u"C:\\cached.txt");
  ASSERT_NE(file, nullptr);
  k::PFLT_INSTANCE instance = nullptr;
  ASSERT_EQ(TavsenGetVolumeInstance(filter_, file, &instance), STATUS_SUCCESS);
  k::PFLT_CONTEXT instanceContext = nullptr;
  ASSERT_EQ(k::FltGetInstanceContext(instance, &instanceContext), STATUS_SUCCESS);
  TavsenStreamContext* stream = nullptr;
  bool created = false;
  ULONG failurePoint = 0;
  ASSERT_EQ(TavsenGetOrCreateStreamContext(filter_, instance, file,
                                           static_cast<TavsenInstanceContext*>(instanceContext), 0,
                                           1, &stream, &created, &failurePoint),
            STATUS_SUCCESS);
  for (ULONG kind = 0; kind < 3; ++kind) {
    stream->verdicts[kind].verdict = 2;
    stream->verdicts[kind].generation = 1;
  }
  EXPECT_EQ(Invalidate(t, file, 2), S_OK);
  for (ULONG kind = 0; kind < 3; ++kind) {
    EXPECT_EQ(stream->verdicts[kind].verdict, 0u) << "whatever the mask: " << kind;
    EXPECT_EQ(stream->verdicts[kind].generation, 0u);
  }
  k::FltReleaseContext(stream);
  k::FltReleaseContext(instanceContext);
  k::FltObjectDereference(instance);

  k::PFILE_OBJECT plain = Open(u"C:\\plain.txt");
  EXPECT_EQ(Invalidate(t, plain, 4), testing::HresultOf(STATUS_NOT_FOUND)) << "no stream context";
  k::PFILE_OBJECT fat = Open(u"E:\\fat.txt");
  EXPECT_EQ(Invalidate(t, fat, 4), testing::HresultOf(STATUS_NOT_SUPPORTED));
}

// The requests against payloads written by hand from the layout tables.
class GoldenRequestTest : public VerdictTest {
 protected:
  // The characters a reference of the golden payload names.
  k::UNICODE_STRING Chars(size_t ref) {
    const USHORT count = static_cast<USHORT>(U32(golden_, ref) & 0xFFFF);
    const ULONG64 offset = U64(golden_, ref + 8);
    k::UNICODE_STRING s;
    s.Length = s.MaximumLength = static_cast<USHORT>(count * 2);
    s.Buffer = count ? reinterpret_cast<char16_t*>(golden_.data() + offset) : nullptr;
    strings_.push_back(s);
    return s;
  }
  const UCHAR* At(size_t ref) { return golden_.data() + U64(golden_, ref + 8); }
  TavsenBytes Counted(size_t ref) { return {At(ref), U32(golden_, ref) & 0xFFFF}; }
  void Compare(const uint8_t* request) {
    ASSERT_EQ(std::memcmp(request, "RpcM", 4), 0);
    std::vector<uint8_t> body(request + 32, request + 32 + golden_.size());
    EXPECT_EQ(U32(std::vector<uint8_t>(request, request + 8), 4), 32 + golden_.size());
    // The delivery header is stamped per endpoint; the golden names one.
    std::memcpy(body.data(), golden_.data(), 16);
    for (size_t i = 0; i < golden_.size(); ++i) {
      ASSERT_EQ(body[i], golden_[i]) << "payload offset " << i;
    }
  }
  std::vector<uint8_t> golden_;
  std::vector<k::UNICODE_STRING> strings_;
};

TEST_F(GoldenRequestTest, FileOpen) {
  golden_ = qvcomm::testing::LoadGoldenRequest(2).form64;
  auto image = Chars(32), line = Chars(48), name = Chars(96);
  TavsenFileOpenFacts f{};
  f.processId = U32(golden_, 16);
  f.processUniqueId = U64(golden_, 24);
  f.imageName = &image;
  f.commandLine = &line;
  f.md5 = At(64);
  f.sha256 = At(80);
  f.fileName = &name;
  f.sessionId = U32(golden_, 112);
  f.sid = {golden_.data() + U64(golden_, 120), U32(golden_, 116) & 0xFFFF};
  f.fileFlags = U32(golden_, 128);
  f.fileSize = U64(golden_, 136);
  uint8_t* request = nullptr;
  ASSERT_EQ(TavsenAssembleFileOpenRequest(f, &request), STATUS_SUCCESS);
  Compare(request);
  EXPECT_EQ(request[8], 2);
  TavsenFreeRequest(request);
}

TEST_F(GoldenRequestTest, Section) {
  golden_ = qvcomm::testing::LoadGoldenRequest(1).form64;
  auto image = Chars(32), line = Chars(48), name = Chars(64), parent = Chars(216);
  TavsenSectionFacts f{};
  f.processId = U32(golden_, 16);
  f.processUniqueId = U64(golden_, 24);
  f.imageName = &image;
  f.commandLine = &line;
  f.fileName = &name;
  f.sid = Counted(80);
  f.md5 = At(96);
  f.sha256 = At(112);
  f.processFlags = U64(golden_, 160);
  f.logonSessionId = U64(golden_, 168);
  f.sessionId = U32(golden_, 176);
  f.privileges = Counted(184);
  f.parentProcessId = U32(golden_, 200);
  f.parentUniqueId = U64(golden_, 208);
  f.parentImageName = &parent;
  uint8_t* request = nullptr;
  ASSERT_EQ(TavsenAssembleSectionRequest(f, &request), STATUS_SUCCESS);
  Compare(request);
  TavsenFreeRequest(request);
}

TEST_F(GoldenRequestTest, ProcessStart) {
  golden_ = qvcomm::testing::LoadGoldenRequest(0).form64;
  auto image = Chars(32), line = Chars(48), directory = Chars(64), parent = Chars(200);
  TavsenProcessStartFacts f{};
  f.processId = U32(golden_, 16);
  f.processUniqueId = U64(golden_, 24);
  f.imageName = &image;
  f.commandLine = &line;
  f.currentDirectory = &directory;
  f.sid = Counted(80);
  f.md5 = At(96);
  f.sha256 = At(112);
  f.processFlags = U64(golden_, 128);
  f.logonSessionId = U64(golden_, 136);
  f.sessionId = U32(golden_, 144);
  f.privileges = {golden_.data() + U64(golden_, 160), U32(golden_, 152)};
  f.creatingProcessId = U32(golden_, 168);
  f.creatingUniqueId = U64(golden_, 176);
  f.parentProcessId = U32(golden_, 184);
  f.parentUniqueId = U64(golden_, 192);
  f.parentImageName = &parent;
  f.parentChildCount = U32(golden_, 216);
  f.peResult = {golden_.data() + U64(golden_, 224), U32(golden_, 220)};
  f.characteristics = static_cast<USHORT>(U32(golden_, 232));
  f.dllCharacteristics = static_cast<USHORT>(U32(golden_, 234));
  f.subsystem = static_cast<USHORT>(U32(golden_, 236));
  f.imageType = U32(golden_, 240);
  // Version string references in the resource order, from payload offset 248.
  std::vector<k::UNICODE_STRING> versions;
  for (ULONG i = 0; i < kVersionStringCount; ++i) versions.push_back(Chars(248 + 16 * i));
  for (ULONG i = 0; i < kVersionStringCount; ++i) {
    f.versionStrings[i] = versions[i].Length ? &versions[i] : nullptr;
  }
  f.fileVersion = U64(golden_, 392);
  f.productVersion = U64(golden_, 400);
  uint8_t* request = nullptr;
  ASSERT_EQ(TavsenAssembleProcessStartRequest(f, &request), STATUS_SUCCESS);
  Compare(request);
  TavsenFreeRequest(request);

  // No image: no hashes and no room for them; an empty command line takes none.
  f.processFlags |= 0x2;
  k::UNICODE_STRING empty{};
  f.commandLine = &empty;
  ASSERT_EQ(TavsenAssembleProcessStartRequest(f, &request), STATUS_SUCCESS);
  const std::vector<uint8_t> r(request, request + kProcessStartFixedSize);
  EXPECT_EQ(U32(r, 4), 32 + golden_.size() - 48 - 12);
  for (size_t ref : {80, 128, 144}) {
    EXPECT_EQ(U64(r, ref), 0u) << ref;
    EXPECT_EQ(U64(r, ref + 8), 0u) << ref;
  }
  TavsenFreeRequest(request);
}

// A PE result that would take the request past one port message is left out,
// so the start still gets its verdict.
TEST_F(GoldenRequestTest, AnOversizedPeResultIsLeftOut) {
  std::vector<uint8_t> pe(2u << 20, 0x5A);
  std::u16string longText(32767, u'x');
  k::UNICODE_STRING big{65534, 65534, longText.data()};
  TavsenProcessStartFacts f{};
  f.imageName = &big;
  f.commandLine = &big;
  f.peResult = {pe.data(), static_cast<ULONG>(pe.size())};
  uint8_t* request = nullptr;
  ASSERT_EQ(TavsenAssembleProcessStartRequest(f, &request), STATUS_SUCCESS);
  const std::vector<uint8_t> r(request, request + 440);
  EXPECT_EQ(U32(r, 252), 0u);
  EXPECT_EQ(U64(r, 256), 0u);
  EXPECT_EQ(U32(r, 4), 440u + 2 * 65534);
  EXPECT_LE(U32(r, 4), kMaxRequestSize);
  TavsenFreeRequest(request);
  // One that fits goes.
  pe.resize(4096);
  f.peResult = {pe.data(), static_cast<ULONG>(pe.size())};
  ASSERT_EQ(TavsenAssembleProcessStartRequest(f, &request), STATUS_SUCCESS);
  EXPECT_EQ(U32(std::vector<uint8_t>(request, request + 440), 252), 4096u);
  TavsenFreeRequest(request);
}

}  // namespace
}  // namespace tavsen
