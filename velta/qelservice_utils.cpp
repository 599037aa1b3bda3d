/*
 * Passes connect and ping reports from the cloud-client components to targets set by the cloud
 * service. Connect results go straight through the notifier, with the address turned from UTF-8
 * into wide text. Pings take two steps: the dispatcher calls its subscribed sinks, and a listener
 * among them calls its own target. The subscription holder finds the dispatcher through the
 * locator and takes its sink off the list again when cancelled or destroyed.
 */
#include "velta/qelservice_utils.h"

#include <algorithm>

#include "platform/base/text.h"
#include "velta/detail/settings_log.h"

namespace VELTA::QELService::Utils {
namespace {

std::wstring Wide(const ozu::types::string_t& address) {
  return platform::MultiByteToWide(platform::CP_UTF8, address.view());
}

}  // namespace

// The target is loaded once into a local, so clearing it between the test and the call cannot
// yield a null call. Clearing does not wait for a report already running.
ozu::result_t TransportNotifier::on_succeeded_connect(const ozu::types::string_t& address) {
  if (auto* target = target_.load()) target->on_succeeded_connect(Wide(address));
  return ozu::result::kOk;
}

// A reconnect reaches the target as an ordinary successful connect.
ozu::result_t TransportNotifier::on_succeeded_reconnect(const ozu::types::string_t& address) {
  if (auto* target = target_.load()) target->on_succeeded_connect(Wide(address));
  return ozu::result::kOk;
}

ozu::result_t TransportNotifier::on_failed_connect(const ozu::types::string_t& address) {
  if (auto* target = target_.load()) target->on_failed_connect(Wide(address));
  return ozu::result::kOk;
}

// The mutex is not recursive and stays held during the calls, so a sink must not subscribe or
// unsubscribe from inside a report.
ozu::result_t IQelPingEventsDispatcher::OnPingStarted() {
  std::lock_guard lock(mutex_);
  for (qel::IQelPingEvents* sink : sinks_) sink->OnPingStarted();
  return ozu::result::kOk;
}

ozu::result_t IQelPingEventsDispatcher::OnPingFinished(bool result) {
  std::lock_guard lock(mutex_);
  for (qel::IQelPingEvents* sink : sinks_) sink->OnPingFinished(result);
  return ozu::result::kOk;
}

ozu::result_t IQelPingEventsDispatcher::Subscribe(qel::IQelPingEvents* sink) {
  // A null sink would be called by the next ping.
  if (sink == nullptr) return ozu::result::kInvalidArgument;
  std::lock_guard lock(mutex_);
  if (std::find(sinks_.begin(), sinks_.end(), sink) == sinks_.end()) sinks_.push_back(sink);
  return ozu::result::kOk;
}

// Waits for a running report to finish, so the sink gets no further calls once this returns. An
// unknown sink is no error.
ozu::result_t IQelPingEventsDispatcher::Unsubscribe(qel::IQelPingEvents* sink) {
  std::lock_guard lock(mutex_);
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), sink), sinks_.end());
  return ozu::result::kOk;
}

ozu::result_t QelPingListener::OnPingStarted() {
  if (auto* target = target_.load()) {
    // An exception stopped here also lets the dispatcher go on to the sinks after this one.
    try {
      target->OnPingStarted();
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "QelService: ping report failed: " << e.what();
    }
  }
  return ozu::result::kOk;
}

ozu::result_t QelPingListener::OnPingFinished(bool result) {
  if (auto* target = target_.load()) {
    try {
      target->OnPingFinished(result);
    } catch (const std::exception& e) {
      VELTA_BL_LOG(200) << "QelService: ping report failed: " << e.what();
    }
  }
  return ozu::result::kOk;
}

ozu::result_t PingSubscription::Subscribe(ozu::IServiceLocator* locator,
                                          qel::IQelPingEvents* sink) {
  ozu::objptr<qel::IQelPingEventsSubscription> subscription;
  const ozu::result_t found = locator->GetService(qel::IQelPingEventsSubscription::kIid, 0,
                                                  reinterpret_cast<void**>(subscription.Receive()));
  if (ozu::Failed(found)) return found;
  if (subscription_ || sink_ != nullptr) return ozu::result::kAlreadyDone;
  subscription_ = subscription;
  const ozu::result_t result = subscription_->Subscribe(sink);
  // Roll back, so that the holder can be used again after a refused sink.
  if (ozu::Failed(result)) {
    subscription_.reset();
    return result;
  }
  // Set only after success: Cancel unsubscribes only a sink that was really accepted.
  sink_ = sink;
  return result;
}

void PingSubscription::Cancel() {
  if (subscription_ && sink_ != nullptr) subscription_->Unsubscribe(sink_);
  subscription_.reset();
  sink_ = nullptr;
}

}  // namespace VELTA::QELService::Utils
