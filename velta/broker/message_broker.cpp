#include "velta/broker/message_broker.h"

#include <algorithm>
#include <sstream>
#include <typeinfo>

#include "platform/base/text.h"
#include "settings/settings_ser/application_settings.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "settings/settings_ser/product_settings.h"
#include "settings/settings_ser/qel_settings.h"
#include "velta/agent_settings.h"
#include "velta/broker/log.h"
#include "velta/broker/patch_events.h"
#include "velta/companion.h"
#include "velta/detail/component_id.h"
#include "velta/feature_views.h"
#include "velta/filters/message_filters.h"
#include "velta/heartbeat/heartbeat.h"
#include "velta/registry_const_provider.h"

namespace VELTA::BL {

namespace broker_log {
logging::logger& logger() {
  static logging::logger channel = logging::log_manager::default_manager().get_logger("broker");
  return channel;
}
}  // namespace broker_log

namespace {

constexpr const char* kTopics[] = {"Kafka", "Orsa", "Syslog", "Ytm", "Jorv"};
constexpr std::uint32_t kDefaultMaxEventsPacket = 1024;
// Execute in the wait thread, long function.
constexpr std::uint32_t kBatchWaitFlags = 0x14;
// A long function on the timer queue's pool, never on the batch wait's
// thread: the spill must run while a send holds that thread.
constexpr ULONG kSpillTimerFlags = 0x10;
// A shorter period would only spin the spill's timer.
constexpr std::uint32_t kLeastSpillPeriod = 20;
// The event sources the broker tells when its producers change, in order.
constexpr std::uint32_t kEventSourceSections[] = {17, 2, 6, 19, 5, 7, 8, 18, 21};

const char* Bool(bool value) {
  return value ? "true" : "false";
}

// What the broker makes of an event, which depends on its class alone: each
// thread remembers its answers for the last few classes it saw, so the
// run-time cast to the typed event and the HX filter's visit (a failing
// cross-cast for all but the HX classes) run once per class and thread rather
// than per event.
struct EventClass {
  // The event is a typed event (the cast from the chain's event succeeds).
  bool typed = false;
  // The HX filter takes it.
  bool hx = false;
};

EventClass ClassOf(const telemetry::broker::Event& event) {
  struct Answer {
    const std::type_info* type = nullptr;
    EventClass answer;
  };
  constexpr std::size_t kRemembered = 8;
  thread_local Answer answers[kRemembered];
  thread_local std::size_t next = 0;
  const std::type_info* type = &typeid(event);
  for (const Answer& answer : answers) {
    if (answer.type == type) return answer.answer;
  }
  EventClass answer;
  if (const auto* typed = dynamic_cast<const telemetry::events::BaseEvent*>(&event)) {
    answer.typed = true;
    answer.hx = HXMessageFilter().IsHxMessage(*typed);
  }
  answers[next] = {type, answer};
  next = (next + 1) % kRemembered;
  return answer;
}

}  // namespace

std::uint32_t ConsumerCodeOf(const std::string& topic) {
  if (topic == "Kafka") return kConsumerKafka;
  if (topic == "Orsa") return kConsumerOrsa;
  if (topic == "Syslog") return kConsumerSyslog;
  if (topic == "Ytm") return kConsumerYtm;
  if (topic == "Jorv") return kConsumerJorv;
  return kConsumerOther;
}

namespace {
std::mutex& DefaultFactoriesMutex() {
  static std::mutex mutex;
  return mutex;
}
ProducerFactoryTable& DefaultFactories() {
  static ProducerFactoryTable table = [] {
    ProducerFactoryTable t;
    for (const char* topic : kTopics) t[topic] = nullptr;
    return t;
  }();
  return table;
}
}  // namespace

ProducerFactoryTable DefaultProducerFactories() {
  std::lock_guard lock(DefaultFactoriesMutex());
  return DefaultFactories();
}

void SetDefaultProducerFactory(const std::string& topic, ProducerFactory factory) {
  std::lock_guard lock(DefaultFactoriesMutex());
  DefaultFactories()[topic] = std::move(factory);
}

MessageBroker::MessageBroker(SystemMonitorAgent& agent,
                             std::unique_ptr<telemetry::queue::PersistentQueue> queue,
                             ProducerFactoryTable factories)
    : agent_(agent),
      queue_(std::move(queue)),
      batch_(512, 20000),
      factories_(std::move(factories)) {
  producers_.max_load_factor(1.0f);
  producers_.rehash(8);
  companion_present_ = IsCompanionProductDataPresent();
  for (const char* topic : kTopics) queue_->AddTopic(topic);
  if (broker_log::enabled(400)) {
    if (auto* info = dynamic_cast<telemetry::queue::PersistentQueueInfo*>(queue_.get())) {
      for (const char* topic : kTopics) {
        try {
          VELTA_BROKER_LOG(400) << "Stat info Topic=" << topic << ":\r\n"
                                << telemetry::queue::FormatStatistics(info->GetStatistics(topic));
        } catch (const std::exception&) {
          // The statistics line never fails the broker.
        }
      }
    }
  }
  batch_.SetFireWhenEmpty(true);
}

MessageBroker::~MessageBroker() {
  spill_timer_.stop();
  batch_.Stop();
}

void MessageBroker::Init() {
  VELTA_BROKER_LOG(500) << "Message Broker: initializing...";
}

void MessageBroker::CompleteInitialization() {
  VELTA_BROKER_LOG(500) << "Message Broker: completing initialization...";
  UpdateProducers(0);
  settings_connection_ = agent_.GetSignalCommutator().Subscribe(
      [this](const ApplicationSettingsChangedSignal& signal) { OnSettingsChanged(signal); });
  initialized_.store(true);
}

void MessageBroker::Shutdown() {
  VELTA_BROKER_LOG(500) << "Message Broker: shutting down...";
  settings_connection_.Disconnect();
  spill_timer_.stop();
  // A running batch stores what it did not send (its cancel flag is the
  // stopped flag); the events still waiting follow it into the queues.
  batch_.Stop();
  const telemetry::EventBatch rest = batch_.TakeAll();
  if (!rest.empty()) {
    std::lock_guard lock(pending_lock_);
    StoreEvents(rest, "Stop");
  }
  std::lock_guard lock(producer_lock_);
  producers_.clear();
  producers_.rehash(8);
  has_producers_.store(false);
}

bool MessageBroker::Process(const std::shared_ptr<telemetry::broker::Event>& event) {
  if (!event) return false;
  const EventClass kind = ClassOf(*event);
  if (!kind.typed || kind.hx) return false;
  // Every source thread passes here: the set's presence is read without its lock.
  if (!has_producers_.load()) return false;
  // The class is known to be a typed event: the cast needs no run-time check.
  const std::size_t length =
      batch_.Push(std::static_pointer_cast<telemetry::events::BaseEvent>(event));
  VELTA_BROKER_LOG(400) << "Message async send: queue=" << length;
  return length != 0;
}

bool MessageBroker::IsActive() const {
  std::lock_guard lock(producer_lock_);
  return !producers_.empty() && capture_.load();
}

bool MessageBroker::IsSubscribed(std::uint32_t consumer) const {
  for (std::uint32_t code : GetConsumers())
    if (code == consumer) return true;
  return false;
}

std::vector<std::uint32_t> MessageBroker::GetConsumers() const {
  std::lock_guard lock(producer_lock_);
  std::vector<std::uint32_t> codes;
  codes.reserve(producers_.size());
  for (const auto& [topic, producer] : producers_) codes.push_back(ConsumerCodeOf(topic));
  return codes;
}

MessageBroker::ProducerSet MessageBroker::CopyProducers() const {
  std::lock_guard lock(producer_lock_);
  return producers_;
}

std::shared_ptr<IMessageProducer> MessageBroker::Find(const std::string& topic) const {
  std::lock_guard lock(producer_lock_);
  auto found = producers_.find(topic);
  return found == producers_.end() ? nullptr : found->second;
}

bool MessageBroker::ReadYtmEnabled() {
  Settings::QelServiceSettings qel;
  agent_.ReadSettings(qel);
  return qel.Enable.Get() && qel.ConfirmTermsAndConditions.Get() && qel.UseYtmService.Get();
}

void MessageBroker::UpdateProducers(std::uint32_t argument) {
  Settings::MessageBrokerSettings settings;
  agent_.ReadSettings(settings);
  ytm_enabled_.store(ReadYtmEnabled());
  auto* mdr = dynamic_cast<MdrServiceView*>(agent_.FindFeature(FeatureSlot::kMdrService).get());
  if (mdr != nullptr) {
    try {
      mdr_enabled_.store(mdr->IsEnabled());
    } catch (const std::exception&) {
      // The flag stays as it was.
    }
  }

  ProducerSet next;
  next.max_load_factor(1.0f);
  next.rehash(8);
  ProducerContext context{agent_, settings, agent_.GetImageTrackChangesDatabase(), {}, false};
  auto add = [&](const char* topic) {
    auto factory = factories_.find(topic);
    if (factory == factories_.end() || !factory->second) {
      VELTA_BROKER_LOG(300) << "MessageBroker: producer topic=" << topic << " not available";
      return;
    }
    // A throwing constructor leaves here: the previous set stays in place.
    next[topic] = factory->second(context);
  };
  if (settings.EnableKafka.Get()) add("Kafka");
  if (settings.EnableOrsa.Get()) add("Orsa");
  if (settings.EnableSyslog.Get()) add("Syslog");
  if (settings.EnableJorv.Get()) add("Jorv");

  if (companion_present_) {
    VELTA_BROKER_LOG(400) << "Wbx: installed, MDR "
                          << (IsCompanionMdrFunctionalityPresent() ? "provided." : "not provided.");
  } else {
    VELTA_BROKER_LOG(400) << "Wbx: not installed.";
  }
  if (mdr_enabled_.load() || ytm_enabled_.load()) {
    Settings::ApplicationSettings application;
    agent_.ReadSettings(application);
    context.mdr = mdr_enabled_.load();
    context.user_id = platform::WideToUtf8(application.UserDescription.Get());
    add("Ytm");
  }
  if (broker_log::enabled(400)) {
    for (const auto& [topic, producer] : next)
      VELTA_BROKER_LOG(400) << "MessageBroker: producer topic=" << topic;
  }
  bool capture = true;
  if (companion_present_ && !settings.EnableOrsa.Get()) capture = IsOwnTelemetryEnabled();
  capture_.store(capture);
  VELTA_BROKER_LOG(400) << "MessageBroker:  [capture = " << Bool(capture)
                        << ", MDR = " << Bool(mdr_enabled_.load())
                        << ", Ytm = " << Bool(ytm_enabled_.load())
                        << ", producers = " << next.size() << "]";
  const bool any = !next.empty();
  {
    std::lock_guard lock(producer_lock_);
    producers_.swap(next);
    has_producers_.store(!producers_.empty());
  }
  next.clear();  // the old producers go once the last batch using them lets go
  if (broker_log::enabled(500)) {
    try {
      VELTA_BROKER_LOG(500) << "MessageBroker settings:\r\n"
                            << platform::WideToUtf8(DumpBrokerSettings(settings));
    } catch (const std::exception&) {
      // The dump never fails the broker.
    }
  }
  std::uint32_t threshold = settings.MaxEventsPacket.Get();
  std::uint32_t period = settings.SendPacketPeriod.Get();
  // 0 events would keep every event in the list (the store already keeps
  // the period at 1 s or more).
  if (threshold == 0) {
    VELTA_BROKER_LOG(300) << "MessageBroker: MaxEventsPacket 0 is not usable, "
                          << kDefaultMaxEventsPacket << " events are used";
    threshold = kDefaultMaxEventsPacket;
  }
  batch_.SetThreshold(threshold);
  batch_.SetPeriod(static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(period) * 1000, 0xFFFFFFFEu)));
  batch_.Start(&MessageBroker::ProcessBatch, this, kBatchWaitFlags);
  StartSpill(settings.SpillPeriod.Get());
  NotifyEventSources(argument);
  PushSelfDefenceState();
  if (any && !IsActive()) {
    VELTA_BROKER_LOG(300) << "Notify all handlers: no active producers";
    NotifyEventSources(1);
  }
}

