// The control interface's rights checks per second under a caller's
// impersonation token, at 1 and 8 threads (the access manager serialises them
// on its recursive mutex), beside a bare AccessCheck of the same descriptor
// and token; and the cost of verifying both stored password forms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/peer_ratio.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/security/private_object_security.h"
#include "platform/security/thread_token.h"
#include "tool/system/authorization.h"
#include "tool/system/velta_error.h"
#include "velta/access/access_manager.h"
#include "velta/access/password_digest.h"

namespace {

namespace sec = platform::security;

// The access manager's agent without a settings manager: the benchmark sets
// the rights directly.
class BenchAgent : public VELTA::BL::AccessManagerAgent {
 public:
  VELTA::BL::SettingsManager& GetSettingsManager() override {
    throw VELTA::ProductError(17, __FILE__, __LINE__, "Settings Manager not initialized");
  }
  VELTA::BL::SettingsSignalCommutator& GetSignalCommutator() override { return commutator_; }
  bool IsShuttingDown() const override { return false; }

 private:
  VELTA::BL::SettingsSignalCommutator commutator_;
};

// Adds to the default rights an entry that allows 0x8 to uid 65534, the identity Caller takes on,
// so the checks below have an entry that matches their caller.
std::wstring Rights() {
  return VELTA::BL::AccessManager::DefaultProductRights() + L"(A;;0x8;;;" +
         sec::ConvertSidToStringSid(sec::SidFromUid(65534)) + L")";
}

// Members are built in the order declared: access takes a reference to agent, so agent must come
// before it. The manager and the peer get the same rights text, which keeps the comparison like
// for like.
struct Fixture {
  platform::testing::ScopedHostRoot root;
  BenchAgent agent;
  VELTA::BL::AccessManagerImpl access{agent};
  winapi::authorization::private_security peer;
  Fixture() {
    access.SetUserAccessRights(Rights());
    const std::wstring text = Rights();
    // Narrows the text character by character, which is correct only while it is ASCII, as SDDL
    // with string SIDs is.
    peer.set_sddl(std::string(text.begin(), text.end()));
  }
};

// Built once on first use and never freed, so no static destructor tears it down at exit. The
// language makes the first call thread-safe, and later calls return the same object to all
// benchmark threads.
Fixture& Shared() {
  static Fixture* fixture = new Fixture;
  return *fixture;
}

// The calling benchmark thread acts as uid 65534 for the scope.
class Caller {
 public:
  // The token is set on the calling thread alone, so each benchmark thread needs its own Caller.
  // Opening it again yields the token that the peer passes to AccessCheck explicitly.
  Caller() {
    const sec::Token token = sec::TokenFromIdentity({65534, 65534, {}});
    sec::SetThreadToken(&token);
    sec::OpenThreadToken(sec::TOKEN_QUERY, true, &token_);
  }
  // Without this, the thread would go on acting as uid 65534 in whatever it runs after the
  // benchmark function.
  ~Caller() { sec::RevertToSelf(); }
  const sec::Token& token() const { return token_; }

 private:
  sec::Token token_;
};

void BM_CheckAnyPrivileges(benchmark::State& state) {
  auto& access = Shared().access;
  Caller caller;
  // The mask holds bit 0x8 among others, so the entry added by Rights() can satisfy it;
  // BM_CheckPrivileges asks for 0x8 alone.
  for (auto _ : state) benchmark::DoNotOptimize(access.CheckAnyPrivileges(0x607FE));
  state.SetItemsProcessed(state.iterations());
}

void BM_CheckPrivileges(benchmark::State& state) {
  auto& access = Shared().access;
  Caller caller;
  for (auto _ : state) benchmark::DoNotOptimize(access.CheckPrivileges(0x8));
  state.SetItemsProcessed(state.iterations());
}

// AccessCheck of the same descriptor and impersonation token, no lock, no
// token opened per check.
void BM_PeerAccessCheck(benchmark::State& state) {
  const void* descriptor = Shared().peer.descriptor();
  Caller caller;
  BYTE privileges[sec::kPrivilegeSetSize];
  for (auto _ : state) {
    // AccessCheck takes the length as an in/out argument, so it is set again each round.
    DWORD length = sizeof privileges;
    DWORD granted = 0;
    BOOL status = 0;
    sec::AccessCheck(descriptor, caller.token(), 0x8,
                     &winapi::authorization::product_generic_mapping, privileges, &length, &granted,
                     &status);
    benchmark::DoNotOptimize(status);
  }
  state.SetItemsProcessed(state.iterations());
}

// Each form is verified once with the matching password, so the times are single samples and not
// averages. A result other than "ok" means the stored text was not accepted, and its time is then
// no measure of a successful check.
void PrintVerifyTimes() {
  const std::vector<std::uint8_t> salt = {0x01, 0x02, 0x03, 0x04};
  const std::wstring legacy = VELTA::BL::PasswordDigest::MakeLegacy(L"password", salt);
  const std::wstring fresh = VELTA::BL::PasswordDigest::Make(L"password", salt);
  for (const auto& [name, stored] :
       {std::pair{"legacy (1000)", legacy}, std::pair{"PBKDF2-SHA512$210000", fresh}}) {
    const auto start = std::chrono::steady_clock::now();
    const bool ok = VELTA::BL::PasswordDigest::Verify(stored, L"password", salt);
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf("PasswordDigest::Verify %-22s %10.2f ms (%s)\n", name, ms, ok ? "ok" : "FAILED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  velta_bench::PeerRatioReporter reporter(false, "a bare AccessCheck");
  for (int threads : {1, 8}) {
    benchmark::RegisterBenchmark("CheckAnyPrivileges", BM_CheckAnyPrivileges)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("CheckPrivileges", BM_CheckPrivileges)
        ->Threads(threads)
        ->UseRealTime();
    benchmark::RegisterBenchmark("PeerAccessCheck", BM_PeerAccessCheck)
        ->Threads(threads)
        ->UseRealTime();
    // These names must equal the ones the library builds from UseRealTime and Threads, such as
    // CheckPrivileges/real_time/threads:8, for the reporter to pair the runs.
    const std::string suffix = "/real_time/threads:" + std::to_string(threads);
    reporter.Compare("CheckAnyPrivileges" + suffix, "PeerAccessCheck" + suffix);
    reporter.Compare("CheckPrivileges" + suffix, "PeerAccessCheck" + suffix);
  }
  // What 8 threads gain over one.
  for (const char* run : {"CheckAnyPrivileges", "CheckPrivileges", "PeerAccessCheck"}) {
    reporter.Compare(std::string(run) + "/real_time/threads:8",
                     std::string(run) + "/real_time/threads:1", "its one-thread run");
  }
  benchmark::Initialize(&argc, argv);
  // Builds the fixture before the runs, so its set-up falls into no measured time.
  Shared();
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintVerifyTimes();
  return 0;
}
