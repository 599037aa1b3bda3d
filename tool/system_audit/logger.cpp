/*
 * Creates the shared "saudit" log channel on first use and turns bytes and codes into lower-case
 * hexadecimal.
 */
#include "tool/system_audit/logger.h"

namespace system_audit {

logging::logger& logger() {
  static logging::logger lg = logging::log_manager::default_manager().get_logger("saudit");
  return lg;
}

std::string lower_hex(const std::uint8_t* bytes, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: the byte 0xAF becomes "af".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

std::string hex_code(std::uint32_t code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // The body runs once even for 0, which gives "0" instead of an empty text.
  do {
    text.insert(text.begin(), kDigits[code & 0xF]);
    code >>= 4;
  } while (code != 0);
  return text;
}

}  // namespace system_audit
