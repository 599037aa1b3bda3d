// The central server's answers the proxy reads before any task: the answer to
// the connect request (its API version, path and query) and the answer to the
// download of a scan task's file. A connect answer must be taken with a path
// that stays below the server's root, or refused with the parser's error; a
// download answer must give the file (never above the size a download takes)
// or the product error of its status.
//
// Input: a selector byte (even: the connect answer, odd: a download answer),
// then for a download two bytes of the status (big-endian) before the body.
#include <cpprest/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "dorran/orsaserverproxy.h"
#include "tool/http/proxied_client.h"
#include "tool/system/velta_error.h"

namespace {

using VELTA::Agents::OrsaServerProxy;

void ReadConnect(const std::string& body) {
  OrsaServerProxy::ConnectAnswer answer;
  try {
    answer = OrsaServerProxy::ReadConnectAnswer(body, L"sensor-1");
  } catch (const web::json::json_exception&) {
    return;  // no JSON: the connect fails with the parser's error
  }
  if (answer.api_path != L"orsa/agent/v1/sensors/sensor-1" &&
      !OrsaServerProxy::IsAcceptableApiPath(answer.api_path))
    std::abort();
  if (answer.level != 300 && answer.level != 400) std::abort();
}

void ReadDownload(std::uint16_t status, const std::string& body) {
  http::client_reply reply;
  reply.status = status;
  reply.body = body;
  try {
    const auto file = OrsaServerProxy::ReadDownloadReply(reply);
    if (status != 200 || file.size() != body.size()) std::abort();
  } catch (const VELTA::ProductError&) {
    if (status == 200 && body.size() <= OrsaServerProxy::kMaxDownloadSize) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    ReadConnect(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
    return 0;
  }
  if (size < 3) return 0;
  const auto status = static_cast<std::uint16_t>(data[1] << 8 | data[2]);
  ReadDownload(status, std::string(reinterpret_cast<const char*>(data) + 3, size - 3));
  return 0;
}
