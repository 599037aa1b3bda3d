#include "tool/system_audit/autoruns/area_scanner.h"

#include <algorithm>
#include <atomic>

#include "logging/logger.h"
#include "tool/system/concurrency.h"
#include "tool/system_audit/autoruns/catalogue.h"
#include "tool/system_audit/autoruns/reg_key_processor.h"

namespace system_audit {

area_scanner::area_scanner(options opts, autoruns::continue_predicate keep_going)
    : impl_(std::make_unique<impl>(std::move(opts), std::move(keep_going))) {}

area_scanner::~area_scanner() = default;

bool area_scanner::scan(autoruns::item_callback on_item, void* context,
                        const Concurrency::cancellation_token& token) {
  return impl_->scan(on_item, context, token);
}

bool area_scanner::scan(autoruns::item_callback on_item, void* context) {
  return scan(std::move(on_item), context, Concurrency::cancellation_token());
}

bool area_scanner::impl::is_area_selected(autoruns::areas::type area) const {
  return std::find(options_.areas.begin(), options_.areas.end(), area) != options_.areas.end();
}

namespace {
using autoruns::areas::type;
}  // namespace

#define VELTA_PREPARE(routine, area)                                                            \
  void area_scanner::impl::routine(const processor_ptr& processor, location_list& list) const { \
    if (!is_area_selected(area)) return;                                                        \
    autoruns::detail::log_line({autoruns::detail::area_log_text(area)});                        \
    autoruns::detail::append_area_locations(area, options_.flags, processor, list);             \
  }
VELTA_PREPARE(prepare_area_logon, type::logon)
VELTA_PREPARE(prepare_area_run, type::run)
VELTA_PREPARE(prepare_area_explorer, type::explorer)
VELTA_PREPARE(prepare_area_shell, type::shell)
VELTA_PREPARE(prepare_area_office, type::office)
VELTA_PREPARE(prepare_area_internet_explorer, type::internet_explorer)
VELTA_PREPARE(prepare_area_scheduled_tasks, type::scheduled_tasks)
VELTA_PREPARE(prepare_area_services, type::services)
VELTA_PREPARE(prepare_area_drivers, type::drivers)
VELTA_PREPARE(prepare_area_telephony, type::telephony)
VELTA_PREPARE(prepare_area_cryptography, type::cryptography)
VELTA_PREPARE(prepare_area_debuggers, type::debuggers)
VELTA_PREPARE(prepare_area_COM, type::com)
VELTA_PREPARE(prepare_area_session_manager, type::session_manager)
VELTA_PREPARE(prepare_area_network, type::network)
VELTA_PREPARE(prepare_area_LSA, type::lsa)
VELTA_PREPARE(prepare_area_applications, type::applications)
VELTA_PREPARE(prepare_area_codecs, type::codecs)
VELTA_PREPARE(prepare_area_shellex, type::shell_extensions)
VELTA_PREPARE(prepare_area_unspecified, type::unspecified)
#undef VELTA_PREPARE

const std::vector<area_scanner::impl::area_routine>& area_scanner::impl::scan_order() {
  static const std::vector<area_routine> kOrder = {
      {type::logon, &impl::prepare_area_logon},
      {type::run, &impl::prepare_area_run},
      {type::shell, &impl::prepare_area_shell},
      {type::office, &impl::prepare_area_office},
      {type::internet_explorer, &impl::prepare_area_internet_explorer},
      {type::telephony, &impl::prepare_area_telephony},
      {type::cryptography, &impl::prepare_area_cryptography},
      {type::explorer, &impl::prepare_area_explorer},
      {type::drivers, &impl::prepare_area_drivers},
      {type::codecs, &impl::prepare_area_codecs},
      {type::debuggers, &impl::prepare_area_debuggers},
      {type::services, &impl::prepare_area_services},
      {type::com, &impl::prepare_area_COM},
      {type::session_manager, &impl::prepare_area_session_manager},
      {type::network, &impl::prepare_area_network},
      {type::lsa, &impl::prepare_area_LSA},
      {type::applications, &impl::prepare_area_applications},
      {type::unspecified, &impl::prepare_area_unspecified},
      {type::scheduled_tasks, &impl::prepare_area_scheduled_tasks},
      {type::shell_extensions, &impl::prepare_area_shellex},
  };
  return kOrder;
}

void area_scanner::impl::run_locations(const location_list& list) {
  for (const autoruns::detail::area_location& location : list)
    autoruns::detail::run_location(location);
}

bool area_scanner::impl::scan(const autoruns::item_callback& on_item, void* context,
                              const Concurrency::cancellation_token& token) {
  namespace detail = autoruns::detail;
  // In a multi-threaded scan one body's stop is seen by the others at their
  // next check, as the stop of the whole scan.
  std::atomic<bool> stopping{false};
  autoruns::continue_predicate keep_going = continue_;
  if (options_.multi_threaded) {
    keep_going = [&stopping, user = continue_] { return !stopping && (!user || user()); };
  }
  auto processor = std::make_shared<detail::reg_key_processor>(options_, on_item, context,
                                                               std::move(keep_going));
  detail::log_line({std::wstring(L"prepare scan areas : multi_threaded : ") +
                    (options_.multi_threaded ? L"1" : L"0")});
  try {
    if (!options_.multi_threaded) {
      location_list list;
      for (const area_routine& routine : scan_order()) (this->*routine.prepare)(processor, list);
      detail::log_line({L"scan : beg"});
      run_locations(list);
      detail::log_line({L"scan : stop"});
    } else {
      Concurrency::structured_task_group group(token);
      for (const area_routine& routine : scan_order()) {
        group.run([this, processor, routine, &stopping] {
          try {
            detail::run_area_task(processor, *this, routine.area,
                                  [this, routine](const processor_ptr& p, location_list& list) {
                                    (this->*routine.prepare)(p, list);
                                  });
          } catch (const detail::scan_stopped_exception&) {
            stopping = true;
            throw;
          }
        });
      }
      detail::log_line({L"scan : beg"});
      group.wait();
      detail::log_line({L"scan : stop"});
    }
  } catch (const detail::scan_stopped_exception&) {
    detail::log_line({L"scan : stopped"});
    return false;
  }
  const bool cancelled = token.is_canceled();
  detail::log_line({std::wstring(L"scan : is_cancelled : ") + (cancelled ? L"1" : L"0")});
  return !cancelled;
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
