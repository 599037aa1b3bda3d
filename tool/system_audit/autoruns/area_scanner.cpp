#include "tool/system_audit/autoruns/area_scanner.h"

#include <algorithm>

#include "logging/logger.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit {

area_scanner::area_scanner(options opts, autoruns::continue_predicate keep_going)
    : impl_(std::make_unique<impl>(std::move(opts), std::move(keep_going))) {}

area_scanner::~area_scanner() = default;

bool area_scanner::impl::is_area_selected(autoruns::areas::type area) const {
  return std::find(options_.areas.begin(), options_.areas.end(), area) != options_.areas.end();
}

}  // namespace system_audit

namespace system_audit::autoruns {

const wchar_t* areas::display_name(type area) {
  static constexpr const wchar_t* kNames[] = {L"Logon",
                                              L"Run",
                                              L"Explorer",
                                              L"Shell",
                                              L"Office",
                                              L"Internet Explorer",
                                              L"Scheduled Tasks",
                                              L"Services",
                                              L"Drivers",
                                              L"Telephony",
                                              L"Cryptography",
                                              L"Debuggers",
                                              L"COM",
                                              L"Session Manager",
                                              L"Network",
                                              L"LSA",
                                              L"Applications",
                                              L"Codecs",
                                              L"Shell Extensions",
                                              L"Unspecified"};
  if (area < logon || area > unspecified) return L"Unspecified";
  return kNames[area - 1];
}

namespace detail {

void run_location(const area_location& location) {
  if (!location.processor(location.area, location.key, location.second, location.third,
                          location.fourth, location.fifth)) {
    throw scan_stopped_exception{};
  }
}

void run_area_task(const std::shared_ptr<reg_key_processor>& processor,
                   const area_scanner::impl& scanner, areas::type area,
                   const area_preparer& prepare) {
  if (!scanner.is_area_selected(area)) return;
  std::vector<area_location> locations;
  prepare(processor, locations);
  for (const area_location& location : locations) run_location(location);
}

logging::logger& logger() {
  static logging::logger channel = logging::log_manager::default_manager().get_logger("autoruns");
  return channel;
}

bool log_enabled() {
  return logging::log_manager::enabled() && logger().enabled(500);
}

void log_line(std::initializer_list<std::wstring_view> parts) {
  if (!log_enabled()) return;
  std::wstring line;
  bool quoted = false;
  for (std::wstring_view part : parts) {
    if (quoted) line += L'"';
    line += part;
    if (quoted) line += L'"';
    quoted = !quoted;
  }
  logger().stream(500) << line;
}

}  // namespace detail
}  // namespace system_audit::autoruns
