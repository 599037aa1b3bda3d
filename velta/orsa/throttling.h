// Thinning of the central server's telemetry: events are counted into blocks
// of a tenth of the hourly maximum; an event type that dominated the previous
// block loses events when the host produces them faster than the maximum
// allows. Process starts and exits, logons, blocked starts and detections are
// never dropped. The same pass keeps the per-type counts and hourly rates the
// broker reports for the topic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "settings/status/product_status.h"
#include "velta/messages/event.h"
#include "velta/messages/message_classes.h"

namespace VELTA::Settings {
struct ThrottlingSettings;
}

namespace VELTA::BL {

using ThrottledEvents = std::vector<std::shared_ptr<telemetry::events::BaseEvent>>;

// 21 counters: one per event type row, the total (19) and the dropped
// events (20). The same record holds a window's shares in percent.
struct EventTypeCounters {
  static constexpr std::size_t kAccountLogon = 0;
  static constexpr std::size_t kCodeInjection = 1;
  static constexpr std::size_t kConsoleInput = 2;
  static constexpr std::size_t kFileChange = 3;
  static constexpr std::size_t kHttpRequest = 4;
  static constexpr std::size_t kHttpResponse = 5;
  static constexpr std::size_t kListenPort = 6;
  static constexpr std::size_t kLoadImage = 7;
  static constexpr std::size_t kNetworkConnection = 8;
  static constexpr std::size_t kProcessCreate = 9;
  static constexpr std::size_t kProcessBlocked = 10;
  static constexpr std::size_t kProcessExit = 11;
  static constexpr std::size_t kProcessTokenChanged = 12;
  static constexpr std::size_t kProductStart = 13;
  static constexpr std::size_t kAllThreatDetected = 14;
  static constexpr std::size_t kWindowsEventLog = 15;
  static constexpr std::size_t kWindowsRegistry = 16;
  static constexpr std::size_t kWmiActivity = 17;
  static constexpr std::size_t kOpenLsass = 18;
  static constexpr std::size_t kAllEvents = 19;
  static constexpr std::size_t kDropped = 20;
  static constexpr std::size_t kCount = 21;

  std::uint64_t& operator[](std::size_t index) { return values[index]; }
  std::uint64_t operator[](std::size_t index) const { return values[index]; }
  bool operator==(const EventTypeCounters&) const = default;

