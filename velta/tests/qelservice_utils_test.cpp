#include "velta/qelservice_utils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/ozu_utils/services.h"
#include "platform/base/testing/host_root_test.h"
#include "qel/qel_env/servicelocatorfactry.h"

namespace VELTA::QELService::Utils {
namespace {

using ozu::objptr;
namespace result = ozu::result;

struct Journal : QEL::TransportNotification, QEL::QelPingNotification {
  void on_succeeded_connect(const std::wstring& address) override {
    notes.push_back(L"ok " + address);
  }
  void on_failed_connect(const std::wstring& address) override {
    notes.push_back(L"failed " + address);
  }
  void OnPingStarted() override {
    if (throw_on_ping) throw std::runtime_error("receiver gone");
    notes.push_back(L"started");
  }
  void OnPingFinished(bool ok) override {
    notes.push_back(ok ? L"finished true" : L"finished false");
  }
  std::vector<std::wstring> notes;
  bool throw_on_ping = false;
};

class Sink : public ozu::Object<Sink, qel::IQelPingEvents> {
 public:
  Sink(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  ozu::result_t OnPingStarted() override {
    if (throws) throw std::runtime_error("sink failed");
    log_.push_back(name_ + " started");
    return result::kOk;
  }
  ozu::result_t OnPingFinished(bool ok) override {
    log_.push_back(name_ + (ok ? " true" : " false"));
    return result::kOk;
  }
  bool throws = false;

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

TEST(TransportNotifierTest, EachReportReachesTheTargetAsWideTextAndNoneWithoutOne) {
  auto notifier = objptr<TransportNotifier>::Attach(new TransportNotifier);
  tp::ITransportNotifier* slots = notifier.get();
  EXPECT_EQ(slots->on_failed_connect("10.0.0.1:443"), result::kOk);  // no target yet
  Journal journal;
  notifier->SetTarget(&journal);
  EXPECT_EQ(slots->on_succeeded_connect("10.0.0.1:443"), result::kOk);
  EXPECT_EQ(slots->on_succeeded_reconnect("h\xc3\xa9:1"), result::kOk);
  EXPECT_EQ(slots->on_failed_connect("10.0.0.2:7"), result::kOk);
  notifier->SetTarget(nullptr);
  EXPECT_EQ(slots->on_failed_connect("10.0.0.3:7"), result::kOk);
  EXPECT_EQ(journal.notes,
            (std::vector<std::wstring>{L"ok 10.0.0.1:443", L"ok h\u00e9:1", L"failed 10.0.0.2:7"}));
  void* other = nullptr;
  EXPECT_EQ(notifier->QueryInterface(qel::IQelPingEvents::kIid, &other),
            result::kInterfaceNotSupported);
}

TEST(PingDispatcherTest, SubscribersGetEachReportInOrderOnceEach) {
  std::vector<std::string> log;
  auto dispatcher = objptr<IQelPingEventsDispatcher>::Attach(new IQelPingEventsDispatcher);
  auto a = objptr<Sink>::Attach(new Sink(log, "a"));
  auto b = objptr<Sink>::Attach(new Sink(log, "b"));
  qel::IQelPingEventsSubscription* subscription = dispatcher.get();
  qel::IQelPingEvents* events = dispatcher.get();
  EXPECT_EQ(subscription->Subscribe(a.get()), result::kOk);
  EXPECT_EQ(subscription->Subscribe(b.get()), result::kOk);
  EXPECT_EQ(subscription->Subscribe(a.get()), result::kOk);  // twice: one entry
  EXPECT_EQ(subscription->Subscribe(nullptr), result::kInvalidArgument);
  events->OnPingStarted();
  events->OnPingFinished(false);
  EXPECT_EQ(subscription->Unsubscribe(a.get()), result::kOk);
  EXPECT_EQ(subscription->Unsubscribe(a.get()), result::kOk);  // not in the list: nothing changes
  events->OnPingFinished(true);
  EXPECT_EQ(log,
            (std::vector<std::string>{"a started", "b started", "a false", "b false", "b true"}));
  // Both interfaces are one object.
  objptr<qel::IQelPingEventsSubscription> queried;
  ASSERT_EQ(events->QueryInterface(qel::IQelPingEventsSubscription::kIid,
                                   reinterpret_cast<void**>(queried.Receive())),
            result::kOk);
  EXPECT_EQ(queried.get(), subscription);
}

TEST(PingDispatcherTest, AThrowingSubscriberLeavesTheListUnlocked) {
  std::vector<std::string> log;
  auto dispatcher = objptr<IQelPingEventsDispatcher>::Attach(new IQelPingEventsDispatcher);
  auto bad = objptr<Sink>::Attach(new Sink(log, "bad"));
  bad->throws = true;
  dispatcher->Subscribe(bad.get());
  EXPECT_THROW(dispatcher->OnPingStarted(), std::runtime_error);
  // Another thread can change the list at once: the section was left.
  auto other = std::async(std::launch::async, [&] { return dispatcher->Unsubscribe(bad.get()); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get(), result::kOk);
  EXPECT_EQ(dispatcher->OnPingStarted(), result::kOk);
}

TEST(QelPingListenerTest, ReportsReachTheTargetAndItsExceptionsStayHere) {
  auto listener = objptr<QelPingListener>::Attach(new QelPingListener);
  EXPECT_EQ(listener->OnPingFinished(false), result::kOk);  // no target
  Journal journal;
  listener->SetTarget(&journal);
  EXPECT_EQ(listener->OnPingStarted(), result::kOk);
  EXPECT_EQ(listener->OnPingFinished(true), result::kOk);
  journal.throw_on_ping = true;
  EXPECT_EQ(listener->OnPingStarted(), result::kOk);
  EXPECT_EQ(journal.notes, (std::vector<std::wstring>{L"started", L"finished true"}));
}

class PingSubscriptionTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    locator_ = qel_env::CreateServiceLocator();
  }
  void TearDown() override {
    if (locator_) {
      objptr<ozu_utils::IShutdown> shutdown;
      if (locator_->QueryInterface(ozu_utils::IShutdown::kIid,
                                   reinterpret_cast<void**>(shutdown.Receive())) == result::kOk) {
        shutdown->Shutdown();
      }
    }
    locator_.reset();
    HostRootTest::TearDown();
  }
  objptr<ozu::IServiceLocator> locator_;
};

TEST_F(PingSubscriptionTest, OneHolderSubscribesOnceThroughTheLocatorAndCancels) {
  std::vector<std::string> log;
  auto sink = objptr<Sink>::Attach(new Sink(log, "s"));
  auto other = objptr<Sink>::Attach(new Sink(log, "o"));
  {
    PingSubscription subscription;
    // No ping-events service yet: the locator's code.
    const ozu::result_t missing = subscription.Subscribe(locator_.get(), sink.get());
    EXPECT_TRUE(ozu::Failed(missing));
    EXPECT_NE(missing, result::kAlreadyDone);
  }
  auto dispatcher = objptr<IQelPingEventsDispatcher>::Attach(new IQelPingEventsDispatcher);
  ASSERT_EQ(
      ozu_utils::AddServices(locator_.get(), qel::IQelPingEvents::kClass,
                             {qel::IQelPingEvents::kIid, qel::IQelPingEventsSubscription::kIid},
                             static_cast<qel::IQelPingEvents*>(dispatcher.get()), 0, false, ""),
      result::kOk);
  {
    PingSubscription subscription;
    EXPECT_EQ(subscription.Subscribe(locator_.get(), sink.get()), result::kOk);
    EXPECT_EQ(subscription.Subscribe(locator_.get(), other.get()), result::kAlreadyDone);
    dispatcher->OnPingFinished(true);
  }  // cancelled here
  dispatcher->OnPingFinished(false);
  EXPECT_EQ(log, (std::vector<std::string>{"s true"}));
}

}  // namespace
}  // namespace VELTA::QELService::Utils
