#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/fltuser.h"
#include "platform/fltmgr/port_server.h"
#include "platform/fltmgr/tests/port_reader.h"
#include "platform/fltmgr/tests/raw_client.h"
#include "platform/fltmgr/tests/served_port_fixture.h"
#include "platform/kernel/kernel_state.h"
#include "platform/kernel/runtime.h"
#include "platform/kernel/test_control.h"

extern char** environ;

namespace platform::kernel {
namespace {

std::atomic<PFLT_PORT> g_client{nullptr};
std::atomic<ULONG> g_connectedProcess{0};
std::atomic<PFLT_FILTER> g_greetingFilter{nullptr};
std::mutex g_imageMutex;
std::u16string g_connectedImage;
std::vector<uint8_t> g_connectedView;  // the image as mapped, while the client runs

NTSTATUS Connect(PFLT_PORT client, PVOID, PVOID, ULONG, PVOID*) {
  g_connectedProcess = KsimHandleToId(PsGetCurrentProcessId());
  PUNICODE_STRING image = nullptr;
  if (NT_SUCCESS(KsimQueryProcessImageName(PsGetCurrentProcess(), &image))) {
    std::lock_guard lock(g_imageMutex);
    g_connectedImage = KsimToText(image);
    g_connectedView.clear();
    KsimBuildImageView(g_connectedImage, &g_connectedView);
    ExFreePool(image);
  }
  g_client = client;
  // A filter may send at once, before the client has the connect's answer.
  if (PFLT_FILTER filter = g_greetingFilter.load()) {
    char greeting[] = "Hi";
    FltSendMessage(filter, &client, greeting, 2, nullptr, nullptr, nullptr);
  }
  return STATUS_SUCCESS;
}

// The client's send asks the filter, which asks the same client back and
// answers with what it replied: the client's reply must be read while this
// callback runs.
std::atomic<PFLT_FILTER> g_askingFilter{nullptr};

NTSTATUS AskBack(PVOID, PVOID, ULONG, PVOID output, ULONG outputLength, ULONG* returned) {
  PFLT_PORT client = g_client.load();
  char question[] = "Q?";
  ULONG answer = 0;
  ULONG length = sizeof answer;
  LARGE_INTEGER timeout;
  timeout.QuadPart = -10'000'000LL * 5;
  const NTSTATUS status =
      FltSendMessage(g_askingFilter.load(), &client, question, 2, &answer, &length, &timeout);
  if (status != STATUS_SUCCESS) return status;
  if (outputLength < sizeof answer) return STATUS_BUFFER_TOO_SMALL;
  std::memcpy(output, &answer, sizeof answer);
  *returned = sizeof answer;
  return STATUS_SUCCESS;
}

// Waits for a condition another thread or process brings about.
template <class Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

bool KernelProcessRuns(ULONG id) {
  PEPROCESS process = nullptr;
  if (!NT_SUCCESS(PsLookupProcessByProcessId(KsimIdToHandle(id), &process))) return false;
  ObDereferenceObject(process);
  return true;
}

class CrossProcessPortTest : public ServedPortTest {
 protected:
  void SetUp() override {
    ServedPortTest::SetUp();
    g_client = nullptr;
    g_greetingFilter = nullptr;
    g_askingFilter = filter_;
    CreatePort(u"\\CrossPort", Connect, AskBack, 1);
  }
  std::filesystem::path StandInFolder(pid_t pid) const {
    return host_root() / "c" / "Program Files" / "Port Clients" / std::to_string(pid);
  }
  NTSTATUS SendWithReply(LONGLONG timeout100ns, ULONG* verdict) {
    // The reader has connected once it printed nothing yet but the kernel knows it: wait for that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!g_client.load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    PFLT_PORT client = g_client.load();
    if (!client) return STATUS_UNSUCCESSFUL;
    char message[] = "RpcM";
    ULONG length = sizeof *verdict;
    LARGE_INTEGER timeout;
    timeout.QuadPart = timeout100ns;
    return FltSendMessage(filter_, &client, message, 4, verdict, &length, &timeout);
  }
};

TEST_F(CrossProcessPortTest, ReaderInAnotherProcessRepliesThroughFilterGetMessage) {
  Reader reader("\\CrossPort", "reply", "4");
  const pid_t readerPid = reader.pid();
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(verdict, 4u);
  EXPECT_EQ(reader.Line(), "got 4");
  EXPECT_EQ(reader.Wait(), 0);
  // The reader appeared as a process of its own to the kernel, running an
  // image file of the volume under its program's name that maps as an image,
  // as a driver reading its process's headers needs.
  EXPECT_NE(g_connectedProcess.load(), 4u);
  std::u16string image;
  std::vector<uint8_t> view;
  {
    std::lock_guard lock(g_imageMutex);
    image = g_connectedImage;
    view = g_connectedView;
  }
  EXPECT_EQ(image, u"\\Device\\HarddiskVolume1\\Program Files\\Port Clients\\" +
                       platform::ToUtf16(std::to_wstring(readerPid)) + u"\\fltmgr_port_reader.exe");
  ASSERT_GE(view.size(), 0x1001u);
  EXPECT_EQ(view[0], 'M');
  EXPECT_EQ(view[1], 'Z');
  EXPECT_EQ(view[0x1000], 0xC3);  // the code section at its address
}

// A program's name is the client's to choose: one that reads as a Windows
// path, a stream or a wildcard stays one name in the client's folder and
// writes nothing elsewhere.
class ClientProgramNameTest
    : public CrossProcessPortTest,
      public ::testing::WithParamInterface<std::pair<const char*, const char16_t*>> {};

TEST_P(ClientProgramNameTest, StaysInTheClientsFolder) {
  const auto original =
      std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fltmgr_port_reader";
  const auto folder = host_root() / "linux-programs";
  std::filesystem::create_directories(folder);
  const auto program = folder / GetParam().first;
  std::error_code ec;
  std::filesystem::create_hard_link(original, program, ec);
  if (ec) std::filesystem::copy_file(original, program);
  Reader reader("\\CrossPort", "reply", "4", program);
  const pid_t readerPid = reader.pid();
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(reader.Wait(), 0);
  {
    std::lock_guard lock(g_imageMutex);
    EXPECT_EQ(g_connectedImage, u"\\Device\\HarddiskVolume1\\Program Files\\Port Clients\\" +
                                    platform::ToUtf16(std::to_wstring(readerPid)) +
                                    GetParam().second);
  }
  EXPECT_FALSE(std::filesystem::exists(host_root() / "c" / "Windows"));
  EXPECT_FALSE(std::filesystem::exists(host_root() / "c" / "Program Files" / "Windows"));
}

INSTANTIATE_TEST_SUITE_P(
    Names, ClientProgramNameTest,
    ::testing::Values(std::make_pair("..\\..\\Windows\\evil", u"\\.._.._Windows_evil.exe"),
                      std::make_pair("a:b*c?", u"\\a_b_c_.exe")),
    [](const auto& info) { return info.index == 0 ? "Separators" : "StreamAndWildcards"; });

TEST_F(CrossProcessPortTest, AMessageSentDuringTheConnectReachesTheReaderAfterItsConnect) {
  g_greetingFilter = filter_;
  Reader reader("\\CrossPort", "hold");
  EXPECT_EQ(reader.Line(), "got 2");
}

// Each wait ends at its own time-out, never before it, and a short one does
// not last as long as a longer one before it (the socket's receive time-out is
// kept between waits).
TEST_F(CrossProcessPortTest, WithoutAReplyTheSendTimesOut) {
  Reader reader("\\CrossPort", "hold");
  for (const int ms : {100, 3000, 50, 50}) {
    ULONG verdict = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SendWithReply(-10'000LL * ms, &verdict), STATUS_TIMEOUT) << ms;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(ms)) << ms;
    EXPECT_LT(took, std::chrono::milliseconds(ms + 2500)) << ms;
  }
  EXPECT_EQ(reader.Line(), "got 4");
}

TEST_F(CrossProcessPortTest, AKilledReaderEndsTheWaitWithPortDisconnected) {
  Reader reader("\\CrossPort", "hold");
  NTSTATUS status = -1;
  ULONG verdict = 0;
  std::thread sender([&] { status = SendWithReply(-10'000'000LL * 30, &verdict); });
  EXPECT_EQ(reader.Line(), "got 4");
  reader.Kill();
  sender.join();
  EXPECT_EQ(status, STATUS_PORT_DISCONNECTED);
}

// A client that stops reading: each message costs the driver's thread its
// time-out at most, never more, and a send waiting for a reply too.
TEST_F(CrossProcessPortTest, AStalledClientHoldsTheDriverNoLongerThanTheTimeOutPerMessage) {
  Reader reader("\\CrossPort", "stall");
  ASSERT_EQ(reader.Line(), "connected");
  ASSERT_TRUE(WaitFor([] { return g_client.load() != nullptr; }));
  std::vector<uint8_t> message(60'000, 0x5A);  // the socket fills after a few
  std::atomic<int> timedOut{0};
  std::atomic<int64_t> longestMs{0};
  std::promise<void> finished;
  std::thread driver([&] {
    LARGE_INTEGER timeout;
    timeout.QuadPart = -10'000 * 50;  // 50 ms
    auto measure = [&](NTSTATUS status, std::chrono::steady_clock::time_point start) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (ms > longestMs) longestMs = ms;
      if (status == STATUS_TIMEOUT) ++timedOut;
      return status;
    };
    for (int i = 0; i < 40; ++i) {
      PFLT_PORT client = g_client.load();
      const auto start = std::chrono::steady_clock::now();
      const NTSTATUS status =
          measure(FltSendMessage(filter_, &client, message.data(),
                                 static_cast<ULONG>(message.size()), nullptr, nullptr, &timeout),
                  start);
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT) << std::hex << status;
    }
    PFLT_PORT client = g_client.load();
    ULONG verdict = 0;
    ULONG length = sizeof verdict;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(
        measure(FltSendMessage(filter_, &client, message.data(), 4, &verdict, &length, &timeout),
                start),
        STATUS_TIMEOUT);
    finished.set_value();
  });
  // The driver's thread comes back; were it held, the client's end frees it.
  const bool back =
      finished.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!back) reader.Kill();
  driver.join();
  ASSERT_TRUE(back) << "a send blocked on a client that stopped reading";
  EXPECT_GT(timedOut.load(), 1);
  EXPECT_LT(longestMs.load(), 5'000);
}

TEST_F(CrossProcessPortTest, AReplyAfterTheTimeOutIsNotFound) {
  Reader reader("\\CrossPort", "late");
  ULONG verdict = 0;
  EXPECT_EQ(SendWithReply(-10'000 * 100, &verdict), STATUS_TIMEOUT);
  EXPECT_EQ(reader.Line(), "got 4");
  reader.Tell("go");
  EXPECT_EQ(reader.Line(), "reply 0x80070490");
}

TEST_F(CrossProcessPortTest, RepliesAreReadWhileASendsCallbackRuns) {
  Reader reader("\\CrossPort", "callback");
  // The callback's question "Q?" comes back as the reply's first bytes.
  EXPECT_EQ(reader.Line(), "sent 0x00000000 " + std::to_string(uint32_t{'Q'} | uint32_t{'?'} << 8));
}

// Right after a run of round trips (the driver's thread reading each reply
// itself), a send the client makes is still read and answered.
TEST_F(CrossProcessPortTest, AClientsSendAfterARunOfRoundTripsIsAnswered) {
  Reader reader("\\CrossPort", "ask-later");
  for (int i = 0; i < 200; ++i) {
    ULONG verdict = 0;
    ASSERT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS) << i;
    ASSERT_EQ(verdict,
              uint32_t{'R'} | uint32_t{'p'} << 8 | uint32_t{'c'} << 16 | uint32_t{'M'} << 24);
  }
  reader.Tell("go");
  // The send's callback asks the client back while the client's other thread
  // answers with the question's bytes ("Q?", then what its buffer held after them).
  const std::string line = reader.Line();
  const std::string sent = "sent 0x00000000 ";
  ASSERT_EQ(line.substr(0, sent.size()), sent) << line;
  EXPECT_EQ(std::stoul(line.substr(sent.size())) & 0xFFFF, uint32_t{'Q'} | uint32_t{'?'} << 8);
}

// A program that exits takes its process, threads, stand-in image and every
// kernel object of them along; a later program under the same pid is a new
// process, never the old one.
TEST_F(CrossProcessPortTest, AClientThatExitsEndsItsProcessAndItsPidComesBackAsANewProcess) {
  PsGetCurrentThread();  // this thread's own System thread, before counting
  const size_t held = test::HeldObjects();
  pid_t linuxPid;
  ULONG first;
  {
    Reader reader("\\CrossPort", "reply", "4");
    linuxPid = reader.pid();
    ULONG verdict = 0;
    ASSERT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
    EXPECT_TRUE(std::filesystem::exists(StandInFolder(linuxPid)));
    EXPECT_EQ(reader.Wait(), 0);
    first = g_connectedProcess.load();
    // The client's process carries the pid the program knows itself by.
    EXPECT_EQ(first, static_cast<ULONG>(linuxPid));
  }
  EXPECT_TRUE(WaitFor([&] {
    return !KernelProcessRuns(first) && !std::filesystem::exists(StandInFolder(linuxPid)) &&
           test::HeldObjects() == held;
  })) << "objects held: "
      << test::HeldObjects() << ", before: " << held
      << ", process runs: " << KernelProcessRuns(first)
      << ", stand-in: " << std::filesystem::exists(StandInFolder(linuxPid));

  g_client = nullptr;
  Reader again("\\CrossPort", "reply", "5", Reader::Program(), linuxPid);
  if (!again.started()) GTEST_SKIP() << "this machine does not let a test choose a pid";
  ASSERT_EQ(again.pid(), linuxPid);
  ULONG verdict = 0;
  ASSERT_EQ(SendWithReply(-10'000'000LL * 20, &verdict), STATUS_SUCCESS);
  EXPECT_EQ(verdict, 5u);
  // A new process under the reused id, as Windows reuses an id once the old
  // process is gone: the first one ended above.
  EXPECT_EQ(g_connectedProcess.load(), first);
  EXPECT_TRUE(KernelProcessRuns(g_connectedProcess.load()));
}

TEST_F(CrossProcessPortTest, ASecondAccountConnectsAsItselfAndIsRefusedWhereThePortIsOwnerOnly) {
  // The other account reaches the sockets' folder (the test's root is private).
  for (const auto& folder : {host_root(), host_root() / "run", host_root() / "run" / "fltmgr"}) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all |
                                             std::filesystem::perms::group_exec |
                                             std::filesystem::perms::others_exec);
  }
  RawClient other(u"\\CrossPort", 65534);
  EXPECT_EQ(other.Connected(), 0);
  ASSERT_TRUE(WaitFor([&] { return g_client.load() != nullptr; }));
  // Its process carries a token of its own account, not this test's.
  PEPROCESS process = nullptr;
  ASSERT_TRUE(
      NT_SUCCESS(PsLookupProcessByProcessId(KsimIdToHandle(g_connectedProcess.load()), &process)));
  PACCESS_TOKEN token = PsReferencePrimaryToken(process);
  platform::security::Identity identity;
  EXPECT_EQ(platform::security::GetTokenIdentity(token->token, &identity), 0u);
  EXPECT_EQ(identity.uid, 65534u);
  PsDereferencePrimaryToken(token);
  ObDereferenceObject(process);
  other.Leave();

