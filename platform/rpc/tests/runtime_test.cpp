/*
 * Exercises the RPC runtime end to end over its local endpoint socket, with the test process as
 * the server. Most tests go through the client API: a binding comes from Bind and then carries
 * RpcCall or RpcCallEx. Tests that need exact frames, chosen call ids or a connection that drops
 * at a given moment drive a RawPeer by hand, sending a BIND and reading its answer before any
 * request. Registrations and the listening state belong to the whole process, so the fixtures
 * derive from RuntimeTest, whose teardown resets the runtime. Routines run on runtime threads and
 * hand what they saw to the test through atomics, locked fields or the call's own answer.
 */
#include "platform/rpc/runtime.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/fs/file.h"
#include "platform/fs/file_handle.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/server.h"
#include "platform/rpc/tests/raw_peer.h"
#include "platform/rpc/wire.h"
#include "platform/security/security_descriptor.h"
#include "platform/security/thread_token.h"
#include "platform/threading/sync.h"

namespace platform::rpc {
namespace {

using namespace std::chrono_literals;
using testing::RawPeer;

// The parse result is dereferenced unchecked, so the text has to be a well-formed GUID. The
// callers pass literals only.
GUID Uuid(const wchar_t* text) {
  return *ParseGuid(std::wstring_view(text));
}

const InterfaceId kControl{Uuid(L"1c27c18e-a03b-4f54-83ac-22e5f932410b"), 2, 0};
const InterfaceId kPrevention{Uuid(L"afc14076-7a20-4c99-8ef8-030384e5e64e"), 3, 0};
const GUID kPreventionType = Uuid(L"01CE47BB-D5DC-4B34-A556-12F261D022C0");
const GUID kInjectionType = Uuid(L"1FE4061F-B128-40E3-8A92-6F5A95DCD52A");
const GUID kObjectX = Uuid(L"2d9c5071-39dc-4987-b28b-b2ff4ca95269");
const GUID kObjectY = Uuid(L"5e0f0d3a-97b4-4a4e-9d0e-5a4c3c1e8f01");
const GUID kObjectZ = Uuid(L"9b1a6c55-2f0e-4c67-a3c1-0d7e6f5a4b32");
// No manager is registered under this type, so an object given it reaches a known interface but
// finds nobody to serve it.
const GUID kUnservedType = Uuid(L"00000000-1111-2222-3333-444444444444");

// Waits for a condition, never longer than ten seconds.
template <typename Condition>
bool WaitUntil(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The condition is tested before the clock, so one that already holds returns at once without a
  // sleep. It is called again about every millisecond and must therefore be harmless to repeat.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Fills in the synchronous dispatcher only. A fixture that wants asynchronous calls builds its own
// RPC_MGR_EPV and sets async_routines.
RPC_MGR_EPV Routines(Dispatcher routines) {
  RPC_MGR_EPV epv;
  epv.routines = std::move(routines);
  return epv;
}

// A routine answering one byte that names it.
RPC_MGR_EPV Answering(std::uint8_t name) {
  // The name is captured by value because the dispatcher is kept and called after this function
  // has returned. The procedure number and the input are ignored, so every call gets the same
  // one-byte answer, which shows which manager was chosen.
  return Routines([name](const CallContext&, const auto&, std::vector<std::uint8_t>* out) {
    *out = {name};
    return RPC_S_OK;
  });
}

// Base for the tests that use the process-wide runtime. A test registers its interfaces and calls
// Serve in either order; an interface registered after Serve is reachable as well.
class RuntimeTest : public platform::testing::HostRootTest {
 protected:
  void TearDown() override {
    // The runtime is reset before the base class tears down the host root, because the endpoint
    // sockets live in a folder below it. The write time-out is put back for the sake of later
    // tests, since one test lowers it to 200.
    testing::ResetRuntime();
    testing::SetResponseWriteTimeout(30'000);
    HostRootTest::TearDown();
  }

  // Composes the string binding and parses it again, so each call gives a new binding with an
  // association of its own. Contexts made through one binding are therefore unknown to another. A
  // null object leaves the UUID out, which routes as the nil object. EXPECT is used because ASSERT
  // cannot appear in a function that returns a value.
  static BindingHandle Bind(const wchar_t* endpoint, const GUID* object = nullptr) {
    std::wstring text;
    std::wstring uuid = object ? FormatGuid(*object, GuidFormat::kPlainLower) : std::wstring();
    EXPECT_EQ(RpcStringBindingCompose(object ? uuid.c_str() : nullptr, L"ncalrpc", nullptr,
                                      endpoint, nullptr, &text),
              RPC_S_OK);
    BindingHandle binding;
    EXPECT_EQ(RpcBindingFromStringBinding(text, &binding), RPC_S_OK);
    return binding;
  }

  // The last argument of RpcServerListen makes it return at once instead of blocking until the
  // server stops. A failing ASSERT leaves only this helper, not the test that called it.
  void Serve(const wchar_t* endpoint = L"velta") {
    ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, endpoint, nullptr), RPC_S_OK);
    ASSERT_EQ(RpcServerListen(0, RPC_C_LISTEN_MAX_CALLS_DEFAULT, true), RPC_S_OK);
  }
};

// The association id that raw peers put in their BIND. It is fixed, so all the raw connections of
// one test that send it belong to the same association.
const ContextHandle kAssociation{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// --------------------------------------------------------------------------
// Endpoints, manager types and object routing.

TEST_F(RuntimeTest, TwoFeaturesOfOneProcessServeOneEndpointWithObjectRouting) {
  // The service shell's endpoint-bound server holds "velta" ...
  Server shell(L"velta");
  // Server takes the dispatcher itself, without a manager type, so this interface knows nothing of
  // object routing.
  ASSERT_EQ(shell.RegisterInterface(kControl, Answering(0xC0).routines), RPC_S_OK);
  ASSERT_EQ(shell.Listen(), RPC_S_OK);
  // ... and a second feature serves its interface there through the runtime.
  ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), RPC_S_OK);
  // Claiming the same endpoint again is accepted, although the shell's server holds it too. The
  // inquiry further down still lists the endpoint once.
  ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), RPC_S_OK);
  // Only the local protocol sequence is served; a TCP endpoint is refused before anything is
  // opened for it.
  EXPECT_EQ(RpcServerUseProtseqEp(L"ncacn_ip_tcp", 10, L"135", nullptr),
            RPC_S_PROTSEQ_NOT_SUPPORTED);
  ASSERT_EQ(RpcServerRegisterIfEx(kPrevention, &kPreventionType, Answering(0xA1), 0, 1234, {}),
            RPC_S_OK);
  ASSERT_EQ(RpcServerRegisterIfEx(kPrevention, &kInjectionType, Answering(0xB2), 0, 1234, {}),
            RPC_S_OK);
  // The pair of interface and manager type is the key, so the same pair cannot be registered
  // twice. The case for kObjectY below expects 0xB2, which shows that the refused 0xB3 did not
  // replace the first manager.
  EXPECT_EQ(RpcServerRegisterIfEx(kPrevention, &kInjectionType, Answering(0xB3), 0, 1234, {}),
            RPC_S_TYPE_ALREADY_REGISTERED);
  ASSERT_EQ(RpcObjectSetType(kObjectX, &kPreventionType), RPC_S_OK);
  ASSERT_EQ(RpcObjectSetType(kObjectY, &kInjectionType), RPC_S_OK);
  ASSERT_EQ(RpcObjectSetType(kObjectZ, &kUnservedType), RPC_S_OK);
  // The nil object always has the nil type, so a type cannot be assigned to it.
  EXPECT_EQ(RpcObjectSetType(GUID_NULL, &kUnservedType), RPC_S_INVALID_OBJECT);

  // Not listening yet: the runtime's interfaces are not served.
  std::vector<std::uint8_t> out;
  // The endpoint itself answers, since the shell is listening on it. The registered interface is
  // still reported as unavailable, not as unknown, until the runtime listens.
  EXPECT_EQ(RpcCall(Bind(L"velta", &kObjectX), kPrevention, 0, nullptr, {}, &out),
            RPC_S_SERVER_UNAVAILABLE);
  ASSERT_EQ(RpcServerListen(0, 1234, true), RPC_S_OK);
  EXPECT_EQ(RpcServerListen(0, 1234, true), RPC_S_ALREADY_LISTENING);

  // A call is routed from its object to the object's type and on to the manager of that type.
  // kObjectX has kPreventionType and gets 0xA1, and kObjectY has kInjectionType and gets 0xB2.
  // kObjectZ has a type without a manager, which is a different error from a call with no object,
  // where the nil type is looked up and the interface counts as unknown.
  struct Case {
    const GUID* object;
    InterfaceId interface_id;
    RPC_STATUS status;
    std::uint8_t answer;
  } cases[] = {
      {&kObjectX, kPrevention, RPC_S_OK, 0xA1},
      {&kObjectY, kPrevention, RPC_S_OK, 0xB2},
      {&kObjectZ, kPrevention, RPC_S_UNSUPPORTED_TYPE, 0},
      {nullptr, kPrevention, RPC_S_UNKNOWN_IF, 0},  // no manager of the nil type
      {nullptr, kControl, RPC_S_OK, 0xC0},
      {&kObjectY, kControl, RPC_S_OK, 0xC0},  // the shell's server ignores objects
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object ? FormatGuidA(*c.object) : "nil");
    // Cleared so that the answer of an earlier case cannot pass for the answer of this one.
    out.clear();
    EXPECT_EQ(RpcCall(Bind(L"velta", c.object), c.interface_id, 0, nullptr, {}, &out), c.status);
    if (c.status == RPC_S_OK) {
      EXPECT_EQ(out, std::vector<std::uint8_t>{c.answer});
    }
  }

  // The endpoint map lists the objects with the interface.
  RPC_EP_INQ_HANDLE inquiry;
  // Matching by object leaves out the entries of kObjectX and kObjectZ, so exactly one element is
  // expected before RPC_X_NO_MORE_ENTRIES.
  ASSERT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_OBJ, nullptr, 0, &kObjectY, &inquiry),
            RPC_S_OK);
  InterfaceId listed;
  GUID object{};
  BindingHandle where;
  ASSERT_EQ(RpcMgmtEpEltInqNext(inquiry, &listed, &where, &object, nullptr), RPC_S_OK);
  EXPECT_EQ(listed, kPrevention);
  EXPECT_EQ(object, kObjectY);
  EXPECT_EQ(BindingEndpoint(where), L"velta");
  EXPECT_EQ(RpcMgmtEpEltInqNext(inquiry, &listed, nullptr, &object, nullptr),
            RPC_X_NO_MORE_ENTRIES);
  RpcMgmtEpEltInqDone(&inquiry);

  // Stopping the shell leaves the endpoint to the runtime.
  shell.Stop();
  // The status is "unknown interface" and not "unavailable": the runtime still answers at this
  // name, but kControl was registered with the shell's server only.
  EXPECT_EQ(RpcCall(Bind(L"velta"), kControl, 0, nullptr, {}, &out), RPC_S_UNKNOWN_IF);
  EXPECT_EQ(RpcCall(Bind(L"velta", &kObjectY), kPrevention, 0, nullptr, {}, &out), RPC_S_OK);

  // Unregistering one manager type leaves the other.
  EXPECT_EQ(RpcServerUnregisterIfEx(&kPrevention, &kPreventionType, false), RPC_S_OK);
  // The interface is still registered under kInjectionType, so the second attempt fails on the
  // manager type. For kControl below the runtime has no registration at all, and the error names
  // the interface instead.
  EXPECT_EQ(RpcServerUnregisterIfEx(&kPrevention, &kPreventionType, false), RPC_S_UNKNOWN_MGR_TYPE);
  // kObjectX keeps its type after the manager is gone, so it now ends up where kObjectZ did.
  EXPECT_EQ(RpcCall(Bind(L"velta", &kObjectX), kPrevention, 0, nullptr, {}, &out),
            RPC_S_UNSUPPORTED_TYPE);
  EXPECT_EQ(RpcCall(Bind(L"velta", &kObjectY), kPrevention, 0, nullptr, {}, &out), RPC_S_OK);
  EXPECT_EQ(RpcServerUnregisterIfEx(&kControl, nullptr, false), RPC_S_UNKNOWN_IF);

  // Stopping listening refuses later calls; the wait returns.
  EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
  EXPECT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_NOT_LISTENING);
  // No call is in progress any more, so the wait has nothing to wait for.
  EXPECT_EQ(RpcMgmtWaitServerListen(), RPC_S_OK);
  EXPECT_EQ(RpcCall(Bind(L"velta", &kObjectY), kPrevention, 0, nullptr, {}, &out),
            RPC_S_SERVER_UNAVAILABLE);
}

