// Downloads of the update engine from an HTTP(S) source, directly or through
// the proxy the update run's proxy settings provider names for each request.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "component/ozu/service_locator.h"

namespace http {
class proxied_client;
}

namespace updater {

class HttpDownloads {
 public:
  // `base` ends with "/". With `use_proxy` every request asks the locator's
  // proxy settings provider for its proxy, and a proxy that demands
  // credentials the provider did not give asks the locator's proxy
  // authentication callback once.
  HttpDownloads(const std::wstring& base, ozu::IServiceLocator* services, bool use_proxy);
  ~HttpDownloads();
  HttpDownloads(const HttpDownloads&) = delete;
  HttpDownloads& operator=(const HttpDownloads&) = delete;

  // GET of the path below the base; true with the body for a 200 answer. A
  // body larger than `limit` bytes is refused.
  bool Get(const std::wstring& relative, std::vector<std::uint8_t>& body,
           std::size_t limit = 256u * 1024 * 1024);

 private:
  std::wstring base_;
  std::unique_ptr<http::proxied_client> client_;
};

}  // namespace updater
