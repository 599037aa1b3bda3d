// velta-control-test-server: the scripted control-interface server as a
// program of its own, for tests that need the service in another process.
//
//   velta-control-test-server --record FILE [--answer PROCEDURE=RESULT]...
//                             [--fault PROCEDURE=STATUS]... [--bytes PROCEDURE=HEX]...
//                             [--refuse-bind]
//
// Serves "velta" under $VELTA_HOST_ROOT, answers each scripted procedure with
// its result (and empty out values) or fails it with an RPC status, answers
// a procedure whose out value is one byte buffer with 0 and the given bytes, refuses
// every BIND when told to, appends one line per call to FILE
// (FormatCall), writes "ready" to standard output once it serves, and exits
// when its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <type_traits>

#include "ipcclient/testing/scripted_control_server.h"

namespace {

// "PROCEDURE=VALUE" of a procedure the interface has.
bool ParsePair(const std::string& text, long* procedure, long* value) {
  const auto equals = text.find('=');
  if (equals == std::string::npos) return false;
  *procedure = std::strtol(text.substr(0, equals).c_str(), nullptr, 10);
  *value = std::strtol(text.substr(equals + 1).c_str(), nullptr, 10);
  return *procedure >= 0 && *procedure <= 0xFFFF &&
         VELTA::ControlRpc::ForProcedure(static_cast<std::uint16_t>(*procedure),
                                         []<std::uint16_t>() {});
}

bool ParseFault(const std::string& text, VELTA::testing::ScriptedControlServer& server) {
  long procedure = 0, status = 0;
  if (!ParsePair(text, &procedure, &status) || status <= 0) return false;
  server.Fault(static_cast<std::uint16_t>(procedure), static_cast<DWORD>(status));
  return true;
}

bool ParseAnswer(const std::string& text, VELTA::testing::ScriptedControlServer& server) {
  long procedure = 0, result = 0;
  if (!ParsePair(text, &procedure, &result) || result < -32768 || result > 32767) return false;
  return VELTA::ControlRpc::ForProcedure(
      static_cast<std::uint16_t>(procedure),
      [&]<std::uint16_t N>() { server.Answer<N>(static_cast<std::int16_t>(result)); });
}

// "PROCEDURE=HEX" of a procedure whose out value is one byte buffer.
bool ParseBytes(const std::string& text, VELTA::testing::ScriptedControlServer& server) {
  const auto equals = text.find('=');
  long procedure = 0, ignored = 0;
  if (equals == std::string::npos ||
      !ParsePair(text.substr(0, equals) + "=0", &procedure, &ignored))
    return false;
  const std::string hex = text.substr(equals + 1);
  if (hex.size() % 2 != 0 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    return false;
  VELTA::ControlRpc::Bytes bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  bool answered = false;
  VELTA::ControlRpc::ForProcedure(static_cast<std::uint16_t>(procedure), [&]<std::uint16_t N>() {
    if constexpr (std::is_same_v<VELTA::ControlRpc::Out<N>, VELTA::ControlRpc::BytesArg>) {
      server.Answer<N>(0, VELTA::ControlRpc::BytesArg{bytes});
      answered = true;
    }
  });
  return answered;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    VELTA::testing::ScriptedControlServer server;
    std::string record;
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--record" && i + 1 < argc) {
        record = argv[++i];
      } else if (arg == "--answer" && i + 1 < argc && ParseAnswer(argv[i + 1], server)) {
        ++i;
      } else if (arg == "--fault" && i + 1 < argc && ParseFault(argv[i + 1], server)) {
        ++i;
      } else if (arg == "--bytes" && i + 1 < argc && ParseBytes(argv[i + 1], server)) {
        ++i;
      } else if (arg == "--refuse-bind") {
        server.RefuseBind(true);
      } else {
        std::fprintf(stderr, "unknown argument: %s\n", arg.c_str());
        return 2;
      }
    }
    std::ofstream out;
    std::mutex out_mutex;
    if (!record.empty()) {
      out.open(record, std::ios::app);
      server.OnCall([&](const VELTA::testing::RecordedCall& call) {
        std::lock_guard lock(out_mutex);
        out << VELTA::testing::FormatCall(call) << '\n' << std::flush;
      });
    }
    std::printf("ready\n");
    std::fflush(stdout);
    // It serves until its input closes.
    while (std::getchar() != EOF) {
    }
    server.OnCall({});
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
