// Kind-0 verdict round trips per second through the whole channel: the
// driver's send on the message port, the service's loop thread, conversion,
// a pool task, the asynchronous call to a prevention server over local RPC,
// and the reply back to the driver. From 1 and 8 sending threads; compare
// with bench/fltmgr's port ping-pong for the port's own share. The same round
// trip once through a synchronous prevention server and once through the
// prevention vector of the prevention interface (asynchronous routines behind
// the interface's security callback), on one endpoint of the runtime.
// Goal: the prevention vector >= 0.9 of the synchronous server at 1 and 8
// sending threads. The synchronous server only encodes Allow; a third leg,
// a synchronous server that does the vector's work (decoding the request,
// impersonating the caller for its token, the record with its path
// conversion, the feature's check), shows how much of the difference is that
// work and how much the asynchronous routine's shape.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../peer_ratio.h"
#include "platform/base/host_root.h"
#include "platform/kernel/runtime.h"
#include "platform/rpc/server.h"
#include "platform/threading/sync.h"
#include "velta/device_path_resolver.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/prevention_rpc/isysmonactivitycontrol_preventionimpl.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace {

// The prevention service's part, answering Allow at once.
class AllowingPrevention : public VELTA::BL::ActivityCheckView {
 public:
  bool IsRunning() override { return true; }
  std::uint32_t CheckCreateProcess(const VELTA::BL::ProcessData&, const Cancelled&) override {
    return VELTA::BL::Prevention::kVerdictAllow;
  }
  std::uint32_t CheckCreateSection(const VELTA::BL::SectionData&, const Cancelled&) override {
    return VELTA::BL::Prevention::kVerdictAllow;
  }
  std::uint32_t CheckCreateFile(const VELTA::BL::FileData&, const Cancelled&) override {
    return VELTA::BL::Prevention::kVerdictAllow;
  }
};

// An object of no manager type: the synchronous servers' calls.
constexpr const wchar_t* kSynchronousObject = L"6b29fc40-ca47-1067-b31d-00dd010662da";

// The prevention vector's process check done synchronously: what the vector
// does for a kind-0 request that asks no SID, without its log lines.
platform::rpc::RPC_STATUS CheckProcessSynchronously(VELTA::BL::ActivityCheckView& feature,
                                                    const platform::rpc::CallContext& call,
                                                    const std::vector<std::uint8_t>& in,
                                                    std::vector<std::uint8_t>* out) {
  namespace prevention = VELTA::BL::Prevention;
  if (!feature.IsRunning()) return 1722;
  auto payload = prevention::DecodeRequest(in);
  if (!payload) return VELTA::BL::RPC_E_INVALID_PARAMETER;
  auto request = prevention::DecodeCheckCreateProcessRequest(*payload);
  if (!request) return VELTA::BL::RPC_E_INVALID_PARAMETER;
  auto token = VELTA::BL::ImpersonateRpcClientToken(call.binding);
  platform::rpc::RpcRevertToSelfEx(call.binding);
  auto process = prevention::ToProcessData(std::move(*request), {}, prevention::Vector::kPrevention,
                                           VELTA::BL::DevicePathResolver::TryToDosPath);
  process.ClientToken = std::move(token);
  const VELTA::BL::ActivityCheckView::Cancelled cancelled = [] { return false; };
  *out = prevention::EncodeVerdict(feature.CheckCreateProcess(process, cancelled));
  return platform::rpc::RPC_S_OK;
}

struct Setup {
  std::filesystem::path root;
  std::unique_ptr<platform::kernel::Kernel> kernel;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver;
  std::unique_ptr<platform::rpc::Server> server;
  std::unique_ptr<platform::rpc::Server> working_server;
  std::shared_ptr<AllowingPrevention> prevention = std::make_shared<AllowingPrevention>();
  std::unique_ptr<VELTA::BL::Kernel::SysmonActivityControlCommPort> control;
  std::vector<std::uint8_t> request;

