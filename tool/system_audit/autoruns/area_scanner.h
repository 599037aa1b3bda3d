// The autorun scanner with its options, and the scan locations its processor
// object walks.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/system_audit/autoruns/entry.h"

namespace logging {
class logger;
}

namespace system_audit {

class area_scanner {
 public:
  struct options {
    static constexpr std::uint32_t expand_system_root = 0x00000001;
    static constexpr std::uint32_t search_path = 0x00000002;
    static constexpr std::uint32_t current_user = 0x40000000;
    static constexpr std::uint32_t all_users = 0x80000000;

    std::vector<autoruns::areas::type> areas;
    std::uint32_t flags = 0;
    bool multi_threaded = false;
  };

  class impl {
   public:
    impl(options opts, autoruns::continue_predicate keep_going)
        : options_(std::move(opts)), continue_(std::move(keep_going)) {}
    bool is_area_selected(autoruns::areas::type area) const;
    const options& scan_options() const { return options_; }
    const autoruns::continue_predicate& keep_going() const { return continue_; }

   private:
    options options_;
    autoruns::continue_predicate continue_;
  };

  area_scanner(options opts, autoruns::continue_predicate keep_going);
  ~area_scanner();
  area_scanner(const area_scanner&) = delete;
  area_scanner& operator=(const area_scanner&) = delete;

  const impl& implementation() const { return *impl_; }

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace system_audit

namespace system_audit::autoruns::detail {

class reg_key_processor;

// (area, key, second, third, fourth, fifth): true goes on, false stops the scan.
using location_processor =
    std::function<bool(areas::type, const std::wstring&, const std::wstring&, const std::wstring&,
                       const std::wstring&, const std::wstring&)>;

struct area_location {
  areas::type area = areas::unspecified;
  std::wstring key;
  std::wstring second;
  std::wstring third;
  std::wstring fourth;
  std::wstring fifth;
  location_processor processor;
};

// Runs the location's processor; its false becomes scan_stopped_exception.
void run_location(const area_location& location);

// Fills the list of one area's locations for the scan's processor object.
using area_preparer =
    std::function<void(const std::shared_ptr<reg_key_processor>&, std::vector<area_location>&)>;

// The body of one area's task in a multi-threaded scan: nothing when the
// area is not selected, else its locations prepared and run in order.
void run_area_task(const std::shared_ptr<reg_key_processor>& processor,
                   const area_scanner::impl& scanner, areas::type area,
                   const area_preparer& prepare);

// The "autoruns" channel, created once.
logging::logger& logger();
// Whether a line at level 500 on "autoruns" would be written.
bool log_enabled();
// Writes one level-500 line when enabled: the parts alternate between text
// and a value written in double-quote characters ("a_1 : key : ", key).
void log_line(std::initializer_list<std::wstring_view> parts);

}  // namespace system_audit::autoruns::detail