// The access list is reduced to the socket file's permission bits. Without a descriptor, or with
// access for everyone, the mode is 0666; with access for the system account alone it is 0600. The
// socket exists as soon as the endpoint is claimed, so the test never has to listen.
TEST_F(RuntimeTest, TheSocketModeFollowsTheSecurityDescriptor) {
  security::SecurityDescriptor owner_only;
  owner_only.dacl = std::vector<security::Ace>{
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, security::GENERIC_ALL, security::LocalSystemSid()}};
  security::SecurityDescriptor everyone;
  everyone.dacl = std::vector<security::Ace>{
      {security::ACCESS_ALLOWED_ACE_TYPE, 0, security::GENERIC_ALL, security::EveryoneSid()}};
  struct Case {
    const wchar_t* endpoint;
    const security::SecurityDescriptor* descriptor;
    mode_t mode;
  } cases[] = {{L"none", nullptr, 0666}, {L"owner", &owner_only, 0600}, {L"all", &everyone, 0666}};
  for (const auto& c : cases) {
    ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, c.endpoint, c.descriptor), RPC_S_OK);
    struct stat st {};
    ASSERT_EQ(::stat(wire::EndpointPath(c.endpoint).c_str(), &st), 0);
    // The mask drops the file-type bits that stat reports along with the permissions.
    EXPECT_EQ(st.st_mode & 0777, c.mode) << WideToUtf8(c.endpoint);
  }
}

// --------------------------------------------------------------------------
// Authentication, the security callback and impersonation.