void MessageBroker::StartSpill(std::uint32_t period_ms) {
  spill_timer_.stop();
  if (period_ms != Settings::kSpillNever) period_ms = std::max(period_ms, kLeastSpillPeriod);
  spill_period_.store(period_ms);
  if (period_ms == Settings::kSpillNever) return;
  // Ticks of half the period: an event is written at the latest one period
  // after it came.
  const DWORD tick = period_ms / 2;
  spill_timer_.start(
      tool::system::timer_queue(),
      [](void* self) {
        try {
          static_cast<MessageBroker*>(self)->Spill();
        } catch (const std::exception& e) {
          VELTA_BROKER_LOG(200) << "Spill failed: " << e.what();
        }
      },
      this, tick, tick, kSpillTimerFlags);
}

void MessageBroker::NotifyEventSources(std::uint32_t argument) {
  if (!initialized_.load()) return;
  {
    std::lock_guard lock(producer_lock_);
    if (producers_.empty()) {
      VELTA_BROKER_LOG(400) << "MessageBroker: no active producers.";
    }
  }
  for (std::uint32_t section : kEventSourceSections) {
    agent_.GetWorkQueue().Post(signals::MakeFireTask(
        agent_.GetSignalCommutator(), ApplicationSettingsChangedSignal{section, 0, argument}));
  }
}

