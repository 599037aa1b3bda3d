// A server list of the command line: "server:port;server:port...".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "platform/base/text.h"
#include "settings/settings_ser/message_broker_settings.h"

namespace agent {

// Split at every ";" (empty pieces stay), each piece at every ":" into the
// address (ANSI code page) and the port; further parts are ignored, a piece
// without ":" has port 0. A port that is not a number (a signed one
// included) raises boost::bad_lexical_cast.
inline VELTA::Settings::RecordList<VELTA::Settings::ServerAddress> ParseServerList(
    const std::string& text) {
  auto split = [](const std::string& whole, char separator) {
    std::vector<std::string> parts;
    std::string::size_type begin = 0;
    for (;;) {
      const auto end = whole.find(separator, begin);
      parts.push_back(whole.substr(begin, end - begin));
      if (end == std::string::npos) break;
      begin = end + 1;
    }
    return parts;
  };
  VELTA::Settings::RecordList<VELTA::Settings::ServerAddress> servers;
  for (const std::string& piece : split(text, ';')) {
    const std::vector<std::string> parts = split(piece, ':');
    VELTA::Settings::ServerAddress server;
    server.Address = platform::AnsiToWide(parts[0]);
    if (parts.size() > 1) {
      // The conversion would take "-1" as 4294967295: a sign is no port.
      if (parts[1].find_first_of("+-") != std::string::npos) throw boost::bad_lexical_cast();
      server.Port = boost::lexical_cast<std::uint32_t>(parts[1]);
    }
    servers.push_back(std::make_shared<VELTA::Settings::ServerAddress>(server));
  }
  return servers;
}

}  // namespace agent