class AuthTest : public RuntimeTest {
 protected:
  // Sets up an interface whose security callback admits only calls at privacy level, under one of
  // two authentication services. The callback and the registered service are separate gates: only
  // the WINNT service is registered below, so a Kerberos binding fails before the callback could
  // accept it.
  void SetUp() override {
    RuntimeTest::SetUp();
    RPC_IF_CALLBACK_FN callback = [this](const InterfaceId&, ServerCall* binding) -> RPC_STATUS {
      // Counted before the decision, so refused connections count too. Tests compare differences,
      // not totals.
      ++callbacks_;
      unsigned long level = 0, service = 0;
      // A binding without authentication makes the inquiry itself fail, which lands in the same
      // refusal as a level that is too low. The level has to match exactly.
      if (RpcBindingInqAuthClient(binding, nullptr, nullptr, &level, &service, nullptr) !=
              RPC_S_OK ||
          level != RPC_C_AUTHN_LEVEL_PKT_PRIVACY ||
          (service != RPC_C_AUTHN_WINNT && service != RPC_C_AUTHN_GSS_KERBEROS))
        return ERROR_ACCESS_DENIED;
      return RPC_S_OK;
    };
    // Registered under the nil manager type, so bindings without an object reach it.
    ASSERT_EQ(RpcServerRegisterIfEx(kControl, nullptr,
                                    Routines([this](const CallContext& call, const auto&,
                                                    auto* out) { return Routine(call, out); }),
                                    0, 1234, callback),
              RPC_S_OK);
    std::wstring principal;
    ASSERT_EQ(RpcServerInqDefaultPrincName(RPC_C_AUTHN_WINNT, &principal), RPC_S_OK);
    EXPECT_FALSE(principal.empty());
    ASSERT_EQ(RpcServerRegisterAuthInfo(principal.c_str(), RPC_C_AUTHN_WINNT), RPC_S_OK);
    Serve();
    // The server process owns this file, and mode 0600 shuts out other accounts. The routine opens
    // the same file under its Windows path, C:\secret.txt.
    secret_ = drive_c() / "secret.txt";
    std::ofstream(secret_) << "root only";
    ::chmod(secret_.c_str(), 0600);
  }

  // Procedure 0 reports the authentication; procedure 1 impersonates and
  // opens the root-only file; procedure 2 tells whether its thread impersonates.
  RPC_STATUS Routine(const CallContext& call, std::vector<std::uint8_t>* out) {
    // A count of zero proves that a refused call never got as far as the routine.
    ++routines_;
    Writer w;
    if (call.procedure == 0) {
      std::wstring caller, principal;
      unsigned long level = 0, service = 0;
      const RPC_STATUS status =
          RpcBindingInqAuthClient(call.binding, &caller, &principal, &level, &service, nullptr);
      // The test reads these fields back in the same order, so a change here has to be made in the
      // reading code as well.
      w.U32(status).WideString(caller).WideString(principal).U32(level).U32(service);
    } else if (call.procedure == 1) {
      // A null binding means the call that the current thread is running. From here on, file
      // access on this thread is checked against the caller's account.
      w.U32(RpcImpersonateClient(nullptr));
      HANDLE file = fs::CreateFileW(L"C:\\secret.txt", fs::GENERIC_READ, 0, nullptr,
                                    fs::OPEN_EXISTING, 0, nullptr);
      // Zero stands for a successful open. Together with the impersonation status this makes an
      // answer of exactly eight bytes, the size OpenSecretAs insists on.
      w.U32(file == INVALID_HANDLE_VALUE ? platform::GetLastError() : 0);
      if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
      // Left impersonating: the runtime reverts.
    } else {
      // This procedure never impersonates by itself, so a 1 could only come from a token that an
      // earlier call left on the thread.
      w.U8(security::IsImpersonating() ? 1 : 0);
    }
    *out = w.take();
    return RPC_S_OK;
  }

  // Atomic because runtime threads count while the test thread reads.
  std::atomic<int> callbacks_{0};
  std::atomic<int> routines_{0};
  std::filesystem::path secret_;
};

