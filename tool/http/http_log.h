// The HTTP library's log channel "http". Every line starts with "tag(", the
// connection key as a pointer value and ")".
#pragma once

#include <cstdint>
#include <string>

#include "logging/logger.h"

namespace http {

logging::logger& http_log();
// "tag(0x...)" for a connection key.
std::string log_tag(std::uint64_t key);
// Bytes as hexadecimal with their printable characters, 16 a line.
std::string hex_dump(const char* first, const char* end);

}  // namespace http

#define HTTP_LOG(level) LOGGING_STREAM(::http::http_log(), level)
