// The control interface's server on the test runtime over a real settings
// manager, access manager and task manager, with clients of every kind.
#pragma once

#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "dorran/systemmonitoragentproxy.h"
#include "extlib/cctool/include/cctool/serialization/stl_dtree.h"
#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/testing/wait.h"
#include "platform/base/text.h"
#include "platform/etw/tests/child_process.h"
#include "platform/fs/file_handle.h"
#include "platform/rpc/marshal.h"
#include "platform/security/account.h"
#include "platform/security/sid.h"
#include "platform/security/thread_token.h"
#include "settings/serialization/conventions.h"
#include "settings/settings_ser/quarantine_settings.h"
#include "settings/store/section_table.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/hex_string.h"
#include "tool/system/work_queue.h"
#include "velta/access/access_manager.h"
#include "velta/access/password_digest.h"
#include "velta/control/blob.h"
#include "velta/control/control_frame.h"
#include "velta/detail/TaskManager/task_manager.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/tests/store_fixture.h"
#include "velta/feature_views.h"
#include "velta/quarantine/qb_storage.h"
#include "velta/quarantine/tests/recording_quarantine_events.h"
#include "velta/records/verdict_records.h"
#include "velta/sco_verifier.h"
#include "velta/tasks/task.h"

namespace VELTA::BL::control_testing {

namespace rpc = platform::rpc;
namespace sec = platform::security;
namespace cr = ControlRpc;
using Bytes = std::vector<std::uint8_t>;

// The uid the probe process is started with and the account whose SID Grant puts in the rights, so
// both sides must use this one constant.
constexpr std::uint32_t kNobody = 65534;
constexpr const char* kPassword = "product password";

// Puts the thread back to the process's own token for the scope.
class ServiceScope : public ImpersonationScope {
 public:
  ServiceScope() {
    // The token has to be opened before the revert, since reverting removes it from the thread.
    // When the open fails, for instance because the thread is not impersonating, previous_ is left
    // invalid and the destructor then has nothing to put back.
    if (sec::OpenThreadToken(sec::TOKEN_ALL_ACCESS, true, &previous_) != ERROR_SUCCESS)
      previous_ = sec::Token();
    sec::RevertToSelf();
  }
  ~ServiceScope() override {
    // Restores the caller's impersonation on the same thread, so the scope must be destroyed on
    // the thread that created it. An invalid token means the thread stays on the process token.
    if (previous_.valid()) sec::SetThreadToken(&previous_);
  }

 private:
  sec::Token previous_;
};

// Completes at once.
class InstantTask final : public TaskImpl<0x1001, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    RunFrame([] {}, {L"done", L"failed"});
  }
};

// Runs until it is stopped.
class StoppableTask final : public TaskImpl<0x1004, NormalPriorityTaskTrait> {
 public:
  using TaskImpl::TaskImpl;
  void Run() override {
    // The body leaves its loop once cancellation is requested, and ThrowIfCanceled then takes it
    // out by exception. Without that call the body would return normally, just as InstantTask's
    // does, and a stopped run would look like a finished one.
    RunFrame(
        [this] {
          while (!IsCancellationRequested()) std::this_thread::yield();
          ThrowIfCanceled();
        },
        {L"done", L"failed"});
  }
};

// What the task manager uses of the agent, over the settings manager's store.
class TaskHost final : public TaskManagerAgent {
 public:
  // Keeps references to the store and the hub, so the settings manager and the agent that own them
  // must outlive this host. The queue is started here because the task manager is built on a host
  // that is ready for work.
  TaskHost(TaskStore& store, SettingsSignalCommutator& hub) : store_(store), hub_(hub) {
    queue_.start();
  }
  // The queue is stopped in the destructor body, before the members are destroyed, so its work
  // ends while the store and hub references are still there to use.
  ~TaskHost() override { queue_.stop(WorkQueue::StopMode::kDiscard); }
  TaskStore& GetTaskStore() override { return store_; }
  SettingsSignalCommutator& GetTaskSignalCommutator() override { return hub_; }
  WorkQueue& GetTaskWorkQueue() override { return queue_; }
  TaskEventWriter* GetTaskEventWriter() override { return nullptr; }
  // Hands the bytes back unchanged, so a test that stores a task's sealed data writes it as plain
  // bytes.
  tool::secure_buffer Decrypt(const std::vector<std::uint8_t>& sealed) override {
    return tool::secure_buffer(sealed.data(), sealed.size());
  }