TEST_F(AuthTest, TheCallbackSeesTheBindingsAuthenticationAndRefusesWithAccessDenied) {
  std::vector<std::uint8_t> out;
  BindingHandle none = Bind(L"velta");
  // With no authentication information the callback's inquiry fails, and the callback's own code,
  // ERROR_ACCESS_DENIED, is what the client gets back.
  EXPECT_EQ(RpcCall(none, kControl, 0, nullptr, {}, &out), ERROR_ACCESS_DENIED);
  BindingHandle integrity = Bind(L"velta");
  // Integrity is the level just below privacy, so it checks that the callback's comparison is
  // strict.
  ASSERT_EQ(RpcBindingSetAuthInfoEx(integrity, nullptr, RPC_C_AUTHN_LEVEL_PKT_INTEGRITY,
                                    RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, nullptr),
            RPC_S_OK);
  EXPECT_EQ(RpcCall(integrity, kControl, 0, nullptr, {}, &out), ERROR_ACCESS_DENIED);
  EXPECT_EQ(routines_, 0);

  BindingHandle privacy = Bind(L"velta");
  RPC_SECURITY_QOS qos;
  qos.IdentityTracking = RPC_C_QOS_IDENTITY_DYNAMIC;
  qos.ImpersonationType = RPC_C_IMP_LEVEL_IMPERSONATE;
  ASSERT_EQ(RpcBindingSetAuthInfoEx(privacy, L"server", RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                    RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos),
            RPC_S_OK);
  // The two refusals above have already been counted, so the count is taken afresh here. The two
  // calls that follow run one after the other on one binding and share a connection, hence a
  // difference of 1.
  const int callbacks_before = callbacks_;
  ASSERT_EQ(RpcCall(privacy, kControl, 0, nullptr, {}, &out), RPC_S_OK);
  ASSERT_EQ(RpcCall(privacy, kControl, 0, nullptr, {}, &out), RPC_S_OK);
  EXPECT_EQ(callbacks_ - callbacks_before, 1);  // decided once for the connection
  Reader r(out);
  std::uint32_t status = 0, level = 0, service = 0;
  std::wstring caller, principal;
  // The && operators evaluate from left to right, which keeps the reads in the order the routine
  // wrote the fields.
  ASSERT_TRUE(r.U32(&status) && r.WideString(&caller) && r.WideString(&principal) &&
              r.U32(&level) && r.U32(&service));
  EXPECT_EQ(status, RPC_S_OK);
  EXPECT_EQ(caller, L"NT AUTHORITY\\SYSTEM");  // the tests run as root
  EXPECT_EQ(principal, L"server");
  EXPECT_EQ(level, RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
  EXPECT_EQ(service, RPC_C_AUTHN_WINNT);

  // A service the process did not register is refused at BIND.
  BindingHandle kerberos = Bind(L"velta");
  ASSERT_EQ(RpcBindingSetAuthInfoEx(kerberos, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                    RPC_C_AUTHN_GSS_KERBEROS, nullptr, RPC_C_AUTHZ_NONE, nullptr),
            RPC_S_OK);
  // The status is not ERROR_ACCESS_DENIED, which shows that the refusal came before the callback
  // was asked.
  EXPECT_EQ(RpcCall(kerberos, kControl, 0, nullptr, {}, &out), RPC_S_UNKNOWN_AUTHN_SERVICE);
}

TEST_F(AuthTest, CallsOutsideACallAndWithoutAuthenticationGetTheirCodes) {
  // A null binding asks about the call running on this thread, and the test's own thread runs
  // none.
  EXPECT_EQ(RpcBindingInqAuthClient(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcImpersonateClient(nullptr), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcRevertToSelf(), RPC_S_NO_CALL_ACTIVE);
  EXPECT_EQ(RpcServerTestCancel(nullptr), RPC_S_NO_CALL_ACTIVE);
  // Inside a call of a binding without authentication information.
  RPC_STATUS seen = 0;
  // Registered without a security callback, so that an unauthenticated call gets through to the
  // routine. The write to seen is finished before RpcCall returns, because the routine has to
  // return before its answer is sent.
  ASSERT_EQ(RpcServerRegisterIfEx(kPrevention, nullptr,
                                  Routines([&](const CallContext& call, const auto&, auto*) {
                                    seen = RpcBindingInqAuthClient(call.binding, nullptr, nullptr,
                                                                   nullptr, nullptr, nullptr);
                                    return RPC_S_OK;
                                  }),
                                  0, 1234, {}),
            RPC_S_OK);
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCall(Bind(L"velta"), kPrevention, 0, nullptr, {}, &out), RPC_S_OK);
  EXPECT_EQ(seen, RPC_S_BINDING_HAS_NO_AUTH);
}

// Runs one call of procedure 1 from a child process under `uid` and returns
// what the routine reported: impersonation status, then the open's error.
std::pair<std::uint32_t, std::uint32_t> OpenSecretAs(std::uint32_t uid) {
  // The pipe carries the routine's eight bytes from the child back to the test.
  int answer[2];
  EXPECT_EQ(::pipe(answer), 0);
  // The account is changed in a child because an ordinary account cannot change back to root,
  // while the test process has to stay root to go on serving.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(answer[0]);
    // The group goes first: once the user id is no longer 0, the process may not change its
    // groups. The exit codes tell the failing step apart: 2 for the account, 3 for the RPC call
    // and 4 for a short write. _exit keeps the child from running the test program's own cleanup.
    if (uid != 0 && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    BindingHandle binding;
    std::vector<std::uint8_t> out;
    if (RpcBindingFromStringBinding(L"ncalrpc:[velta]", &binding) != RPC_S_OK ||
        RpcBindingSetAuthInfoEx(binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT,
                                nullptr, RPC_C_AUTHZ_NONE, nullptr) != RPC_S_OK ||
        RpcCall(binding, kControl, 1, nullptr, {}, &out) != RPC_S_OK || out.size() != 8)
      ::_exit(3);
    ::_exit(::write(answer[1], out.data(), 8) == 8 ? 0 : 4);
  }
  ::close(answer[1]);
  // The parent has closed its copy of the write end, so a child that dies early ends this read
  // with 0 bytes instead of leaving it blocked.
  std::uint8_t bytes[8] = {};
  const ssize_t got = ::read(answer[0], bytes, 8);
  ::close(answer[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, 8);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // If the child failed, the bytes are still zero and would decode as {0, 0}, the same as a
  // successful open. The two expectations above are what reports that case.
  Reader r(bytes, 8);
  std::uint32_t impersonated = 0, opened = 0;
  r.U32(&impersonated);
  r.U32(&opened);
  return {impersonated, opened};
}

TEST_F(AuthTest, AnImpersonatingRoutineOpensFilesAsItsCallerAndNeverStaysImpersonating) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client under another account";
  // The other account must reach the endpoint's folder.
  for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);
  // The socket is open to every account (no security descriptor).
  EXPECT_EQ(OpenSecretAs(65534), (std::pair<std::uint32_t, std::uint32_t>{0, ERROR_ACCESS_DENIED}));
  // The same path opens for root, so the denial above comes from the caller's account and not from
  // a missing file.
  EXPECT_EQ(OpenSecretAs(0), (std::pair<std::uint32_t, std::uint32_t>{0, 0}));
  // No runtime thread keeps a caller's token: the threads that ran the
  // impersonating routines run the next calls.
  BindingHandle binding = Bind(L"velta");
  ASSERT_EQ(RpcBindingSetAuthInfoEx(binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                    RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, nullptr),
            RPC_S_OK);
  // Each round runs procedure 1, which returns while still impersonating, and then procedure 2,
  // which reports the state it finds on its thread.
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> out;
    ASSERT_EQ(RpcCall(binding, kControl, 1, nullptr, {}, &out), RPC_S_OK);
    ASSERT_EQ(RpcCall(binding, kControl, 2, nullptr, {}, &out), RPC_S_OK);
    EXPECT_EQ(out, std::vector<std::uint8_t>{0});
  }
  EXPECT_FALSE(security::IsImpersonating());
}

// --------------------------------------------------------------------------
// Context handles.

std::atomic<int> g_rundowns{0};
// The rundown receives only the object, with no way to reach a fixture, so the counter is global.
// It frees the value that a routine allocated with new.
void CountedRundown(void* object) {
  ++g_rundowns;
  delete static_cast<std::uint32_t*>(object);
}

// Serves an interface whose procedures make, read, close and hold context handles. Each context
// object is a heap-allocated number, and it is freed either by the rundown, which is counted, or
// by procedure 2, which is not.
class ContextTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // The counter outlives each fixture, so it starts again from zero here.
    g_rundowns = 0;
    ASSERT_EQ(RpcServerRegisterIfEx(kControl, nullptr,
                                    Routines([this](const CallContext& call, const auto& in,
                                                    auto* out) { return Routine(call, in, out); }),
                                    0, 1234, {}),
              RPC_S_OK);
    Serve();
  }

  // 0 makes a context holding the value sent; 1 answers the context's value
  // (0xFFFFFFFF for none), after meeting `meet_` callers when asked to; 2
  // closes it; 3 holds until released; 4 makes a context once its client is
  // gone.
  RPC_STATUS Routine(const CallContext& call, const std::vector<std::uint8_t>& in,
                     std::vector<std::uint8_t>* out) {
    Reader r(in);
    std::uint32_t value = 0;
    switch (call.procedure) {
      case 0:
        r.U32(&value);
        // From here the runtime is responsible for the object. Even when it refuses to keep the
        // context, the rundown frees the object, as the test of the limit shows.
        return RpcContextSet(call.binding, new std::uint32_t(value), CountedRundown);
      case 1: {
        // The number sent is how many callers must be inside this procedure together. With 3, the
        // first two wait until the third raises met_ to 3, so the three calls are certain to
        // overlap. With 0 nobody waits and met_ stays as it is.
        if (r.U32(&value) && value != 0) {
          std::unique_lock lock(mutex_);
          ++met_;
          cv_.notify_all();
          if (!cv_.wait_for(lock, 10s, [&] { return met_ >= value; })) return RPC_S_CALL_FAILED;
        }
        // An unknown or closed context arrives as a null object and is answered with 0xFFFFFFFF, a
        // value that no test stores.
        const auto* object = static_cast<const std::uint32_t*>(call.context_object);
        *out = Writer().U32(object ? *object : 0xFFFFFFFF).take();
        return RPC_S_OK;
      }
      case 2:
        // Setting a null context drops the handle without calling the rundown, so the object has
        // to be freed here. Otherwise nothing would free it.
        delete static_cast<std::uint32_t*>(call.context_object);
        return RpcContextSet(call.binding, nullptr, nullptr);
      case 4:
        // The call counts as cancelled once the runtime has noticed that the client is gone, so
        // the context below is made after the association has ended.
        if (!WaitUntil([&] { return RpcServerTestCancel(call.binding) == RPC_S_OK; }))
          return RPC_S_CALL_FAILED;
        return RpcContextSet(call.binding, new std::uint32_t(4), CountedRundown);
      default: {
        std::unique_lock lock(mutex_);
        // Publishes the running call so that the test can query its cancellation. The pointer is
        // of use only while the routine is held here. The wait below has no time limit, so a test
        // that calls this procedure has to set released_.
        holding_ = call.binding;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
        return RPC_S_OK;
      }
    }
  }

  // The handle is taken by value because RpcCallEx writes to the one it is given; the caller's
  // copy stays as it was. Sending 0 skips the meeting in procedure 1.
  std::uint32_t ValueOf(const BindingHandle& binding, ContextHandle context) {
    std::vector<std::uint8_t> out;
    EXPECT_EQ(RpcCallEx(binding, kControl, 1, &context, Writer().U32(0).take(), &out), RPC_S_OK);
    Reader r(out);
    std::uint32_t value = 0;
    r.U32(&value);
    return value;
  }

  ContextHandle Make(const BindingHandle& binding, std::uint32_t value) {
    // Starts out nil and is filled in by the call once the routine has set a context.
    ContextHandle context{};
    std::vector<std::uint8_t> out;
    EXPECT_EQ(RpcCallEx(binding, kControl, 0, &context, Writer().U32(value).take(), &out),
              RPC_S_OK);
    return context;
  }

  // Shared between the routines on runtime threads and the test. A change is announced through cv_
  // while the mutex is held, so a waiter cannot miss it.
  std::mutex mutex_;
  std::condition_variable cv_;
  std::uint32_t met_ = 0;
  ServerCall* holding_ = nullptr;
  bool released_ = false;
};

