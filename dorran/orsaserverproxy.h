// The central-server client of the server agent.
#pragma once

#include <string>

namespace web::json {
class value;
}  // namespace web::json

namespace VELTA::Agents {

class OrsaServerProxy {
 public:
  // The compact UTF-8 text of a server reply for the log, every string value
  // of a "password" member (at any depth) replaced by "*".
  static std::string MaskPasswords(const web::json::value& reply);
};

}  // namespace VELTA::Agents
