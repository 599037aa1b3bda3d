// Calls of the control interface per second beside a null call of the same
// runtime in the same binary: procedure 5 (the any-rights frame with the
// impersonation and the access check) and procedure 24 on section 4 (the
// frame with the context check, a serialized holder), each at 1 and 8 client
// threads, all at packet privacy. Goal: procedure 5 >= 0.7 of the null call.
#include <benchmark/benchmark.h>

#include <memory>
#include <string_view>
#include <vector>

#include "../peer_ratio.h"
#include "ipcclient/control_interface.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/runtime.h"
#include "tool/crypt/crypto_provider.h"
#include "tool/system/velta_error.h"
#include "tool/system/work_queue.h"
#include "velta/access/access_manager.h"
#include "velta/control/irpcsystemmonitoragentcontrol_impl.h"
#include "velta/detail/settings_manager.h"
#include "velta/detail/settings_signals.h"

namespace {

using namespace platform::rpc;
namespace cr = VELTA::ControlRpc;
namespace BL = VELTA::BL;

const InterfaceId kNull{
    *platform::ParseGuid(std::wstring_view(L"6f1f6d53-6a55-4e0f-9d7e-1d1f3a2b4c5d")), 1, 0};

class Notifier : public BL::SettingsEventNotifier {
 public:
  void WriteSettingsChangedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyActivatedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyActivationFailedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyDeactivatedEvent(const BL::SettingsChangeRecord&) override {}
  void WritePolicyDeactivationFailedEvent(const BL::SettingsChangeRecord&) override {}
};

// The agent the interface serves: a real settings manager and access manager.
class Agent : public BL::SettingsManagerAgent,
              public BL::AccessManagerAgent,
              public BL::ControlAgent {
 public:
  Agent() { queue_.start(); }
  std::unique_ptr<BL::ImpersonationScope> ImpersonateServiceToken() override {
    return std::make_unique<BL::ImpersonationScope>();
  }
  BL::SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  WorkQueue& GetWorkQueue() override { return queue_; }
  BL::SettingsEventNotifier& GetEventNotifier() override { return notifier_; }
  BL::SettingsManager& GetSettingsManager() override { return *manager; }
  bool IsShuttingDown() const override { return false; }
  BL::AccessManagerImpl& GetAccessManager() override { return *access; }
  BL::CryptoProvider& GetCryptoProvider() override {
    throw VELTA::ProductError(17, __FILE__, __LINE__, "Crypto Provider not initialized");
  }
  void GetProductAggregatedStatus(VELTA::Settings::ProductAggregatedStatus&) override {}
  VELTA::Settings::MessageBrokerStatistics GetMessageBrokerStatistics() override { return {}; }
  void EnableStopServiceSCM(bool) override {}
  bool IsStopServiceSCMEnabled() override { return true; }
  // The benchmark never stops the service.
  DWORD StopServiceInProcess() override { return ERROR_CALL_NOT_IMPLEMENTED; }
  // The benchmark calls no task, quarantine or sandbox procedure.
  BL::TaskManagerImpl& GetTaskManager() override { throw Absent("Task Manager"); }
  BL::QBStorage& GetQuarantineStorage() override { throw Absent("Quarantine"); }
  BL::SandboxControlView& GetSandboxService() override { throw Absent("Sandbox"); }
  BL::ISystemCriticalObjectsVerifier* FindScoVerifier() override { return nullptr; }
  static VELTA::ProductError Absent(const std::string& feature) {
    return VELTA::ProductError(17, __FILE__, __LINE__, feature + " not initialized");
  }

  std::unique_ptr<BL::SettingsManager> manager;
  std::unique_ptr<BL::AccessManagerImpl> access;

 private:
  BL::SettingsSignalCommutator commutator_;
  WorkQueue queue_;
  Notifier notifier_;
};

struct World {
  platform::testing::ScopedHostRoot root;
  Agent agent;