TEST_F(ContextTest, AContextIsFoundOnEveryConnectionOfItsBindingAndForgedBytesAreNull) {
  BindingHandle binding = Bind(L"velta");
  const ContextHandle context = Make(binding, 42);
  ASSERT_NE(context, ContextHandle{});
  EXPECT_EQ(ValueOf(binding, context), 42u);

  // Three calls at once take three connections of the association.
  std::vector<std::thread> callers;
  std::atomic<int> found{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      // Each thread needs its own copy because the call writes the handle back. Comparing it with
      // the original afterwards checks that a mere lookup leaves it unchanged.
      ContextHandle held = context;
      std::vector<std::uint8_t> out;
      if (RpcCallEx(binding, kControl, 1, &held, Writer().U32(3).take(), &out) == RPC_S_OK &&
          out == Writer().U32(42).take() && held == context)
        ++found;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(found, 3);

  // Bytes that name no context of this association reach the routine as null.
  ContextHandle forged = context;
  // Inverting every bit of one byte guarantees a different handle, whatever value the runtime
  // chose.
  forged[0] ^= 0xFF;
  EXPECT_EQ(ValueOf(binding, forged), 0xFFFFFFFFu);
  EXPECT_EQ(ValueOf(Bind(L"velta"), context), 0xFFFFFFFFu);  // another association
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  // These are the bytes of a live context, but they are sent under another association id.
  // RequestBody takes the call id, the procedure, the context handle and the input, in that order.
  peer.Send(wire::kRequest, RawPeer::RequestBody(1, 1, context, Writer().U32(0).take()));
  auto response = peer.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, Writer().U32(0xFFFFFFFF).take());
  EXPECT_EQ(response->context, ContextHandle{});

  // Closing it removes it without a rundown.
  ContextHandle closing = context;
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCallEx(binding, kControl, 2, &closing, {}, &out), RPC_S_OK);
  EXPECT_EQ(closing, ContextHandle{});
  // The old bytes still exist on the client's side, but they no longer name anything on the
  // server.
  EXPECT_EQ(ValueOf(binding, context), 0xFFFFFFFFu);
  // Freeing the binding gives up its association. The only context was closed before, so there is
  // nothing left to run down.
  RpcBindingFree(&binding);
  EXPECT_EQ(g_rundowns, 0);
}

TEST_F(ContextTest, KillingTheClientProcessRunsItsRundownOnce) {
  // The child writes a byte once its context exists, so the kill cannot come too early. If the
  // child fails before that, the read below returns 0 and the assertion stops the test.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    BindingHandle binding;
    ContextHandle context{};
    std::vector<std::uint8_t> out;
    if (RpcBindingFromStringBinding(L"ncalrpc:[velta]", &binding) != RPC_S_OK ||
        RpcCallEx(binding, kControl, 0, &context, Writer().U32(7).take(), &out) != RPC_S_OK)
      ::_exit(3);
    // After this the child only sleeps, which keeps its connection and its context alive until the
    // signal. SIGKILL leaves it no chance to close anything itself.
    [[maybe_unused]] ssize_t n = ::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(g_rundowns, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Waits for at least one and not for exactly one, so that a second rundown is reported by the
  // comparison below instead of by a time-out here.
  EXPECT_TRUE(WaitUntil([] { return g_rundowns >= 1; }));
  // Once only, and only that one.
  BindingHandle other = Bind(L"velta");
  // This context belongs to a live association, so it must not add to the count.
  Make(other, 8);
  EXPECT_EQ(g_rundowns, 1);
}

TEST_F(ContextTest, ARundownWaitsForTheCallUsingItsContext) {
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  peer.Send(wire::kRequest, RawPeer::RequestBody(1, 0, {}, Writer().U32(5).take()));
  auto made = peer.ReadResponse();
  ASSERT_TRUE(made && made->status == RPC_S_OK);
  ASSERT_NE(made->context, ContextHandle{});
  // Procedure 3 is now using the context, which is what has to hold back the rundown.
  peer.Send(wire::kRequest, RawPeer::RequestBody(2, 3, made->context));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return holding_ != nullptr; }));
  }
  ::shutdown(peer.fd(), SHUT_RDWR);  // the association ends while the call runs
  // The runtime has seen the end once the call is cancelled.
  EXPECT_TRUE(WaitUntil([&] { return RpcServerTestCancel(holding_) == RPC_S_OK; }));
  // The association has ended, but the object is still in the routine's hands, so running it down
  // now would free it under a running call.
  EXPECT_EQ(g_rundowns, 0);
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // The rundown follows once the routine has returned and nobody uses the object any more.
  EXPECT_TRUE(WaitUntil([] { return g_rundowns == 1; }));
}

TEST_F(ContextTest, AContextMadeAfterTheClientLeftRunsDown) {
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  peer.Send(wire::kRequest, RawPeer::RequestBody(1, 4, {}));
  // The association ends (its contexts run down) before the routine makes
  // its context; that context must not outlive it unseen.
  ::shutdown(peer.fd(), SHUT_RDWR);
  EXPECT_TRUE(WaitUntil([] { return g_rundowns == 1; }));
}

