#include "velta/orsa/throttling.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include "platform/base/time.h"
#include "settings/settings_ser/message_broker_settings.h"
#include "velta/detail/settings_log.h"
#include "velta/orsa/serializer_internal.h"

namespace VELTA::Messages {

std::uint64_t UpdateEventStatistics::Count(const BL::ThrottledEvents& events) {
  for (const auto& event : events) {
    if (!event->Accept(*this)) {
      VELTA_BL_LOG(300) << "UpdateEventStatistics: not processed eventType=" << event->TypeName();
    }
  }
  return counters_[BL::EventTypeCounters::kAllEvents];
}

void UpdateEventStatistics::On(const BL::ThrottleRule& rule) {
  ++counters_[rule.index];
  ++counters_[BL::EventTypeCounters::kAllEvents];
}

void UpdateHourStatistics::Update(const BL::EventTypeCounters& summary, std::uint64_t seconds) {
  using E = BL::EventTypeCounters;
  // No whole second since the start would divide by zero.
  const std::uint64_t n = std::max<std::uint64_t>(seconds, 1);
  auto rate = [&](std::size_t index) {
    return static_cast<std::uint32_t>(static_cast<double>(summary[index]) * 3600.0 /
                                      static_cast<double>(n));
  };
  Settings::MessageBrokerStatistics& s = *statistics_;
  s.AccountLogon = rate(E::kAccountLogon), s.NumAccountLogon = summary[E::kAccountLogon];
  s.CodeInjection = rate(E::kCodeInjection), s.NumCodeInjection = summary[E::kCodeInjection];
  s.ConsoleInput = rate(E::kConsoleInput), s.NumConsoleInput = summary[E::kConsoleInput];
  s.FileChanged = rate(E::kFileChange), s.NumFileChanged = summary[E::kFileChange];
  s.HttpRequest = rate(E::kHttpRequest), s.NumHttpRequest = summary[E::kHttpRequest];
  s.HttpResponse = rate(E::kHttpResponse), s.NumHttpResponse = summary[E::kHttpResponse];
  s.ListenPort = rate(E::kListenPort), s.NumListenPort = summary[E::kListenPort];
  s.LoadImage = rate(E::kLoadImage), s.NumLoadImage = summary[E::kLoadImage];
  s.NetworkConnection = rate(E::kNetworkConnection),
  s.NumNetworkConnection = summary[E::kNetworkConnection];
  s.ProcessCreation = rate(E::kProcessCreate), s.NumProcessCreation = summary[E::kProcessCreate];
  s.ProcessExit = rate(E::kProcessExit), s.NumProcessExit = summary[E::kProcessExit];
  s.ProcessTokenChanged = rate(E::kProcessTokenChanged),
  s.NumProcessTokenChanged = summary[E::kProcessTokenChanged];
  s.ProductStart = rate(E::kProductStart), s.NumProductStart = summary[E::kProductStart];
  s.AllThreatDetected = rate(E::kAllThreatDetected),
  s.NumAllThreatDetected = summary[E::kAllThreatDetected];
  s.WindowsEventLog = rate(E::kWindowsEventLog),
  s.NumWindowsEventLog = summary[E::kWindowsEventLog];
  s.WindowsRegistry = rate(E::kWindowsRegistry),
  s.NumWindowsRegistry = summary[E::kWindowsRegistry];
  s.WmiActivity = rate(E::kWmiActivity), s.NumWmiActivity = summary[E::kWmiActivity];
  s.OpenLsass = rate(E::kOpenLsass), s.NumOpenLsass = summary[E::kOpenLsass];
  s.ProcessBlocked = rate(E::kProcessBlocked), s.NumProcessBlocked = summary[E::kProcessBlocked];
  s.Average = rate(E::kAllEvents), s.NumSummary = summary[E::kAllEvents];
  s.Throttled = rate(E::kDropped), s.NumThrottled = summary[E::kDropped];
  s.Duration = seconds;
}

}  // namespace VELTA::Messages