 private:
  TaskStore& store_;
  SettingsSignalCommutator& hub_;
  WorkQueue queue_;
};

// Tasks of the two classes above can be created from this table: 0x1001, which finishes by itself,
// and 0x1004, which needs a stop.
inline TaskClassTable ControlTestTaskClasses() {
  TaskClassTable table;
  AddTaskClass<InstantTask>(table);
  AddTaskClass<StoppableTask>(table);
  return table;
}

// What the quarantine storage uses of the agent: fixed folders, no signals.
class QuarantineHost final : public QBStorageAgent {
 public:
  QuarantineHost() {
    settings.StorePath = std::wstring(L"C:\\store\\");
    settings.RestorePath = std::wstring(L"C:\\restore\\");
  }
  // Copies the public settings field on each call, so a test can change the folders before it
  // creates the storage.
  bool ReadQuarantineSettings(Settings::QuarantineSettings& out) override {
    out = settings;
    return true;
  }
  SettingsSignalCommutator& GetSettingsSignals() override { return signals; }
  QuarantineEventWriter& GetQuarantineEvents() override { return events; }

  Settings::QuarantineSettings settings;
  SettingsSignalCommutator signals;
  testing::RecordingQuarantineEvents events;
};

// The sandbox service as the tests fill it: one verdict per key, the calls
// it was given, and the product error every call raises while `failure` is set.
class TestSandbox final : public SandboxControlView {
 public:
  std::string GetConfigJson() override {
    Check();
    return config;
  }
  bool GetVerdictByCache(const Bytes& hash, SandboxVerdictRecord& out) override {
    // The raw hash bytes serve as the map key. A hash of the bytes 0x61 0x62 is looked up as "ab",
    // and through the sandbox cache below as "server:ab", so one map holds separate answers for
    // the two lookups.
    return Find(std::string(hash.begin(), hash.end()), out);
  }
  bool GetVerdictByTaskId(const std::wstring& id, SandboxVerdictRecord& out) override {
    return Find(platform::WideToUtf8(id), out);
  }
  bool GetVerdictBySandboxCache(const Bytes& hash, SandboxVerdictRecord& out) override {
    return Find("server:" + std::string(hash.begin(), hash.end()), out);
  }
  // Records what it was handed, with the bytes read through the caller's open.
  void SubmitMultitask(std::int32_t session_id, const std::wstring& user, const Bytes& hash,
                       HANDLE package, const std::wstring& path, bool delete_package) override {
    // Comes first so that a call that fails through `failure` neither reads the package nor leaves
    // an entry in calls.
    Check();
    std::string content;
    char buffer[256];
    DWORD read = 0;
    // Reads until a read fails or returns no bytes. A package of 600 bytes comes as 256, 256 and
    // 88, and a fourth read of 0 bytes ends the loop. It starts from the handle's current position
    // and doesn't close the handle.
    while (platform::fs::ReadFile(package, buffer, sizeof buffer, &read, nullptr) && read > 0)
      content.append(buffer, read);
    // Taken after the package has been read, so file reading doesn't hold up other calls that need
    // the mutex.
    std::lock_guard lock(mutex);
    // One text line per call. Session 1, user "bob", a 32-byte hash, path "C:\a.exe", no deletion
    // and content "xyz" give "submit 1 bob 32 C:\a.exe keep xyz". The hash appears by its length,
    // not its bytes.
    calls.push_back("submit " + std::to_string(session_id) + " " + platform::WideToUtf8(user) +
                    " " + std::to_string(hash.size()) + " " + platform::WideToUtf8(path) + " " +
                    (delete_package ? "delete" : "keep") + " " + content);
  }
  void PurgeLocalCache() override {
    Check();
    std::lock_guard lock(mutex);
    calls.push_back("purge");
  }

  // Guards verdicts and calls. The methods read config and failure without it, so a test should
  // set those two while no call is running.
  std::mutex mutex;
  std::string config;
  std::map<std::string, SandboxVerdictRecord> verdicts;
  std::vector<std::string> calls;
  std::uint16_t failure = 0;