// The thread that runs a synchronous routine is its connection's reader; a
// CANCEL and the next call that come meanwhile are still read and served at
// once, and the connection serves on after both calls.
TEST_F(ContextTest, FramesArrivingWhileASynchronousRoutineRunsAreReadAtOnce) {
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  // Call 1 stays inside procedure 3 until released_ is set, which keeps the connection's reader
  // thread busy for the frames that follow.
  peer.Send(wire::kRequest, RawPeer::RequestBody(1, 3, {}));
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return holding_ != nullptr; }));
  }
  // A CANCEL frame carries nothing but the id of the call it is meant for.
  peer.Send(wire::kCancel, Writer().U32(1).take());
  EXPECT_TRUE(WaitUntil([&] { return RpcServerTestCancel(holding_) == RPC_S_OK; }));
  peer.Send(wire::kRequest, RawPeer::RequestBody(2, 1, {}, Writer().U32(0).take()));
  // Call 1 is still held at this point, so an answer to call 2 proves that requests on one
  // connection do not wait for each other.
  auto second = peer.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->call_id, 2u);
  EXPECT_EQ(second->status, RPC_S_OK);
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  auto first = peer.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->call_id, 1u);
  // New call ids, because the connection has to go on accepting ordinary requests after the
  // overlap.
  for (std::uint32_t id = 3; id < 6; ++id) {
    peer.Send(wire::kRequest, RawPeer::RequestBody(id, 1, {}, Writer().U32(0).take()));
    auto next = peer.ReadResponse();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->call_id, id);
    EXPECT_EQ(next->status, RPC_S_OK);
  }
}

TEST_F(ContextTest, AnAssociationHoldsAtMostItsLimitOfContexts) {
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  // Every request makes one more context, and reading each answer before the next request means
  // the count is exact when the limit is reached.
  for (std::uint32_t i = 1; i <= kMaxContextsPerAssociation; ++i) {
    peer.Send(wire::kRequest, RawPeer::RequestBody(i, 0, {}, Writer().U32(i).take()));
    auto response = peer.ReadResponse();
    ASSERT_TRUE(response && response->status == RPC_S_OK) << i;
  }
  peer.Send(wire::kRequest, RawPeer::RequestBody(5000, 0, {}, Writer().U32(1).take()));
  auto refused = peer.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, RPC_S_OUT_OF_RESOURCES);
  EXPECT_EQ(refused->context, ContextHandle{});
  EXPECT_EQ(g_rundowns, 1);  // the refused object was freed
  ::shutdown(peer.fd(), SHUT_RDWR);
  // The one refused object and the 4096 that were kept give 4097. The literal fixes the value of
  // the limit, so a change to kMaxContextsPerAssociation has to be followed here.
  EXPECT_TRUE(WaitUntil([] { return g_rundowns == 1 + 4096; }));
}

// --------------------------------------------------------------------------
// Asynchronous calls, cancel and limits.

class AsyncServerTest : public RuntimeTest {
 protected:
  // Registers an interface whose routine only stores the call and returns. The call then stays in
  // progress until a test completes or aborts it, or until its connection or its interface goes.
  void SetUp() override {
    RuntimeTest::SetUp();
    RPC_MGR_EPV epv;
    // Each call is kept under the number it carries (0 for none).
    epv.async_routines = [this](const CallContext&, const auto& in, ServerAsyncCall async) {
      // With an empty input the read fails and the key stays 0. Calls that share a key replace
      // each other in the map, so tests with several calls number them.
      std::uint32_t key = 0;
      Reader(in).U32(&key);
      std::lock_guard lock(mutex_);
      calls_[key] = std::move(async);
      cv_.notify_all();
    };
    // 1234 is the number of calls that may be in progress at once, and one of the tests fills it
    // completely. The manager sits under a type, so clients have to name kObjectY to reach it.
    ASSERT_EQ(RpcServerRegisterIf3(kPrevention, &kInjectionType, epv, 0, 1234, 1 << 20, {}),
              RPC_S_OK);
    ASSERT_EQ(RpcObjectSetType(kObjectY, &kInjectionType), RPC_S_OK);
    Serve();
  }
  // Waits until the runtime has delivered the call with this key, and returns null after ten
  // seconds without it. The call stays in the map, so it can be fetched again after it has been
  // completed.
  ServerAsyncCall Call(std::uint32_t key) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return calls_.contains(key); }));
    return calls_.contains(key) ? calls_[key] : nullptr;
  }
  // Counts calls ever delivered and not cleared, including those already completed.
  std::size_t Kept() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::uint32_t, ServerAsyncCall> calls_;
};

TEST_F(AsyncServerTest, TheRoutineSeesTheCancelAndCompletesFromAnotherThread) {
  BindingHandle binding = Bind(L"velta", &kObjectY);
  // An auto-reset event that starts unsignalled; the runtime signals it when the call is done.
  HANDLE event = threading::CreateEvent(false, false);
  RPC_ASYNC_STATE state;
  ASSERT_EQ(RpcAsyncInitializeHandle(&state), RPC_S_OK);
  state.Event = event;
  ASSERT_EQ(RpcAsyncCallStart(&state, binding, kPrevention, 0, nullptr, {}), RPC_S_OK);
  ServerAsyncCall call = Call(0);
  ASSERT_TRUE(call);
  EXPECT_EQ(RpcServerTestCancel(call.get()), RPC_S_CALL_IN_PROGRESS);
  // The thread holds its own copy of the call and completes it only after it has seen the cancel,
  // so the answer that arrives below proves that the cancel got to the server.
  std::thread completer([call] {
    while (RpcServerTestCancel(call.get()) == RPC_S_CALL_IN_PROGRESS)
      std::this_thread::sleep_for(1ms);
    RpcAsyncCompleteCall(call, {0x02, 0, 0, 0});
  });
  // With false the client does not abandon the call but waits for the server's answer. That is why
  // the completion below still succeeds and delivers the bytes.
  ASSERT_EQ(RpcAsyncCancelCall(&state, false), RPC_S_OK);
  ASSERT_EQ(threading::WaitForSingleObject(event, 10'000), threading::WAIT_OBJECT_0);
  completer.join();
  std::vector<std::uint8_t> out;
  // Given the client's state, this overload collects the answer. The one used below takes the
  // server's call and sends an answer, which works only once per call.
  EXPECT_EQ(RpcAsyncCompleteCall(&state, &out), RPC_S_OK);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0x02, 0, 0, 0}));
  EXPECT_EQ(RpcAsyncCompleteCall(call, {}), RPC_S_INVALID_ASYNC_CALL);
  EXPECT_EQ(RpcAsyncAbortCall(call, RPC_S_CALL_FAILED), RPC_S_INVALID_ASYNC_CALL);
  CloseHandle(event);
}

