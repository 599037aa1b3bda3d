// Downloads of the update engine from an HTTP source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace updater {

// GET of the URL; true with the body for a 200 answer. A body larger than
// `limit` bytes is refused.
bool HttpGet(const std::wstring& url, std::vector<std::uint8_t>& body,
             std::size_t limit = 256u * 1024 * 1024);

}  // namespace updater