  std::array<std::uint64_t, kCount> values{};
};

// How one message class is throttled: its counter, whether the spam check
// counts it and whether it can be dropped.
struct ThrottleRule {
  std::size_t index;
  bool spam_check;
  bool droppable;
};

namespace detail {

// The per-type rules, by message class.
using E = EventTypeCounters;
constexpr ThrottleRule RuleFor(const Messages::ConsoleKeyboardInput*) {
  return {E::kConsoleInput, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::FileChanged*) {
  return {E::kFileChange, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::HttpRequest*) {
  return {E::kHttpRequest, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::ListenPort*) {
  return {E::kListenPort, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::LoadedImage*) {
  return {E::kLoadImage, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::NetworkConnection*) {
  return {E::kNetworkConnection, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::ProcessTokenChanged*) {
  return {E::kProcessTokenChanged, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::SilentDetect*) {
  return {E::kAllThreatDetected, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::WelEvent*) {
  return {E::kWindowsEventLog, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::WindowsRegistryOperation*) {
  return {E::kWindowsRegistry, true, true};
}
constexpr ThrottleRule RuleFor(const Messages::ThreatDetect*) {
  return {E::kAllThreatDetected, true, false};
}
constexpr ThrottleRule RuleFor(const Messages::ThreatDetectResult*) {
  return {E::kAllThreatDetected, true, false};
}
constexpr ThrottleRule RuleFor(const Messages::AccountLogon*) {
  return {E::kAccountLogon, false, false};
}
constexpr ThrottleRule RuleFor(const Messages::ProcessCreation*) {
  return {E::kProcessCreate, false, false};
}
constexpr ThrottleRule RuleFor(const Messages::CreateProcessBlocked*) {
  return {E::kProcessBlocked, false, false};
}
constexpr ThrottleRule RuleFor(const Messages::ProcessExit*) {
  return {E::kProcessExit, false, false};
}

// One Visit per message class the throttling knows; each hands the class's
// rule to the visitor's On.
template <class Msg, class Derived>
class RuleVisit : public telemetry::events::EventVisitor<Msg> {
 public:
  void Visit(const Msg&) override {
    static_cast<Derived*>(this)->On(RuleFor(static_cast<const Msg*>(nullptr)));
  }
};

template <class Derived>
class ThrottleVisitor : public virtual telemetry::events::EventVisitorBase,
                        public RuleVisit<Messages::ProcessCreation, Derived>,
                        public RuleVisit<Messages::ProcessExit, Derived>,
                        public RuleVisit<Messages::ProcessTokenChanged, Derived>,
                        public RuleVisit<Messages::WindowsRegistryOperation, Derived>,
                        public RuleVisit<Messages::LoadedImage, Derived>,
                        public RuleVisit<Messages::NetworkConnection, Derived>,
                        public RuleVisit<Messages::ListenPort, Derived>,
                        public RuleVisit<Messages::WelEvent, Derived>,
                        public RuleVisit<Messages::AccountLogon, Derived>,
                        public RuleVisit<Messages::FileChanged, Derived>,
                        public RuleVisit<Messages::HttpRequest, Derived>,
                        public RuleVisit<Messages::ThreatDetect, Derived>,
                        public RuleVisit<Messages::ThreatDetectResult, Derived>,
                        public RuleVisit<Messages::SilentDetect, Derived>,
                        public RuleVisit<Messages::CreateProcessBlocked, Derived>,
                        public RuleVisit<Messages::ConsoleKeyboardInput, Derived> {};

}  // namespace detail

}  // namespace VELTA::BL

namespace VELTA::Messages {

// Adds each event to its type's counter and to the total.
class UpdateEventStatistics : public BL::detail::ThrottleVisitor<UpdateEventStatistics> {
 public:
  explicit UpdateEventStatistics(BL::EventTypeCounters& counters) : counters_(counters) {}
  // Counts every event of the list; an event of no known type is logged
  // (300 "UpdateEventStatistics: not processed eventType=") and left out.
  // Answers the total.
  std::uint64_t Count(const BL::ThrottledEvents& events);
  void On(const BL::ThrottleRule& rule);

 private:
  BL::EventTypeCounters& counters_;
};

// The hourly rates and counts of the broker's statistics record.
class UpdateHourStatistics {
 public:
  explicit UpdateHourStatistics(std::shared_ptr<Settings::MessageBrokerStatistics> statistics)
      : statistics_(std::move(statistics)) {}
  // Rates per hour over `seconds` (at least one second is taken).
  void Update(const BL::EventTypeCounters& summary, std::uint64_t seconds);

 private:
  std::shared_ptr<Settings::MessageBrokerStatistics> statistics_;
};

}  // namespace VELTA::Messages

namespace VELTA::BL {

// The share of a chunk's events whose type reached the threshold in the
// current window: 1 - spam / block size.
class SpamCoefficientCalucator : public detail::ThrottleVisitor<SpamCoefficientCalucator> {
 public:
  SpamCoefficientCalucator(const EventTypeCounters& shares, std::uint32_t block_size,
                           std::uint32_t threshold)
      : shares_(shares), block_size_(block_size), threshold_(threshold) {}
  double Calculate(const ThrottledEvents& chunk);
  const EventTypeCounters& result() const { return result_; }
  void On(const ThrottleRule& rule);

 private:
  EventTypeCounters shares_;
  std::uint32_t block_size_;
  std::uint32_t threshold_;
  bool spam_ = false;
  EventTypeCounters result_;
};

// Keeps of each type that dominated the previous block at most its
// allowance (window count x coefficient) + 1 events per chunk.
class ThrottleStrategy : public detail::ThrottleVisitor<ThrottleStrategy> {
 public:
  ThrottleStrategy(const EventTypeCounters& window, const EventTypeCounters& previous_shares,
                   std::uint32_t threshold, double coefficient)
      : window_(window),
        previous_(previous_shares),
        threshold_(threshold),
        coefficient_(coefficient) {}
  // The kept events in chunk order; dropped() has the others.
  ThrottledEvents Split(const ThrottledEvents& chunk);
  const EventTypeCounters& kept() const { return kept_; }
  const ThrottledEvents& dropped() const { return dropped_; }
  void On(const ThrottleRule& rule);

 private:
  void Keep(std::size_t index);

  EventTypeCounters window_;
  EventTypeCounters previous_;
  std::uint32_t threshold_;
  double coefficient_;
  bool drop_ = false;
  EventTypeCounters kept_;
  ThrottledEvents dropped_;
};

// The columns of the diagnostic table; a missing record prints zeros.
struct ThrottleTableColumns {
  const EventTypeCounters* current = nullptr;   // CurrStat
  const EventTypeCounters* block = nullptr;     // BlkStat
  const EventTypeCounters* window = nullptr;    // WinStat
  const EventTypeCounters* shares = nullptr;    // Block%
  const EventTypeCounters* previous = nullptr;  // PrevBlock%
  const EventTypeCounters* kept = nullptr;      // ThinnedOut
  const EventTypeCounters* spam = nullptr;      // Dropped
  const EventTypeCounters* to_send = nullptr;   // ToSend
};
std::string PrintThrottleStatistics(const ThrottleTableColumns& columns);

// The throttling state of the central-server producer: the settings copied
// at construction, the block in progress and the counts since the start.
// Throttle runs on one thread at a time; the shared records are read and
// replaced under the state's lock.
class EventThrottle {
 public:
  explicit EventThrottle(const Settings::ThrottlingSettings& settings);

  // Replaces the list's content with the events to send.
  void Throttle(ThrottledEvents& events);

  std::uint32_t block_size() const { return block_size_.load(); }
  std::uint32_t window_position() const { return window_position_.load(); }

  std::shared_ptr<EventTypeCounters> GetWindowCounters() const;
  void SetWindowCounters(std::shared_ptr<EventTypeCounters> counters);
  std::shared_ptr<EventTypeCounters> GetCurrentShares() const;
  void SetCurrentShares(std::shared_ptr<EventTypeCounters> shares);
  std::shared_ptr<EventTypeCounters> GetPreviousShares() const;
  void SetPreviousShares(std::shared_ptr<EventTypeCounters> shares);
  std::shared_ptr<EventTypeCounters> GetSummaryCounters() const;
  // A copy of the broker statistics record.
  Settings::MessageBrokerStatistics GetStatistics() const;

 private:
  void UpdateStatistics(const ThrottledEvents& events, EventTypeCounters& summary);

  bool enabled_;
  std::uint32_t threshold_;
  std::atomic<std::uint32_t> block_size_;
  std::atomic<std::uint32_t> window_position_{0};
  std::uint64_t begin_time_ = 0;
  std::uint64_t end_time_ = 0;
  double previous_coefficient_ = 1.0;
  mutable std::mutex lock_;
  std::shared_ptr<EventTypeCounters> window_;
  std::shared_ptr<EventTypeCounters> shares_;
  std::shared_ptr<EventTypeCounters> previous_;
  std::shared_ptr<EventTypeCounters> summary_;
  std::shared_ptr<Settings::MessageBrokerStatistics> statistics_;
};

}  // namespace VELTA::BL
