// The telemetry event model: every event carries its time stamp, names its
// type and lets a visitor that handles its type see it. Events travel through
// the message broker's chain as telemetry::broker::Event.
#pragma once

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>

#include "platform/base/time.h"
#include "velta/event_processor.h"

namespace telemetry::events {

// Every visitor derives from this; the visitors of single event types add
// their Visit through EventVisitor<T>.
class EventVisitorBase {
 public:
  virtual ~EventVisitorBase() = default;
};

template <class T>
class EventVisitor : public virtual EventVisitorBase {
 public:
  virtual void Visit(const T& event) = 0;
};

// The readable name of a type as the type index prints it: the compiler's
// name, and for a name wrapped as "boost::typeindex::detail::cvr_saver<X>" only
// X, blanks trimmed.
std::string ReadableTypeName(const std::string& compiler_name);
// The demangled name of a type id.
std::string DemangledName(const std::type_info& type);

class BaseEvent : public telemetry::broker::Event {
 public:
  // 100-ns units since 1970-01-01 (UTC).
  std::uint64_t TimeStamp() const { return time_stamp_; }
  // True when the visitor handles this event's type (it then saw the event).
  virtual bool Accept(EventVisitorBase& visitor) const = 0;
  virtual std::string TypeName() const = 0;
  // The slot every event shares and none uses.
  virtual void NoOperation() const {}

  // The time of an event rebuilt from a recording, set before it is shared
  // (100-ns units since 1970).
  void SetTimeStamp(std::uint64_t time_stamp) { time_stamp_ = time_stamp; }

 protected:
  BaseEvent() : time_stamp_(NowSince1970()) {}
  // An explicit time stamp (100-ns units since 1970).
  explicit BaseEvent(std::uint64_t time_stamp) : time_stamp_(time_stamp) {}

 private:
  static std::uint64_t NowSince1970() {
    constexpr std::uint64_t kFileTimeOf1970 = 116444736000000000ull;
    const std::uint64_t now = platform::GetSystemTimeAsFileTime();
    return now > kFileTimeOf1970 ? now - kFileTimeOf1970 : 0;
  }

  std::uint64_t time_stamp_;
};

template <class T>
class Event : public BaseEvent {
 public:
  Event() = default;
  explicit Event(std::uint64_t time_stamp) : BaseEvent(time_stamp) {}

  bool Accept(EventVisitorBase& visitor) const override {
    auto* typed = dynamic_cast<EventVisitor<T>*>(&visitor);
    if (!typed) return false;
    typed->Visit(static_cast<const T&>(*this));
    return true;
  }

  // The class's qualified name, "VELTA::Messages::ProductStart".
  std::string TypeName() const override { return ReadableTypeName(DemangledName(typeid(T))); }
};

inline std::string DemangledName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

inline std::string ReadableTypeName(const std::string& compiler_name) {
  static constexpr char kWrapper[] = "boost::typeindex::detail::cvr_saver<";
  const auto open = compiler_name.find(kWrapper);
  if (open == std::string::npos) return compiler_name;
  const auto begin = open + sizeof(kWrapper) - 1;
  const auto close = compiler_name.rfind('>');
  std::string inner = close == std::string::npos || close < begin
                          ? compiler_name.substr(begin)
                          : compiler_name.substr(begin, close - begin);
  const auto first = inner.find_first_not_of(' ');
  if (first == std::string::npos) return std::string();
  const auto last = inner.find_last_not_of(' ');
  return inner.substr(first, last - first + 1);
}

}  // namespace telemetry::events
