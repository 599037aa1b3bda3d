#include "velta/updates/http_source.h"

#include <cpprest/http_client.h>

#include "platform/base/text.h"
#include "velta/detail/settings_log.h"

namespace updater {

bool HttpGet(const std::wstring& url, std::vector<std::uint8_t>& body, std::size_t limit) {
  try {
    web::http::client::http_client_config config;
    config.set_timeout(std::chrono::seconds(30));
    web::http::client::http_client client(web::uri(platform::WideToUtf8(url)), config);
    auto response = client.request(web::http::methods::GET).get();
    if (response.status_code() != web::http::status_codes::OK) {
      VELTA_BL_LOG(300) << "UpdateEngine: " << platform::WideToUtf8(url) << " answered "
                        << response.status_code();
      return false;
    }
    const auto length = response.headers().content_length();
    if (length > limit) return false;
    body = response.extract_vector().get();
    return body.size() <= limit;
  } catch (const std::exception& e) {
    VELTA_BL_LOG(300) << "UpdateEngine: " << platform::WideToUtf8(url) << " failed: " << e.what();
    return false;
  }
}

}  // namespace updater
