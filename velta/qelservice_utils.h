// The framework objects through which the cloud-client components report
// back into the cloud service: connect results (tp::ITransportNotifier) and
// pings (qel::IQelPingEvents, fanned out to subscribers), and the holder of
// the service's own ping subscription.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "component/ozu/object.h"
#include "component/ozu/service_locator.h"
#include "qel/interfaces/cloud.h"
#include "velta/qel_service.h"

namespace VELTA::QELService::Utils {

// Hands the components' connect results to its target as wide text.
class TransportNotifier : public ozu::Object<TransportNotifier, tp::ITransportNotifier> {
 public:
  void SetTarget(QEL::TransportNotification* target) { target_.store(target); }

  ozu::result_t on_succeeded_connect(const ozu::types::string_t& address) override;
  ozu::result_t on_succeeded_reconnect(const ozu::types::string_t& address) override;
  ozu::result_t on_failed_connect(const ozu::types::string_t& address) override;

 private:
  std::atomic<QEL::TransportNotification*> target_{nullptr};
};

// The ping-events service: what a component reports reaches every subscriber,
// in the order they subscribed, with the list locked; the lock is left also
// when a subscriber throws.
class IQelPingEventsDispatcher : public ozu::Object<IQelPingEventsDispatcher, qel::IQelPingEvents,
                                                    qel::IQelPingEventsSubscription> {
 public:
  ozu::result_t OnPingStarted() override;
  ozu::result_t OnPingFinished(bool result) override;
  // A sink already in the list is not added again.
  ozu::result_t Subscribe(qel::IQelPingEvents* sink) override;
  ozu::result_t Unsubscribe(qel::IQelPingEvents* sink) override;

 private:
  std::mutex mutex_;
  std::vector<qel::IQelPingEvents*> sinks_;  // not owned: each unsubscribes before it ends
};

// Hands ping reports to its target. Nothing the target throws reaches the
// component's thread.
class QelPingListener : public ozu::Object<QelPingListener, qel::IQelPingEvents> {
 public:
  void SetTarget(QEL::QelPingNotification* target) { target_.store(target); }

  ozu::result_t OnPingStarted() override;
  ozu::result_t OnPingFinished(bool result) override;

 private:
  std::atomic<QEL::QelPingNotification*> target_{nullptr};
};

// One subscription to the locator's ping events; cancelled when it ends.
class PingSubscription {
 public:
  PingSubscription() = default;
  PingSubscription(const PingSubscription&) = delete;
  PingSubscription& operator=(const PingSubscription&) = delete;
  ~PingSubscription() { Cancel(); }

  // The locator's or the dispatcher's code; 0x80000067 when this holder is
  // already in use.
  ozu::result_t Subscribe(ozu::IServiceLocator* locator, qel::IQelPingEvents* sink);
  void Cancel();

 private:
  ozu::objptr<qel::IQelPingEventsSubscription> subscription_;
  qel::IQelPingEvents* sink_ = nullptr;
};

}  // namespace VELTA::QELService::Utils
