#include "platform/rpc/endpoint_map.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/base/host_root.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/rpc/server.h"

namespace platform::rpc {
namespace {

const GUID kLoaderUuid = *ParseGuid(std::wstring_view(L"5dc741af-c71f-4ccf-81e4-4bd3b7569b3c"));
const GUID kOtherUuid = *ParseGuid(std::wstring_view(L"11111111-2222-3333-4444-555555555555"));

RPC_STATUS Nothing(const CallContext&, const std::vector<std::uint8_t>&,
                   std::vector<std::uint8_t>*) {
  return RPC_S_OK;
}

class EndpointMapTest : public platform::testing::HostRootTest {
 protected:
  // "endpoint major.minor" of every entry an inquiry gives, sorted.
  static std::vector<std::wstring> Inquire(unsigned long type, const InterfaceId* id,
                                           unsigned long vers) {
    RPC_EP_INQ_HANDLE inquiry;
    EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, type, id, vers, nullptr, &inquiry), RPC_S_OK);
    std::vector<std::wstring> found;
    InterfaceId got;
    BindingHandle binding;
    GUID object{};
    std::wstring annotation = L"x";
    RPC_STATUS status;
    while ((status = RpcMgmtEpEltInqNext(inquiry, &got, &binding, &object, &annotation)) ==
           RPC_S_OK) {
      EXPECT_EQ(object, GUID_NULL);
      EXPECT_TRUE(annotation.empty());
      std::wstring text;
      EXPECT_EQ(RpcBindingToStringBinding(binding, &text), RPC_S_OK);
      found.push_back(text + L" " + std::to_wstring(got.major) + L"." +
                      std::to_wstring(got.minor) + (got.uuid == kLoaderUuid ? L"" : L" other"));
    }
    EXPECT_EQ(status, RPC_X_NO_MORE_ENTRIES);
    EXPECT_EQ(RpcMgmtEpEltInqNext(inquiry, nullptr, nullptr, nullptr, nullptr),
              RPC_X_NO_MORE_ENTRIES);
    EXPECT_EQ(RpcMgmtEpEltInqDone(&inquiry), RPC_S_OK);
    EXPECT_EQ(inquiry, nullptr);
    std::sort(found.begin(), found.end());
    return found;
  }
};

