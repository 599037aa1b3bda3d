#include "ipc/rpcproxybase.h"

#include <gtest/gtest.h>

#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/marshal.h"
#include "platform/rpc/server.h"

namespace VELTA {
namespace {

namespace rpc = platform::rpc;

const rpc::InterfaceId kInterface{
    *platform::ParseGuid(std::wstring_view(L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA")), 1, 0};

// A client whose call sends one number and reads it back doubled.
class DoublingProxy : public RpcProxyBase {
 public:
  DoublingProxy(const wchar_t* endpoint, std::uint32_t value)
      : RpcProxyBase(nullptr, L"ncalrpc", nullptr, endpoint, nullptr), value_(value) {}
  std::uint32_t result = 0;

 protected:
  rpc::RPC_STATUS Call(const rpc::BindingHandle& binding) override {
    std::vector<std::uint8_t> out;
    rpc::RPC_STATUS status =
        rpc::RpcCall(binding, kInterface, 0, nullptr, rpc::Writer().U32(value_).take(), &out);
    if (status == rpc::RPC_S_OK) rpc::Reader(out).U32(&result);
    return status;
  }

 private:
  std::uint32_t value_;
};

class StatusProxy : public RpcProxyBase {
 public:
  explicit StatusProxy(rpc::RPC_STATUS status)
      : RpcProxyBase(nullptr, L"ncalrpc", nullptr, L"any", nullptr), status_(status) {}

 protected:
  rpc::RPC_STATUS Call(const rpc::BindingHandle&) override { return status_; }

 private:
  rpc::RPC_STATUS status_;
};

using RpcProxyBaseTest = platform::testing::HostRootTest;

TEST_F(RpcProxyBaseTest, InvokesAListeningEndpoint) {
  rpc::Server server(L"velta");
  server.RegisterInterface(kInterface,
                           [](const rpc::CallContext&, const std::vector<std::uint8_t>& in,
                              std::vector<std::uint8_t>* out) {
                             std::uint32_t v = 0;
                             if (!rpc::Reader(in).U32(&v)) return RPC_X_BAD_STUB_DATA;
                             *out = rpc::Writer().U32(v * 2).take();
                             return rpc::RPC_S_OK;
                           });
  ASSERT_EQ(server.Listen(), rpc::RPC_S_OK);
  DoublingProxy proxy(L"velta", 21);
  proxy.Invoke();
  EXPECT_EQ(proxy.result, 42u);
}

TEST_F(RpcProxyBaseTest, NoListenerRaisesRpcErrorWithStatusAndLine) {
  DoublingProxy proxy(L"velta", 1);
  try {
    proxy.Invoke();
    FAIL() << "no exception";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(e.line(), 51);
    EXPECT_STREQ(e.file(), "ipc\\rpcproxybase");
  }
}

TEST_F(RpcProxyBaseTest, CallStatusDecidesTheOutcome) {
  StatusProxy ok(0);
  EXPECT_NO_THROW(ok.Invoke());
  StatusProxy failing(0x1234);
  try {
    failing.Invoke();
    FAIL() << "no exception";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.code(), 0x1234u);
    EXPECT_EQ(e.line(), 51);
  }
}

TEST_F(RpcProxyBaseTest, BadBindingFailsAtTheSecondStep) {
  struct Bad : RpcProxyBase {
    Bad() : RpcProxyBase(nullptr, L"ncacn_ip_tcp", L"server", L"135", nullptr) {}
    rpc::RPC_STATUS Call(const rpc::BindingHandle&) override { return 0; }
  };
  try {
    Bad bad;
    FAIL() << "no exception";
  } catch (const RpcError& e) {
    EXPECT_EQ(e.status(), RPC_S_PROTSEQ_NOT_SUPPORTED);
    EXPECT_EQ(e.line(), 41);
  }
}

}  // namespace
}  // namespace VELTA
