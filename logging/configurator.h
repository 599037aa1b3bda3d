// Applies configuration strings to the channels. One string decides whether
// logging is on, which channels write, at which level, in which layout and to
// which sink, e.g.
//   logging=on;layout=basic;sub-system=*;sink=folder(C:\Logs\);level=debug;roll=10240;max_roll_count=5
#pragma once

#include <memory>
#include <set>
#include <string>

#include "logging/config_parser.h"
#include "logging/logger.h"

namespace logging {

struct log_config;

class configurator {
 public:
  configurator();
  // Parse and apply; a string that does not parse throws std::runtime_error
  // "config string: syntax error".
  explicit configurator(const std::string& config);
  explicit configurator(const std::wstring& config);
  ~configurator();
  configurator(const configurator&) = delete;
  configurator& operator=(const configurator&) = delete;

  static configurator& default_configurator();

  // Parses the string and applies it to every channel. Returns false, changing
  // nothing, when the string does not parse. Throws std::invalid_argument for a
  // bad level, std::runtime_error for a roll value that is not a number and
  // error::win32exception for a pipe that exists but cannot be opened; the
  // current configuration then stays as it was.
  bool configure(const std::wstring& config);
  bool configure(const std::string& config);
  // Applies the current configuration to one channel.
  void configure(const logger& channel);
  // Applies a configuration that the program makes itself rather than parses:
  // logging on, the named channels at `level` writing to `sink` (a null sink
  // turns logging off). Like a parsed configuration it is given again to any
  // channel configured later, so the sink stays on a channel that is looked up
  // once more.
  void configure(std::shared_ptr<logger_sink> sink, const std::set<std::string>& channels,
                 int level);

 private:
  void apply(const detail::config_keys<wchar_t>& keys);
  void install(std::unique_ptr<log_config> next);

  std::unique_ptr<log_config> config_;
};

}  // namespace logging