TEST_F(EndpointMapTest, ServersAreListedByInterfaceAndVersionWhileTheyServe) {
  Server a(L"ep-a");
  a.RegisterInterface({kLoaderUuid, 1, 0}, Nothing);
  ASSERT_EQ(a.Listen(), RPC_S_OK);
  Server b(L"Ep-B");
  b.RegisterInterface({kLoaderUuid, 1, 2}, Nothing);
  ASSERT_EQ(b.Listen(), RPC_S_OK);
  // Registered once the server listens: the map follows.
  b.RegisterInterface({kOtherUuid, 1, 0}, Nothing);
  Server c(L"ep-c");
  c.RegisterInterface({kLoaderUuid, 2, 0}, Nothing);
  ASSERT_EQ(c.Listen(), RPC_S_OK);
  // A server that never listens is in no map.
  Server quiet(L"ep-quiet");
  quiet.RegisterInterface({kLoaderUuid, 1, 0}, Nothing);

  const InterfaceId v10{kLoaderUuid, 1, 0};
  const InterfaceId v11{kLoaderUuid, 1, 1};
  struct Case {
    unsigned long type;
    const InterfaceId* id;
    unsigned long vers;
    std::vector<std::wstring> expected;
  };
  const Case cases[] = {
      {RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_COMPATIBLE,
       {L"ncalrpc:[Ep-B] 1.2", L"ncalrpc:[ep-a] 1.0"}},
      {RPC_C_EP_MATCH_BY_IF, &v11, RPC_C_VERS_COMPATIBLE, {L"ncalrpc:[Ep-B] 1.2"}},
      {RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_EXACT, {L"ncalrpc:[ep-a] 1.0"}},
      {RPC_C_EP_MATCH_BY_IF, &v11, RPC_C_VERS_UPTO, {L"ncalrpc:[ep-a] 1.0"}},
      {RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_ALL,
       {L"ncalrpc:[Ep-B] 1.2", L"ncalrpc:[ep-a] 1.0", L"ncalrpc:[ep-c] 2.0"}},
      {RPC_C_EP_ALL_ELTS, nullptr, 0,
       {L"ncalrpc:[Ep-B] 1.0 other", L"ncalrpc:[Ep-B] 1.2", L"ncalrpc:[ep-a] 1.0",
        L"ncalrpc:[ep-c] 2.0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + "/" + std::to_string(c.vers));
    EXPECT_EQ(Inquire(c.type, c.id, c.vers), c.expected);
  }

  ASSERT_EQ(b.UnregisterInterface({kLoaderUuid, 1, 2}), RPC_S_OK);
  a.Stop();
  EXPECT_TRUE(Inquire(RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_COMPATIBLE).empty());
  EXPECT_EQ(Inquire(RPC_C_EP_ALL_ELTS, nullptr, 0),
            (std::vector<std::wstring>{L"ncalrpc:[Ep-B] 1.0 other", L"ncalrpc:[ep-c] 2.0"}));
}

TEST_F(EndpointMapTest, EntriesOfEndedServersAreNotListed) {
  // What a server killed while serving leaves behind.
  std::filesystem::create_directories(HostRunDir() / "rpc");
  std::ofstream(HostRunDir() / "rpc" / "gone.info")
      << "pid=2147483646\nendpoint=gone\ninterface=5DC741AF-C71F-4CCF-81E4-4BD3B7569B3C 1.0\n";
  std::ofstream(HostRunDir() / "rpc" / "garbled.info")
      << "pid=" << ::getpid() << "\ninterface=not-a-uuid 1.0\ninterface="
      << "5DC741AF-C71F-4CCF-81E4-4BD3B7569B3C 1\n";
  const InterfaceId v10{kLoaderUuid, 1, 0};
  EXPECT_TRUE(Inquire(RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_ALL).empty());
}

// The server's pid comes from its file only when the kernel names the same
// process as the listener on the socket beside it.
TEST_F(EndpointMapTest, AnEntrysServerIsTheProcessListeningOnItsSocket) {
  Server real(L"ep-real");
  real.RegisterInterface({kLoaderUuid, 1, 0}, Nothing);
  ASSERT_EQ(real.Listen(), RPC_S_OK);
  Server claimed(L"ep-claimed");
  claimed.RegisterInterface({kLoaderUuid, 1, 0}, Nothing);
  ASSERT_EQ(claimed.Listen(), RPC_S_OK);
  // A file that names another running process for a socket this one serves,
  // and one for a socket nobody serves.
  std::ofstream(HostRunDir() / "rpc" / "ep-claimed.info", std::ios::trunc)
      << "pid=1\nendpoint=ep-claimed\ninterface=5DC741AF-C71F-4CCF-81E4-4BD3B7569B3C 1.0\n";
  std::ofstream(HostRunDir() / "rpc" / "ep-nobody.info")
      << "pid=" << ::getpid()
      << "\nendpoint=ep-nobody\ninterface=5DC741AF-C71F-4CCF-81E4-4BD3B7569B3C 1.0\n";
  const InterfaceId v10{kLoaderUuid, 1, 0};
  RPC_EP_INQ_HANDLE inquiry;
  ASSERT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_COMPATIBLE,
                                 nullptr, &inquiry),
            RPC_S_OK);
  std::vector<std::pair<std::wstring, std::uint32_t>> found;
  BindingHandle binding;
  std::uint32_t pid = 7;
  while (RpcMgmtEpEltInqNext(inquiry, nullptr, &binding, nullptr, nullptr, &pid) == RPC_S_OK)
    found.emplace_back(BindingEndpoint(binding), pid);
  RpcMgmtEpEltInqDone(&inquiry);
  std::sort(found.begin(), found.end());
  const std::vector<std::pair<std::wstring, std::uint32_t>> expected = {
      {L"ep-claimed", 0}, {L"ep-nobody", 0}, {L"ep-real", static_cast<std::uint32_t>(::getpid())}};
  EXPECT_EQ(found, expected);
}