namespace VELTA::BL {

namespace {

using E = EventTypeCounters;

bool Warnings() {
  return logging::log_manager::enabled() && detail::SettingsLogger().enabled(300);
}

std::string TimeText(std::uint64_t time_stamp) {
  return Messages::OrsaServer::detail::EventTimeText(time_stamp);
}

}  // namespace

double SpamCoefficientCalucator::Calculate(const ThrottledEvents& chunk) {
  std::uint64_t count = 0;
  for (const auto& event : chunk) {
    spam_ = false;
    event->Accept(*this);
    if (spam_) ++count;
  }
  if (count > block_size_) {
    VELTA_BL_LOG(200) << "Throttling: calculated Uspam coeffitient fatal. DroppedMsgCount=" << count
                      << ", maximumMsgPerBlock=" << block_size_;
  }
  if (count != result_[E::kAllEvents]) {
    VELTA_BL_LOG(200) << "Throttling: calculated Uspam coeffitient fatal. DroppedMsgCount=" << count
                      << ", resultStatistics.summary=" << result_[E::kAllEvents];
  }
  if (block_size_ == 0) return 1.0;
  return 1.0 - static_cast<double>(count) / static_cast<double>(block_size_);
}

void SpamCoefficientCalucator::On(const ThrottleRule& rule) {
  if (!rule.spam_check || shares_[rule.index] < threshold_) return;
  spam_ = true;
  ++result_[rule.index];
  ++result_[E::kAllEvents];
}

ThrottledEvents ThrottleStrategy::Split(const ThrottledEvents& chunk) {
  ThrottledEvents kept;
  kept.reserve(chunk.size());
  for (const auto& event : chunk) {
    drop_ = false;
    event->Accept(*this);
    (drop_ ? dropped_ : kept).push_back(event);
  }
  return kept;
}

void ThrottleStrategy::Keep(std::size_t index) {
  ++kept_[index];
  ++kept_[E::kAllEvents];
}

void ThrottleStrategy::On(const ThrottleRule& rule) {
  const std::size_t t = rule.index;
  if (!rule.droppable || previous_[t] < threshold_) return Keep(t);
  const auto allowance = static_cast<std::uint32_t>(static_cast<double>(window_[t]) * coefficient_);
  if (kept_[t] > allowance) {
    drop_ = true;
    return;
  }
  Keep(t);
}

std::string PrintThrottleStatistics(const ThrottleTableColumns& c) {
  static constexpr struct {
    const char* label;
    std::size_t index;
  } kRows[] = {
      {"AccountLogon", E::kAccountLogon},     {"CodeInjection", E::kCodeInjection},
      {"ConsoleInput", E::kConsoleInput},     {"FileChange", E::kFileChange},
      {"HttpRequest", E::kHttpRequest},       {"HttpResponse", E::kHttpResponse},
      {"ListenPort", E::kListenPort},         {"LoadImage", E::kLoadImage},
      {"NetworkConn", E::kNetworkConnection}, {"ProcessCreate", E::kProcessCreate},
      {"ProcessExit", E::kProcessExit},       {"ProcessTkChng", E::kProcessTokenChanged},
      {"ProductStart", E::kProductStart},     {"AllThreatDtct", E::kAllThreatDetected},
      {"WinEventLog", E::kWindowsEventLog},   {"WinRegistry", E::kWindowsRegistry},
      {"WmiActivity", E::kWmiActivity},       {"ProcessBlocked", E::kProcessBlocked},
      {"OpenLsass", E::kOpenLsass},           {"AllEvents", E::kAllEvents},
  };
  const EventTypeCounters* columns[] = {c.current,  c.block, c.window, c.shares,
                                        c.previous, c.kept,  c.spam,   c.to_send};
  char cell[64];
  std::string out;
  std::snprintf(cell, sizeof cell, "%-16s", "Type");
  out += cell;
  for (const char* head : {"CurrStat", "BlkStat", "WinStat", "Block%", "PrevBlock%", "ThinnedOut",
                           "Dropped", "ToSend"}) {
    std::snprintf(cell, sizeof cell, "%11s", head);
    out += cell;
  }
  out += "\r\n";
  for (const auto& row : kRows) {
    std::snprintf(cell, sizeof cell, "%-16s", row.label);
    out += cell;
    for (const EventTypeCounters* column : columns) {
      std::snprintf(cell, sizeof cell, "%11llu",
                    static_cast<unsigned long long>(column ? (*column)[row.index] : 0));
      out += cell;
    }
    out += "\r\n";
  }
  return out;
}

EventThrottle::EventThrottle(const Settings::ThrottlingSettings& settings)
    : enabled_(settings.Enable),
      threshold_(settings.ExceedLimitPerHour),
      block_size_(static_cast<std::uint32_t>(static_cast<std::uint64_t>(settings.MaxEventsPerHour) *
                                             360 / 3600)),
      window_(std::make_shared<EventTypeCounters>()),
      shares_(std::make_shared<EventTypeCounters>()),
      summary_(std::make_shared<EventTypeCounters>()),
      statistics_(std::make_shared<Settings::MessageBrokerStatistics>()) {
  statistics_->StartTime = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  if (enabled_ && block_size_.load() == 0) {
    // No chunk could ever be cut from a block of no events.
    VELTA_BL_LOG(300) << "Throttling: MaxEventsPerHour=" << settings.MaxEventsPerHour
                      << " gives blocks of no events, events are counted and not thinned";
  }
}

std::shared_ptr<EventTypeCounters> EventThrottle::GetWindowCounters() const {
  std::lock_guard lock(lock_);
  return window_;
}
void EventThrottle::SetWindowCounters(std::shared_ptr<EventTypeCounters> counters) {
  std::lock_guard lock(lock_);
  window_ = std::move(counters);
}
std::shared_ptr<EventTypeCounters> EventThrottle::GetCurrentShares() const {
  std::lock_guard lock(lock_);
  return shares_;
}
void EventThrottle::SetCurrentShares(std::shared_ptr<EventTypeCounters> shares) {
  std::lock_guard lock(lock_);
  shares_ = std::move(shares);
}
std::shared_ptr<EventTypeCounters> EventThrottle::GetPreviousShares() const {
  std::lock_guard lock(lock_);
  return previous_;
}
void EventThrottle::SetPreviousShares(std::shared_ptr<EventTypeCounters> shares) {
  std::lock_guard lock(lock_);
  previous_ = std::move(shares);
}
std::shared_ptr<EventTypeCounters> EventThrottle::GetSummaryCounters() const {
  std::lock_guard lock(lock_);
  return summary_;
}
Settings::MessageBrokerStatistics EventThrottle::GetStatistics() const {
  std::lock_guard lock(lock_);
  return *statistics_;
}

void EventThrottle::UpdateStatistics(const ThrottledEvents& events, EventTypeCounters& summary) {
  Messages::UpdateEventStatistics(summary).Count(events);
  std::lock_guard lock(lock_);
  const std::int64_t now = platform::FileTimeToUnixSeconds(platform::GetSystemTimeAsFileTime());
  const std::int64_t elapsed = now - statistics_->StartTime;
  Messages::UpdateHourStatistics(statistics_)
      .Update(summary, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
}

void EventThrottle::Throttle(ThrottledEvents& events) {
  const std::shared_ptr<EventTypeCounters> summary = GetSummaryCounters();
  const std::uint32_t block_size = block_size_.load();
  if (!enabled_ || block_size == 0) {
    if (!enabled_) {
      VELTA_BL_LOG(300) << "Throttling is disabled. No active throttling.";
    }
    UpdateStatistics(events, *summary);
    return;
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a->TimeStamp() < b->TimeStamp(); });
  if (events.empty()) return;
  if (window_position_.load() == 0) {
    SetWindowCounters(std::make_shared<EventTypeCounters>());
    SetCurrentShares(std::make_shared<EventTypeCounters>());
    begin_time_ = end_time_ = events.front()->TimeStamp();
  }
  const bool warnings = Warnings();
  EventTypeCounters whole;
  if (warnings) Messages::UpdateEventStatistics(whole).Count(events);

  ThrottledEvents output;
  output.reserve(events.size());
  std::size_t next = 0;
  while (next < events.size()) {
    const std::uint32_t position = window_position_.load();
    const std::size_t size = std::min<std::size_t>(events.size() - next, block_size - position);
    const ThrottledEvents chunk(events.begin() + static_cast<std::ptrdiff_t>(next),
                                events.begin() + static_cast<std::ptrdiff_t>(next + size));
    next += size;
    end_time_ = std::max(end_time_, chunk.back()->TimeStamp());
    const std::uint64_t elapsed_ms = (end_time_ - begin_time_) / 10000;

    const std::shared_ptr<EventTypeCounters> window = GetWindowCounters();
    const std::shared_ptr<EventTypeCounters> shares = GetCurrentShares();
    const std::shared_ptr<EventTypeCounters> previous = GetPreviousShares();
    Messages::UpdateEventStatistics(*window).Count(chunk);
    EventTypeCounters block;
    if (warnings) Messages::UpdateEventStatistics(block).Count(chunk);
    if ((*window)[E::kAllEvents] != 0) {
      for (std::size_t i = 0; i <= E::kWmiActivity; ++i) {
        if (i == E::kProcessBlocked) continue;
        (*shares)[i] = (*window)[i] * 100 / (*window)[E::kAllEvents];
      }
    }
    const double current_coefficient = static_cast<double>(elapsed_ms) / 360000.0;
    double spam_coefficient = 1.0;
    std::size_t kept_count = 0;
    std::size_t dropped = 0;
    std::optional<SpamCoefficientCalucator> calculator;
    std::optional<ThrottleStrategy> strategy;
    if (previous) {
      calculator.emplace(*shares, block_size, threshold_);
      spam_coefficient = calculator->Calculate(chunk);
      strategy.emplace(*window, *previous, threshold_, previous_coefficient_ * spam_coefficient);
      ThrottledEvents kept = strategy->Split(chunk);
      kept_count = kept.size();
      dropped = chunk.size() - kept.size();
      output.insert(output.end(), kept.begin(), kept.end());
    } else {
      output.insert(output.end(), chunk.begin(), chunk.end());
    }
    (*summary)[E::kDropped] += dropped;
    if (warnings) {
      EventTypeCounters to_send;
      Messages::UpdateEventStatistics(to_send).Count(output);
      std::ostringstream line;
      line << "Throttling Block:"
           << " toSendMsgCount=" << output.size() << ", blockMsgCount=" << chunk.size()
           << ", thinnedOutMsgCount=" << kept_count << ", droppedMsgCount=" << dropped
           << ", currWindowPos=" << position << ", nexWindowPos=" << position + size
           << ", diffTime=" << elapsed_ms << " ms"
           << ", prevCoeff=" << previous_coefficient_ << ", currCoeff=" << current_coefficient
           << ", spamCoeff=" << spam_coefficient << ", beginTime=" << TimeText(begin_time_)
           << ", endTime=" << TimeText(end_time_) << ":\r\n"
           << PrintThrottleStatistics({&whole, &block, window.get(), shares.get(), previous.get(),
                                       strategy ? &strategy->kept() : nullptr,
                                       calculator ? &calculator->result() : nullptr, &to_send});
      VELTA_BL_LOG(300) << line.str();
    }
    if (window_position_.fetch_add(static_cast<std::uint32_t>(size)) + size == block_size) {
      window_position_.store(0);
      begin_time_ = end_time_;
      previous_coefficient_ = current_coefficient;
      SetPreviousShares(shares);
      SetWindowCounters(std::make_shared<EventTypeCounters>());
      SetCurrentShares(std::make_shared<EventTypeCounters>());
    }
  }
  events.swap(output);
  // Every event that entered the pass, the dropped ones too.
  UpdateStatistics(output, *summary);
}

}  // namespace VELTA::BL
