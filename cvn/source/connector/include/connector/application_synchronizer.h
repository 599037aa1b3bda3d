// The application synchroniser ("QVCONN::AppSynchronizer"): tells the
// network agent whether the product runs, its real-time protection state and
// its properties, and starts or stops it on the agent's request. A member of
// the connector: its references are the connector's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connector/facade.h"
#include "connector/tracer_provider.h"
#include "platform/mgmtsdk/qvconn_app_synchronizer.h"
#include "settings/status/product_status.h"

namespace VELTA::CVN {

inline constexpr wchar_t kApplicationDisplayName[] = L"Lumetrica Ostrel Agent";
inline constexpr wchar_t kConnectorVersion[] = L"3.12.1.399";
inline constexpr wchar_t kIsolatedHostTag[] = L"ISOLATED FROM NETWORK";

// The application status and real-time protection codes the agent receives.
namespace AppState {
inline constexpr long kStopped = 0;
inline constexpr long kRunning = 1;
inline constexpr long kRtpRunning = 4;
inline constexpr long kRtpStopped = 1;
}  // namespace AppState

// The agent's application actions.
namespace AppActionCode {
inline constexpr long kStart = 0;
inline constexpr long kStop = 1;
}  // namespace AppActionCode

// The 32-bit seconds of an SDK date-time for a 64-bit time since 1970 UTC;
// 0 for a time the C runtime's calendar refuses or the value cannot carry.
std::int32_t ToSdkDateTime(std::int64_t seconds);

// "App=VELTA 3.12.*.*:componentid=" + the ids joined with ";" + ":os=win".
std::wstring MakeUpdateFilter(const std::vector<std::wstring>& component_ids);

class ApplicationSynchronizer : public QVCONN::AppSynchronizer, public TracerProvider {
 public:
  ApplicationSynchronizer(QVSTD::QVBaseQI& owner, const TracerProvider& tracer,
                          std::shared_ptr<Facade::ApplicationStateController> controller,
                          std::shared_ptr<Facade::ProductStatistics> statistics);
  ~ApplicationSynchronizer() override = default;
  ApplicationSynchronizer(const ApplicationSynchronizer&) = delete;
  ApplicationSynchronizer& operator=(const ApplicationSynchronizer&) = delete;

  long AddRef() override { return owner_.AddRef(); }
  long Release() override { return owner_.Release(); }
  bool QueryInterface(const char* name, void** object) override {
    return owner_.QueryInterface(name, object);
  }

  void GetAppStatus(long* status, QVPAR::Params** reserved, QVSTD::precise_time_t* time) override;
  void GetAppStatistics(QVPAR::Params* reserved, QVPAR::Params** statistics) override;
  void AppAction(long action, QVPAR::Params* reserved) override;
  void GetAppProperties(QVPAR::Params** properties) override;
  void GetRtpState(long* state, long* reserved) override;

  // The status the main service reports now; the defaults when it cannot be read.
  Settings::ProductAggregatedStatus GetAggregatedStatus() const;
  QVSTD::AutoPtr<QVPAR::Params> GetUpdaterConfig() const;
  QVSTD::AutoPtr<QVPAR::Params> GetHostTags() const;
  QVSTD::AutoPtr<QVPAR::Params> GetFixes() const;
  // The properties GetAppProperties hands out.
  QVSTD::AutoPtr<QVPAR::Params> MakeAppProperties() const;

 private:
  QVSTD::QVBaseQI& owner_;
  std::shared_ptr<Facade::ApplicationStateController> controller_;
  std::shared_ptr<Facade::ProductStatistics> statistics_;
};

}  // namespace VELTA::CVN