TEST_F(EndpointMapTest, InquiriesOutsideTheLocalMapOrWithBadOptionsAreRefused) {
  const InterfaceId v10{kLoaderUuid, 1, 0};
  RPC_EP_INQ_HANDLE inquiry;
  BindingHandle remote;
  ASSERT_EQ(RpcBindingFromStringBinding(L"ncalrpc:[epmapper]", &remote), RPC_S_OK);
  EXPECT_EQ(RpcMgmtEpEltInqBegin(remote, RPC_C_EP_MATCH_BY_IF, &v10, RPC_C_VERS_ALL, nullptr,
                                 &inquiry),
            RPC_S_CANNOT_SUPPORT);
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, &v10, 9, nullptr, &inquiry),
            static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, RPC_C_EP_MATCH_BY_IF, nullptr, RPC_C_VERS_ALL, nullptr,
                                 &inquiry),
            static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(RpcMgmtEpEltInqBegin(nullptr, 4, nullptr, RPC_C_VERS_ALL, nullptr, &inquiry),
            static_cast<RPC_STATUS>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(inquiry, nullptr);
  EXPECT_EQ(RpcMgmtEpEltInqNext(inquiry, nullptr, nullptr, nullptr, nullptr), RPC_S_INVALID_BINDING);
  EXPECT_EQ(RpcMgmtEpEltInqDone(&inquiry), RPC_S_INVALID_BINDING);
  InterfaceId id;
  EXPECT_EQ(RpcIfInqId(v10, &id), RPC_S_OK);
  EXPECT_EQ(id, v10);
}

TEST(StringBindingParse, PartsComeBackAsWritten) {
  struct Case {
    const wchar_t* text;
    RPC_STATUS status;
    const wchar_t* object = L"";
    const wchar_t* protseq = L"";
    const wchar_t* address = L"";
    const wchar_t* endpoint = L"";
    const wchar_t* options = L"";
  };
  const Case cases[] = {
      {L"ncalrpc:[6d6e6a1c-0a4e-4f0a-9d3e-2b1c3d4e5f60]", RPC_S_OK, L"", L"ncalrpc", L"",
       L"6d6e6a1c-0a4e-4f0a-9d3e-2b1c3d4e5f60", L""},
      {L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA@ncalrpc:HOST[velta,Security=x]", RPC_S_OK,
       L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA", L"ncalrpc", L"HOST", L"velta", L"Security=x"},
      {L"ncacn_ip_tcp:10.0.0.1", RPC_S_OK, L"", L"ncacn_ip_tcp", L"10.0.0.1", L"", L""},
      {L"ncalrpc[velta]", RPC_S_INVALID_STRING_BINDING},
      {L"ncalrpc:[velta", RPC_S_INVALID_STRING_BINDING},
      {L"nope@ncalrpc:[velta]", RPC_S_INVALID_STRING_UUID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::wstring(c.text).size());
    std::wstring object = L"?", protseq = L"?", address = L"?", endpoint = L"?", options = L"?";
    ASSERT_EQ(RpcStringBindingParse(c.text, &object, &protseq, &address, &endpoint, &options),
              c.status);
    if (c.status != RPC_S_OK) continue;
    EXPECT_EQ(object, c.object);
    EXPECT_EQ(protseq, c.protseq);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(endpoint, c.endpoint);
    EXPECT_EQ(options, c.options);
  }
  BindingHandle binding;
  ASSERT_EQ(RpcBindingFromStringBinding(
                L"7DEEFA40-CFD6-4B75-A695-D2B3916D93DA@ncalrpc:[velta]", &binding),
            RPC_S_OK);
  std::wstring text;
  ASSERT_EQ(RpcBindingToStringBinding(binding, &text), RPC_S_OK);
  EXPECT_EQ(text, L"7deefa40-cfd6-4b75-a695-d2b3916d93da@ncalrpc:[velta]");
  EXPECT_EQ(RpcBindingToStringBinding(nullptr, &text), RPC_S_INVALID_BINDING);
}

}  // namespace
}  // namespace platform::rpc
