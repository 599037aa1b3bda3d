// velta-control-probe UID STEP...: a client of the control interface in a
// process of its own, under another account. It drops to UID, runs each step
// and prints one line per step: the result (a raw call's RPC status when the
// call failed), then the hex of the bytes it read, when it read any.
//
// Steps: register, register-trusted, register-password:PW, unregister,
// public-key, private-key, get-settings:N, set-settings:N:HEX, get-policy:N,
// set-policy:N:HEX, packed:ID (the packed object's path, read as UTF-8
// bytes), raw:PROC[:HEX] (a call on a binding of its own with that
// binding's context), weak:PROC (the same at packet integrity), exit (ends
// the process at once, holding what it registered).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "ipcclient/systemmonitoragentcontroller.h"
#include "platform/base/text.h"
#include "tool/system/hex_string.h"

namespace {

namespace rpc = platform::rpc;
using Bytes = std::vector<std::uint8_t>;

rpc::BindingHandle Bind(unsigned long level) {
  rpc::BindingHandle binding;
  rpc::RpcBindingFromStringBinding(L"ncalrpc:[velta]", &binding);
  rpc::RpcBindingSetAuthInfoEx(binding, nullptr, level, rpc::RPC_C_AUTHN_WINNT, nullptr,
                               rpc::RPC_C_AUTHZ_NONE, nullptr);
  return binding;
}

// The status when the call failed, else the result.
long Raw(const rpc::BindingHandle& binding, rpc::ContextHandle* context, std::uint16_t procedure,
         const Bytes& in) {
  Bytes out;
  const rpc::RPC_STATUS status = rpc::RpcCallEx(binding, VELTA::ControlRpc::kInterfaceId, procedure,
                                                context, in, &out, nullptr);
  if (status != rpc::RPC_S_OK) return static_cast<long>(status);
  if (out.size() < 2) return -1000;
  return static_cast<std::int16_t>(out[out.size() - 2] | (out[out.size() - 1] << 8));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto uid = static_cast<uid_t>(std::stoul(argv[1]));
  if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) return 3;
  VELTA::SystemMonitorAgentController client;
  const rpc::BindingHandle raw = Bind(rpc::RPC_C_AUTHN_LEVEL_PKT_PRIVACY);
  const rpc::BindingHandle weak = Bind(rpc::RPC_C_AUTHN_LEVEL_PKT_INTEGRITY);
  rpc::ContextHandle context{};
  for (int i = 2; i < argc; ++i) {
    const std::string step = argv[i];
    std::vector<std::string> part;
    for (std::size_t from = 0;;) {
      const std::size_t colon = step.find(':', from);
      part.push_back(step.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    const std::string& verb = part[0];
    auto number = [&](std::size_t k) { return static_cast<std::int32_t>(std::stol(part.at(k))); };
    auto bytes = [&](std::size_t k) {
      return k < part.size() ? hexStringToBytes(part[k]) : Bytes{};
    };
    long result = 0;
    Bytes read;
    try {
      if (verb == "register") {
        result = client.RegisterClient();
      } else if (verb == "register-trusted") {
        result = client.RegisterTrustedClient();
      } else if (verb == "register-password") {
        result = client.RegisterClientWithCredential(platform::Utf8ToWide(part.at(1)));
      } else if (verb == "unregister") {
        result = client.UnregisterClient();
      } else if (verb == "public-key") {
        result = client.GetPublicCryptoKeyForSettings(read);
      } else if (verb == "private-key") {
        result = client.GetPrivateCryptoKeyForSettingsProtected(read);
      } else if (verb == "get-settings") {
        result = client.GetSettings(number(1), read);
      } else if (verb == "set-settings") {
        result = client.SetSettings(number(1), bytes(2));
      } else if (verb == "get-policy") {
        result = client.GetPolicy(number(1), read);
      } else if (verb == "set-policy") {
        result = client.SetPolicy(number(1), bytes(2));
      } else if (verb == "packed") {
        std::wstring path;
        result = client.GetQBPackedFile(std::stoll(part.at(1)), path);
        const std::string text = platform::WideToUtf8(path);
        read.assign(text.begin(), text.end());
      } else if (verb == "raw") {
        result = Raw(raw, &context, static_cast<std::uint16_t>(number(1)), bytes(2));
      } else if (verb == "weak") {
        rpc::ContextHandle none{};
        result = Raw(weak, &none, static_cast<std::uint16_t>(number(1)), {});
      } else if (verb == "exit") {
        std::cout << std::flush;
        ::_exit(0);
      } else {
        return 4;
      }
    } catch (const std::exception& e) {
      std::cout << "exception " << e.what() << std::endl;
      continue;
    }
    std::cout << result << (read.empty() ? "" : " " + tool::to_hex_string(read)) << std::endl;
  }
  return 0;
}
