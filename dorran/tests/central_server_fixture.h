// The fixture of the proxy's cases against the fake central server over real
// HTTPS on loopback: a server certificate made for the test, the server,
// and a proxy of a fixed host identity.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "dorran/agent_folders.h"
#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/testing/host_root_test.h"
#include "platform/fs/path.h"
#include "tool/http/testing/central_server.h"

namespace VELTA::Agents {

using http::testing::ReadFile;
using http::testing::Shell;

// The two raw literals join into one JSON object. Make hands it to the proxy as its agent_json, so
// it is the same in every case.
inline constexpr char kAgent[] =
    R"({"hostName":"h","hostTimestamp":"2024-03-05T07:08:09.123456700Z","version":"1",)"
    R"("selfDefenseState":false,"osName":"W","osVersion":"10.0.19045 N/A Build 19045"})";

// SetUp only prepares the certificate and, by default, the server. A case calls Broker for
// settings that point at that server and Make for the proxy, which stays null until then.
class OrsaServerProxyWireTest : public platform::testing::HostRootTest {
 protected:
  void SetUp() override {
    HostRootTest::SetUp();
    dorran::LogEnabled(200);
    // mkdtemp writes the unique name over the X's, so this has to be a writable array.
    char folder[] = "/tmp/dorran_wire_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
    Shell("cd " + dir_ +
          " && openssl req -x509 -newkey rsa:2048 -nodes -keyout server.key -out server.pem"
          " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -days 2 2>/dev/null");
    // A fixture that overrides this to true must call StartServer itself with its client
    // authority; until then server_ is null and https_ is 0.
    if (!DemandsClientCertificate()) StartServer("");
  }
  // With a client authority the server refuses connections without a
  // certificate it issued and records the certificate of each request.
  void StartServer(const std::string& client_ca) {
    server_ = std::make_unique<http::testing::CentralServer>(CENTRAL_SERVER, dir_ + "/server.pem",
                                                             dir_ + "/server.key", client_ca);
    https_ = server_->https_port();
    ASSERT_NE(server_->control_port(), 0);
  }
  virtual bool DemandsClientCertificate() const { return false; }
  void TearDown() override {
    // The proxy goes before the server it talks to, and the folder with the certificate files goes
    // last.
    proxy_.reset();
    server_.reset();
    Shell("rm -rf " + dir_);
    HostRootTest::TearDown();
  }
  // An empty answer fails the case without ending it, so the caller may still get an empty string.
  std::string Control(const std::string& path, const std::string& json = "") {
    const std::string out = server_->Control(path, json);
    EXPECT_FALSE(out.empty()) << "control " << path << " " << json;
    return out;
  }

  // Call after StartServer, since the port is copied here. `pinned` names a file in dir_; one
  // other than server.pem pins a certificate the server does not present.
  std::shared_ptr<Settings::MessageBrokerSettings> Broker(const char* pinned = "server.pem") {
    auto broker = std::make_shared<Settings::MessageBrokerSettings>();
    broker->EnableOrsa.Local = true;
    Settings::OrsaServerSettings& s = broker->OrsaServer.Local;
    auto address = std::make_shared<Settings::ServerAddress>();
    address->Address = L"127.0.0.1";
    address->Port = https_;
    s.Servers.push_back(address);
    s.UseTls = true;
    s.UsePinnedCertificate = true;
    const std::string pem = ReadFile(dir_ + "/" + pinned);
    s.PinnedCertificate.assign(pem.begin(), pem.end());
    return broker;
  }

  // A second call replaces the proxy, building the new one before the old is destroyed. The sensor
  // id is captured by value because the callback outlives this call.
  void Make(std::wstring sensor = L"sensor-1", OrsaServerProxy::KnownSettingsVersions known = {}) {
    HostIdentity host;
    host.refresh_sensor_id = [sensor] { return sensor; };
    host.user_agent = L"OrsaServer/4.0 (10.0; Win32; x64) VELTA/1.0";
    host.agent_json = [] { return std::string(kAgent); };
    proxy_ = std::make_unique<OrsaServerProxy>(std::move(host), std::move(known));
  }

  // Names of the files in the agent's Tasks folder, sorted.
  static std::vector<std::string> TasksFiles() {
    std::vector<std::string> out;
    for (const auto& e :
         std::filesystem::directory_iterator(platform::fs::ToHostPath(GetTasksFolder())))
      out.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so sorting lets cases compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::unique_ptr<http::testing::CentralServer> server_;
  std::uint32_t https_ = 0;
  std::unique_ptr<OrsaServerProxy> proxy_;
};

}  // namespace VELTA::Agents