 private:
  void Check() const {
    if (failure != 0)
      throw ProductError(failure, __FILE__, __LINE__, "Sandbox feature is disabled");
  }
  // Returns false for an unknown key and leaves out untouched. The record is copied under the
  // lock, so the caller's copy doesn't depend on the map afterwards.
  bool Find(const std::string& key, SandboxVerdictRecord& out) {
    Check();
    std::lock_guard lock(mutex);
    auto it = verdicts.find(key);
    if (it == verdicts.end()) return false;
    out = it->second;
    return true;
  }
};

// A verifier with a fixed answer that keeps what it was asked.
class TestScoVerifier final : public ISystemCriticalObjectsVerifier {
 public:
  int CheckProcess(std::uint32_t flags, const ScoProcess& process) override {
    std::lock_guard lock(mutex);
    // Processes and files share one list: a process with pid 42 is kept as "pid 42", a file as its
    // path in UTF-8. The flags stand beside the text, so a test can check both in order of
    // arrival.
    asked.push_back({flags, "pid " + std::to_string(process.pid)});
    return answer;
  }
  int CheckFile(std::uint32_t flags, const ScoFile& file) override {
    std::lock_guard lock(mutex);
    asked.push_back({flags, platform::WideToUtf8(file.path)});
    return answer;
  }
  std::mutex mutex;
  int answer = kScoNotCritical;
  std::vector<std::pair<std::uint32_t, std::string>> asked;
};

// Joins the three agent roles in one object, so the control interface, the access manager and the
// store share the same parts. Getters for access, quarantine, sandbox, tasks and broker statistics
// throw product error 17 while their part is absent. The settings manager and the crypto provider
// are dereferenced unchecked and must exist before a call needs them.
class ControlTestAgent : public testing::TestAgent, public AccessManagerAgent, public ControlAgent {
 public:
  SettingsManager& GetSettingsManager() override { return *manager; }
  SettingsSignalCommutator& GetSignalCommutator() override {
    // The qualified name selects the base class's version. An unqualified call would come back to
    // this override and recurse without end.
    return TestAgent::GetSignalCommutator();
  }
  bool IsShuttingDown() const override { return false; }
  std::unique_ptr<ImpersonationScope> ImpersonateServiceToken() override {
    return std::make_unique<ServiceScope>();
  }
  AccessManagerImpl& GetAccessManager() override {
    // Counted before the null check, so a request that ends in the error is counted too. A test
    // can compare the count before and after a call to see whether a routine got as far as asking
    // for the access manager.
    ++routine_calls;
    if (!access) throw ProductError(17, __FILE__, __LINE__, "Access Manager not initialized");
    return *access;
  }
  CryptoProvider& GetCryptoProvider() override { return *crypto; }
  QBStorage& GetQuarantineStorage() override {
    if (!quarantine) throw ProductError(17, __FILE__, __LINE__, "Quarantine not initialized");
    return *quarantine;
  }
  SandboxControlView& GetSandboxService() override {
    if (!sandbox) throw ProductError(17, __FILE__, __LINE__, "Sandbox not initialized");
    return *sandbox;
  }
  // Returns null when no verifier was set, unlike the getters that throw, so the caller has to
  // handle the missing one.
  ISystemCriticalObjectsVerifier* FindScoVerifier() override { return sco.get(); }
  TaskManagerImpl& GetTaskManager() override {
    if (!tasks) throw ProductError(17, __FILE__, __LINE__, "Task Manager not initialized");
    return *tasks;
  }
  void GetProductAggregatedStatus(Settings::ProductAggregatedStatus& out) override { out = status; }
  Settings::MessageBrokerStatistics GetMessageBrokerStatistics() override {
    if (!broker) throw ProductError(17, __FILE__, __LINE__, "Message Broker not initialized");
    return statistics;
  }
  void EnableStopServiceSCM(bool value) override {
    stoppable = value;
    ++stop_switches;
  }
  bool IsStopServiceSCMEnabled() override { return stoppable; }
  DWORD StopServiceInProcess() override {
    ++in_process_stops;
    return in_process_answer;
  }

