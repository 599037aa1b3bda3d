// Where each account's endpoints live, and that no account can stand in for
// another's endpoint: another account (uid 65534) plays the impostor from a
// forked child, with plain system calls, as an attacker would.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "platform/base/testing/host_root_test.h"
#include "platform/base/text.h"
#include "platform/rpc/endpoint_map.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/rpc.h"
#include "platform/rpc/server.h"
#include "platform/security/sid.h"

// A namespace of its own: the test files build as one unit.
namespace platform::rpc::endpoint_folder_test {
namespace {

constexpr std::uint32_t kOtherUid = 65534;
const InterfaceId kEcho{*ParseGuid(std::wstring_view(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA")), 1,
                        0};
const InterfaceId kPlanted{*ParseGuid(std::wstring_view(L"11111111-2222-3333-4444-555555555555")),
                           1, 0};

RPC_STATUS Echo(const CallContext& call, const std::vector<std::uint8_t>&,
                std::vector<std::uint8_t>* out) {
  *out = Writer().U32(call.caller.uid).take();
  return RPC_S_OK;
}

// 0 when the call worked, else its errno.
int Step(bool ok) {
  return ok ? 0 : errno;
}

// A listening socket at `path`, or -1.
int Listen(const std::filesystem::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An endpoint's file as a server writes it, for the map to list.
bool WriteEndpointFile(const std::filesystem::path& socket, const InterfaceId& id) {
  const std::string text = "pid=" + std::to_string(::getpid()) +
                           "\nendpoint=" + socket.filename().string() +
                           "\ninterface=" + FormatGuidA(id.uuid) + " 1.0\n";
  const int fd = ::open((socket.string() + ".info").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Bytes a listener's clients sent: -1 when none connected, else the bytes
// read from the first until it closed.
int BytesFromFirstClient(int listener) {
  const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return -1;
  char buffer[256];
  int total = 0;
  ssize_t n;
  while ((n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
    total += static_cast<int>(n);
  ::close(client);
  return total;
}

// A child running as kOtherUid: `setup` does its steps and leaves listeners,
// the parent checks what clients reach, then `report` looks at the listeners.
// Results travel as an array of ints.
class OtherAccount {
 public:
  static constexpr int kResults = 16;
  using Results = std::array<int, kResults>;

  OtherAccount(std::function<void(Results*)> setup, std::function<void(Results*)> report) {
    EXPECT_EQ(::pipe(to_parent_), 0);
    EXPECT_EQ(::pipe(to_child_), 0);
    child_ = ::fork();
    if (child_ == 0) {
      Results results;
      results.fill(-2);
      if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
          ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
        ::_exit(2);
      setup(&results);
      if (::write(to_parent_[1], &results, sizeof results) != sizeof results) ::_exit(3);
      char go = 0;
      if (::read(to_child_[0], &go, 1) != 1) ::_exit(4);
      report(&results);
      ::_exit(::write(to_parent_[1], &results, sizeof results) == sizeof results ? 0 : 5);
    }
    EXPECT_EQ(::read(to_parent_[0], &set_up_, sizeof set_up_),
              static_cast<ssize_t>(sizeof set_up_));
  }
  ~OtherAccount() {
    for (int fd : {to_parent_[0], to_parent_[1], to_child_[0], to_child_[1]}) ::close(fd);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }

  const Results& set_up() const { return set_up_; }
  Results Report() {
    char go = 1;
    EXPECT_EQ(::write(to_child_[1], &go, 1), 1);
    Results reported{};
    EXPECT_EQ(::read(to_parent_[0], &reported, sizeof reported),
              static_cast<ssize_t>(sizeof reported));
    int status = 0;
    EXPECT_EQ(::waitpid(child_, &status, 0), child_);
    child_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return reported;
  }

 private:
  int to_parent_[2] = {-1, -1};
  int to_child_[2] = {-1, -1};
  pid_t child_ = -1;
  Results set_up_{};
};

class EndpointFolderTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    // Other accounts reach the run folder, as hostctl leaves a host root.
    for (const auto& folder : {host_root(), host_root() / "run"}) {
      std::filesystem::create_directories(folder);
      ::chmod(folder.c_str(), 0711);
    }
  }
  void TearDown() override {
    testing::ResetRuntime();
    HostRootTest::TearDown();
  }
  std::filesystem::path system_folder() const { return host_root() / "run" / "rpc"; }
  std::filesystem::path accounts_folder() const { return host_root() / "run" / "rpc-users"; }

  // A binding to the endpoint; with `server` set, one that names the
  // server's account as the product's callers do.
  static BindingHandle Bind(const wchar_t* endpoint, const security::Sid* server = nullptr) {
    BindingHandle binding;
    EXPECT_EQ(RpcBindingFromStringBinding(std::wstring(L"ncalrpc:[") + endpoint + L"]", &binding),
              RPC_S_OK);
    RPC_SECURITY_QOS qos;
    qos.Version = server ? 3 : 1;
    qos.IdentityTracking = RPC_C_QOS_IDENTITY_DYNAMIC;
    qos.ImpersonationType = RPC_C_IMP_LEVEL_IMPERSONATE;
    qos.Sid = server;
    EXPECT_EQ(RpcBindingSetAuthInfoEx(binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos),
              RPC_S_OK);
    return binding;
  }
};

enum Slot {
  kPlantInRoots,
  kRemoveRoots,
  kMakeOwn,
  kListAccounts,
  kServeVelta,
  kServeEcho,
  kSquatRoots,
  kServeInSquat,
  kVeltaBytes,
  kEchoBytes,
  kSquatBytes
};

TEST_F(EndpointFolderTest, NoOtherAccountCanServeARootEndpointsName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  Server server(L"echo");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  struct stat st {};
  ASSERT_EQ(::lstat(system_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat(accounts_folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01733u);
  EXPECT_EQ(st.st_uid, 0u);

  // The impostor: "velta" while root's service is down, "echo" beside root's,
  // and "velta" again in a folder named for root.
  const auto own = accounts_folder() / std::to_string(kOtherUid);
  const auto squat = accounts_folder() / "0";
  int velta = -1, echo = -1, squatted = -1;
  OtherAccount other(
      [&](OtherAccount::Results* r) {
        auto& at = *r;
        at[kPlantInRoots] =
            Step(::open((system_folder() / "velta").c_str(), O_WRONLY | O_CREAT, 0600) >= 0);
        at[kRemoveRoots] = Step(::unlink((system_folder() / "echo").c_str()) == 0);
        at[kMakeOwn] = Step(::mkdir(own.c_str(), 0700) == 0);
        DIR* listing = ::opendir(accounts_folder().c_str());
        at[kListAccounts] = Step(listing != nullptr);
        if (listing) ::closedir(listing);
        velta = Listen(own / "velta");
        at[kServeVelta] = Step(velta >= 0 && WriteEndpointFile(own / "velta", kPlanted));
        echo = Listen(own / "echo");
        at[kServeEcho] = Step(echo >= 0 && WriteEndpointFile(own / "echo", kPlanted));
        at[kSquatRoots] = Step(::mkdir(squat.c_str(), 0700) == 0);
        squatted = Listen(squat / "velta");
        at[kServeInSquat] = Step(squatted >= 0 && WriteEndpointFile(squat / "velta", kPlanted));
      },
      [&](OtherAccount::Results* r) {
        (*r)[kVeltaBytes] = BytesFromFirstClient(velta);
        (*r)[kEchoBytes] = BytesFromFirstClient(echo);
        (*r)[kSquatBytes] = BytesFromFirstClient(squatted);
      });
  const auto& steps = other.set_up();
  EXPECT_EQ(steps[kPlantInRoots], EACCES);
  EXPECT_EQ(steps[kRemoveRoots], EACCES);
  EXPECT_EQ(steps[kMakeOwn], 0);
  EXPECT_EQ(steps[kListAccounts], EACCES);
  EXPECT_EQ(steps[kServeVelta], 0);
  EXPECT_EQ(steps[kServeEcho], 0);
  EXPECT_EQ(steps[kSquatRoots], 0);
  EXPECT_EQ(steps[kServeInSquat], 0);

  // Clients of root's services, as the console utility binds and as one that
  // names LocalSystem: none reaches the impostor.
  const security::Sid system = security::LocalSystemSid();
  std::vector<std::uint8_t> out;
  for (const security::Sid* named : {static_cast<const security::Sid*>(nullptr), &system}) {
    EXPECT_EQ(RpcCall(Bind(L"velta", named), kEcho, 0, nullptr, {}, &out),
              RPC_S_SERVER_UNAVAILABLE);
    ASSERT_EQ(RpcCall(Bind(L"echo", named), kEcho, 0, nullptr, {}, &out), RPC_S_OK);
    EXPECT_EQ(out, Writer().U32(0).take());
  }
  // The map lists the account's own name after root's, and never a name root
  // serves or a folder not of its account.
  RPC_EP_INQ_HANDLE inquiry;
  ASSERT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &kPlanted, RPC_C_VERS_ALL, nullptr,
                                 &inquiry),
            RPC_S_OK);
  BindingHandle listed;
  ASSERT_EQ(RpcMgmtEpEltInqNext(inquiry, nullptr, &listed, nullptr, nullptr), RPC_S_OK);
  EXPECT_EQ(BindingEndpoint(listed), L"velta");
  EXPECT_EQ(RpcMgmtEpEltInqNext(inquiry, nullptr, nullptr, nullptr, nullptr),
            RPC_X_NO_MORE_ENTRIES);
  RpcMgmtEpEltInqDone(&inquiry);

  const auto reported = other.Report();
  EXPECT_EQ(reported[kVeltaBytes], -1);
  EXPECT_EQ(reported[kEchoBytes], -1);
  EXPECT_EQ(reported[kSquatBytes], -1);
}

TEST_F(EndpointFolderTest, AClientSendsNothingToAListenerOfAnotherAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_TRUE(PrepareEndpointFolders());
  // The other account listens in a folder of its own; root then moves the
  // socket to root's endpoint and gives the file to root, so that only the
  // listener's credentials tell who answers.
  const auto drop = host_root() / "drop";
  ASSERT_TRUE(std::filesystem::create_directory(drop));
  ASSERT_EQ(::chown(drop.c_str(), kOtherUid, kOtherUid), 0);
  int listener = -1;
  OtherAccount other(
      [&](OtherAccount::Results* r) { (*r)[0] = Step((listener = Listen(drop / "s")) >= 0); },
      [&](OtherAccount::Results* r) { (*r)[1] = BytesFromFirstClient(listener); });
  ASSERT_EQ(other.set_up()[0], 0);
  const auto velta = system_folder() / "velta";
  ASSERT_EQ(::rename((drop / "s").c_str(), velta.c_str()), 0);
  ASSERT_EQ(::lchown(velta.c_str(), 0, 0), 0);

  std::vector<std::uint8_t> out;
  EXPECT_EQ(RpcCall(Bind(L"velta"), kEcho, 0, nullptr, {}, &out), RPC_S_SERVER_UNAVAILABLE);
  // Asked who holds the name, the runtime says who listens.
  EndpointHolder holder;
  ASSERT_EQ(QueryEndpointHolder(L"velta", &holder), RPC_S_OK);
  EXPECT_EQ(holder.uid, kOtherUid);
  // The client connected, saw the listener's account and left without a byte.
  EXPECT_EQ(other.Report()[1], 0);
}

TEST_F(EndpointFolderTest, AClientThatNamesTheServersAccountReachesOnlyThatAccount) {
  Server server(L"echo");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  ASSERT_EQ(server.Listen(), RPC_S_OK);
  const std::uint32_t self = ::geteuid();
  const security::Sid own = security::SidFromUid(self);
  const security::Sid another = security::SidFromUid(self == 0 ? kOtherUid : 0);
  const security::Sid everyone = security::EveryoneSid();
  BindingHandle binding = Bind(L"echo");
  RPC_SECURITY_QOS qos;
  qos.Version = 3;
  const struct {
    const security::Sid* named;
    RPC_STATUS set;
    RPC_STATUS call;
  } cases[] = {
      {&own, RPC_S_OK, RPC_S_OK},
      {&another, RPC_S_OK, RPC_S_SERVER_UNAVAILABLE},
      {nullptr, RPC_S_OK, RPC_S_OK},
      {&everyone, ERROR_INVALID_PARAMETER, RPC_S_OK},  // no account: the binding keeps its own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named ? WideToUtf8(security::ConvertSidToStringSid(*c.named)) : "none");
    qos.Sid = c.named;
    EXPECT_EQ(RpcBindingSetAuthInfoEx(binding, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                      RPC_C_AUTHN_WINNT, nullptr, RPC_C_AUTHZ_NONE, &qos),
              c.set);
    std::vector<std::uint8_t> out;
    // Named another account, the binding's kept connection to this one is
    // not used.
    EXPECT_EQ(RpcCall(binding, kEcho, 0, nullptr, {}, &out), c.call);
  }
}

TEST_F(EndpointFolderTest, RootServesNothingFromAFolderAnotherAccountMade) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play a second account";
  ASSERT_TRUE(std::filesystem::create_directories(system_folder()));
  ASSERT_EQ(::chown(system_folder().c_str(), kOtherUid, kOtherUid), 0);
  ::chmod(system_folder().c_str(), 0755);
  Server server(L"echo");
  ASSERT_EQ(server.RegisterInterface(kEcho, Echo), RPC_S_OK);
  EXPECT_EQ(server.Listen(), RPC_S_CANT_CREATE_ENDPOINT);
}

// An endpoint left by a process of this account that crashed (its info file
// names a process that is gone, nobody listens on its socket) is cleared
// when the next server opens an endpoint; a live server's is kept.
TEST_F(EndpointFolderTest, AServerClearsTheEndpointsACrashedProcessLeft) {
  ASSERT_TRUE(PrepareEndpointFolders());
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  auto leave = [&](const char* name, long pid) {
    const auto socket = system_folder() / name;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    auto info = socket;
    info += ".info";
    std::ofstream(info) << "pid=" << pid << "\nendpoint=" << name << "\n";
    return std::pair{socket, info};
  };
  const auto [crashed, crashed_info] = leave("crashed", gone);
  const auto [other, other_info] = leave("other", 1);  // a process that runs
  ASSERT_EQ(RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), RPC_S_OK);
  EXPECT_FALSE(std::filesystem::exists(crashed));
  EXPECT_FALSE(std::filesystem::exists(crashed_info));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(other_info));
}

}  // namespace
}  // namespace platform::rpc::endpoint_folder_test
