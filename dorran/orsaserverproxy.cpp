#include "dorran/orsaserverproxy.h"

#include <cpprest/json.h>

#include <string_view>

namespace VELTA::Agents {

std::string OrsaServerProxy::MaskPasswords(const web::json::value& reply) {
  // The library keeps its text as UTF-8 here, so the serialisation is the log text.
  const std::string text = reply.serialize();
  constexpr std::string_view kMember = "\"password\":\"";
  std::string masked;
  masked.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(kMember); at != std::string::npos;
       at = text.find(kMember, from)) {
    const std::size_t value = at + kMember.size();
    masked.append(text, from, value - from);
    std::size_t end = value;
    // An escaped quote belongs to the value; the first bare one closes it.
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    masked += '*';
    from = end < text.size() ? end : text.size();
  }
  masked.append(text, from, std::string::npos);
  return masked;
}

}  // namespace VELTA::Agents