  // The order of these members matters, as they are destroyed from last to first: tasks goes
  // before task_host, quarantine before quarantine_host, crypto before key_store, and access
  // before manager. Each thus ends before the object it was built on.
  std::unique_ptr<SettingsManager> manager;
  std::unique_ptr<AccessManagerImpl> access;
  std::unique_ptr<FileCryptKeyPairStore> key_store;
  std::unique_ptr<CryptoProvider> crypto;
  std::unique_ptr<TaskHost> task_host;
  QuarantineHost quarantine_host;
  std::unique_ptr<QBStorage> quarantine;  // made by the tests that use it
  std::unique_ptr<TestSandbox> sandbox;
  std::unique_ptr<TestScoVerifier> sco;
  std::unique_ptr<TaskManagerImpl> tasks;
  Settings::ProductAggregatedStatus status;
  Settings::MessageBrokerStatistics statistics;
  bool broker = true;
  // Atomic, since a server call may change these while the test's own thread reads them.
  std::atomic<bool> stoppable{false};
  std::atomic<int> stop_switches{0};
  std::atomic<int> in_process_stops{0};
  std::atomic<DWORD> in_process_answer{0};
  std::atomic<int> routine_calls{0};
};

// One raw call's answer: the RPC status and, when it is 0, the result.
struct Answer {
  rpc::RPC_STATUS status = 0;
  std::int16_t result = 0;
  Bytes out;  // the out record
  // Leaves out of the comparison the out record, so a call that returned data still equals Ok(0)
  // if its status and result are both 0. Tests that care about the data must check out separately.
  bool operator==(const Answer& o) const { return status == o.status && result == o.result; }
};
// A call that reached its routine and answered `result`.
inline Answer Ok(std::int16_t result) {
  Answer answer;
  answer.result = result;
  return answer;
}

// A binding of its own, for calls the client library would not make: any
// context bytes, any level.
class RawClient {
 public:
  // Each client has its own binding, set to the given authentication level before any call. A
  // failed step is reported by EXPECT and doesn't stop construction, so later calls on that
  // binding fail as well.
  explicit RawClient(unsigned long level = rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY) {
    EXPECT_EQ(rpc::RpcBindingFromStringBinding(L"ncalrpc:[velta]", &binding_), rpc::RPC_S_OK);
    EXPECT_EQ(rpc::RpcBindingSetAuthInfoEx(binding_, nullptr, level, rpc::RPC_C_AUTHN_WINNT,
                                           nullptr, rpc::RPC_C_AUTHZ_NONE, nullptr),
              rpc::RPC_S_OK);
  }
  Answer Call(std::uint16_t procedure, rpc::ContextHandle* context, const Bytes& in = {}) {
    Answer answer;
    rpc::ContextHandle none{};
    Bytes reply;
    // A null context is replaced by a zeroed handle, so procedures that need no open context can
    // be called with nullptr.
    answer.status = rpc::RpcCallEx(binding_, cr::kInterfaceId, procedure,
                                   context != nullptr ? context : &none, in, &reply, nullptr);
    // The routine's result is the last two bytes of the reply, low byte first, and what precedes
    // it is the out record. A reply ending in 0x11 0x00 gives 17, one ending in 0xFF 0xFF gives
    // -1. With a failed status or a reply under two bytes, result stays 0 and out empty, so check
    // status before result.
    if (answer.status == rpc::RPC_S_OK && reply.size() >= 2) {
      answer.result =
          static_cast<std::int16_t>(reply[reply.size() - 2] | (reply[reply.size() - 1] << 8));
      answer.out.assign(reply.begin(), reply.end() - 2);
    }
    return answer;
  }
  template <std::uint16_t N>
  Answer Call(rpc::ContextHandle* context, const cr::In<N>& in = {}) {
    // N picks both the type of the in record and the procedure number, so the two can't disagree.
    // To send bytes that don't fit the record, use the overload above.
    return Call(N, context, cr::Encode(in));
  }
  // A call with an out pipe of 64-bit ids: the element count of each chunk.
  Answer CallWithPipe(std::uint16_t procedure, rpc::ContextHandle* context, const Bytes& in,
                      std::vector<std::uint32_t>* chunks) {
    Answer answer;
    rpc::OutPipe pipe;
    pipe.element_size = cr::kIdSize;
    // Keeps the element count of each chunk and drops the ids. Chunks of 100, 100 and 7 ids leave
    // {100, 100, 7}, which shows how the server split the list as well as its total of 207.
    pipe.push = [chunks](const std::uint8_t*, std::uint32_t count) { chunks->push_back(count); };
    Bytes reply;
    answer.status =
        rpc::RpcCallEx(binding_, cr::kInterfaceId, procedure, context, in, &reply, &pipe);
    if (answer.status == rpc::RPC_S_OK && reply.size() >= 2)
      answer.result =
          static_cast<std::int16_t>(reply[reply.size() - 2] | (reply[reply.size() - 1] << 8));
    return answer;
  }

