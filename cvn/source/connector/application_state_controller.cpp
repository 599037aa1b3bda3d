#include "connector/display_texts.h"
#include "connector/application_state_controller.h"

#include <exception>
#include <sstream>

#include "platform/base/guid.h"
#include "platform/base/os_identity.h"
#include "platform/base/process_info.h"
#include "platform/base/win_types.h"
#include "platform/scm/service_database.h"
#include "tool/etw/provider_list.h"

namespace VELTA::CVN::Facade {
namespace {

namespace scm = platform::scm;

constexpr auto kCaptureRetry = std::chrono::milliseconds(5000);

bool LegacyWindows() {
  return !platform::IsVersionAtLeast(6, 0);
}

std::string Hex(unsigned long value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

}  // namespace

void ProductEventConsumer::OnEvent(const EVENT_RECORD& record) {
  const auto id = record.EventHeader.EventDescriptor.Id;
  if (id != 1 && id != 2) return;
  try {
    // Started again while believed running: the core sees the stop first.
    if (controller_.GetApplicationState() == 1 && id == 1) {
      controller_.SetApplicationStatus(ApplicationStateControllerImpl::kServiceStopped);
    }
    controller_.SetApplicationStatus(id == 1 ? ApplicationStateControllerImpl::kServiceRunning
                                             : ApplicationStateControllerImpl::kServiceStopped);
  } catch (...) {
    // Nothing may leave into the session's thread.
    controller_.LogFailure("ProductEventConsumer: state event failed");
  }
}

ApplicationStateControllerImpl::ApplicationStateControllerImpl(const TracerProvider& tracer,
                                                               std::wstring service_name,
                                                               ApplicationStateNotifier& notifier,
                                                               ProductStateController& product)
    : TracerProvider(tracer),
      service_name_(std::move(service_name)),
      notifier_(notifier),
      product_(product) {
  Log(LogLevel::kDebug) << "Application state controller created";
}

ApplicationStateControllerImpl::~ApplicationStateControllerImpl() {
  StopMonitoring();
  Log(LogLevel::kDebug) << "Application state controller destroyed";
}

int ApplicationStateControllerImpl::GetApplicationState() {
  return state_.load() == 1 ? 1 : 0;
}

int ApplicationStateControllerImpl::GetRtpState() {
  return state_.load() == 1 ? 1 : 2;
}

void ApplicationStateControllerImpl::StartApplication() {
  Log(LogLevel::kDebug) << "Start application action begin";
  scm::ScManager manager;
  if (const DWORD rc = scm::OpenSCManager(nullptr, nullptr, scm::SC_MANAGER_ALL_ACCESS, &manager);
      rc != ERROR_SUCCESS) {
    Log(LogLevel::kDebug) << "Cannot open scm manager, error:" << rc;
    return;
  }
  scm::ScService service;
  if (const DWORD rc = scm::OpenService(manager, service_name_, scm::SERVICE_ALL_ACCESS, &service);
      rc != ERROR_SUCCESS) {
    Log(LogLevel::kError) << "Cannot open service, error:" << rc;
    return;
  }
  const DWORD rc = scm::StartService(service);
  if (rc == ERROR_SUCCESS) {
    Log(LogLevel::kError) << "Start application succided";
  } else if (rc == ERROR_SERVICE_ALREADY_RUNNING) {
    Log(LogLevel::kDebug) << "Application already started";
    notifier_.ApplicationStateChanged(1);
  }
  Log(LogLevel::kDebug) << "Start application action end";
}

void ApplicationStateControllerImpl::StopApplication() {
  Log(LogLevel::kDebug) << "Stop application action begin";
  const std::int16_t result = product_.Shutdown();
  Log(LogLevel::kDebug) << "Stop application action result = " << result;
}

void ApplicationStateControllerImpl::StartMonitoring() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = false;
  }
  // A monitoring stopped before (its thread joined) starts again, and so
  // does one whose thread ended by itself (the service was not there).
  if (thread_.joinable() && monitoring_ended_.load()) thread_.join();
  if (!thread_.joinable()) {
    monitoring_ended_ = false;
    thread_ = std::thread([this] { MonitoringThread(); });
  }
  Log(LogLevel::kDebug) << "Application monitoring started";
}