void MessageBroker::OnSettingsChanged(const ApplicationSettingsChangedSignal& signal) {
  switch (signal.section) {
    case 3:
      if (ReadYtmEnabled() != ytm_enabled_.load()) UpdateProducers(0);
      break;
    case 4:
      UpdateProducers(0);
      if (initialized_.load() && IsActive() && Find("Jorv")) SendHeartbeat();
      break;
    case 23:
      PushSelfDefenceState();
      break;
    case 28:
      try {
        auto* mdr =
            dynamic_cast<MdrServiceView*>(agent_.FindFeature(FeatureSlot::kMdrService).get());
        if (mdr != nullptr && mdr->IsEnabled() != mdr_enabled_.load()) UpdateProducers(0);
      } catch (const std::exception&) {
        // Swallowed: the next change tries again.
      }
      break;
    default:
      break;
  }
}

void MessageBroker::SendHeartbeat() {
  try {
    Settings::SelfDefenceSettings self_defence;
    agent_.ReadSettings(self_defence);
    SystemMonitorAgent::HeartbeatMessage message =
        MakeProductStartHeartbeat(self_defence.ProtectProcess.Get() ? 1 : 0);
    VELTA_BROKER_LOG(400) << "Ping (heartbeat):\r\n" << message.description;
    Process(message.event);
  } catch (const std::exception& e) {
    VELTA_BROKER_LOG(200) << "Send ping event failed: " << e.what();
  }
}

void MessageBroker::PushSelfDefenceState() {
  Settings::SelfDefenceSettings self_defence;
  agent_.ReadSettings(self_defence);
  const bool enabled = self_defence.ProtectProcess.Get();
  for (const char* topic : {"Orsa", "Jorv"}) {
    if (auto* state = dynamic_cast<ServerProducerState*>(Find(topic).get()))
      state->SetSelfDefenseState(enabled);
  }
}

Settings::MessageBrokerStatistics MessageBroker::GetOrsaStatistics() {
  auto* state = dynamic_cast<ServerProducerState*>(Find("Orsa").get());
  return state ? state->GetStatistics() : Settings::MessageBrokerStatistics{};
}

bool MessageBroker::PublishAllPatchEvents(AppliedPatchRecord& record, bool* updated) {
  return BL::PublishAllPatchEvents(record, updated, WritersOf(agent_.GetEventNotifier()));
}

bool MessageBroker::IsOrsaConnected() {
  auto* state = dynamic_cast<ServerProducerState*>(Find("Orsa").get());
  return state != nullptr && state->IsConnected();
}

}  // namespace VELTA::BL