  Setup() {
    char pattern[] = "/tmp/verdict-bench-XXXXXX";
    root = ::mkdtemp(pattern);
    ::setenv("VELTA_HOST_ROOT", root.c_str(), 1);
    platform::SetHostRoot(root);
    std::filesystem::create_directories(root / "run" / "rpc");
    kernel = std::make_unique<platform::kernel::Kernel>();
    driver = std::make_unique<qvcomm::testing::TestSensorDriver>();
    QvcommInitialize();
    server = std::make_unique<platform::rpc::Server>(L"prevention");
    server->RegisterInterface(
        VELTA::BL::Prevention::kPreventionInterface,
        [](const platform::rpc::CallContext&, const std::vector<std::uint8_t>&,
           std::vector<std::uint8_t>* out) {
          *out = VELTA::BL::Prevention::EncodeVerdict(VELTA::BL::Prevention::kVerdictAllow);
          return platform::rpc::RPC_S_OK;
        });
    server->Listen();
    working_server = std::make_unique<platform::rpc::Server>(L"prevention-work");
    working_server->RegisterInterface(
        VELTA::BL::Prevention::kPreventionInterface,
        [prevention = prevention](const platform::rpc::CallContext& call,
                                  const std::vector<std::uint8_t>& in,
                                  std::vector<std::uint8_t>* out) {
          return CheckProcessSynchronously(*prevention, call, in, out);
        });
    working_server->Listen();
    // The prevention vector on the runtime's "velta" endpoint.
    platform::rpc::RpcServerUseProtseqEp(L"ncalrpc", 10, L"velta", nullptr);
    VELTA::BL::RegisterPreventionManager([prevention = prevention] { return prevention; });
    platform::rpc::RpcServerListen(0, platform::rpc::RPC_C_LISTEN_MAX_CALLS_DEFAULT, true);
    request = qvcomm::testing::LoadGoldenRequest(0).form64;
    // The golden data's user SID bytes are no SID.
    request[80] = request[81] = 0;
  }
  // The driver's requests go to the server of `object` on `endpoint`.
  void UseChannel(const wchar_t* object, const wchar_t* endpoint) {
    control.reset();
    driver->WaitForEndpoints(false, 10'000);
    control = std::make_unique<VELTA::BL::Kernel::SysmonActivityControlCommPort>(object, endpoint,
                                                                                 1, 3000);
    control->Start();
    driver->WaitForEndpoints(true, 10'000);
  }
  ~Setup() {
    control.reset();
    server->Stop();
    working_server->Stop();
    QvcommUninitialize();
    driver.reset();
    kernel.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

Setup* g_setup = nullptr;

void BM_KindZeroRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    const auto delivery = g_setup->driver->SendRequest(0, g_setup->request);
    if (delivery.verdict != VELTA::BL::Prevention::kVerdictAllow) {
      state.SkipWithError("no verdict");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
void UseSynchronousServer(const benchmark::State&) {
  g_setup->UseChannel(kSynchronousObject, L"prevention");
}
void UseWorkingSynchronousServer(const benchmark::State&) {
  g_setup->UseChannel(kSynchronousObject, L"prevention-work");
}
void UsePreventionVector(const benchmark::State&) {
  g_setup->UseChannel(VELTA::BL::kPreventionObjectUuid, L"velta");
}
BENCHMARK(BM_KindZeroRoundTrip)
    ->Name("BM_KindZeroRoundTrip/synchronous_server")
    ->Setup(UseSynchronousServer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_KindZeroRoundTrip)
    ->Name("BM_KindZeroRoundTrip/synchronous_same_work")
    ->Setup(UseWorkingSynchronousServer)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK(BM_KindZeroRoundTrip)
    ->Name("BM_KindZeroRoundTrip/prevention_vector")
    ->Setup(UsePreventionVector)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// The asynchronous call to the prevention server alone, as the channel makes
// it (its own connection per call), for the RPC's share of a round trip.
void BM_PreventionCallAlone(benchmark::State& state) {
  platform::rpc::BindingHandle binding;
  platform::rpc::RpcBindingFromStringBinding(L"ncalrpc:[prevention]", &binding);
  const auto in = VELTA::BL::Prevention::EncodeRequest(g_setup->request.data(),
                                                       static_cast<std::uint32_t>(264));
  HANDLE event = platform::threading::CreateEvent(false, false);
  for (auto _ : state) {
    platform::rpc::RPC_ASYNC_STATE call;
    platform::rpc::RpcAsyncInitializeHandle(&call);
    call.Event = event;
    platform::rpc::RpcAsyncCallStart(&call, binding, VELTA::BL::Prevention::kPreventionInterface, 0,
                                     nullptr, in);
    platform::threading::WaitForSingleObject(event, 3000);
    std::vector<std::uint8_t> out;
    if (platform::rpc::RpcAsyncCompleteCall(&call, &out) != platform::rpc::RPC_S_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  platform::CloseHandle(event);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreventionCallAlone)->Threads(1)->UseRealTime();

// The same call made synchronously on one connection, for comparison.
void BM_PreventionCallSynchronous(benchmark::State& state) {
  platform::rpc::BindingHandle binding;
  platform::rpc::RpcBindingFromStringBinding(L"ncalrpc:[prevention]", &binding);
  const auto in = VELTA::BL::Prevention::EncodeRequest(g_setup->request.data(),
                                                       static_cast<std::uint32_t>(264));
  for (auto _ : state) {
    std::vector<std::uint8_t> out;
    if (platform::rpc::RpcCall(binding, VELTA::BL::Prevention::kPreventionInterface, 0, nullptr, in,
                               &out) != platform::rpc::RPC_S_OK) {
      state.SkipWithError("call failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PreventionCallSynchronous)->Threads(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The legs run in a random order unless told otherwise: in one process the
  // leg measured first runs fastest (the synchronous server at 1 thread
  // about a third faster first than later), so a fixed order would charge
  // the position to whichever leg comes after it.
  std::vector<char*> args(argv, argv + argc);
  const bool order_given = std::any_of(args.begin(), args.end(), [](const char* arg) {
    return std::string_view(arg).starts_with("--benchmark_enable_random_interleaving");
  });
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!order_given) args.insert(args.begin() + 1, interleave);
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  auto setup = std::make_unique<Setup>();
  g_setup = setup.get();
  velta_bench::PeerRatioReporter reporter(false, "the synchronous server");
  for (const char* threads : {"1", "8"}) {
    const std::string suffix = std::string("/real_time/threads:") + threads;
    reporter.Compare("BM_KindZeroRoundTrip/prevention_vector" + suffix,
                     "BM_KindZeroRoundTrip/synchronous_server" + suffix);
    reporter.Compare("BM_KindZeroRoundTrip/prevention_vector" + suffix,
                     "BM_KindZeroRoundTrip/synchronous_same_work" + suffix,
                     "the synchronous server doing the same work");
  }
  benchmark::RunSpecifiedBenchmarks(&reporter);
  g_setup = nullptr;
  return 0;
}
