// A second process for the product session tests:
//   product_session_helper stale      starts a session under the product session's
//                                     name and dies by SIGKILL, leaving it behind
//   product_session_helper consume    reads the product session; prints "ready",
//                                     then "event ID" per event; stops on stdin EOF
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "platform/etw/etw.h"
#include "platform/etw/test_control.h"
#include "tool/etw/tracer.h"
#include "velta/etw/product_session.h"

namespace {

void Say(const std::string& line) {
  std::cout << line << std::endl;
}

class Printer : public etw::consumer {
 public:
  void OnEvent(const EVENT_RECORD& record) override {
    Say("event " + std::to_string(record.EventHeader.EventDescriptor.Id));
  }
};

int Stale() {
  etw::tracer t(VELTA::BL::kProductSessionName, VELTA::BL::kProductSessionGuid,
                etw::tracer_mode::controller);
  t.start();
  Say("started");
  std::raise(SIGKILL);
  return 1;
}

int Consume() {
  etw::tracer t(VELTA::BL::kProductSessionName, etw::tracer_mode::consumer);
  etw::subscription s(VELTA::BL::kProductProviderGuid);
  s.consumers.push_back(std::make_shared<Printer>());
  t.turn_on(s);
  try {
    t.start();
  } catch (const std::exception& e) {
    Say(std::string("failed ") + e.what());
    return 1;
  }
  // Ready only once the session's providers know this consumer.
  if (!platform::etw::test::WaitForConsumers(VELTA::BL::kProductSessionName)) {
    Say("failed no consumer");
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  t.turn_off();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string verb = argv[1];
  if (verb == "stale") return Stale();
  if (verb == "consume") return Consume();
  return 2;
}