  // A port with a descriptor is a socket only its owner may open.
  PVOID descriptor = nullptr;
  ASSERT_EQ(FltBuildDefaultSecurityDescriptor(&descriptor, FLT_PORT_ALL_ACCESS), STATUS_SUCCESS);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\OwnerPort");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, descriptor);
  PFLT_PORT port = nullptr;
  ASSERT_EQ(FltCreateCommunicationPort(filter_, &port, &attributes, nullptr, Connect, nullptr,
                                       nullptr, 4),
            STATUS_SUCCESS);
  FltFreeSecurityDescriptor(descriptor);
  RawClient refused(u"\\OwnerPort", 65534);
  EXPECT_EQ(refused.Connected(), static_cast<int32_t>(0x80070005u));
  FltCloseCommunicationPort(port);
}

// The caller's account is checked against the port's descriptor before
// anything is made for it: no process, no stand-in image.
TEST_F(CrossProcessPortTest, ACallerThePortRefusesGetsNothingMade) {
  // A descriptor that admits one account nobody here has.
  std::vector<uint8_t> acl(256);
  std::vector<uint8_t> sid(RtlLengthRequiredSid(5));
  SID_IDENTIFIER_AUTHORITY nt{{0, 0, 0, 0, 0, 5}};
  RtlInitializeSid(sid.data(), &nt, 5);
  const ULONG parts[] = {21, 1, 2, 3, 1000};
  for (ULONG i = 0; i < 5; ++i) *RtlSubAuthoritySid(sid.data(), i) = parts[i];
  RtlCreateAcl(reinterpret_cast<PACL>(acl.data()), static_cast<ULONG>(acl.size()), ACL_REVISION);
  RtlAddAccessAllowedAce(reinterpret_cast<PACL>(acl.data()), ACL_REVISION, FLT_PORT_ALL_ACCESS,
                         sid.data());
  SECURITY_DESCRIPTOR descriptor{};
  RtlCreateSecurityDescriptor(&descriptor, 1);
  RtlSetDaclSecurityDescriptor(&descriptor, TRUE, reinterpret_cast<PACL>(acl.data()), FALSE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\GuardedPort");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, &descriptor);
  PFLT_PORT port = nullptr;
  ASSERT_EQ(FltCreateCommunicationPort(filter_, &port, &attributes, nullptr, Connect, nullptr,
                                       nullptr, 4),
            STATUS_SUCCESS);
  PsGetCurrentThread();
  const size_t held = test::HeldObjects();
  RawClient client(u"\\GuardedPort");
  EXPECT_EQ(client.Connected(), static_cast<int32_t>(0x80070005u));
  EXPECT_FALSE(std::filesystem::exists(StandInFolder(client.pid())));
  EXPECT_EQ(test::HeldObjects(), held);
  EXPECT_EQ(g_client.load(), nullptr);
  client.Leave();
  FltCloseCommunicationPort(port);
}

// A kernel host that never answers a connect holds the client only so long.
class SilentHostTest : public platform::testing::HostRootTest {};

TEST_F(SilentHostTest, AConnectWithoutAnAnswerTimesOut) {
  const auto path = frames::SocketPathFor(u"\\SilentPort");
  std::filesystem::create_directories(path.parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.string().size() + 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  platform::fltuser::test::SetConnectAnswerTimeout(std::chrono::milliseconds(200));
  HANDLE port = nullptr;
  EXPECT_EQ(platform::fltuser::FilterConnectCommunicationPort(L"\\SilentPort", 0, nullptr, 0,
                                                              nullptr, &port),
            HRESULT_FROM_WIN32(ERROR_TIMEOUT));
  platform::fltuser::test::SetConnectAnswerTimeout(std::chrono::seconds(30));
  ::close(listener);
}

}  // namespace
}  // namespace platform::kernel