 private:
  rpc::BindingHandle binding_;
};

// The client library at another authentication level.
class LevelController : public SystemMonitorAgentController {
 public:
  explicit LevelController(unsigned long level) : level_(level) {}
  // Replaces just the step that sets the security of the binding; the rest of the client library
  // runs as it is. That allows testing how the server treats an ordinary client at a weaker or
  // stronger level.
  rpc::RPC_STATUS SetBindingSecurity(const rpc::BindingHandle& binding) override {
    return rpc::RpcBindingSetAuthInfoEx(binding, nullptr, level_, rpc::RPC_C_AUTHN_WINNT, nullptr,
                                        rpc::RPC_C_AUTHZ_NONE, nullptr);
  }

 private:
  unsigned long level_;
};

template <class T>
Bytes SettingsBlob(const T& settings) {
  return BlobOf([&](auto& c) { Settings::SerializeFull(settings, c); });
}

// Every file below a folder with its bytes.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& folder) {
  // Keyed by path, so two snapshots are equal exactly when the same files exist with the same
  // bytes. Directories are skipped, which means an added empty folder goes unnoticed. The iterator
  // throws if the folder doesn't exist.
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[entry.path().string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

class ControlInterfaceTest : public testing::StoreTest {
 protected:
  // How long a finished run stays in the task manager's table of active runs
  // (its runtime state readable) before it is released. Short, so that the
  // tests' runs go quickly; a test that reads a finished run's state sets a
  // longer one before SetUp.
  std::chrono::milliseconds release_period_{100};

  void SetUp() override {
    StoreTest::SetUp();
    rpc::testing::ResetRuntime();
    // The settings manager comes first: the agent's getter dereferences it unchecked, and the task
    // host below takes its task store from it.
    agent_.manager = std::make_unique<SettingsManager>(&agent_, false);
    agent_.manager->Init();
    agent_.manager->InitComplete();
    agent_.access = std::make_unique<AccessManagerImpl>(agent_);
    agent_.access->Init();
    agent_.key_store = std::make_unique<FileCryptKeyPairStore>(L"C:\\ProgramData\\velta\\keys.dat");
    agent_.crypto = std::make_unique<CryptoProvider>(*agent_.key_store);
    agent_.task_host =
        std::make_unique<TaskHost>(agent_.manager->Tasks(), agent_.GetSignalCommutator());
    agent_.tasks = std::make_unique<TaskManagerImpl>(*agent_.task_host, ControlTestTaskClasses());
    // Set before Initialize, so the period already holds for runs that begin during the start.
    agent_.tasks->SetReleasePeriod(release_period_);
    agent_.tasks->Initialize();
    agent_.tasks->CompleteInitialization();
    ASSERT_EQ(rpc::RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr), rpc::RPC_S_OK);
    // Registered once the access and task managers are ready, because from here on the routines
    // can reach them through the agent.
    ASSERT_EQ(rpc::RpcServerRegisterIfEx(cr::kInterfaceId, nullptr, ControlInterfaceManager(agent_),
                                         0, 1234, ControlInterfaceSecurityCallback),
              rpc::RPC_S_OK);
    std::wstring principal;
    ASSERT_EQ(rpc::RpcServerInqDefaultPrincName(rpc::RPC_C_AUTHN_WINNT, &principal), rpc::RPC_S_OK);
    ASSERT_EQ(rpc::RpcServerRegisterAuthInfo(principal.c_str(), rpc::RPC_C_AUTHN_WINNT),
              rpc::RPC_S_OK);
    // Listening is the last step of the server's start. The final argument makes the call return
    // at once instead of blocking the test thread until the server stops.
    ASSERT_EQ(rpc::RpcServerListen(0, 1234, true), rpc::RPC_S_OK);
    // Other accounts must reach the endpoint's folder.
    for (const auto& folder : {host_root(), host_root() / "run"}) ::chmod(folder.c_str(), 0755);
  }
  void TearDown() override {
    // The server goes down before the agent's parts, so that no new call arrives at a manager that
    // is being destroyed.
    rpc::RpcMgmtStopServerListening(nullptr);
    rpc::testing::ResetRuntime();
    // A test may have left its thread impersonating another account, and the cleanup below has to
    // run under the process's own token.
    sec::RevertToSelf();
    agent_.quarantine.reset();
    // The task manager is shut down and released while the settings manager still works, since its
    // host refers to that manager's store. The check covers a SetUp that ended before tasks was
    // made.
    if (agent_.tasks) agent_.tasks->Shutdown();
    agent_.tasks.reset();
    agent_.access->Close();
    agent_.manager->Deinit();
    StoreTest::TearDown();
  }

  // Runs the probe's steps in a process of uid 65534; its lines, one a step.
  static std::vector<std::string> AsNobody(const std::vector<std::string>& steps) {
    std::vector<std::string> args = {CONTROL_PROBE_PATH, std::to_string(kNobody)};
    args.insert(args.end(), steps.begin(), steps.end());
    platform::etw::testing::ChildProcess probe(args);
    std::vector<std::string> lines;
    while (auto line = probe.ReadLine()) lines.push_back(*line);
    // The output is read to its end before the wait, so a probe that writes a lot isn't left
    // blocked on output nobody reads. A nonzero exit code fails the test, but the lines read so
    // far are still returned.
    EXPECT_EQ(probe.Wait(), 0);
    return lines;
  }
  // The results of the lines (their first words).
  static std::vector<std::int16_t> Results(const std::vector<std::string>& lines) {
    std::vector<std::int16_t> results;
    // The line "17 0a0b" gives 17. A line without a space is taken whole, as find then returns
    // npos. A line that doesn't start with a number makes stol throw.
    for (const std::string& line : lines)
      results.push_back(static_cast<std::int16_t>(std::stol(line.substr(0, line.find(' ')))));
    return results;
  }
  template <class R>
  static std::string HexOf(const R& record) {
    return Hex(cr::Encode(record));
  }
  static std::string Hex(const Bytes& bytes) { return tool::to_hex_string(bytes); }

  static std::wstring NobodySid() { return sec::ConvertSidToStringSid(sec::SidFromUid(kNobody)); }
  // The product rights with extra entries for uid 65534.
  // Stored too, so that a late change signal of the start loads the same rights.
  void Grant(const std::wstring& mask) {
    // System and Administrators keep the mask 0xf07fe, and a third allow entry gives the mask to
    // uid 65534. The mask is inserted as text, so it must already be in SDDL form: L"0x2" becomes
    // (A;;0x2;;;S-1-...).
    const std::wstring text =
        L"O:SYG:BAD:(A;;0xf07fe;;;SY)(A;;0xf07fe;;;BA)(A;;" + mask + L";;;" + NobodySid() + L")";
    Settings::ProductPermissionSettings rights = DefaultProductPermissionSettings();
    rights.ProductRights = Settings::LockableValue<std::wstring>(text);
    // A failed store ends Grant here, before the running access manager is changed. ASSERT returns
    // from this helper alone, so the calling test goes on.
    ASSERT_TRUE(agent_.manager->SetSettings(rights));
    agent_.access->SetUserAccessRights(text);
  }
  // Starting a process under another uid needs root, so tests that rely on AsNobody can ask this
  // first.
  static bool RootOnly() { return ::geteuid() == 0; }

  std::wstring Digest(const std::wstring& password) {
    // Uses the access manager's current salt, so the digest matches one it computes itself for the
    // same password. After a change of salt the digest has to be made again.
    return agent_.access->HashPassword(password, agent_.access->GetPasswordSalt());
  }
  Settings::PasswordSettings PasswordOn(const std::wstring& digest) {
    Settings::PasswordSettings settings;
    // Starts from the stored settings so that the fields not set here keep their values. The
    // result is returned and not stored; the caller decides how to send or save it.
    EXPECT_TRUE(agent_.manager->GetSettings(settings));
    settings.UsePassword = Settings::LockableValue<bool>(true);
    settings.PasswordHash = Settings::LockableValue<std::wstring>(digest);
    return settings;
  }

  ControlTestAgent agent_;
};

inline std::wstring Wide(const char* text) {
  // Widens char by char without decoding, so it suits ASCII text. A multi-byte UTF-8 character
  // would become several wrong wide characters. The pointer must not be null, as strlen reads it.
  return std::wstring(text, text + std::strlen(text));
}

}  // namespace VELTA::BL::control_testing
