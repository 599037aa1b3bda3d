#include "logging/configurator.h"

#include <cwchar>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "logging/config_parser.h"
#include "logging/file_sink.h"
#include "logging/layout.h"
#include "logging/log_file_name.h"
#include "logging/logger_impl.h"
#include "logging/pipe_sink.h"
#include "logging/rolling_file_sink.h"
#include "platform/base/text.h"

namespace logging {

struct log_config {
  detail::rw_mutex lock;
  std::set<std::string> excluded;
  std::set<std::string> included;
  int level = priority::notset;
  bool logging = false;
  std::shared_ptr<logger_sink> sink;
};

namespace {

constexpr std::uint32_t kMinRollKib = 1024;
constexpr std::uint32_t kMaxRollKib = 4194303;

std::optional<std::wstring> widen(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return platform::AnsiToWide(*s);
}

detail::config_keys<wchar_t> widen(const detail::config_keys<char>& k) {
  detail::config_keys<wchar_t> w;
  w.subsystem = widen(k.subsystem);
  w.level = widen(k.level);
  w.sink_kind = widen(k.sink_kind);
  w.sink_argument = widen(k.sink_argument);
  w.roll = widen(k.roll);
  w.max_roll_count = widen(k.max_roll_count);
  w.layout = widen(k.layout);
  w.logging = widen(k.logging);
  w.connections = widen(k.connections);
  w.concurrency = widen(k.concurrency);
  return w;
}

// Builds the configuration (and its sink) from the parsed keys; throws on bad
// values before anything is applied.
std::unique_ptr<log_config> build_config(const detail::config_keys<wchar_t>& keys) {
  auto config = std::make_unique<log_config>();
  config->logging = keys.logging && *keys.logging == L"on";
  if (!config->logging) return config;

  if (keys.subsystem) {
    const std::string list = detail::conv_to_char(*keys.subsystem);
    std::size_t start = 0;
    for (;;) {
      const auto comma = list.find(',', start);
      const std::string name = list.substr(start, comma - start);
      if (!name.empty() && name[0] == '-') {
        config->excluded.insert(name.substr(1));
      } else {
        config->included.insert(name);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::optional<std::uint32_t> roll;
  if (keys.roll) {
    roll = std::min(std::max(detail::parse_config_number(*keys.roll), kMinRollKib), kMaxRollKib);
  }
  const std::uint32_t max_roll_count =
      keys.max_roll_count ? detail::parse_config_number(*keys.max_roll_count) : 0;
  config->level =
      priority::from_name(keys.level ? detail::conv_to_char(*keys.level) : std::string());

  std::shared_ptr<log_layout> layout;
  if (keys.layout && platform::EqualsNoCase(*keys.layout, L"xml"))
    layout = std::make_shared<xml_log_layout>();

  if (keys.sink_kind) {
    const std::wstring kind = platform::ToLower(*keys.sink_kind);
    if (kind == L"dbg") {
      config->sink = std::make_shared<dbg_sink>(layout);
    } else if (kind == L"pipe" && keys.sink_argument) {
      config->sink = std::make_shared<pipe_sink>(*keys.sink_argument);
    } else if (kind == L"folder" && keys.sink_argument) {
      auto file = std::make_shared<file_sink>(detail::log_file_path(*keys.sink_argument), layout);
      if (roll) {
        config->sink = std::make_shared<rolling_file_sink>(std::move(file), *roll, max_roll_count);
      } else {
        config->sink = std::move(file);
      }
    }
  }
  return config;
}

// Gives one channel what the configuration says about it. A selected channel
// without a sink stays disabled: nothing could read its records.
void apply_to_channel(const log_config& config, logger_impl& channel) {
  const bool excluded = config.excluded.count(channel.name()) != 0;
  const bool included =
      config.included.count(channel.name()) != 0 || config.included.count("*") != 0;
  if (!excluded && included && config.sink) {
    channel.add_sink(config.sink);
    channel.set_level(config.level);
  } else {
    channel.set_level(priority::notset);
    channel.remove_sinks();
  }
}

template <class Fn>
void for_each_channel(Fn fn) {
  auto it = log_manager::default_manager().enumerate();
  while (!it->at_end()) {
    logger channel;
    it->next(channel);
    if (channel.valid()) fn(*channel.impl());
  }
}

}  // namespace

configurator::configurator() : config_(std::make_unique<log_config>()) {}

configurator::configurator(const std::string& config) : configurator() {
  if (!configure(config)) throw std::runtime_error("config string: syntax error");
}

configurator::configurator(const std::wstring& config) : configurator() {
  if (!configure(config)) throw std::runtime_error("config string: syntax error");
}

configurator::~configurator() = default;

configurator& configurator::default_configurator() {
  static configurator instance;
  return instance;
}

bool configurator::configure(const std::string& config) {
  auto keys = detail::parse_config(config);
  if (!keys) return false;
  apply(widen(*keys));
  return true;
}

bool configurator::configure(const std::wstring& config) {
  auto keys = detail::parse_config(config);
  if (!keys) return false;
  apply(*keys);
  return true;
}

void configurator::apply(const detail::config_keys<wchar_t>& keys) {
  install(build_config(keys));
}

void configurator::configure(std::shared_ptr<logger_sink> sink,
                             const std::set<std::string>& channels, int level) {
  auto next = std::make_unique<log_config>();
  next->logging = sink != nullptr;
  if (next->logging) {
    next->included = channels;
    next->level = level;
    next->sink = std::move(sink);
  }
  install(std::move(next));
}

void configurator::install(std::unique_ptr<log_config> next) {
  std::shared_ptr<logger_sink> previous_sink;  // released after the lock
  {
    detail::write_guard guard(config_->lock);
    for_each_channel([](logger_impl& channel) {
      channel.set_level(priority::notset);
      channel.remove_sinks();
    });
    for (const auto& name : next->included) {
      if (name == "*") {
        for_each_channel([&](logger_impl& channel) { apply_to_channel(*next, channel); });
      } else {
        logger channel = log_manager::default_manager().find_or_create(name);
        apply_to_channel(*next, *channel.impl());
      }
    }
    config_->excluded = std::move(next->excluded);
    config_->included = std::move(next->included);
    config_->level = next->level;
    config_->logging = next->logging;
    previous_sink = std::exchange(config_->sink, std::move(next->sink));
    if (config_->logging) {
      log_manager::enable();
    } else {
      log_manager::disable();
    }
  }
}

void configurator::configure(const logger& channel) {
  if (!channel.valid()) return;
  detail::read_guard guard(config_->lock);
  apply_to_channel(*config_, *channel.impl());
}

}  // namespace logging
