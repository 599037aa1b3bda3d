// Kind-0 verdict round trips per second through the whole channel: the
// driver's send on the message port, the service's loop thread, conversion,
// a pool task, the asynchronous call to a prevention server over local RPC,
// and the reply back to the driver. From 1 and 8 sending threads; compare
// with bench/fltmgr's port ping-pong for the port's own share.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/base/host_root.h"
#include "platform/kernel/runtime.h"
#include "platform/rpc/server.h"
#include "platform/threading/sync.h"
#include "velta/kernel/prevention_interface.h"
#include "velta/kernel/sysmon_activity_control.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/golden_request.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace {

struct Setup {
  std::filesystem::path root;
  std::unique_ptr<platform::kernel::Kernel> kernel;
  std::unique_ptr<qvcomm::testing::TestSensorDriver> driver;
  std::unique_ptr<platform::rpc::Server> server;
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
    control = std::make_unique<VELTA::BL::Kernel::SysmonActivityControlCommPort>(
        L"5ec90aef-1a5f-44e5-bc33-51aff2138bb2", L"prevention", 1, 3000);
    control->Start();
    driver->WaitForEndpoints(true, 10'000);
    request = qvcomm::testing::LoadGoldenRequest(0).form64;
  }
  ~Setup() {
    control.reset();
    server->Stop();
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
BENCHMARK(BM_KindZeroRoundTrip)->Threads(1)->Threads(8)->UseRealTime();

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
  benchmark::Initialize(&argc, argv);
  auto setup = std::make_unique<Setup>();
  g_setup = setup.get();
  benchmark::RunSpecifiedBenchmarks();
  g_setup = nullptr;
  return 0;
}
