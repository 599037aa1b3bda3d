// A plain event for the broker's tests, numbered in the order it was made.
#pragma once

#include <memory>

#include "velta/messages/event.h"

namespace VELTA::BL::testing {

class NumberedEvent : public telemetry::events::Event<NumberedEvent> {
 public:
  explicit NumberedEvent(int n) : number(n) {}
  int number;
};

inline std::shared_ptr<NumberedEvent> Numbered(int n) {
  return std::make_shared<NumberedEvent>(n);
}

}  // namespace VELTA::BL::testing
