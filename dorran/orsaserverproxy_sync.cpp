// The one exchange of the task and settings synchronisations: a JSON body
// posted below the API path, compressed as the client's settings ask, and
// the server's JSON reply.
#include <cpprest/json.h>

#include <sstream>

#include "dorran/dorran_log.h"
#include "dorran/orsaserverproxy.h"
#include "platform/base/text.h"
#include "tool/http/proxied_client.h"
#include "tool/http/stream_compressor.h"

namespace VELTA::Agents {

namespace {

// A reply above this is no synchronisation answer; it is refused whole
// rather than parsed cut.
constexpr std::size_t kMaxSyncReply = 16 * 1024 * 1024;

}  // namespace

web::json::value OrsaServerProxy::MakeRequestEnvelope(const std::string& key,
                                                      const web::json::value& payload) const {
  web::json::value body = web::json::value::object(true);
  body["agent"] = host_.agent_json ? AgentFromText(host_.agent_json()) : web::json::value::object();
  body[key] = payload;
  return body;
}

bool OrsaServerProxy::CompressesRequests() const {
  std::lock_guard lock(client_lock_);
  return server_.UseCompression;
}

web::json::value OrsaServerProxy::PostSyncRequest(HttpClient& client, const std::wstring& below,
                                                  const std::string& body,
                                                  const char* size_label) {
  http::client_request request;
  request.method = "POST";
  request.path = RequestPath(below);
  request.headers.emplace_back("User-Agent", platform::WideToUtf8(host_.user_agent));
  request.content_type = "application/json";
  if (CompressesRequests()) {
    std::istringstream in(body);
    std::ostringstream out;
    http::gzip_compress(in, out, kBodyCompression);
    const std::string compressed = out.str();
    request.body.assign(compressed.begin(), compressed.end());
    // The library sends the length of the body it is given: the compressed one.
    request.headers.emplace_back("Content-Encoding", "gzip");
  } else {
    request.body.assign(body.begin(), body.end());
  }

  const http::client_reply reply = client.send(request, kMaxSyncReply + 1);
  if (reply.body.size() > kMaxSyncReply)
    throw std::length_error("the server's reply exceeds " + std::to_string(kMaxSyncReply) +
                            " bytes");
  if (reply.status == 200) return web::json::value::parse(reply.body);
  if (dorran::LogEnabled(200))
    dorran::Log(200, "\r\nPOST " + platform::WideToUtf8(request.path) +
                         " HTTP/1.1, code=" + std::to_string(reply.status) +
                         size_label + std::to_string(reply.body.size()) + "\r\n" + reply.body);
  return web::json::value::null();
}

}  // namespace VELTA::Agents
