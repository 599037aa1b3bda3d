// The connector against the main service's own control-interface server,
// its task manager and its task store: what a synchroniser asks goes through
// the connector's product connection and the real procedures. A client of
// the service's own reads back what the product holds.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "connector/connector.h"
#include "cvn/source/connector/tests/connector_testing.h"
#include "velta/control/tests/control_fixture.h"

namespace VELTA::CVN::testing {

class MainServiceConnectorTest : public BL::control_testing::ControlInterfaceTest {
 protected:
  using Bytes = std::vector<std::uint8_t>;

  void SetUp() override {
    ControlInterfaceTest::SetUp();
    ASSERT_EQ(client_.RegisterClient(), 0);
    connector_ = new QVSTD::RcClassImpl<Connector>(TracerProvider(), 20);
  }
  void TearDown() override {
    // The connector unregisters from the service, which must still listen.
    if (connector_ != nullptr) {
      EXPECT_EQ(connector_->Release(), 0);
    }
    connector_ = nullptr;
    ControlInterfaceTest::TearDown();
  }

  // The object the connector answers for the name, with the reference the
  // query added.
  template <class T>
  T* Query(const char* name) {
    void* object = nullptr;
    EXPECT_TRUE(connector_->QueryInterface(name, &object)) << name;
    return static_cast<T*>(object);
  }

  // The product's record of a task; false when the service does not know it.
  bool ProductTask(const std::wstring& ptid, Settings::TaskInfo& info) {
    Bytes bytes;
    if (client_.GetTaskInfoByPersistentId(ptid, bytes) != 0) return false;
    Settings::Deserialize(info, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    return true;
  }
  template <class T>
  static T FromBlob(const Bytes& bytes) {
    T value{};
    Settings::Deserialize(value, *cctool::Serialization::StlDTree::CreateContainer(bytes));
    return value;
  }


  ScopedCapture capture_;
  SystemMonitorAgentController client_;
  QVSTD::RcClassImpl<Connector>* connector_ = nullptr;
};

}  // namespace VELTA::CVN::testing
