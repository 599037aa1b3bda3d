// The connector looks its channel up once per process, and that first look-up
// applies the logging configuration to the channel, which drops any sink a
// test attached before. The look-up happens here, before any test runs.
#include <gtest/gtest.h>

#include "connector/tracer_provider.h"

namespace {

class ConnectorChannelEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const bool was_enabled = logging::log_manager::enabled();
    logging::log_manager::enable();
    VELTA::CVN::ConnectorLogger();
    if (!was_enabled) logging::log_manager::disable();
  }
};

const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new ConnectorChannelEnvironment);

}  // namespace