  World() {
    agent.manager = std::make_unique<BL::SettingsManager>(&agent, false);
    agent.manager->Init();
    agent.manager->InitComplete();
    agent.access = std::make_unique<BL::AccessManagerImpl>(agent);
    agent.access->Init();
    RPC_MGR_EPV null_call;
    null_call.routines = [](const CallContext&, const std::vector<std::uint8_t>& in,
                            std::vector<std::uint8_t>* out) {
      *out = in;
      return RPC_S_OK;
    };
    std::wstring principal;
    if (RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr) != RPC_S_OK ||
        RpcServerRegisterIfEx(cr::kInterfaceId, nullptr, BL::ControlInterfaceManager(agent), 0,
                              1234, BL::ControlInterfaceSecurityCallback) != RPC_S_OK ||
        RpcServerRegisterIfEx(kNull, nullptr, null_call, 0, 1234, {}) != RPC_S_OK ||
        RpcServerInqDefaultPrincName(RPC_C_AUTHN_WINNT, &principal) != RPC_S_OK ||
        RpcServerRegisterAuthInfo(principal.c_str(), RPC_C_AUTHN_WINNT) != RPC_S_OK ||
        RpcServerListen(0, 1234, true) != RPC_S_OK)
      std::abort();
  }
};

World& TheWorld() {
  // Never destroyed: the runtime's threads run until the process ends.
  static World* world = new World;
  return *world;
}

BindingHandle SharedBinding() {
  static BindingHandle binding = [] {
    BindingHandle b;
    if (RpcBindingFromStringBinding(L"ncalrpc:[velta]", &b) != RPC_S_OK ||
        RpcBindingSetAuthInfoEx(b, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY, RPC_C_AUTHN_WINNT,
                                nullptr, RPC_C_AUTHZ_NONE, nullptr) != RPC_S_OK)
      std::abort();
    return b;
  }();
  return binding;
}

// One registered context shared by the threads (contexts belong to the association).
ContextHandle SharedContext() {
  static ContextHandle context = [] {
    ContextHandle c{};
    std::vector<std::uint8_t> out;
    if (RpcCallEx(SharedBinding(), cr::kInterfaceId, cr::RegisterClient, &c, {}, &out, nullptr) !=
            RPC_S_OK ||
        out != cr::EncodeReply<2>({}, 0))
      std::abort();
    return c;
  }();
  return context;
}

void Calls(benchmark::State& state, const InterfaceId& interface_id, std::uint16_t procedure,
           bool with_context, const std::vector<std::uint8_t>& in) {
  TheWorld();
  BindingHandle binding = SharedBinding();
  ContextHandle context = with_context ? SharedContext() : ContextHandle{};
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    ContextHandle bytes = context;
    if (RpcCallEx(binding, interface_id, procedure, &bytes, in, &out, nullptr) != RPC_S_OK ||
        out.size() < 2 || out[out.size() - 2] != 0 || out[out.size() - 1] != 0) {
      state.SkipWithError("call failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NullCall(benchmark::State& state) {
  // The answer ends in two zero bytes, as a result of 0 does.
  Calls(state, kNull, 0, false, {0, 0});
}
void BM_IsNeedCredential(benchmark::State& state) {
  Calls(state, cr::kInterfaceId, cr::IsNeedCredential, false, {});
}
void BM_GetSettingsSection4(benchmark::State& state) {
  Calls(state, cr::kInterfaceId, cr::GetSettings, true, cr::Encode(cr::LongArg{4}));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  velta_bench::PeerRatioReporter reporter(false, "the null call");
  for (int threads : {1, 8}) {
    for (auto [name, fn] :
         {std::pair{"NullCall", &BM_NullCall}, std::pair{"IsNeedCredential", &BM_IsNeedCredential},
          std::pair{"GetSettingsSection4", &BM_GetSettingsSection4}})
      benchmark::RegisterBenchmark(name, fn)->Threads(threads)->UseRealTime();
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    reporter.Compare("IsNeedCredential" + suffix, "NullCall" + suffix);
    reporter.Compare("GetSettingsSection4" + suffix, "NullCall" + suffix);
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
