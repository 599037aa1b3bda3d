/*
 * Connects the threats handler to the kernel trace session and keeps the provider's switch in step
 * with the broker proxy. Start subscribes the handler and two signals and then calls UpdateState,
 * which later settings changes call again. A timer repeats a switch-on that failed with kNotFound;
 * it shares the atomic status_ and enabled_ with UpdateState. Sandbox verdicts take a separate
 * path: they become threat messages here and go to the broker without passing through the handler.
 */
#include "velta/handlers/threats_notification.h"

#include <exception>
#include <sstream>
#include <utility>

#include "platform/base/text.h"
#include "platform/threading/thread_pool.h"
#include "tool/etw/tracer.h"
#include "tool/system/velta_error.h"
#include "velta/detail/settings_log.h"
#include "velta/etw/etw_kernel_logger.h"
#include "velta/event_processor.h"
#include "velta/handlers/agent_queued_events.h"
#include "velta/handlers/threats_handler.h"
#include "velta/kernel_logger_feature.h"
#include "velta/loaded_image_notification.h"
#include "velta/messages/threat_messages.h"

namespace VELTA::BL {

namespace {

// Reported when the switch fails by an exception and not with a Windows error; the log shows it as
// 0x507. It differs from kNotFound, so such a failure arms no retry.
constexpr std::uint32_t kThreatsUnexpected = 1287;

std::string ThreatsHex(std::uint32_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

}  // namespace

// Builds the handler on the host's event context at once, so the host must already be able to
// return that context while this object is being constructed.
ThreatsNotification::ThreatsNotification(ThreatsNotificationHost& host)
    : host_(host),
      handler_(std::make_shared<ThreatsHandler>(host.EventContext())),
      timer_queue_(tool::system::timer_queue::create()) {}

ThreatsNotification::~ThreatsNotification() {
  Stop();
}

ThreatsHandler& ThreatsNotification::Handler() {
  return *handler_;
}

// A provider that is not registered makes FindProviderUuid throw. The rest is then left out: no
// subscription, no signal connections and no timer, just the log line.
void ThreatsNotification::Start() {
  try {
    const GUID provider = host_.FindProviderUuid(kProviderName);
    VELTA_BL_LOG(500) << "Get id Threats Notification provider = "
                      << platform::FormatGuidA(provider, platform::GuidFormat::kPlainLower);
    etw::subscription subscription(provider);
    subscription.level = 5;
    // Zero masks filter nothing by keyword; the handler makes its own choice by event id.
    subscription.MatchAnyKeyword = 0;
    subscription.MatchAllKeyword = 0;
    subscription.tag = kTag;
    subscription.consumers.push_back(handler_);
    host_.Subscribe(subscription);
    settings_connection_ =
        host_.SignalCommutator().Subscribe([this](const ApplicationSettingsChangedSignal& signal) {
          OnApplicationSettingsChanged(signal);
        });
    sandbox_connection_ =
        host_.ConnectSandbox([this](const SandboxServerThreatDetectedSignal& signal) {
          OnSandboxServerThreatDetected(signal);
        });
    // Comes last because the provider is switched by kTag, the tag under which the subscription
    // above was made.
    UpdateState();
  } catch (const std::exception& e) {
    VELTA_BL_LOG(200) << "Threats Notification initialization failed:" << e.what();
  }
}

// The signals go first, so that a later settings change cannot arm the timer again after it was
// stopped. The feature's Shutdown and then the destructor both end up here, so each step must bear
// being repeated.
void ThreatsNotification::Stop() {
  settings_connection_.Disconnect();
  sandbox_connection_.Disconnect();
  registration_timer_.stop();
  handler_->Stop();
}

std::uint32_t ThreatsNotification::SwitchProvider(bool enabled) {
  try {
    return host_.EnableProvider(kTag, enabled);
  } catch (const std::exception&) {
    return kThreatsUnexpected;
  }
}

// A proxy that cannot be obtained counts as inactive, and the provider is then switched off.
void ThreatsNotification::UpdateState() {
  bool enabled = false;
  try {
    enabled = host_.EventContext().MessageBrokerProxy().IsActive();
  } catch (const std::exception&) {
    // No broker proxy: nothing could take the messages.
  }
  enabled_.store(enabled);
  const std::uint32_t status = SwitchProvider(enabled);
  status_.store(static_cast<std::int32_t>(status));
  VELTA_BL_LOG(400) << "Threats Notification: " << (enabled ? "started" : "stopped")
                    << ", status=0x" << ThreatsHex(status);
  // For example, a switch-on that returns 1168 is logged as 0x490 and arms the timer. If the run
  // 5000 ms later gets 0, status_ becomes 0 and the following runs return at their first check.
  if (status == kNotFound && enabled) {
    VELTA_BL_LOG(400) << "Threats Notification: periodic registration procedure started";
    registration_timer_.start(
        timer_queue_, [this](void*) { OnRegistrationTimer(); }, nullptr, kRetryMs, kRetryMs,
        platform::threading::WT_EXECUTELONGFUNCTION);
  }
}

void ThreatsNotification::OnRegistrationTimer() {
  if (static_cast<std::uint32_t>(status_.load()) != kNotFound || !enabled_.load()) return;
  // Loaded once more, so a change made since the check above is what gets passed on.
  const bool enabled = enabled_.load();
  const std::uint32_t status = SwitchProvider(enabled);
  status_.store(static_cast<std::int32_t>(status));
  VELTA_BL_LOG(400) << "Threats Notification registration: " << (enabled ? "started" : "stopped")
                    << ", status=0x" << ThreatsHex(status);
}

void ThreatsNotification::OnApplicationSettingsChanged(
    const ApplicationSettingsChangedSignal& signal) {
  if (signal.section == kComponentId) UpdateState();
}

// Sends one message for each detect of the result, all with the same time. Null entries are passed
// over, and enabled_ plays no part here.
void ThreatsNotification::OnSandboxServerThreatDetected(
    const SandboxServerThreatDetectedSignal& signal) {
  namespace tm = VELTA::Messages;
  if (!signal.result || signal.result->detects.empty()) return;
  const auto time = SandboxTime(signal.result->time);
  for (const auto& detect : signal.result->detects) {
    if (!detect) continue;
    tm::ThreatDetectRecord r;
    r.verdictName = detect->verdictName;
    r.detectTechnology = tm::kDetectTechnologyDetect;
    r.object.databaseTimestamp = time;
    r.object.recordId = detect->recordId;
    r.object.objectType = tm::kThreatObjectFile;
    r.object.objectName = signal.path;
    r.object.md5 = platform::WideToUtf8(detect->md5);
    r.object.sha256 = platform::WideToUtf8(detect->sha256);
    // Decides the message type alone; the record is filled in the same way for both.
    const bool silent = detect->confidenceType == 6;
    VELTA_BL_LOG(500) << (silent ? "ThreatsNotification: Sandbox silent detect\r\n"
                                 : "ThreatsNotification: Sandbox detect\r\n")
                      << "verdictName: " << platform::WideToUtf8(r.verdictName) << "\r\n"
                      << "databaseTimestamp: "
                      << (time ? std::to_string(*time) : std::string("<none>")) << "\r\n"
                      << "objectType: 0x" << ThreatsHex(r.object.objectType) << "\r\n"
                      << "objectName: " << platform::WideToUtf8(r.object.objectName);
    std::shared_ptr<telemetry::broker::Event> message;
    if (silent) {
      // The record is moved from here on, which is why the log line above comes first.
      message = std::make_shared<tm::SilentDetect>(std::move(r));
    } else {
      message = std::make_shared<tm::ThreatDetect>(std::move(r));
    }
    host_.EventContext().MessageBrokerProxy().Process(message);
  }
}

ThreatsNotificationFeature::ThreatsNotificationFeature(SystemMonitorAgent& agent)
    : agent_(agent),
      context_(std::make_unique<AgentQueuedEventContext>(agent)),
      notification_(std::make_unique<ThreatsNotificationClass>(*this)) {}

// The notification goes before context_, because its handler holds a reference to that context.
ThreatsNotificationFeature::~ThreatsNotificationFeature() {
  notification_.reset();
}

GUID ThreatsNotificationFeature::FindProviderUuid(const std::wstring& name) {
  return KernelSession(agent_).FindProviderUuid(name);
}

void ThreatsNotificationFeature::Subscribe(const etw::subscription& subscription) {
  KernelSession(agent_).Subscribe(subscription);
}

// The logger is looked up on each call. A standard exception thrown here reaches the
// notification's SwitchProvider, which turns it into a status.
std::uint32_t ThreatsNotificationFeature::EnableProvider(const std::string& tag, bool enabled) {
  EtwKernelLogger* logger = AsKernelLogger(&agent_.GetFeature(FeatureSlot::kKernelLogger));
  if (logger == nullptr)
    throw ProductError(17, __FILE__, __LINE__, "Kernel Logger not initialized");
  return logger->set_provider_enabled(tag, enabled);
}

SettingsSignalCommutator& ThreatsNotificationFeature::SignalCommutator() {
  return agent_.GetSignalCommutator();
}

}  // namespace VELTA::BL
