// A filter with one port, served to other processes, under a fresh machine
// and host root: the fixture of the cross-process port tests.
#pragma once

#include <memory>

#include "platform/base/testing/host_root_test.h"
#include "platform/fltmgr/fltport.h"
#include "platform/fltmgr/port_server.h"

namespace platform::kernel {

class ServedPortTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    kernel_ = std::make_unique<Kernel>();
    server_ = std::make_unique<PortServer>();
    FLT_REGISTRATION r{};
    r.Size = sizeof r;
    r.Version = FLT_REGISTRATION_VERSION;
    ASSERT_EQ(FltRegisterFilter(&driver_, &r, &filter_), STATUS_SUCCESS);
  }
  void TearDown() override {
    FltUnregisterFilter(filter_);
    server_.reset();
    kernel_.reset();
    HostRootTest::TearDown();
  }
  // A port anyone may connect to (no descriptor).
  void CreatePort(const char16_t* text, PFLT_CONNECT_NOTIFY connect, PFLT_MESSAGE_NOTIFY message,
                  LONG maxConnections) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, text);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(FltCreateCommunicationPort(filter_, &port_, &attributes, nullptr, connect, nullptr,
                                         message, maxConnections),
              STATUS_SUCCESS);
  }

  std::unique_ptr<Kernel> kernel_;
  std::unique_ptr<PortServer> server_;
  int driver_ = 0;
  PFLT_FILTER filter_ = nullptr;
  PFLT_PORT port_ = nullptr;
};

}  // namespace platform::kernel