TEST_F(AsyncServerTest, ResponsesLeaveInCompletionOrderAndTheLimitRefusesOneMore) {
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kPrevention, kObjectY, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  // Each request carries its own id as the key, so Call(n) later returns the server's side of call
  // n.
  for (std::uint32_t id = 1; id <= 1235; ++id)
    peer.Send(wire::kRequest, RawPeer::RequestBody(id, 0, {}, Writer().U32(id).take()));
  // Call 1235 finds 1234 calls of the interface in progress.
  auto busy = peer.ReadResponse();
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->call_id, 1235u);
  EXPECT_EQ(busy->status, RPC_S_SERVER_TOO_BUSY);
  // The refusal can be read before the last accepted call has been stored, so the number is waited
  // for.
  ASSERT_TRUE(WaitUntil([&] { return Kept() == 1234; }));
  // Completed out of order, answered in that order.
  EXPECT_EQ(RpcAsyncAbortCall(Call(2), 0x80010010), RPC_S_OK);
  EXPECT_EQ(RpcAsyncCompleteCall(Call(1), {7}), RPC_S_OK);
  // Call 2 was aborted before call 1 was completed, so its answer comes first. The code given to
  // the abort reaches the client unchanged.
  auto second = peer.ReadResponse();
  auto first = peer.ReadResponse();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(second->call_id, 2u);
  EXPECT_EQ(second->status, 0x80010010u);
  EXPECT_EQ(first->call_id, 1u);
  EXPECT_EQ(first->result, std::vector<std::uint8_t>{7});
  // A call nobody completes is aborted when the interface goes.
  // (The unregistering thread writes the answers this one reads.)
  std::thread unregister(
      [] { EXPECT_EQ(RpcServerUnregisterIfEx(&kPrevention, nullptr, false), RPC_S_OK); });
  int aborted = 0;
  // Of the 1234 accepted calls, two were answered above, which leaves 1232 to be aborted by the
  // unregistering.
  for (int i = 0; i < 1232; ++i) {
    auto response = peer.ReadResponse();
    if (response && response->status == RPC_S_CALL_FAILED) ++aborted;
  }
  unregister.join();
  EXPECT_EQ(aborted, 1232);
  // The test still holds this call, but its answer has already been sent by the abort, so a late
  // completion is turned away.
  EXPECT_EQ(RpcAsyncCompleteCall(Call(1234), {}), RPC_S_INVALID_ASYNC_CALL);
}

TEST_F(AsyncServerTest, ADroppedConnectionCancelsItsCalls) {
  {
    RawPeer peer(L"velta");
    peer.Send(wire::kBind, RawPeer::BindBody(kPrevention, kObjectY, kAssociation, 0, 0));
    ASSERT_EQ(peer.Read()->type, wire::kBindAck);
    peer.Send(wire::kRequest, RawPeer::RequestBody(1, 0, {}));
    // Waits for delivery before the peer is destroyed at the end of this scope; otherwise the
    // connection could drop before any call had started.
    ASSERT_TRUE(Call(0));
  }
  ServerAsyncCall call = Call(0);
  EXPECT_TRUE(WaitUntil([&] { return RpcServerTestCancel(call.get()) == RPC_S_OK; }));
  EXPECT_EQ(RpcAsyncCompleteCall(call, {}), RPC_S_INVALID_ASYNC_CALL);
}

TEST_F(AsyncServerTest, ACallUnderTheIdOfOneInProgressEndsItsConnectionAndCountsNothing) {
  const InterfaceId unknown{Uuid(L"0b5a3c1e-2f4d-4e6a-9b8c-7d6e5f4a3b2c"), 1, 0};
  struct Case {
    const char* name;
    bool rebind_unknown;  // the second call would be refused, too
  } cases[] = {{"a call that would run", false}, {"a call that would be refused", true}};
  // Both calls of a round use id 7 on the wire, so the key in the input tells them apart: 1 and
  // 101 in the first round, 2 and 102 in the second.
  std::uint32_t key = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(L"velta");
    peer.Send(wire::kBind, RawPeer::BindBody(kPrevention, kObjectY, kAssociation, 0, 0));
    ASSERT_EQ(peer.Read()->type, wire::kBindAck);
    peer.Send(wire::kRequest, RawPeer::RequestBody(7, 0, {}, Writer().U32(key).take()));
    ServerAsyncCall first = Call(key);
    ASSERT_TRUE(first);
    if (c.rebind_unknown) {
      // The refused BIND leaves the connection open but without an interface that could serve the
      // next request. The duplicate id has to end the connection in this case as well.
      peer.Send(wire::kBind, RawPeer::BindBody(unknown, GUID_NULL, kAssociation, 0, 0));
      ASSERT_EQ(peer.Read()->type, wire::kBindNak);
    }
    peer.Send(wire::kRequest, RawPeer::RequestBody(7, 0, {}, Writer().U32(key + 100).take()));
    EXPECT_TRUE(peer.ClosedByServer());
    // The first call went with its connection; the second never ran.
    EXPECT_TRUE(WaitUntil([&] { return RpcServerTestCancel(first.get()) == RPC_S_OK; }));
    EXPECT_EQ(RpcAsyncCompleteCall(first, {}), RPC_S_INVALID_ASYNC_CALL);
    // One stored call per round. Had the second request run, its key would have added another
    // entry.
    EXPECT_EQ(Kept(), static_cast<std::size_t>(key));
    ++key;
  }
  {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }
  // No call stays counted: the wait for the calls of a stopped server ends.
  ASSERT_EQ(RpcMgmtStopServerListening(nullptr), RPC_S_OK);
  // (A waiter that never returns is left behind, so that the test fails instead of hanging.)
  auto result = std::make_shared<std::promise<RPC_STATUS>>();
  auto waited = result->get_future();
  std::thread([result] { result->set_value(RpcMgmtWaitServerListen()); }).detach();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), RPC_S_OK);
}

// --------------------------------------------------------------------------
// Out pipes.

TEST_F(RuntimeTest, PushedChunksReachTheClientWithTheirBoundaries) {
  ASSERT_EQ(RpcServerRegisterIfEx(
                kControl, nullptr, Routines([](const CallContext& call, const auto&, auto* out) {
                  std::vector<std::uint64_t> ids(128);
                  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = i;
                  // Each push starts again at the first id, so every chunk counts up from 0. The
                  // last one is empty and has to arrive as a chunk of its own.
                  for (std::uint32_t count : {1u, 128u, 128u, 44u, 0u}) {
                    if (RpcPipePush(call.binding, ids.data(), count, 8) != RPC_S_OK)
                      return RPC_S_CALL_FAILED;
                  }
                  // A chunk over the limit is refused.
                  std::vector<std::uint8_t> big(kMaxChunkBytes + 1);
                  *out = Writer().U32(RpcPipePush(call.binding, big.data(), big.size(), 1)).take();
                  return RPC_S_OK;
                }),
                0, 1234, {}),
            RPC_S_OK);
  Serve();
  std::vector<std::uint32_t> chunks;
  bool ordered = true;
  OutPipe pipe;
  pipe.element_size = 8;
  pipe.push = [&](const std::uint8_t* elements, std::uint32_t count) {
    chunks.push_back(count);
    // Looks at the lowest byte of each eight-byte element, which is enough because the ids stop at
    // 127.
    for (std::uint32_t i = 0; i < count; ++i) ordered = ordered && elements[i * 8] == i;
  };
  ContextHandle none{};
  std::vector<std::uint8_t> out;
  ASSERT_EQ(RpcCallEx(Bind(L"velta"), kControl, 38, &none, {}, &out, &pipe), RPC_S_OK);
  // Five chunks and no sixth: the push that was refused sent nothing to the client.
  EXPECT_EQ(chunks, (std::vector<std::uint32_t>{1, 128, 128, 44, 0}));
  EXPECT_TRUE(ordered);
  EXPECT_EQ(out, Writer().U32(ERROR_INVALID_PARAMETER).take());
}

// --------------------------------------------------------------------------
// Frames from a peer that does not play by the rules.