void ApplicationStateControllerImpl::StopMonitoring() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Log(LogLevel::kDebug) << "Application monitoring stopped";
}

bool ApplicationStateControllerImpl::WaitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, timeout, [this] { return stop_; });
}

void ApplicationStateControllerImpl::SetApplicationStatus(int status) {
  Log(LogLevel::kDebug) << "Application status changed to " << status;
  const int running = status == kServiceRunning ? 1 : 0;
  if (state_.exchange(running) == running) return;
  notifier_.ApplicationStateChanged(running);
  notifier_.RtpStateChanges(running == 1 ? 1 : 2, 0);
}

void ApplicationStateControllerImpl::MonitoringThread() {
  Log(LogLevel::kDebug) << "Monitoring thread started";
  scm::ScManager manager;
  const DWORD manager_rc =
      scm::OpenSCManager(nullptr, L"ServicesActive",
                         scm::SC_MANAGER_CONNECT | scm::SC_MANAGER_ENUMERATE_SERVICE, &manager);
  Log(LogLevel::kDebug) << "OpenSC Manager result: " << manager_rc;
  if (manager_rc == ERROR_SUCCESS) {
    scm::ScService service;
    const DWORD service_rc =
        scm::OpenService(manager, service_name_, scm::SERVICE_QUERY_STATUS, &service);
    Log(LogLevel::kDebug) << "Open service : " << service_name_ << " result: " << service_rc;
    if (service_rc == ERROR_SUCCESS) Subscribe();
  }
  Log(LogLevel::kDebug) << "Monitoring thread stopped";
  monitoring_ended_ = true;
}

void ApplicationStateControllerImpl::Subscribe() {
  try {
    const bool legacy = LegacyWindows();
    // A library name that cannot be read leaves a bare file name, which only
    // the legacy mode loads.
    std::wstring folder;
    try {
      folder = ConnectorFolder();
    } catch (const std::exception&) {
    }
    const std::wstring manifest = folder + (legacy ? L"veltaetw.man.bin" : L"veltaetw.man");
    Log(LogLevel::kInfo) << "load manifest: '" << manifest << "'";
    if (legacy) {
      etw::provider_list::instance().load_from_manifest(manifest);
      Log(LogLevel::kInfo) << "loaded manifest: '" << manifest << "'";
    }
    GUID provider = kProductProviderGuid;
    try {
      provider = etw::provider_list::instance().find_provider_uuid(kProductProviderName);
      Log(LogLevel::kDebug) << "Get provider id - " << platform::FormatGuidA(provider)
                            << " by name - " << kProductProviderName;
    } catch (const std::exception& error) {
      Log(LogLevel::kDebug) << "Cannot get provider id by name. Exception - " << error.what();
      provider = kProductProviderGuid;
    }

    etw::subscription subscription(provider);
    subscription.MatchAnyKeyword = 0x1;  // EVENT_KEYWORD_PRODUCT_STATE
    subscription.consumers.push_back(std::make_shared<ProductEventConsumer>(*this));
    // The session is the main service's: a consumer of it neither restarts
    // nor stops it, and keeps reading when the service makes it anew.
    etw::tracer tracer(kProductSessionName, etw::tracer_mode::consumer);
    tracer.turn_on(subscription);
    tracer.start();
    // The service answers a capture-state request by writing the state: it
    // reaches this consumer only once the service's provider knows of it.
    if (!tracer.wait_until_consuming(kCaptureRetry))
      Log(LogLevel::kDebug) << "product session not joined yet: the state is asked again later";

    const ULONG captured = tracer.capture_state(provider);
    Log(LogLevel::kDebug) << "captured result=0x" << Hex(captured);
    while (!WaitForStop(kCaptureRetry)) {
      if (GetApplicationState() != 0) continue;
      const ULONG published = tracer.capture_state(provider);
      Log(LogLevel::kDebug) << "publish captured result=0x" << Hex(published);
    }
    tracer.turn_off();
  } catch (const std::exception& error) {
    Log(LogLevel::kError) << "subscride to product events failed: " << error.what();
  }
}

}  // namespace VELTA::CVN::Facade
