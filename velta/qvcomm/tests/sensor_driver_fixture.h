// A fresh host root, machine and sensor-driver ports with the library
// initialised: the base of the tests that talk to the driver.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "platform/base/testing/host_root_test.h"
#include "platform/kernel/runtime.h"
#include "velta/qvcomm/qvcomm.h"
#include "velta/qvcomm/tests/test_sensor_driver.h"

namespace qvcomm::testing {

class SensorDriverTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<platform::kernel::Kernel>();
    driver_ = std::make_unique<TestSensorDriver>();
    ASSERT_EQ(QvcommInitialize(), S_OK);
  }
  void TearDown() override {
    EXPECT_EQ(QvcommUninitialize(), S_OK);
    driver_.reset();
    kernel_.reset();
    HostRootTest::TearDown();
  }

  std::unique_ptr<platform::kernel::Kernel> kernel_;
  std::unique_ptr<TestSensorDriver> driver_;
};

}  // namespace qvcomm::testing
