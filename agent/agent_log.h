// The "agent" channel of the console utility: taken once, every record
// guarded by the global switch and the channel's level.
#pragma once

#include <sstream>
#include <string>
#include <type_traits>

namespace agent {

bool LogEnabled(int level);
void Log(int level, const std::string& text);

// The hexadecimal digits of a value as the records print statuses: lower case, no prefix.
template <class T>
std::string Hex(T value) {
  std::ostringstream out;
  out << std::hex << static_cast<unsigned long long>(static_cast<std::make_unsigned_t<T>>(value));
  return out.str();
}

}  // namespace agent

// One record of the channel, built only when it is written:
//   AGENT_LOG(200) << "Unable to register client: status=0x" << agent::Hex(status);
#define AGENT_LOG(level)             \
  if (!::agent::LogEnabled(level)) { \
  } else                             \
    ::agent::detail::LogRecord(level).stream()

namespace agent::detail {

class LogRecord {
 public:
  explicit LogRecord(int level) : level_(level) {}
  ~LogRecord() { Log(level_, stream_.str()); }
  LogRecord(const LogRecord&) = delete;
  LogRecord& operator=(const LogRecord&) = delete;
  std::ostringstream& stream() { return stream_; }

 private:
  int level_;
  std::ostringstream stream_;
};

}  // namespace agent::detail
