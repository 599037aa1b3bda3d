// A synchronisation reply of the central server, as the proxy reads it after
// the exchange: the body parsed as JSON, its passwords masked for the log,
// then its task actions (each element read, the task builders run on its
// settings with their schedule, run-as and rule-file parsers, the files of
// scan tasks taken from the download cache) and its settings actions (the
// prevention, isolation and notification rule parsers). Whatever the body,
// it must end in actions raised, failures logged or the refusal of the reply.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dorran/agent_folders.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/testing/process_host_root.h"
#include "platform/fs/path.h"

namespace {

using VELTA::Agents::OrsaServerProxy;

// A YARA rule file a scan task may name, in the download cache under its
// id beside the IoC document of the tests ("ioc-1").
constexpr char kYara[] = "rule demo { strings: $a = \"evil\" condition: $a }\n";

OrsaServerProxy& Proxy() {
  static OrsaServerProxy* proxy = [] {
    platform::testing::UseProcessHostRoot("dorran-server-reply-fuzz-");
    VELTA::Agents::HostIdentity host;
    host.refresh_sensor_id = [] { return std::wstring(L"sensor-1"); };
    host.user_agent = L"OrsaServer/4.0";
    host.agent_json = [] { return std::string("{}"); };
    // Never destroyed: its action queue keeps running until the process ends.
    auto* made = new OrsaServerProxy(std::move(host), {{L"known-1", 1}});
    const auto tasks = platform::fs::ToHostPath(VELTA::Agents::GetTasksFolder());
    std::filesystem::create_directories(tasks);
    std::filesystem::copy_file(DORRAN_IOC_DOCUMENT, tasks / "ioc-1",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(tasks / "yara-1", std::ios::binary) << kYara;
    return made;
  }();
  return *proxy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  OrsaServerProxy& proxy = Proxy();
  web::json::value reply;
  try {
    reply = web::json::value::parse(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;  // not JSON: the exchange fails with the parser's error
  }
  (void)OrsaServerProxy::MaskPasswords(reply);
  try {
    proxy.ProcessTaskActions(reply);
  } catch (const std::exception&) {
    // A malformed reply ends its processing, logged by the caller.
  }
  try {
    proxy.ProcessSettingsActions(reply);
  } catch (const std::exception&) {
  }
  return 0;
}