TEST_F(RuntimeTest, MalformedFramesEndOnlyTheirConnection) {
  ASSERT_EQ(RpcServerRegisterIfEx(kControl, nullptr, Answering(1), 0, 1234, {}), RPC_S_OK);
  Serve();
  // This peer binds first and stays connected throughout. It uses the same association id as the
  // misbehaving ones, so its final call shows that only their connections were closed, not the
  // association they share.
  RawPeer bystander(L"velta");
  bystander.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(bystander.Read()->type, wire::kBindAck);

  auto bind = RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0);
  auto truncated_bind = bind;
  truncated_bind.resize(40);
  ContextHandle other_association = kAssociation;
  other_association[0] = 99;
  // The frames of a case are sent in order, and only the last one is malformed. Where a case
  // begins with a valid BIND, that gets the connection past the handshake first.
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::vector<std::uint8_t>>> frames;
  } cases[] = {
      {"truncated bind", {{wire::kBind, truncated_bind}}},
      {"level above 6",
       {{wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 10, 7)}}},
      {"service without level",
       {{wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 10, 0)}}},
      {"principal too long",
       {{wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 10, 6,
                                        std::wstring(kMaxPrincipalName + 1, L'x'))}}},
      {"another association later",
       {{wire::kBind, bind},
        {wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, other_association, 0, 0)}}},
      {"truncated request", {{wire::kBind, bind}, {wire::kRequest, {1, 0, 0, 0, 0}}}},
      {"truncated cancel", {{wire::kBind, bind}, {wire::kCancel, {1, 0}}}},
      {"unknown frame", {{0x7F, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer peer(L"velta");
    for (const auto& [type, body] : c.frames) peer.Send(type, body);
    std::optional<wire::Frame> answer;
    // Skips the acknowledgements of the valid BINDs. After those the server has to close without
    // sending anything, not even a refusal.
    while ((answer = peer.Read()) && answer->type == wire::kBindAck) {
    }
    EXPECT_FALSE(answer.has_value());
  }
  // A frame cut short by the peer's end, too.
  {
    RawPeer peer(L"velta");
    // The frame announces 200 bytes after its length field, of which only the type and three more
    // follow. Only the sending side is shut down, so the peer can still see the server close.
    peer.SendBytes({200, 0, 0, 0, wire::kBind, 1, 2, 3});
    ::shutdown(peer.fd(), SHUT_WR);
    EXPECT_TRUE(peer.ClosedByServer());
  }
  bystander.Send(wire::kRequest, RawPeer::RequestBody(1, 0, {}));
  auto response = bystander.ReadResponse();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result, std::vector<std::uint8_t>{1});
}

TEST_F(RuntimeTest, AClientThatStopsReadingLosesItsConnectionAndItsContexts) {
  // Lowered so that the server gives up on a blocked write quickly enough for WaitUntil. The
  // fixture's teardown puts it back.
  testing::SetResponseWriteTimeout(200);
  g_rundowns = 0;
  ASSERT_EQ(RpcServerRegisterIfEx(
                kControl, nullptr, Routines([](const CallContext& call, const auto&, auto* out) {
                  if (call.procedure == 0)
                    return RpcContextSet(call.binding, new std::uint32_t(1), CountedRundown);
                  // Each answer is 1 MiB, so four unread ones make the server's writes wait for
                  // the peer.
                  out->assign(1 << 20, 0x55);
                  return RPC_S_OK;
                }),
                0, 1234, {}),
            RPC_S_OK);
  Serve();
  RawPeer peer(L"velta");
  peer.Send(wire::kBind, RawPeer::BindBody(kControl, GUID_NULL, kAssociation, 0, 0));
  ASSERT_EQ(peer.Read()->type, wire::kBindAck);
  peer.Send(wire::kRequest, RawPeer::RequestBody(1, 0, {}));
  ASSERT_TRUE(peer.ReadResponse());
  // Megabyte answers the peer never reads.
  for (std::uint32_t id = 2; id < 6; ++id)
    peer.Send(wire::kRequest, RawPeer::RequestBody(id, 1, {}));
  // The peer still has its socket open, so the rundown of its context shows that the server ended
  // the connection by itself.
  EXPECT_TRUE(WaitUntil([] { return g_rundowns == 1; }));
  // Others are served meanwhile.
  std::vector<std::uint8_t> out;
  ContextHandle context{};
  EXPECT_EQ(RpcCallEx(Bind(L"velta"), kControl, 0, &context, {}, &out), RPC_S_OK);
}

// A reader that lingers waits in one read bounded by the socket's receive
// time-out; what that read takes is the next ReadAvailable's.
TEST(FrameReaderTest, AwaitWaitsWithinTheReceiveTimeOutAndLeavesTheFramesToTheNextRead) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // A receive time-out of 20 milliseconds, given as 0 seconds and 20000 microseconds. It is set on
  // the socket, and Await relies on it to come back when nothing arrives.
  const timeval timeout{0, 20 * 1000};
  ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout)), 0);
  wire::FrameReader reader;
  wire::Frame frame;
  const std::vector<std::uint8_t> first(100, 0x11), second(20000, 0x22);

  EXPECT_FALSE(reader.Await(fds[0]));  // nothing came within the time-out
  EXPECT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_IO_PENDING);

  // Two frames at once, the second larger than the reader's buffer.
  ASSERT_EQ(wire::WriteFrame(fds[1], wire::kRequest, first), ERROR_SUCCESS);
  ASSERT_EQ(wire::WriteFrame(fds[1], wire::kChunk, second), ERROR_SUCCESS);
  // Await only takes bytes in; it does not hand out a frame. Both frames are then returned one by
  // one by ReadAvailable, in the order they were sent.
  EXPECT_TRUE(reader.Await(fds[0]));
  EXPECT_TRUE(reader.Buffered());
  ASSERT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_SUCCESS);
  EXPECT_EQ(frame.type, wire::kRequest);
  EXPECT_EQ(frame.body, first);
  ASSERT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_SUCCESS);
  EXPECT_EQ(frame.type, wire::kChunk);
  EXPECT_EQ(frame.body, second);
  // Each frame has five bytes in front of its body, four for the length and one for the type, so
  // the total is 10 + 100 + 20000 = 20110.
  EXPECT_EQ(reader.Received(), 2 * 5 + first.size() + second.size());

  // Half a frame: a wait then is for its rest, not over at once for what
  // is held (a lingering reader would spin).
  std::uint8_t whole[5 + 3] = {4, 0, 0, 0, wire::kRequest, 1, 2, 3};
  ASSERT_EQ(::send(fds[1], whole, 6, 0), 6);
  EXPECT_TRUE(reader.Await(fds[0]));
  EXPECT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_IO_PENDING);
  EXPECT_TRUE(reader.InFrame());
  // The reader already holds part of a frame, but nothing new comes within the time-out, so the
  // answer is false.
  EXPECT_FALSE(reader.Await(fds[0]));
  ASSERT_EQ(::send(fds[1], whole + 6, 2, 0), 2);
  EXPECT_TRUE(reader.Await(fds[0]));
  ASSERT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_SUCCESS);
  EXPECT_EQ(frame.body, (std::vector<std::uint8_t>{1, 2, 3}));

  // The peer's close ends the wait and is the next read's to report.
  ::close(fds[1]);
  // The end of the stream counts as something to read, so the wait returns true and the reader
  // does not sit out the time-out.
  EXPECT_TRUE(reader.Await(fds[0]));
  EXPECT_EQ(reader.ReadAvailable(fds[0], &frame, wire::kMaxFrame), ERROR_BROKEN_PIPE);
  ::close(fds[0]);
}

}  // namespace
}  // namespace platform::rpc
